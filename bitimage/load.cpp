#include "bitimage/bitimage.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

// Below this a block comes from the heap; above it, from its own mapping
// aligned for huge pages.
const int64_t HUGE_THRESHOLD = 1 << 20;
const int64_t HUGE_PAGE = 2 << 20;

int64_t mapped_length(int64_t size)
{
    return (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
}

// The message for an input that shrinks under a mapping of it: another
// process truncating the file turns the next touch of a lost page into
// SIGBUS, which must still end as the read failure it is.
// Set before the handler is installed and never changed while it may run.
std::string truncated_input_message;

void report_truncated_input(int)
{
    ssize_t ignored = write(STDERR_FILENO, truncated_input_message.data(), truncated_input_message.size());
    (void)ignored;
    _exit(1);
}

void catch_truncation(const std::string &name)
{
    truncated_input_message = MSG_CANNOT_READ;
    truncated_input_message.replace(truncated_input_message.find("%s"), 2, name);
    struct sigaction action = {};
    action.sa_handler = report_truncated_input;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

// Maps the raster of a regular file that holds all of it; 0 when the file
// is small, short or cannot be mapped, and it is read instead.
int map_raster(FILE *input, const struct stat &info, const std::string &name, int64_t size, Buffer *raster)
{
    int64_t length = HEADER_SIZE + size;
    if (!S_ISREG(info.st_mode) || size < HUGE_THRESHOLD || info.st_size < length)
        return 0;
    void *mapping = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                         fileno(input), 0);
    if (mapping == MAP_FAILED)
        return 0;
    catch_truncation(name);
    *raster = Buffer{static_cast<uint8_t *>(mapping) + HEADER_SIZE, size, mapping, length};
    return 1;
}

// The raster after the header, mapped or read into a zeroed block; nullptr
// or the diagnostic, with nothing left allocated on failure.
const char *fetch_raster(FILE *input, const struct stat &info, const std::string &name, Buffer *raster)
{
    if (map_raster(input, info, name, raster->size, raster))
        return nullptr;
    *raster = allocate_buffer(raster->size);
    if (raster->bytes == nullptr)
        return MSG_NO_MEMORY;
    // A file shorter than its header promises leaves the rest zero; only a
    // real read error is a failure.
    size_t got = std::fread(raster->bytes, 1, static_cast<size_t>(raster->size), input);
    (void)got;
    if (!std::ferror(input))
        return nullptr;
    release_buffer(*raster);
    *raster = Buffer{nullptr, 0, nullptr, 0};
    return MSG_CANNOT_READ;
}

}  // namespace

Buffer allocate_buffer(int64_t size)
{
    Buffer buffer = {nullptr, size, nullptr, 0};
    if (size < 0)
        return buffer;
    if (size < HUGE_THRESHOLD) {
        // One byte at least, so that an empty raster is still a real block.
        buffer.bytes = static_cast<uint8_t *>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1));
        return buffer;
    }
    // Map one huge page more than needed and trim both ends, which leaves a
    // 2 MiB-aligned block. Anonymous mappings are zero-filled.
    int64_t length = mapped_length(size);
    size_t span = static_cast<size_t>(length + HUGE_PAGE);
    void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return buffer;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + HUGE_PAGE - 1) & ~static_cast<uintptr_t>(HUGE_PAGE - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    uintptr_t end = aligned + static_cast<uintptr_t>(length);
    if (start + span > end)
        munmap(reinterpret_cast<void *>(end), start + span - end);
    buffer.bytes = reinterpret_cast<uint8_t *>(aligned);
    madvise(buffer.bytes, static_cast<size_t>(length), MADV_HUGEPAGE);  // a hint only
    return buffer;
}

void release_buffer(Buffer buffer)
{
    if (buffer.mapping != nullptr) {
        munmap(buffer.mapping, static_cast<size_t>(buffer.mapping_length));
        return;
    }
    if (buffer.bytes == nullptr)
        return;
    if (buffer.size < HUGE_THRESHOLD)
        std::free(buffer.bytes);
    else
        munmap(buffer.bytes, static_cast<size_t>(mapped_length(buffer.size)));
}

BitImage turned_record(BitImage source)
{
    BitImage turned = {source.height, source.width, nullptr, bytes_per_row_of(source.height)};
    return turned;
}

int64_t work_buffer_size(WorkBuffer rule, BitImage image)
{
    if (rule == WORK_MARGIN_ROW)
        return image.bytes_per_row;
    return raster_size(turned_record(image));
}

const char *load_image(const std::string &name, BitImage *image, WorkBuffer rule, Buffer *raster_out, Buffer *work)
{
    FILE *input = std::fopen(name.c_str(), "rb");
    if (input == nullptr)
        return MSG_NOT_FOUND;
    // Linux lets a directory be opened for reading; to the user it is still
    // no image file of that name.
    struct stat info;
    if (fstat(fileno(input), &info) != 0 || S_ISDIR(info.st_mode)) {
        std::fclose(input);
        return MSG_NOT_FOUND;
    }
    BitImage read = {0, 0, nullptr, 0};
    int valid = read_header(&read, input);
    if (std::ferror(input)) {
        std::fclose(input);
        return MSG_CANNOT_READ;
    }
    if (!valid) {
        std::fclose(input);
        return MSG_NOT_BIT_IMAGE;
    }
    Buffer extra = allocate_buffer(work_buffer_size(rule, read));
    Buffer raster = {nullptr, raster_size(read), nullptr, 0};
    const char *failure = extra.bytes == nullptr ? MSG_NO_MEMORY : fetch_raster(input, info, name, &raster);
    std::fclose(input);
    if (failure != nullptr) {
        release_buffer(raster);
        release_buffer(extra);
        return failure;
    }
    read.bits = raster.bytes;
    *image = read;
    *raster_out = raster;
    *work = extra;
    return nullptr;
}
