// Writing an output: the facts of its name gathered once, the way to write
// it chosen from them (output_choice.cpp), then the bytes written that way
// (output.h). The library's own file handling: tools reach it through
// output.h, and the temporary file itself is cleanup.cpp's.
#include "bitimage/output.h"

#include "bitimage/internal.h"
#include "bitimage/load.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

const char ACL_ACCESS[] = "system.posix_acl_access";
const char ACL_DEFAULT[] = "system.posix_acl_default";

void close_if_open(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

int same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Bytes from malloc that grow as they are added to. `lacking` once the
// system refused memory; they then grow no more, and the caller reports
// BID_NO_MEMORY.
struct Bytes {
    char *data;
    size_t size, room;
    int lacking;
};

// Room for `count` (> 0) more bytes at the end, counted in `size` at once:
// where they go, or null when memory lacks.
char *grow(Bytes *bytes, size_t count)
{
    if (bytes->lacking)
        return nullptr;
    if (count > bytes->room - bytes->size) {
        size_t room = bytes->room > 128 ? bytes->room : 128;
        while (room - bytes->size < count && room <= SIZE_MAX / 2)
            room *= 2;
        char *data = room - bytes->size < count ? nullptr : static_cast<char *>(std::realloc(bytes->data, room));
        if (data == nullptr) {
            bytes->lacking = 1;
            return nullptr;
        }
        bytes->data = data;
        bytes->room = room;
    }
    char *at = bytes->data + bytes->size;
    bytes->size += count;
    return at;
}

void release_bytes(Bytes *bytes)
{
    std::free(bytes->data);
    *bytes = Bytes{};
}

// What decides who may read and write a file, beyond its owner and mode.
struct Attributes {
    Bytes entries;  // the ACL and user.* attributes, each as its
                    // NUL-terminated name, its value's length (a uint64_t)
                    // and its value
    int has_acl;
    int flags;  // of KEPT_FLAGS
    int readable;
};

Attributes read_attributes(int fd)
{
    Attributes kept = {{}, 0, 0, 1};
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
        kept.flags = flags & KEPT_FLAGS;
    ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
        kept.readable = errno == ENOTSUP || errno == ENOSYS;
        return kept;
    }
    // One byte more, for the NUL that ends the list however long it is; a
    // list grown since the first look fails the second and counts as
    // unreadable.
    Bytes list = {};
    char *names = grow(&list, static_cast<size_t>(size) + 1);
    if (names == nullptr) {
        kept.entries.lacking = 1;
        return kept;
    }
    size = flistxattr(fd, names, static_cast<size_t>(size));
    if (size < 0) {
        kept.readable = 0;
        release_bytes(&list);
        return kept;
    }
    names[size] = '\0';
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char *name = names + at;
        if (std::strcmp(name, ACL_ACCESS) != 0 && std::strncmp(name, "user.", 5) != 0)
            continue;  // security.* and trusted.* are the system's to set
        ssize_t length = fgetxattr(fd, name, nullptr, 0);
        uint64_t value_size = length > 0 ? static_cast<uint64_t>(length) : 0;
        size_t name_size = std::strlen(name) + 1;
        char *entry = grow(&kept.entries, name_size + sizeof value_size + value_size);
        if (entry == nullptr)
            break;
        std::memcpy(entry, name, name_size);
        std::memcpy(entry + name_size, &value_size, sizeof value_size);
        if (length < 0 || fgetxattr(fd, name, entry + name_size + sizeof value_size, value_size) != length) {
            kept.readable = 0;
            break;
        }
        kept.has_acl |= std::strcmp(name, ACL_ACCESS) == 0;
    }
    release_bytes(&list);
    return kept;
}

// What a refusal to set an attribute means for the choice.
TempState setting_failed(int error)
{
    if (error == ENOSPC || error == EDQUOT)
        return TEMP_NO_SPACE;
    if (error == EPERM || error == EACCES || error == EINVAL || error == ENOTSUP || error == ENOSYS ||
        error == ENOTTY || error == EROFS)
        return TEMP_NOT_KEPT;
    return TEMP_SET_FAILED;
}

