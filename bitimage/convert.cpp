#include "bitimage/convert.h"

#include "bitimage/internal.h"
#include "bitimage/pbm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

ConverterArguments parse_converter_arguments(int argc, char **argv, int takes_plain)
{
    ConverterArguments arguments = {0, 0, nullptr, 0, nullptr};
    int options_end = 0;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (!options_end && std::strcmp(word, "--") == 0) {
            options_end = 1;
        } else if (!options_end && word[0] == '-' && word[1] != '\0') {
            const char *option = word + (word[1] == '-' ? 2 : 1);
            if (std::strcmp(option, "version") == 0)
                arguments.version = 1;
            else if (takes_plain && std::strcmp(option, "plain") == 0)
                arguments.plain = 1;
            else if (arguments.unknown == nullptr)
                arguments.unknown = word;
        } else if (arguments.file == nullptr) {
            arguments.file = word;
        } else {
            arguments.too_many = 1;
        }
    }
    return arguments;
}

void widen_pipe(int fd)
{
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode))
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

namespace {

// A regular input whose size, times or identity differ from when it was
// taken: what was read of it may be a mix of old and new.
int changed_since_taken(const ConverterInput &input)
{
    if (!input.regular)
        return 0;
    struct stat info;
    if (fstat(input.fd, &info) != 0)
        return 1;
    return !same_state(input.opened, state_of(info));
}

std::string changed(const ConverterInput &input)
{
    return input.name + ": the file changed while it was read";
}

// The bytes of a regular input from where the descriptor stands to its end,
// as it was when taken; -1 when it cannot be told.
int64_t bytes_left(const ConverterInput &input)
{
    off_t now = input.regular ? lseek(input.fd, 0, SEEK_CUR) : -1;
    if (now < 0)
        return -1;
    return input.opened.size > now ? input.opened.size - now : 0;
}

// Rows of `image` in a band of about a megabyte, at least one.
int64_t band_rows(BitImage image)
{
    int64_t rows = (1 << 20) / image.bytes_per_row;
    rows = rows > 0 ? rows : 1;
    return rows < image.height ? rows : image.height;
}

}  // namespace

ConverterInput take_converter_input(int fd, const std::string &name)
{
    ConverterInput input = {fd, 0, name, 0, {0, 0, 0, 0, 0}};
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        input.regular = 1;
        input.opened = state_of(info);
    }
    widen_pipe(fd);
    return input;
}

ConverterInput open_converter_input(const char *file)
{
    keep_standard_descriptors();
    if (file == nullptr || std::strcmp(file, "-") == 0)
        return take_converter_input(STDIN_FILENO, "standard input");
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        ConverterInput input = {-1, errno, file, 0, {0, 0, 0, 0, 0}};
        return input;
    }
    return take_converter_input(fd, file);
}

std::string describe_error(const std::string &name, int error)
{
    return name + ": " + std::strerror(error);
}

namespace {

std::string write_error(const Output &out)
{
    return describe_error("error writing standard output", out.error);
}

char fault_message[512];
size_t fault_length;

void end_by_input_fault(int)
{
    ssize_t ignored = write(STDERR_FILENO, fault_message, fault_length);
    (void)ignored;
    _exit(1);
}

}  // namespace

void watch_converter_faults(const char *program, const ConverterInput &input)
{
    std::string text = std::string(program) + ": " + changed(input) + "\n";
    fault_length = text.size() < sizeof fault_message ? text.size() : sizeof fault_message;
    std::memcpy(fault_message, text.data(), fault_length);
    struct sigaction action = {};
    action.sa_handler = end_by_input_fault;
    sigaction(SIGBUS, &action, nullptr);
}

ConverterInput start_converter(const char *program, const char *usage, const char *version, int argc, char **argv,
                               int takes_plain, ConverterArguments *arguments)
{
    *arguments = parse_converter_arguments(argc, argv, takes_plain);
    if (arguments->version) {
        std::fprintf(stderr, "%s: vexbid version %s\n", program, version);
        std::exit(0);
    }
    std::string said = std::string(" (usage: ") + usage + ")";
    if (arguments->unknown != nullptr)
        fail_as(program, (std::string("unknown option ") + arguments->unknown + said).c_str());
    if (arguments->too_many)
        fail_as(program, ("too many arguments" + said).c_str());
    ConverterInput input = open_converter_input(arguments->file);
    if (input.fd < 0)
        fail_as(program, describe_error(input.name, input.error).c_str());
    watch_converter_faults(program, input);
    return input;
}

