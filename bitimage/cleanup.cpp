// The one place that knows about the temporary file a run has pending. Each
// way a run can end (a diagnostic, a signal, a mapped input cut short) goes
// through discard_pending_file, so none of them can leave it behind; only
// SIGKILL can. The library's own (internal.h): output.cpp makes and places
// it, and the handlers of process.cpp remove it, so nothing allocates.
#include "bitimage/internal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Written only with the ending signals blocked, read by the handlers; plain
// storage, so that a handler allocates nothing.
struct PendingFile {
    volatile sig_atomic_t armed;
    int folder;
    char name[NAME_MAX + 1];
};
PendingFile pending;

sigset_t block_ending_signals()
{
    sigset_t set = ending_signals(), saved;
    sigprocmask(SIG_BLOCK, &set, &saved);
    return saved;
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

}  // namespace

int create_pending_file(int folder, const char *tool, mode_t mode, int *fd)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        char name[64];
        int at = std::snprintf(name, sizeof name - 7, ".%.40s-", tool);
        uint64_t word = random_word();
        for (int i = 0; i < 6; ++i, word /= 62)
            name[at++] = LETTERS[word % 62];
        name[at] = '\0';
        sigset_t saved = block_ending_signals();
        *fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        error = *fd >= 0 ? 0 : errno;
        if (*fd >= 0) {
            pending.folder = folder;
            std::strcpy(pending.name, name);
            pending.armed = 1;
        }
        sigprocmask(SIG_SETMASK, &saved, nullptr);
    }
    return error;
}

int place_pending_file(const char *target, const struct stat *old)
{
    sigset_t saved = block_ending_signals();
    int folder = pending.folder, error = 0;
    struct stat there;
    if (old == nullptr) {
        error = renameat2(folder, pending.name, folder, target, RENAME_NOREPLACE) != 0 ? errno : 0;
        // A file system without that rename refuses a link over an entry too.
        if (error == EINVAL && (error = linkat(folder, pending.name, folder, target, 0) != 0 ? errno : 0) == 0)
            unlinkat(folder, pending.name, 0);
    } else if (renameat2(folder, pending.name, folder, target, RENAME_EXCHANGE) == 0) {
        // What the exchange brought back must be the file looked at, else
        // it goes back untouched.
        error = fstatat(folder, pending.name, &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, *old) ? 0 : EEXIST;
        if (error == 0)
            unlinkat(folder, pending.name, 0);
        else
            renameat2(folder, pending.name, folder, target, RENAME_EXCHANGE);
    } else if ((error = errno) == EINVAL) {
        // No exchange here: the entry is looked at just before the rename.
        error = fstatat(folder, target, &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(there, *old) ? EEXIST
                : renameat(folder, pending.name, folder, target) != 0                                 ? errno
                                                                                                       : 0;
    }
    pending.armed = error != 0;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return error;
}

void discard_pending_file()
{
    sigset_t saved = block_ending_signals();
    if (pending.armed) {
        unlinkat(pending.folder, pending.name, 0);
        pending.armed = 0;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

