// bidtopbm [-plain] [bidfile]: a Bit Image Data image as a PBM image on
// standard output. The rasters are packed alike, so for raw PBM only the
// header changes and the raster streams through.
#include <unistd.h>

#include <new>

#include "bitimage/convert.h"

namespace {

const char PROGRAM[] = "bidtopbm";

int convert(int argc, char **argv)
{
    ConverterArguments arguments;
    ConverterInput input = start_converter(PROGRAM, "bidtopbm [-plain] [bidfile]", VEX_VERSION, argc, argv, 1, &arguments);
    Output out;
    open_stream(STDOUT_FILENO, &out);
    widen_pipe(STDOUT_FILENO);
    finish_converter(PROGRAM, convert_bid_to_pbm(&input, &out, arguments.plain), &out);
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
