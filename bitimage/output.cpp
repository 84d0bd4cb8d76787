// Writing an output: its name walked once and its facts gathered
// (output_walk.cpp), the plan chosen from them (output_choice.cpp), then
// the plan followed. Tools reach it through output.h; the temporary file
// itself is cleanup.cpp's.
#include "bitimage/output.h"

#include "bitimage/internal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Large pieces go out in chunks of this size at most.
const int64_t WRITE_CHUNK = 1 << 20;

// Flags that say how a file is kept rather than who may change it, and that
// its owner (root, for data journalling) may set; append-only and immutable
// files never get this far.
const int KEPT_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                       FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL;

// Whether a call on attributes or flags failed because the file system
// keeps none at all.
int keeps_none(int error)
{
    return error == ENOTSUP || error == ENOSYS || error == ENOTTY || error == EINVAL;
}

// The file's extended attributes' names, each ending in a NUL, in `names`:
// their length, or -1 with errno.
ssize_t list_names(int fd, char *names)
{
    ssize_t size = flistxattr(fd, names, XATTR_LIST_MAX);
    names[size > 0 ? size : 0] = '\0';
    return size;
}

// Beyond owner and mode, the ACL and user.* decide who may use a file;
// security.* and trusted.* are the system's to set.
int is_copied(const char *name)
{
    return std::strcmp(name, "system.posix_acl_access") == 0 || std::strncmp(name, "user.", 5) == 0;
}

// Gives `to` the flags of `from` that say how it is kept, read back after,
// since a file system may take a flag it does not keep. As copy_attributes.
int copy_flags(int from, int to)
{
    int kept = 0, flags = 0;
    int to_read = ioctl(to, FS_IOC_GETFLAGS, &flags) == 0, to_error = errno;
    if (ioctl(from, FS_IOC_GETFLAGS, &kept) != 0)
        return !to_read && keeps_none(to_error) && keeps_none(errno) ? 0 : ENOTSUP;
    kept &= KEPT_FLAGS;
    if ((flags & KEPT_FLAGS) == kept)
        return 0;
    flags = (flags & ~KEPT_FLAGS) | kept;
    if (!to_read || ioctl(to, FS_IOC_SETFLAGS, &flags) != 0)
        return to_read ? errno : ENOTSUP;
    return ioctl(to, FS_IOC_GETFLAGS, &flags) == 0 && (flags & KEPT_FLAGS) == kept ? 0 : ENOTSUP;
}

// Gives the file `to` the ACL, user.* attributes and flags of `from` in
// place of its own, which go first (an ACL inherited from the folder) so
// that what is given finds the room it had. The old file's answer that its
// file system keeps none is believed only where the new file, on the same
// file system, is told so too. 0, the errno of one that could not be given,
// or ENOTSUP where one of `from`'s cannot be read.
int copy_attributes(int from, int to)
{
    static char names[XATTR_LIST_MAX + 1], value[XATTR_SIZE_MAX];
    ssize_t size = list_names(to, names);
    int none = size < 0 && keeps_none(errno);
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (is_copied(names + at) && fremovexattr(to, names + at) != 0 && errno != ENODATA)
            return errno;
    if ((size < 0 && !none) || ((size = list_names(from, names)) < 0 && !(none && keeps_none(errno))))
        return ENOTSUP;
    for (ssize_t at = 0, length = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (is_copied(names + at) && ((length = fgetxattr(from, names + at, value, sizeof value)) < 0 ||
                                      fsetxattr(to, names + at, value, static_cast<size_t>(length), 0) != 0))
            return length < 0 ? ENOTSUP : errno;
    return copy_flags(from, to);
}

// Opens what stands at the name for writing as a plain open of the name
// opens it, a FIFO waiting for its reader: through /proc, the very file the
// walk looked at; without /proc by its entry, never through a link, and
// only where that is still the same file. The descriptor, or -1 and errno.
int open_target(const OutputPlace &at)
{
    char path[32];
    struct stat now;
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", at.target);
    int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT && !at.through_descriptor)
        fd = openat(at.folder, at.base, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0 || (fstat(fd, &now) == 0 && same_file(now, at.old)))
        return fd;
    close(fd);
    errno = EEXIST;
    return -1;
}

// Refused by the file system or the user's rights rather than failed: a
// folder that takes no new file, a file that takes no attribute, a rename
// flag or a hard link that the file system does not have. No look can tell
// these beforehand; the plan says what is done instead.
int refused_by_the_system(int error)
{
    return keeps_none(error) || error == EACCES || error == EPERM || error == EROFS;
}

