// Faults injected with strace into the real system calls: at every step of
// saving, and in the reads of loading; and signals that arrive while the
// temporary file exists. Each must end in its one diagnostic (or by the
// signal) with the old output whole and no temporary file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "default_action.h"
#include "support.h"

namespace {

const char OLD[] = "the old output, which must survive every failure";

struct Tool {
    const char *name;
    const char *path;
};

void PrintTo(const Tool &tool, std::ostream *out)
{
    *out << tool.name;
}

// A square picture of `side` pixels with no blank row.
std::string patterned_input(int side)
{
    std::string raster(static_cast<size_t>(side) * static_cast<size_t>((side + 7) / 8), '\0');
    for (size_t i = 0; i < raster.size(); ++i)
        raster[i] = static_cast<char>(i * 7 + 1);
    return bid(side, side, raster);
}

// Saving this takes several writes: the header, a first chunk of the
// raster, and the rest of it.
std::string big_input()
{
    return patterned_input(3000);
}

// Loading this reads its raster rather than mapping it.
std::string read_input()
{
    return patterned_input(1000);
}

// The system calls that do each act the tests watch, in every spelling an
// architecture has: the 32-bit ones change an owner with fchown32 and map
// with mmap2, and the newer ones have no rename or renameat. Acts not here
// are spelled alike everywhere.
const std::map<std::string, std::vector<std::string>> SPELLINGS = {
    {"fchown", {"fchown", "fchown32"}},
    {"mmap", {"mmap", "mmap2"}},
    {"rename", {"rename", "renameat", "renameat2"}},
};

// The act that a system call, as strace names it, does.
std::string act_of(const std::string &syscall)
{
    for (const auto &act : SPELLINGS)
        if (std::find(act.second.begin(), act.second.end(), syscall) != act.second.end())
            return act.first;
    return syscall;
}

// The acts, comma-separated, as a set of system calls for strace's trace=
// and inject=: every spelling, each marked with '?' so that strace passes
// over those this architecture lacks.
std::string syscalls_of(const std::string &acts)
{
    std::string set;
    std::istringstream list(acts);
    std::string act;
    while (std::getline(list, act, ',')) {
        auto spellings = SPELLINGS.find(act);
        for (const std::string &name :
             spellings == SPELLINGS.end() ? std::vector<std::string>{act} : spellings->second)
            set += (set.empty() ? "?" : ",?") + name;
    }
    return set;
}

// Runs the tool under strace, its calls of the acts `acts` written to `trace`.
RunOptions traced(const std::string &trace, const std::string &acts)
{
    RunOptions options;
    options.prefix = {"strace", "-f", "-o", trace, "-e", "trace=" + syscalls_of(acts)};
    return options;
}

// Runs the tool with call number `when` of `syscall` failing with EIO.
RunOptions failing(const std::string &syscall, int when)
{
    RunOptions options;
    options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                      "inject=" + syscall + ":error=EIO:when=" + std::to_string(when)};
    return options;
}

struct Step {
    std::string name;     // shown when the row fails
    std::string syscall;  // as strace names it here
    int when;             // its ordinal among the calls of that name
    std::string err;      // the diagnostic expected
};

// Splits "PID name(args) = result ..." as strace -f writes it; false for
// lines that are no finished call.
bool parse_trace_line(const std::string &line, std::string *name, std::string *args, std::string *result)
{
    size_t at = line.find_first_not_of("0123456789 ");
    size_t open = line.find('(', at);
    size_t equals = line.rfind(" = ");  // strace pads before it to align results
    size_t close = equals == std::string::npos ? equals : line.rfind(')', equals);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos || close < open)
        return false;
    *name = line.substr(at, open - at);
    *args = line.substr(open + 1, close - open - 1);
    *result = line.substr(equals + 3, line.find(' ', equals + 3) - (equals + 3));
    return !name->empty() && name->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

