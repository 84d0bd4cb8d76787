#!/bin/sh
# Writes a small starting corpus for one harness, fuzz/<harness>_fuzz.cpp,
# into a folder: a few headers, pictures and counts made here, no outside
# samples. A harness with no inputs below starts from one empty input. An
# input that once broke a harness joins its inputs here, named after the
# fault, so that the replay tests keep it for good.
set -eu
harness=$1
dir=$2
[ -f "$(dirname "$0")/${harness}_fuzz.cpp" ] || { echo "no harness fuzz/${harness}_fuzz.cpp" >&2; exit 1; }
mkdir -p "$dir"
case $harness in
header)
    printf '  12x   8 Bit Image Data     \r\n\032' >"$dir/written"
    printf '0640X0480_Bit Image Data     \r\n\000' >"$dir/variant"
    printf '%s' '-999x9999 Bit Image Data     \r\n' >"$dir/limits"
    printf '  12x   8 Bit Image Data    \r\n\032\032' >"$dir/four-spaces"
    printf '99999999999' >"$dir/long-count"
    printf ' -2147483648' >"$dir/count-min"
    ;;
crop)
    # width and height (2 bytes each, little endian), n (4 bytes), flags
    # (0x80: n modulo 50, 0x40: the raster bytes repeat), mode, raster bytes
    printf '\014\000\010\000\000\000\000\000\000 \000\000\000\000\001\200\000\000\074\000\000\000\000\001\000\000' >"$dir/example"
    printf '\014\000\010\000\001\000\000\000\200W\000\000\000\000\001\200\000\000\074\000\000\000\000\001\000\000' >"$dir/example-w"
    printf '\014\000\010\000\376\377\377\377\200B\000\000\000\000\001\200' >"$dir/cut"
    printf '\010\000\003\000\000\000\000\200\000 \000\020\000' >"$dir/int-min"
    printf '\000\000\005\000\003\000\000\000\200 ' >"$dir/width-0"
    # rows of 263 bytes, one set bit in the second row past its first 64
    { printf '\064\010\036\000\002\000\000\000\200 '; head -c 460 /dev/zero; printf '\001'; } >"$dir/wide"
    { printf '\350\003\114\004\375\377\377\377\300 '; head -c 200 /dev/zero; printf '\100'; } >"$dir/wide-repeat"
    ;;
turn)
    # width (2 bytes), height (2 bytes), direction, then raster bytes
    printf '\002\000\001\000R\247\300' >"$dir/three-by-two"
    printf '\001\000\011\000L\200\000\000\000\000\000\000\000\000\000' >"$dir/two-by-ten"
    printf '\100\000\100\000r\377\000\125\252' >"$dir/block-edge"
    printf '\040\001\020\001L\001\002\004\010\020\040\100\200' >"$dir/large"
    # 2100 x 1100: whole tiles, several tiles of rows and several bands
    printf '\063\010\113\004R\001\002\004\010\020\040\100\200\377' >"$dir/tiles"
    printf '\000\006\000\002L\252\125\000\377\017\360\201' >"$dir/bands"
    ;;
pbm)
    printf 'P4\n3 2\n\240\100' >"$dir/raw"
    printf 'P1\n3 2\n1 0 1\n0 1 0\n' >"$dir/plain"
    printf 'P1#c\n2 2 # c\n1#c\n001' >"$dir/plain-comments"
    printf 'P4 # c\r\n\t9\n#c\n1#end\n\377\200' >"$dir/comments"
    printf 'P5\n1 1\n255\n\000' >"$dir/pgm"
    printf 'P4\n12000 800\n' >"$dir/too-wide"
    printf 'P7\nWIDTH 9\nHEIGHT 2\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n' >"$dir/pam-alpha"
    printf '\000\001\001\000\001\001\001\001\001\001\001\001\001\001\001\001\000\000\000\001\001\001\001\001\001\001\001\001\001\001\001\001\001\001\001\001' >>"$dir/pam-alpha"
    printf 'P7\nTUPLTYPE %064d \nTUPLTYPE X\n' 0 >"$dir/long-tuple"
    printf 'P5\n3 2\n1\n\000\001\001\001\000\000' >"$dir/pgm-two-levels"
    printf 'P2\n3 2\n1\n0 01 1#c\n1 0 000\n' >"$dir/plain-pgm"
    printf 'P7\nWIDTH 3\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\000\001\001\000\001\001' >"$dir/grey-pam"
    printf 'P4\v8\f1\n\377' >"$dir/vertical-tab"
    printf 'P7\n  # indented\nWIDTH 1\n' >"$dir/indented-comment"
    printf 'P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4294967296\nMAXVAL 65536\nENDHDR\n' >"$dir/pam-range"
    ;;
pbmtobid)
    # the read size less one, the bytes read before, then the input
    printf '\000\003P4\n3 2\n\240\100' >"$dir/raw"
    printf '\003\000P1\n3 2\n1 0 1\n0 1 0\nP1\n1 1\n1' >"$dir/plain-and-more"
    printf '\001\001P4 # c\r\n\t9\n#c\n1#end\n\377\200' >"$dir/comments"
    printf '\002\005P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\000\001\001\001\000\000' >"$dir/pam"
    printf '\004\000P7\n#c\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\000\377' >"$dir/grey-pam"
    printf '\037\007P4\n9 2\n\377' >"$dir/raw-short"
    printf '\006\002P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n\000\001\001\000\001\001\001\001\000\000\000\001' >"$dir/pam-alpha"
    printf '\002\001P1\n3 2\n100\n011\n\n\t\013\014P4\n1 1\n\200' >"$dir/plain-then-space"
    printf '\003\000P2\n3 1\n1\n0 1 1#c\n  \nP1 1 1 1' >"$dir/plain-pgm-and-more"
    printf '\001\000P5 3 1 1 \000\001\000' >"$dir/pgm-two-levels"
    printf '\004\003P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE GRAYSCALE\nENDHDR\n\000\000\001' >"$dir/grey-pam"
    ;;
*)
    : >"$dir/empty"
    ;;
esac