// Gives the new file on `fd` what the old one had: owner and group, ACL and
// user.* attributes, flags, and the permission bits last, as they were.
TempState give_attributes(int fd, const struct stat &old, const Attributes &kept)
{
    if (fchown(fd, old.st_uid, old.st_gid) != 0)
        return setting_failed(errno);
    for (size_t at = 0; at < kept.entries.size;) {
        const char *name = kept.entries.data + at;
        at += std::strlen(name) + 1;
        uint64_t length;
        std::memcpy(&length, kept.entries.data + at, sizeof length);
        at += sizeof length;
        if (fsetxattr(fd, name, kept.entries.data + at, length, 0) != 0)
            return setting_failed(errno);
        at += length;
    }
    // An ACL inherited from the folder is not the old file's.
    if (!kept.has_acl && fremovexattr(fd, ACL_ACCESS) != 0 && errno != ENODATA && errno != ENOTSUP)
        return setting_failed(errno);
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & KEPT_FLAGS) != kept.flags) {
        flags = (flags & ~KEPT_FLAGS) | kept.flags;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            return setting_failed(errno);
    } else if (kept.flags != 0 && (flags & KEPT_FLAGS) != kept.flags) {
        return TEMP_NOT_KEPT;
    }
    if (fchmod(fd, old.st_mode & 07777) != 0)
        return setting_failed(errno);
    return TEMP_READY;
}

// Makes the `size` bytes of a folder's default ACL (a 4-byte version, then
// entries of a 2-byte tag, 2-byte permissions and a 4-byte id) the access
// ACL that a file made with `mode` gets there, as the kernel makes it: the
// owner's and others' entries, and the mask (the group's entry where there
// is none), limited by the mode's bits. 0 when they are no ACL, and then
// of no use.
int make_inherited_acl(char *acl, size_t size, mode_t mode)
{
    const size_t HEAD = 4, ENTRY = 8;
    const unsigned USER_OBJ = 0x01, GROUP_OBJ = 0x04, MASK = 0x10, OTHER = 0x20;
    if (size < HEAD + ENTRY || (size - HEAD) % ENTRY != 0 || std::memcmp(acl, "\2\0\0\0", HEAD) != 0)
        return 0;
    auto limit = [acl](size_t at, unsigned bits) { acl[at + 2] = static_cast<char>(acl[at + 2] & bits); };
    size_t group = 0, mask = 0;
    for (size_t at = HEAD; at < size; at += ENTRY) {
        unsigned tag = static_cast<uint8_t>(acl[at]) | static_cast<uint8_t>(acl[at + 1]) << 8;
        if (tag == USER_OBJ)
            limit(at, mode >> 6 & 7);
        else if (tag == OTHER)
            limit(at, mode & 7);
        else if (tag == GROUP_OBJ)
            group = at;
        else if (tag == MASK)
            mask = at;
    }
    if (group == 0)
        return 0;
    limit(mask != 0 ? mask : group, mode >> 3 & 7);
    return 1;
}

// The default ACL of the folder, none (no bytes) when it has none.
// Attributes cannot be read through a path-only descriptor: the folder is
// opened for reading, or, where the user may not read it, reached through
// /proc.
Bytes read_default_acl(int folder)
{
    int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char through[32];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", folder);
    Bytes value = {};
    // Most ACLs fit the first guess; no value is longer than XATTR_SIZE_MAX.
    for (size_t room = 256; room <= XATTR_SIZE_MAX; room *= 16) {
        value.size = 0;
        char *into = grow(&value, room);
        if (into == nullptr)
            break;
        ssize_t size = readable >= 0 ? fgetxattr(readable, ACL_DEFAULT, into, room)
                                     : getxattr(through, ACL_DEFAULT, into, room);
        value.size = size > 0 ? static_cast<size_t>(size) : 0;
        if (size >= 0 || errno != ERANGE)
            break;
    }
    close_if_open(&readable);
    return value;
}

// Gives a new file what a plain open(name, O_CREAT, 0666) would have given
// it: the folder's default ACL limited by 0666 where there is one (the
// umask then does not apply), else 0666 less the umask.
TempState give_new_mode(int fd, int folder)
{
    Bytes acl = read_default_acl(folder);
    TempState given = TEMP_NO_MEMORY;
    if (!acl.lacking && make_inherited_acl(acl.data, acl.size, 0666)) {
        given = fsetxattr(fd, ACL_ACCESS, acl.data, acl.size, 0) == 0 ? TEMP_READY : setting_failed(errno);
    } else if (!acl.lacking) {
        mode_t mask = umask(0);
        umask(mask);
        given = fchmod(fd, 0666 & ~mask) == 0 ? TEMP_READY : setting_failed(errno);
    }
    release_bytes(&acl);
    return given;
}

