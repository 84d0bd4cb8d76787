#!/bin/sh
# Uses what an install put in place: the tools on the example picture, the
# man pages where man looks for them, the magic entry. Either the build,
# installed into a fresh staging folder and removed from it again by the
# uninstall script:
#   install_test.sh staged BUILD SOURCE VERSION TOOL...
# or what is installed already under a prefix (/usr, for the package):
#   install_test.sh installed PREFIX SOURCE VERSION TOOL...
# Staged through DESTDIR, so the list that the uninstall target reads, of
# the last install straight into a prefix, is left as it was.
set -eu
mode=$1
where=$2
source=$3
version=$4
shift 4
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
if [ "$mode" = staged ]; then
    build=$where
    before=$(cat "$build/installed-files.txt" 2>/dev/null || echo none)
    DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
    prefix=$stage/usr
    [ "$(cat "$build/installed-files.txt" 2>/dev/null || echo none)" = "$before" ] ||
        { echo "a staged install changed the uninstall list"; exit 1; }
    [ ! -e "$prefix/share/lintian" ] || { echo "lintian overrides outside the package"; exit 1; }
else
    prefix=$where
fi
pages=share/man/man5/bid.5.gz
for tool in "$@"; do
    [ -x "$prefix/bin/$tool" ] || { echo "missing bin/$tool"; exit 1; }
    pages="$pages share/man/man1/$tool.1.gz"
done
for file in $pages share/doc/vexbid/README share/doc/vexbid/bid.magic share/doc/vexbid/examples/word.bid; do
    [ -f "$prefix/$file" ] || { echo "missing $file"; exit 1; }
done
# The converters say the version of the source they were built from.
for tool in bidtopbm pbmtobid; do
    "$prefix/bin/$tool" -version 2>"$stage/err"
    [ "$(cat "$stage/err")" = "$tool: vexbid version $version" ] ||
        { echo "$tool -version says '$(cat "$stage/err")', not $version"; exit 1; }
done
cmp "$prefix/share/doc/vexbid/examples/word.bid" "$source/examples/word.bid"
"$prefix/bin/vexcrop" "$prefix/share/doc/vexbid/examples/word.bid" "$stage/cropped.bid" 1
"$prefix/bin/vexturn" "$stage/cropped.bid" "$stage/turned.bid" R
head -c 10 "$stage/turned.bid" | grep -q '^  13x  48' || { echo "unexpected turned header"; exit 1; }
if "$prefix/bin/vexturn" 2>"$stage/err"; then exit 1; fi
[ "$(cat "$stage/err")" = "usage: vexturn infile outfile [L/R]" ]
"$prefix/bin/bidtopbm" "$stage/turned.bid" | "$prefix/bin/pbmtobid" | cmp - "$stage/turned.bid"

# Every name the handbook offers for standard input and output and for a
# descriptor of the run's own, against the same run by plain names; and
# the spelling without a period, which gets .bid appended.
for tool in vexcrop vexturn; do
    run=$prefix/bin/$tool
    "$run" "$stage/turned.bid" "$stage/$tool-want.bid"
    "$run" /dev/./stdin "$stage/$tool-stdin.bid" <"$stage/turned.bid"
    "$run" "$stage/turned.bid" /dev/./stdout >"$stage/$tool-stdout.bid"
    "$run" "$stage/turned.bid" /dev/fd/./3 3>"$stage/$tool-fd3.bid"
    for name in stdin stdout fd3; do
        cmp "$stage/$tool-want.bid" "$stage/$tool-$name.bid" || { echo "$tool: the $name name"; exit 1; }
    done
    if "$run" "$stage/turned.bid" /dev/fd/3 3>"$stage/$tool-fd3.bid" 2>"$stage/err"; then exit 1; fi
    [ "$(cat "$stage/err")" = "$(printf '\n\tfile: /dev/fd/3.bid cannot be created.')" ]
done

