#!/usr/bin/env bash
# Builds tarnlink.exe for 64-bit Windows and its installer on Debian, with mingw-w64 and the
# libraries cross-built by scripts/steps/mingw-deps.sh (cached between runs):
#   bash scripts/windows.sh          -> build-win/TarnwickVPN-<version>-setup.exe, the MSI
#                                       package build-win/TarnwickVPN-<version>.msi, and beside
#                                       them TarnwickVPN-<version>-libraries.txt with the
#                                       libraries' source versions
#   bash scripts/windows.sh --test   also builds the tests and runs them under Wine, against
#                                    the development firewall built natively in build/ and the
#                                    lab, with openvpn.exe built by scripts/steps/mingw-openvpn.sh
# tarnlink.exe, the installer and the MSI package are signed with Authenticode when
# TARN_SIGN_PKCS12 names a certificate (see scripts/steps/sign.sh). The test run without one makes
# a throw-away certificate, signs with it and checks every signature.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=$src/build-win
testing=0
if [ "${1:-}" = "--test" ]; then testing=1; fi
jobs=$(nproc)

if [ "${TARN_SETUP_DONE:-}" != 1 ]; then bash scripts/steps/setup.sh windows; fi

started=$(date +%s)
prefix=$(bash scripts/steps/mingw-deps.sh | tail -1)
echo "windows: libraries ready after $(($(date +%s) - started)) s in $prefix"

# Boost.Beast and Asio are header-only: the cross build takes the build machine's Boost headers
# (libboost-dev) from a folder that holds them alone, so that no other header of the build
# machine comes into its include path. Kept apart from the cached libraries above.
mkdir -p "$out/boost-include"
ln -sfn /usr/include/boost "$out/boost-include/boost"

# A test run without a certificate of its own signs with a throw-away one made here, so that
# the signing path is exercised and checked; it is trusted by nothing but the check below.
verify_ca=""
if [ $testing = 1 ] && [ -z "${TARN_SIGN_PKCS12:-}" ]; then
  signing=$out/signing
  mkdir -p "$signing"
  chmod 700 "$signing"
  TARN_SIGN_PASSWORD=$(openssl rand -hex 16)
  export TARN_SIGN_PASSWORD  # openssl reads it from the environment below
  openssl req -x509 -newkey rsa:3072 -nodes -days 2 -sha256 -subj "/CN=Tarnwick VPN test signing" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$signing/key.pem" -out "$signing/cert.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/cert.pem" \
    -out "$signing/signing.p12" -passout env:TARN_SIGN_PASSWORD
  rm -f "$signing/key.pem"
  export TARN_SIGN_PKCS12=$signing/signing.p12
  verify_ca=$signing/cert.pem
fi
# The build signs when a certificate is given; its fingerprint is part of the configuration, so
# a new certificate (or none) links and packs again.
sign_id=none
if [ -n "${TARN_SIGN_PKCS12:-}" ]; then sign_id=$(sha256sum "$TARN_SIGN_PKCS12" | cut -c1-16); fi

args=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DTARN_MINGW_PREFIX="$prefix"
  -DTARN_BOOST_INCLUDE="$out/boost-include" -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCH=OFF
  -DTARN_SIGN_ID="$sign_id")
if [ $testing = 1 ]; then
  # The native programs that the Windows tests use: the development firewall (the CTest
  # fixtures and the page's lab) and the native tarnlink (the page's lab serves the page cases
  # from it). A new native build folder needs no test libraries for these two alone.
  devfirewall=$src/build/tools/devfirewall/devfirewall
  if [ ! -x "$devfirewall" ] || [ ! -x "$src/build/src/tarnlink" ]; then
    native=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    [ -f build/CMakeCache.txt ] || native+=(-DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF)
    cmake -S . -B build -G Ninja "${native[@]}"
    cmake --build build -j"$jobs" --target devfirewall tarnlink
  fi
  started=$(date +%s)
  openvpn=$(bash scripts/steps/mingw-openvpn.sh "$prefix" | tail -1)
  echo "windows: test openvpn.exe ready after $(($(date +%s) - started)) s: $openvpn"
  # The tests run under Wine in a prefix of their own inside the build folder.
  args+=(-DTARN_BUILD_TESTS=ON -DTARN_WINE_RUN="$src/scripts/steps/wine.sh;$out/wine"
    -DTARN_NATIVE_DEVFIREWALL="$devfirewall" -DTARN_TEST_OPENVPN="$openvpn")
else
  args+=(-DTARN_BUILD_TESTS=OFF)
fi
cmake -S . -B "$out" -G Ninja "${args[@]}"
if [ $testing = 1 ]; then
  # Making the prefix first keeps the first test listings from racing to make it.
  bash scripts/steps/wine.sh "$out/wine" cmd /c exit 0
fi
cmake --build "$out" -j"$jobs"
ls "$out"/TarnwickVPN-*-setup.exe "$out"/TarnwickVPN-*.msi
# The Debian source versions of the libraries linked in travel with the installer.
for installer in "$out"/TarnwickVPN-*-setup.exe; do
  cp "$prefix/VERSIONS" "${installer%-setup.exe}-libraries.txt"
  echo "windows: $(basename "$installer") links $(paste -sd, "$prefix/VERSIONS" | sed 's/,/, /g')"
