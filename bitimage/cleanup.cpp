// The one place that knows about the temporary file a run has pending and
// about every signal a run handles. Each way a run can end (a diagnostic, a
// signal, a mapped input cut short) goes through here, so none of them can
// leave a temporary file behind; only SIGKILL can. A tool's main sets up
// the handlers and the standard descriptors first (process.h); the rest is
// the library's own (internal.h): output.cpp, load.cpp and the failure
// routines call it, no tool does. Signal handlers run here, so nothing
// allocates.
#include "bitimage/internal.h"

#include "bitimage/error.h"
#include "bitimage/output.h"
#include "bitimage/process.h"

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

// Every signal whose default action ends the process, but KILL. The
// real-time signals are added to these at run time.
const int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
                              SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU,
                              SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// Written only with the ending signals blocked, read by the handlers; plain
// storage, so that a handler allocates nothing.
struct PendingFile {
    volatile sig_atomic_t armed;
    int folder;
    char name[NAME_MAX + 1];
};
PendingFile pending;

// The whole diagnostic for an input whose mapping loses its pages, made
// before the mapping exists. An input name that opened is shorter than
// PATH_MAX, so the text always fits.
char input_fault_message[PATH_MAX + 64];
size_t input_fault_length;

// Copies what fits of `count` bytes to `at` in input_fault_message: the end.
size_t put_message(size_t at, const char *bytes, size_t count)
{
    size_t room = sizeof input_fault_message - at;
    std::memcpy(input_fault_message + at, bytes, count < room ? count : room);
    return at + (count < room ? count : room);
}

// A stack for the handlers, so that a run that overflowed its own stack
// still removes its temporary file before it dumps core.
alignas(16) char handler_stack[64 * 1024];

// What the handlers need to know of the run: whether it is writing its
// diagnostic, and whether its caller ignored SIGBUS.
volatile sig_atomic_t reporting;
int bus_ignored;

void remove_pending()
{
    if (pending.armed) {
        unlinkat(pending.folder, pending.name, 0);
        pending.armed = 0;
    }
}

// All of them, the faults too: those are blocked only around the few calls
// that make, rename or remove the file, where no fault can arise, so that
// one sent by kill(2) cannot come between a call and its record.
sigset_t ending_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : ENDING_SIGNALS)
        sigaddset(&set, signo);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        sigaddset(&set, signo);
    return set;
}

void end_by_signal(int signo, siginfo_t *info, void *)
{
    // A reader of standard error that has gone makes the diagnostic's write
    // fail, and the run ends with the diagnostic's status 1.
    if (signo == SIGPIPE && reporting)
        return;
    // SIGBUS is handled even where the caller ignores it, since the kernel
    // would not ignore it for a lost page; one a program sends stays ignored.
    if (signo == SIGBUS && bus_ignored && (info == nullptr || info->si_code <= 0))
        return;
    remove_pending();
    // Another program truncated the mapped input: the touch of a lost page
    // raised SIGBUS, and the run ends as the read failure it is. A SIGBUS
    // sent by a program is just a signal.
    if (signo == SIGBUS && input_fault_length > 0 && info != nullptr && info->si_code > 0) {
        ssize_t ignored = write(STDERR_FILENO, input_fault_message, input_fault_length);
        (void)ignored;
        _exit(1);
    }
    // End by the same signal, core dump included, so that the caller sees
    // what happened.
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

void handle(int signo, const struct sigaction &action)
{
    struct sigaction old;
    // A signal the caller chose to ignore stays ignored (nohup, shells).
    if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    sigaction(signo, &action, nullptr);
}

// What every ending signal is handled with: end_by_signal on the
// handlers' own stack, the other ending signals held off meanwhile.
struct sigaction ending_action()
{
    struct sigaction action = {};
    action.sa_sigaction = end_by_signal;
    action.sa_mask = ending_set();
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    return action;
}

sigset_t block_ending_signals()
{
    sigset_t set = ending_set(), saved;
    sigprocmask(SIG_BLOCK, &set, &saved);
    return saved;
}

void restore_signals(const sigset_t &saved)
{
    sigprocmask(SIG_SETMASK, &saved, nullptr);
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

void keep_standard_descriptors()
{
    // A file this run opens must never become standard error (a diagnostic
    // would land in it) or standard input or output (a converter would read
    // or write it). A closed one is held by a path-only descriptor of the
    // root, which can be neither read nor written, nor reopened for writing
    // through /dev/fd: using it fails as using a closed one would.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int held = open("/", O_PATH | O_DIRECTORY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

}  // namespace

void set_up_process()
{
    keep_standard_descriptors();
    stack_t stack = {};
    stack.ss_sp = handler_stack;
    stack.ss_size = sizeof handler_stack;
    sigaltstack(&stack, nullptr);
    struct sigaction action = ending_action();
    for (int signo = 1; signo < NSIG; ++signo)
        if (sigismember(&action.sa_mask, signo) == 1 && signo != SIGBUS)
            handle(signo, action);
    struct sigaction old;
    bus_ignored = sigaction(SIGBUS, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
    sigaction(SIGBUS, &action, nullptr);
}

void start_reporting()
{
    reporting = 1;
}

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
        restore_signals(saved);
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
    restore_signals(saved);
    return error;
}

void discard_pending_file()
{
    sigset_t saved = block_ending_signals();
    remove_pending();
    restore_signals(saved);
}

void watch_input_faults(const struct iovec *message, int count)
{
    // Made in place, allocating nothing: memory may be short by now.
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length = put_message(length, static_cast<const char *>(message[i].iov_base), message[i].iov_len);
    input_fault_length = length;
}

void watch_input_faults(const char *name)
{
    const char *text = error_text(BID_CANNOT_READ);
    const char *at = std::strstr(text, "%s");
    struct iovec message[3] = {
        {const_cast<char *>(text), static_cast<size_t>(at - text)},
        {const_cast<char *>(name), std::strlen(name)},
        {const_cast<char *>(at + 2), std::strlen(at + 2)},
    };
    watch_input_faults(message, 3);
}
