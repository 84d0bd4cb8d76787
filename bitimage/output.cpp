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

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Large pieces go out in chunks of this size at most.
const int64_t WRITE_CHUNK = 1 << 20;

// Flags that say how a file is kept rather than who may change it, and that
// its owner may set; append-only and immutable files never get this far.
const int KEPT_FLAGS = FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_SYNC_FL |
                       FS_NOTAIL_FL;

// The file's extended attributes' names, each ending in a NUL, in `names`:
// their length, none where the file system keeps none, or -1.
ssize_t list_names(int fd, char *names)
{
    ssize_t size = flistxattr(fd, names, XATTR_LIST_MAX);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS))
        return 0;
    names[size > 0 ? size : 0] = '\0';
    return size;
}

// Beyond owner and mode, the ACL and user.* decide who may use a file;
// security.* and trusted.* are the system's to set.
int is_copied(const char *name)
{
    return std::strcmp(name, "system.posix_acl_access") == 0 || std::strncmp(name, "user.", 5) == 0;
}

// Gives the file `to` the ACL, user.* attributes and flags of `from` in
// place of its own, which go first (an ACL inherited from the folder) so
// that what is given finds the room it had. 0, the errno of one that could
// not be given, or ENOTSUP where one of `from`'s cannot be read.
int copy_attributes(int from, int to)
{
    static char names[XATTR_LIST_MAX + 1], value[XATTR_SIZE_MAX];
    ssize_t size = list_names(to, names);
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (is_copied(names + at) && fremovexattr(to, names + at) != 0 && errno != ENODATA)
            return errno;
    if (size < 0 || (size = list_names(from, names)) < 0)
        return ENOTSUP;
    for (ssize_t at = 0, length = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (is_copied(names + at) && ((length = fgetxattr(from, names + at, value, sizeof value)) < 0 ||
                                      fsetxattr(to, names + at, value, static_cast<size_t>(length), 0) != 0))
            return length < 0 ? ENOTSUP : errno;
    // Only a file system that keeps no flags has none to give.
    int kept = 0, flags = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &kept) != 0 && errno != ENOTTY && errno != ENOTSUP && errno != ENOSYS &&
        errno != EINVAL)
        return ENOTSUP;
    kept &= KEPT_FLAGS;
    if ((ioctl(to, FS_IOC_GETFLAGS, &flags) != 0 && kept == 0) || (flags & KEPT_FLAGS) == kept)
        return 0;
    flags = (flags & ~KEPT_FLAGS) | kept;
    return ioctl(to, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
}

// Opens what stands at the name for writing as a plain open of the name
// opens it, a FIFO waiting for its reader: through /proc, the very file the
// walk looked at; without /proc by its entry, never through a link, and
// only where that is still the same file. 0, or an errno.
int open_target(OutputPlace *at)
{
    char path[32];
    struct stat now;
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", at->target);
    if (at->writable < 0 && (at->writable = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY)) < 0 && errno == ENOENT &&
        !at->through_descriptor)
        at->writable = openat(at->folder, at->base, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (at->writable < 0 || (fstat(at->writable, &now) == 0 && same_file(now, at->old)))
        return at->writable < 0 ? errno : 0;
    close_if_open(&at->writable);
    return EEXIST;
}

// Opens where the bytes go, as `plan` says: 0, or the errno of the step
// that failed, what it made removed and *failure saying how it is told.
int open_as_planned(Output *out, const OutputPlan &plan, const char *tool, BidError *failure)
{
    OutputPlace *at = &out->at;
    const struct stat &old = at->old;
    int error = plan.open == OPEN_NOTHING ? -1 : 0;
    *failure = plan.open == OPEN_NOTHING ? plan.failure : BID_CANNOT_CREATE;
    // The old file's attributes are read from it as a plain open opens it.
    if (plan.open == OPEN_TARGET || plan.copy_attributes)
        error = open_target(at);
    if (plan.open == OPEN_TARGET && error == 0)
        std::swap(out->fd, at->writable);
    if (plan.open == OPEN_TEMPORARY && error == 0)
        error = create_pending_file(at->folder, tool, plan.temporary_mode, &out->fd);
    if (plan.copy_attributes && error == 0) {
        error = fchown(out->fd, old.st_uid, old.st_gid) != 0 ? errno : copy_attributes(at->writable, out->fd);
        error = error != 0 ? error : fchmod(out->fd, old.st_mode & 07777) == 0 ? 0 : errno;
        *failure = BID_CANNOT_WRITE;
    }
    if (plan.open == OPEN_DUP && (out->fd = fcntl(at->own, F_DUPFD_CLOEXEC, 3)) < 0)
        error = errno;
    if (plan.open == OPEN_MADE &&
        (out->fd = openat(at->folder, at->base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                            static_cast<mode_t>(plan.temporary_mode))) < 0)
        error = errno;
    if (error == ENOSPC || error == EDQUOT)
        *failure = BID_CANNOT_WRITE;
    if (error != 0) {
        discard_pending_file();
        close_if_open(&out->fd);
    }
    return error;
}

// Refused by the file system or the user's rights rather than failed: a
// folder that takes no new file, a file that takes no attribute, a rename
// flag or a hard link that the file system does not have. No look can tell
// these beforehand; the plan says what is done instead.
int refused_by_the_system(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == EINVAL || error == ENOTSUP ||
           error == ENOSYS || error == ENOTTY;
}

BidError act(Output *out, const OutputChoice &choice, const char *tool)
{
    BidError failure = BID_OK;
    out->plan = choice.plan;
    int error = open_as_planned(out, out->plan, tool, &failure);
    if (error > 0 && refused_by_the_system(error))
        error = open_as_planned(out, out->plan = choice.fallback, tool, &failure);
    close_if_open(&out->at.writable);
    if (error != 0)
        abort_output(out);
    return error == 0 ? BID_OK : failure;
}

BidError write_all(Output *out, const uint8_t *bytes, int64_t size)
{
    for (int64_t at = 0; at < size; at += WRITE_CHUNK) {
        struct iovec chunk = {const_cast<uint8_t *>(bytes + at),
                              static_cast<size_t>(size - at < WRITE_CHUNK ? size - at : WRITE_CHUNK)};
        struct iovec *pieces = &chunk;
        if (int error = write_fully(out->fd, &pieces, 1, &out->written))
            return record_write_error(out, error);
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
    out->at.folder = out->at.target = out->at.writable = out->at.own = -1;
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
    if (error <= 0)
        return BID_OK;
    out->error = error;
    return BID_CANNOT_WRITE;
}

BidError open_output(const char *name, const char *tool, Output *out)
{
    open_stream(-1, out);
    OutputFacts facts = gather_facts(name, &out->at);
    return act(out, choose_output(facts), tool);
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
    close_if_open(&out->at.writable);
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
    Output out;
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