// Makes the plan's temporary file and gives it, where the plan says so,
// all the old file had, read from `old` (open as a plain open opens it):
// 0, or the errno, *failure then saying how it is told.
int make_temporary(Output *out, int old, const char *tool, BidError *failure)
{
    const struct stat &was = out->at.old;
    int error = create_pending_file(out->at.folder, tool, out->plan.temporary_mode, &out->fd);
    if (error != 0 || !out->plan.copy_attributes)
        return error;
    *failure = BID_CANNOT_WRITE;
    error = fchown(out->fd, was.st_uid, was.st_gid) != 0 ? errno : copy_attributes(old, out->fd);
    return error != 0 ? error : fchmod(out->fd, was.st_mode & 07777) == 0 ? 0 : errno;
}

BidError write_all(Output *out, const uint8_t *bytes, int64_t size)
{
    for (int64_t at = 0; at < size; at += WRITE_CHUNK) {
        struct iovec chunk = {const_cast<uint8_t *>(bytes + at), static_cast<size_t>(std::min(size - at, WRITE_CHUNK))};
        if (write_output_pieces(out, &chunk, 1) != BID_OK)
            return out->failure;
        // A file synced before it is placed: the write-back of each chunk
        // started now leaves that sync little to wait for.
        if (out->plan.sync && out->written - out->synced >= WRITE_CHUNK) {
            sync_file_range(out->fd, out->synced, out->written - out->synced, SYNC_FILE_RANGE_WRITE);
            out->synced = out->written;
        }
    }
    return BID_OK;
}

}  // namespace

// Gathers, chooses once, then opens where the bytes go as the choice says,
// its fallback taken only where the temporary file is refused (output.h);
// on a failure nothing is left open or made.
BidError open_output(const char *name, const char *tool, Output *out)
{
    open_stream(-1, out);
    OutputPlace *at = &out->at;
    OutputChoice choice = choose_output(gather_facts(name, at));
    const OutputPlan &plan = out->plan = choice.plan;
    BidError failure = plan.open == OPEN_NOTHING ? plan.failure : BID_CANNOT_CREATE;
    int old = -1, error = plan.open == OPEN_NOTHING ? -1 : 0;
    if (plan.open == OPEN_TARGET || plan.copy_attributes)
        error = (old = open_target(*at)) < 0 ? errno : 0;
    if (error == 0 && plan.open == OPEN_TEMPORARY &&
        refused_by_the_system(error = make_temporary(out, old, tool, &failure))) {
        discard_pending_file();
        close_if_open(&out->fd);
        out->plan = choice.fallback;
        failure = plan.open == OPEN_NOTHING ? plan.failure : BID_CANNOT_CREATE;
        error = plan.open == OPEN_NOTHING ? -1 : 0;
    }
    if (error == 0 && plan.open == OPEN_TARGET)
        std::swap(out->fd, old);
    if (error == 0 && plan.open == OPEN_DUP && (out->fd = fcntl(at->own, F_DUPFD_CLOEXEC, 3)) < 0)
        error = errno;
    if (error == 0 && plan.open == OPEN_MADE &&
        (out->fd = openat(at->folder, at->base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                            static_cast<mode_t>(plan.temporary_mode))) < 0)
        error = errno;
    close_if_open(&old);
    if (error == 0)
        return BID_OK;
    abort_output(out);
    return error == ENOSPC || error == EDQUOT ? BID_CANNOT_WRITE : failure;
}

int write_fully(int fd, struct iovec **pieces, int count, int64_t *written)
{
    while (count > 0) {
        // One piece goes as a plain write, as tracing and fault tests see it.
        ssize_t done = count == 1 ? write(fd, (*pieces)->iov_base, (*pieces)->iov_len) : writev(fd, *pieces, count);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)  // a write that wrote nothing failed for want of room
            return done < 0 ? errno : ENOSPC;
        *written += done;
        count = consume_pieces(pieces, count, static_cast<size_t>(done));
    }
    return 0;
}

BidError write_output_pieces(Output *out, struct iovec *pieces, int count)
{
    int error = write_fully(out->fd, &pieces, count, &out->written);
    return error == 0 ? BID_OK : record_write_error(out, error);
}

int consume_pieces(struct iovec **pieces, int count, size_t done)
{
    for (; count > 0 && done >= (*pieces)->iov_len; ++*pieces, --count)
        done -= (*pieces)->iov_len;
    if (count > 0) {
        (*pieces)->iov_base = static_cast<uint8_t *>((*pieces)->iov_base) + done;
        (*pieces)->iov_len -= done;
    }
    return count;
}

void open_stream(int fd, Output *out)
{
    std::memset(static_cast<void *>(out), 0, offsetof(Output, buffer));
    out->plan.mode = OUTPUT_STREAM;
    out->plan.open = OPEN_DUP;
    out->fd = fd;
    out->at.folder = out->at.target = out->at.own = -1;
}