# The magic entry shows the sizes the tools read, and takes no NUL in a
# size field. Each row: header bytes 0 to 9 (printf, a space as \040),
# then the width and the height that vexturn reads, which its output header
# states exchanged.
if command -v file >/dev/null; then
    magic=$prefix/share/doc/vexbid/bid.magic
    [ "$(file -b -m "$magic" "$stage/turned.bid")" = "Bit Image Data bitmap, 13 x 48" ]
    [ "$(file -b --mime-type -m "$magic" "$stage/turned.bid")" = "image/x-bid" ]
    while read -r field width height; do
        printf -- "$field"'Bit Image Data     \r\n\032' >"$stage/sizes.bid"
        shown=$(file -b -m "$magic" "$stage/sizes.bid")
        [ "$shown" = "Bit Image Data bitmap, $width x $height" ] ||
            { printf "file shows '%s' for '%s'\n" "$shown" "$field"; exit 1; }
        "$prefix/bin/vexturn" "$stage/sizes.bid" "$stage/sizes-turned.bid"
        [ "$(head -c 9 "$stage/sizes-turned.bid")" = "$(printf '%4dx%4d' "$height" "$width")" ] ||
            { printf "vexturn reads '%s' otherwise\n" "$field"; exit 1; }
    done <<'ROWS'
\040\04012x\040\040\0402\040 12 2
9999x\040\040\0401\040 9999 1
\040\040\0400x\040\040\0400\040 0 0
-999x-999\040 -999 -999
\040640\040x480\040 640 0
\040-\0405x\040\04012\040 0 12
12345x\040\0402\040 1234 0
0640x0480\040 640 480
640\040x480\040\040 640 480
\t\t42x+012_ 42 12
\040\040-0x-007\040 0 -7
-001x-0\0401\040 -1 0
abcdx\v\f\r9\040 0 9
1\0402\040Xab12\040 1 0
0x1Fx\040\040+5\040 0 5
\n\04077x7\04077\040 77 7
12\n4x\040\040\0403\040 12 3
+-5x-+5\040\040\040 0 5
-0-5x0-05\040 0 0
00\0405x-\040\0405\040 0 0
ROWS
    printf '  12x\000  2 Bit Image Data     \r\n\032' >"$stage/nul.bid"
    if file -b -m "$magic" "$stage/nul.bid" | grep -q 'Bit Image Data'; then
        echo "the magic entry takes a NUL in a size field"
        exit 1
    fi
fi

# The pages as man-db and groff show them in 76 columns: no warning, and
# no name broken across lines; mandoc finds nothing to warn of.
for page in $pages; do
    page=$prefix/$page
    if command -v man >/dev/null && command -v groff >/dev/null; then
        MANWIDTH=76 man -l "$page" >"$stage/page.txt" 2>"$stage/err"
        [ ! -s "$stage/err" ] || { echo "$page:"; cat "$stage/err"; exit 1; }
        if grep -E '(/|(^|[[:space:]])\.)[^[:space:]]*(-|‐)([[:space:]]|$)' "$stage/page.txt"; then
            echo "$page: a name hyphenated at 76 columns"
            exit 1
        fi
    fi
    if command -v mandoc >/dev/null; then
        mandoc -Tlint -Wwarning "$page" >"$stage/err" 2>&1 || { cat "$stage/err"; exit 1; }
        [ ! -s "$stage/err" ] || { cat "$stage/err"; exit 1; }
    fi
done

# man -k finds each tool by the words people search for, in an index of a
# copy of the pages (mandb writes its index and cat folders beside them).
if command -v mandb >/dev/null && command -v apropos >/dev/null; then
    for page in $pages; do
        mkdir -p "$stage/index/$(basename "$(dirname "$page")")"
        cp "$prefix/$page" "$stage/index/$(basename "$(dirname "$page")")/"
    done
    : >"$stage/man.conf"
    HOME=$stage mandb -C "$stage/man.conf" -u -q "$stage/index"
    while read -r word page; do
        HOME=$stage apropos -C "$stage/man.conf" -M "$stage/index" "$word" >"$stage/found" || true
        grep -q "^$page " "$stage/found" || { echo "man -k $word finds no $page"; cat "$stage/found"; exit 1; }
    done <<'WORDS'
rotate vexturn
turn vexturn
crop vexcrop
margin vexcrop
PBM bidtopbm
PBM pbmtobid
format bid
WORDS
fi

# The uninstall script removes every file of a list, and the doc folder.
[ "$mode" = staged ] || exit 0
find "$stage/usr" -type f >"$stage/list"
cmake -DLIST="$stage/list" -P "$source/packaging/uninstall.cmake" >/dev/null
[ -z "$(find "$stage/usr" -type f)" ] || { echo "files left after uninstall"; exit 1; }
[ ! -e "$prefix/share/doc/vexbid" ] || { echo "doc folder left after uninstall"; exit 1; }
[ ! -e "$stage/list" ] || { echo "uninstall list left"; exit 1; }