done

if [ -n "${TARN_SIGN_PKCS12:-}" ]; then
  # Each file carries a signature that checks out against the certificate's issuer (the
  # throw-away certificate itself in a test run, the system's roots otherwise).
  for f in "$out/src/tarnlink.exe" "$out"/TarnwickVPN-*-setup.exe "$out"/TarnwickVPN-*.msi; do
    check=(verify -in "$f")
    if [ -n "$verify_ca" ]; then check+=(-CAfile "$verify_ca"); fi
    osslsigncode "${check[@]}" >"$f.verify.log" 2>&1 ||
      { cat "$f.verify.log" >&2; echo "windows: the signature of $f does not verify" >&2; exit 1; }
    echo "windows: signature of $(basename "$f") verified"
  done
fi

if [ $testing = 1 ]; then
  # One Wine server for the whole run. By default it ends the moment its last program does, and
  # a test starting at that moment loses its connection to the dying server ("wine client
  # error: recvmsg: Connection reset by peer"). Wine's own services then live as long as the
  # server and keep the output files of the program that started them, so they are started
  # here, writing nowhere, and not by the first test, whose output CTest would wait on forever.
  # A server that a past run left for this prefix goes first; none of the tests' outlives them.
  server() { WINEPREFIX=$out/wine /usr/lib/wine/wineserver "$@"; }
  # Every program of the prefix carries it in its environment. grep reads the NUL-separated
  # environment itself: a pipeline into grep -q would fail under pipefail whenever grep stops
  # reading early, which is exactly when it has found the prefix.
  end_prefix_programs() {
    local p
    for p in /proc/[0-9]*; do
      if grep -qsxzF -e "WINEPREFIX=$out/wine" -e "WINEPREFIX=$out/wine-helper" \
        -e "WINEPREFIX=$out/wine-desktop" "$p/environ"; then
        kill -9 "${p#/proc/}" 2>/dev/null || true
      fi
    done
  }
  { server -k && server -w; } 2>/dev/null || true
  # Kept in the foreground of a job of its own, so that this script knows whether it is still
  # there. A Wine server that crashes leaves its programs waiting forever on replies that never
  # come; it may dump its core (in its folder under /tmp) for the report below.
  touch "$out/wine.started"
  (ulimit -c unlimited 2>/dev/null || true; exec env WINEPREFIX="$out/wine" \
    /usr/lib/wine/wineserver -f -p) &
  wine_server=$!
  # The prefix where OpenVPN's service runs has a server of its own (tests/windows/helper.sh).
  # So has the prefix with a desktop, on a display of its own (tests/windows/desktop.sh).
  trap 'server -k 2>/dev/null || true; bash tests/windows/helper.sh stop "$out/wine-helper"
    bash tests/windows/desktop.sh stop "$out/wine-desktop"; end_prefix_programs' EXIT
  WINEPREFIX=$out/wine WINEDEBUG=-all /usr/lib/wine/wine64 cmd /c exit 0 </dev/null >/dev/null 2>&1
  (cd "$out" && exec ctest --output-on-failure --timeout 600 -j"$jobs") &
  tests=$!
  while kill -0 "$tests" 2>/dev/null; do
    if ! kill -0 "$wine_server" 2>/dev/null; then
      echo "windows: the Wine server ended during the tests; the tests still running wait on" \
        "it forever, so the run stops here" >&2
      find "${TMPDIR:-/tmp}" -maxdepth 3 -path '*/server-*' -name 'core*' \
        -newer "$out/wine.started" \
        -printf 'windows: the Wine server left a core dump: %p\n' >&2 2>/dev/null || true
      # The programs of this prefix are left waiting on the dead server: each carries the
      # prefix in its environment. CTest goes first, so that it starts no more of them; the
      # fixtures' servers are stopped as CTest would have.
      kill "$tests" 2>/dev/null || true
      wait "$tests" || true
      end_prefix_programs
      bash tests/windows/lab.sh stop "$out/tests/lab" || true
      bash tests/windows/helper.sh stop "$out/wine-helper" || true
      bash tests/windows/desktop.sh stop "$out/wine-desktop" || true
      bash tests/windows/devfirewall.sh stop "$out/tests/devfirewall" || true
      exit 1
    fi
    sleep 1
  done
  wait "$tests"
  # The page in Debian's Chromium driving tarnlink.exe under Wine, in a prefix of its own, and
  # the program that the installer puts there with the administrator's preset.
  installers=("$out"/TarnwickVPN-*-setup.exe)
  TARN_BUILD="$src/build" TARN_WINE_TARNLINK="$out/src/tarnlink.exe" \
    TARN_WINE_PREFIX="$out/wine-web" TARN_WINE_OPENVPN="$openvpn" \
    TARN_WINE_INSTALLER="${installers[0]}" bash tests/web/run.sh wine.test.js
fi
