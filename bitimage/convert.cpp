// The converters' input and output (convert.h) and the steps both
// conversions share (convert_internal.h): the failures they make, what a
// regular input holds and whether it changed, and rows streamed a band at
// a time. The conversions themselves are pbm_to_bid.cpp and bid_to_pbm.cpp.
#include "bitimage/convert.h"

#include "bitimage/convert_internal.h"
#include "bitimage/internal.h"
#include "bitimage/pbm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const int WIDE_PIPE = 1 << 20;

// Widens a pipe narrower than 1 MiB to that where the system allows it;
// a wider pipe, and anything else, is left as it is, since the pipe is
// shared with the programs at its other end.
void widen_pipe(int fd)
{
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && fcntl(fd, F_GETPIPE_SZ) < WIDE_PIPE)
        fcntl(fd, F_SETPIPE_SZ, WIDE_PIPE);
}

// Rows of `image` in a band, at least one. From a file up to 2 MiB, a huge
// page of buffer.h's, which streamed a 9999 x 9999 picture 3 to 5% faster
// than bands of 1 or 4 MiB; from a pipe no more than a widened pipe holds,
// so that the programs on either side go on working meanwhile (a band of
// 2 MiB there was 9% slower).
int64_t band_rows(BitImage image, const ConverterInput &input)
{
    int64_t rows = (input.regular ? 2 * WIDE_PIPE : WIDE_PIPE) / image.bytes_per_row;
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

}  // namespace

Failure input_failure(BidError error, const ConverterInput &input)
{
    Failure failure = failure_of(error);
    failure.name = input.name;
    return failure;
}

Failure read_failure(const ConverterInput &input, int system_error)
{
    Failure failure = input_failure(BID_CANNOT_READ, input);
    failure.system_error = system_error;
    return failure;
}

Failure output_failure(const Output &out, const ConverterInput &input)
{
    // The kernel found the bytes to be written unreadable, which only a
    // mapping of the input cut short by another program makes them.
    if (out.failure == BID_CANNOT_READ)
        return input_failure(BID_CHANGED, input);
    Failure failure = failure_of(BID_CANNOT_WRITE);
    failure.system_error = out.error;
    return failure;
}

int changed_since_taken(const ConverterInput &input)
{
    return input.regular && !unchanged_since(input.fd, input.opened);
}

int64_t bytes_left(const ConverterInput &input)
{
    off_t now = input.regular ? lseek(input.fd, 0, SEEK_CUR) : -1;
    if (now < 0)
        return -1;
    return input.opened.size > now ? input.opened.size - now : 0;
}

// Read into a band and written from it, where sending the rows straight
// from a mapping of the input would spare a copy: mapping and populating
// the pages of 12 MB costs more than the copy, and the rows' spare bits
// are cleared in the band, for one write a band where the mapping took a
// piece for each row and one for its last byte. At 9999 x 9999 from a
// file to a file that is 0.90 to 0.93 times cp's time against 1.05 to
// 1.11 (AMD Zen 5, Linux 7.3). Where in its cache lines the band stands,
// against the input's and the output's offsets, made no difference there.
Failure send_rows(ConverterInput *input, BitImage image, int64_t expected, int plain, Output *out)
{
    const int64_t size = raster_size(image);
    const int64_t band_size = band_rows(image, *input) * image.bytes_per_row;
    Buffer band = allocate_buffer(band_size);
    char *text = plain ? static_cast<char *>(std::malloc(static_cast<size_t>(plain_row_length(image.width))))
                       : nullptr;
    Failure failure = failure_of(band.bytes == nullptr || (plain && text == nullptr) ? BID_NO_MEMORY : BID_OK);
    int at_end = 0;
    for (int64_t done = 0; done < size && failure.error == BID_OK; done += band_size) {
        int64_t want = size - done < band_size ? size - done : band_size;
        uint8_t *bytes = band.bytes;
        int64_t got = at_end ? 0 : read_fully(input->fd, bytes, want);
        if (got < 0) {
            failure = read_failure(*input, errno);
            break;
        }
        if (done + got < (expected < done + want ? expected : done + want)) {
            failure = input_failure(BID_CHANGED, *input);
            break;
        }
        at_end = got < want;
        std::memset(bytes + got, 0, static_cast<size_t>(want - got));
        int64_t rows = want / image.bytes_per_row;
        BidError written;
        if (plain) {
            written = write_plain_rows(out, bytes, rows, image, text);
        } else {
            clear_spare_bits(bytes, image.width, rows);
            written = write_output(out, bytes, want);
        }
        if (written != BID_OK)
            failure = output_failure(*out, *input);
    }
    std::free(text);
    release_buffer(band);
    return failure;
}

ConverterInput take_converter_input(int fd, const char *name)
{
    ConverterInput input = {fd, name, 0, FileState{}};
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        input.regular = 1;
        input.opened = state_of(info);
    }
    widen_pipe(fd);
    return input;
}

Failure open_converter_input(const char *file, ConverterInput *input)
{
    int standard = file == nullptr || std::strcmp(file, "-") == 0;
    int fd = standard ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        Failure unopened = failure_of(BID_NOT_FOUND);
        unopened.name = file;
        unopened.system_error = errno;
        return unopened;
    }
    *input = take_converter_input(fd, standard ? "standard input" : file);
    return failure_of(BID_OK);
}

void open_converter_output(Output *out)
{
    open_stream(STDOUT_FILENO, out);
    widen_pipe(STDOUT_FILENO);
}

Failure commit_converted(Output *out, const ConverterInput &input)
{
    return commit_output(out) == BID_OK ? failure_of(BID_OK) : output_failure(*out, input);
}
