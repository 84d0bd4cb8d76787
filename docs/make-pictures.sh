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
# Each pixel becomes an 8 x 8 square, with a grey border around the picture.
to_png() {
    "$build/bidtopbm" "$1" | pamenlarge 8 | pnmmargin -color grey 4 | pnmtopng >"$2" 2>/dev/null
}
to_png "$root/examples/word.bid" "$root/docs/word.png"
to_png "$work/cropped.bid" "$root/docs/word-cropped.png"
to_png "$work/turned.bid" "$root/docs/word-turned.png"
