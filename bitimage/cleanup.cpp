// The one place that knows about the temporary file a run has pending. Each
// way a run can end (a diagnostic, a signal, a mapped input cut short) goes
// through discard_pending_file, so none of them can leave it behind; only
// SIGKILL can. output.cpp makes and places it, and the handlers of
// process.cpp remove it, so nothing allocates.
#include "bitimage/internal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Written only with the ending signals blocked, read by the handlers.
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

// 0 where `name` in `folder` is the file `old` is, or nothing where `old`
// is null; EEXIST where it is anything else.
int holds(int folder, const char *name, const struct stat *old)
{
    struct stat there;
    if (fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) != 0)
        return errno != ENOENT ? errno : old == nullptr ? 0 : EEXIST;
    return old != nullptr && same_file(there, *old) ? 0 : EEXIST;
}

int result(int done)
{
    return done == 0 ? 0 : errno;
}

}  // namespace

int create_pending_file(int folder, const char *tool, int mode, int *fd)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        char name[64];
        int at = std::snprintf(name, sizeof name - 7, ".%.40s-", tool);
        // Random where the kernel gives it; a clash costs only another try.
        uint64_t word = 0;
        if (getrandom(&word, sizeof word, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof word))
            word = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(attempt);
        for (int i = 0; i < 6; ++i, word /= 62)
            name[at++] = LETTERS[word % 62];
        name[at] = '\0';
        sigset_t saved = block_ending_signals();
        *fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
        if ((error = *fd >= 0 ? 0 : errno) == 0) {
            pending.folder = folder;
            std::strcpy(pending.name, name);
            pending.armed = 1;
        }
        sigprocmask(SIG_SETMASK, &saved, nullptr);
    }
    return error;
}

int place_pending_file(const char *target, OutputPlacing how, const struct stat *old)
{
    sigset_t saved = block_ending_signals();
    int folder = pending.folder, error = EINVAL;
    const char *name = pending.name;
    if (how == PLACE_NO_REPLACE)
        error = result(renameat2(folder, name, folder, target, RENAME_NOREPLACE));
    // Where the pending name then stays, the new one goes again, as the run
    // fails: by name, as the pending one goes, which gives no user who may
    // change the folder anything they could not do.
    if (how == PLACE_LINK && (error = result(linkat(folder, name, folder, target, 0))) == 0 &&
        (error = result(unlinkat(folder, name, 0))) != 0)
        unlinkat(folder, target, 0);
    // What the exchange brought back must be the file looked at, and it must
    // go; else the exchange is undone and the run fails, the name as it was.
    // Where not even that can be done, the new file stands at the name,
    // whole: the run has written it, and the old one is kept beside it.
    if (how == PLACE_EXCHANGE && (error = result(renameat2(folder, name, folder, target, RENAME_EXCHANGE))) == 0) {
        if ((error = holds(folder, name, old)) == 0)
            error = result(unlinkat(folder, name, 0));
        if (error != 0 && renameat2(folder, name, folder, target, RENAME_EXCHANGE) != 0)
            pending.armed = 0, error = 0;
    }
    // Neither flags nor links: a look just before a plain rename, which only
    // a file taking the name between the two escapes.
    if (how == PLACE_AFTER_LOOK && (error = holds(folder, target, old)) == 0)
        error = result(renameat(folder, name, folder, target));
    pending.armed = pending.armed && error != 0;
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
