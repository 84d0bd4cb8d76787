// What a signal does to a process that leaves it to its default action on
// this machine (its kernel, or the emulator that runs the tests). No call
// tells; a child is sent the signal and its end shows it.
#ifndef TESTS_DEFAULT_ACTION_H
#define TESTS_DEFAULT_ACTION_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator.h"

enum DefaultAction {
    ENDS_THE_PROCESS,
    STOPS_THE_PROCESS,
    LEAVES_IT_RUNNING,  // ignored, or SIGCONT
    KEPT_BY_THE_LIBRARY,  // a number the C library keeps for itself: sigaction refuses it
    // Not shown here: kill(2) refuses it (an emulator that keeps it for
    // itself), or an emulator takes it for a fault of its own.
    NOT_SHOWN_HERE,
};

// Forks a child that holds `signo` off, sets it to its default action,
// is sent it, then lets it through: the signal takes effect at that one
// known point, whatever the child was doing.
inline DefaultAction default_action(int signo)
{
    struct sigaction current;
    if (sigaction(signo, nullptr, &current) != 0)
        return KEPT_BY_THE_LIBRARY;
    // An emulator takes the signals a CPU raises for faults by the place in
    // its own code where one comes: sent by a program, qemu-user ends by
    // SIGSEGV for them, or loses them, from one run to the next.
    bool raised_by_the_cpu = signo == SIGILL || signo == SIGBUS || signo == SIGFPE || signo == SIGSEGV;
    if (raised_by_the_cpu && !emulator().empty())
        return NOT_SHOWN_HERE;
    int ready[2], go[2];
    if (pipe(ready) != 0)
        return NOT_SHOWN_HERE;
    if (pipe(go) != 0) {
        close(ready[0]);
        close(ready[1]);
        return NOT_SHOWN_HERE;
    }
    pid_t child = fork();
    if (child == 0) {
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        int quiet = open("/dev/null", O_WRONLY);  // an emulator's own words on the signal
        dup2(quiet, STDERR_FILENO);
        // KILL and STOP can be neither held nor given a handler: they act
        // at once, by their default.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signo);
        sigprocmask(SIG_BLOCK, &only, nullptr);
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigaction(signo, &fallback, nullptr);
        char byte = 0;
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(2);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        _exit(0);
    }
    if (child < 0) {
        for (int end : {ready[0], ready[1], go[0], go[1]})
            close(end);
        return NOT_SHOWN_HERE;
    }
    char byte = 0;
    bool sent = read(ready[0], &byte, 1) == 1 && kill(child, signo) == 0;
    bool told = write(go[1], &byte, 1) == 1;
    int status = 0;
    waitpid(child, &status, WUNTRACED);
    DefaultAction action = NOT_SHOWN_HERE;
    if (WIFSTOPPED(status)) {
        action = STOPS_THE_PROCESS;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == signo) {
        action = ENDS_THE_PROCESS;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        action = LEAVES_IT_RUNNING;
    }
    for (int end : {ready[0], ready[1], go[0], go[1]})
        close(end);
    return sent && told ? action : NOT_SHOWN_HERE;
}

#endif