void finish_converter(const char *program, const std::string &failure, Output *out)
{
    if (!failure.empty())
        fail_as(program, failure.c_str());
    if (commit_output(out) != BID_OK)
        fail_as(program, write_error(*out).c_str());
}

namespace {

// The input, read ahead by up to a chunk: the bytes from `at` to `end` of
// `held` are the next bytes of the image.
struct Source {
    ConverterInput *input;
    std::vector<uint8_t> held;
    size_t at, end;
    int at_end;
    int error;
};

// Reads the next chunk into the emptied buffer; 0 with `error` set when
// reading failed.
int refill(Source *source)
{
    source->at = source->end = 0;
    ssize_t got;
    do
        got = read(source->input->fd, source->held.data(), source->held.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        source->error = errno;
        return 0;
    }
    source->end = static_cast<size_t>(got);
    source->at_end = got == 0;
    return 1;
}

// Up to `size` bytes into `into`: those held first, then straight from the
// input. The count, or -1 with `error` set.
int64_t take(Source *source, uint8_t *into, int64_t size)
{
    size_t held = source->end - source->at;
    size_t first = static_cast<int64_t>(held) < size ? held : static_cast<size_t>(size);
    std::memcpy(into, source->held.data() + source->at, first);
    source->at += first;
    if (static_cast<int64_t>(first) == size)
        return size;
    int64_t got = read_fully(source->input->fd, into + first, size - static_cast<int64_t>(first));
    if (got < 0) {
        source->error = errno;
        return -1;
    }
    return static_cast<int64_t>(first) + got;
}

// Leaves a file that can seek right after the image, so that the next
// program reads the next image of the stream.
void give_back(Source *source)
{
    if (source->input->regular && source->at < source->end)
        lseek(source->input->fd, -static_cast<off_t>(source->end - source->at), SEEK_CUR);
    source->at = source->end;
}

std::string read_error(const Source &source)
{
    return describe_error(source.input->name, source.error);
}

// Reads the header, as far as it goes, in one pass.
std::string read_header_of(Source *source, PbmHeader *header)
{
    PbmHeaderReader reader = start_pbm_header();
    int64_t taken = 0;
    for (;;) {
        if (source->at == source->end) {
            if (!refill(source))
                return read_error(*source);
            if (source->at_end)
                return taken == 0 ? "input is empty" : "input ends inside the header";
        }
        size_t used = read_pbm_header(&reader, source->held.data() + source->at, source->end - source->at);
        source->at += used;
        taken += static_cast<int64_t>(used);
        if (reader.header.status == PBM_BAD)
            return reader.header.problem;
        if (reader.header.status == PBM_OK) {
            *header = reader.header;
            return "";
        }
    }
}

// Rows of a raster in a regular file, mapped rather than read: the kernel
// then copies them once, from the file's pages to the output, where a read
// into a buffer copies them twice, and a file of 12 MB converts about 10%
// faster. A mapping whose file is cut short raises SIGBUS at the next
// touch of a lost page (watch_converter_faults); a write from it fails
// with EFAULT.
struct MappedRows {
    void *mapping;  // null when the file could not be mapped
    size_t length;
    const uint8_t *rows;
};

MappedRows map_rows(int fd, int64_t start, int64_t size)
{
    const int64_t page = sysconf(_SC_PAGESIZE);
    int64_t base = start / page * page;
    MappedRows mapped = {nullptr, static_cast<size_t>(start - base + size), nullptr};
    void *mapping = mmap(nullptr, mapped.length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, base);
    if (mapping != MAP_FAILED) {
        mapped.mapping = mapping;
        mapped.rows = static_cast<const uint8_t *>(mapping) + (start - base);
    }
    return mapped;
}

// Writes the first `rows` rows of the mapping after what the output holds,
// with their spare bits cleared: all but the last byte of a row straight
// from the mapping, that byte from a copy. "" or the diagnostic.
std::string send_mapped_rows(const MappedRows &mapped, const ConverterInput &input, BitImage image, int64_t rows,
                             Output *out)
{
    const int64_t stride = image.bytes_per_row;
    const uint8_t keep = static_cast<uint8_t>(0xFF << ((8 - image.width % 8) % 8));
    // Rows a call: two pieces each, within the 1024 a call that Linux takes.
    const int64_t batch = 512;
    uint8_t ends[batch];
    struct iovec pieces[2 * batch];
    BidError written = flush_output(out);
    for (int64_t y = 0; y < rows && written == BID_OK; y += batch) {
        int64_t count = rows - y < batch ? rows - y : batch;
        int used = 0;
        const uint8_t *row = mapped.rows + y * stride;
        if (keep == 0xFF) {
            pieces[used++] = {const_cast<uint8_t *>(row), static_cast<size_t>(count * stride)};
        } else {
            for (int64_t r = 0; r < count; ++r, row += stride) {
                ends[r] = row[stride - 1] & keep;
                if (stride > 1)
                    pieces[used++] = {const_cast<uint8_t *>(row), static_cast<size_t>(stride - 1)};
                pieces[used++] = {&ends[r], 1};
            }
        }
        written = write_output_pieces(out, pieces, used);
    }
    if (written == BID_OK)
        return "";
    return written == BID_CANNOT_READ ? changed(input) : write_error(*out);
}

// A raster held whole, after what the output holds. Into a pipe a large
// one goes by reference to its pages (vmsplice), so that the reader's copy
// is the only one: a fifth off a 12 MB picture between two pipes. The pipe
// may hold the pages after the buffer is released, so they must never be
// written again: allocate_buffer gives a block of a megabyte its own
// mapping, which release_buffer unmaps, where a heap block would be reused
// at once.
BidError write_held_raster(Output *out, const uint8_t *bytes, int64_t size)
{
    struct stat info;
    if (size < (1 << 20) || fstat(out->fd, &info) != 0 || !S_ISFIFO(info.st_mode) || flush_output(out) != BID_OK)
        return write_output(out, bytes, size);
    while (size > 0) {
        struct iovec piece = {const_cast<uint8_t *>(bytes), static_cast<size_t>(size)};
        ssize_t done = vmsplice(out->fd, &piece, 1, 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            out->error = done < 0 ? errno : EPIPE;
            out->failure = BID_CANNOT_WRITE;
            return out->failure;
        }
        bytes += done;
        size -= done;
        out->written += done;
    }
    return BID_OK;
}

// Any other raster, read whole into `image.bits`.
std::string read_raster(Source *source, const PbmHeader &header, BitImage image)
{
    if (header.raster == PBM_RAW) {
        int64_t got = take(source, image.bits, raster_size(image));
        if (got < 0)
            return read_error(*source);
        return got < raster_size(image) ? "input ends inside the raster" : "";
    }
    PlainRaster raster = start_plain_raster(image.bits, image.width, image.height);
    const char *kind = header.raster == PBM_PAM ? "PAM" : "plain";
    for (;;) {
        const uint8_t *bytes = source->held.data() + source->at;
        size_t size = source->end - source->at;
        source->at += header.raster == PBM_PAM ? decode_pam_raster(&raster, bytes, size)
                                               : decode_plain_raster(&raster, bytes, size);
        if (raster.bad_byte >= 0) {
            char problem[96];
            std::snprintf(problem, sizeof problem, "bad byte 0x%02X in the %s raster, which holds only 0 and 1",
                          raster.bad_byte, kind);
            return problem;
        }
        if (plain_raster_full(raster))
            return "";
        if (!refill(source))
            return read_error(*source);
        if (source->at_end)
            return "input ends inside the raster";
    }
}

}  // namespace