// Splits `path` into its folder, copied to `folder`, and its last name,
// `base`, a part of `path`; 0 when the folder is too long for any call to
// take.
int split_path(const char *path, char (&folder)[PATH_MAX], const char **base)
{
    const char *slash = std::strrchr(path, '/');
    *base = slash == nullptr ? path : slash + 1;
    if (slash == nullptr || slash == path) {
        std::strcpy(folder, slash == nullptr ? "." : "/");
        return 1;
    }
    size_t length = static_cast<size_t>(slash - path);
    if (length >= sizeof folder)
        return 0;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return 1;
}

// Opens the folder of `path` and keeps the name in it; 0 when there is no
// such folder or no name.
int open_folder_of(const char *path, Output *out)
{
    char folder[PATH_MAX];
    const char *base;
    if (!split_path(path, folder, &base) || std::strlen(base) >= sizeof out->base)
        return 0;
    std::strcpy(out->base, base);
    out->folder_fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out->folder_fd >= 0 && base[0] != '\0' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0)
        return 1;
    close_if_open(&out->folder_fd);
    return 0;
}

// Holds the folder of the file open as `info` and checks that its entry is
// that very file, so that a rename there replaces what a write through the
// name reached. The kernel has walked every link already; when the name is
// itself a link, or its entry is no longer the file, the path without
// links comes from realpath, which needs no /proc.
enum FolderMatch {
    FOLDER_HELD,     // the folder held, its entry the file
    FOLDER_UNKNOWN,  // the folder cannot be found or checked
    FOLDER_RACED,    // the entry there is another file by now
};
FolderMatch locate_in_folder(const char *name, const struct stat &link, const struct stat &info, Output *out)
{
    // realpath's own buffer, since the path without links may be longer
    // than PATH_MAX even where its folder is not.
    char *real = nullptr;
    if (S_ISLNK(link.st_mode) || !same_file(link, info)) {
        real = realpath(name, nullptr);
        if (real == nullptr)
            return FOLDER_UNKNOWN;
    }
    int held = open_folder_of(real != nullptr ? real : name, out);
    std::free(real);
    if (!held)
        return FOLDER_UNKNOWN;
    struct stat there;
    if (fstatat(out->folder_fd, out->base, &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, info))
        return FOLDER_HELD;
    close_if_open(&out->folder_fd);
    return FOLDER_RACED;
}

// The descriptor of the run's own, open for writing, that `name` leads to
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, through any chain of links),
// or -1. The kernel resolves the folders on the way; only the last name's
// links are followed here, one at a time, since the kernel reopens the
// file behind such an entry instead of telling which descriptor it was.
int own_descriptor_named(const char *name)
{
    // Each path is a name that opened, or a folder that opened and a link's
    // target, each shorter than PATH_MAX.
    char path[2 * PATH_MAX];
    if (std::strlen(name) >= sizeof path)
        return -1;
    std::strcpy(path, name);
    for (int hop = 0; hop <= 40; ++hop) {
        char folder[PATH_MAX];
        const char *base;
        if (!split_path(path, folder, &base))
            return -1;  // as the open of so long a folder would
        int fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        // Held open, the folder keeps its inode number for the comparison.
        struct statfs kind;
        struct stat there, own, own_thread;
        int in_own = fstatfs(fd, &kind) == 0 && kind.f_type == PROC_SUPER_MAGIC && fstat(fd, &there) == 0 &&
                     ((stat("/proc/self/fd", &own) == 0 && same_file(there, own)) ||
                      (stat("/proc/thread-self/fd", &own_thread) == 0 && same_file(there, own_thread)));
        char target[PATH_MAX];
        ssize_t length = readlinkat(fd, base, target, sizeof target - 1);
        close(fd);
        if (in_own) {
            size_t digits = std::strlen(base);
            if (digits == 0 || digits > 9 || std::strspn(base, "0123456789") != digits)
                return -1;
            int descriptor = std::atoi(base);
            int flags = fcntl(descriptor, F_GETFL);
            return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY ? descriptor : -1;
        }
        if (length < 0)
            return -1;
        target[length] = '\0';
        if (target[0] == '/') {
            std::memcpy(path, target, static_cast<size_t>(length) + 1);
        } else {
            size_t at = std::strlen(folder);
            std::memcpy(path, folder, at);
            path[at] = '/';
            std::memcpy(path + at + 1, target, static_cast<size_t>(length) + 1);
        }
    }
    return -1;
}

