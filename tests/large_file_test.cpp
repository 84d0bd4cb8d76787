// Files larger than 2 GiB and dates past January 2038, which a 32-bit
// build without 64-bit offsets and times cannot open or look at. The large
// files are sparse, so the tests cost no disk and run on every
// architecture: a small picture followed by gigabytes of holes, and an old
// output of gigabytes. What the tool makes of the plain small picture is
// what it must make of these.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support.h"

namespace {

static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "the build gives every target 64-bit offsets and times");

// Past 2^31 bytes, and past 2^31 + 2^30, where a signed 32-bit offset or
// a size taken as one goes wrong.
const off_t GIGABYTES = off_t{3} << 30;

// 2040-01-01 00:00:00 UTC, past the last second a signed 32-bit time_t holds.
const time_t PAST_2038 = 2208988800;

std::string picture()
{
    std::string raster;
    for (int i = 0; i < 32; ++i)
        raster += static_cast<char>(i * 7 + 1);
    return bid(16, 16, raster);
}

std::string pbm_picture()
{
    return "P4\n16 2\n" + bytes({0xf0, 0x0f, 0xaa, 0x55});
}

// Grows `path` to `size` with a hole; false, saying why in `why`, where the
// file system refuses the size or would write the hole out on disk.
bool grow_sparse(const std::string &path, off_t size, std::string *why)
{
    struct stat info;
    if (truncate(path.c_str(), size) != 0 || stat(path.c_str(), &info) != 0) {
        *why = std::string("the file system refuses a file of 3 GiB: ") + std::strerror(errno);
        return false;
    }
    if (info.st_blocks > 2048) {  // more than a megabyte on disk
        EXPECT_EQ(truncate(path.c_str(), 0), 0);
        *why = "the file system keeps no holes, so a file of 3 GiB would fill the disk";
        return false;
    }
    return true;
}

// Dates `path` past 2038; false, saying why, where the file system cannot
// hold the date.
bool date_past_2038(const std::string &path, std::string *why)
{
    struct timespec times[2] = {{PAST_2038, 0}, {PAST_2038, 0}};
    struct stat info;
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || stat(path.c_str(), &info) != 0 ||
        info.st_mtime != PAST_2038) {
        *why = "the file system cannot date a file past 2038";
        return false;
    }
    return true;
}

struct ToolRun {
    const char *name;
    const char *tool;
    std::vector<std::string> args;  // after the input's name
    bool from_stdin;                // the input given on standard input instead
    bool pbm;                       // the input is in.pbm, else in.bid
};

const char *input_name(const ToolRun &r)
{
    return r.pbm ? "in.pbm" : "in.bid";
}

// A fresh folder holding the run's input.
void lay_input(const ToolRun &r, const ScratchDir &dir)
{
    write_file(dir.at(input_name(r)), r.pbm ? pbm_picture() : picture());
}

// The tool's output, the file out.bid or else its standard output.
std::string output_of(const ScratchDir &dir, const Outcome &run)
{
    return file_exists(dir.at("out.bid")) ? read_file(dir.at("out.bid")) : run.out;
}

Outcome run_on(const ToolRun &r, const ScratchDir &dir)
{
    RunOptions options;
    std::vector<std::string> args;
    if (r.from_stdin)
        options.stdin_path = dir.at(input_name(r));
    else
        args.push_back(input_name(r));
    args.insert(args.end(), r.args.begin(), r.args.end());
    return run_tool(r.tool, args, dir.path, options);
}

// What the tool makes of the plain picture.
std::string expected(const ToolRun &r)
{
    ScratchDir dir;
    lay_input(r, dir);
    Outcome run = run_on(r, dir);
    EXPECT_EQ(run.status, 0) << r.name << ": " << run.err;
    return output_of(dir, run);
}

