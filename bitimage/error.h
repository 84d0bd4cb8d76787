// How a call of the library fails, and how a tool ends with it. Every call
// that can fail returns or carries a BidError; error_text is the one place
// that words each as the diagnostic the tools print. Only a tool's entry
// functions call the failure routines: they end the process.
#ifndef BITIMAGE_ERROR_H
#define BITIMAGE_ERROR_H

enum BidError {
    BID_OK,
    BID_NOT_FOUND,      // the input cannot be opened, or is a folder
    BID_NOT_BIT_IMAGE,  // its first 32 bytes are no header
    BID_NO_MEMORY,
    BID_CANNOT_READ,    // a read failed, or another program changed the input
    BID_CANNOT_CREATE,  // the output cannot be opened, or its folder found
    BID_CANNOT_WRITE,   // a write, sync, close or rename of the output failed
};

// The diagnostic, "%s" standing for the file name where it has one.
const char *error_text(BidError error);

// Prints the diagnostic, with `name` in place of its "%s", as one write to
// the standard error stream, removes a pending temporary file and exits
// with status 1. Allocates nothing, so it can report a lack of memory.
[[noreturn]] void fail(BidError error, const char *name);
// The same for a tool's own text (its usage, its range checks).
[[noreturn]] void fail(const char *text, const char *name);
// The converters' way, as in the Netpbm family: "program: message" and a
// line end on standard error, then exit status 1.
[[noreturn]] void fail_as(const char *program, const char *message);

#endif
