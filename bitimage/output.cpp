#include "bitimage/bitimage.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Large pieces go straight to the file, in chunks of this size at most.
const int64_t WRITE_CHUNK = 1 << 20;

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

// Opens the folder of `path` (as the kernel walks it) and keeps the name in
// it; 0 when there is no such folder or no name.
int open_folder_of(const std::string &path, Output *out)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    out->base = slash == std::string::npos ? path : path.substr(slash + 1);
    out->folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out->folder_fd >= 0 && !out->base.empty())
        return 1;
    close_if_open(&out->folder_fd);
    return 0;
}

// The folder and the name in it of the file open on `fd`, checked to be
// that very file, so that a rename there replaces what a write through the
// name would have reached. The kernel has walked every link already: when
// the name is itself a link, its target comes from /proc, which holds the
// file's path with no link left in it. 0 when it cannot be told.
int locate_in_folder(const std::string &name, int fd, const struct stat &info, Output *out)
{
    std::string path = name;
    struct stat link;
    if (lstat(name.c_str(), &link) != 0 || S_ISLNK(link.st_mode) || !same_file(link, info)) {
        char proc[64], target[PATH_MAX];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        ssize_t length = readlink(proc, target, sizeof target);
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof target) || target[0] != '/')
            return 0;
        path.assign(target, static_cast<size_t>(length));
    }
    struct stat there;
    if (!open_folder_of(path, out) || fstatat(out->folder_fd, out->base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(there, info)) {
        close_if_open(&out->folder_fd);
        return 0;
    }
    return 1;
}

uint64_t random_word()
{
    uint64_t word = 0;
    if (getrandom(&word, sizeof word, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof word))
        return word;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid()) << 32 ^
           static_cast<uint64_t>(now.tv_sec);
}

// A new file ".tool-XXXXXX" in the output's folder, with mode 0666 so that
// the umask applies as to any new file: its descriptor, or -1 with errno.
int create_temp(int folder, const char *tool)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        int at = std::snprintf(name, sizeof name - 7, ".%.40s-", tool);
        uint64_t word = random_word();
        for (int i = 0; i < 6; ++i, word /= 62)
            name[at++] = LETTERS[word % 62];
        name[at] = '\0';
        int fd = create_pending_file(folder, name);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Where a plain open would write but no temporary file can live: the
// folder takes no new file from this user, or has no room for one.
int temp_refused(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == EDQUOT;
}

// Copies owner and group where the process may, then the permission bits.
// 0 only on a real failure: lacking the right to give a file away is not one.
int copy_ownership(int fd, const struct stat &old)
{
    int owner_kept = 1;
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        if (errno != EPERM && errno != EINVAL)
            return 0;
        owner_kept = 0;
        if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM && errno != EINVAL)
            return 0;
    }
    mode_t mode = old.st_mode & 07777;
    if (!owner_kept)
        mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));  // never hand those bits to another owner
    return fchmod(fd, mode) == 0;
}

int write_all(Output *out, const uint8_t *bytes, int64_t size)
{
    while (size > 0) {
        ssize_t done = write(out->fd, bytes, static_cast<size_t>(size < WRITE_CHUNK ? size : WRITE_CHUNK));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            // The kernel could not read the bytes to be written: they are
            // an input mapping whose file was cut short under it.
            if (done < 0 && errno == EFAULT)
                out->input_fault = 1;
            out->error = done < 0 ? errno : ENOSPC;
            out->failed = 1;
            return 0;
        }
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
    return 1;
}

// Puts the temporary file's bytes into the output itself, when the rename
// that should have replaced it was refused.
int copy_temp_in_place(Output *out)
{
    int temp = reopen_pending_file();
    if (temp < 0)
        return 0;
    out->fd = out->target_fd;
    out->written = 0;
    out->synced = 0;
    int copied = 1;
    for (;;) {
        ssize_t got = read(temp, out->buffer, sizeof out->buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        if (!write_all(out, out->buffer, got)) {
            copied = 0;
            break;
        }
    }
    close(temp);
    out->fd = -1;
    return copied && ftruncate(out->target_fd, out->written) == 0;
}

const char *open_existing(const std::string &name, int fd, const char *tool, Output *out)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        close(fd);
        return MSG_CANNOT_CREATE;
    }
    out->target_fd = fd;
    out->fd = fd;
    if (!S_ISREG(info.st_mode)) {
        out->mode = OUTPUT_STREAM;
        return nullptr;
    }
    out->mode = OUTPUT_IN_PLACE;
    if (!locate_in_folder(name, fd, info, out))
        return nullptr;
    int temp = create_temp(out->folder_fd, tool);
    if (temp < 0) {
        if (temp_refused(errno))
            return nullptr;
        abort_output(out);
        return MSG_CANNOT_CREATE;
    }
    out->mode = OUTPUT_REPLACE;
    out->fd = temp;
    out->replacing = 1;
    if (!copy_ownership(temp, info)) {
        abort_output(out);
        return MSG_CANNOT_WRITE;
    }
    return nullptr;
}

}  // namespace

