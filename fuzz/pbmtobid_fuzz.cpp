// pbmtobid's whole read loop on any bytes: from a regular file and from a
// pipe, after bytes that another program has read, and a few bytes a read
// at a time, so that headers and rasters cross read boundaries anywhere.
// The first two bytes choose the read size and how many bytes were read
// before. Where to one is taken, every way gives the same picture, which
// is the one a reading of the whole input gives, and the file is left
// right after the image.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bitimage/convert.h"
#include "bitimage/pbm.h"
#include "fuzz/require.h"

namespace {

int memory_file(const std::vector<uint8_t> &bytes)
{
    int fd = memfd_create("in", MFD_CLOEXEC);
    require(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "a memory file");
    return fd;
}

std::string contents(int fd)
{
    std::string bytes;
    char piece[65536];
    ssize_t got;
    for (off_t at = 0; (got = pread(fd, piece, sizeof piece, at)) > 0; at += got)
        bytes.append(piece, static_cast<size_t>(got));
    return bytes;
}

// The diagnostic, or "" where the image was written.
std::string words_of(const Failure &failure)
{
    if (failure.error == BID_OK)
        return "";
    FailureWords words;
    word_failure("pbmtobid", failure, &words);
    std::string text;
    for (int i = 0; i < words.count; ++i)
        text.append(static_cast<const char *>(words.pieces[i].iov_base), words.pieces[i].iov_len);
    return text;
}

struct Run {
    std::string failure, out;
    bool operator==(const Run &other) const { return failure == other.failure && out == other.out; }
};

Output output;  // too large for the stack of a fuzzer's thread

Run convert(int in, size_t chunk)
{
    ConverterInput input = take_converter_input(in, "in");
    int fd = memfd_create("out", MFD_CLOEXEC);
    open_stream(fd, &output);
    Run run;
    run.failure = words_of(convert_pbm_to_bid(&input, &output, chunk));
    if (run.failure.empty())
        require(flush_output(&output) == BID_OK, "writing into memory works");
    run.out = contents(fd);
    close(fd);
    return run;
}

// The picture as the header and a plain reading of the whole input give it.
std::string expected_raster(const PbmHeader &header, const uint8_t *raster, size_t size, size_t *used)
{
    int64_t stride = (header.width + 7) / 8;
    std::vector<uint8_t> bits(static_cast<size_t>(stride * header.height));
    if (header.raster == PBM_RAW) {
        *used = bits.size();
        std::copy(raster, raster + bits.size(), bits.begin());
    } else {
        PlainRaster decoded = start_raster(bits.data(), header.width, header.height, header.raster);
        *used = decode_raster(&decoded, raster, size);
    }
    clear_spare_bits(bits.data(), header.width, header.height);
    return std::string(bits.begin(), bits.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t chunk = 1 + data[0] % 32;
    size_t skip = data[1] % 8;
    data += 2;
    size -= 2;
    PbmHeader header = parse_pbm_header(data, size);
    if (header.status == PBM_OK && header.width * header.height > 1 << 20)
        return 0;  // held whole from a pipe: slow, and no other path
    std::vector<uint8_t> file(skip, '#');
    file.insert(file.end(), data, data + size);

    int in = memory_file(file);
    lseek(in, static_cast<off_t>(skip), SEEK_SET);
    Run small = convert(in, chunk);
    off_t after = lseek(in, 0, SEEK_CUR);
    lseek(in, static_cast<off_t>(skip), SEEK_SET);
    Run whole = convert(in, CONVERT_CHUNK);
    close(in);
    require(small == whole, "the size of a read changes nothing");
    require(whole.failure.empty() || whole.out.empty(), "a refused input writes nothing");

    int ends[2];
    require(pipe2(ends, O_CLOEXEC) == 0, "a pipe");
    if (fcntl(ends[1], F_GETPIPE_SZ) >= static_cast<int>(file.size())) {
        require(write(ends[1], file.data(), file.size()) == static_cast<ssize_t>(file.size()), "the pipe takes it");
        close(ends[1]);
        char skipped[8];
        require(read(ends[0], skipped, skip) == static_cast<ssize_t>(skip), "the bytes read before");
        require(convert(ends[0], chunk) == whole, "a pipe gives what a file gives");
    } else {
        close(ends[1]);
    }
    close(ends[0]);

    if (!whole.failure.empty())
        return 0;
    require(header.status == PBM_OK, "a picture comes from a whole header");
    size_t used = 0;
    std::string raster = expected_raster(header, data + header.raster_offset, size - header.raster_offset, &used);
    BitImage image = {static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), nullptr,
                      bytes_per_row_of(static_cast<int32_t>(header.width))};
    char text[HEADER_SIZE + 1];
    format_header(image, text);
    require(whole.out == std::string(text, HEADER_SIZE) + raster, "the picture is the one in the input");
    // Where the next image would start: after the white space that may end
    // a plain image.
    size_t next = header.raster_offset + used;
    if (header.raster == PBM_PLAIN || header.raster == PBM_PLAIN_GREY)
        while (next < size && is_space_between_images(data[next]))
            ++next;
    require(after == static_cast<off_t>(skip + next), "the file is left where the next image starts");
    return 0;
}
