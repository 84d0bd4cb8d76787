// What every tool's main does first, before it opens a file or can fail:
// the process-wide set-up that the library's calls rely on and never make
// themselves. Tests, fuzzers and benchmarks that call the library inside
// their own process leave it out and keep their own handlers.
#ifndef BITIMAGE_PROCESS_H
#define BITIMAGE_PROCESS_H

#include <signal.h>

// Holds standard input, output and error open, so that no file the run
// opens becomes one of them: a closed one is held by a descriptor that can
// be neither read nor written, so that using it fails as it would closed.
// Installs the handlers of every signal that ends a process (but a signal
// the caller ignores, which stays ignored): each removes the temporary
// file a run has pending before the run ends by that signal, and a mapped
// input that loses its pages (SIGBUS, even where ignored) ends the run as
// the input's read failure. SIGPIPE ends a run like the others, but for
// the write of a diagnostic, which then just fails, and the run ends with
// status 1.
void set_up_process();

// For a tool that starts threads beside the one that makes and commits
// its output, after set_up_process: blocks every signal the handlers take
// in the calling thread, and returns the mask it had, to be put back
// (pthread_sigmask) once the threads are started, which keep the mask. A
// signal sent to the process then waits for the calling thread.
sigset_t block_signals_for_threads();
// In such a thread, while it reads a mapped input or writes the output:
// takes (1), or holds off again (0), the signals the kernel raises on a
// thread for what it did, the faults (SIGBUS for a lost page of the
// input, SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS, MIPS's SIGEMT) and a
// write's SIGPIPE and SIGXFSZ; blocked, a fault would end the process
// without its handler. The handler then runs in that thread, removes the
// temporary file and ends the run as it would on the calling thread,
// which must therefore take no step of the temporary file while any
// thread takes them; those signals sent by another program may reach such
// a thread too.
void take_thread_signals(int take);

#endif
