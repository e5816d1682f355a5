#!/usr/bin/env bash
# Installs every Debian package that building, testing and running tarnlink needs.
# Idempotent; safe to run again. Needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format
  # libraries
  libssl-dev libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs the client, the tests and the lab run
  openvpn openssl tinyproxy iproute2 procps util-linux tmux
  # the Windows build: cross compilers, Debian's sources of the libraries (dpkg-dev unpacks
  # them, RE2's tables are made from unicode-data with python3-six), Wine for the tests, NSIS
  g++-mingw-w64-x86-64-posix dpkg-dev xz-utils perl python3 python3-six unicode-data
  debian-archive-keyring wine64 nsis
  osslsigncode  # Authenticode signatures of tarnlink.exe and the installer (scripts/sign.sh)
  # TLS in front of tinyproxy: the firewall tests' https:// proxy
  socat
  # the fuzz targets under libFuzzer (scripts/fuzz.sh)
  clang-16 libclang-rt-16-dev
  # the browser interface opens the desktop's browser with xdg-open
  xdg-utils
  # the browser interface's benchmark (bench/ui_state_bench.sh) and the placeholder logo's tool
  wrk nginx-light curl python3 webp
)

# Browser tests (tests/web): Debian's Chromium, and Node.js with its npm only where no node is
# installed yet. The npm packages are pinned in tests/web/package-lock.json (npm ci); no browser
# is ever downloaded.
packages+=(chromium)
# The logo is drawn in web/logo/logo.svg and rendered by web/logo/render.sh with these two.
packages+=(librsvg2-bin webp)
command -v node >/dev/null 2>&1 || packages+=(nodejs)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Installing openvpn may start its service templates; the project starts its own processes.
echo "setup: all packages present"
