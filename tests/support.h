// Helpers for tests that run the real tools in a scratch folder.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "emulator.h"

struct Outcome {
    int status;  // exit status, or -1 when ended by a signal
    int signal;  // the signal that ended it, or 0
    std::string out;
    std::string err;
};

struct RunOptions {
    mode_t umask = 022;
    rlim_t file_size_limit = RLIM_INFINITY;
    bool ignore_sigxfsz = false;
    rlim_t address_space_limit = RLIM_INFINITY;
    bool as_nobody = false;  // drop root for the run (uid and gid 65534)
    int uid = -1;            // else run as this raw uid and gid, no account needed
    int gid = -1;
    bool stderr_to_closed_pipe = false;  // standard error a pipe nobody reads
    bool close_stderr = false;
    std::string stdin_path = "/dev/null";
    std::string stdout_path;  // written there instead of captured
    std::vector<std::string> prefix;  // runs `prefix... tool args...` (strace)
};

// Runs the tool with its arguments from `folder`; both outputs captured.
Outcome run_tool(const std::string &tool, const std::vector<std::string> &args, const std::string &folder,
             const RunOptions &options = RunOptions());

// A fresh folder, removed with all it holds when the test ends.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    std::string at(const std::string &name) const { return path + "/" + name; }
    std::vector<std::string> names() const;  // sorted
    static std::vector<std::string> names_in(const std::string &folder);
};

// The exit status of `command` run by sh -c, or -1 where it could not be
// run or a signal ended it.
int shell_status(const std::string &command);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// What another program does to a file that a tool is reading: cuts it to
// `at` bytes, or writes other bytes over it from `at`.
enum Meddle { TRUNCATE_INPUT, REWRITE_INPUT };
// A child that meddles with `path` `delay_us` after the first event of the
// inotify descriptor `watch`: its pid. It exits 0 once done, 1 when the
// change failed, 2 when no event came.
pid_t meddle_on_event(int watch, const std::string &path, Meddle meddle, off_t at, useconds_t delay_us);

// Starts `tool in out` in `dir` and stops it (SIGSTOP) the moment a name is
// made there, which is its temporary file: the child, with `*caught` set
// where it was stopped with in, out and that file in the folder. The caller
// sends its signal, then SIGCONT, and waits for the child.
pid_t stop_at_temporary_file(const char *tool, const ScratchDir &dir, bool *caught);

// What the machine running the tests can show. Each answer is found out
// once, by a fact rather than by a list of machines; emulator() is in
// emulator.h.
// Why strace cannot show the tools' own system calls here, or "": it is
// missing or cannot trace, or an emulator makes the calls it would see.
std::string why_strace_cannot_show();
// Whether a limit on address space (RLIMIT_AS) holds for a child: a mapping
// made without it is refused under it. qemu-user accepts one and applies
// none.
bool address_space_limit_holds();

// The privileges a test needs, each found out once by using it, since the
// user id tells nothing: fakeroot reports uid 0 and grants nothing. Each
// gives "" where the privilege holds, else why a test that needs it skips.
// A child that changes its user ids to another user's (the tools run as
// USER, nobody) then has that user's access, and no more.
std::string why_no_other_users();
// chown gives a file or a link to another user, as the file system keeps it.
std::string why_no_giving_files_away();
// A chown the kernel refuses is reported as refused (fakeroot reports it
// done), so that a refusal injected beneath the tools reaches them.
std::string why_chown_is_not_the_kernels();

std::string header_bytes(int width, int height);
std::string bid(int width, int height, const std::string &raster);
std::string bytes(std::initializer_list<int> values);
std::string hex(const std::string &data);
// The sizes and a hex window around the first byte where the two differ.
std::string describe_difference(const std::string &want, const std::string &got);

// One command-line case: the tool runs as `tool in out ARGS...` in a fresh
// folder holding in.bid; `output` is what out.bid must hold, or NO_OUTPUT
// when the run must leave no file but the input.
struct CliCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    std::string output;
};
extern const std::string NO_OUTPUT;
void run_cli_cases(const char *tool, const std::vector<CliCase> &cases);

extern const char *const VEXCROP;
extern const char *const VEXTURN;
extern const char *const BIDTOPBM;
extern const char *const PBMTOBID;

#endif
