// The quarter turn in memory, per kernel and direction, on a 9999 x 9999
// picture of random bits and on a blank one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "vexturn/rotate.h"

namespace {

struct Pair {
    BitImage src, dst;
    Buffer src_buffer, dst_buffer;
};

Pair make_pair(int32_t size, bool random_bits)
{
    Pair p;
    p.src = BitImage{size, size, nullptr, bytes_per_row_of(size)};
    p.dst = turned_record(p.src);
    p.src_buffer = allocate_buffer(raster_size(p.src));
    p.dst_buffer = allocate_buffer(raster_size(p.dst));
    p.src.bits = p.src_buffer.bytes;
    p.dst.bits = p.dst_buffer.bytes;
    if (random_bits) {
        std::mt19937_64 random(1);
        for (int64_t i = 0; i + 8 <= p.src_buffer.size; i += 8) {
            uint64_t word = random();
            std::memcpy(p.src.bits + i, &word, 8);
        }
    }
    return p;
}

void turn(benchmark::State &state, Kernel kernel, char direction, bool random_bits)
{
    if (!kernel_supported(kernel)) {
        state.SkipWithError("kernel not supported on this CPU");
        return;
    }
    Pair p = make_pair(9999, random_bits);
    for (auto _ : state) {
        // The destination must start zero, as it does in the tool.
        std::memset(p.dst.bits, 0, static_cast<size_t>(p.dst_buffer.size));
        rotate_quarter_with(kernel, p.dst, p.src, direction);
        benchmark::DoNotOptimize(p.dst.bits);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * p.src_buffer.size);
    release_buffer(p.src_buffer);
    release_buffer(p.dst_buffer);
}

void clear_only(benchmark::State &state)
{
    Pair p = make_pair(9999, false);
    for (auto _ : state) {
        std::memset(p.dst.bits, 0, static_cast<size_t>(p.dst_buffer.size));
        benchmark::ClobberMemory();
    }
    release_buffer(p.src_buffer);
    release_buffer(p.dst_buffer);
}

}  // namespace

BENCHMARK(clear_only)->Name("memset of the destination alone")->Unit(benchmark::kMillisecond);
#define TURN_CASES(kernel, label)                                                                        \
    BENCHMARK_CAPTURE(turn, label / random / left, kernel, 'L', true)->Unit(benchmark::kMillisecond);   \
    BENCHMARK_CAPTURE(turn, label / random / right, kernel, 'R', true)->Unit(benchmark::kMillisecond);  \
    BENCHMARK_CAPTURE(turn, label / blank / left, kernel, 'L', false)->Unit(benchmark::kMillisecond);   \
    BENCHMARK_CAPTURE(turn, label / blank / right, kernel, 'R', false)->Unit(benchmark::kMillisecond)
TURN_CASES(KERNEL_BYTEWISE, bytewise);
TURN_CASES(KERNEL_PORTABLE, portable);
TURN_CASES(KERNEL_SSE2, sse2);
TURN_CASES(KERNEL_AVX2, avx2);
TURN_CASES(KERNEL_AVX512, avx512);

BENCHMARK_MAIN();
