#!/usr/bin/env bash
# Installs the Debian packages that tarnlink needs, in one of three sets:
#   scripts/steps/setup.sh run       building tarnlink and running it against the local lab
#   scripts/steps/setup.sh windows   the above, and cross-building for Windows with the tests
#                                    under Wine
#   scripts/steps/setup.sh test      everything the test suites, the benchmarks and the tools need
# Idempotent; safe to run again. Needs root (it asks sudo for it) on Debian 12, and only when
# something is missing. Services that come with the packages (nginx, tinyproxy, OpenVPN) are
# neither started nor left enabled: the lab and the tests start their own processes.
set -euo pipefail

set_name=${1:-test}
case $set_name in
  run | windows | test) ;;
  *) echo "usage: scripts/steps/setup.sh [run|windows|test]" >&2; exit 2 ;;
esac

run_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # libraries
  libssl-dev libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libcpp-httplib-dev
  libboost-dev
  # the lab: OpenVPN (its server, and the client tarnlink starts), its PKI made with openssl,
  # its port checks with ss, its own session with setsid
  openvpn openssl iproute2 procps util-linux
  # the browser interface opens the desktop's browser with xdg-open
  xdg-utils
)
windows_packages=(
  # the Windows build: cross compilers, Debian's sources of the libraries (dpkg-dev unpacks
  # them, RE2's tables are made from unicode-data with python3-six), Wine for the tests, NSIS
  g++-mingw-w64-x86-64-posix dpkg-dev xz-utils perl python3 python3-six unicode-data
  debian-archive-keyring wine64 nsis
  osslsigncode  # Authenticode signatures of tarnlink.exe and the installers (scripts/steps/sign.sh)
  wixl msitools  # the MSI package (scripts/steps/msi.sh): wixl makes it, msitools edits its tables
  xvfb  # a virtual display for the tests of the notification-area icon (tests/windows/desktop.sh)
)
test_packages=(
  clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  # TLS in front of tinyproxy: the firewall tests' https:// proxy
  tinyproxy socat
  # the fuzz targets under libFuzzer (scripts/steps/fuzz.sh)
  clang-16 libclang-rt-16-dev
  # the browser interface's benchmark (bench/ui_state_bench.sh)
  wrk nginx-light curl
  # the browser tests (tests/web): Debian's Chromium; no browser is ever downloaded
  chromium
  # the logo is drawn in web/logo/logo.svg and rendered by web/logo/render.sh with these two
  librsvg2-bin webp
  # the Debian package's checks (scripts/steps/package.sh --check); dpkg-dev above gives
  # dpkg-shlibdeps, which computes the package's dependencies
  lintian desktop-file-utils
)

packages=("${run_packages[@]}")
case $set_name in
  windows) packages+=("${windows_packages[@]}") ;;
  test) packages+=("${windows_packages[@]}" "${test_packages[@]}") ;;
esac

# The browser tests' npm packages (pinned in tests/web/package-lock.json) run on Node 18 or
# later. A node that comes with its npm is used as it is. Otherwise Debian's nodejs and npm are
# installed; Debian's npm cannot sit beside a Node built elsewhere, which is checked below.
node_from_debian=0
if [ "$set_name" = test ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  packages+=(nodejs npm)
  node_from_debian=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages of the $set_name set present"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: installing ${missing[*]} needs root; asking sudo"
  exec sudo bash "$0" "$set_name"
fi

apt-get update
export DEBIAN_FRONTEND=noninteractive
if [ $node_from_debian = 1 ] &&
  apt-get install -s --no-install-recommends "${missing[@]}" | grep -q '^Remv '; then
  echo "setup: the installed node ($(command -v node)) has no npm, and Debian's npm would replace" \
    "it; install the npm of that Node, or remove it so that Debian's nodejs and npm can be used" >&2
  exit 1
fi

# Units present before the install are the machine's own and stay as they are; only those that
# arrive with this install are kept from starting and from being enabled.
test_units=(nginx.service tinyproxy.service openvpn.service)
unit_present() {
  [ -e "/lib/systemd/system/$1" ] || [ -e "/usr/lib/systemd/system/$1" ] ||
    [ -e "/etc/systemd/system/$1" ] || [ -e "/etc/init.d/${1%.service}" ]
}
new_units=()
for u in "${test_units[@]}"; do unit_present "$u" || new_units+=("$u"); done

# While this script's policy is in place, the packages' maintainer scripts start no service
# (101: "action forbidden"). A policy that the machine already has stays aside meanwhile and is
# put back afterwards.
policy=/usr/sbin/policy-rc.d
saved_policy=""
if [ -e "$policy" ]; then
  saved_policy=$(mktemp /usr/sbin/policy-rc.d.setup.XXXXXX)
  mv "$policy" "$saved_policy"
fi
restore_policy() {
  rm -f "$policy"
  if [ -n "$saved_policy" ]; then mv "$saved_policy" "$policy"; fi
}
trap restore_policy EXIT
printf '#!/bin/sh\nexit 101\n' >"$policy"
chmod 755 "$policy"

apt-get install -y --no-install-recommends "${missing[@]}"

for u in "${new_units[@]}"; do
  unit_present "$u" || continue
  # systemctl also works on the unit files when systemd does not run (a chroot, a container).
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable "$u" >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then systemctl stop "$u" >/dev/null 2>&1 || true; fi
  fi
  if command -v update-rc.d >/dev/null 2>&1 && [ -e "/etc/init.d/${u%.service}" ]; then
    update-rc.d "${u%.service}" disable >/dev/null 2>&1 || true
  fi
  echo "setup: $u installed but not enabled; the tests start their own processes"
done
echo "setup: all packages of the $set_name set present"
