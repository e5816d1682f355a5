#!/usr/bin/env bash
# Cross-builds, as static libraries for x86_64-w64-mingw32, the libraries tarnlink.exe links:
# OpenSSL, libcurl (HTTPS and HTTP proxies only), RE2, GoogleTest/GoogleMock, and puts the
# header-only JSON and HTTP libraries beside them. The sources are Debian's own source packages
# with Debian's patches applied. The result is kept in a folder keyed by the source versions,
# the compiler and this script, so a second run finds it and does nothing.
#
# Prints the folder (the prefix for CMAKE_FIND_ROOT_PATH) as the last line of standard output;
# progress goes to standard error, ending with the source version each library was built from
# (also kept in the folder's VERSIONS file).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
root=${TARN_MINGW_CACHE:-/var/cache/tarnwick-mingw}
host=x86_64-w64-mingw32
jobs=$(nproc)
packages=(openssl curl re2 googletest cpp-httplib)
toolchain=$here/cmake/mingw-w64.cmake

log() { echo "mingw-deps: $*" >&2; }

mkdir -p "$root"
exec 9>"$root/lock"
flock 9  # one build at a time on a machine; a waiting run then finds the finished cache

# A private apt state with deb-src entries: the system's own lists stay as they are.
. "$here/scripts/steps/source-packages.sh"
source_state "$root/apt"

declare -A offered
for p in "${packages[@]}"; do
  offered[$p]=$(offered_versions "$p")
  [ -n "${offered[$p]}" ] || { log "no source package $p"; exit 1; }
done

# The key: the offered source versions, the compiler, the installed headers, and the recipe's
# own version, which changes whenever this script or cmake/mingw-w64.cmake changes what is built.
recipe=2
key=$({
  echo "recipe $recipe"
  for p in "${packages[@]}"; do echo "$p ${offered[$p]//$'\n'/ }"; done
  "$host-g++-posix" --version | head -1
  dpkg-query -W -f='${Package} ${Version}\n' nlohmann-json3-dev
} | sha256sum | cut -c1-16)
prefix=$root/$key

# Says which source version each library was built from, and which ones are older than the
# newest offered (a mirror that no longer holds the newest files makes fetch() fall back).
report_versions() {
  local p v newest
  while read -r p v; do
    newest=$(printf '%s\n' "${offered[$p]:-}" | head -1)
    if [ -n "$newest" ] && [ "$v" != "$newest" ]; then
      log "built from $p $v: the newest offered, $newest, could not be fetched"
    else
      log "built from $p $v"
    fi
  done <"$prefix/VERSIONS"
}

if [ -f "$prefix/.complete" ]; then
  log "cached in $prefix"
  report_versions
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
work=$root/work-$key
# What a run that stopped half-way left behind: its folders have no .complete.
rm -rf "$root"/work-* "$prefix"
mkdir -p "$work"

