// vexturn on a picture large enough to turn with a thread beside the main
// one, as a user runs it: the bytes of a run on one CPU, whichever thread
// turned what; a mapped input cut short while both turn, which whichever
// thread touches the lost page first ends as the input's read failure;
// and an ending signal while both run, which removes the temporary file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>

#include "support.h"

namespace {

const char OLD[] = "the old output, which must survive";

// 9000 x 9000 random bits: its turned raster, 10 MB, is turned with a
// thread beside the main one wherever the process may use two CPUs.
std::string large_input()
{
    std::mt19937 random(41);
    std::string raster(static_cast<size_t>(9000) * 1125, '\0');
    for (char &byte : raster)
        byte = static_cast<char>(random());
    return bid(9000, 9000, raster);
}

// The CPUs this process may use: why a threaded run cannot be had here,
// or "" (and `one` one of them).
std::string why_no_threads(int *one)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
        return "the tests may use one CPU only, where vexturn turns without threads";
    for (*one = 0; !CPU_ISSET(*one, &set); ++*one) {
    }
    return "";
}

// Threads the process `pid` has now.
int threads_of(pid_t pid)
{
    DIR *tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    int count = 0;
    for (struct dirent *entry; tasks != nullptr && (entry = readdir(tasks)) != nullptr;)
        count += entry->d_name[0] != '.';
    if (tasks != nullptr)
        closedir(tasks);
    return count;
}

TEST(ThreadedRun, GivesTheBytesOfARunOnOneCpu)
{
    int cpu = 0;
    if (std::string why = why_no_threads(&cpu); !why.empty())
        GTEST_SKIP() << why;
    if (std::system("taskset -c 0 true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "taskset (util-linux) is needed to run on one CPU";
    ScratchDir dir;
    write_file(dir.at("in.bid"), large_input());
    for (const char *direction : {"L", "R"}) {
        RunOptions alone;
        alone.prefix = {"taskset", "-c", std::to_string(cpu)};
        Outcome one = run_tool(VEXTURN, {"in", "one", direction}, dir.path, alone);
        Outcome many = run_tool(VEXTURN, {"in", "many", direction}, dir.path);
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(many.status, 0) << many.err;
        EXPECT_EQ(many.err, "");
        std::string want = read_file(dir.at("one.bid")), got = read_file(dir.at("many.bid"));
        EXPECT_TRUE(got == want) << direction << ": " << describe_difference(want, got);
    }
}

// What the tool wrote, without the lines strace adds of its own when a
// thread ends while another's call is held.
std::string without_strace(const std::string &err)
{
    std::string kept;
    for (size_t at = 0, end; at < err.size(); at = end) {
        end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 8, "strace: ") != 0)
            kept += err.substr(at, end - at);
    }
    return kept;
}

// The input is cut short while a write is held (each thread's second),
// so that the bands still to be turned, by either thread, read lost pages.
TEST(ThreadedRun, AnInputCutShortIsTheInputsReadFailure)
{
    int cpu = 0;
    if (std::string why = why_no_threads(&cpu); !why.empty())
        GTEST_SKIP() << why;
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ScratchDir dir;
    for (int when : {2, 4, 9}) {
        write_file(dir.at("in.bid"), large_input());
        write_file(dir.at("out.bid"), OLD);
        RunOptions options;
        options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "trace=write", "-e",
                          "inject=write:delay_enter=800000:when=" + std::to_string(when)};
        int watch = inotify_init1(0);
        inotify_add_watch(watch, dir.path.c_str(), IN_CREATE);
        pid_t meddler = meddle_on_event(watch, dir.at("in.bid"), TRUNCATE_INPUT, 32, 200000);
        close(watch);
        Outcome run = run_tool(VEXTURN, {"in", "out"}, dir.path, options);
        int status = 0;
        waitpid(meddler, &status, 0);
        EXPECT_EQ(status, 0) << "the meddling failed, write " << when;
        EXPECT_EQ(run.signal, 0) << "write " << when;
        EXPECT_EQ(run.status, 1) << "write " << when;
        EXPECT_EQ(without_strace(run.err), "\n\tfile: in.bid cannot be read.\n") << "write " << when;
        EXPECT_TRUE(read_file(dir.at("out.bid")) == OLD) << "write " << when;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid"})) << "write " << when;
    }
}

// Starts vexturn, stops it the moment its temporary file appears, and
// sends `signo` if it has a thread beside the main one by then: whether
// it had, and how it ended.
bool signal_threaded_run(const ScratchDir &dir, int signo, int *wait_status)
{
    bool caught = false;
    pid_t child = stop_at_temporary_file(VEXTURN, dir, &caught);
    caught = caught && threads_of(child) >= 2;
    kill(child, signo);
    kill(child, SIGCONT);
    waitpid(child, wait_status, 0);
    return caught;
}

// Signals the process takes on its main thread, and those a thread takes
// itself when it raises them, here sent by another program; either way
// the run ends by the signal with the temporary file gone.
TEST(ThreadedRun, AnEndingSignalRemovesTheTemporaryFile)
{
    int cpu = 0;
    if (std::string why = why_no_threads(&cpu); !why.empty())
        GTEST_SKIP() << why;
    ScratchDir dir;
    write_file(dir.at("in.bid"), large_input());
    for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM, SIGRTMIN, SIGBUS, SIGSEGV, SIGPIPE, SIGXFSZ}) {
        // An emulator takes these for faults of its own (fault_test.cpp).
        if ((signo == SIGBUS || signo == SIGSEGV) && !emulator().empty())
            continue;
        bool caught = false;
        for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
            write_file(dir.at("out.bid"), OLD);
            int status = 0;
            caught = signal_threaded_run(dir, signo, &status);
            std::vector<std::string> names = dir.names();
            for (const std::string &name : names)
                if (name != "in.bid" && name != "out.bid")
                    std::filesystem::remove(dir.at(name));
            EXPECT_EQ(names, (std::vector<std::string>{"in.bid", "out.bid"})) << strsignal(signo);
            if (!caught)
                continue;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << strsignal(signo) << ", " << status;
            EXPECT_EQ(read_file(dir.at("out.bid")), OLD) << strsignal(signo);
        }
        EXPECT_TRUE(caught) << "never caught a threaded run with its temporary file for " << strsignal(signo);
    }
}

}  // namespace
