// What the two converters share, bidtopbm and pbmtobid: their command line
// and their input, taken as the Netpbm family takes them, and the two
// conversions, each from a descriptor to an output. For converters between
// Bit Image Data and other formats; their failures are worded here, as
// Netpbm words them ("program: message"), not by error_text.
#ifndef BITIMAGE_CONVERT_H
#define BITIMAGE_CONVERT_H

#include <string>

#include "bitimage/bitimage.h"
#include "bitimage/buffer.h"
#include "bitimage/error.h"
#include "bitimage/load.h"
#include "bitimage/output.h"

// The command line, as in the Netpbm family: options first, one dash or
// two, then at most one file name; "--" ends the options, and a file whose
// name starts with a dash is reached as "./-name".
struct ConverterArguments {
    int version;           // -version: say the version and do nothing else
    int plain;             // -plain, where the converter takes it
    const char *unknown;   // the first argument that is no option taken, or null
    int too_many;          // more than one file name
    const char *file;      // null or "-" for standard input
};
ConverterArguments parse_converter_arguments(int argc, char **argv, int takes_plain);

// A converter's input: the file named, used as given, or standard input.
// Reading starts wherever the descriptor stands, which for standard input
// can be past bytes that another program has read.
struct ConverterInput {
    int fd;            // -1 when it cannot be opened
    int error;         // errno of the open
    std::string name;  // for diagnostics; "standard input" for it
    int regular;       // a regular file, whose size is known ahead
    FileState opened;  // of a regular file, when it was taken
};
ConverterInput open_converter_input(const char *file);
// The input open on `fd`, named `name` in diagnostics. A pipe is widened
// so that the data moves in fewer, larger steps.
ConverterInput take_converter_input(int fd, const std::string &name);
// Widens a pipe to 1 MiB where the system allows it; anything else is left.
void widen_pipe(int fd);
// The arguments of `program`, whose usage is `usage` ("bidtopbm [bidfile]"):
// with -version its name and `version` go to standard error and it ends
// with status 0; an unknown option or a second file name ends it with the
// usage; a file that cannot be opened ends it too.
ConverterInput start_converter(const char *program, const char *usage, const char *version, int argc, char **argv,
                               int takes_plain, ConverterArguments *arguments);
// A regular input is mapped: when another program cuts it short, the touch
// of a lost page ends the run with status 1 and "program: name: the file
// changed while it was read".
void watch_converter_faults(const char *program, const ConverterInput &input);
// Commits the output of a conversion that ended with `failure` ("" for
// none); a failure of either ends the program with its diagnostic.
void finish_converter(const char *program, const std::string &failure, Output *out);
// "name: " and the message for `error`, as strerror words it.
std::string describe_error(const std::string &name, int error);

// Reads the first PBM or black-and-white PAM image of the input and writes
// it to `out` as Bit Image Data: "" when it was written, else the
// diagnostic. A raw raster of a regular file that holds all of it streams
// through from a mapping of the file; any other raster is read and checked
// whole before a byte is written. `chunk` is the most read at a time outside rasters.
std::string convert_pbm_to_bid(ConverterInput *input, Output *out, size_t chunk);
// Reads a Bit Image Data image and writes it to `out` as raw PBM, or plain
// PBM as Netpbm writes it: "" or the diagnostic. A raster shorter than its
// header promises reads as zero bytes; a regular file that changes while
// it is read fails.
std::string convert_bid_to_pbm(ConverterInput *input, Output *out, int plain);

// Bytes read at a time outside a raw raster.
const size_t CONVERT_CHUNK = 64 * 1024;

#endif
