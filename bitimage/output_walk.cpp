// The output's name walked once, as the kernel's open walks it for this
// user: each folder held, each link read through a descriptor of the link
// itself (its text and its owner one inode's), the kernel's rules for
// following applied where it applies them. Nothing resolves the name again.
#include "bitimage/internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What statfs sets in f_flags on a nosymfollow mount (ST_NOSYMFOLLOW, which
// older C libraries do not name), and the kernel's MAXSYMLINKS.
const unsigned long MOUNT_NO_SYMLINKS = 0x2000;
const int MOST_LINKS = 40;

// The level of fs.protected_`which`; `strictest` where /proc cannot tell.
int protection(const char *which, int strictest)
{
    char path[40], level = 0;
    std::snprintf(path, sizeof path, "/proc/sys/fs/protected_%s", which);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, &level, 1) != 1 || level < '0' || level > '2')
        level = static_cast<char>('0' + strictest);
    close_if_open(&fd);
    return level - '0';
}

// Where the walk stands, held, and how many links it has followed.
struct Walk {
    int folder;
    int links;
};

int hold(Walk *w, int fd)
{
    if (fd < 0)
        return errno;
    close(w->folder);
    w->folder = fd;
    return 0;
}

int walk(Walk *w, const char *path, OutputPlace *at);

// The descriptor that the entry `name` of `folder` is, where that folder is
// this process's own /proc/self/fd: -2 where it is none the caller gave
// (close-on-exec, as all the library's own are), -1 where it is no such.
int own_descriptor(int folder, const char *name)
{
    struct stat there, own;
    if (std::strspn(name, "0123456789") != std::strlen(name) || std::strlen(name) > 9 || fstat(folder, &there) != 0 ||
        !((stat("/proc/self/fd", &own) == 0 && same_file(there, own)) ||
          (stat("/proc/thread-self/fd", &own) == 0 && same_file(there, own))))
        return -1;
    return fcntl(std::atoi(name), F_GETFD) == 0 ? std::atoi(name) : -2;
}

