// The quarter turn of a packed 1-bit raster: vexturn's pure work, for its
// main.cpp, the tests, the fuzz harness and the benchmarks. It knows no
// file and allocates nothing; the caller holds both rasters or the band.
#ifndef VEXTURN_TURN_H
#define VEXTURN_TURN_H

#include <cstddef>

#include "bitimage/bitimage.h"
#include "bitimage/buffer.h"

extern const char MSG_USAGE_TURN[];

// vexturn turns and writes this many rows of the turned image at a time:
// a band is its own working buffer, so the height weighs peak memory
// against the number of passes down the source (turn_walk.h ties it to
// the tiles).
const int32_t TURN_BAND_ROWS = 512;

// The kernels, ways to walk the raster that all give the same bits: one row
// each, from which the enum, the dispatch, the tests, the benchmarks and
// bench/compare.sh all read. A row is ROW(ID, name, CPU test): the kernel is
// KERNEL_<ID>, its function turn_band_<name> (turn_walk.h), and the test an
// expression, evaluated at each dispatch, that says this CPU may run it.
// Rows go from the slowest to the fastest, and the last one the CPU has is
// the one vexturn runs. The rows of an instruction set are compiled only
// where it exists; each kernel's file is built for its own set
// (CMakeLists.txt).
#if defined(__x86_64__)
#define VEXTURN_ARCH_KERNELS(ROW)                                                                                      \
    ROW(SSE2, sse2, 1) /* part of x86-64 itself */                                                                     \
    ROW(AVX2, avx2, __builtin_cpu_supports("avx2"))                                                                    \
    ROW(AVX512, avx512, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))                       \
    ROW(GFNI, gfni,                                                                                                    \
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&                                     \
            __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni"))
#elif defined(__aarch64__) && defined(__AARCH64EL__)
#define VEXTURN_ARCH_KERNELS(ROW) ROW(NEON, neon, 1) /* part of arm64 itself; little-endian only */
#else
#define VEXTURN_ARCH_KERNELS(ROW)
#endif
#define VEXTURN_KERNELS(ROW)                                                                                           \
    ROW(PORTABLE, portable, 1) /* 64-bit words, on every CPU */                                                        \
    VEXTURN_ARCH_KERNELS(ROW)

#define VEXTURN_KERNEL_ID(ID, name, test) KERNEL_##ID,
enum Kernel { VEXTURN_KERNELS(VEXTURN_KERNEL_ID) };
const Kernel ALL_KERNELS[] = {VEXTURN_KERNELS(VEXTURN_KERNEL_ID)};
#undef VEXTURN_KERNEL_ID

// The turned image's record: sizes exchanged, no bits yet.
BitImage turned_record(BitImage source);

int kernel_supported(Kernel kernel);
Kernel fastest_kernel();
const char *kernel_name(Kernel kernel);
// The kernel of that name, whether this CPU has it or not; 0 for a name
// that is no kernel's.
int kernel_named(const char *name, Kernel *kernel);
// The kernel that runs when `kernel` is asked for: itself where the CPU has
// it, else the portable one.
Kernel kernel_to_run(Kernel kernel);

// 1 for a right (clockwise) turn, which 'R' and 'r' ask for; any other
// character asks for a left one.
int turns_right(char direction);

// The whole raster in one call, with the fastest kernel the CPU has: the
// turn's public form, the one the tests hold to the worked examples (vexturn
// itself goes a band at a time, below). Turns `src` into `dst`: right
// (clockwise) for 'R' or 'r', left for any other character. `dst` must have height src.width, bytes_per_row
// (src.height + 7) >> 3 and a raster of that size, whose every byte it
// writes (what the raster held before does not matter). Spare bits of the
// source are never copied, and those of the destination are clear. Sizes
// of 0 or below turn nothing.
void rotate_quarter(BitImage dst, BitImage src, char direction);
// The same with a chosen kernel; returns the kernel that ran, so that a
// caller asking for one the CPU lacks can say so.
Kernel rotate_quarter_with(Kernel kernel, BitImage dst, BitImage src, char direction);

// The same a band at a time: destination rows [first_row, end_row) into
// `band`, which holds that many rows of (src.height + 7) >> 3 bytes. Bands
// that follow band_end's edges turn fastest: it gives the end of the band
// that starts at `first_row`, at most `max_rows` rows on (a multiple of
// 512 for the edges to fall on whole cache lines).
int32_t band_end(BitImage src, char direction, int32_t first_row, int32_t max_rows);
void turn_band(uint8_t *band, int32_t first_row, int32_t end_row, BitImage src, char direction);
Kernel turn_band_with(Kernel kernel, uint8_t *band, int32_t first_row, int32_t end_row, BitImage src, char direction);

#endif
