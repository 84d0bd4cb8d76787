// The conversions between Bit Image Data and the Netpbm family's formats,
// for bidtopbm and pbmtobid: the input a converter reads, each conversion
// from that input to an output, and the steps around them. The command
// lines are the converters' own (bidtopbm/, pbmtobid/); nothing here ends
// the process. A failure is a Failure (error.h), worded by word_failure.
#ifndef BITIMAGE_CONVERT_H
#define BITIMAGE_CONVERT_H

#include <cstddef>

#include "bitimage/error.h"
#include "bitimage/load.h"
#include "bitimage/output.h"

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
// The input a converter's command line names: `file` opened for reading
// as it is given (no extension added), or standard input where `file` is
// null or "-". BID_NOT_FOUND and the errno where it cannot be opened.
Failure open_converter_input(const char *file, ConverterInput *input);

// Standard output as a converter writes it: a stream, a pipe widened.
void open_converter_output(Output *out);
// Commits the output (output.h) after a conversion: BID_OK, or the
// failure that names the write, or the input where its bytes changed.
Failure commit_converted(Output *out, const ConverterInput &input);

// Reads the first PBM image of the input (or a grey PGM or PAM image of
// maxval 1, or a black-and-white PAM image) and writes it to `out` as Bit
// Image Data: BID_OK when it was written. The raw raster of a regular file
// that holds all of it streams through a band at a time; any other raster
// is read and checked whole before a byte is written. `chunk` is the most
// read at a time outside rasters. A file that can seek is left where the
// next image of the stream starts: right after a raw image, and after the
// white space that may end a plain one.
Failure convert_pbm_to_bid(ConverterInput *input, Output *out, size_t chunk);
// Reads a Bit Image Data image and writes it to `out` as raw PBM, or plain
// PBM as Netpbm writes it. A raster shorter than its header promises reads
// as zero bytes; a regular file that changes while it is read fails.
Failure convert_bid_to_pbm(ConverterInput *input, Output *out, int plain);

// Bytes read at a time outside a raw raster.
const size_t CONVERT_CHUNK = 64 * 1024;

#endif
