// bidtopbm [bidfile]: a Bit Image Data image as a raw PBM image on standard
// output. The rasters are packed alike, so only the header changes and the
// raster streams through.
#include <unistd.h>

#include <cerrno>
#include <new>

#include "bitimage/convert.h"

namespace {

const char PROGRAM[] = "bidtopbm";
int convert(int argc, char **argv)
{
    ConverterInput input = open_converter_input(argc, argv);
    if (input.too_many)
        fail_as(PROGRAM, "too many arguments (usage: bidtopbm [bidfile])");
    if (input.fd < 0)
        fail_as(PROGRAM, describe_error(input.name, input.error));
    unsigned char raw[HEADER_SIZE] = {};  // a short header is judged on zeros
    if (read_fully(input.fd, raw, HEADER_SIZE) < 0)
        fail_as(PROGRAM, describe_error(input.name, errno));
    BitImage image = {0, 0, nullptr, 0};
    if (!parse_header(&image, raw))
        fail_as(PROGRAM, input.name + ": not Bit Image Data");
    if (image.width < 1 || image.height < 1)
        fail_as(PROGRAM, input.name + ": image is " + std::to_string(image.width) + " x " +
                             std::to_string(image.height) + "; a PBM image is at least 1 x 1");

    Output out;
    open_stream(STDOUT_FILENO, &out);
    std::string header = "P4\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
    int read_error = 0;
    if (!write_output(&out, header.data(), static_cast<int64_t>(header.size())) ||
        !copy_raster(input.fd, image, &out, &read_error) || commit_output(&out) != nullptr)
        fail_conversion(PROGRAM, input, read_error, out);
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
