#!/bin/bash
# Times vexturn end to end against cp and netpbm's pamflip on the same
# pictures, in interleaved rounds, and prints the medians and the median
# of the per-round ratios. Usage: bench/compare.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-21}
vexturn=$build/vexturn
bidtopbm=$build/bidtopbm
pbmtobid=$build/pbmtobid
clock=$build/bench/bench_clock
make_picture=$build/bench/make_picture
for tool in "$vexturn" "$bidtopbm" "$pbmtobid" "$clock" "$make_picture"; do
    [ -x "$tool" ] || { echo "missing $tool: build with the benchmarks first (cmake -S . -B $build -DVEX_BENCH=ON && cmake --build $build)" >&2; exit 1; }
done
have_pamflip=1
command -v pamflip >/dev/null || { have_pamflip=0; echo "pamflip is not installed (Debian: netpbm): its columns are skipped" >&2; }

work=$(mktemp -d)
differ=0
trap 'rm -rf "$work"' EXIT
pictures=("random 9999 9999" "lineart 9999 9999" "blank 9999 9999" "random 8192 8192" "random 4096 4096"
    "random 4960 7016" "random 2480 3508")
names=("random 9999x9999" "line art 9999x9999" "blank 9999x9999" "random 8192x8192" "random 4096x4096"
    "A4 600 dpi random" "A4 300 dpi random")

# One timed run in microseconds; the output is removed first so that each
# tool writes a new file (replacing one makes vexturn sync it to disk).
run() {
    rm -f "$work/out.bid" "$work/out.pbm"
    "$clock" "$@" | cut -d' ' -f1
}
run_pamflip() {
    rm -f "$work/out.pbm"
    "$clock" sh -c "pamflip $1 '$2' > '$work/out.pbm'" | cut -d' ' -f1
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Peak resident memory in KiB, the median of five runs: one run's figure
# moves by a hundred KiB or so with what the libraries' pages happen to map.
peak() {
    for _ in 1 2 3 4 5; do
        rm -f "$work/out.bid" "$work/out.pbm"
        "$clock" "$@" | cut -d' ' -f2
    done | median
}

printf '%-20s %-10s %9s %9s %9s %10s %12s %9s %9s %s\n' picture direction "vexturn" "cp" "pamflip" "vs cp" "vs pamflip" \
    "peak RSS" "pamflip's" "same"
for i in "${!pictures[@]}"; do
    read -r kind width height <<<"${pictures[$i]}"
    stem=$work/pic
    "$make_picture" "$kind" "$width" "$height" "$stem"
    for direction in L R; do
        flip=-ccw
        [ $direction = R ] && flip=-cw
        : >"$work/t_turn" >"$work/t_cp" >"$work/t_flip" >"$work/r_cp" >"$work/r_flip"
        for _ in 1 2; do run "$vexturn" "$stem.bid" "$work/out.bid" $direction >/dev/null; done  # warm the cache
        for _ in $(seq "$rounds"); do
            # Alternate the order within a round so neither tool always runs
            # on a cache the other has just warmed.
            if [ $((RANDOM % 2)) = 0 ]; then
                t=$(run "$vexturn" "$stem.bid" "$work/out.bid" $direction); c=$(run cp "$stem.bid" "$work/out.bid")
            else
                c=$(run cp "$stem.bid" "$work/out.bid"); t=$(run "$vexturn" "$stem.bid" "$work/out.bid" $direction)
            fi
            echo "$t" >>"$work/t_turn"
            echo "$c" >>"$work/t_cp"
            awk -v t="$t" -v c="$c" 'BEGIN { printf "%.3f\n", t / c }' >>"$work/r_cp"
            if [ $have_pamflip = 1 ]; then
                f=$(run_pamflip $flip "$stem.pbm")
                echo "$f" >>"$work/t_flip"
                awk -v t="$t" -v f="$f" 'BEGIN { printf "%.3f\n", t / f }' >>"$work/r_flip"
            fi
        done
        rss=$(peak "$vexturn" "$stem.bid" "$work/out.bid" $direction)
        ms() { median <"$1" | awk '{ printf "%.2f ms", $1 / 1000 }'; }
        flip_time="-" flip_ratio="-" flip_rss="-"
        if [ $have_pamflip = 1 ]; then
            flip_time=$(ms "$work/t_flip")
            flip_ratio="$(median <"$work/r_flip") x"
            flip_rss="$(peak sh -c "exec pamflip $flip '$stem.pbm' > '$work/out.pbm'") KiB"
        fi
        # The turned picture, as PBM, byte for byte against pamflip's.
        same="-"
        if [ $have_pamflip = 1 ]; then
            rm -f "$work/out.bid"
            "$vexturn" "$stem.bid" "$work/out.bid" $direction
            pamflip $flip "$stem.pbm" >"$work/out.pbm"
            if "$bidtopbm" "$work/out.bid" | cmp -s - "$work/out.pbm"; then same=yes; else same=NO; differ=1; fi
        fi
        printf '%-20s %-10s %9s %9s %9s %10s %12s %6d KiB %9s %s\n' "${names[$i]}" "$direction" "$(ms "$work/t_turn")" \
            "$(ms "$work/t_cp")" "$flip_time" "$(median <"$work/r_cp") x" "$flip_ratio" "$rss" "$flip_rss" "$same"
    done
done
echo "medians of $rounds interleaved rounds; 'vs' columns: median of the per-round ratios vexturn / peer;"
echo "peak RSS: median of 5 runs; same: vexturn's picture is pamflip's, byte for byte, as PBM"

# The turn alone in memory, per kernel, against what bounds it: a memcpy of
# the same bytes band by band, and the source walk without the turn.
turn_bench=$build/bench/turn_bench
if [ -x "$turn_bench" ]; then
    echo
    printf '%-44s %12s %s\n' "in memory (turn_bench)" "ns/pixel" "ran"
    "$turn_bench" --benchmark_filter='random / (left|right)/(9999/9999|4960/7016)$|blank|mapped|4k pages|copy_bands|walk_source' \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_color=false 2>/dev/null |
        awk '/ERROR OCCURRED/ { name = $0; sub(/ +ERROR OCCURRED.*/, "", name); why = $0; sub(/.*ERROR OCCURRED: /, "", why)
                                if (!seen[name]++) printf "%-44s %12s %s\n", name, "-", why }
             /_median / { name = $0; sub(/_median .*/, "", name); ns = $0; sub(/.*ns\/pixel=/, "", ns)
                          ran = ns; sub(/^[^ ]* +/, "", ran); sub(/ .*/, "", ns)
                          # the counter prints as a time: 8.3ms is 0.0083 ns a pixel
                          scale = ns ~ /ms$/ ? 1e-3 : ns ~ /us$/ ? 1e-6 : 1; sub(/[mu]?s$/, "", ns)
                          printf "%-44s %12.4f %s\n", name, ns * scale, ran }'
    echo "medians of 5 repetitions; a kernel this CPU lacks is named, not timed"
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
# in the same pipeline; at a width with spare bits to clear and one without.
echo
printf '%-20s %-18s %9s %9s %10s %9s\n' picture converter time peer "vs peer" "peak RSS"
for shape in "9999 9999" "9992 9999"; do
    read -r width height <<<"$shape"
    stem=$work/conv
    "$make_picture" random "$width" "$height" "$stem"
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
echo "peer: cp of the same bytes, cat in the converter's place in the pipeline, or pamtopnm;"
echo "peak RSS of the converter's shell and the converter together (the larger of the two)"
if [ $differ = 1 ]; then
    echo "vexturn and pamflip turned a picture differently (a NO above)" >&2
    exit 1
fi
