// The library's own calls, which only its .cpp files include: the
// temporary file a run has pending (cleanup.cpp), what the signal handlers
// are to know (process.cpp), and the steps of reading and writing that
// the public calls of load.h and output.h are made of. No tool may reach
// these; a tool that seems to need one needs a public call instead.
#ifndef BITIMAGE_INTERNAL_H
#define BITIMAGE_INTERNAL_H

#include <cstdint>

#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "bitimage/error.h"
#include "bitimage/load.h"
#include "bitimage/output.h"

// A new file ".tool-XXXXXX" in `folder`, made with O_EXCL and `mode`
// (0600 for a file nobody else may open until it has been given its final
// owner and mode): 0 and its descriptor in `fd`, or the errno and -1. At
// most one at a time.
int create_pending_file(int folder, const char *tool, int mode, int *fd);
// Whether two looks are at the same file.
inline int same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// Gives the pending file the name `target` in its folder, as `how` says:
// where nothing stands (`old` null), or in place of the file `old`, which
// must be what stands there. 0: placed (where not even the old file can
// be put back after an exchange, the new file stands at the name and the
// old one is kept at the pending name, no longer pending). Otherwise the
// errno, the name as it was and the pending file still to be discarded:
// EEXIST where another file took the name.
int place_pending_file(const char *target, OutputPlacing how, const struct stat *old);
// Removes the pending file, if there is one; a signal handler may call it.
void discard_pending_file();

// Walks the output's name once, as the kernel's open would walk it for this
// user, and gathers the facts of what it leads to, holding in `at` the
// folder, the entry and what stands there (output_walk.cpp). Opens nothing
// for writing, makes and removes nothing.
OutputFacts gather_facts(const char *name, OutputPlace *at);
void close_if_open(int *fd);
// Every signal that ends a run, which the handlers of set_up_process
// (process.h) take, blocked around each step of the pending file.
sigset_t ending_signals();

// The run is writing its diagnostic and ending: a reader of standard error
// that has gone fails the write, and SIGPIPE no longer ends the run.
void start_reporting();
// With the handlers of set_up_process (process.h), a mapped input that
// loses its pages (SIGBUS) ends the run with status 1 and `message`, its
// pieces written as one diagnostic, the temporary file removed. Room is
// kept for a name that opened, so shorter than PATH_MAX, and 64 bytes of
// words around it.
void watch_input_faults(const struct iovec *message, int count);
// The same with BID_CANNOT_READ for `name`, as vexcrop and vexturn word it.
void watch_input_faults(const char *name);

// Takes the `done` bytes a writev wrote off the front of its `count`
// pieces: the pieces left, *pieces moved to the first of them.
int consume_pieces(struct iovec **pieces, int count, size_t done);
// The library's one write loop, for any descriptor: writes all `count`
// pieces, however many calls it takes and whatever signals come between.
// 0, or the errno of the write that failed (ENOSPC for one that wrote
// nothing); *pieces moved past what went out, which `written` counts.
int write_fully(int fd, struct iovec **pieces, int count, int64_t *written);

// Reads until `size` bytes are in or the file ends: the count read, or -1.
int64_t read_fully(int fd, uint8_t *into, int64_t size);
// What fstat tells of a file, and whether the file open as `fd` still
// looks as it did then (0 too where fstat fails).
FileState state_of(const struct stat &info);
int unchanged_since(int fd, const FileState &taken);
// 0 when the input is mapped and has changed since it was opened: what was
// read of it may then be a mix of old and new.
int input_unchanged(const LoadedImage &loaded);
// Makes the raster a private copy at the same address, checked unchanged,
// so that neither writing over the input file in place nor another program
// changing it can reach the rows still to be written: BID_OK,
// BID_CANNOT_READ when it has changed, or BID_NO_MEMORY.
BidError detach_input(LoadedImage *loaded);


#endif
