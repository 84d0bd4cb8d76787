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

// Ways to walk the raster; all give the same bits.
enum Kernel {
    KERNEL_BYTEWISE,  // one source byte at a time, spread by scatter_bits
    KERNEL_PORTABLE,  // 8 x 8 bit blocks through a 64-bit transpose
    KERNEL_SSE2,      // 16 source rows at a time (x86-64)
    KERNEL_AVX2,      // 32 source rows at a time (x86-64, checked at run time)
    KERNEL_AVX512,    // 64 source rows at a time (AVX-512 BW, checked at run time)
    KERNEL_GFNI,      // the same with 8 x 8 bit transposes (AVX-512 VBMI and GFNI)
};
const Kernel ALL_KERNELS[] = {KERNEL_BYTEWISE, KERNEL_PORTABLE, KERNEL_SSE2, KERNEL_AVX2, KERNEL_AVX512, KERNEL_GFNI};

// The turned image's record: sizes exchanged, no bits yet.
BitImage turned_record(BitImage source);

int kernel_supported(Kernel kernel);
Kernel fastest_kernel();
const char *kernel_name(Kernel kernel);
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

// ORs `column_mask` into target + k * row_step for each k < count whose bit
// 0x80 >> k is set in `source`.
void scatter_bits(uint8_t source, uint8_t *target, ptrdiff_t row_step, int count, uint8_t column_mask);

#endif
