// Writing an output: the facts of its name gathered once, the way to write
// it chosen from them (output_choice.cpp), then the bytes written that way
// (output.h). The library's own file handling: tools reach it through
// output.h, and the temporary file itself is cleanup.cpp's.
#include "bitimage/output.h"

#include "bitimage/internal.h"
#include "bitimage/load.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Large pieces go straight to the file, in chunks of this size at most.
const int64_t WRITE_CHUNK = 1 << 20;

// Flags that say how a file is kept rather than who may change it, and that
// its owner may set; append-only and immutable files are never opened for
// writing, so never get this far.
const int KEPT_FLAGS = FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_SYNC_FL |
                       FS_NOTAIL_FL;

void close_if_open(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// The magic number of the file system `fd` is on, as the unsigned 32 bits
// the headers give it: f_type is a signed word, of 32 bits on some
// architectures, so a magic past INT_MAX reads as negative there.
uint32_t file_system_of(int fd)
{
    struct statfs about;
    return fstatfs(fd, &about) == 0 ? static_cast<uint32_t>(about.f_type) : 0;
}

// Which of `wanted` the statx attributes of `fd` (a folder the user cannot
// read too) say it has; `about` gets the rest.
uint64_t attributes_of(int fd, uint64_t wanted, struct statx *about)
{
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, about) != 0)
        *about = {};
    return about->stx_attributes_mask & about->stx_attributes & wanted;
}

// The file's extended attributes' names, each ending in a NUL, in `names`
// (XATTR_LIST_MAX + 1 bytes): their length, none where the file system
// keeps none, or -1.
ssize_t list_names(int fd, char *names)
{
    ssize_t size = flistxattr(fd, names, XATTR_LIST_MAX);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS))
        return 0;
    names[size > 0 ? size : 0] = '\0';
    return size;
}

// The attributes that decide who may read and write a file beyond its owner
// and mode: security.* and trusted.* are the system's to set.
int is_copied(const char *name)
{
    return std::strcmp(name, "system.posix_acl_access") == 0 || std::strncmp(name, "user.", 5) == 0;
}

// Gives the file `to` the ACL, user.* attributes and flags of the file
// `from` in place of its own, which go first (an ACL inherited from the
// folder), so that what is given finds the room it had; with `to` -1, only
// reads them. 0, or the errno of the first that failed. No list or value is
// longer than the kernel's limits, so nothing allocates.
int copy_attributes(int from, int to)
{
    static char names[XATTR_LIST_MAX + 1], value[XATTR_SIZE_MAX];
    ssize_t size = to < 0 ? 0 : list_names(to, names);
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (is_copied(names + at) && fremovexattr(to, names + at) != 0 && errno != ENODATA)
            return errno;
    size = size < 0 ? size : list_names(from, names);
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        ssize_t length = is_copied(names + at) ? fgetxattr(from, names + at, value, sizeof value) : -2;
        if (length == -1 || (length >= 0 && to >= 0 && fsetxattr(to, names + at, value, length, 0) != 0))
            return errno;
    }
    // Only a file system that keeps no flags has none to give.
    int kept = 0, flags = 0;
    if (size < 0 || (ioctl(from, FS_IOC_GETFLAGS, &kept) != 0 && errno != ENOTTY && errno != ENOTSUP &&
                     errno != ENOSYS && errno != EINVAL))
        return errno;
    kept &= KEPT_FLAGS;
    if (to < 0 || (ioctl(to, FS_IOC_GETFLAGS, &flags) != 0 && kept == 0) || (flags & KEPT_FLAGS) == kept)
        return 0;
    flags = (flags & ~KEPT_FLAGS) | kept;
    return ioctl(to, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
}

