// Raster storage (buffer.h): zero-filled blocks from the heap or, when
// large, from mappings of their own aligned for huge pages. Pure memory
// work, no files, so any tool, test or benchmark may link it.
#include "bitimage/buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

// Below this a block comes from the heap; above it, from its own mapping,
// filled in one call rather than a page fault per page: the band a turn
// writes is 110 pages on an A4 page at 600 dpi, and taking a fault for
// each made the whole run 2 to 4% slower. At a megabyte or more the
// mapping is aligned for huge pages.
const int64_t MAPPED_THRESHOLD = 128 << 10;
const int64_t HUGE_THRESHOLD = 1 << 20;
const int64_t HUGE_PAGE = 2 << 20;

int64_t mapped_length(int64_t size)
{
    if (size < HUGE_THRESHOLD)
        return size;
    return (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
}

}  // namespace

Buffer allocate_buffer(int64_t size)
{
    Buffer buffer = {nullptr, size};
    if (size < 0)
        return buffer;
    if (size < MAPPED_THRESHOLD) {
        // One byte at least, so that an empty raster is still a real block.
        buffer.bytes = static_cast<uint8_t *>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1));
        return buffer;
    }
    // Anonymous mappings are zero-filled. A huge-page one is mapped a huge
    // page longer than needed and trimmed at both ends, which leaves a
    // 2 MiB-aligned block.
    int64_t length = mapped_length(size);
    int64_t slack = size < HUGE_THRESHOLD ? 0 : HUGE_PAGE;
    size_t span = static_cast<size_t>(length + slack);
    void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return buffer;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = start;
    if (slack > 0) {
        aligned = (start + HUGE_PAGE - 1) & ~static_cast<uintptr_t>(HUGE_PAGE - 1);
        if (aligned > start)
            munmap(raw, aligned - start);
        uintptr_t end = aligned + static_cast<uintptr_t>(length);
        if (start + span > end)
            munmap(reinterpret_cast<void *>(end), start + span - end);
    }
    buffer.bytes = reinterpret_cast<uint8_t *>(aligned);
    // Hints only: every caller writes the whole block, so filling it now
    // costs no memory that the run would not take anyway. Kernels before
    // 5.14 refuse the second, and the pages then come one fault at a time.
    if (slack > 0)
        madvise(buffer.bytes, static_cast<size_t>(length), MADV_HUGEPAGE);
    madvise(buffer.bytes, static_cast<size_t>(length), MADV_POPULATE_WRITE);
    return buffer;
}

void release_buffer(Buffer buffer)
{
    if (buffer.bytes == nullptr)
        return;
    if (buffer.size < MAPPED_THRESHOLD)
        std::free(buffer.bytes);
    else
        munmap(buffer.bytes, static_cast<size_t>(mapped_length(buffer.size)));
}
