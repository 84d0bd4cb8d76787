// The converters between Bit Image Data and the Netpbm family's formats,
// bidtopbm and pbmtobid: their one run (the command line and the input
// taken as Netpbm takes them, the conversion, the output committed) and
// the two conversions, each from a descriptor to an output. For the
// converters' mains, which set up the process and call run_converter, and
// for their tests and fuzzers, which call a conversion directly. A failure
// is a Failure (error.h), worded by word_failure.
#ifndef BITIMAGE_CONVERT_H
#define BITIMAGE_CONVERT_H

#include <cstddef>

#include "bitimage/error.h"
#include "bitimage/load.h"
#include "bitimage/output.h"

enum Conversion {
    CONVERT_PBM_TO_BID,  // the first PBM or black-and-white PAM image of the input
    CONVERT_BID_TO_PBM,  // raw PBM, or plain with -plain
};

// A converter: its name, its usage line as its page's SYNOPSIS has it
// ("bidtopbm [-plain] [bidfile]"), its version and what it converts.
struct Converter {
    const char *program;
    const char *usage;
    const char *version;
    Conversion conversion;
};

// Runs the converter on its command line, as in the Netpbm family: options
// first, one dash or two, then at most one file name, standard input
// without one or for "-"; "--" ends the options, and a file whose name
// starts with a dash is reached as "./-name". Only a converter that writes
// PBM takes -plain. With -version the name and version go to standard
// error and the run ends with status 0; the image goes to standard output
// and 0 is returned; every failure ends the run with its diagnostic
// (fail_as) and status 1. The main calls set_up_process (process.h) first.
int run_converter(const Converter &converter, int argc, char **argv);

// A converter's input: the file named, used as given, or standard input.
// Reading starts wherever the descriptor stands, which for standard input
// can be past bytes that another program has read.
struct ConverterInput {
    int fd;
    const char *name;  // for diagnostics: argv's, or "standard input"
    int regular;       // a regular file, whose size is known ahead
    FileState opened;  // of a regular file, when it was taken
};
// The input open on `fd`, named `name` in diagnostics, which must outlive
// it. A pipe is widened so that the data moves in fewer, larger steps.
ConverterInput take_converter_input(int fd, const char *name);

// Reads the first PBM or black-and-white PAM image of the input and writes
// it to `out` as Bit Image Data: BID_OK when it was written. A raw raster
// of a regular file that holds all of it streams through from a mapping of
// the file; any other raster is read and checked whole before a byte is
// written. `chunk` is the most read at a time outside rasters. A file that
// can seek is left right after the image.
Failure convert_pbm_to_bid(ConverterInput *input, Output *out, size_t chunk);
// Reads a Bit Image Data image and writes it to `out` as raw PBM, or plain
// PBM as Netpbm writes it. A raster shorter than its header promises reads
// as zero bytes; a regular file that changes while it is read fails.
Failure convert_bid_to_pbm(ConverterInput *input, Output *out, int plain);

// Bytes read at a time outside a raw raster.
const size_t CONVERT_CHUNK = 64 * 1024;

#endif