// Gives the new file on `fd` what the old one on `old_fd` has: owner and
// group, attributes, and the permission bits last. 0, or an errno.
int give_attributes(int fd, int old_fd, const struct stat &old)
{
    int error = fchown(fd, old.st_uid, old.st_gid) != 0 ? errno : copy_attributes(old_fd, fd);
    return error != 0 ? error : fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

// How the kernel protects planted files or FIFOs (fs.protected_regular,
// fs.protected_fifos): 0 not at all, 1 in sticky folders anybody may write,
// 2 in those a group may write too; 2 where /proc cannot tell.
int protection_of(int fifo)
{
    char level = '2';
    int fd = open(fifo ? "/proc/sys/fs/protected_fifos" : "/proc/sys/fs/protected_regular", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && read(fd, &level, 1) != 1)
        level = '2';
    close_if_open(&fd);
    return level >= '0' && level <= '2' ? level - '0' : 2;
}

// The descriptor of the run's own, open for writing, that the entry `base`
// of `folder` is, when that folder is this process's /proc/self/fd; or -1.
// The kernel reopens the file behind such an entry instead of telling
// which descriptor it was.
int own_descriptor(int folder, const char *base)
{
    struct stat there, own;
    size_t digits = std::strlen(base);
    if (digits == 0 || digits > 9 || std::strspn(base, "0123456789") != digits ||
        file_system_of(folder) != PROC_SUPER_MAGIC || fstat(folder, &there) != 0 ||
        !((stat("/proc/self/fd", &own) == 0 && same_file(there, own)) ||
          (stat("/proc/thread-self/fd", &own) == 0 && same_file(there, own))))
        return -1;
    int descriptor = std::atoi(base), flags = fcntl(descriptor, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY ? descriptor : -1;
}

// Follows `name` to the entry it stands for, as the kernel's open would:
// one link at a time, each target taken from the folder that holds the
// link, so that no path is ever longer than the name or a link's target
// and no /proc is needed. That entry's folder, held, with its name in
// `base`; -1 where a folder on the way cannot be opened, a name is no
// entry (".", "..", too long), or the links go on past the 40 the kernel
// follows. Where the name leads to a descriptor of the run's own, `own`;
// how many links it went through, `links`.
int resolve(const char *name, char (&base)[NAME_MAX + 1], int *own, int *links)
{
    char path[PATH_MAX];
    if (std::strlen(name) >= sizeof path)
        return -1;
    std::strcpy(path, name);
    for (int at = (*links = 0, AT_FDCWD);; ++*links) {
        char *slash = std::strrchr(path, '/');
        const char *last = slash == nullptr ? path : slash + 1;
        const char *folder = slash == nullptr ? "." : slash == path ? "/" : path;
        if (slash != nullptr && slash != path)
            *slash = '\0';
        int entry = last[0] != '\0' && std::strcmp(last, ".") != 0 && std::strcmp(last, "..") != 0 &&
                    std::strlen(last) < sizeof base;
        int held = entry ? openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        close_if_open(&at);
        if (held < 0)
            return -1;
        std::strcpy(base, last);
        *own = own_descriptor(held, base);
        ssize_t length = *own >= 0 ? -1 : readlinkat(held, base, path, sizeof path - 1);
        if (length < 0)
            return held;
        if (*links == 40) {
            close(held);
            return -1;
        }
        path[length] = '\0';
        at = held;
    }
}

void close_place(OutputPlace *place)
{
    close_if_open(&place->target_fd);
    close_if_open(&place->folder_fd);
}

// How a look at the name went: RACED when its entry changed between the
// look and the user's open, and the facts are to be gathered afresh.
enum Look { LOOKED, RACED };

// The facts of the name, with what was opened in `place`: the folder that
// holds its entry, and the file opened for writing. Makes and removes
// nothing.
Look gather_facts(const char *name, OutputPlace *place, OutputFacts *f)
{
    *f = OutputFacts{};
    f->euid = geteuid();
    int own = -1, links = 0;
    place->folder_fd = resolve(name, place->base, &own, &links);
    struct stat there;
    int found = own >= 0 || fstatat(place->folder_fd, place->base, &there, AT_SYMLINK_NOFOLLOW) == 0;
    f->folder_found = place->folder_fd >= 0;
    f->open_refused = !found && errno != ENOENT;
    if (!f->folder_found || f->open_refused)
        return LOOKED;
    struct statx folder;
    f->folder_append_only = attributes_of(place->folder_fd, STATX_ATTR_APPEND, &folder) != 0;
    // The kernel keeps an open with O_CREAT from another user's file or FIFO
    // in a sticky folder that others may write. The open here has no O_CREAT,
    // so that it can make nothing, and the same protection comes before it:
    // at the kernel's level for the name itself, at its strictest for a file
    // reached through a link or where /proc cannot tell the level, which is
    // stricter than the kernel, as letting nobody in comes first.
    int needed = folder.stx_mode & 0002 ? 1 : folder.stx_mode & 0020 ? 2 : 3;
    f->planted = own < 0 && found && (S_ISREG(there.st_mode) || S_ISFIFO(there.st_mode)) &&
                 (folder.stx_mode & S_ISVTX) && there.st_uid != f->euid && there.st_uid != folder.stx_uid &&
                 (links > 0 ? 2 : protection_of(S_ISFIFO(there.st_mode))) >= needed;
    if (f->planted)
        return LOOKED;
    // A link swapped in at the name itself is never followed (O_NOFOLLOW).
    place->target_fd = open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY | (own < 0 && links == 0 ? O_NOFOLLOW : 0));
    int error = place->target_fd < 0 ? errno : 0;
    // Where the bytes go: reserving room on tmpfs writes zeros into memory
    // first; btrfs may need new room for any byte written over.
    uint32_t kind = file_system_of(place->target_fd >= 0 ? place->target_fd : place->folder_fd);
    f->reserving_fills = kind == TMPFS_MAGIC || kind == RAMFS_MAGIC;
    f->copies_on_write = kind == BTRFS_SUPER_MAGIC;
    if (place->target_fd < 0) {
        f->open_refused = found || error != ENOENT;
        return found && error == ENOENT ? RACED : LOOKED;
    }
    // Written through the caller's own descriptor, the bytes land at its
    // offset, after what the caller wrote there and before what it writes
    // next; the reopened file would start at its first byte.
    if (own >= 0) {
        close_if_open(&place->target_fd);
        place->target_fd = fcntl(own, F_DUPFD_CLOEXEC, 3);
        f->open_refused = place->target_fd < 0;
        f->own_descriptor = 1;
        return LOOKED;
    }
    struct stat &old = place->old;
    if (fstat(place->target_fd, &old) != 0 || !found || !same_file(old, there))
        return RACED;
    f->kind = S_ISREG(old.st_mode) ? OUTPUT_REGULAR : OUTPUT_OTHER;
    f->owner = old.st_uid;
    struct statx file;
    f->mount_root = attributes_of(place->target_fd, STATX_ATTR_MOUNT_ROOT, &file) != 0;
    f->attributes_readable = f->kind == OUTPUT_REGULAR && copy_attributes(place->target_fd, -1) == 0;
    return LOOKED;
}

// The facts of the name, gathered afresh as often as another run moves it
// on between the looks, as a run started a moment later would.
OutputFacts gather_settled_facts(const char *name, OutputPlace *place)
{
    OutputFacts facts = {};
    Look look = RACED;
    for (int attempt = 0; attempt < 20 && look == RACED; ++attempt) {
        close_place(place);
        look = gather_facts(name, place, &facts);
    }
    facts.open_refused |= look == RACED;
    return facts;
}

// Another file has taken the output's name since it was looked at: the
// name is looked at afresh, and only a file that a run started now would
// replace, in the same folder, is replaced, the temporary file on `held`
// given what that file has. 0, or an errno.
int look_again(Output *out, int held)
{
    OutputPlace now = {-1, -1, {}, {}};
    OutputFacts facts = gather_settled_facts(out->name, &now);
    struct stat was, is;
    int error = EEXIST;
    if (choose_output(facts).mode == OUTPUT_REPLACE && fstat(out->at.folder_fd, &was) == 0 &&
        fstat(now.folder_fd, &is) == 0 && same_file(was, is) && std::strcmp(now.base, out->at.base) == 0) {
        error = give_attributes(held, now.target_fd, now.old);
        error = error == 0 && fsync(held) != 0 ? errno : error;
        out->at.old = now.old;
        out->mode = OUTPUT_REPLACE;
    }
    close_place(&now);
    return error;
}

// Sets the output up the way chosen: BID_OK, or why not, with nothing left
// open.
BidError act(Output *out, const OutputChoice &choice, const char *tool)
{
    out->mode = choice.mode;
    BidError failure = choice.failure;
    int error = 0;
    switch (choice.mode) {
    case OUTPUT_CREATE:
    case OUTPUT_REPLACE:
        error = create_pending_file(out->at.folder_fd, tool, choice.mode == OUTPUT_CREATE ? 0666 : 0600, &out->fd);
        failure = error == ENOSPC || error == EDQUOT ? BID_CANNOT_WRITE : BID_CANNOT_CREATE;
        if (error == 0 && choice.mode == OUTPUT_REPLACE) {
            error = give_attributes(out->fd, out->at.target_fd, out->at.old);
            failure = BID_CANNOT_WRITE;
        }
        if (error == 0) {
            close_if_open(&out->at.target_fd);
            return BID_OK;
        }
        discard_pending_file();
        close_if_open(&out->fd);
        // Refused by the file system or the user's rights, rather than
        // failed: the way chosen for that.
        if (error != EACCES && error != EPERM && error != EROFS && error != EINVAL && error != ENOTSUP &&
            error != ENOSYS && error != ENOTTY)
            break;
        out->mode = choice.fallback;
        failure = choice.fallback_failure;
        if (out->mode != OUTPUT_IN_PLACE)
            break;
        [[fallthrough]];
    case OUTPUT_IN_PLACE:
    case OUTPUT_STREAM:
        out->fd = out->at.target_fd;
        out->at.target_fd = -1;
        return BID_OK;
    case OUTPUT_MAKE:
        out->fd = openat(out->at.folder_fd, out->at.base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (out->fd >= 0)
            return BID_OK;
        failure = errno == ENOSPC || errno == EDQUOT ? BID_CANNOT_WRITE : BID_CANNOT_CREATE;
        break;
    case OUTPUT_REFUSED:
        break;
    }
    out->mode = OUTPUT_REFUSED;
    abort_output(out);
    return failure;
}

BidError write_all(Output *out, const uint8_t *bytes, int64_t size)
{
    while (size > 0) {
        ssize_t done = write(out->fd, bytes, static_cast<size_t>(size < WRITE_CHUNK ? size : WRITE_CHUNK));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)  // a write that wrote nothing failed for want of room
            return record_write_error(out, done < 0 ? errno : ENOSPC);
        bytes += done;
        size -= done;
        out->written += done;
        // A replaced file is synced before its rename; starting the
        // write-back of each chunk now leaves that sync little to wait for.
        if (out->mode == OUTPUT_REPLACE && out->written - out->synced >= WRITE_CHUNK) {
            sync_file_range(out->fd, out->synced, out->written - out->synced, SYNC_FILE_RANGE_WRITE);
            out->synced = out->written;
        }
    }
    return BID_OK;
}

}  // namespace