# Fetches and unpacks one source package (patches applied). A mirror may list a version whose
# files it no longer holds, so older offered versions are tried in turn.
fetch() {
  local p=$1 v
  for v in ${offered[$p]}; do
    rm -rf "$work/dl-$p" && mkdir -p "$work/dl-$p"
    if (cd "$work/dl-$p" && apt-get "${apt_opts[@]}" -qq source --download-only "$p=$v" >&2); then
      # apt has checked the files against the signed index; dpkg-source checks them against
      # the .dsc and only lacks the uploader's key for the signature, which it says at length.
      (cd "$work/dl-$p" && dpkg-source -q -x ./*.dsc "$work/$p" >"$work/unpack-$p.log" 2>&1)
      echo "$p $v" >>"$work/VERSIONS"
      log "unpacked $p $v"
      return 0
    fi
    log "$p $v could not be fetched; trying an older one"
  done
  log "no version of $p could be fetched"
  return 1
}
for p in "${packages[@]}"; do fetch "$p"; done

# --- OpenSSL: only the libraries and their headers. The library reads its configuration file
# from OPENSSLDIR at start-up, and a configuration may load provider modules from MODULESDIR; on
# Windows both must be folders that only administrators can write (the library's own defaults
# for a native Windows build), never a path of this build machine, which would name a folder on
# the current drive that any user may create. Configure runs on a POSIX host and takes a drive
# letter path for a relative one, putting the prefix in front of it, so the three folders are
# set in the generated Makefile instead. Without engines nothing is loaded from ENGINESDIR.
log "building OpenSSL"
(
  cd "$work/openssl"
  ./Configure mingw64 no-shared no-tests no-engine --cross-compile-prefix="$host-" \
    --prefix="$prefix" --libdir=lib
  sed -i -e 's|^OPENSSLDIR=.*|OPENSSLDIR=C:/Program Files/Common Files/SSL|' \
    -e 's|^ENGINESDIR=.*|ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3|' \
    -e 's|^MODULESDIR=.*|MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules|' Makefile
  grep -q '^OPENSSLDIR=C:/Program Files/Common Files/SSL$' Makefile
  grep -q '^MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules$' Makefile
  make -j"$jobs" build_libs
  make install_dev
) >"$work/openssl.log" 2>&1 || { log "OpenSSL failed, see $work/openssl.log"; exit 1; }

# --- libcurl: HTTP and HTTPS over OpenSSL, proxies included; every other protocol and every
# optional library off. The static OpenSSL needs the Windows libraries it calls on the link line
# of configure's checks.
log "building libcurl"
(
  cd "$work/curl"
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" \
    LIBS="-lws2_32 -lgdi32 -lcrypt32" \
    ./configure --host="$host" CC="$host-gcc-posix" --prefix="$prefix" \
    --disable-shared --enable-static --with-openssl="$prefix" \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-sspi \
    --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
    --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-nghttp2 \
    --without-ngtcp2 --without-nghttp3 --without-quiche --without-libgsasl --without-winidn \
    --without-ca-bundle --without-ca-path
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
) >"$work/curl.log" 2>&1 || { log "libcurl failed, see $work/curl.log"; exit 1; }

cmake_build() {
  local src=$1; shift
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTARN_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$src/build" -j"$jobs"
  cmake --install "$src/build"
}

# --- RE2: Debian ships the source without its generated Unicode tables; they are made again
# from the system's Unicode data, as Debian's own build does.
log "building RE2"
(
  cd "$work/re2"
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  cmake_build "$work/re2" -DRE2_BUILD_TESTING=OFF
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
Name: re2
Description: RE2 regular expressions
Version: $(awk '$1 == "re2" {print $2}' "$work/VERSIONS")
Libs: -L\${prefix}/lib -lre2
Cflags: -I\${prefix}/include
EOF
) >"$work/re2.log" 2>&1 || { log "RE2 failed, see $work/re2.log"; exit 1; }

# --- GoogleTest and GoogleMock, on the Windows threading primitives.
log "building GoogleTest"
cmake_build "$work/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON \
  >"$work/googletest.log" 2>&1 || { log "GoogleTest failed, see $work/googletest.log"; exit 1; }

# --- Header-only libraries: Debian's installed JSON headers with their CMake package, and the
# HTTP library's single header from its source package (the installed -dev package has split
# it into a header and a Linux shared library).
log "adding the header-only libraries"
mkdir -p "$prefix/include" "$prefix/share/cmake" "$prefix/lib/pkgconfig"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
cp "$work/cpp-httplib/httplib.h" "$prefix/include/"
cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
Name: cpp-httplib
Description: C++ HTTP/HTTPS server and client library, header only
Version: $(awk '$1 == "cpp-httplib" {print $2}' "$work/VERSIONS")
Requires: openssl
Libs: -lws2_32 -lcrypt32
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT
EOF

cp "$work/VERSIONS" "$prefix/VERSIONS"
echo "built in $(($(date +%s) - started)) s" >"$prefix/.complete"
rm -rf "$work"
log "built in $(($(date +%s) - started)) s: $prefix"
report_versions
echo "$prefix"
