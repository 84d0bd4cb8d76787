// The quarter turn in memory, per kernel and direction, the way vexturn
// makes it: a band of 512 destination rows at a time into one buffer. On
// random pictures of several sizes (powers of two and their neighbours
// included, where strides alias in the cache, and an A4 page at 600 dpi)
// and on a blank one; the "ns/pixel" counter compares sizes and kernels.
// Every kernel of the table has its cases; one this CPU lacks says so.
//
// Beside the kernels, what bounds them, over the same bytes in the same
// bands: a band-by-band memcpy of the source (what any program that moves
// the raster pays), and the source walk alone, each band's bytes of every
// row copied into a tile as the wide kernels gather them, without turning
// them. And the source as vexturn sees it, a private mapping of a file
// written in 4 KiB pieces, as dd bs=4k writes; the same file written in
// one piece, as a case of its own; and a buffer held in 4 KiB pages, the
// TLB's worst case. How the page cache holds each file is read from /proc
// and named in the case's label.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "page_cache.h"
#include "vexturn/turn.h"

namespace {

struct Source {
    BitImage image;
    Buffer buffer;
    void *mapping;  // the file's, when mapped
    size_t mapping_length;
    std::string held;  // how the page cache holds the file
};

void fill_random(uint8_t *bits, int64_t size)
{
    std::mt19937_64 random(1);
    for (int64_t i = 0; i + 8 <= size; i += 8) {
        uint64_t word = random();
        std::memcpy(bits + i, &word, 8);
    }
}

Source make_source(int32_t width, int32_t height, bool random_bits)
{
    Source s = {};
    s.image = BitImage{width, height, nullptr, bytes_per_row_of(width)};
    s.buffer = allocate_buffer(raster_size(s.image));
    s.image.bits = s.buffer.bytes;
    if (s.image.bits == nullptr)
        return s;  // the case reports it
    // Written either way: a block never written reads the kernel's shared
    // zero page, which sits in cache as no real picture does.
    std::memset(s.image.bits, 0, static_cast<size_t>(s.buffer.size));
    if (random_bits)
        fill_random(s.image.bits, s.buffer.size);
    return s;
}

// How a mapped source's file is written.
enum Writing {
    IN_4K_PIECES,  // as dd bs=4k writes
    COPIED,        // written whole, then copied as cp copies (copy_file_range)
    IN_ONE_WRITE,  // as no user's file but one written so is
};

// A new file in /tmp, already unlinked, or -1.
int scratch_file()
{
    char name[] = "/tmp/turn_bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        unlink(name);
    return fd;
}

// A random picture written to a file and mapped as vexturn maps its input;
// null bits when the file cannot be made. The page cache holds it in 4 KiB
// pages, or in folios as large as the writes allowed, which spare the walk
// down the rows its page walks (page_cache.h says which).
Source map_source(int32_t width, int32_t height, Writing writing)
{
    Source s = {};
    s.image = BitImage{width, height, nullptr, bytes_per_row_of(width)};
    int64_t size = raster_size(s.image);
    Buffer raster = allocate_buffer(size);
    if (raster.bytes == nullptr)
        return s;
    fill_random(raster.bytes, size);
    int fd = scratch_file();
    if (fd < 0) {
        release_buffer(raster);
        return s;
    }
    bool written = true;
    for (int64_t at = 0, piece = writing == IN_4K_PIECES ? 4096 : size; at < size && written; at += piece) {
        size_t bytes = static_cast<size_t>(size - at < piece ? size - at : piece);
        written = write(fd, raster.bytes + at, bytes) == static_cast<ssize_t>(bytes);
    }
    release_buffer(raster);
    if (written && writing == COPIED) {
        int copy = scratch_file();
        loff_t from = 0;
        for (int64_t left = size; written && left > 0;) {
            ssize_t done = copy < 0 ? -1 : copy_file_range(fd, &from, copy, nullptr, static_cast<size_t>(left), 0);
            written = done > 0;
            left -= done;
        }
        close(fd);
        fd = copy;
    }
    if (written)
        s.held = describe_page_cache(fd, size);
    if (written) {
        s.mapping_length = static_cast<size_t>(size);
        void *mapping = mmap(nullptr, s.mapping_length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (mapping != MAP_FAILED) {
            s.mapping = mapping;
            s.image.bits = static_cast<uint8_t *>(mapping);
        }
    }
    close(fd);
    return s;
}

// A random picture in anonymous memory held in 4 KiB pages, as much of a
// file's mapping is when its page cache has no 2 MiB folios: beside the
// 2 MiB-aligned buffer, what the TLB costs the walk down the rows.
Source small_page_source(int32_t width, int32_t height)
{
    Source s = {};
    s.image = BitImage{width, height, nullptr, bytes_per_row_of(width)};
    s.mapping_length = static_cast<size_t>(raster_size(s.image));
    void *mapping = mmap(nullptr, s.mapping_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return s;
    madvise(mapping, s.mapping_length, MADV_NOHUGEPAGE);
    s.mapping = mapping;
    s.image.bits = static_cast<uint8_t *>(mapping);
    fill_random(s.image.bits, raster_size(s.image));
    return s;
}

void release_source(Source s)
{
    if (s.mapping != nullptr)
        munmap(s.mapping, s.mapping_length);
    else
        release_buffer(s.buffer);
}

void count_pixels(benchmark::State &state, const BitImage &image)
{
    double pixels = static_cast<double>(image.width) * image.height;
    state.counters["ns/pixel"] =
        benchmark::Counter(pixels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A kernel this CPU lacks is reported, never timed as the portable one.
bool skip_lacking(benchmark::State &state, Kernel kernel)
{
    if (kernel.supported())
        return false;
    state.SkipWithError((std::string(kernel.name) + " is not supported on this CPU").c_str());
    return true;
}

void turn_bands(benchmark::State &state, Kernel kernel, char direction, const Source &s)
{
    BitImage dst = turned_record(s.image);
    Buffer band = allocate_buffer(static_cast<int64_t>(TURN_BAND_ROWS) * dst.bytes_per_row);
    Kernel ran = kernel;
    for (auto _ : state) {
        for (int32_t first = 0, end; first < dst.height; first = end) {
            end = band_end(s.image, direction, first, TURN_BAND_ROWS);
            ran = turn_band_with(kernel, band.bytes, first, end, s.image, direction);
            benchmark::DoNotOptimize(band.bytes);
            benchmark::ClobberMemory();
        }
    }
    state.SetLabel(ran.name);
    count_pixels(state, s.image);
    release_buffer(band);
}

// Where a case's source lives.
enum Memory {
    RANDOM_BUFFER,  // random bits in the 2 MiB-aligned buffer
    BLANK_BUFFER,   // no bit set, in the same buffer
    MAPPED_FILE,    // random bits in a mapped file written in 4 KiB pieces, as vexturn reads its input
    MAPPED_COPIED,  // the same copied as cp copies: the folios cp leaves
    MAPPED_WHOLE,   // the same written in one piece: mostly 2 MiB folios
    SMALL_PAGES,    // random bits in anonymous memory held in 4 KiB pages
};

// Null bits when the memory cannot be had.
Source source_in(Memory memory, int32_t width, int32_t height)
{
    switch (memory) {
    case RANDOM_BUFFER:
    case BLANK_BUFFER:
        return make_source(width, height, memory == RANDOM_BUFFER);
    case MAPPED_FILE:
        return map_source(width, height, IN_4K_PIECES);
    case MAPPED_COPIED:
        return map_source(width, height, COPIED);
    case MAPPED_WHOLE:
        return map_source(width, height, IN_ONE_WRITE);
    case SMALL_PAGES:
        return small_page_source(width, height);
    }
    return Source{};
}

void turn(benchmark::State &state, Kernel kernel, char direction, Memory memory)
{
    if (skip_lacking(state, kernel))
        return;
    Source s = source_in(memory, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    if (s.image.bits == nullptr) {
        state.SkipWithError(memory == MAPPED_FILE || memory == MAPPED_COPIED || memory == MAPPED_WHOLE
                                ? "no file in /tmp to map"
                                : "no memory to map");
        return;
    }
    turn_bands(state, kernel, direction, s);
    if (!s.held.empty())
        state.SetLabel(std::string(kernel_to_run(kernel).name) + ", page cache: " + s.held);
    release_source(s);
}

// The source copied into the band buffer a band's bytes at a time.
void copy_bands(benchmark::State &state)
{
    int32_t width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    Source s = make_source(width, height, true);
    BitImage dst = turned_record(s.image);
    int64_t band_size = static_cast<int64_t>(TURN_BAND_ROWS) * dst.bytes_per_row;
    Buffer band = allocate_buffer(band_size);
    if (s.image.bits == nullptr || band.bytes == nullptr) {
        state.SkipWithError("no memory for the source and the band");
        release_buffer(band);
        release_source(s);
        return;
    }
    int64_t size = raster_size(s.image);
    for (auto _ : state) {
        for (int64_t at = 0; at < size; at += band_size) {
            int64_t bytes = size - at < band_size ? size - at : band_size;
            std::memcpy(band.bytes, s.image.bits + at, static_cast<size_t>(bytes));
            benchmark::DoNotOptimize(band.bytes);
            benchmark::ClobberMemory();
        }
    }
    state.SetLabel("memcpy");
    count_pixels(state, s.image);
    release_buffer(band);
    release_source(s);
}

// Each band's 64 source bytes of every row, top to bottom, into a tile of
// 512 rows that is reused, as the wide kernels gather them; no turn.
void walk_source(benchmark::State &state, bool mapped)
{
    int32_t width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    Source s = source_in(mapped ? MAPPED_FILE : RANDOM_BUFFER, width, height);
    if (s.image.bits == nullptr) {
        state.SkipWithError(mapped ? "no file in /tmp to map" : "no memory for the source");
        return;
    }
    alignas(64) static uint8_t tile[512 * 64];
    int64_t stride = s.image.bytes_per_row;
    for (auto _ : state) {
        for (int64_t from = 0; from + 64 <= stride; from += 64) {
            const uint8_t *row = s.image.bits + from;
            for (int64_t y = 0; y < height; ++y, row += stride)
                std::memcpy(tile + (y % 512) * 64, row, 64);
            benchmark::DoNotOptimize(tile);
            benchmark::ClobberMemory();
        }
    }
    state.SetLabel(mapped ? "source walk, mapped" : "source walk");
    count_pixels(state, s.image);
    release_source(s);
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int size : {1000, 4000, 4096, 4097, 8000, 8192, 9999})
        b->Args({size, size});
    b->Args({4960, 7016});  // A4 at 600 dpi
}

void largest_square(benchmark::internal::Benchmark *b)
{
    b->Args({9999, 9999});
}

void largest(benchmark::internal::Benchmark *b)
{
    b->Args({9999, 9999});
    b->Args({4960, 7016});
}

// Every kernel of the table, the ones this CPU lacks included (each says
// so), in each of these cases.
void register_kernels()
{
    struct Case {
        const char *name;
        char direction;
        Memory memory;
        void (*shapes)(benchmark::internal::Benchmark *);
    } cases[] = {
        {"random / left", 'L', RANDOM_BUFFER, sizes},
        {"random / right", 'R', RANDOM_BUFFER, sizes},
        {"blank / left", 'L', BLANK_BUFFER, largest_square},
        {"mapped / left", 'L', MAPPED_FILE, largest},
        {"mapped / right", 'R', MAPPED_FILE, largest},
        {"mapped, copied / left", 'L', MAPPED_COPIED, largest},
        {"mapped, one write / left", 'L', MAPPED_WHOLE, largest},
        {"4k pages / left", 'L', SMALL_PAGES, largest},
    };
    for (const Kernel &kernel : all_kernels())
        for (const Case &c : cases)
            benchmark::RegisterBenchmark((std::string("turn/") + kernel.name + " / " + c.name).c_str(), turn,
                                         kernel, c.direction, c.memory)
                ->Apply(c.shapes)
                ->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(copy_bands)->Apply(largest)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(walk_source, in memory, false)->Apply(largest)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(walk_source, mapped, true)->Apply(largest)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    register_kernels();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
