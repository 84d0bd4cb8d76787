// The quarter turn in memory, per kernel and direction, the way vexturn
// makes it: a band of 512 destination rows at a time into one buffer. On
// random pictures of several sizes (powers of two and their neighbours
// included, where strides alias in the cache) and on a blank one; the
// "ns/pixel" counter compares sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "vexturn/rotate.h"

namespace {

struct Source {
    BitImage image;
    Buffer buffer;
};

Source make_source(int32_t size, bool random_bits)
{
    Source s;
    s.image = BitImage{size, size, nullptr, bytes_per_row_of(size)};
    s.buffer = allocate_buffer(raster_size(s.image));
    s.image.bits = s.buffer.bytes;
    // Written either way: a block never written reads the kernel's shared
    // zero page, which sits in cache as no real picture does.
    std::memset(s.image.bits, 0, static_cast<size_t>(s.buffer.size));
    if (random_bits) {
        std::mt19937_64 random(1);
        for (int64_t i = 0; i + 8 <= s.buffer.size; i += 8) {
            uint64_t word = random();
            std::memcpy(s.image.bits + i, &word, 8);
        }
    }
    return s;
}

void turn(benchmark::State &state, Kernel kernel, char direction, bool random_bits)
{
    if (!kernel_supported(kernel)) {
        state.SkipWithError("kernel not supported on this CPU");
        return;
    }
    int32_t size = static_cast<int32_t>(state.range(0));
    Source s = make_source(size, random_bits);
    BitImage dst = turned_record(s.image);
    Buffer band = allocate_buffer(static_cast<int64_t>(TURN_BAND_ROWS) * dst.bytes_per_row);
    for (auto _ : state) {
        for (int32_t first = 0, end; first < dst.height; first = end) {
            end = band_end(s.image, direction, first, TURN_BAND_ROWS);
            turn_band_with(kernel, band.bytes, first, end, s.image, direction);
            benchmark::DoNotOptimize(band.bytes);
            benchmark::ClobberMemory();
        }
    }
    double pixels = static_cast<double>(size) * size;
    state.counters["ns/pixel"] =
        benchmark::Counter(pixels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    release_buffer(band);
    release_buffer(s.buffer);
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int size : {1000, 4000, 4096, 4097, 8000, 8192, 9999})
        b->Arg(size);
}

}  // namespace

#define TURN_CASES(kernel, label)                                                                                    \
    BENCHMARK_CAPTURE(turn, label / random / left, kernel, 'L', true)->Apply(sizes)->Unit(benchmark::kMillisecond);  \
    BENCHMARK_CAPTURE(turn, label / random / right, kernel, 'R', true)->Apply(sizes)->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(turn, label / blank / left, kernel, 'L', false)->Arg(9999)->Unit(benchmark::kMillisecond)
TURN_CASES(KERNEL_PORTABLE, portable);
TURN_CASES(KERNEL_SSE2, sse2);
TURN_CASES(KERNEL_AVX2, avx2);
TURN_CASES(KERNEL_AVX512, avx512);
TURN_CASES(KERNEL_GFNI, gfni);
BENCHMARK_CAPTURE(turn, bytewise / random / left, KERNEL_BYTEWISE, 'L', true)->Arg(4000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
