#!/bin/bash
# Builds the libFuzzer harnesses (each fuzz/<name>_fuzz.cpp) with clang,
# then fuzzes each for a bounded time from a fresh starting corpus.
# Usage: fuzz/run.sh [BUILD_DIR] [SECONDS_PER_HARNESS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DVEX_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
for source in fuzz/*_fuzz.cpp; do
    harness=$(basename "$source" _fuzz.cpp)
    binary=$build/fuzz/${harness}_fuzz
    corpus=$build/corpus/$harness
    rm -rf "$corpus"
    fuzz/make-corpus.sh "$harness" "$corpus"
    echo "== $harness: $seconds s"
    "$binary" -max_total_time="$seconds" -dict=fuzz/bid.dict -print_final_stats=1 \
        -artifact_prefix="$build/crash-$harness-" "$corpus" 2>&1 | tail -12
done
