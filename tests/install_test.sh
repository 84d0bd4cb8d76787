#!/bin/sh
# Installs the build into a fresh staging folder and uses what was
# installed: the tools on the example picture, the man pages where man looks
# for them, the magic entry, and the uninstall script on what went in.
# Staged through DESTDIR, so the list that the uninstall target reads, of
# the last install straight into a prefix, is left as it was.
set -eu
build=$1
source=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
before=$(cat "$build/installed-files.txt" 2>/dev/null || echo none)
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
prefix=$stage/usr
[ "$(cat "$build/installed-files.txt" 2>/dev/null || echo none)" = "$before" ] ||
    { echo "a staged install changed the uninstall list"; exit 1; }
for file in share/man/man1/vexcrop.1.gz share/man/man1/vexturn.1.gz share/man/man1/bidtopbm.1.gz \
    share/man/man1/pbmtobid.1.gz share/man/man5/bid.5.gz share/doc/vexbid/README \
    share/doc/vexbid/bid.magic share/doc/vexbid/copyright share/doc/vexbid/changelog.gz; do
    [ -f "$prefix/$file" ] || { echo "missing $file"; exit 1; }
done
[ ! -e "$prefix/share/lintian" ] || { echo "lintian overrides outside the package"; exit 1; }
"$prefix/bin/vexcrop" "$source/examples/word.bid" "$stage/cropped.bid" 1
"$prefix/bin/vexturn" "$stage/cropped.bid" "$stage/turned.bid" R
head -c 10 "$stage/turned.bid" | grep -q '^  13x  48' || { echo "unexpected turned header"; exit 1; }
if "$prefix/bin/vexturn" 2>"$stage/err"; then exit 1; fi
[ "$(cat "$stage/err")" = "usage: vexturn infile outfile [L/R]" ]
"$prefix/bin/bidtopbm" "$stage/turned.bid" | "$prefix/bin/pbmtobid" | cmp - "$stage/turned.bid"

# The magic entry takes what the tools take, and not a NUL in a size field.
if command -v file >/dev/null; then
    magic=$prefix/share/doc/vexbid/bid.magic
    [ "$(file -b -m "$magic" "$stage/turned.bid")" = "Bit Image Data bitmap, 13 x 48" ]
    [ "$(file -b --mime-type -m "$magic" "$stage/turned.bid")" = "image/x-bid" ]
    printf '  12x\000  2 Bit Image Data     \r\n\032' >"$stage/nul.bid"
    if file -b -m "$magic" "$stage/nul.bid" | grep -q 'Bit Image Data'; then
        echo "the magic entry takes a NUL in a size field"
        exit 1
    fi
fi

# The uninstall script removes every file of a list, and the doc folder.
find "$stage/usr" -type f >"$stage/list"
cmake -DLIST="$stage/list" -P "$source/packaging/uninstall.cmake" >/dev/null
[ -z "$(find "$stage/usr" -type f)" ] || { echo "files left after uninstall"; exit 1; }
[ ! -e "$prefix/share/doc/vexbid" ] || { echo "doc folder left after uninstall"; exit 1; }
[ ! -e "$stage/list" ] || { echo "uninstall list left"; exit 1; }
