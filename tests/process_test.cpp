// What each tool's main sets up before anything else, seen from outside:
// closed standard streams stay unusable rather than becoming files the run
// opens, and a diagnostic whose reader has gone still ends the run with
// status 1, at every stage a run can fail, before its handlers matter and
// after it has a temporary file.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

// A picture whose raster is large enough to be mapped.
std::string big_input()
{
    return bid(9999, 1000, std::string(static_cast<size_t>(1250) * 1000, '\x5a'));
}

struct Failing {
    const char *name;
    const char *tool;
    std::vector<std::string> args;
    std::string err;
    bool full_disk;  // a file size limit stands in for one
};

TEST(ProcessSetUp, ADiagnosticToAReaderThatHasGoneEndsWithStatusOne)
{
    ScratchDir dir;
    write_file(dir.at("in.bid"), bid(64, 40, std::string(320, '\x81')));  // more than the limit
    write_file(dir.at("big.bid"), big_input());
    write_file(dir.at("in.pbm"), "P4\n8 2\n\x55\xaa");
    write_file(dir.at("written"), "");
    const std::vector<Failing> cases = {
        {"usage", VEXCROP, {"in"}, "usage: vexcrop infile outfile [n] [B/W]", false},
        {"no input", VEXTURN, {"missing", "out"}, "\n\tfile: missing.bid is not found.\n", false},
        {"a temporary file made", VEXCROP, {"in", "out"}, "\n\tfile: out.bid cannot be written.\n", true},
        {"a mapped input", VEXTURN, {"big", "out"}, "\n\tfile: out.bid cannot be written.\n", true},
        {"unknown option", BIDTOPBM, {"-x"}, "bidtopbm: unknown option -x (usage: bidtopbm [-plain] [bidfile])\n",
         false},
        {"no input", PBMTOBID, {"missing.pbm"}, "pbmtobid: missing.pbm: No such file or directory\n", false},
        {"no room for the output", BIDTOPBM, {"big.bid"},
         "bidtopbm: error writing standard output: File too large\n", true},
    };
    for (const Failing &c : cases) {
        std::string name = std::string(c.tool) + ", " + c.name;
        RunOptions options;
        if (c.full_disk) {
            options.file_size_limit = 100;
            options.ignore_sigxfsz = true;
            options.stdout_path = dir.at("written");
        }
        // First with standard error read, so that the case is known to fail
        // where it is meant to.
        Outcome read = run_tool(c.tool, c.args, dir.path, options);
        EXPECT_EQ(read.status, 1) << name;
        EXPECT_EQ(read.err, c.err) << name;
        options.stderr_to_closed_pipe = true;
        Outcome unread = run_tool(c.tool, c.args, dir.path, options);
        EXPECT_EQ(unread.signal, 0) << name;
        EXPECT_EQ(unread.status, 1) << name;
        EXPECT_EQ(ScratchDir::names_in(dir.path),
                  (std::vector<std::string>{"big.bid", "in.bid", "in.pbm", "written"}))
            << name;
    }
}

// A converter's closed standard stream is never the file it opens, and
// using it fails as using a closed one does.
TEST(ProcessSetUp, AConverterFailsOnAClosedStandardStream)
{
    ScratchDir dir;
    write_file(dir.at("in.pbm"), "P4\n8 2\n\x55\xaa");
    write_file(dir.at("in.bid"), bid(8, 2, "\x55\xaa"));
    struct Case {
        const char *tool;
        const char *command;
        std::string err;
    } cases[] = {
        {BIDTOPBM, "exec \"$0\" in.bid >&-", "bidtopbm: error writing standard output: Bad file descriptor\n"},
        {PBMTOBID, "exec \"$0\" in.pbm >&-", "pbmtobid: error writing standard output: Bad file descriptor\n"},
        {PBMTOBID, "exec \"$0\" <&-", "pbmtobid: standard input: Bad file descriptor\n"},
        {BIDTOPBM, "exec \"$0\" - <&-", "bidtopbm: standard input: Bad file descriptor\n"},
    };
    for (const Case &c : cases) {
        Outcome run = run_tool("sh", {"-c", c.command, c.tool}, dir.path);
        EXPECT_EQ(run.status, 1) << c.command;
        EXPECT_EQ(run.err, c.err) << c.command;
        EXPECT_EQ(read_file(dir.at("in.pbm")), "P4\n8 2\n\x55\xaa") << c.command;
        EXPECT_EQ(read_file(dir.at("in.bid")), bid(8, 2, "\x55\xaa")) << c.command;
    }
}

// The tool running `path` from `folder`: its pid, or -1.
pid_t find_run(const std::string &path, const std::string &folder)
{
    std::error_code ignored;
    std::string tool = std::filesystem::canonical(path, ignored).string();
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string proc = entry.path().string();
        if (std::filesystem::read_symlink(proc + "/exe", ignored).string() == tool &&
            std::filesystem::read_symlink(proc + "/cwd", ignored).string() == folder)
            return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return -1;
}

