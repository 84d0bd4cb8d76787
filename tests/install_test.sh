#!/bin/sh
# Installs the build into a fresh prefix and uses what was installed: both
# tools on the example picture, and the man pages where man looks for them.
set -eu
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for page in share/man/man1/vexcrop.1.gz share/man/man1/vexturn.1.gz share/man/man1/bidtopbm.1.gz \
    share/man/man1/pbmtobid.1.gz share/man/man5/bid.5.gz; do
    [ -f "$prefix/$page" ] || { echo "missing $page"; exit 1; }
done
"$prefix/bin/vexcrop" "$source/examples/word.bid" "$prefix/cropped.bid" 1
"$prefix/bin/vexturn" "$prefix/cropped.bid" "$prefix/turned.bid" R
head -c 10 "$prefix/turned.bid" | grep -q '^  13x  48' || { echo "unexpected turned header"; exit 1; }
if "$prefix/bin/vexturn" 2>"$prefix/err"; then exit 1; fi
[ "$(cat "$prefix/err")" = "usage: vexturn infile outfile [L/R]" ]
"$prefix/bin/bidtopbm" "$prefix/turned.bid" | "$prefix/bin/pbmtobid" | cmp - "$prefix/turned.bid"