// One traced run that finds, for each step of saving, which call of its
// system call it is, so that a second run can fail exactly that one.
std::vector<Step> find_steps(const Tool &tool, const ScratchDir &dir)
{
    ScratchDir elsewhere;  // the trace must not show up among the outputs
    RunOptions options = traced(elsewhere.at("trace"), "openat,write,fsync,close,fchmod,fchown,rename");
    Outcome probe = run_tool(tool.path, {"in", "out"}, dir.path, options);
    EXPECT_EQ(probe.status, 0) << probe.err;
    std::ifstream trace(elsewhere.at("trace"));
    std::map<std::string, int> seen;
    std::vector<Step> steps;
    std::string temp_fd;
    int writes = 0;
    int last_write = 0;
    std::string line;
    while (std::getline(trace, line)) {
        std::string name, args, result;
        if (!parse_trace_line(line, &name, &args, &result))
            continue;
        int ordinal = ++seen[name];
        std::string act = act_of(name);
        std::string cannot_write = "\n\tfile: out.bid cannot be written.\n";
        if (name == "openat" && args.find("O_EXCL") != std::string::npos) {
            temp_fd = result;
            steps.push_back({"create the temporary file", name, ordinal, "\n\tfile: out.bid cannot be created.\n"});
        } else if (temp_fd.empty()) {
            continue;
        } else if (name == "write" && args.rfind(temp_fd + ",", 0) == 0) {
            ++writes;
            if (writes <= 2)
                steps.push_back({writes == 1 ? "the first write" : "a later write", name, ordinal, cannot_write});
            last_write = ordinal;
        } else if (act == "fchown" || act == "fchmod" || act == "fsync") {
            steps.push_back({act, name, ordinal, cannot_write});
        } else if (name == "close" && args == temp_fd) {
            steps.push_back({"the close", name, ordinal, cannot_write});
        } else if (act == "rename") {
            steps.push_back({"the rename", name, ordinal, cannot_write});
        }
    }
    EXPECT_GE(writes, 3) << "the picture should take three writes";
    steps.push_back({"the flush (last write)", "write", last_write, "\n\tfile: out.bid cannot be written.\n"});
    return steps;
}

// The tests that run the tool under strace, which LeakSanitizer cannot run
// beneath, skip where strace cannot show the tool's own calls.
class InjectedFault : public ::testing::TestWithParam<Tool> {
protected:
    void SetUp() override { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); }
    // A folder that nothing can change, not even root, would stay behind
    // for good: whatever ends the test, it is opened again and removed.
    void TearDown() override
    {
        if (closed_folder.empty())
            return;
        if (closed) {
            EXPECT_EQ(shell_status("chattr -i '" + closed_folder + "'"), 0) << closed_folder << " stays immutable";
        }
        std::error_code ignored;
        std::filesystem::remove_all(closed_folder, ignored);
        // The test's scratch folder, which holds it, could not go before
        // this: it goes now, with what is left in it.
        std::filesystem::remove_all(std::filesystem::path(closed_folder).parent_path(), ignored);
    }
    // Makes `folder` immutable (chattr +i) until the test ends; false where
    // the file system cannot.
    bool close_for_the_test(const std::string &folder)
    {
        closed_folder = folder;
        closed = shell_status("chattr +i '" + folder + "' 2>/dev/null") == 0;
        return closed;
    }

private:
    std::string closed_folder;
    bool closed = false;
};

TEST_P(InjectedFault, EveryStepFailsCleanly)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), big_input());
    write_file(dir.at("out.bid"), OLD);
    std::vector<Step> steps = find_steps(tool, dir);
    std::vector<std::string> expected_names = {"create the temporary file", "the first write", "a later write",
                                               "fchown", "fchmod", "fsync", "the close", "the rename",
                                               "the flush (last write)"};
    std::vector<std::string> names;
    for (const Step &s : steps)
        names.push_back(s.name);
    std::sort(names.begin(), names.end());
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(names, expected_names);
    for (const Step &step : steps) {
        write_file(dir.at("out.bid"), OLD);
        Outcome run = run_tool(tool.path, {"in", "out"}, dir.path, failing(step.syscall, step.when));
        EXPECT_EQ(run.status, 1) << step.name;
        EXPECT_EQ(run.err, step.err) << step.name;
        EXPECT_EQ(run.out, "") << step.name;
        EXPECT_EQ(read_file(dir.at("out.bid")), OLD) << step.name;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid"})) << step.name;
    }
}