std::string convert_pbm_to_bid(ConverterInput *input, Output *out, size_t chunk)
{
    Source source = {input, std::vector<uint8_t>(chunk > 0 ? chunk : 1), 0, 0, 0, 0};
    PbmHeader header = {};
    std::string failure = read_header_of(&source, &header);
    if (!failure.empty())
        return failure;
    std::string size = std::to_string(header.width) + " x " + std::to_string(header.height);
    if (header.width > HEADER_LIMIT || header.height > HEADER_LIMIT)
        return "image is " + size + "; Bit Image Data holds at most 9999 x 9999";
    if (header.width < 1 || header.height < 1)
        return "image is " + size + "; a PBM image is at least 1 x 1";
    BitImage image = {static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), nullptr,
                      bytes_per_row_of(static_cast<int32_t>(header.width))};
    char text[HEADER_SIZE + 1];
    format_header(image, text);

    // A raw raster that a regular file holds whole is mapped, not read.
    int64_t left = header.raster == PBM_RAW ? bytes_left(*input) : -1;
    int64_t held = static_cast<int64_t>(source.end - source.at);
    if (left >= 0 && left + held < raster_size(image))
        return "input ends inside the raster";
    off_t start = left >= 0 ? lseek(input->fd, 0, SEEK_CUR) - held : 0;
    MappedRows mapped = left >= 0 ? map_rows(input->fd, start, raster_size(image)) : MappedRows{nullptr, 0, nullptr};
    if (mapped.mapping != nullptr) {
        failure = write_output(out, text, HEADER_SIZE) == BID_OK
                      ? send_mapped_rows(mapped, *input, image, image.height, out)
                      : write_error(*out);
        munmap(mapped.mapping, mapped.length);
        if (failure.empty() && changed_since_taken(*input))
            failure = changed(*input);
        source.at = source.end;
        lseek(input->fd, start + raster_size(image), SEEK_SET);
    } else {
        Buffer raster = allocate_buffer(raster_size(image));
        if (raster.bytes == nullptr)
            return "out of memory";
        image.bits = raster.bytes;
        failure = read_raster(&source, header, image);
        if (failure.empty() && changed_since_taken(*input))
            failure = changed(*input);
        if (failure.empty()) {
            clear_spare_bits(image.bits, image.width, image.height);
            if (write_output(out, text, HEADER_SIZE) != BID_OK ||
                write_held_raster(out, image.bits, raster.size) != BID_OK)
                failure = write_error(*out);
        }
        release_buffer(raster);
    }
    if (failure.empty())
        give_back(&source);
    return failure;
}

