// The process-wide set-up a tool's main makes first (process.h): standard
// descriptors held, and the handler of every signal that ends a run, which
// removes the temporary file (cleanup.cpp) before the run ends and turns a
// mapped input's lost page into its read failure. Signal handlers run
// here, so nothing allocates.
#include "bitimage/process.h"

#include "bitimage/error.h"
#include "bitimage/internal.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// The signals that a process left to their default action outlives: those
// it ignores, those that stop it, and SIGCONT. No call tells a signal's
// default action, but Linux gives these the same one on every architecture,
// and every other signal ends the process: so the ending signals are all
// the others, those that only some architectures have (SIGEMT on MIPS,
// SIGSTKFLT on most others) and the real-time ones among them, each under
// the number it has there.
const int OUTLIVED_SIGNALS[] = {SIGCHLD, SIGURG, SIGWINCH, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};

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
// Set by the first handler that ends the run, through the compiler's
// atomics, which are lock-free and so safe in a handler: another thread's
// signal, come meanwhile, must not report or remove anything again.
int ending;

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
    // The first thread's handler ends the run; a second one waits for that.
    if (__atomic_exchange_n(&ending, 1, __ATOMIC_SEQ_CST) != 0)
        for (;;)
            pause();
    discard_pending_file();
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
    action.sa_mask = ending_signals();
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    return action;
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

// All of them, the faults too: those are blocked only around the few calls
// that make, rename or remove the file, where no fault can arise, so that
// one sent by kill(2) cannot come between a call and its record.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    // sigaddset refuses the numbers the C library keeps for its threads
    // (glibc's 32 and 33), which no handler of a program's can take.
    for (int signo = 1; signo < NSIG; ++signo)
        sigaddset(&set, signo);
    for (int signo : OUTLIVED_SIGNALS)
        sigdelset(&set, signo);
    // KILL ends the process too, but before any handler could run.
    sigdelset(&set, SIGKILL);
    return set;
}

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

sigset_t block_signals_for_threads()
{
    sigset_t set = ending_signals(), saved;
    pthread_sigmask(SIG_BLOCK, &set, &saved);
    return saved;
}

void take_thread_signals(int take)
{
    sigset_t set;
    sigemptyset(&set);
    const int own[] = {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGPIPE, SIGXFSZ};
    for (int signo : own)
        sigaddset(&set, signo);
#ifdef SIGEMT
    sigaddset(&set, SIGEMT);  // MIPS's trap of an emulated instruction
#endif
    pthread_sigmask(take ? SIG_UNBLOCK : SIG_BLOCK, &set, nullptr);
}

void start_reporting()
{
    reporting = 1;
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