// No room or quota at any step of making, writing or renaming the
// temporary file: the run fails as a write failure, never falling back to
// writing over the old output.
TEST_P(InjectedFault, LackOfSpaceAtAnyStepLeavesTheOldOutput)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), big_input());
    write_file(dir.at("out.bid"), OLD);
    for (const Step &step : find_steps(tool, dir)) {
        if (step.name != "create the temporary file" && step.name.find("write") == std::string::npos &&
            step.name != "the rename")
            continue;
        for (const char *error : {"ENOSPC", "EDQUOT"}) {
            write_file(dir.at("out.bid"), OLD);
            RunOptions options;
            options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + step.syscall, "-e",
                              "inject=" + step.syscall + ":error=" + error + ":when=" + std::to_string(step.when)};
            Outcome run = run_tool(tool.path, {"in", "out"}, dir.path, options);
            EXPECT_EQ(run.status, 1) << step.name << " " << error;
            EXPECT_EQ(run.err, "\n\tfile: out.bid cannot be written.\n") << step.name << " " << error;
            EXPECT_EQ(read_file(dir.at("out.bid")), OLD) << step.name << " " << error;
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid"})) << step.name << " " << error;
        }
    }
}

// A file system that refuses to set an owner, a mode or an attribute on a
// new file (as FUSE file systems may): the output cannot be replaced with
// all it had, so it is written in place, as a plain open would.
TEST_P(InjectedFault, RefusedAttributesMeanWritingInPlace)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), big_input());
    ASSERT_EQ(run_tool(tool.path, {"in", "want"}, dir.path).status, 0);
    std::string want = read_file(dir.at("want.bid"));
    std::filesystem::remove(dir.at("want.bid"));
    struct Refusal {
        const char *act;
        const char *error;
    } refusals[] = {{"fchmod", "EOPNOTSUPP"}, {"fchmod", "ENOSYS"}, {"fchown", "EOPNOTSUPP"}, {"fchown", "EPERM"}};
    std::string why_no_fchown = why_chown_is_not_the_kernels();
    for (const Refusal &r : refusals) {
        if (std::string(r.act) == "fchown" && !why_no_fchown.empty())
            continue;
        std::string refusal = std::string(r.act) + " " + r.error;
        write_file(dir.at("out.bid"), OLD);
        struct stat before;
        stat(dir.at("out.bid").c_str(), &before);
        RunOptions options;
        options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + syscalls_of(r.act), "-e",
                          "inject=" + syscalls_of(r.act) + ":error=" + r.error};
        Outcome run = run_tool(tool.path, {"in", "out"}, dir.path, options);
        struct stat after;
        stat(dir.at("out.bid").c_str(), &after);
        EXPECT_EQ(run.status, 0) << refusal << ": " << run.err;
        EXPECT_TRUE(read_file(dir.at("out.bid")) == want) << refusal;
        EXPECT_EQ(after.st_ino, before.st_ino) << refusal << ": replaced, not written in place";
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid"})) << refusal;
    }
    if (!why_no_fchown.empty())
        GTEST_SKIP() << "the fchown rows: " << why_no_fchown;
}

TEST_P(InjectedFault, ReadErrorsAreReportedAsSuch)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), read_input());
    ScratchDir elsewhere;
    ASSERT_EQ(run_tool(tool.path, {"in", "out"}, dir.path, traced(elsewhere.at("trace"), "openat,read")).status, 0);
    std::ifstream trace(elsewhere.at("trace"));
    std::string line, input_fd;
    std::vector<int> reads;  // ordinals of the reads of the input
    int ordinal = 0;
    while (std::getline(trace, line)) {
        std::string name, args, result;
        if (!parse_trace_line(line, &name, &args, &result))
            continue;
        if (name == "read")
            ++ordinal;
        if (name == "openat" && args.find("\"in.bid\"") != std::string::npos)
            input_fd = result;
        else if (name == "read" && !input_fd.empty() && args.rfind(input_fd + ",", 0) == 0)
            reads.push_back(ordinal);
    }
    ASSERT_GE(reads.size(), 2u) << "the header and the raster should take separate reads";
    for (int when : {reads[0], reads[1]}) {
        std::filesystem::remove(dir.at("out.bid"));
        Outcome run = run_tool(tool.path, {"in", "out"}, dir.path, failing("read", when));
        EXPECT_EQ(run.status, 1) << "read " << when;
        EXPECT_EQ(run.err, "\n\tfile: in.bid cannot be read.\n") << "read " << when;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"in.bid"}) << "read " << when;
    }
}

