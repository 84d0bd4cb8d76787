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

struct Walk {
    int folder;  // where the walk stands, held
    int links;   // followed so far
    int jumped;  // what a descriptor's link at the end of the name leads to, or -1
    int own;     // the caller's descriptor that link is, or -1
    uint32_t euid;
};

int hold(Walk *w, int fd)
{
    if (fd < 0)
        return errno;
    close(w->folder);
    w->folder = fd;
    return 0;
}

int walk(Walk *w, const char *path, char *last);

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
    return link.st_uid != w.euid &&
           (fstat(w.folder, &folder) != 0 || ((folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
                                              folder.st_uid != link.st_uid && protection("symlinks", 1) != 0));
}

// Follows the link on `link`, the entry `name` of the walk's folder, as the
// kernel does: never past 40 links, at the end of a name (`last` then
// taking the name its text ends at) only where fs.protected_symlinks lets
// this user, never on a nosymfollow mount. A descriptor's link in /proc,
// whose text is no path ("pipe:[5]", a deleted file's), is taken by the
// kernel's own jump instead. 0 or an errno; `link` is closed.
int follow(Walk *w, int link, const struct stat &info, const char *name, char *last)
{
    char text[PATH_MAX];
    struct statfs mount = {};
    int error = w->links++ >= MOST_LINKS                      ? ELOOP
                : last != nullptr && protected_link(*w, info) ? EACCES
                : fstatfs(link, &mount) != 0                  ? errno
                : (mount.f_flags & MOUNT_NO_SYMLINKS) != 0    ? ELOOP
                                                              : 0;
    ssize_t length = error != 0 ? 0 : readlinkat(link, "", text, sizeof text);
    error = error != 0 ? error : length < 0 ? errno : length == 0 ? ENOENT : length == sizeof text ? ENAMETOOLONG : 0;
    close(link);
    if (error != 0)
        return error;
    text[length] = '\0';
    if (mount.f_type != PROC_SUPER_MAGIC || (text[0] != '/' && std::strchr(text, ':') == nullptr))
        return walk(w, text, last);
    if (last == nullptr)
        return hold(w, openat(w->folder, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if ((w->own = own_descriptor(w->folder, name)) == -2)
        return EBADF;
    w->jumped = openat(w->folder, name, O_PATH | O_CLOEXEC);
    return w->jumped < 0 ? errno : 0;
}

// Walks `path` from the walk's folder, every name in it but the last a
// folder, a link among them followed as the kernel follows one in the
// middle of a path, where fs.protected_symlinks does not reach. The last
// name is left in `last`, empty where the path ends in "/", "." or "..",
// which name no entry; with `last` null it must be a folder too.
int walk(Walk *w, const char *path, char *last)
{
    int error = path[0] == '/' ? hold(w, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) : 0;
    for (const char *at = path + std::strspn(path, "/"); error == 0;) {
        size_t length = std::strcspn(at, "/");
        const char *next = at + length + std::strspn(at + length, "/");
        char name[NAME_MAX + 1];
        if (length > NAME_MAX)
            return ENAMETOOLONG;
        std::memcpy(name, at, length);
        name[length] = '\0';
        if (last != nullptr && *next == '\0') {
            int entry = at[length] == '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
            std::strcpy(last, entry ? name : "");
            return 0;
        }
        struct stat info;
        int fd = length == 0 ? -1 : openat(w->folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (length == 0 || fd < 0 || fstat(fd, &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) {
            error = length == 0 ? 0 : fd < 0 ? errno : ENOTDIR;
            close_if_open(&fd);
            return error;
        }
        error = S_ISLNK(info.st_mode) ? follow(w, fd, info, name, nullptr) : hold(w, fd);
        at = next;
    }
    return error;
}

// Walks `name` to the entry it stands for and what stands there, links at
// its end followed by their rules: 0 with `at` filled, or the errno of a
// walk that the kernel's open would fail too.
int find_place(const char *name, OutputPlace *at)
{
    Walk w = {open(".", O_PATH | O_DIRECTORY | O_CLOEXEC), 0, -1, -1, geteuid()};
    int error = w.folder < 0 ? errno : std::strlen(name) >= PATH_MAX ? ENAMETOOLONG : walk(&w, name, at->base);
    while (error == 0 && w.jumped < 0) {
        int fd = at->base[0] == '\0' ? -1 : openat(w.folder, at->base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (at->base[0] == '\0' || (fd < 0 && errno != ENOENT))
            error = at->base[0] == '\0' ? EISDIR : errno;
        else if (fd >= 0 && fstat(fd, &at->old) == 0 && S_ISLNK(at->old.st_mode))
            error = follow(&w, fd, at->old, at->base, at->base);
        else
            at->target = fd;
        if (at->target >= 0 || fd < 0)
            break;
    }
    at->folder = w.folder;
    if (w.jumped >= 0) {
        at->target = w.jumped;
        at->own = w.own;
        at->through_descriptor = 1;
        fstat(at->target, &at->old);
    }
    return error;
}

// Which of `wanted` the statx attributes of `fd` say it has; `about` gets
// its mode and owner.
uint64_t attributes_of(int fd, uint64_t wanted, struct statx *about)
{
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, about) != 0)
        *about = {};
    return about->stx_attributes_mask & about->stx_attributes & wanted;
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
    const struct stat &old = at->old;
    int found = at->target >= 0;
    f.kind = !found ? OUTPUT_NEW : S_ISREG(old.st_mode) ? OUTPUT_REGULAR : OUTPUT_OTHER;
    f.owner = old.st_uid;
    f.through_descriptor = at->through_descriptor;
    // Written through the caller's own descriptor, the bytes land at its
    // offset, between what the caller writes before and after; one open
    // only for reading is reopened, as a plain open of the name reopens it.
    f.own_descriptor = at->own >= 0 && (fcntl(at->own, F_GETFL) & O_ACCMODE) != O_RDONLY;
    struct statx folder, file;
    f.folder_append_only = attributes_of(at->folder, STATX_ATTR_APPEND, &folder) != 0;
    f.mount_root = found && attributes_of(at->target, STATX_ATTR_MOUNT_ROOT, &file) != 0;
    // The kernel keeps an open with O_CREAT from another user's file or FIFO
    // in a sticky folder that others (level 1) or its group (2) may write.
    int needed = folder.stx_mode & 0002 ? 1 : folder.stx_mode & 0020 ? 2 : 3;
    f.planted = found && !at->through_descriptor && (S_ISREG(old.st_mode) || S_ISFIFO(old.st_mode)) &&
                (folder.stx_mode & S_ISVTX) && old.st_uid != f.euid && old.st_uid != folder.stx_uid &&
                protection(S_ISFIFO(old.st_mode) ? "fifos" : "regular", 2) >= needed;
    // Reserving room on tmpfs writes zeros into memory first; btrfs may need
    // new room for any byte written over. f_type is a signed word, of 32 bits
    // on some architectures, where a magic past INT_MAX reads as negative.
    struct statfs where;
    uint32_t kind = fstatfs(found ? at->target : at->folder, &where) == 0 ? static_cast<uint32_t>(where.f_type) : 0;
    f.reserving_fills = kind == TMPFS_MAGIC || kind == RAMFS_MAGIC;
    f.copies_on_write = kind == BTRFS_SUPER_MAGIC;
    return f;
}
