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

// For a tool that starts threads beside the one that opens and commits its
// output, after set_up_process: blocks in the calling thread every signal
// the handlers take but those the kernel raises on a thread for what that
// thread did (the faults SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGTRAP and
// SIGSYS, and a write's SIGPIPE and SIGXFSZ), and returns the mask the
// thread had. Threads started meanwhile keep that mask, so that a signal
// sent to the process waits for the calling thread, once it has put its
// own mask back (pthread_sigmask with the mask returned), and is never
// taken by a thread while the calling one holds the signals off around a
// step of the temporary file. A thread's own signal, a mapped input's lost
// page among them, still runs the handler in that thread: it removes the
// temporary file and ends the run as it would on the calling thread.
sigset_t block_signals_for_threads();

#endif
