// The one place that knows about the temporary file a run has pending and
// about every signal a run handles. Each way a run can end (a diagnostic, a
// signal, a mapped input cut short) goes through here, so none of them can
// leave a temporary file behind; only SIGKILL can.
#include "bitimage/bitimage.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

const int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ};

// Written only with the cleanup signals blocked, read by the handlers; plain
// storage, so that a handler allocates nothing.
struct Pending {
    volatile sig_atomic_t armed;
    int folder;
    char name[NAME_MAX + 1];
};
Pending pending;

// The whole diagnostic for an input whose mapping loses its pages, made
// before the mapping exists. An input name that opened is shorter than
// PATH_MAX, so the text always fits.
char input_fault_message[PATH_MAX + 64];
size_t input_fault_length;

void remove_pending()
{
    if (pending.armed) {
        unlinkat(pending.folder, pending.name, 0);
        pending.armed = 0;
    }
}

sigset_t cleanup_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : CLEANUP_SIGNALS)
        sigaddset(&set, signo);
    return set;
}

void end_by_signal(int signo)
{
    remove_pending();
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

// Another program truncated the mapped input: the next touch of a lost page
// raises SIGBUS, and the run ends as the read failure it is.
void end_by_input_fault(int)
{
    remove_pending();
    ssize_t ignored = write(STDERR_FILENO, input_fault_message, input_fault_length);
    (void)ignored;
    _exit(1);
}

void install_handlers()
{
    static int installed = 0;
    if (installed)
        return;
    installed = 1;
    struct sigaction action = {};
    action.sa_handler = end_by_signal;
    action.sa_mask = cleanup_set();
    for (int signo : CLEANUP_SIGNALS) {
        struct sigaction old;
        // A signal the caller chose to ignore stays ignored (nohup, shells).
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
}

sigset_t block_cleanup_signals()
{
    sigset_t set = cleanup_set(), saved;
    sigprocmask(SIG_BLOCK, &set, &saved);
    return saved;
}

void restore_signals(const sigset_t &saved)
{
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void keep_standard_descriptors()
{
    // A file this run opens must never become standard error (a diagnostic
    // would land in it) or standard input or output (a converter would read
    // or write it). A closed one is held by /dev/null, opened the wrong way
    // round so that using it still fails as using a closed one would.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

int create_pending_file(int folder, const char *name)
{
    install_handlers();
    if (std::strlen(name) > NAME_MAX)
        return -1;
    sigset_t saved = block_cleanup_signals();
    int fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    int error = errno;
    if (fd >= 0) {
        pending.folder = folder;
        std::strcpy(pending.name, name);
        pending.armed = 1;
    }
    restore_signals(saved);
    errno = error;
    return fd;
}

int rename_pending_file(const char *target)
{
    sigset_t saved = block_cleanup_signals();
    int renamed = renameat(pending.folder, pending.name, pending.folder, target) == 0;
    int error = errno;
    if (renamed)
        pending.armed = 0;
    restore_signals(saved);
    errno = error;
    return renamed;
}

int reopen_pending_file()
{
    return pending.armed ? openat(pending.folder, pending.name, O_RDONLY | O_CLOEXEC) : -1;
}

void discard_pending_file()
{
    sigset_t saved = block_cleanup_signals();
    remove_pending();
    restore_signals(saved);
}

void watch_input_faults(const std::string &name)
{
    std::string text = MSG_CANNOT_READ;
    text.replace(text.find("%s"), 2, name);
    size_t length = text.size() < sizeof input_fault_message ? text.size() : sizeof input_fault_message;
    std::memcpy(input_fault_message, text.data(), length);
    input_fault_length = length;
    struct sigaction action = {};
    action.sa_handler = end_by_input_fault;
    action.sa_mask = cleanup_set();
    sigaction(SIGBUS, &action, nullptr);
}