BidError reserve_output(Output *out, int64_t size)
{
    // A write past the file size limit would stop midway, by SIGXFSZ or
    // EFBIG, with a file in place torn; it is refused before the first.
    struct rlimit limit;
    OutputRoom room = size > 0 ? out->plan.room : ROOM_NONE;
    int error = room != ROOM_NONE && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                        static_cast<uint64_t>(size) > static_cast<uint64_t>(limit.rlim_cur)
                    ? EFBIG
                    : 0;
    // Only a promise fails the run (-1: none needed); a file system with no
    // way to reserve is written all the same.
    while (error == 0 && room >= ROOM_HINTED && fallocate(out->fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
        error = errno == EINTR ? 0 : room == ROOM_HINTED || errno == EOPNOTSUPP || errno == ENOSYS ? -1 : errno;
    return error <= 0 ? BID_OK : record_write_error(out, error);
}

BidError flush_output(Output *out)
{
    int used = out->used;
    out->used = 0;
    return out->failure != BID_OK ? out->failure : write_all(out, out->buffer, used);
}

BidError write_output(Output *out, const void *bytes, int64_t size)
{
    if (out->failure != BID_OK)
        return out->failure;
    if (size < OUTPUT_BUFFER - out->used) {
        std::memcpy(out->buffer + out->used, bytes, static_cast<size_t>(size));
        out->used += static_cast<int>(size);
        return BID_OK;
    }
    BidError flushed = flush_output(out);
    return flushed != BID_OK ? flushed : write_all(out, static_cast<const uint8_t *>(bytes), size);
}

BidError commit_output(Output *out)
{
    const OutputPlan &plan = out->plan;
    int written = flush_output(out) == BID_OK && (!plan.cut || ftruncate(out->fd, out->written) == 0);
    // Data on disk before the name moves, or a crash could leave an empty
    // file where the old image was.
    written = written && (!plan.sync || fsync(out->fd) == 0);
    if (close(out->fd) != 0 && written)
        out->error = errno, written = 0;
    out->fd = -1;
    // Each way of placing the plan gives, while the file system refuses the one before.
    int error = 0;
    for (int i = 0; written && i < 3 && plan.placing[i] != PLACE_NONE; ++i)
        if (!refused_by_the_system(
                error = place_pending_file(out->at.base, plan.placing[i], out->at.target >= 0 ? &out->at.old : nullptr)))
            break;
    BidError failure = written && error == 0 ? BID_OK : out->failure == BID_CANNOT_READ ? BID_CANNOT_READ : BID_CANNOT_WRITE;
    abort_output(out);
    return failure;
}

void abort_output(Output *out)
{
    discard_pending_file();
    close_if_open(&out->fd);
    close_if_open(&out->at.target);
    close_if_open(&out->at.folder);
}

BidError start_save(const char *name, BitImage header, const char *tool, LoadedImage *source, Output *out)
{
    BidError failure = open_output(name, tool, out);
    // Where the output can reach the input's file (in place, or through a
    // descriptor to a regular file), it takes its bytes only from this
    // process's own memory, checked to be what the input held.
    if (failure == BID_OK && out->plan.detach_input)
        failure = detach_input(source);
    failure = failure == BID_OK ? reserve_output(out, HEADER_SIZE + raster_size(header)) : failure;
    if (failure != BID_OK) {
        abort_output(out);
        return failure;
    }
    char text[HEADER_SIZE + 1];
    format_header(header, text);
    return write_output(out, text, HEADER_SIZE);
}

BidError finish_save(Output *out, LoadedImage *source)
{
    // The image is what the input held only if nothing changed it meanwhile.
    if (out->failure != BID_OK || input_unchanged(*source))
        return commit_output(out);
    abort_output(out);
    return BID_CANNOT_READ;
}

BidError save_image(const char *name, BitImage header, const Piece *pieces, int count, const char *tool,
                    LoadedImage *source)
{
    // Static, not on the stack: its 64 KiB buffer would take most of a
    // small stack limit, and the run would end by SIGSEGV, not a diagnostic.
    static Output out;
    BidError started = start_save(name, header, tool, source, &out);
    for (const Piece *piece = pieces; started == BID_OK && piece < pieces + count; ++piece)
        for (int32_t copy = 0; copy < piece->times; ++copy)
            write_output(&out, piece->start, static_cast<int64_t>(piece->rows) * header.bytes_per_row);
    return started == BID_OK ? finish_save(&out, source) : started;
}

BidError record_write_error(Output *out, int error)
{
    // EFAULT: the kernel could not read the bytes to be written, an input
    // mapping whose file was cut short under it.
    out->failure = error == EFAULT ? BID_CANNOT_READ : BID_CANNOT_WRITE;
    out->error = error;
    return out->failure;
}
