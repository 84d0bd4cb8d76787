#!/bin/bash
# Times vexturn end to end against cp and netpbm's pamflip on the same
# pictures, in interleaved rounds, and prints the medians and the median
# of the per-round ratios; beside vexturn, the same run with each turn
# kernel this CPU has (bench/turn_with). The pictures are files as users
# have them: made, then copied by cp, so that the page cache holds them in
# 4 KiB pages; a last row of each direction times a picture written in one
# write, which the page cache holds mostly in 2 MiB folios.
# Usage: bench/compare.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-21}
vexturn=$build/vexturn
bidtopbm=$build/bidtopbm
pbmtobid=$build/pbmtobid
clock=$build/bench/bench_clock
make_picture=$build/bench/make_picture
turn_with=$build/bench/turn_with
for tool in "$vexturn" "$bidtopbm" "$pbmtobid" "$clock" "$make_picture" "$turn_with"; do
    [ -x "$tool" ] || { echo "missing $tool: build with the benchmarks first (cmake -S . -B $build -DVEX_BENCH=ON && cmake --build $build)" >&2; exit 1; }
done
have_pamflip=1
command -v pamflip >/dev/null || { have_pamflip=0; echo "pamflip is not installed (Debian: netpbm): its columns are skipped" >&2; }

work=$(mktemp -d)
differ=0 pam_differ=0
trap 'rm -rf "$work"' EXIT
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { median <"$1" | awk '{ printf "%.2f ms", $1 / 1000 }'; }
# The median of the per-round ratios of two files of times, line by line.
ratio() { paste "$1" "$2" | awk '{ printf "%.3f\n", $1 / $2 }' | median; }

# The turners timed, as "label|command": the command's words, with @IN@,
# @OUT@, @DIR@ (L or R), @PBM@ and @FLIP@ (pamflip's -ccw or -cw) put in
# when it runs. One row of the table each; cp and pamflip are the peers
# every row is measured against. Each is run straight by bench_clock, but
# pamflip, which needs a shell to write its output to a file.
q() { printf '%q' "$1"; }
kernels=$("$turn_with" --kernels)
turners=("vexturn|$(q "$vexturn") @IN@ @OUT@ @DIR@")
for kernel in $kernels; do
    turners+=("turn_with $kernel|$(q "$turn_with") $kernel @IN@ @OUT@ @DIR@")
done
peers=("cp|cp @IN@ @OUT@")
if [ $have_pamflip = 1 ]; then
    peers+=("pamflip|sh -c 'exec pamflip \"\$1\" \"\$2\" > \"\$3\"' sh @FLIP@ @PBM@ @OUT@")
fi

