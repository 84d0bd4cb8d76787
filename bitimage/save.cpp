#include "bitimage/bitimage.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

const int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ};
const size_t OUTPUT_BUFFER = 64 * 1024;  // coalesces vexcrop's one-row margin pieces
const int MAX_LINK_HOPS = 40;

// The temporary file's path while it exists, so that a signal handler can
// remove it; null at every other moment.
std::atomic<const char *> pending_temp{nullptr};

void remove_temp_and_die(int signo)
{
    const char *path = pending_temp.load();
    if (path != nullptr)
        unlink(path);
    // End by the same signal, so that the caller sees what happened.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signo);
    _exit(128 + signo);
}

sigset_t cleanup_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : CLEANUP_SIGNALS)
        sigaddset(&set, signo);
    return set;
}

void install_cleanup_handlers()
{
    static int installed = 0;
    if (installed)
        return;
    installed = 1;
    struct sigaction action = {};
    action.sa_handler = remove_temp_and_die;
    action.sa_mask = cleanup_set();
    for (int signo : CLEANUP_SIGNALS) {
        struct sigaction old;
        // A signal the caller chose to ignore stays ignored (nohup, shells).
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
}

// Blocks the cleanup signals for the moments when the temporary file and
// `pending_temp` could disagree.
struct SignalGate {
    sigset_t saved;
};

SignalGate close_gate()
{
    SignalGate gate;
    sigset_t set = cleanup_set();
    sigprocmask(SIG_BLOCK, &set, &gate.saved);
    return gate;
}

void open_gate(SignalGate gate)
{
    sigprocmask(SIG_SETMASK, &gate.saved, nullptr);
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symlinks to the file a write through `name` lands on; a dangling
// link names the file to be made. 0 when the chain loops or cannot be read.
int resolve_target(const std::string &name, std::string *target)
{
    std::string path = name;
    for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            *target = path;
            return 1;
        }
        std::string link(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        ssize_t length;
        // The link may grow between lstat and readlink; retry until it fits.
        while ((length = readlink(path.c_str(), &link[0], link.size())) >= static_cast<ssize_t>(link.size()))
            link.resize(link.size() * 2);
        if (length < 0)
            return 0;
        link.resize(static_cast<size_t>(length));
        path = !link.empty() && link[0] == '/' ? link : folder_of(path) + link;
    }
    return 0;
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

// Creates a new file beside `target` with O_EXCL and mode 0666, so that the
// umask applies as to any new file. Returns its descriptor, or -1.
int create_temp(const std::string &target, const char *tool, std::string *temp)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string stem = folder_of(target) + "." + tool + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t word = random_word();
        std::string candidate = stem;
        for (int i = 0; i < 6; ++i, word /= 62)
            candidate += LETTERS[word % 62];
        *temp = candidate;
        SignalGate gate = close_gate();
        int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0)
            pending_temp.store(temp->c_str());
        int error = errno;
        open_gate(gate);
        if (fd >= 0)
            return fd;
        if (error != EEXIST)
            return -1;
    }
    return -1;
}

void discard_temp(const std::string &temp)
{
    SignalGate gate = close_gate();
    unlink(temp.c_str());
    pending_temp.store(nullptr);
    open_gate(gate);
}

int write_pieces(FILE *stream, BitImage header, const std::vector<Piece> &pieces)
{
    if (!write_header(header, stream))
        return 0;
    for (const Piece &piece : pieces) {
        size_t size = static_cast<size_t>(static_cast<int64_t>(piece.rows) * header.bytes_per_row);
        if (size > 0 && std::fwrite(piece.start, 1, size, stream) != size)
            return 0;
    }
    return !std::ferror(stream);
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

// A FIFO, a terminal or another device: it cannot be replaced, only written.
const char *write_in_place(const std::string &target, BitImage header, const std::vector<Piece> &pieces)
{
    int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return MSG_CANNOT_CREATE;
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        return MSG_CANNOT_CREATE;
    }
    std::setvbuf(stream, nullptr, _IOFBF, OUTPUT_BUFFER);
    int written = write_pieces(stream, header, pieces) && std::fflush(stream) == 0;
    int closed = std::fclose(stream) == 0;
    return written && closed ? nullptr : MSG_CANNOT_WRITE;
}

// Writes a new file beside the target and renames it over the target only
// when every byte is out, so a failure at any step leaves the target whole.
const char *replace_file(const std::string &target, const struct stat *old, BitImage header,
                         const std::vector<Piece> &pieces, const char *tool)
{
    std::string temp;
    int fd = create_temp(target, tool, &temp);
    if (fd < 0)
        return MSG_CANNOT_CREATE;
    if (old != nullptr && !copy_ownership(fd, *old)) {
        close(fd);
        discard_temp(temp);
        return MSG_CANNOT_WRITE;
    }
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        discard_temp(temp);
        return MSG_CANNOT_WRITE;
    }
    std::setvbuf(stream, nullptr, _IOFBF, OUTPUT_BUFFER);
    int written = write_pieces(stream, header, pieces) && std::fflush(stream) == 0;
    // Replacing an image: its data must be on disk before the name moves, or
    // a crash could leave an empty file where the old image was.
    if (written && old != nullptr)
        written = fsync(fileno(stream)) == 0;
    int closed = std::fclose(stream) == 0;
    if (!written || !closed) {
        discard_temp(temp);
        return MSG_CANNOT_WRITE;
    }
    SignalGate gate = close_gate();
    int renamed = rename(temp.c_str(), target.c_str()) == 0;
    if (!renamed)
        unlink(temp.c_str());
    pending_temp.store(nullptr);
    open_gate(gate);
    return renamed ? nullptr : MSG_CANNOT_WRITE;
}

}  // namespace

const char *save_image(const std::string &name, BitImage header, const std::vector<Piece> &pieces,
                       const char *tool)
{
    install_cleanup_handlers();
    std::string target;
    if (!resolve_target(name, &target))
        return MSG_CANNOT_CREATE;
    struct stat old;
    if (stat(target.c_str(), &old) != 0) {
        if (errno != ENOENT)
            return MSG_CANNOT_CREATE;
        return replace_file(target, nullptr, header, pieces, tool);
    }
    if (S_ISDIR(old.st_mode))
        return MSG_CANNOT_CREATE;
    if (!S_ISREG(old.st_mode))
        return write_in_place(target, header, pieces);
    // Renaming would replace a file the user may not write, which opening
    // it for writing would have refused: refuse it the same way.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return MSG_CANNOT_CREATE;
    return replace_file(target, &old, header, pieces, tool);
}
