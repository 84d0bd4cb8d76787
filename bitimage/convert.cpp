#include "bitimage/convert.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

ConverterInput open_converter_input(int argc, char **argv)
{
    keep_standard_descriptors();
    ConverterInput input = {-1, 0, argc > 2, "standard input"};
    if (input.too_many)
        return input;
    if (argc < 2 || std::strcmp(argv[1], "-") == 0) {
        input.fd = STDIN_FILENO;
        return input;
    }
    input.name = argv[1];
    input.fd = open(argv[1], O_RDONLY | O_CLOEXEC | O_NOCTTY);
    input.error = errno;
    return input;
}

std::string describe_error(const std::string &name, int error)
{
    return name + ": " + std::strerror(error);
}

void fail_conversion(const char *program, const ConverterInput &input, int read_error, const Output &out)
{
    if (read_error != 0)
        fail_as(program, describe_error(input.name, read_error));
    fail_as(program, describe_error("error writing standard output", out.error));
}

namespace {

// Rows that need nothing done, from the file to the output without a copy
// in this process: the count sent, -1 when the kernel cannot do it for
// these two files, or -2 when writing failed.
int64_t send_raster(int from, Output *out, int64_t size)
{
    if (!flush_output(out))
        return -2;
    int64_t sent = 0;
    while (sent < size) {
        ssize_t done = sendfile(out->fd, from, nullptr, static_cast<size_t>(size - sent));
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 && sent == 0 && (errno == EINVAL || errno == ENOSYS))
            return -1;
        if (done < 0) {
            out->error = errno;
            out->failed = 1;
            return -2;
        }
        if (done == 0)
            break;
        sent += done;
        out->written += done;
    }
    return sent;
}

}  // namespace

int copy_raster(int fd, BitImage image, Output *out, int *read_error)
{
    const int64_t band_bytes = 1 << 20;
    int64_t size = raster_size(image);
    int64_t done = 0;
    if (image.width % 8 == 0) {
        done = send_raster(fd, out, size);
        if (done == -2)
            return 0;
        done = done < 0 ? 0 : done;
    }
    if (done == size)
        return 1;
    // A band of rows at a time, through a buffer that stays in cache. Rows
    // start on band edges: `done` is not 0 only for rows with no spare bits.
    int64_t rows = band_bytes / image.bytes_per_row > 0 ? band_bytes / image.bytes_per_row : 1;
    Buffer band = allocate_buffer(rows * image.bytes_per_row);
    if (band.bytes == nullptr)
        throw std::bad_alloc();
    int at_end = 0;
    while (done < size) {
        int64_t want = size - done < band.size ? size - done : band.size;
        int64_t got = at_end ? 0 : read_fully(fd, band.bytes, want);
        if (got < 0) {
            *read_error = errno;
            release_buffer(band);
            return 0;
        }
        at_end = got < want;
        std::memset(band.bytes + got, 0, static_cast<size_t>(want - got));
        clear_spare_bits(band.bytes, image.width, want / image.bytes_per_row);
        if (!write_output(out, band.bytes, want)) {
            release_buffer(band);
            return 0;
        }
        done += want;
    }
    release_buffer(band);
    return 1;
}