// The folder's facts: its sticky bit and owner, and whether it is
// append-only, which statx tells even of a folder the user cannot read.
void read_folder(int folder, OutputFacts *f)
{
    struct statx about;
    if (statx(folder, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &about) != 0) {
        f->folder_found = 0;
        return;
    }
    f->folder_sticky = (about.stx_mode & S_ISVTX) != 0;
    f->folder_owner = about.stx_uid;
    if (about.stx_attributes_mask & STATX_ATTR_APPEND) {
        f->folder_append_only = (about.stx_attributes & STATX_ATTR_APPEND) != 0;
        return;
    }
    int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (readable >= 0 && ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0)
        f->folder_append_only = (flags & FS_APPEND_FL) != 0;
    close_if_open(&readable);
}

int is_mount_root(int fd)
{
    struct statx about;
    return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &about) == 0 &&
           (about.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (about.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// How gathering the facts went.
enum Gathering {
    GATHERED,
    GATHER_RACED,      // the name was given to another file meanwhile
    GATHER_NO_MEMORY,  // the attributes could not be held
};

// The facts of the name, with the output's descriptors left in `out`: the
// file opened for writing, the folder held, and for an existing regular
// file its attributes in `kept` and its status in `info`.
OutputFacts gather_facts(const char *name, Output *out, struct stat *info, Attributes *kept, Gathering *how)
{
    *how = GATHERED;
    OutputFacts f = {};
    f.euid = geteuid();
    f.attributes_readable = 1;
    f.temp = TEMP_UNTRIED;
    struct stat link;
    if (lstat(name, &link) != 0) {
        f.open_refused = errno != ENOENT;
        f.kind = OUTPUT_NEW;
        f.folder_found = !f.open_refused && open_folder_of(name, out);
        if (f.folder_found)
            read_folder(out->folder_fd, &f);
        return f;
    }
    // The user's own open, with O_CREAT so that the kernel's protection of
    // files and FIFOs planted in shared folders applies to it. A link that
    // leads nowhere gets its file made here, and it goes again at once.
    struct stat through;
    int made = S_ISLNK(link.st_mode) && stat(name, &through) != 0 && errno == ENOENT;
    out->target_fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (out->target_fd < 0 || fstat(out->target_fd, info) != 0) {
        close_if_open(&out->target_fd);
        f.open_refused = 1;
        return f;
    }
    // Written through the caller's own descriptor, the bytes land at its
    // offset, after what the caller wrote there and before what it writes
    // next; the reopened file would start at its first byte. Only a link
    // can be one, as every entry of /proc/self/fd is.
    int own = S_ISLNK(link.st_mode) ? own_descriptor_named(name) : -1;
    if (own >= 0) {
        close_if_open(&out->target_fd);
        out->target_fd = fcntl(own, F_DUPFD_CLOEXEC, 3);
        f.open_refused = out->target_fd < 0;
        f.own_descriptor = 1;
        return f;
    }
    if (!S_ISREG(info->st_mode)) {
        f.kind = OUTPUT_OTHER;
        return f;
    }
    f.kind = OUTPUT_REGULAR;
    FolderMatch located = locate_in_folder(name, link, *info, out);
    f.folder_found = located == FOLDER_HELD;
    if (located == FOLDER_RACED)
        *how = GATHER_RACED;
    if (f.folder_found)
        read_folder(out->folder_fd, &f);
    // Where it cannot be removed (an append-only folder), it stays and is
    // written like any file of the user's.
    if (made && f.folder_found && unlinkat(out->folder_fd, out->base, 0) == 0) {
        f.kind = OUTPUT_NEW;
        close_if_open(&out->target_fd);
        return f;
    }
    f.owner = info->st_uid;
    f.mount_root = is_mount_root(out->target_fd);
    *kept = read_attributes(out->target_fd);
    f.attributes_readable = kept->readable;
    if (kept->entries.lacking)
        *how = GATHER_NO_MEMORY;
    return f;
}

// Makes the temporary file and gives it the attributes the output will
// have; what came of it.
TempState make_temp(OutputFacts f, const struct stat &info, const Attributes &kept, const char *tool, Output *out)
{
    TempState made = create_pending_file(out->folder_fd, tool, &out->fd);
    if (made != TEMP_READY)
        return made;
    return f.kind == OUTPUT_REGULAR ? give_attributes(out->fd, info, kept) : give_new_mode(out->fd, out->folder_fd);
}

// Records a write that failed (`done` is what it returned), after which
// nothing more is written.
BidError write_failed(Output *out, int error)
{
    // EFAULT: the kernel could not read the bytes to be written, an input
    // mapping whose file was cut short under it.
    out->failure = error == EFAULT ? BID_CANNOT_READ : BID_CANNOT_WRITE;
    out->error = error;
    return out->failure;
}

// A write that wrote nothing failed for want of room.
int write_error(ssize_t done)
{
    return done < 0 ? errno : ENOSPC;
}

BidError write_all(Output *out, const uint8_t *bytes, int64_t size)
{
    while (size > 0) {
        ssize_t done = write(out->fd, bytes, static_cast<size_t>(size < WRITE_CHUNK ? size : WRITE_CHUNK));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return write_failed(out, write_error(done));
        bytes += done;
        size -= done;
        out->written += done;
        // A replaced file is synced before its rename; starting the
        // write-back of each chunk now leaves that sync little to wait for.
        if (out->replacing && out->written - out->synced >= WRITE_CHUNK) {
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
        if (done <= 0)
            return write_failed(out, write_error(done));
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
    out->mode = OUTPUT_STREAM;
    out->fd = out->target_fd = fd;
    out->folder_fd = -1;
    out->base[0] = '\0';
    out->replacing = 0;
    out->written = 0;
    out->synced = 0;
    out->failure = BID_OK;
    out->error = 0;
    out->used = 0;
}

BidError reserve_output(Output *out, int64_t size)
{
    if (size <= 0 || out->mode == OUTPUT_STREAM)
        return BID_OK;
    // A write past the file size limit would stop midway, by SIGXFSZ or
    // EFBIG, with the file in place torn; it is refused before the first.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(size) > static_cast<uint64_t>(limit.rlim_cur)) {
        out->error = EFBIG;
        return BID_CANNOT_WRITE;
    }
    if (out->mode == OUTPUT_REPLACE) {
        struct statfs where;
        if (fstatfs(out->fd, &where) == 0 && where.f_type != TMPFS_MAGIC && where.f_type != RAMFS_MAGIC)
            fallocate(out->fd, FALLOC_FL_KEEP_SIZE, 0, size);
        return BID_OK;
    }
    int reserved;
    do
        reserved = fallocate(out->fd, FALLOC_FL_KEEP_SIZE, 0, size);
    while (reserved != 0 && errno == EINTR);
    // A file system with no way to reserve is written all the same.
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        out->error = errno;
        return BID_CANNOT_WRITE;
    }
    return BID_OK;
}

BidError open_output(const char *name, const char *tool, Output *out)
{
    open_stream(-1, out);
    struct stat info = {};
    Attributes kept = {{}, 0, 0, 1};
    // Another run replacing the same name can move it on between the open
    // and the look into its folder: the facts are then gathered afresh, as
    // a run started a moment later would.
    Gathering how = GATHERED;
    OutputFacts facts = gather_facts(name, out, &info, &kept, &how);
    for (int attempt = 1; how == GATHER_RACED && attempt < 20; ++attempt) {
        abort_output(out);
        release_bytes(&kept.entries);
        facts = gather_facts(name, out, &info, &kept, &how);
    }
    if (how == GATHER_NO_MEMORY) {
        release_bytes(&kept.entries);
        abort_output(out);
        return BID_NO_MEMORY;
    }
    OutputChoice choice = choose_output(facts);
    if (choice.mode == OUTPUT_NEEDS_TEMP) {
        facts.temp = make_temp(facts, info, kept, tool, out);
        choice = choose_output(facts);
    }
    release_bytes(&kept.entries);
    if (choice.mode != OUTPUT_REPLACE) {
        discard_pending_file();
        close_if_open(&out->fd);
    }
    out->mode = choice.mode;
    switch (choice.mode) {
    case OUTPUT_REPLACE:
        out->replacing = facts.kind == OUTPUT_REGULAR;
        close_if_open(&out->target_fd);
        return BID_OK;
    case OUTPUT_IN_PLACE:
        if (facts.kind == OUTPUT_NEW)
            out->target_fd =
                openat(out->folder_fd, out->base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        out->fd = out->target_fd;
        if (out->fd >= 0)
            return BID_OK;
        choice.failure = BID_CANNOT_CREATE;
        break;
    case OUTPUT_STREAM:
        out->fd = out->target_fd;
        return BID_OK;
    case OUTPUT_REFUSED:
    case OUTPUT_NEEDS_TEMP:
        break;
    }
    out->mode = OUTPUT_REFUSED;
    abort_output(out);
    return choice.failure;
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
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    if (size < OUTPUT_BUFFER - out->used) {
        std::memcpy(out->buffer + out->used, from, static_cast<size_t>(size));
        out->used += static_cast<int>(size);
        return BID_OK;
    }
    BidError flushed = flush_output(out);
    return flushed != BID_OK ? flushed : write_all(out, from, size);
}

BidError commit_output(Output *out)
{
    int written = flush_output(out) == BID_OK;
    if (written && out->mode == OUTPUT_IN_PLACE)
        written = ftruncate(out->fd, out->written) == 0;
    // Replacing an image: its data must be on disk before the name moves, or
    // a crash could leave an empty file where the old image was.
    if (written && out->mode == OUTPUT_REPLACE && out->replacing)
        written = fsync(out->fd) == 0;
    if (out->target_fd == out->fd)
        out->target_fd = -1;
    if (close(out->fd) != 0 && written) {
        out->error = errno;
        written = 0;
    }
    out->fd = -1;
    if (written && out->mode == OUTPUT_REPLACE && rename_pending_file(out->base) != BID_OK)
        written = 0;
    if (written) {
        close_if_open(&out->target_fd);
        close_if_open(&out->folder_fd);
        return BID_OK;
    }
    BidError failure = out->failure == BID_CANNOT_READ ? BID_CANNOT_READ : BID_CANNOT_WRITE;
    abort_output(out);
    return failure;
}

void abort_output(Output *out)
{
    if (out->mode == OUTPUT_REPLACE)
        discard_pending_file();
    if (out->target_fd == out->fd)
        out->target_fd = -1;
    close_if_open(&out->fd);
    close_if_open(&out->target_fd);
    close_if_open(&out->folder_fd);
}

SaveResult start_save(const char *name, BitImage header, const char *tool, LoadedImage *source, Output *out)
{
    BidError opened = open_output(name, tool, out);
    if (opened != BID_OK)
        return SaveResult{opened, 0};
    // Written in place, the output takes its bytes only from this process's
    // own memory, checked to be what the input held: neither another program
    // changing the input nor the output being the input can reach them.
    BidError detached = out->mode == OUTPUT_IN_PLACE ? detach_input(source) : BID_OK;
    if (detached != BID_OK) {
        abort_output(out);
        return SaveResult{detached, detached == BID_CANNOT_READ};
    }
    BidError reserved = reserve_output(out, HEADER_SIZE + raster_size(header));
    if (reserved != BID_OK) {
        abort_output(out);
        return SaveResult{reserved, 0};
    }
    char text[HEADER_SIZE + 1];
    format_header(header, text);
    write_output(out, text, HEADER_SIZE);
    return SaveResult{BID_OK, 0};
}

SaveResult finish_save(Output *out, LoadedImage *source)
{
    // The image is what the input held only if nothing changed it meanwhile.
    if (out->failure == BID_OK && !input_unchanged(*source)) {
        abort_output(out);
        return SaveResult{BID_CANNOT_READ, 1};
    }
    BidError failure = commit_output(out);
    return SaveResult{failure, failure == BID_CANNOT_READ};
}

SaveResult save_image(const char *name, BitImage header, const Piece *pieces, int count, const char *tool,
                      LoadedImage *source)
{
    Output out;
    SaveResult started = start_save(name, header, tool, source, &out);
    if (started.failure != BID_OK)
        return started;
    for (const Piece *piece = pieces; piece < pieces + count; ++piece)
        for (int32_t copy = 0; copy < piece->times; ++copy)
            write_output(&out, piece->start, static_cast<int64_t>(piece->rows) * header.bytes_per_row);
    return finish_save(&out, source);
}

BidError record_write_error(Output *out, int error)
{
    return write_failed(out, error);
}
