// Reading an input whole and the name rule (load.h), with the looks at a
// file's state that output.cpp shares (internal.h). The library's own: a
// tool reaches these through load.h.
#include "bitimage/load.h"

#include "bitimage/internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Below this a raster is read; a large one of a file that holds all of it
// is mapped instead.
const int64_t MAP_THRESHOLD = 1 << 20;

}  // namespace

FileState state_of(const struct stat &info)
{
    return FileState{static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino),
                     static_cast<int64_t>(info.st_size),
                     static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

int unchanged_since(int fd, const FileState &taken)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return 0;
    FileState now = state_of(info);
    // A write moves the modification time, and a cut the size too. The
    // change time is no witness of the bytes: it also moves when a name of
    // the file goes, comes or moves (rm, mv, ln) and when its rights or
    // attributes change, none of which touch a byte. What this cannot see
    // is a writer that puts the modification time back, or one that writes
    // through a shared mapping, which moves no time at all.
    return now.device == taken.device && now.inode == taken.inode && now.size == taken.size &&
           now.modified_ns == taken.modified_ns;
}

int64_t read_fully(int fd, uint8_t *into, int64_t size)
{
    int64_t got = 0;
    while (got < size) {
        size_t chunk = static_cast<size_t>(size - got < (1 << 30) ? size - got : (1 << 30));
        ssize_t done = read(fd, into + got, chunk);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return -1;
        if (done == 0)
            break;
        got += done;
    }
    return got;
}

namespace {

LoadedImage failed(LoadedImage loaded, BidError failure)
{
    release_image(&loaded);
    loaded.failure = failure;
    return loaded;
}

// Maps the raster when the input is a large regular file that holds all
// of it; 0 when it is read instead.
int map_raster(int fd, const struct stat &info, const char *name, int64_t size, LoadedImage *loaded)
{
    int64_t length = HEADER_SIZE + size;
    if (!S_ISREG(info.st_mode) || size < MAP_THRESHOLD || info.st_size < length)
        return 0;
    watch_input_faults(name);
    void *mapping =
        mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapping == MAP_FAILED)
        return 0;
    loaded->raster.mapping = mapping;
    loaded->raster.mapping_length = length;
    loaded->raster.bytes = static_cast<const uint8_t *>(mapping) + HEADER_SIZE;
    loaded->mapped_fd = fd;
    return 1;
}

// The image on `fd`, opened under `name`.
LoadedImage read_image(int fd, const char *name)
{
    LoadedImage loaded = {};
    loaded.mapped_fd = -1;
    struct stat info;
    if (fstat(fd, &info) != 0)
        return failed(loaded, BID_CANNOT_READ);
    // Linux lets a directory be opened for reading; to the user it is still
    // no image file of that name.
    if (S_ISDIR(info.st_mode))
        return failed(loaded, BID_NOT_FOUND);
    loaded.opened = state_of(info);
    unsigned char raw[HEADER_SIZE] = {};  // a short header is judged on zeros
    if (read_fully(fd, raw, HEADER_SIZE) < 0)
        return failed(loaded, BID_CANNOT_READ);
    BitImage image = {0, 0, nullptr, 0};
    if (!parse_header(&image, raw))
        return failed(loaded, BID_NOT_BIT_IMAGE);

    int64_t size = raster_size(image);
    if (size < 0)
        return failed(loaded, BID_NO_MEMORY);
    if (!map_raster(fd, info, name, size, &loaded)) {
        loaded.raster.block = allocate_buffer(size);
        if (loaded.raster.block.bytes == nullptr)
            return failed(loaded, BID_NO_MEMORY);
        loaded.raster.bytes = loaded.raster.block.bytes;
        // A file shorter than its header promises leaves the rest zero; only
        // a real read error is a failure.
        if (read_fully(fd, loaded.raster.block.bytes, size) < 0)
            return failed(loaded, BID_CANNOT_READ);
        if (S_ISREG(info.st_mode) && !unchanged_since(fd, loaded.opened))
            return failed(loaded, BID_CANNOT_READ);
    }
    // The record is the programs' common currency and has writable bits;
    // nothing writes through it, and a mapped raster would refuse.
    image.bits = const_cast<uint8_t *>(loaded.raster.bytes);
    loaded.image = image;
    return loaded;
}

}  // namespace

LoadedImage load_image(const char *name)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        LoadedImage loaded = {};
        loaded.mapped_fd = -1;
        loaded.failure = BID_NOT_FOUND;
        return loaded;
    }
    LoadedImage loaded = read_image(fd, name);
    if (loaded.mapped_fd != fd)
        close(fd);
    return loaded;
}

void release_image(LoadedImage *loaded)
{
    if (loaded->raster.mapping != nullptr)
        munmap(loaded->raster.mapping, static_cast<size_t>(loaded->raster.mapping_length));
    release_buffer(loaded->raster.block);
    if (loaded->mapped_fd >= 0)
        close(loaded->mapped_fd);
    loaded->raster = InputRaster{};
    loaded->mapped_fd = -1;
    loaded->image.bits = nullptr;
}

int input_unchanged(const LoadedImage &loaded)
{
    if (loaded.mapped_fd < 0)
        return 1;
    return unchanged_since(loaded.mapped_fd, loaded.opened);
}

BidError detach_input(LoadedImage *loaded)
{
    if (loaded->raster.mapping == nullptr)
        return BID_OK;
    if (!input_unchanged(*loaded))
        return BID_CANNOT_READ;
    // Copy into anonymous memory, then move that over the file's mapping,
    // so that every pointer into the raster stays valid.
    size_t length = static_cast<size_t>(loaded->raster.mapping_length);
    void *copy = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED)
        return BID_NO_MEMORY;
    std::memcpy(copy, loaded->raster.mapping, length);
    mprotect(copy, length, PROT_READ);
    if (mremap(copy, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, loaded->raster.mapping) == MAP_FAILED) {
        munmap(copy, length);
        return BID_NO_MEMORY;
    }
    close(loaded->mapped_fd);
    loaded->mapped_fd = -1;
    return BID_OK;
}

FileName add_default_extension(const char *argument)
{
    const char EXTENSION[] = ".bid";
    size_t length = std::strlen(argument);
    size_t extra = std::strchr(argument, '.') == nullptr ? sizeof EXTENSION - 1 : 0;
    FileName name = {BID_OK, static_cast<char *>(std::malloc(length + extra + 1))};
    if (name.text == nullptr) {
        name.failure = BID_NO_MEMORY;
        return name;
    }
    std::memcpy(name.text, argument, length);
    std::memcpy(name.text + length, EXTENSION, extra);
    name.text[length + extra] = '\0';
    return name;
}

void release_name(FileName *name)
{
    std::free(name->text);
    name->text = nullptr;
}