// Sends `signo` to the tool the moment its temporary file appears: false
// when the file came and went too fast to catch.
bool signal_while_temp_exists(const Tool &tool, const ScratchDir &dir, int signo, int *wait_status)
{
    bool caught = false;
    pid_t child = stop_at_temporary_file(tool.path, dir, &caught);
    kill(child, signo);
    kill(child, SIGCONT);
    waitpid(child, wait_status, 0);
    return caught;
}

int handler_ran = -1;  // the child's end of a pipe its handler writes to

// Whether this machine ends a process by `signo` as the tools end by it:
// sent by another process while blocked, caught once unblocked, then
// raised again with the default action. An emulator may keep some signals
// for itself: qemu-user delivers none of the last real-time ones.

bool ends_by_a_blocked_signal(int signo)
{
    int ready[2], go[2], ran[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(ran) != 0)
        return false;
    pid_t child = fork();
    if (child == 0) {
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        int quiet = open("/dev/null", O_WRONLY);  // an emulator's own words on the signal
        dup2(quiet, STDERR_FILENO);
        handler_ran = ran[1];
        struct sigaction action = {};
        action.sa_handler = [](int caught) {
            char mark = 1;
            if (write(handler_ran, &mark, 1) != 1)
                _exit(3);
            signal(caught, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, caught);
            sigprocmask(SIG_UNBLOCK, &only, nullptr);
            raise(caught);
        };
        sigaction(signo, &action, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        char byte = 0;
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(2);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        _exit(0);
    }
    char byte = 0;
    bool sent = read(ready[0], &byte, 1) == 1 && kill(child, signo) == 0;
    bool told = write(go[1], &byte, 1) == 1;
    int status = 0;
    waitpid(child, &status, 0);
    close(ran[1]);
    bool caught = read(ran[0], &byte, 1) == 1;
    for (int end : {ready[0], ready[1], go[0], go[1], ran[0]})
        close(end);
    return sent && told && caught && WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

// Every name in the folder but the input and the output.
std::vector<std::string> stray_names(const ScratchDir &dir)
{
    std::vector<std::string> names = dir.names();
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string &name) { return name == "in.bid" || name == "out.bid"; }),
                names.end());
    return names;
}

TEST_P(InjectedFault, SignalsRemoveTheTemporaryFile)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    std::string raster(static_cast<size_t>(9999) * 1250, '\x5a');
    write_file(dir.at("in.bid"), bid(9999, 9999, raster));
    // Every signal that ends a process left to its default action, those
    // that dump core among them (they still end by the signal): found here,
    // so that each architecture's own are in (SIGEMT, SIGSTKFLT). But KILL,
    // which no handler sees. Of the real-time ones, all alike, three.
    std::vector<int> candidates;
    for (int signo = 1; signo < SIGRTMIN; ++signo)
        candidates.push_back(signo);
    candidates.insert(candidates.end(), {SIGRTMIN, SIGRTMIN + 5, SIGRTMAX});
    std::string not_shown;
    for (int signo : candidates) {
        DefaultAction action = default_action(signo);
        bool ends = action == ENDS_THE_PROCESS && signo != SIGKILL;
        if (!ends && action != NOT_SHOWN_HERE)
            continue;
        if (!ends || !ends_by_a_blocked_signal(signo)) {
            not_shown += std::string(not_shown.empty() ? "" : ", ") + strsignal(signo);
            continue;
        }
        bool caught = false;
        for (int attempt = 0; attempt < 50 && !caught; ++attempt) {
            write_file(dir.at("out.bid"), OLD);
            int status = 0;
            caught = signal_while_temp_exists(tool, dir, signo, &status);
            // A file left behind fails this signal alone: it goes, so that
            // the next signal's run starts from the same folder.
            std::vector<std::string> strays = stray_names(dir);
            for (const std::string &name : strays)
                std::filesystem::remove(dir.at(name));
            EXPECT_EQ(strays, std::vector<std::string>{}) << strsignal(signo);
            if (!caught)
                continue;
            EXPECT_TRUE(WIFSIGNALED(status)) << strsignal(signo);
            EXPECT_EQ(WTERMSIG(status), signo) << strsignal(signo);
            EXPECT_EQ(read_file(dir.at("out.bid")), OLD) << strsignal(signo);
        }
        EXPECT_TRUE(caught) << "never caught the temporary file for " << strsignal(signo);
    }
    if (!not_shown.empty())
        GTEST_SKIP() << "every other signal tried; not these, which this machine's "
                     << (emulator().empty() ? "kernel" : emulator()) << " does not hand to a handler as the kernel does: "
                     << not_shown;
}

