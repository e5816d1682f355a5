#!/usr/bin/env bash
# Renders the page's logo (web/logo.webp, 1024 x 864) from logo.svg with Debian's tools:
# rsvg-convert (librsvg2-bin) and cwebp (webp). Run again after changing the drawing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
png=$(mktemp --suffix=.png)
trap 'rm -f "$png"' EXIT
rsvg-convert -w 1024 -h 864 "$here/logo.svg" -o "$png"
# Flat colours and soft gradients: lossy at quality 75 with the slowest method keeps the edges clean
# at a few kilobytes; -sharp_yuv keeps the thin blue rings from bleeding into the white shield.
cwebp -quiet -q 75 -m 6 -sharp_yuv -metadata none "$png" -o "$here/../logo.webp"
