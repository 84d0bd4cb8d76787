// The converters' run (convert.h): the command line and the input as the
// Netpbm family takes them, the end of a run whose mapped input is cut
// short, and the steps both conversions share (convert_internal.h). The
// conversions themselves are pbm_to_bid.cpp and bid_to_pbm.cpp.
#include "bitimage/convert.h"

#include "bitimage/convert_internal.h"
#include "bitimage/internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct ConverterArguments {
    int version;          // -version: say the version and do nothing else
    int plain;            // -plain, where the converter takes it
    const char *unknown;  // the first argument that is no option taken, or null
    int too_many;         // more than one file name
    const char *file;     // null or "-" for standard input
};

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

// Widens a pipe narrower than 1 MiB to that where the system allows it;
// a wider pipe, and anything else, is left as it is, since the pipe is
// shared with the programs at its other end.
void widen_pipe(int fd)
{
    const int wide = 1 << 20;
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && fcntl(fd, F_GETPIPE_SZ) < wide)
        fcntl(fd, F_SETPIPE_SZ, wide);
}

// A lost page of the mapped input ends the run as the shared handler ends
// vexcrop's and vexturn's, with the converter's words. Both names are
// argv's or static, so the words hold them whole without allocating.
void watch_converter_faults(const char *program, const ConverterInput &input)
{
    FailureWords words;
    word_failure(program, input_failure(BID_CHANGED, input), &words);
    watch_input_faults(words.pieces, words.count);
}

}  // namespace

Failure failure_of(BidError error)
{
    Failure failure = {};
    failure.error = error;
    return failure;
}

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

Failure send_mapped_rows(const MappedRows &mapped, const ConverterInput &input, BitImage image, int64_t rows,
                         Output *out)
{
    // All but the last byte of a row straight from the mapping, that byte
    // from a copy with the spare bits cleared.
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
    return written == BID_OK ? failure_of(BID_OK) : output_failure(*out, input);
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

int run_converter(const Converter &converter, int argc, char **argv)
{
    const char *program = converter.program;
    int takes_plain = converter.conversion == CONVERT_BID_TO_PBM;
    ConverterArguments arguments = parse_converter_arguments(argc, argv, takes_plain);
    if (arguments.version) {
        std::fprintf(stderr, "%s: vexbid version %s\n", program, converter.version);
        std::exit(0);
    }
    if (arguments.unknown != nullptr || arguments.too_many) {
        Failure usage = failure_of(BID_USAGE);
        usage.option = arguments.unknown;
        usage.usage = converter.usage;
        fail_as(program, usage);
    }

    const char *file = arguments.file;
    int standard = file == nullptr || std::strcmp(file, "-") == 0;
    int fd = standard ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        Failure unopened = failure_of(BID_NOT_FOUND);
        unopened.name = file;
        unopened.system_error = errno;
        fail_as(program, unopened);
    }
    ConverterInput input = take_converter_input(fd, standard ? "standard input" : file);
    watch_converter_faults(program, input);

    Output out;
    open_stream(STDOUT_FILENO, &out);
    widen_pipe(STDOUT_FILENO);
    Failure failure = converter.conversion == CONVERT_PBM_TO_BID ? convert_pbm_to_bid(&input, &out, CONVERT_CHUNK)
                                                                 : convert_bid_to_pbm(&input, &out, arguments.plain);
    if (failure.error != BID_OK)
        fail_as(program, failure);
    if (commit_output(&out) != BID_OK)
        fail_as(program, output_failure(out, input));
    return 0;
}
