// Bit Image Data to PBM (convert_bid_to_pbm, convert.h): the header
// judged as vexcrop and vexturn judge it, then the raster, whose packing
// raw PBM shares, read a band at a time and written raw or as plain
// digits. bidtopbm's conversion.
#include "bitimage/convert.h"

#include "bitimage/convert_internal.h"
#include "bitimage/internal.h"

#include <cerrno>
#include <cstdio>

Failure convert_bid_to_pbm(ConverterInput *input, Output *out, int plain)
{
    unsigned char raw[HEADER_SIZE] = {};  // a short header is judged on zeros
    if (read_fully(input->fd, raw, HEADER_SIZE) < 0)
        return read_failure(*input, errno);
    BitImage image = {0, 0, nullptr, 0};
    if (!parse_header(&image, raw))
        return input_failure(BID_NOT_BIT_IMAGE, *input);
    if (image.width < 1 || image.height < 1) {
        Failure small = input_failure(BID_BAD_SIZE, *input);
        small.width = image.width;
        small.height = image.height;
        return small;
    }
    int64_t size = raster_size(image);
    int64_t left = bytes_left(*input);
    int64_t expected = left < 0 ? 0 : left < size ? left : size;

    char header[32];
    int length = std::snprintf(header, sizeof header, "%s\n%d %d\n", plain ? "P1" : "P4", image.width, image.height);
    if (write_output(out, header, length) != BID_OK)
        return output_failure(*out, *input);
    Failure failure = send_rows(input, image, expected, plain, out);
    if (failure.error == BID_OK && changed_since_taken(*input))
        failure = input_failure(BID_CHANGED, *input);
    return failure;
}
