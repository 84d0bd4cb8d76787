// pbmtobid [pbmfile]: the first image of a PBM stream, raw or plain, or a
// black-and-white PAM image, as a Bit Image Data image on standard output.
#include <unistd.h>

#include <new>

#include "bitimage/convert.h"

namespace {

const char PROGRAM[] = "pbmtobid";

int convert(int argc, char **argv)
{
    ConverterArguments arguments;
    ConverterInput input = start_converter(PROGRAM, "pbmtobid [pbmfile]", VEX_VERSION, argc, argv, 0, &arguments);
    Output out;
    open_stream(STDOUT_FILENO, &out);
    widen_pipe(STDOUT_FILENO);
    finish_converter(PROGRAM, convert_pbm_to_bid(&input, &out, CONVERT_CHUNK), &out);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return convert(argc, argv);
    } catch (const std::bad_alloc &) {
        fail_as(PROGRAM, "out of memory");
    }
}
