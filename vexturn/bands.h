// The turned image made and written a band of rows at a time, in order:
// by the calling thread alone, or, on a large picture, by it and threads
// of its own that take bands in turn, each turning its band while another
// writes the one before, as pigz and zstd -T compress blocks beside the
// writes. For run.cpp and the tests.
#ifndef VEXTURN_BANDS_H
#define VEXTURN_BANDS_H

#include <cstdint>

#include "bitimage/output.h"
#include "vexturn/turn.h"

// Threads that take bands beside the calling one, where the process may
// run on more than one CPU: one turns the next band while a band is
// written, which keeps the writes going back to back; a second made every
// run slower, the writes running beside two turns slower still.
const int THREADS_BESIDE = 1;
// The most a run may be asked for (prepare_bands), the tests among them.
const int MAX_THREADS_BESIDE = 3;
// Below this many bytes of the turned raster a run goes alone: a thread
// costs a fixed time to start and, at the run's end, to take down (the
// CPUs it ran on are interrupted to drop the process's mappings), which
// only the bands of a large picture repay. Measured against cp, the run
// with a thread was slower up to 6400 x 6400 (5.1 MB), slower or faster
// at 7000 x 7000 from one session to the next, and faster from 8192 x
// 8192 (8 MiB) on.
const int64_t THREADED_BYTES = 8 << 20;
// How many threads take bands beside the calling one for `src` turned,
// with `cpus` CPUs to run on: none for one CPU, for a small picture, or
// for one of a single band.
int turning_threads(BitImage src, int cpus);
// The CPUs this process may run on (sched_getaffinity, as nproc counts
// them); 1 where it cannot tell.
int usable_cpus();

struct SharedBands;  // bands.cpp: what the threads of a run share

// One run's bands, the calling thread's part.
struct Bands {
    SharedBands *shared;
    Buffer band;           // the calling thread's band buffer
    int threads;           // started beside it
    int32_t taken_beside;  // bands they turned and wrote
};

// The calling thread's band buffer, and `threads` threads (at most
// MAX_THREADS_BESIDE) to take bands beside it, started now so that they
// are ready when the output is: each makes its own band buffer, then
// waits, reading nothing of the picture. They hold every signal off but
// while they turn and write, when they take their own (process.h). Fewer
// start where the system refuses more, down to none, and the calling
// thread then turns every band. 0 where memory is short, with nothing held
// or started.
int prepare_bands(Bands *bands, BitImage src, char direction, Kernel kernel, int threads);
// Turns every band and writes it to `out`, in order, the threads taking
// their share. When it returns, no thread but the calling one reads the
// picture, uses the output or takes a signal any more, and the calling
// thread may take the steps of the temporary file: a thread that has not
// begun by then never will, and ends on its own. BID_OK, or the failure of a write
// (or of `out` already), after which no band is written.
BidError turn_and_write_bands(Bands *bands, Output *out);
// Ends threads that were never let go, and releases what the run holds.
void release_bands(Bands *bands);

#endif
