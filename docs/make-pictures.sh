#!/bin/sh
# Renders the example picture before and after each tool as PNG files in
# docs/, through netpbm (Debian: netpbm). Set bits are drawn black.
#   docs/make-pictures.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/vexcrop" "$root/examples/word.bid" "$work/cropped.bid" 1
"$build/vexturn" "$work/cropped.bid" "$work/turned.bid" R
# A Bit Image Data raster is packed as PBM packs it, so only the header
# changes; then each pixel becomes an 8 x 8 square with a grey border.
to_png() {
    width=$(head -c 4 "$1" | tr -d ' ')
    height=$(head -c 9 "$1" | tail -c 4 | tr -d ' ')
    { printf 'P4\n%s %s\n' "$width" "$height"; tail -c +33 "$1"; } >"$work/picture.pbm"
    pamenlarge 8 "$work/picture.pbm" | pnmmargin -color grey 4 | pnmtopng >"$2" 2>/dev/null
}
to_png "$root/examples/word.bid" "$root/docs/word.png"
to_png "$work/cropped.bid" "$root/docs/word-cropped.png"
to_png "$work/turned.bid" "$root/docs/word-turned.png"
