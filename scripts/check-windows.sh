#!/usr/bin/env bash
# Compiles the Windows platform layer with the mingw-w64 cross compiler, so that it stays real
# code even though the tests run on Linux.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for src in src/platform/windows.cpp src/platform/cmdline.cpp src/platform/leftovers.cpp; do
  "$cxx" -std=gnu++23 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -Isrc -c "$src" -o "$out/$(basename "$src").o"
done
x86_64-w64-mingw32-windres -i src/windows/tarnlink.rc -o "$out/tarnlink.res.o"
echo "windows platform layer and resources compile"
