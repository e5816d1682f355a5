#!/usr/bin/env bash
# Renders the page's logo (web/logo.webp, 104 x 88) from logo.svg with Debian's tools:
# rsvg-convert (librsvg2-bin) and cwebp (webp). Run again after changing the drawing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
png=$(mktemp --suffix=.png)
trap 'rm -f "$png"' EXIT
# The page shows the logo in a 52 x 44 slot: twice that keeps it sharp on high-density screens
# without sending pixels that no screen shows.
rsvg-convert -w 104 -h 88 "$here/logo.svg" -o "$png"
# Flat colours and soft gradients: lossy at quality 90 with the slowest method keeps the edges clean
# at about 2 KB (at this size quality 75 smears the rings); -sharp_yuv keeps the thin blue rings
# from bleeding into the white shield.
cwebp -quiet -q 90 -m 6 -sharp_yuv -metadata none "$png" -o "$here/../logo.webp"
