#!/usr/bin/env bash
# Builds tarnlink.exe for 64-bit Windows and its installer on Debian, with mingw-w64 and the
# libraries cross-built by scripts/mingw-deps.sh (cached between runs):
#   bash scripts/windows.sh          -> build-win/TarnwickVPN-<version>-setup.exe, and beside it
#                                       TarnwickVPN-<version>-libraries.txt with the libraries'
#                                       source versions
#   bash scripts/windows.sh --test   also builds the tests and runs them under Wine, against
#                                    the development firewall built natively in build/
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=$src/build-win
testing=0
if [ "${1:-}" = "--test" ]; then testing=1; fi
jobs=$(nproc)

if [ "${TARN_SETUP_DONE:-}" != 1 ]; then bash scripts/setup.sh windows; fi

started=$(date +%s)
prefix=$(bash scripts/mingw-deps.sh | tail -1)
echo "windows: libraries ready after $(($(date +%s) - started)) s in $prefix"

# Boost.Beast and Asio are header-only: the cross build takes the build machine's Boost headers
# (libboost-dev) from a folder that holds them alone, so that no other header of the build
# machine comes into its include path. Kept apart from the cached libraries above.
mkdir -p "$out/boost-include"
ln -sfn /usr/include/boost "$out/boost-include/boost"

args=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DTARN_MINGW_PREFIX="$prefix"
  -DTARN_BOOST_INCLUDE="$out/boost-include" -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCH=OFF)
if [ $testing = 1 ]; then
  devfirewall=$src/build/tools/devfirewall/devfirewall
  if [ ! -x "$devfirewall" ]; then
    # A new native build folder needs no test libraries for the firewall alone.
    native=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    [ -f build/CMakeCache.txt ] || native+=(-DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF)
    cmake -S . -B build -G Ninja "${native[@]}"
    cmake --build build -j"$jobs" --target devfirewall
  fi
  # The tests run under Wine in a prefix of their own inside the build folder.
  args+=(-DTARN_BUILD_TESTS=ON -DTARN_WINE_RUN="$src/scripts/wine.sh;$out/wine"
    -DTARN_NATIVE_DEVFIREWALL="$devfirewall")
else
  args+=(-DTARN_BUILD_TESTS=OFF)
fi
cmake -S . -B "$out" -G Ninja "${args[@]}"
if [ $testing = 1 ]; then
  # Making the prefix first keeps the first test listings from racing to make it.
  bash scripts/wine.sh "$out/wine" cmd /c exit 0
fi
cmake --build "$out" -j"$jobs"
ls "$out"/TarnwickVPN-*-setup.exe
# The Debian source versions of the libraries linked in travel with the installer.
for installer in "$out"/TarnwickVPN-*-setup.exe; do
  cp "$prefix/VERSIONS" "${installer%-setup.exe}-libraries.txt"
  echo "windows: $(basename "$installer") links $(paste -sd, "$prefix/VERSIONS" | sed 's/,/, /g')"
done

if [ $testing = 1 ]; then
  # One Wine server for the whole run. By default it ends the moment its last program does, and
  # a test starting at that moment loses its connection to the dying server ("wine client
  # error: recvmsg: Connection reset by peer"). Wine's own services then live as long as the
  # server and keep the output files of the program that started them, so they are started
  # here, writing nowhere, and not by the first test, whose output CTest would wait on forever.
  # A server that a past run left for this prefix goes first; none of the tests' outlives them.
  server() { WINEPREFIX=$out/wine /usr/lib/wine/wineserver "$@"; }
  { server -k && server -w; } 2>/dev/null || true
  server -p
  trap 'server -k || true' EXIT
  WINEPREFIX=$out/wine WINEDEBUG=-all /usr/lib/wine/wine64 cmd /c exit 0 </dev/null >/dev/null 2>&1
  (cd "$out" && ctest --output-on-failure --timeout 600 -j"$jobs")
fi