# One timed run of contender $1 (an index into turners, then peers) in
# microseconds, or with `peak` its peak resident memory in KiB; the output
# is removed first so that each run writes a new file (replacing one makes
# vexturn sync it to disk).
contender() {
    local n=${#turners[@]}
    if [ "$1" -lt "$n" ]; then echo "${turners[$1]}"; else echo "${peers[$(($1 - n))]}"; fi
}
run_one() {
    local entry command field=1
    entry=$(contender "$1")
    [ "${2:-}" = peak ] && field=2
    command=${entry#*|}
    command=${command//@IN@/$(q "$input")}
    command=${command//@PBM@/$(q "$pbm")}
    command=${command//@OUT@/$(q "$work/out")}
    command=${command//@DIR@/$direction}
    command=${command//@FLIP@/$flip}
    rm -f "$work/out"
    eval "$(q "$clock") $command" | cut -d' ' -f$field
}

# Every contender on $input ($pbm for pamflip) in $direction, $rounds rounds,
# each round in a new random order so that none always runs on a cache
# another has just warmed; then a row for each turner.
compare_turners() {
    local label=$1 count=$((${#turners[@]} + ${#peers[@]})) c
    for c in $(seq 0 $((count - 1))); do : >"$work/t$c"; run_one "$c" >/dev/null; done  # warm the cache
    for _ in $(seq "$rounds"); do
        for c in $(seq 0 $((count - 1)) | shuf); do run_one "$c" >>"$work/t$c"; done
    done
    local cp_index=${#turners[@]} flip_index=$((${#turners[@]} + 1))
    local flip_time="-" flip_rss="-"
    if [ $have_pamflip = 1 ]; then
        flip_time=$(ms "$work/t$flip_index")
        flip_rss="$(for _ in 1 2 3 4 5; do run_one $flip_index peak; done | median) KiB"
    fi
    # Each turner's picture, as PBM, byte for byte against pamflip's (or,
    # without pamflip, against vexturn's).
    local reference=$work/reference
    if [ $have_pamflip = 1 ]; then
        pamflip $flip "$pbm" >"$reference"
    else
        rm -f "$work/out"; "$vexturn" "$input" "$work/out" $direction; "$bidtopbm" "$work/out" >"$reference"
    fi
    for c in $(seq 0 $((${#turners[@]} - 1))); do
        local entry name flip_ratio="-" same rss
        entry=$(contender "$c")
        name=${entry%%|*}
        [ $have_pamflip = 1 ] && flip_ratio="$(ratio "$work/t$c" "$work/t$flip_index") x"
        rss=$(for _ in 1 2 3 4 5; do run_one "$c" peak; done | median)
        run_one "$c" >/dev/null
        if "$bidtopbm" "$work/out" | cmp -s - "$reference"; then same=yes; else same=NO; differ=1; fi
        printf '%-30s %-3s %-18s %9s %9s %10s %10s %12s %6d KiB %10s %s\n' "$label" "$direction" "$name" \
            "$(ms "$work/t$c")" "$(ms "$work/t$cp_index")" "$flip_time" "$(ratio "$work/t$c" "$work/t$cp_index") x" \
            "$flip_ratio" "$rss" "$flip_rss" "$same"
    done
}

compare_both_ways() {
    for direction in L R; do
        flip=-ccw
        [ $direction = R ] && flip=-cw
        compare_turners "$1"
    done
}

pictures=("random 9999 9999" "lineart 9999 9999" "blank 9999 9999" "random 8192 8192" "random 4096 4096"
    "random 4960 7016" "random 2480 3508")
names=("random 9999x9999" "line art 9999x9999" "blank 9999x9999" "random 8192x8192" "random 4096x4096"
    "A4 600 dpi random" "A4 300 dpi random")
printf '%-30s %-3s %-18s %9s %9s %10s %10s %12s %10s %10s %s\n' picture dir turner time cp pamflip "vs cp" \
    "vs pamflip" "peak RSS" "pamflip's" same
for i in "${!pictures[@]}"; do
    read -r kind width height <<<"${pictures[$i]}"
    "$make_picture" "$kind" "$width" "$height" "$work/made"
    # As users' files are: copied, not written in one piece.
    cp "$work/made.bid" "$work/pic.bid"
    cp "$work/made.pbm" "$work/pic.pbm"
    input=$work/pic.bid pbm=$work/pic.pbm
    compare_both_ways "${names[$i]}"
done
# The picture as make_picture wrote it, in one write: the page cache holds
# most of it in 2 MiB folios, which spare the walk down the rows its page
# walks. No user's file is held so unless it was written so.
"$make_picture" random 9999 9999 "$work/made"
input=$work/made.bid pbm=$work/made.pbm
compare_both_ways "random 9999x9999, one write"
echo "medians of $rounds interleaved rounds; 'vs' columns: median of the per-round ratios turner / peer;"
echo "peak RSS: median of 5 runs; same: the turned picture is pamflip's, byte for byte, as PBM;"
echo "inputs copied by cp (4 KiB pages) but for the last rows, written in one write (2 MiB folios)"

# The turn alone in memory, per kernel, against what bounds it: a memcpy of
# the same bytes band by band, and the source walk without the turn.
turn_bench=$build/bench/turn_bench
if [ -x "$turn_bench" ]; then
    echo
    printf '%-52s %12s %s\n' "in memory (turn_bench)" "ns/pixel" "ran"
    have=$(echo $kernels | tr ' ' '|')
    "$turn_bench" --benchmark_filter="^turn/($have) / (random / (left|right)/(9999/9999|4960/7016)\$|blank|mapped|4k pages)|copy_bands|walk_source" \
        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_color=false 2>/dev/null |
        awk '/ERROR OCCURRED/ { name = $0; sub(/ +ERROR OCCURRED.*/, "", name); why = $0; sub(/.*ERROR OCCURRED: /, "", why)
                                if (!seen[name]++) printf "%-52s %12s %s\n", name, "-", why }
             /_median / { name = $0; sub(/_median .*/, "", name); ns = $0; sub(/.*ns\/pixel=/, "", ns)
                          ran = ns; sub(/^[^ ]* +/, "", ran); sub(/ .*/, "", ns)
                          # the counter prints as a time: 8.3ms is 0.0083 ns a pixel
                          scale = ns ~ /ms$/ ? 1e-3 : ns ~ /us$/ ? 1e-6 : 1; sub(/[mu]?s$/, "", ns)
                          printf "%-52s %12.4f %s\n", name, ns * scale, ran }' | sort
    echo "medians of 5 repetitions, interleaved; the kernels this CPU has:" $kernels
fi

# Two shell commands in interleaved rounds (each a fresh sh, which both
# pay for): prints "OURS_MS PEER_MS RATIO RSS", medians, the ratio per
# round, and the peak memory of one more run of the first.
pair() {
    : >"$work/t_ours" >"$work/t_peer" >"$work/r_peer"
    for _ in 1 2; do "$clock" sh -c "$1" >/dev/null; "$clock" sh -c "$2" >/dev/null; done
    for _ in $(seq "$rounds"); do
        if [ $((RANDOM % 2)) = 0 ]; then
            t=$("$clock" sh -c "$1" | cut -d' ' -f1); c=$("$clock" sh -c "$2" | cut -d' ' -f1)
        else
            c=$("$clock" sh -c "$2" | cut -d' ' -f1); t=$("$clock" sh -c "$1" | cut -d' ' -f1)
        fi
        echo "$t" >>"$work/t_ours"
        echo "$c" >>"$work/t_peer"
        awk -v t="$t" -v c="$c" 'BEGIN { printf "%.3f\n", t / c }' >>"$work/r_peer"
    done
    ms() { median <"$1" | awk '{ printf "%.2fms", $1 / 1000 }'; }
    echo "$(ms "$work/t_ours") $(ms "$work/t_peer") $(median <"$work/r_peer") $("$clock" sh -c "$1" | cut -d' ' -f2)"
}

# Replacing an existing output (vexturn syncs it before the rename; cp
# writes over the file in place), and vexcrop on a blank picture, which it
# tests whole and then copies.
echo
printf '%-38s %9s %9s %10s %9s\n' case time cp "vs cp" "peak RSS"
vexcrop=$build/vexcrop
"$make_picture" random 9999 9999 "$work/rep"
"$make_picture" blank 9999 9999 "$work/blank"
cp "$work/rep.bid" "$work/kept.bid"
cp "$work/rep.bid" "$work/kept-cp.bid"
read -r t c r m <<<"$(pair "exec '$vexturn' '$work/rep.bid' '$work/kept.bid' R" "exec cp '$work/rep.bid' '$work/kept-cp.bid'")"
printf '%-38s %9s %9s %8s x %6d KiB\n' "vexturn R over an existing output" "$t" "$c" "$r" "$m"
read -r t c r m <<<"$(pair "rm -f '$work/out.bid'; exec '$vexcrop' '$work/blank.bid' '$work/out.bid'" \
    "rm -f '$work/out'; exec cp '$work/blank.bid' '$work/out'")"
printf '%-38s %9s %9s %8s x %6d KiB\n' "vexcrop, blank 9999x9999, new output" "$t" "$c" "$r" "$m"

# The converters against cp of the same bytes, each writing a new file
# through a shell redirection; through pipes against cat of the same bytes
# in the same pipeline; at a width with spare bits to clear, one without,
# and an A4 page at 600 dpi.
echo
printf '%-20s %-18s %9s %9s %10s %9s\n' picture converter time peer "vs peer" "peak RSS"
for shape in "9999 9999" "9992 9999" "4960 7016"; do
    read -r width height <<<"$shape"
    stem=$work/conv
    # Copied into place, as users' files are.
    "$make_picture" random "$width" "$height" "$work/made"
    cp "$work/made.bid" "$stem.bid"
    cp "$work/made.pbm" "$stem.pbm"
    read -r t c r m <<<"$(pair "rm -f '$work/out'; exec '$bidtopbm' '$stem.bid' > '$work/out'" \
        "rm -f '$work/out'; exec cp '$stem.pbm' '$work/out'")"
    printf '%-20s %-18s %9s %9s %8s x %6d KiB\n' "random ${width}x${height}" "bidtopbm, vs cp" "$t" "$c" "$r" "$m"
    read -r t c r m <<<"$(pair "rm -f '$work/out'; exec '$pbmtobid' '$stem.pbm' > '$work/out'" \
        "rm -f '$work/out'; exec cp '$stem.bid' '$work/out'")"
    printf '%-20s %-18s %9s %9s %8s x %6d KiB\n' "random ${width}x${height}" "pbmtobid, vs cp" "$t" "$c" "$r" "$m"
    read -r t c r m <<<"$(pair "cat '$stem.bid' | '$bidtopbm' | cat > '$work/out'" \
        "cat '$stem.pbm' | cat | cat > '$work/out'")"
    printf '%-20s %-18s %9s %9s %8s x %6d KiB\n' "random ${width}x${height}" "bidtopbm, pipes" "$t" "$c" "$r" "$m"
    read -r t c r m <<<"$(pair "cat '$stem.pbm' | '$pbmtobid' | cat > '$work/out'" \
        "cat '$stem.bid' | cat | cat > '$work/out'")"
    printf '%-20s %-18s %9s %9s %8s x %6d KiB\n' "random ${width}x${height}" "pbmtobid, pipes" "$t" "$c" "$r" "$m"
done
# A header of 40 MB of white space and comments, against Netpbm's reader.
if command -v pamtopnm >/dev/null; then
    { printf 'P4\n'; for _ in $(seq 40); do head -c 1048576 /dev/zero | tr '\0' ' '; done; printf '8 1\n\377'; } \
        >"$work/long.pbm"
    read -r t c r m <<<"$(pair "exec '$pbmtobid' '$work/long.pbm' > '$work/out'" \
        "exec pamtopnm '$work/long.pbm' > '$work/out'")"
    printf '%-20s %-18s %9s %9s %8s x %6d KiB\n' "40 MB header" "pbmtobid, pamtopnm" "$t" "$c" "$r" "$m"
fi
# Black-and-white PAM as pamthreshold writes it, without an alpha channel
# and with one, against pamtopnm reading the same file, each writing a new
# file; the inputs are copied into place with cp, as users' files are.
# pbmtobid's picture of each must be the one it makes of pamtopnm's PBM.
if command -v pamtopnm >/dev/null && command -v pamtopam >/dev/null && command -v pamstack >/dev/null; then
    for shape in "9999 9999" "4960 7016"; do
        read -r width height <<<"$shape"
        stem=$work/pam
        "$make_picture" random "$width" "$height" "$stem"
        pamtopam <"$stem.pbm" >"$work/made.pam"
        pamstack -tupletype=BLACKANDWHITE_ALPHA "$work/made.pam" "$work/made.pam" >"$work/made-alpha.pam" 2>/dev/null
        cp "$work/made.pam" "$stem.pam"
        cp "$work/made-alpha.pam" "$stem-alpha.pam"
        rm -f "$work/made.pam" "$work/made-alpha.pam"
        for kind in "" -alpha; do
            cmp -s <("$pbmtobid" "$stem$kind.pam") <(pamtopnm "$stem$kind.pam" | "$pbmtobid") || pam_differ=1
            read -r t c r m <<<"$(pair "rm -f '$work/out'; exec '$pbmtobid' '$stem$kind.pam' > '$work/out'" \
                "rm -f '$work/out'; exec pamtopnm '$stem$kind.pam' > '$work/out'")"
            printf '%-20s %-18s %9s %9s %8s x %6d KiB\n' "PAM$kind ${width}x${height}" "pbmtobid, pamtopnm" "$t" "$c" \
                "$r" "$m"
        done
    done
fi
echo "peer: cp of the same bytes, cat in the converter's place in the pipeline, or pamtopnm;"
echo "peak RSS of the converter's shell and the converter together (the larger of the two)"
[ $differ = 0 ] || echo "vexturn and pamflip turned a picture differently (a NO above)" >&2
[ $pam_differ = 0 ] || echo "pbmtobid read a PAM picture otherwise than through pamtopnm's PBM of it" >&2
[ $differ = 0 ] && [ $pam_differ = 0 ] || exit 1
