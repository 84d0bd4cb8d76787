// Storage for rasters, for the library and any tool, test or benchmark that
// holds one. Allocated blocks are zero-filled; large ones sit on 2 MiB
// boundaries and ask for transparent huge pages, which spares thousands of
// page faults on a 9999 x 9999 image.
#ifndef BITIMAGE_BUFFER_H
#define BITIMAGE_BUFFER_H

#include <cstdint>

struct Buffer {
    uint8_t *bytes;
    int64_t size;
};
// A negative size, or one the system cannot give, leaves `bytes` null.
Buffer allocate_buffer(int64_t size);
void release_buffer(Buffer buffer);

#endif