// Whether fs.protected_symlinks keeps this user, root too, from following
// `link` at the end of a name: another user's link in a sticky folder that
// anybody may write, not the folder owner's.
int protected_link(const Walk &w, const struct stat &link)
{
    struct stat folder;
    return link.st_uid != geteuid() &&
           (fstat(w.folder, &folder) != 0 || ((folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
                                              folder.st_uid != link.st_uid && protection("symlinks", 1) != 0));
}

// Follows the link on `link`, the entry `name` of the walk's folder, as the
// kernel does: never past 40 links, at the end of a name (with `at`) only
// where fs.protected_symlinks lets this user, never on a nosymfollow mount.
// A descriptor's link in /proc, whose text is no path ("pipe:[5]", a deleted
// file's), is taken by the kernel's own jump instead. 0 or an errno; `link`
// is closed.
int follow(Walk *w, int link, const struct stat &info, const char *name, OutputPlace *at)
{
    char text[PATH_MAX];
    struct statfs mount = {};
    int error = w->links++ >= MOST_LINKS                    ? ELOOP
                : at != nullptr && protected_link(*w, info) ? EACCES
                : fstatfs(link, &mount) != 0                ? errno
                : (mount.f_flags & MOUNT_NO_SYMLINKS) != 0  ? ELOOP
                                                            : 0;
    ssize_t length = error != 0 ? 0 : readlinkat(link, "", text, sizeof text);
    error = error != 0 ? error : length < 0 ? errno : length == 0 ? ENOENT : length == sizeof text ? ENAMETOOLONG : 0;
    close(link);
    if (error != 0)
        return error;
    text[length] = '\0';
    if (mount.f_type != PROC_SUPER_MAGIC || (text[0] != '/' && std::strchr(text, ':') == nullptr))
        return walk(w, text, at);
    if (at == nullptr)
        return hold(w, openat(w->folder, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if ((at->own = own_descriptor(w->folder, name)) == -2)
        return EBADF;
    std::strcpy(at->base, name);
    at->through_descriptor = 1;
    at->target = openat(w->folder, name, O_PATH | O_CLOEXEC);
    return at->target < 0 || fstat(at->target, &at->old) != 0 ? errno : 0;
}

// Walks `path` from the walk's folder as the kernel's open walks it: every
// name but the last a folder, a link among them followed as the kernel
// follows one in the middle of a path, where fs.protected_symlinks does not
// reach. With `at`, the last name is the output's: a link there followed by
// the rules for one at the end, then its name and what stands there (if
// anything does) left in `at`. Without, the last is a folder too.
int walk(Walk *w, const char *path, OutputPlace *at)
{
    int error = path[0] == '/' ? hold(w, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) : 0;
    for (const char *from = path + std::strspn(path, "/"); error == 0;) {
        size_t length = std::strcspn(from, "/");
        const char *next = from + length + std::strspn(from + length, "/");
        int last = at != nullptr && *next == '\0';
        char name[NAME_MAX + 1];
        if (length > NAME_MAX)
            return ENAMETOOLONG;
        std::memcpy(name, from, length);
        name[length] = '\0';
        // An end in "/", "." or ".." names no entry but a folder.
        if (last && (from[length] != '\0' || length == 0 || !std::strcmp(name, ".") || !std::strcmp(name, "..")))
            return EISDIR;
        struct stat info;
        int fd = length == 0 ? -1 : openat(w->folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (length == 0 || fd < 0 || fstat(fd, &info) != 0) {
            error = length == 0 ? 0 : errno;
            close_if_open(&fd);
            if (last && error == ENOENT)  // a new name
                std::strcpy(at->base, name);
            return last && error == ENOENT ? 0 : error;
        }
        if (S_ISLNK(info.st_mode)) {
            error = follow(w, fd, info, name, last ? at : nullptr);
        } else if (last) {
            std::strcpy(at->base, name);
            at->target = fd;
            at->old = info;
        } else if (S_ISDIR(info.st_mode)) {
            error = hold(w, fd);
        } else {
            close(fd);
            error = ENOTDIR;
        }
        if (last)
            return error;
        from = next;
    }
    return error;
}

// Walks `name` to the entry it stands for and what stands there, links at
// its end followed by their rules: 0 with `at` filled, or the errno of a
// walk that the kernel's open would fail too, or of a look that failed.
int find_place(const char *name, OutputPlace *at)
{
    Walk w = {open(".", O_PATH | O_DIRECTORY | O_CLOEXEC), 0};
    int error = w.folder < 0 ? errno : std::strlen(name) >= PATH_MAX ? ENAMETOOLONG : walk(&w, name, at);
    at->folder = w.folder;
    return error;
}

// Whether the statx attributes `about` show `wanted`.
int has(const struct statx &about, uint64_t wanted)
{
    return (about.stx_attributes_mask & about.stx_attributes & wanted) != 0;
}

// Whether the kernel keeps an open with O_CREAT from what the walk found:
// another user's file or FIFO in a sticky folder that others (level 1) or
// its group (2) may write, not the folder owner's.
int is_planted(const OutputPlace &at, const struct stat &folder)
{
    const struct stat &old = at.old;
    int needed = folder.st_mode & S_IWOTH ? 1 : folder.st_mode & S_IWGRP ? 2 : 3;
    return at.target >= 0 && !at.through_descriptor && (S_ISREG(old.st_mode) || S_ISFIFO(old.st_mode)) &&
           (folder.st_mode & S_ISVTX) && old.st_uid != geteuid() && old.st_uid != folder.st_uid &&
           protection(S_ISFIFO(old.st_mode) ? "fifos" : "regular", 2) >= needed;
}

}  // namespace

void close_if_open(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

OutputFacts gather_facts(const char *name, OutputPlace *at)
{
    OutputFacts f = {};
    f.euid = geteuid();
    if ((f.refused = find_place(name, at)) != 0)
        return f;
    int found = at->target >= 0, flags = at->own >= 0 ? fcntl(at->own, F_GETFL) : -1;
    struct stat folder;
    struct statx attributes[2] = {};
    struct statfs where;
    // Written through the caller's own descriptor, the bytes land at its
    // offset, between what the caller writes before and after; one open only
    // for reading is reopened, as a plain open of the name reopens it.
    f.own_descriptor = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
    // Each fact is what one of these calls proved: where one fails, nothing
    // is guessed (a folder's mode of 0 would pass for no sticky folder), and
    // the output is refused; so is a descriptor of the caller's that the
    // user's own open of its name would not reopen (another user's pipe or
    // file, handed down).
    if (fstat(at->folder, &folder) != 0 || fstatfs(found ? at->target : at->folder, &where) != 0 ||
        statx(at->folder, "", AT_EMPTY_PATH, STATX_MODE, &attributes[0]) != 0 ||
        (found && statx(at->target, "", AT_EMPTY_PATH, STATX_MODE, &attributes[1]) != 0) ||
        (f.own_descriptor && faccessat(at->folder, at->base, W_OK, AT_EACCESS) != 0)) {
        f.refused = errno;
        return f;
    }
    f.kind = !found ? OUTPUT_NEW : S_ISREG(at->old.st_mode) ? OUTPUT_REGULAR : OUTPUT_OTHER;
    f.owner = at->old.st_uid;
    f.through_descriptor = at->through_descriptor;
    f.folder_append_only = has(attributes[0], STATX_ATTR_APPEND);
    f.mount_root = found && has(attributes[1], STATX_ATTR_MOUNT_ROOT);
    f.planted = is_planted(*at, folder);
    // Reserving room on tmpfs writes zeros into memory first; btrfs may need
    // new room for any byte written over. f_type is a signed word, of 32 bits
    // on some architectures, where a magic past INT_MAX reads as negative.
    uint32_t kind = static_cast<uint32_t>(where.f_type);
    f.reserving_fills = kind == TMPFS_MAGIC || kind == RAMFS_MAGIC;
    f.copies_on_write = kind == BTRFS_SUPER_MAGIC;
    return f;
}
