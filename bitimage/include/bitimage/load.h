// Reading a Bit Image Data file whole into memory, for vexcrop, vexturn and
// any tool that works on a whole picture, and the rule that makes a file
// name of such a tool's argument. The image read is held until the output
// made from it is written (output.h), which checks that nobody changed the
// input meanwhile. Any tool, test or fuzzer may use these; they touch files
// but never end the process.
#ifndef BITIMAGE_LOAD_H
#define BITIMAGE_LOAD_H

#include "bitimage/bitimage.h"
#include "bitimage/buffer.h"
#include "bitimage/error.h"

// A file name made from an argument: `text` from malloc, for release_name,
// or BID_NO_MEMORY and no text.
struct FileName {
    BidError failure;
    char *text;
};

// The argument as it is when it holds a period anywhere, else with ".bid",
// at any length.
FileName add_default_extension(const char *argument);
void release_name(FileName *name);

// The raster of an input: a zeroed block it was read into, or, for a large
// regular file that holds all of it, a read-only mapping of the file, which
// spares zeroing and copying 12 MB. Never to be written either way.
struct InputRaster {
    const uint8_t *bytes;
    Buffer block;          // when read
    void *mapping;         // when mapped: the file from its first byte
    int64_t mapping_length;
};

// What a file looked like when it was opened, for a later look to tell
// whether another program changed its bytes (unchanged_since).
struct FileState {
    int64_t device, inode, size, modified_ns;
};

struct LoadedImage {
    BidError failure;     // BID_OK when the image was read whole
    BitImage image;       // its bits are raster.bytes
    InputRaster raster;
    int mapped_fd;        // a mapped input stays open until the output is committed
                          // or, before it is written in place, detached
    FileState opened;
};

// Reads the image named. On failure everything is released and `failure`
// says why: BID_NOT_FOUND, BID_NOT_BIT_IMAGE, BID_NO_MEMORY or
// BID_CANNOT_READ. A raster shorter than its header promises reads as zero
// bytes. Another program cutting a mapped input short raises SIGBUS at the
// touch of a lost page, which set_up_process's handler (process.h) makes
// the input's read failure.
LoadedImage load_image(const char *name);
void release_image(LoadedImage *loaded);

#endif
