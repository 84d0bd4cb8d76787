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

struct Walk;  // the band and its source as the kernels see them (turn_walk.h)

// A kernel: a way to turn a band's whole bytes; all give the same bits.
// `supported` says whether this CPU may run `turn`. It is asked at every
// dispatch and reads what the compiler's start-up code found: a few loads,
// so nothing is kept in a static that would need guarding.
struct Kernel {
    const char *name;
    int (*supported)();
    void (*turn)(const Walk &walk);
};

// The table of kernels (turn.cpp), which the dispatch, the tests and the
// benchmarks walk: for (const Kernel &kernel : all_kernels()). Its rows go
// from the slowest to the fastest, and the last one the CPU has is the one
// vexturn runs; the first, the portable kernel, runs on every CPU. A row
// is there only where the compiler builds its instruction set, and each
// kernel's file is built for its own set (CMakeLists.txt).
struct KernelTable {
    const Kernel *first, *last;
    const Kernel *begin() const { return first; }
    const Kernel *end() const { return last; }
};
KernelTable all_kernels();

// The turned image's record: sizes exchanged, no bits yet.
BitImage turned_record(BitImage source);

const Kernel &fastest_kernel();
// The row of that name, whether this CPU has its kernel or not; null for a
// name that is no kernel's.
const Kernel *kernel_named(const char *name);
// The kernel that runs when `kernel` is asked for: itself where the CPU has
// it, else the portable one.
const Kernel &kernel_to_run(const Kernel &kernel);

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
// The same with a chosen kernel; returns the kernel that ran (`kernel`
// itself, or the portable row of the table), so that a caller asking for
// one the CPU lacks can say so.
const Kernel &rotate_quarter_with(const Kernel &kernel, BitImage dst, BitImage src, char direction);

// The same a band at a time: destination rows [first_row, end_row) into
// `band`, which holds that many rows of (src.height + 7) >> 3 bytes. Bands
// that follow band_end's edges turn fastest: it gives the end of the band
// that starts at `first_row`, at most `max_rows` rows on (a multiple of
// 512 for the edges to fall on whole cache lines).
int32_t band_end(BitImage src, char direction, int32_t first_row, int32_t max_rows);
void turn_band(uint8_t *band, int32_t first_row, int32_t end_row, BitImage src, char direction);
const Kernel &turn_band_with(const Kernel &kernel, uint8_t *band, int32_t first_row, int32_t end_row, BitImage src,
                             char direction);

#endif
