#!/bin/bash
# Times vexturn end to end against cp and netpbm's pamflip on the same
# pictures, in interleaved rounds, and prints the medians and the median
# of the per-round ratios, of wall time and of CPU time (user and system,
# every thread), and each contender's memory cgroup peak; beside vexturn,
# the same run with each turn kernel this CPU has (bench/turn_with). The
# pictures are files as users have them: made, then copied by cp; last
# rows of each direction time the largest picture copied by dd bs=4k and
# as written in one write. How the page cache holds each input is read
# from /proc (make_picture --page-cache) and printed after the table. A
# second table runs vexturn and cp on one CPU (taskset).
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
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { median <"$1" | awk '{ printf "%.2f ms", $1 / 1000 }'; }
# The median of the per-round ratios of two files of times, line by line.
ratio() { paste "$1" "$2" | awk '{ printf "%.3f\n", $1 / $2 }' | median; }

# A memory cgroup of its own for each measured run, under the one this
# script runs in: cgroup v2's memory.peak, or v1's memory.max_usage_in_bytes,
# counts what the run's pages and the page cache it writes take, not the
# input's page cache that it maps (which peak RSS counts). Each group is
# removed after its run.
cgroot= peak_file=
if line=$(grep -m1 '^0::' /proc/self/cgroup) && [ -w "/sys/fs/cgroup${line#0::}" ] &&
    grep -qw memory "/sys/fs/cgroup${line#0::}/cgroup.controllers" 2>/dev/null; then
    cgroot=/sys/fs/cgroup${line#0::} peak_file=memory.peak
    # A v2 group takes the memory controller for its children only while it
    # holds no process itself: the script's own go into a child of their own.
    grep -qw memory "$cgroot/cgroup.subtree_control" 2>/dev/null ||
        { mkdir -p "$cgroot/vexbench-self" && echo $$ >"$cgroot/vexbench-self/cgroup.procs" &&
          echo +memory >"$cgroot/cgroup.subtree_control"; } 2>/dev/null || cgroot=
elif line=$(grep -m1 ':memory:' /proc/self/cgroup) && [ -w "/sys/fs/cgroup/memory${line#*:memory:}" ]; then
    cgroot=/sys/fs/cgroup/memory${line#*:memory:} peak_file=memory.max_usage_in_bytes
fi
[ -n "$cgroot" ] || echo "no memory cgroup can be made here: the memory columns are skipped" >&2
cleanup() {
    for group in "$cgroot"/vexbench-run-*; do [ -d "$group" ] && rmdir "$group"; done 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# Runs a command in a new memory cgroup and prints its peak in KiB, or "-".
cgroup_peak() {
    [ -n "$cgroot" ] || { "$@" >/dev/null; echo -; return; }
    local group=$cgroot/vexbench-run-$$-$RANDOM
    mkdir "$group"
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$@" >/dev/null
    echo $(($(cat "$group/$peak_file") / 1024))
    rmdir "$group"
}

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

# Contender $1 (an index into turners, then peers) as a command line, with
# what runs it before it ($2: bench_clock, or cgroup_peak); one run of it
# prints what that prints. The output is removed first, so that each run
# writes a new file (replacing one makes vexturn sync it to disk).
contender() {
    local n=${#turners[@]}
    if [ "$1" -lt "$n" ]; then echo "${turners[$1]}"; else echo "${peers[$(($1 - n))]}"; fi
}
run_one() {
    local entry command
    entry=$(contender "$1")
    command=${entry#*|}
    command=${command//@IN@/$(q "$input")}
    command=${command//@PBM@/$(q "$pbm")}
    command=${command//@OUT@/$(q "$work/out")}
    command=${command//@DIR@/$direction}
    command=${command//@FLIP@/$flip}
    rm -f "$work/out"
    eval "$2 $command"
}
# Contender $1's memory cgroup peak: the median of three runs.
peak_of() {
    local runs
    runs=$(for _ in 1 2 3; do run_one "$1" cgroup_peak; done)
    [ "${runs%%$'\n'*}" = - ] && { echo -; return; }
    echo "$(echo "$runs" | median) KiB"
}

# Every contender on $input ($pbm for pamflip) in $direction, $rounds rounds,
# each round in a new random order so that none always runs on a cache
# another has just warmed; then a row for each turner.
compare_turners() {
    local label=$1 count=$((${#turners[@]} + ${#peers[@]})) c
    for c in $(seq 0 $((count - 1))); do : >"$work/t$c"; : >"$work/u$c"; run_one "$c" "$(q "$clock")" >/dev/null; done
    for _ in $(seq "$rounds"); do
        for c in $(seq 0 $((count - 1)) | shuf); do
            read -r wall _ cpu <<<"$(run_one "$c" "$(q "$clock")")"
            echo "$wall" >>"$work/t$c"
            echo "$cpu" >>"$work/u$c"
        done
    done
    local cp_index=${#turners[@]} flip_index=$((${#turners[@]} + 1))
    local flip_time="-" flip_peak="-" cp_peak
    cp_peak=$(peak_of "$cp_index")
    if [ $have_pamflip = 1 ]; then
        flip_time=$(ms "$work/t$flip_index")
        flip_peak=$(peak_of "$flip_index")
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
        local entry name flip_ratio="-" same
        entry=$(contender "$c")
        name=${entry%%|*}
        [ $have_pamflip = 1 ] && flip_ratio="$(ratio "$work/t$c" "$work/t$flip_index") x"
        local peak
        peak=$(peak_of "$c")
        run_one "$c" "$(q "$clock")" >/dev/null
        if "$bidtopbm" "$work/out" | cmp -s - "$reference"; then same=yes; else same=NO; differ=1; fi
        printf '%-30s %-3s %-18s %9s %9s %10s %8s %10s %8s %10s %10s %10s %s\n' "$label" "$direction" "$name" \
            "$(ms "$work/t$c")" "$(ms "$work/t$cp_index")" "$flip_time" "$(ratio "$work/t$c" "$work/t$cp_index") x" \
            "$flip_ratio" "$(ratio "$work/u$c" "$work/u$cp_index") x" "$peak" "$cp_peak" "$flip_peak" "$same"
    done
}

compare_both_ways() {
    for direction in L R; do
        flip=-ccw
        [ $direction = R ] && flip=-cw
        compare_turners "$1"
    done
    held+=("$(printf '%-30s %s' "$1" "$("$make_picture" --page-cache "$input")")")
}

pictures=("random 9999 9999" "lineart 9999 9999" "blank 9999 9999" "random 8192 8192" "random 4096 4096"
    "random 4960 7016" "random 2480 3508")
names=("random 9999x9999" "line art 9999x9999" "blank 9999x9999" "random 8192x8192" "random 4096x4096"
    "A4 600 dpi random" "A4 300 dpi random")
held=()
printf '%-30s %-3s %-18s %9s %9s %10s %8s %10s %8s %10s %10s %10s %s\n' picture dir turner time cp pamflip "vs cp" \
    "vs pamflip" "cpu vs cp" memory "cp's" "pamflip's" same
for i in "${!pictures[@]}"; do
    read -r kind width height <<<"${pictures[$i]}"
    "$make_picture" "$kind" "$width" "$height" "$work/made"
    # As users' files are: copied, not written in one piece.
    cp "$work/made.bid" "$work/pic.bid"
    cp "$work/made.pbm" "$work/pic.pbm"
    input=$work/pic.bid pbm=$work/pic.pbm
    compare_both_ways "${names[$i]}"
done
# The largest picture copied in 4 KiB writes, which leave the page cache
# in 4 KiB pages, and as make_picture wrote it, in one write, which leaves
# it mostly in 2 MiB folios. Fewer page walks down the rows for the turn,
# larger folios: no user's file is held so unless it was written so.
"$make_picture" random 9999 9999 "$work/made"
dd if="$work/made.bid" of="$work/small.bid" bs=4k status=none
dd if="$work/made.pbm" of="$work/small.pbm" bs=4k status=none
input=$work/small.bid pbm=$work/small.pbm
compare_both_ways "random 9999x9999, dd bs=4k"
input=$work/made.bid pbm=$work/made.pbm
compare_both_ways "random 9999x9999, one write"
echo "medians of $rounds interleaved rounds; 'vs' columns: median of the per-round ratios turner / peer, of wall"
echo "time, and of CPU time (user and system, every thread) against cp's; memory: the peak of a memory cgroup made"
echo "for the run ($peak_file${cgroot:+ under $cgroot}), median of 3; same: the turned picture is pamflip's, byte"
echo "for byte, as PBM. How the page cache holds each input, read from /proc/self/pagemap and /proc/kpageflags:"
printf '  %s\n' "${held[@]}"

# vexturn and cp on one CPU of those this script may use, the last, in
# interleaved rounds: vexturn turns without threads there.
if command -v taskset >/dev/null; then
    one_cpu=$(taskset -pc $$ | sed 's/.*: //; s/.*[,-]//')
    echo
    printf '%-30s %-3s %9s %9s %8s %10s\n' "on CPU $one_cpu alone (taskset)" dir time cp "vs cp" "cpu vs cp"
    for shape in "9999 9999 random 9999x9999" "4960 7016 A4 600 dpi random"; do
        read -r width height label <<<"$shape"
        "$make_picture" random "$width" "$height" "$work/made"
        cp "$work/made.bid" "$work/pic.bid"
        for direction in L R; do
            : >"$work/t_one" >"$work/u_one" >"$work/t_cp" >"$work/u_cp"
            for _ in $(seq "$rounds"); do
                for who in $(shuf -e one cp); do
                    rm -f "$work/out"
                    if [ "$who" = one ]; then
                        read -r wall _ cpu <<<"$(taskset -c "$one_cpu" "$clock" "$vexturn" "$work/pic.bid" "$work/out" $direction)"
                    else
                        read -r wall _ cpu <<<"$(taskset -c "$one_cpu" "$clock" cp "$work/pic.bid" "$work/out")"
                    fi
                    echo "$wall" >>"$work/t_$who"
                    echo "$cpu" >>"$work/u_$who"
                done
            done
            printf '%-30s %-3s %9s %9s %6s x %8s x\n' "$label" $direction "$(ms "$work/t_one")" "$(ms "$work/t_cp")" \
                "$(ratio "$work/t_one" "$work/t_cp")" "$(ratio "$work/u_one" "$work/u_cp")"
        done
    done
    echo "medians of $rounds interleaved rounds, inputs copied by cp, both on CPU $one_cpu"
fi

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

# Replacing an existing output, as safely as vexturn does: it writes a
# temporary file, syncs it and renames it over the old one, as cp to a
# temporary file, sync of that file and mv do; and vexcrop on a blank
# picture, which it tests whole and then copies.
echo
printf '%-38s %9s %9s %10s %9s\n' case time "cp's way" "vs cp" "peak RSS"
vexcrop=$build/vexcrop
"$make_picture" random 9999 9999 "$work/rep"
"$make_picture" blank 9999 9999 "$work/blank"
cp "$work/rep.bid" "$work/kept.bid"
cp "$work/rep.bid" "$work/kept-cp.bid"
read -r t c r m <<<"$(pair "exec '$vexturn' '$work/rep.bid' '$work/kept.bid' R" \
    "cp '$work/rep.bid' '$work/kept-cp.tmp' && sync '$work/kept-cp.tmp' && exec mv '$work/kept-cp.tmp' '$work/kept-cp.bid'")"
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
