#!/usr/bin/env bash
# Cross-builds openvpn.exe for the Windows tests under Wine from Debian's openvpn source package
# (Debian's patches applied), linked statically with the OpenSSL that scripts/steps/mingw-deps.sh
# built, and beside it OpenVPN's interactive service, openvpnserv.exe, from the same source. Both
# are test tools: nothing ships or installs them. The project supplies the TAP adapter's
# interface header, which Debian does not ship, and stand-ins for two IP Helper functions that
# Wine lacks (tests/windows/openvpn/), which both programs call to set the interface MTU.
#
# The result is kept in its own folder beside the libraries, keyed by the offered openvpn source
# versions, the libraries' folder (which names the OpenSSL build), the compiler, the project's
# files for this build and this script's recipe, so a second run finds it and does nothing, and
# the libraries' own key never changes because of it.
#
#   mingw-openvpn.sh [PREFIX]   (PREFIX: the libraries' folder that mingw-deps.sh printed)
# Prints the path of openvpn.exe as the last line of standard output (openvpnserv.exe lies beside
# it); progress goes to standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
root=${TARN_MINGW_CACHE:-/var/cache/tarnwick-mingw}
host=x86_64-w64-mingw32
jobs=$(nproc)
files=$here/tests/windows/openvpn

log() { echo "mingw-openvpn: $*" >&2; }

# The libraries: the folder that mingw-deps.sh printed, when the caller has it already, or a run
# of it here.
prefix=${1:-$(bash "$here/scripts/steps/mingw-deps.sh" | tail -1)}
[ -f "$prefix/.complete" ] || { log "the libraries in $prefix are not complete"; exit 1; }

mkdir -p "$root"
exec 9>"$root/openvpn.lock"
flock 9  # one openvpn build at a time; a waiting run then finds the finished one

# A private apt state apart from the libraries' one, so that a library build under way is never
# waited on here.
. "$here/scripts/steps/source-packages.sh"
source_state "$root/apt-openvpn"
offered=$(offered_versions openvpn)
[ -n "$offered" ] || { log "no source package openvpn"; exit 1; }

recipe=2
key=$({
  echo "recipe $recipe"
  echo "openvpn ${offered//$'\n'/ }"
  echo "libraries $(basename "$prefix")"
  "$host-gcc-posix" --version | head -1
  sha256sum "$files/tap-windows.h" "$files/wine-standins.c" | cut -d' ' -f1
} | sha256sum | cut -c1-16)
out=$root/openvpn-$key
if [ -f "$out/.complete" ]; then
  log "cached in $out"
  echo "$out/openvpn.exe"
  exit 0
fi

started=$(date +%s)
work=$root/openvpn-work
# What a run that stopped half-way left behind: the work folder, and folders without .complete.
rm -rf "$work" "$out"
for d in "$root"/openvpn-*/; do
  if [ -d "$d" ] && [ ! -f "$d/.complete" ]; then rm -rf "$d"; fi
done
mkdir -p "$work/dl"

# A mirror may list a version whose files it no longer holds (a security suite's index can name
# a .dsc that is not there yet), so older offered versions are tried in turn.
fetched=""
for v in $offered; do
  rm -rf "$work/dl" && mkdir -p "$work/dl"
  if (cd "$work/dl" && apt-get "${apt_opts[@]}" -qq source --download-only "openvpn=$v" >&2); then
    # apt has checked the files against the signed index; dpkg-source only lacks the
    # uploader's key for the .dsc's signature, which it says at length.
    (cd "$work/dl" && dpkg-source -q -x ./*.dsc "$work/openvpn" >"$work/unpack.log" 2>&1)
    fetched=$v
    log "unpacked openvpn $v"
    break
  fi
  log "openvpn $v could not be fetched; trying an older one"
done
[ -n "$fetched" ] || { log "no version of openvpn could be fetched"; exit 1; }

# The stand-ins go first on the link line, ahead of the IP Helper import library, so that the
# linker takes them and never the library's entries for the same names.
log "building openvpn.exe $fetched"
(
  set -x
  mkdir -p "$work/tap"
  cp "$files/tap-windows.h" "$work/tap/"
  "$host-gcc-posix" -O2 -Wall -c "$files/wine-standins.c" -o "$work/wine-standins.o"
  cd "$work/openvpn"
  ./configure --host="$host" CC="$host-gcc-posix" \
    TAP_CFLAGS="-I$work/tap" \
    OPENSSL_CFLAGS="-I$prefix/include" \
    OPENSSL_LIBS="$work/wine-standins.o -L$prefix/lib -lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32" \
    --disable-lzo --disable-lz4 --disable-plugins --disable-plugin-auth-pam \
    --disable-plugin-down-root --disable-dco
  make -j"$jobs" -C src/compat
  make -j"$jobs" -C src/openvpn
  # The service's own libraries, with the stand-ins ahead of the IP Helper import library.
  make -j"$jobs" -C src/openvpnserv openvpnserv_LDADD="$work/wine-standins.o -ladvapi32 \
    -luserenv -liphlpapi -lfwpuclnt -lrpcrt4 -lshlwapi -lnetapi32 -lws2_32 -lntdll"
  mkdir -p "$out"
  # libtool leaves the program itself in .libs and a small launcher for it in its place.
  for name in openvpn openvpnserv; do
    program=src/$name/$name.exe
    if [ -f "src/$name/.libs/$name.exe" ]; then program=src/$name/.libs/$name.exe; fi
    "$host-strip" -o "$out/$name.exe" "$program"
  done
) >"$work/build.log" 2>&1 || { log "openvpn failed, see $work/build.log"; exit 1; }

# The program itself (it speaks to the network), built statically: it imports nothing but the
# system's own libraries.
imports=$("$host-objdump" -p "$out/openvpn.exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
grep -qx ws2_32.dll <<<"$imports" || { log "openvpn.exe does not use the network: not the program"; exit 1; }
for exe in openvpn.exe openvpnserv.exe; do
  for dll in $("$host-objdump" -p "$out/$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u); do
    case $dll in
      libssl* | libcrypto* | libgcc* | libstdc* | libwinpthread*)
        log "$exe imports $dll: not a static build"
        exit 1
        ;;
    esac
  done
done

echo "openvpn $fetched" >"$out/VERSION"
echo "built in $(($(date +%s) - started)) s" >"$out/.complete"
rm -rf "$work"
log "built in $(($(date +%s) - started)) s: $out/openvpn.exe ($(stat -c %s "$out/openvpn.exe") bytes)"
echo "$out/openvpn.exe"
