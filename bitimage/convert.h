// What the two converters share, bidtopbm and pbmtobid: their input, taken
// as the Netpbm family takes it, the copy of a raster from that input to an
// output, and the way a failed copy is reported.
#ifndef BITIMAGE_CONVERT_H
#define BITIMAGE_CONVERT_H

#include <string>

#include "bitimage/bitimage.h"

// A converter's input, as in the Netpbm family: the file named by the one
// argument, used as given, or standard input when it is absent or "-".
struct ConverterInput {
    int fd;            // -1 when it cannot be opened (or too many arguments)
    int error;         // errno of the open
    int too_many;      // more than one argument
    std::string name;  // for diagnostics; "standard input" for it
};
ConverterInput open_converter_input(int argc, char **argv);
// "program: " and the message for `error`, as strerror words it, or for a
// failure to write standard output.
std::string describe_error(const std::string &name, int error);

// A converter's copy failed: a read error of its input when there was one
// (`read_error`), else the write error of standard output.
[[noreturn]] void fail_conversion(const char *program, const ConverterInput &input, int read_error,
                                  const Output &out);

// Copies the raster of `image` from the current position of `fd` to `out`,
// with the spare bits of every row cleared; bytes past the end of the file
// read as zero. 1, or 0 with `*read_error` set (errno) when reading failed
// or with the output failed.
int copy_raster(int fd, BitImage image, Output *out, int *read_error);

#endif