TEST(LargeFiles, GigabytesAfterThePictureChangeNothing)
{
    const ToolRun runs[] = {
        {"vexturn left", VEXTURN, {"out"}, false, false},
        {"vexturn right", VEXTURN, {"out", "R"}, false, false},
        {"vexcrop", VEXCROP, {"out"}, false, false},
        {"vexcrop with white margins", VEXCROP, {"out", "2", "W"}, false, false},
        {"bidtopbm", BIDTOPBM, {}, false, false},
        {"bidtopbm from standard input", BIDTOPBM, {}, true, false},
    };
    for (const ToolRun &r : runs) {
        std::string want = expected(r);
        ScratchDir dir;
        lay_input(r, dir);
        std::string why;
        if (!grow_sparse(dir.at("in.bid"), GIGABYTES, &why))
            GTEST_SKIP() << why;
        Outcome run = run_on(r, dir);
        EXPECT_EQ(run.status, 0) << r.name;
        EXPECT_EQ(run.err, "") << r.name;
        std::string got = output_of(dir, run);
        EXPECT_TRUE(got == want) << r.name << "\n" << describe_difference(want, got);
    }
}

TEST(LargeFiles, AnOutputOfGigabytesIsReplaced)
{
    const ToolRun runs[] = {
        {"vexturn", VEXTURN, {"out"}, false, false},
        {"vexcrop", VEXCROP, {"out", "1"}, false, false},
    };
    for (const ToolRun &r : runs) {
        std::string want = expected(r);
        ScratchDir dir;
        lay_input(r, dir);
        write_file(dir.at("out.bid"), "the old output");
        std::string why;
        if (!grow_sparse(dir.at("out.bid"), GIGABYTES, &why))
            GTEST_SKIP() << why;
        Outcome run = run_on(r, dir);
        EXPECT_EQ(run.status, 0) << r.name << ": " << run.err;
        struct stat info;
        ASSERT_EQ(stat(dir.at("out.bid").c_str(), &info), 0) << r.name;
        ASSERT_EQ(info.st_size, static_cast<off_t>(want.size())) << r.name << ": the old output is still there";
        std::string got = read_file(dir.at("out.bid"));
        EXPECT_TRUE(got == want) << r.name << "\n" << describe_difference(want, got);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid"})) << r.name;
    }
}

// An input dated past 2038 for every tool, and an old output dated so for
// the two that replace one.
TEST(LargeFiles, FilesDatedPast2038AreReadAndReplaced)
{
    struct Case {
        ToolRun run;
        bool old_output;  // out.bid exists, dated past 2038; else in.bid is
    };
    const Case cases[] = {
        {{"vexturn, input", VEXTURN, {"out"}, false, false}, false},
        {{"vexcrop, input", VEXCROP, {"out"}, false, false}, false},
        {{"bidtopbm, input", BIDTOPBM, {}, false, false}, false},
        {{"bidtopbm, standard input", BIDTOPBM, {}, true, false}, false},
        {{"pbmtobid, input", PBMTOBID, {}, false, true}, false},
        {{"pbmtobid, standard input", PBMTOBID, {}, true, true}, false},
        {{"vexturn, output", VEXTURN, {"out", "R"}, false, false}, true},
        {{"vexcrop, output", VEXCROP, {"out", "3", "B"}, false, false}, true},
    };
    for (const Case &c : cases) {
        std::string want = expected(c.run);
        ScratchDir dir;
        lay_input(c.run, dir);
        if (c.old_output)
            write_file(dir.at("out.bid"), "the old output");
        std::string why;
        if (!date_past_2038(dir.at(c.old_output ? "out.bid" : input_name(c.run)), &why))
            GTEST_SKIP() << why;
        Outcome run = run_on(c.run, dir);
        EXPECT_EQ(run.status, 0) << c.run.name;
        EXPECT_EQ(run.err, "") << c.run.name;
        std::string got = output_of(dir, run);
        EXPECT_TRUE(got == want) << c.run.name << "\n" << describe_difference(want, got);
    }
}

}  // namespace