// A call as strace names it here, and its ordinal among the calls of
// that name.
struct Call {
    std::string syscall;
    int when;
};

// In a traced run of `tool in out`, the first call doing `act` whose
// arguments hold `marker` (when 0 where none does).
Call find_call(const Tool &tool, const ScratchDir &dir, const std::string &act, const std::string &marker)
{
    ScratchDir elsewhere;
    run_tool(tool.path, {"in", "out"}, dir.path, traced(elsewhere.at("trace"), act));
    std::ifstream trace(elsewhere.at("trace"));
    std::string line;
    std::map<std::string, int> seen;
    while (std::getline(trace, line)) {
        std::string name, args, result;
        if (!parse_trace_line(line, &name, &args, &result) || act_of(name) != act)
            continue;
        int ordinal = ++seen[name];
        if (args.find(marker) != std::string::npos)
            return {name, ordinal};
    }
    return {act, 0};
}

// Where the meddling starts: the input cut to its header alone, or rows
// rewritten well inside its raster.
off_t meddled_at(Meddle meddle)
{
    return meddle == TRUNCATE_INPUT ? 32 : 100000;
}

// Runs `tool in out` with call `when` of `syscall` held up for a moment,
// during which another program truncates the input or rewrites its rows.
// The meddling starts a little after the tool opens the input (for a held
// mmap) or makes its temporary file (for a held write), so that it lands
// inside the hold even on a loaded machine.
Outcome run_meddled(const Tool &tool, const ScratchDir &dir, const std::string &syscall, int when, Meddle meddle,
                    RunOptions options)
{
    std::string hold = syscall + ":delay_" + (syscall == "write" ? "enter" : "exit") + "=800000:when=" +
                       std::to_string(when);
    options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + syscall, "-e", "inject=" + hold};
    std::string input = dir.at("in.bid");
    int watch = inotify_init1(0);
    if (syscall == "write")
        inotify_add_watch(watch, dir.path.c_str(), IN_CREATE);
    else
        inotify_add_watch(watch, input.c_str(), IN_OPEN);
    pid_t meddler = meddle_on_event(watch, input, meddle, meddled_at(meddle), 200000);
    close(watch);
    Outcome run = run_tool(tool.path, {"in", "out"}, dir.path, options);
    int status = 0;
    waitpid(meddler, &status, 0);
    EXPECT_EQ(status, 0) << "the meddling failed";
    return run;
}

// The input, mapped, is cut short or rewritten while the tool still uses
// it: the run is a read failure of the input, the output stays as it was,
// no temporary file stays, and no diagnostic lands in a file.
TEST_P(InjectedFault, InputChangedDuringTheRunIsAReadFailure)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), big_input());
    write_file(dir.at("out.bid"), OLD);
    Call mapping = find_call(tool, dir, "mmap", "MAP_POPULATE");
    ASSERT_GT(mapping.when, 0) << "the input should be mapped";
    struct Case {
        const char *name;
        std::string syscall;
        int when;
        Meddle meddle;
        bool close_stderr;
    } cases[] = {
        {"cut short before the work", mapping.syscall, mapping.when, TRUNCATE_INPUT, false},
        {"cut short while written", "write", 2, TRUNCATE_INPUT, false},
        {"cut short while written, no stderr", "write", 2, TRUNCATE_INPUT, true},
        {"rewritten while written", "write", 2, REWRITE_INPUT, false},
    };
    for (const Case &c : cases) {
        write_file(dir.at("in.bid"), big_input());
        write_file(dir.at("out.bid"), OLD);
        RunOptions options;
        options.close_stderr = c.close_stderr;
        Outcome run = run_meddled(tool, dir, c.syscall, c.when, c.meddle, options);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, c.close_stderr ? "" : "\n\tfile: in.bid cannot be read.\n") << c.name;
        EXPECT_TRUE(read_file(dir.at("out.bid")) == OLD) << c.name;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid"})) << c.name;
    }
}