std::string convert_bid_to_pbm(ConverterInput *input, Output *out, int plain)
{
    unsigned char raw[HEADER_SIZE] = {};  // a short header is judged on zeros
    if (read_fully(input->fd, raw, HEADER_SIZE) < 0)
        return describe_error(input->name, errno);
    BitImage image = {0, 0, nullptr, 0};
    if (!parse_header(&image, raw))
        return input->name + ": not Bit Image Data";
    if (image.width < 1 || image.height < 1)
        return input->name + ": image is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
               "; a PBM image is at least 1 x 1";
    int64_t size = raster_size(image);
    // What a regular file holds of the raster must all be read: less means
    // it was cut while it was read.
    int64_t left = bytes_left(*input);
    int64_t expected = left < 0 ? 0 : left < size ? left : size;

    std::string header = (plain ? "P1\n" : "P4\n") + std::to_string(image.width) + " " +
                         std::to_string(image.height) + "\n";
    if (write_output(out, header.data(), static_cast<int64_t>(header.size())) != BID_OK)
        return write_error(*out);
    // The whole rows that a regular file holds are mapped, not read; the
    // rest, and any other input, is read a band at a time.
    int64_t done = 0;
    int64_t mapped_rows = plain ? 0 : expected / image.bytes_per_row;
    off_t start = mapped_rows > 0 ? lseek(input->fd, 0, SEEK_CUR) : 0;
    MappedRows mapped =
        mapped_rows > 0 ? map_rows(input->fd, start, mapped_rows * image.bytes_per_row) : MappedRows{nullptr, 0, nullptr};
    if (mapped.mapping != nullptr) {
        std::string failure = send_mapped_rows(mapped, *input, image, mapped_rows, out);
        munmap(mapped.mapping, mapped.length);
        if (!failure.empty())
            return failure;
        done = mapped_rows * image.bytes_per_row;
        lseek(input->fd, start + done, SEEK_SET);
    }
    Buffer band = allocate_buffer(done < size ? band_rows(image) * image.bytes_per_row : 0);
    std::vector<char> text(plain ? static_cast<size_t>(plain_row_length(image.width)) : 0);
    if (band.bytes == nullptr)
        return "out of memory";
    std::string failure;
    int at_end = 0;
    while (done < size && failure.empty()) {
        int64_t want = size - done < band.size ? size - done : band.size;
        int64_t got = at_end ? 0 : read_fully(input->fd, band.bytes, want);
        if (got < 0) {
            failure = describe_error(input->name, errno);
            break;
        }
        if (done + got < (expected < done + want ? expected : done + want)) {
            failure = changed(*input);
            break;
        }
        at_end = got < want;
        std::memset(band.bytes + got, 0, static_cast<size_t>(want - got));
        int64_t rows = want / image.bytes_per_row;
        if (plain) {
            for (int64_t row = 0; row < rows && failure.empty(); ++row) {
                int64_t length = format_plain_row(band.bytes + row * image.bytes_per_row, image.width, text.data());
                if (write_output(out, text.data(), length) != BID_OK)
                    failure = write_error(*out);
            }
        } else {
            clear_spare_bits(band.bytes, image.width, rows);
            if (write_output(out, band.bytes, want) != BID_OK)
                failure = write_error(*out);
        }
        done += want;
    }
    release_buffer(band);
    if (failure.empty() && changed_since_taken(*input))
        failure = changed(*input);
    return failure;
}
