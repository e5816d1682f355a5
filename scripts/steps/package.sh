#!/usr/bin/env bash
# Builds the Debian package of tarnlink from a CMake build, and checks it on this machine:
#   scripts/steps/package.sh [BUILD_DIR]           -> BUILD_DIR/tarnwick-vpn_VERSION_ARCH.deb
#   scripts/steps/package.sh --check [BUILD_DIR]   the same, then lintian, an install with dpkg -i,
#                                            `tarnlink version`, dpkg --purge, and a look for
#                                            anything left behind (root only)
# BUILD_DIR defaults to build/; a folder with no build yet is configured as a release build.
# Only the tarnlink target is built. Needs dpkg-dev (dpkg-shlibdeps); the check also needs
# lintian and desktop-file-utils (all in the test set of scripts/steps/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
root_dir=$PWD

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
needs() {
  command -v "$1" >/dev/null || {
    echo "package: $1 is missing: apt-get install $2 (or bash scripts/steps/setup.sh test)" >&2
    exit 1
  }
}
needs dpkg-shlibdeps dpkg-dev
if [ "$check" = 1 ]; then
  needs lintian lintian
  needs desktop-file-validate desktop-file-utils
fi
build=$(realpath -m "${1:-build}")
name=tarnwick-vpn

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_TESTS=OFF \
    -DTARN_BUILD_BENCH=OFF -DTARN_FUZZ_REPLAY=OFF
fi
cmake --build "$build" --target tarnlink -j"$(nproc)"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/${name}_${version}_${arch}.deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/root"

# The files as CMake installs them, under /usr, and the folder where an administrator may put a
# preset (none is shipped; the package owns the empty folder, so a purge removes it when empty).
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
mkdir -p "$stage/etc/$name"
# Debian ships programs without their debugging information (as dh_strip does).
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$stage/usr/bin/tarnlink"
gzip -9n "$stage/usr/share/man/man1/tarnlink.1"
doc="$stage/usr/share/doc/$name"
mkdir -p "$doc"
cp packaging/debian/copyright "$doc/copyright"
gzip -9nc packaging/debian/changelog >"$doc/changelog.gz"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/tarnlink"

# The libraries the program needs, as package names with versions, from the binary itself.
# dpkg-shlibdeps reads debian/control of the folder it runs in, so it gets an empty one.
mkdir -p "$work/src/debian"
: >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "$stage/usr/bin/tarnlink" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no libraries" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$shlibs, openvpn/" packaging/debian/control.in >"$stage/DEBIAN/control"
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\n' | LC_ALL=C sort |
  xargs -d '\n' md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

# The files' times are those of the last commit, so that the same sources give the same package.
SOURCE_DATE_EPOCH=$(git -C "$root_dir" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB, installed $size KiB)"
echo "package: Depends: $shlibs, openvpn"
[ "$check" = 1 ] || exit 0

# --- The check: lintian, install, run, purge, nothing left. --------------------------------
[ "$(id -u)" = 0 ] || { echo "package: --check installs the package and needs root" >&2; exit 1; }
echo "== lintian"
lintian --fail-on error --display-level '>=info' "$deb"
echo "== install"
dpkg -i "$deb"
desktop-file-validate /usr/share/applications/$name.desktop
shown=$(/usr/bin/tarnlink version)
echo "tarnlink version: $shown"
[ "$shown" = "Tarnwick VPN $version" ] || { echo "package: unexpected version line" >&2; exit 1; }
echo "== purge"
dpkg --purge "$name"
# Every path of the package is gone, except folders that other packages still own.
left=()
while IFS= read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
  left+=("$path")
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$')
if [ "${#left[@]}" -gt 0 ]; then
  printf 'package: left behind after purge: %s\n' "${left[@]}" >&2
  exit 1
fi
if dpkg-query -W -f '${Status}' "$name" 2>/dev/null | grep -q installed; then
  echo "package: $name is still installed" >&2
  exit 1
fi
echo "package: installed, ran and purged cleanly"