// Setting the new file's blocks aside only makes the writes cheaper: where
// the file system refuses it, the run goes on as before.
TEST_P(InjectedFault, ARefusedReservationChangesNothing)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), big_input());
    ASSERT_EQ(run_tool(tool.path, {"in", "want"}, dir.path).status, 0);
    for (const char *error : {"ENOSPC", "EOPNOTSUPP", "EIO"}) {
        write_file(dir.at("out.bid"), OLD);
        RunOptions options;
        options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "trace=fallocate", "-e",
                          std::string("inject=fallocate:error=") + error};
        Outcome run = run_tool(tool.path, {"in", "out"}, dir.path, options);
        EXPECT_EQ(run.status, 0) << error << ": " << run.err;
        EXPECT_EQ(run.err, "") << error;
        EXPECT_TRUE(read_file(dir.at("out.bid")) == read_file(dir.at("want.bid"))) << error;
    }
}

// Written in place, the output takes its bytes from the tool's own copy of
// the input, checked unchanged before the first byte: another program
// rewriting or cutting the input while a write is held cannot reach it.
TEST_P(InjectedFault, InputChangedWhileWrittenInPlaceNeverReachesTheOutput)
{
    const Tool &tool = GetParam();
    if (std::system("command -v chattr >/dev/null") != 0)
        GTEST_SKIP() << "chattr (e2fsprogs) is not installed, for a folder that takes no new file";
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    ScratchDir dir;
    write_file(dir.at("in.bid"), big_input());
    ASSERT_EQ(run_tool(tool.path, {"in", "want"}, dir.path).status, 0);
    std::string want = read_file(dir.at("want.bid"));
    std::filesystem::create_directory(dir.at("closed"));
    std::string out = dir.at("closed/out.bid");
    write_file(out, OLD);
    if (!close_for_the_test(dir.at("closed")))
        GTEST_SKIP() << "chattr +i does not work here (it needs CAP_LINUX_IMMUTABLE)";
    for (Meddle meddle : {REWRITE_INPUT, TRUNCATE_INPUT}) {
        write_file(dir.at("in.bid"), big_input());
        write_file(out, OLD);
        int watch = inotify_init1(0);
        inotify_add_watch(watch, out.c_str(), IN_MODIFY);
        pid_t meddler = meddle_on_event(watch, dir.at("in.bid"), meddle, meddled_at(meddle), 0);
        close(watch);
        // The first write lands, the meddler wakes to it, and the second
        // write waits long enough for the meddling to be done.
        RunOptions options;
        options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "trace=write", "-e",
                          "inject=write:delay_enter=500000:when=2"};
        Outcome run = run_tool(tool.path, {"in", "closed/out"}, dir.path, options);
        int status = 0;
        waitpid(meddler, &status, 0);
        EXPECT_EQ(status, 0) << "the meddling failed";
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(read_file(out) == want) << describe_difference(want, read_file(out));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.at("closed")), {}), 1);
    }
}

TEST(OutputBuffer, GathersMarginRowsIntoOneWrite)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
#ifdef VEX_TSAN
    GTEST_SKIP() << "ThreadSanitizer's runtime writes a file of its own at start, which the trace would count";
#endif
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ScratchDir dir, elsewhere;
    write_file(dir.at("in.bid"), bid(8, 1, "\xff"));
    Outcome run = run_tool(VEXCROP, {"in", "out", "4000"}, dir.path, traced(elsewhere.at("trace"), "write"));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir.at("out.bid")).size(), 32u + 8001u);
    std::ifstream trace(elsewhere.at("trace"));
    std::string line;
    int writes = 0;
    while (std::getline(trace, line)) {
        std::string name, args, result;
        writes += parse_trace_line(line, &name, &args, &result) && name == "write";
    }
    EXPECT_EQ(writes, 1) << "8033 bytes in 8002 pieces";
}

INSTANTIATE_TEST_SUITE_P(BothTools, InjectedFault, ::testing::Values(Tool{"vexcrop", VEXCROP}, Tool{"vexturn", VEXTURN}),
                         [](const ::testing::TestParamInfo<Tool> &info) { return std::string(info.param.name); });

}  // namespace
