// Bit Image Data to PBM (convert_bid_to_pbm, convert.h): the header
// judged as vexcrop and vexturn judge it, then the raster, whose packing
// raw PBM shares, mapped and sent as it is or read a band at a time and
// written raw or as plain digits. bidtopbm's conversion.
#include "bitimage/convert.h"

#include "bitimage/convert_internal.h"
#include "bitimage/internal.h"
#include "bitimage/pbm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Rows of `image` in a band of about a megabyte, at least one.
int64_t band_rows(BitImage image)
{
    int64_t rows = (1 << 20) / image.bytes_per_row;
    rows = rows > 0 ? rows : 1;
    return rows < image.height ? rows : image.height;
}

// The rows of a band as plain PBM, through `text`, a row's digits long.
BidError write_plain_rows(Output *out, const uint8_t *band, int64_t rows, BitImage image, char *text)
{
    BidError written = BID_OK;
    for (int64_t row = 0; row < rows && written == BID_OK; ++row) {
        int64_t length = format_plain_row(band + row * image.bytes_per_row, image.width, text);
        written = write_output(out, text, length);
    }
    return written;
}

// The raster from `done` on, read a band at a time. What a regular file
// holds of it, `expected` bytes, must all be read: less means it was cut
// while it was read.
Failure send_read_rows(ConverterInput *input, BitImage image, int64_t done, int64_t expected, int plain,
                       Output *out)
{
    const int64_t size = raster_size(image);
    Buffer band = allocate_buffer(done < size ? band_rows(image) * image.bytes_per_row : 0);
    char *text = plain ? static_cast<char *>(std::malloc(static_cast<size_t>(plain_row_length(image.width))))
                       : nullptr;
    Failure failure = failure_of(band.bytes == nullptr || (plain && text == nullptr) ? BID_NO_MEMORY : BID_OK);
    int at_end = 0;
    while (done < size && failure.error == BID_OK) {
        int64_t want = size - done < band.size ? size - done : band.size;
        int64_t got = at_end ? 0 : read_fully(input->fd, band.bytes, want);
        if (got < 0) {
            failure = read_failure(*input, errno);
            break;
        }
        if (done + got < (expected < done + want ? expected : done + want)) {
            failure = input_failure(BID_CHANGED, *input);
            break;
        }
        at_end = got < want;
        std::memset(band.bytes + got, 0, static_cast<size_t>(want - got));
        int64_t rows = want / image.bytes_per_row;
        BidError written;
        if (plain) {
            written = write_plain_rows(out, band.bytes, rows, image, text);
        } else {
            clear_spare_bits(band.bytes, image.width, rows);
            written = write_output(out, band.bytes, want);
        }
        if (written != BID_OK)
            failure = output_failure(*out, *input);
        done += want;
    }
    std::free(text);
    release_buffer(band);
    return failure;
}

}  // namespace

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
    // The whole rows that a regular file holds are mapped, not read; the
    // rest, and any other input, is read a band at a time.
    int64_t done = 0;
    int64_t mapped_rows = plain ? 0 : expected / image.bytes_per_row;
    off_t start = mapped_rows > 0 ? lseek(input->fd, 0, SEEK_CUR) : 0;
    MappedRows mapped =
        mapped_rows > 0 ? map_rows(input->fd, start, mapped_rows * image.bytes_per_row) : MappedRows{nullptr, 0, nullptr};
    if (mapped.mapping != nullptr) {
        Failure failure = send_mapped_rows(mapped, *input, image, mapped_rows, out);
        munmap(mapped.mapping, mapped.length);
        if (failure.error != BID_OK)
            return failure;
        done = mapped_rows * image.bytes_per_row;
        lseek(input->fd, start + done, SEEK_SET);
    }
    Failure failure = send_read_rows(input, image, done, expected, plain, out);
    if (failure.error == BID_OK && changed_since_taken(*input))
        failure = input_failure(BID_CHANGED, *input);
    return failure;
}
