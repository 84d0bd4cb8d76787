// What each tool's main sets up before anything else, seen from outside:
// closed standard streams stay unusable rather than becoming files the run
// opens, and a diagnostic whose reader has gone still ends the run with
// status 1, at every stage a run can fail, before its handlers matter and
// after it has a temporary file.
#include <gtest/gtest.h>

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

}  // namespace