void open_stream(int fd, Output *out)
{
    out->mode = OUTPUT_STREAM;
    out->fd = out->target_fd = fd;
    out->folder_fd = -1;
    out->replacing = 0;
    out->written = 0;
    out->synced = 0;
    out->failed = 0;
    out->error = 0;
    out->input_fault = 0;
    out->used = 0;
}

void reserve_output(Output *out, int64_t size)
{
    struct statfs where;
    if (out->mode != OUTPUT_REPLACE || size <= 0 || fstatfs(out->fd, &where) != 0 || where.f_type == TMPFS_MAGIC ||
        where.f_type == RAMFS_MAGIC)
        return;
    fallocate(out->fd, FALLOC_FL_KEEP_SIZE, 0, size);
}

const char *open_output(const std::string &name, const char *tool, Output *out)
{
    keep_standard_descriptors();
    open_stream(-1, out);
    // The kernel walks the name, with its own limits and its protections of
    // links in shared folders, exactly as for a plain open. O_TRUNC waits:
    // an existing file is emptied only by replacing it.
    int fd = open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0)
        return open_existing(name, fd, tool, out);
    if (errno != ENOENT)
        return MSG_CANNOT_CREATE;
    struct stat link;
    if (lstat(name.c_str(), &link) == 0) {
        // A link to a file yet to be made: the kernel makes it, which tells
        // where it lives; it goes again at once, and the image is renamed
        // there like any new file, so a failed run leaves no empty file.
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        struct stat made;
        if (fd < 0 || fstat(fd, &made) != 0) {
            close_if_open(&fd);
            return MSG_CANNOT_CREATE;
        }
        if (!locate_in_folder(name, fd, made, out))
            return open_existing(name, fd, tool, out);
        unlinkat(out->folder_fd, out->base.c_str(), 0);
        close(fd);
    } else if (!open_folder_of(name, out)) {
        return MSG_CANNOT_CREATE;
    }
    out->fd = create_temp(out->folder_fd, tool);
    if (out->fd < 0) {
        close_if_open(&out->folder_fd);
        return MSG_CANNOT_CREATE;
    }
    out->mode = OUTPUT_REPLACE;
    return nullptr;
}

int flush_output(Output *out)
{
    int used = out->used;
    out->used = 0;
    return !out->failed && write_all(out, out->buffer, used);
}

int write_output(Output *out, const void *bytes, int64_t size)
{
    if (out->failed)
        return 0;
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    if (size < OUTPUT_BUFFER - out->used) {
        std::memcpy(out->buffer + out->used, from, static_cast<size_t>(size));
        out->used += static_cast<int>(size);
        return 1;
    }
    return flush_output(out) && write_all(out, from, size);
}

const char *commit_output(Output *out)
{
    int written = !out->failed && flush_output(out);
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
    if (written && out->mode == OUTPUT_REPLACE && !rename_pending_file(out->base.c_str())) {
        // Another user's file in a sticky folder can be written but not
        // replaced: write it in place, as a plain open would have.
        written = out->replacing && temp_refused(errno) && copy_temp_in_place(out);
    }
    if (out->target_fd >= 0)
        written = close(out->target_fd) == 0 && written;
    out->target_fd = -1;
    if (written) {
        discard_pending_file();  // left only when it was copied in place
        close_if_open(&out->folder_fd);
        return nullptr;
    }
    const char *failure = out->input_fault ? MSG_CANNOT_READ : MSG_CANNOT_WRITE;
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

SaveResult start_save(const std::string &name, BitImage header, const char *tool, LoadedImage *source, Output *out)
{
    if (const char *failure = open_output(name, tool, out))
        return SaveResult{failure, 0};
    // Writing over the input file itself would change the rows still to be
    // written; they are copied out first.
    struct stat target;
    if (out->mode == OUTPUT_IN_PLACE && source->mapped_fd >= 0 && fstat(out->fd, &target) == 0 &&
        target.st_dev == static_cast<dev_t>(source->opened.device) &&
        target.st_ino == static_cast<ino_t>(source->opened.inode) && !detach_input(source)) {
        abort_output(out);
        return input_unchanged(*source) ? SaveResult{MSG_NO_MEMORY, 0} : SaveResult{MSG_CANNOT_READ, 1};
    }
    reserve_output(out, HEADER_SIZE + raster_size(header));
    char text[HEADER_SIZE + 1];
    format_header(header, text);
    write_output(out, text, HEADER_SIZE);
    return SaveResult{nullptr, 0};
}

SaveResult finish_save(Output *out, LoadedImage *source)
{
    // The image is what the input held only if nothing changed it meanwhile.
    if (!out->failed && !input_unchanged(*source)) {
        abort_output(out);
        return SaveResult{MSG_CANNOT_READ, 1};
    }
    const char *failure = commit_output(out);
    return SaveResult{failure, failure == MSG_CANNOT_READ};
}

SaveResult save_image(const std::string &name, BitImage header, const std::vector<Piece> &pieces, const char *tool,
                      LoadedImage *source)
{
    Output out;
    SaveResult started = start_save(name, header, tool, source, &out);
    if (started.failure != nullptr)
        return started;
    for (const Piece &piece : pieces)
        write_output(&out, piece.start, static_cast<int64_t>(piece.rows) * header.bytes_per_row);
    return finish_save(&out, source);
}
