// bidtopbm [bidfile]: a Bit Image Data image as a raw PBM image on standard
// output. The rasters are packed alike, so only the header changes and the
// raster streams through: in the kernel when its rows need nothing, else a
// band of rows at a time with the spare bits of each row cleared.
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "bitimage/bitimage.h"

namespace {

const char PROGRAM[] = "bidtopbm";
const int64_t BAND_BYTES = 1 << 20;

// The rows with nothing to clear, from the input's file to standard output
// without a copy in this process; the count sent, or -1 when the kernel
// cannot do it for these files, or -2 on a failure.
int64_t send_rows(int from, Output *out, int64_t size)
{
    int64_t sent = 0;
    while (sent < size) {
        ssize_t done = sendfile(out->fd, from, nullptr, static_cast<size_t>(size - sent));
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 && sent == 0 && (errno == EINVAL || errno == ENOSYS))
            return -1;
        if (done < 0) {
            out->error = errno;
            return -2;
        }
        if (done == 0)
            break;
        sent += done;
    }
    return sent;
}

// A band of rows at a time; a raster cut short reads as zero bytes.
void copy_rows(const ConverterInput &input, Output *out, BitImage image, int64_t done)
{
    int64_t rows = BAND_BYTES / image.bytes_per_row > 0 ? BAND_BYTES / image.bytes_per_row : 1;
    Buffer band = allocate_buffer(rows * image.bytes_per_row);
    if (band.bytes == nullptr)
        fail_as(PROGRAM, "out of memory");
    int64_t size = raster_size(image);
    int at_end = 0;
    while (done < size) {
        int64_t want = size - done < band.size ? size - done : band.size;
        int64_t got = at_end ? 0 : read_fully(input.fd, band.bytes, want);
        if (got < 0)
            fail_as(PROGRAM, describe_error(input.name, errno));
        at_end = got < want;
        std::memset(band.bytes + got, 0, static_cast<size_t>(want - got));
        // Rows start on band edges: `done` is not 0 only when the rows need
        // no clearing.
        clear_spare_bits(band.bytes, image.width, want / image.bytes_per_row);
        if (!write_output(out, band.bytes, want))
            fail_as(PROGRAM, describe_error("error writing standard output", out->error));
        done += want;
    }
    release_buffer(band);
}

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
    int64_t sent = 0;
    if (!write_output(&out, header.data(), static_cast<int64_t>(header.size())))
        fail_as(PROGRAM, describe_error("error writing standard output", out.error));
    if (image.width % 8 == 0) {
        if (!flush_output(&out))  // the header goes first
            fail_as(PROGRAM, describe_error("error writing standard output", out.error));
        sent = send_rows(input.fd, &out, raster_size(image));
        if (sent == -2)
            fail_as(PROGRAM, describe_error("error writing standard output", out.error));
        sent = sent < 0 ? 0 : sent;
    }
    copy_rows(input, &out, image, sent);
    if (commit_output(&out) != nullptr)
        fail_as(PROGRAM, describe_error("error writing standard output", out.error));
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
