// pbmtobid [pbmfile]: the first image of a PBM stream, raw or plain, as a
// Bit Image Data image on standard output. The whole image is checked
// before anything is written, so a refused input writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "bitimage/convert.h"

namespace {

const char PROGRAM[] = "pbmtobid";
const size_t CHUNK = 64 * 1024;

// Bytes of the input read so far and not yet used.
struct Pending {
    std::string bytes;
    int at_end;
};

// Appends up to CHUNK more bytes; 0 with errno on a read error.
int read_more(int fd, Pending *pending)
{
    size_t had = pending->bytes.size();
    pending->bytes.resize(had + CHUNK);
    ssize_t got;
    do
        got = read(fd, &pending->bytes[had], CHUNK);
    while (got < 0 && errno == EINTR);
    pending->bytes.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
    pending->at_end = got <= 0;
    return got >= 0;
}

[[noreturn]] void fail_reading(const ConverterInput &input)
{
    fail_as(PROGRAM, describe_error(input.name, errno));
}

PbmHeader read_pbm_header(const ConverterInput &input, Pending *pending)
{
    for (;;) {
        PbmHeader header = parse_pbm_header(reinterpret_cast<const uint8_t *>(pending->bytes.data()),
                                            pending->bytes.size());
        if (header.status == PBM_BAD)
            fail_as(PROGRAM, header.problem);
        if (header.status == PBM_OK)
            return header;
        if (pending->at_end)
            fail_as(PROGRAM, pending->bytes.empty() ? "input is empty" : "input ends inside the header");
        if (!read_more(input.fd, pending))
            fail_reading(input);
    }
}

// The raster of a raw image: what was read with the header, then the rest
// straight into place.
void read_raw_raster(const ConverterInput &input, const Pending &pending, size_t offset, Buffer raster)
{
    size_t have = pending.bytes.size() - offset;
    size_t want = static_cast<size_t>(raster.size);
    size_t got = have < want ? have : want;
    std::memcpy(raster.bytes, pending.bytes.data() + offset, got);
    while (got < want) {
        ssize_t done = read(input.fd, raster.bytes + got, want - got);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            fail_reading(input);
        if (done == 0)
            fail_as(PROGRAM, "input ends inside the raster");
        got += static_cast<size_t>(done);
    }
}

void read_plain_raster(const ConverterInput &input, Pending *pending, size_t offset, BitImage image)
{
    PlainRaster raster = start_plain_raster(image.bits, image.width, image.height);
    for (;;) {
        const uint8_t *text = reinterpret_cast<const uint8_t *>(pending->bytes.data());
        decode_plain_raster(&raster, text + offset, pending->bytes.size() - offset);
        if (raster.bad_byte >= 0) {
            char problem[96];
            std::snprintf(problem, sizeof problem, "bad byte 0x%02X in the plain raster, which holds only 0 and 1",
                          raster.bad_byte);
            fail_as(PROGRAM, problem);
        }
        if (plain_raster_full(raster))
            return;
        if (pending->at_end)
            fail_as(PROGRAM, "input ends inside the raster");
        pending->bytes.clear();
        offset = 0;
        if (!read_more(input.fd, pending))
            fail_reading(input);
    }
}

int convert(int argc, char **argv)
{
    ConverterInput input = open_converter_input(argc, argv);
    if (input.too_many)
        fail_as(PROGRAM, "too many arguments (usage: pbmtobid [pbmfile])");
    if (input.fd < 0)
        fail_as(PROGRAM, describe_error(input.name, input.error));
    Pending pending = {std::string(), 0};
    PbmHeader header = read_pbm_header(input, &pending);
    std::string size = std::to_string(header.width) + " x " + std::to_string(header.height);
    if (header.width > HEADER_LIMIT || header.height > HEADER_LIMIT)
        fail_as(PROGRAM, "image is " + size + "; Bit Image Data holds at most 9999 x 9999");
    if (header.width < 1 || header.height < 1)
        fail_as(PROGRAM, "image is " + size + "; a PBM image is at least 1 x 1");

    BitImage image = {static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), nullptr,
                      bytes_per_row_of(static_cast<int32_t>(header.width))};
    char text[HEADER_SIZE + 1];
    format_header(image, text);
    Output out;
    open_stream(STDOUT_FILENO, &out);
    int read_error = 0;
    int written;
    Buffer raster = {nullptr, 0};
    // A raw raster in a regular file that holds all of it streams through
    // without being held; anything else is read whole first.
    struct stat info;
    off_t start = static_cast<off_t>(header.raster_offset);
    if (!header.plain && fstat(input.fd, &info) == 0 && S_ISREG(info.st_mode) &&
        lseek(input.fd, start, SEEK_SET) == start) {
        if (info.st_size - start < raster_size(image))
            fail_as(PROGRAM, "input ends inside the raster");
        written = write_output(&out, text, HEADER_SIZE) && copy_raster(input.fd, image, &out, &read_error);
    } else {
        raster = allocate_buffer(raster_size(image));
        if (raster.bytes == nullptr)
            fail_as(PROGRAM, "out of memory");
        image.bits = raster.bytes;
        if (header.plain)
            read_plain_raster(input, &pending, header.raster_offset, image);
        else
            read_raw_raster(input, pending, header.raster_offset, raster);
        clear_spare_bits(image.bits, image.width, image.height);
        written = write_output(&out, text, HEADER_SIZE) && write_output(&out, image.bits, raster.size);
    }
    if (!written || commit_output(&out) != nullptr)
        fail_conversion(PROGRAM, input, read_error, out);
    release_buffer(raster);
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