BidError write_output_pieces(Output *out, struct iovec *pieces, int count)
{
    while (count > 0) {
        ssize_t done = writev(out->fd, pieces, count);
        if (done < 0 && errno == EINTR)
            continue;
        // A write that wrote nothing failed for want of room.
        if (done <= 0)
            return record_write_error(out, done < 0 ? errno : ENOSPC);
        out->written += done;
        count = consume_pieces(&pieces, count, static_cast<size_t>(done));
    }
    return BID_OK;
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
    out->mode = OUTPUT_STREAM;
    out->fd = fd;
    out->at.folder_fd = out->at.target_fd = -1;
}

BidError reserve_output(Output *out, int64_t size)
{
    int replaced = out->mode == OUTPUT_CREATE || out->mode == OUTPUT_REPLACE;
    if (size <= 0 || out->mode == OUTPUT_STREAM)
        return BID_OK;
    // A write past the file size limit would stop midway, by SIGXFSZ or
    // EFBIG, with the file in place torn; it is refused before the first.
    struct rlimit limit;
    int error = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                        static_cast<uint64_t>(size) > static_cast<uint64_t>(limit.rlim_cur)
                    ? EFBIG
                    : 0;
    // Only in place is the room a promise (-1: none needed); a file system
    // with no way to reserve is written all the same.
    while (error == 0 && !(replaced && out->reserving_fills) && fallocate(out->fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
        error = errno == EINTR ? 0 : replaced || errno == EOPNOTSUPP || errno == ENOSYS ? -1 : errno;
    if (error <= 0)
        return BID_OK;
    out->error = error;
    return BID_CANNOT_WRITE;
}

BidError open_output(const char *name, const char *tool, Output *out)
{
    open_stream(-1, out);
    out->name = name;
    OutputFacts facts = gather_settled_facts(name, &out->at);
    out->reserving_fills = facts.reserving_fills;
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
    int written = flush_output(out) == BID_OK, renamed = out->mode == OUTPUT_CREATE || out->mode == OUTPUT_REPLACE;
    if (written && (out->mode == OUTPUT_IN_PLACE || out->mode == OUTPUT_MAKE))
        written = ftruncate(out->fd, out->written) == 0;
    // Replacing an image: its data must be on disk before the name moves, or
    // a crash could leave an empty file where the old image was.
    if (written && out->mode == OUTPUT_REPLACE)
        written = fsync(out->fd) == 0;
    // Kept for a second look, should another file take the name meanwhile.
    int held = written && renamed ? fcntl(out->fd, F_DUPFD_CLOEXEC, 3) : -1;
    if (close(out->fd) != 0 && written) {
        out->error = errno;
        written = 0;
    }
    out->fd = -1;
    // Where nothing stands, or in exchange for the file looked at.
    int error = written && renamed ? EEXIST : 0;
    for (int attempt = 0; attempt < 20 && error == EEXIST; ++attempt) {
        error = place_pending_file(out->at.base, out->mode == OUTPUT_REPLACE ? &out->at.old : nullptr);
        if (error == EEXIST && (held < 0 || look_again(out, held) != 0))
            break;
    }
    close_if_open(&held);
    if (written && error == 0) {
        close_place(&out->at);
        return BID_OK;
    }
    BidError failure = out->failure == BID_CANNOT_READ ? BID_CANNOT_READ : BID_CANNOT_WRITE;
    abort_output(out);
    return failure;
}

void abort_output(Output *out)
{
    if (out->mode == OUTPUT_CREATE || out->mode == OUTPUT_REPLACE)
        discard_pending_file();
    close_if_open(&out->fd);
    close_place(&out->at);
}

BidError start_save(const char *name, BitImage header, const char *tool, LoadedImage *source, Output *out)
{
    BidError failure = open_output(name, tool, out);
    // Where the output can reach the input's file (in place, or through a
    // descriptor to any regular file), it takes its bytes only from this
    // process's own memory, checked to be what the input held.
    struct stat written;
    if (failure == BID_OK && out->mode != OUTPUT_CREATE && out->mode != OUTPUT_REPLACE &&
        fstat(out->fd, &written) == 0 && S_ISREG(written.st_mode))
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
