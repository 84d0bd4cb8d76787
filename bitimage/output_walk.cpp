// The output's name walked once, as the kernel's open walks it for this
// user: each folder held, each link read through a descriptor of the link
// itself, so that its text and its owner are one inode's, and the kernel's
// rules for following applied where it applies them. Every later step
// works from the folder and entry found, and nothing resolves the name
// again: two resolutions of one name can disagree, one cannot.
#include "bitimage/internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What statfs sets in f_flags for a mount with nosymfollow (ST_NOSYMFOLLOW,
// which older C libraries do not name), and the kernel's MAXSYMLINKS.
const unsigned long MOUNT_NO_SYMLINKS = 0x2000;
const int MOST_LINKS = 40;

// The level of the kernel's protection fs.protected_`which`: `strictest`
// where /proc cannot tell, as letting nobody in comes first.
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
    int folder;     // where the walk stands, held
    int links;      // followed so far
    int jumped;     // what a descriptor's link at the end of the name leads to, or -1
    int own;        // the caller's descriptor that link is, or -1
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

// The descriptor of the run's own that the entry `base` of `folder` is,
// when that folder is this process's /proc/self/fd: -2 where it is none
// the caller gave (close-on-exec, as all the library's own are), -1 where
// the folder is another.
int own_descriptor(int folder, const char *base)
{
    struct stat there, own;
    if (std::strspn(base, "0123456789") != std::strlen(base) || std::strlen(base) > 9 || fstat(folder, &there) != 0 ||
        !((stat("/proc/self/fd", &own) == 0 && same_file(there, own)) ||
          (stat("/proc/thread-self/fd", &own) == 0 && same_file(there, own))))
        return -1;
    int descriptor = std::atoi(base);
    return fcntl(descriptor, F_GETFD) == 0 ? descriptor : -2;
}

// Whether fs.protected_symlinks keeps this user from following `link` at
// the end of a path, from the folder the walk stands in: another user's
// link in a sticky folder anybody may write, not the folder owner's.
// Root is kept too, as the kernel keeps it.
int protected_link(const Walk &w, const struct stat &link)
{
    struct stat folder;
    if (link.st_uid == w.euid)
        return 0;
    if (fstat(w.folder, &folder) != 0)
        return 1;
    return (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && folder.st_uid != link.st_uid &&
           protection("symlinks", 1) != 0;
}

// Follows the link on `link`, the entry `name` of the walk's folder, as the
// kernel does: never past 40 links, at the end of a path (`last` then
// taking the name its text ends at) only where fs.protected_symlinks lets
// this user, nowhere on a nosymfollow mount. A descriptor's link in /proc,
// whose text is no path the kernel walks ("pipe:[5]", a deleted file's
// name), is taken by the kernel's own jump instead. 0 or an errno; `link`
// is closed.
int follow(Walk *w, int link, const struct stat &info, const char *name, char *last)
{
    char text[PATH_MAX];
    struct statfs mount = {};
    int error = w->links++ >= MOST_LINKS                           ? ELOOP
                : last != nullptr && protected_link(*w, info)      ? EACCES
                : fstatfs(link, &mount) != 0                       ? errno
                : (mount.f_flags & MOUNT_NO_SYMLINKS) != 0         ? ELOOP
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
    w->own = own_descriptor(w->folder, name);
    w->jumped = w->own == -2 ? -1 : openat(w->folder, name, O_PATH | O_CLOEXEC);
    return w->own == -2 ? EBADF : w->jumped < 0 ? errno : 0;
}

// One step into the entry `name` of the walk's folder, which must lead to
// a folder: a link there is followed as the kernel follows one in the
// middle of a path, where fs.protected_symlinks does not reach.
int step(Walk *w, const char *name)
{
    int fd = openat(w->folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        int error = errno;
        close_if_open(&fd);
        return error;
    }
    if (S_ISLNK(info.st_mode))
        return follow(w, fd, info, name, nullptr);
    if (S_ISDIR(info.st_mode))
        return hold(w, fd);
    close(fd);
    return ENOTDIR;
}

// Walks `path` from the walk's folder, every name in it but the last a
// folder. The last is left in `last` (NAME_MAX + 1 bytes), empty where the
// path ends in "/", "." or "..", which name no entry to write; with `last`
// null it is walked into as a folder too. 0 or an errno.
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
        if (length == 0)
            return 0;
        error = step(w, name);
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
        if (at->base[0] == '\0' || (fd < 0 && errno != ENOENT)) {
            error = at->base[0] == '\0' ? EISDIR : errno;
        } else if (fd >= 0 && fstat(fd, &at->old) == 0 && S_ISLNK(at->old.st_mode)) {
            error = follow(&w, fd, at->old, at->base, at->base);
            continue;
        } else {
            at->target = fd;
        }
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

// The magic number of the file system `fd` is on, as the unsigned 32 bits
// the headers give it: f_type is a signed word, of 32 bits on some
// architectures, so a magic past INT_MAX reads as negative there.
uint32_t file_system_of(int fd)
{
    struct statfs about;
    return fstatfs(fd, &about) == 0 ? static_cast<uint32_t>(about.f_type) : 0;
}

// Which of `wanted` the statx attributes of `fd` say it has; `about` gets
// the rest.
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
    // offset, after what the caller wrote there and before what it writes
    // next. One open only for reading is reopened, as a plain open has it.
    f.own_descriptor = at->own >= 0 && (fcntl(at->own, F_GETFL) & O_ACCMODE) != O_RDONLY;
    struct statx folder, file;
    f.folder_append_only = attributes_of(at->folder, STATX_ATTR_APPEND, &folder) != 0;
    f.mount_root = found && attributes_of(at->target, STATX_ATTR_MOUNT_ROOT, &file) != 0;
    // The kernel keeps an open with O_CREAT from another user's file or FIFO
    // in a sticky folder that others may write. The open here has no O_CREAT
    // and so the same protection comes before it, at the kernel's level, on
    // the folder that holds the entry the links end at.
    int needed = folder.stx_mode & 0002 ? 1 : folder.stx_mode & 0020 ? 2 : 3;
    f.planted = found && !at->through_descriptor && (S_ISREG(old.st_mode) || S_ISFIFO(old.st_mode)) &&
                (folder.stx_mode & S_ISVTX) && old.st_uid != f.euid && old.st_uid != folder.stx_uid &&
                protection(S_ISFIFO(old.st_mode) ? "fifos" : "regular", 2) >= needed;
    // Where the bytes go: reserving room on tmpfs writes zeros into memory
    // first; btrfs may need new room for any byte written over.
    uint32_t kind = file_system_of(found ? at->target : at->folder);
    f.reserving_fills = kind == TMPFS_MAGIC || kind == RAMFS_MAGIC;
    f.copies_on_write = kind == BTRFS_SUPER_MAGIC;
    return f;
}