// A child that sends SIGBUS to the run of `path` in `folder` a moment after
// the first event of `watch`: its pid. It exits 0 once sent.
pid_t send_sigbus_on_event(int watch, const std::string &path, const std::string &folder)
{
    pid_t sender = fork();
    if (sender == 0) {
        char event[sizeof(struct inotify_event) + 256];
        if (read(watch, event, sizeof event) <= 0)
            _exit(2);
        usleep(200000);
        pid_t run = find_run(path, folder);
        _exit(run > 0 && kill(run, SIGBUS) == 0 ? 0 : 1);
    }
    return sender;
}

// SIGBUS is handled even where the caller ignores it, since the kernel
// would not ignore it for a lost page of the mapped input: the run still
// ends as the input's read failure. One that a program sends stays
// ignored, and the run goes on. Each run's second write is held a moment,
// while its temporary file exists, and another program cuts the input
// short or sends SIGBUS then.
TEST(ProcessSetUp, SigbusIgnoredByTheCallerStillCatchesALostPage)
{
    // The write is held by strace, and the lost page must reach the tool
    // as the kernel raises it, not as an emulator passes it on.
    std::string why = why_strace_cannot_show();
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const char *tool : {VEXCROP, VEXTURN}) {
        ScratchDir dir;
        write_file(dir.at("in.bid"), big_input());
        ASSERT_EQ(run_tool(tool, {"in", "want"}, dir.path).status, 0);
        for (bool cut : {true, false}) {
#ifdef VEX_SANITIZED
            // The sanitizers take SIGBUS over before main, so the caller's
            // ignoring it never reaches the tool.
            if (!cut)
                continue;
#endif
            std::string name = std::string(tool) + (cut ? ", input cut short" : ", SIGBUS sent");
            write_file(dir.at("in.bid"), big_input());
            write_file(dir.at("out.bid"), "old");
            RunOptions options;
            options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "trace=write", "-e",
                              "inject=write:delay_enter=800000:when=2", "sh", "-c",
                              "trap '' BUS; exec \"$0\" \"$@\""};
            int watch = inotify_init1(0);
            inotify_add_watch(watch, dir.path.c_str(), IN_CREATE);
            pid_t meddler = cut ? meddle_on_event(watch, dir.at("in.bid"), TRUNCATE_INPUT, 32, 200000)
                                : send_sigbus_on_event(watch, tool, dir.path);
            close(watch);
            Outcome run = run_tool(tool, {"in", "out"}, dir.path, options);
            int status = 0;
            waitpid(meddler, &status, 0);
            EXPECT_EQ(status, 0) << name << ": the meddling failed";
            EXPECT_EQ(run.signal, 0) << name;
            EXPECT_EQ(run.status, cut ? 1 : 0) << name;
            EXPECT_EQ(run.err, cut ? "\n\tfile: in.bid cannot be read.\n" : "") << name;
            EXPECT_TRUE(read_file(dir.at("out.bid")) == (cut ? "old" : read_file(dir.at("want.bid")))) << name;
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid", "want.bid"})) << name;
        }
    }
}

// A small stack limit (64 KiB; `true` and `cat` run in less) leaves each
// tool its run: the output buffer, 64 KiB itself, was on the stack of
// main, and every tool ended by SIGSEGV before it could say anything.
TEST(ProcessSetUp, ASmallStackLimitStillGivesTheRun)
{
#if defined(VEX_SANITIZED) || defined(VEX_TSAN)
    GTEST_SKIP() << "the sanitizers' own frames need more stack than the limit";
#endif
    if (!emulator().empty())
        GTEST_SKIP() << "the emulator " << emulator() << " runs on the tool's stack too";
    if (shell_status("prlimit --stack=65536 true") != 0)
        GTEST_SKIP() << "prlimit (util-linux) cannot set a stack limit here";
    ScratchDir dir;
    std::string raster(static_cast<size_t>(1250) * 1000, '\x5a');
    write_file(dir.at("in.bid"), bid(9999, 1000, raster));
    write_file(dir.at("in.pbm"), "P4\n9999 1000\n" + raster);
    RunOptions small;
    small.prefix = {"prlimit", "--stack=65536", "--"};
    struct Run {
        const char *tool;
        std::vector<std::string> args;
        const char *stdin_name;
    };
    const std::vector<Run> runs = {
        {VEXCROP, {"in", "cropped"}, nullptr},
        {VEXTURN, {"in", "turned", "R"}, nullptr},
        {BIDTOPBM, {"in.bid"}, nullptr},
        {PBMTOBID, {}, "in.pbm"},
    };
    for (const Run &r : runs) {
        RunOptions plain;
        if (r.stdin_name != nullptr)
            plain.stdin_path = small.stdin_path = dir.at(r.stdin_name);
        Outcome want = run_tool(r.tool, r.args, dir.path, plain);
        std::string wanted = r.args.size() > 1 ? read_file(dir.at(r.args[1] + ".bid")) : want.out;
        Outcome got = run_tool(r.tool, r.args, dir.path, small);
        EXPECT_EQ(got.signal, 0) << r.tool;
        EXPECT_EQ(got.status, 0) << r.tool << ": " << got.err;
        EXPECT_TRUE((r.args.size() > 1 ? read_file(dir.at(r.args[1] + ".bid")) : got.out) == wanted) << r.tool;
    }
}

}  // namespace
