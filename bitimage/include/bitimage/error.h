// How a call of the library fails, and how a tool ends with it. Every call
// that can fail returns or carries a BidError; nothing else crosses the
// library, neither an exception nor a sentinel. The words live here alone,
// in one table with a column for each family of tools: error_text words a
// BidError as vexcrop and vexturn print it, and word_failure words a
// Failure, a BidError with the details its text needs, as the converters
// print it, in the Netpbm family's way. Any tool, test or fuzzer may use
// the words; only a tool's entry functions call the failure routines,
// which end the process.
#ifndef BITIMAGE_ERROR_H
#define BITIMAGE_ERROR_H

#include <sys/uio.h>

#include <cstdint>

enum BidError {
    BID_OK,
    BID_NOT_FOUND,      // the input cannot be opened, or is a folder
    BID_NOT_BIT_IMAGE,  // its first 32 bytes are no header
    BID_NO_MEMORY,
    BID_CANNOT_READ,    // a read failed, or another program changed the input
    BID_CANNOT_CREATE,  // the output cannot be opened, or its folder found
    BID_CANNOT_WRITE,   // a write, sync, close or rename of the output failed
    // What only the converters tell apart, and so only they word.
    BID_CHANGED,        // another program changed the input while it was read
    BID_EMPTY_INPUT,    // no byte where an image should start
    BID_HEADER_CUT,     // the input ends inside the header
    BID_RASTER_CUT,     // the input ends inside the raster
    BID_NOT_PBM,        // no PBM or black-and-white PAM header: why in `detail`
    BID_BAD_SIZE,       // a size that the output's format cannot hold
    BID_BAD_RASTER,     // a byte that a plain or PAM raster cannot hold
    BID_USAGE,          // an unknown option, or a second file name
};

// The diagnostic of vexcrop and vexturn, "%s" standing for the file name
// where it has one; "" for a kind that only the converters make.
const char *error_text(BidError error);

// A failure with what its words need; the fields past `error` are read
// only for the kinds named at them.
struct Failure {
    BidError error;
    const char *name;       // the file the words name first, or null
    int system_error;       // BID_NOT_FOUND, BID_CANNOT_READ, BID_CANNOT_WRITE:
                            // the errno
    const char *detail;     // BID_NOT_PBM: why, in words; BID_BAD_RASTER: the
                            // raster's kind ("plain"); BID_USAGE: the unknown
                            // option, or null for a second file name
    int64_t width, height;  // BID_BAD_SIZE
    int byte;               // BID_BAD_RASTER
    const char *usage;      // BID_USAGE: the program's usage line
};

// A failure of `error` with no details.
Failure failure_of(BidError error);
// A converter's command line that it does not take: `option`, the first
// unknown option, or null for a second file name; `usage`, its usage line.
Failure usage_failure(const char *option, const char *usage);

// The converters' diagnostic, as pieces to be written in order: "program:
// ", the name and ": " where there is one, the message and a line end.
// Names are pointed to, never copied, so that one of any length comes out
// whole; only a message with numbers is made, in `text`. Allocates
// nothing, and for BID_CHANGED calls nothing that a signal handler may not.
struct FailureWords {
    struct iovec pieces[8];
    int count;
    char text[128];
};
void word_failure(const char *program, const Failure &failure, FailureWords *words);

// Prints the diagnostic, with `name` in place of its "%s", as one write to
// the standard error stream, removes a pending temporary file and exits
// with status 1. Allocates nothing, so it can report a lack of memory.
// After set_up_process (process.h), a reader of standard error that has
// gone fails the write, and the status is still 1.
[[noreturn]] void fail(BidError error, const char *name);
// The same for a tool's own text (its usage, its range checks).
[[noreturn]] void fail(const char *text, const char *name);
// The same for a converter: word_failure's words.
[[noreturn]] void fail_as(const char *program, const Failure &failure);

#endif
