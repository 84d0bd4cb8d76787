// What both tools promise about files: names of any length, the same name
// for input and output, and an output that a failed run leaves as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <thread>

#include "support.h"

namespace {

struct Tool {
    const char *name;
    const char *path;
    std::string input;
    std::string output;  // what `tool in out` writes for that input
};

// A picture of 64 rows (more than one write's worth would be nicer, but a
// low file size limit stands in for a full disk just as well).
std::string tall_raster()
{
    std::string raster;
    for (int i = 0; i < 64; ++i)
        raster += bytes({i, 0xFF - i});
    return raster;
}

std::string turned_left(const std::string &raster)
{
    // 16 x 64 turned left: destination row r is source column 15 - r.
    std::string out(16 * 8, '\0');
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 16; ++x)
            if (static_cast<unsigned char>(raster[static_cast<size_t>(2 * y + x / 8)]) >> (7 - x % 8) & 1)
                out[static_cast<size_t>((15 - x) * 8 + y / 8)] |= char(0x80 >> (y % 8));
    return out;
}

std::vector<Tool> tools()
{
    std::string raster = tall_raster();
    // Row 0 of the crop input is blank, so trimming drops it.
    std::string crop_in = std::string(2, '\0') + raster.substr(2);
    return {
        {"vexcrop", VEXCROP, bid(16, 64, crop_in), bid(16, 63, raster.substr(2))},
        {"vexturn", VEXTURN, bid(16, 64, raster), bid(64, 16, turned_left(raster))},
    };
}

void PrintTo(const Tool &tool, std::ostream *out)
{
    *out << tool.name;
}

class Output : public ::testing::TestWithParam<Tool> {};

// Runs of the tool as nobody, on an input in.bid that anyone may read: a
// copy of the tool in the scratch folder, since the build may sit in a
// folder that nobody cannot enter.
class AsNobody : public Output {
protected:
    void SetUp() override
    {
        if (std::string why = why_no_other_users(); !why.empty())
            GTEST_SKIP() << why;
        std::filesystem::copy_file(GetParam().path, tool_copy);
        chmod(tool_copy.c_str(), 0755);
        write_file(dir.at("in.bid"), GetParam().input);
        chmod(dir.at("in.bid").c_str(), 0644);
        nobody.as_nobody = true;
    }

    ScratchDir dir;
    std::string tool_copy = dir.at("tool");
    RunOptions nobody;
};

mode_t mode_of(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_P(Output, SameNameForInputAndOutputReplacesTheFile)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("pic.bid"), tool.input);
    Outcome run = run_tool(tool.path, {"pic", "pic"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir.at("pic.bid")), tool.output);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"pic.bid"});
}

TEST_P(Output, InputThatCannotBeOpened)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    std::filesystem::create_directory(dir.at("folder"));
    std::string long_name(300, 'n');  // longer than any file name may be
    std::string longer_path = std::string(6000, 'p') + "/in";  // than any path
    struct Case {
        std::string arg, err;
    } cases[] = {{"missing", "\n\tfile: missing.bid is not found.\n"},
                 {"folder", "\n\tfile: folder.bid is not found.\n"},
                 {"folder/", "\n\tfile: folder/.bid is not found.\n"},
                 {"folder.", "\n\tfile: folder. is not found.\n"},
                 {long_name, "\n\tfile: " + long_name + ".bid is not found.\n"},
                 {longer_path, "\n\tfile: " + longer_path + ".bid is not found.\n"}};
    std::filesystem::rename(dir.at("folder"), dir.at("folder."));
    for (const Case &c : cases) {
        Outcome run = run_tool(tool.path, {c.arg, "out"}, dir.path);
        EXPECT_EQ(run.status, 1) << c.arg;
        EXPECT_EQ(run.err, c.err) << c.arg;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(file_exists(dir.at("out.bid")));
    }
}

TEST_P(Output, OutputThatCannotBeCreatedLeavesNothingBehind)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    std::filesystem::create_directory(dir.at("taken.bid"));
    std::string long_name(300, 'o');
    std::string longer_path = std::string(6000, 'p') + "/out";
    struct Case {
        std::string arg, shown;
    } cases[] = {{"no/such/folder/out", "no/such/folder/out.bid"},
                 {"taken", "taken.bid"},
                 {"in.bid/out", "in.bid/out"},  // a file used as a folder
                 {long_name, long_name + ".bid"},
                 {longer_path, longer_path + ".bid"}};
    for (const Case &c : cases) {
        Outcome run = run_tool(tool.path, {"in", c.arg}, dir.path);
        EXPECT_EQ(run.status, 1) << c.arg;
        EXPECT_EQ(run.err, "\n\tfile: " + c.shown + " cannot be created.\n") << c.arg;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "taken.bid"})) << c.arg;
        EXPECT_TRUE(std::filesystem::is_empty(dir.at("taken.bid")));
    }
}

TEST_P(Output, LongNamesAndDeepPathsWork)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    std::string name(250, 'a');
    std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e');
    std::filesystem::create_directories(dir.at(deep));
    write_file(dir.at(name + ".bid"), tool.input);
    ASSERT_EQ(run_tool(tool.path, {name, deep + "/" + name}, dir.path).status, 0);
    EXPECT_EQ(read_file(dir.at(deep + "/" + name + ".bid")), tool.output);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.at(deep)), {}), 1);
}

TEST_P(Output, FailedWriteKeepsTheOldOutputWhole)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    std::string old = "an old file, longer than the limit of 100 bytes" + std::string(200, '.');
    write_file(dir.at("out.bid"), old);
    RunOptions options;
    options.file_size_limit = 100;  // stands in for a full disk
    options.ignore_sigxfsz = true;
    Outcome run = run_tool(tool.path, {"in", "out"}, dir.path, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\n\tfile: out.bid cannot be written.\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(dir.at("out.bid")), old);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid"}));

    // Through a link to a file yet to be made: that file is not left behind.
    std::filesystem::create_symlink("made.bid", dir.at("link.bid"));
    run = run_tool(tool.path, {"in", "link"}, dir.path, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\n\tfile: link.bid cannot be written.\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "link.bid", "out.bid"}));
    std::filesystem::remove(dir.at("link.bid"));

    // The same limit with SIGXFSZ at its default: the length is refused
    // before any write could raise it, and no temporary file is left.
    options.ignore_sigxfsz = false;
    for (std::string name : {"new", "out"}) {
        run = run_tool(tool.path, {"in", name}, dir.path, options);
        EXPECT_EQ(run.signal, 0) << name;
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(run.err, "\n\tfile: " + name + ".bid cannot be written.\n") << name;
    }
    EXPECT_EQ(read_file(dir.at("out.bid")), old);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid"}));
}

TEST_P(Output, PermissionsOwnerAndUmask)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    write_file(dir.at("kept.bid"), "old");
    chmod(dir.at("kept.bid").c_str(), 0604);
    RunOptions options;
    options.umask = 027;
    ASSERT_EQ(run_tool(tool.path, {"in", "kept"}, dir.path, options).status, 0);
    EXPECT_EQ(mode_of(dir.at("kept.bid")), 0604u);
    ASSERT_EQ(run_tool(tool.path, {"in", "fresh"}, dir.path, options).status, 0);
    EXPECT_EQ(mode_of(dir.at("fresh.bid")), 0640u);
    EXPECT_EQ(read_file(dir.at("fresh.bid")), tool.output);

    if (std::string why = why_no_giving_files_away(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(chown(dir.at("kept.bid").c_str(), 4321, 8765), 0);
    ASSERT_EQ(run_tool(tool.path, {"in", "kept"}, dir.path).status, 0);
    struct stat info;
    ASSERT_EQ(stat(dir.at("kept.bid").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 8765u);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
}

TEST_P(AsNobody, RefusesWhatTheUserMayNotWrite)
{
    const Tool &tool = GetParam();
    chmod(dir.path.c_str(), 0777);
    write_file(dir.at("locked.bid"), "read-only");
    chmod(dir.at("locked.bid").c_str(), 0444);
    write_file(dir.at("secret.bid"), tool.input);
    chmod(dir.at("secret.bid").c_str(), 0600);
    std::filesystem::create_directory(dir.at("closed"));
    chmod(dir.at("closed").c_str(), 0555);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"in", "locked"}, "\n\tfile: locked.bid cannot be created.\n"},
        {{"in", "closed/out"}, "\n\tfile: closed/out.bid cannot be created.\n"},
        {{"secret", "out"}, "\n\tfile: secret.bid is not found.\n"},
    };
    for (const Case &c : cases) {
        Outcome run = run_tool(tool_copy, c.args, dir.path, nobody);
        EXPECT_EQ(run.status, 1) << c.args[1];
        EXPECT_EQ(run.err, c.err) << c.args[1];
    }
    EXPECT_EQ(read_file(dir.at("locked.bid")), "read-only");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"closed", "in.bid", "locked.bid", "secret.bid", "tool"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.at("closed")));
    // The owner of a file it may write still gets it replaced.
    chmod(dir.at("locked.bid").c_str(), 0644);
    ASSERT_EQ(chown(dir.at("locked.bid").c_str(), 65534, 65534), 0);
    EXPECT_EQ(run_tool(tool_copy, {"in", "locked"}, dir.path, nobody).status, 0);
    EXPECT_EQ(read_file(dir.at("locked.bid")), tool.output);
}

TEST_P(Output, SymlinkIsWrittenThrough)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    std::filesystem::create_directory(dir.at("real"));
    write_file(dir.at("real/target.bid"), "old");
    std::filesystem::create_symlink("real/target.bid", dir.at("hop.bid"));
    std::filesystem::create_symlink("hop.bid", dir.at("out.bid"));
    std::filesystem::create_symlink("real/made.bid", dir.at("dangling.bid"));
    ASSERT_EQ(run_tool(tool.path, {"in", "out"}, dir.path).status, 0);
    ASSERT_EQ(run_tool(tool.path, {"in", "dangling"}, dir.path).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.at("out.bid")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.at("hop.bid")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.at("dangling.bid")));
    EXPECT_EQ(read_file(dir.at("real/target.bid")), tool.output);
    EXPECT_EQ(read_file(dir.at("real/made.bid")), tool.output);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling.bid", "hop.bid", "in.bid", "out.bid", "real"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.at("real")), {}), 2);

    std::filesystem::create_symlink("loop.bid", dir.at("loop.bid"));
    Outcome run = run_tool(tool.path, {"in", "loop"}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\n\tfile: loop.bid cannot be created.\n");
}

TEST_P(Output, FifoIsWrittenDirectly)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    ASSERT_EQ(mkfifo(dir.at("pipe.bid").c_str(), 0644), 0);
    std::string received;
    std::thread reader([&] { received = read_file(dir.at("pipe.bid")); });
    Outcome run = run_tool(tool.path, {"in", "pipe"}, dir.path);
    reader.join();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(received, tool.output);
    struct stat info;
    ASSERT_EQ(lstat(dir.at("pipe.bid").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "pipe.bid"}));

    // Devices, reached through links so that no name is made in /dev.
    std::filesystem::create_symlink("/dev/null", dir.at("null.bid"));
    std::filesystem::create_symlink("/dev/full", dir.at("full.bid"));
    EXPECT_EQ(run_tool(tool.path, {"in", "null"}, dir.path).status, 0);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    Outcome full = run_tool(tool.path, {"in", "full"}, dir.path);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "\n\tfile: full.bid cannot be written.\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"full.bid", "in.bid", "null.bid", "pipe.bid"}));
}

// Runs racing to one new name: one takes it, and each of the others either
// replaces what it finds there or fails, saying so, with that file whole.
TEST_P(Output, RacingRunsEachLeaveAWholeImage)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    std::vector<std::thread> runs;
    std::vector<Outcome> outcomes(12);
    for (size_t i = 0; i < outcomes.size(); ++i)
        runs.emplace_back([&, i] { outcomes[i] = run_tool(tool.path, {"in", "shared"}, dir.path); });
    for (std::thread &t : runs)
        t.join();
    int worked = 0;
    for (const Outcome &run : outcomes) {
        EXPECT_TRUE(run.status == 0 || run.err == "\n\tfile: shared.bid cannot be written.\n") << run.err;
        EXPECT_EQ(run.err.empty(), run.status == 0) << run.err;
        worked += run.status == 0;
    }
    EXPECT_GT(worked, 0);
    EXPECT_EQ(read_file(dir.at("shared.bid")), tool.output);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "shared.bid"}));
}

std::string tool_name(const ::testing::TestParamInfo<Tool> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(BothTools, Output, ::testing::ValuesIn(tools()), tool_name);
INSTANTIATE_TEST_SUITE_P(BothTools, AsNobody, ::testing::ValuesIn(tools()), tool_name);

}  // namespace

namespace {

// Inputs that anyone can make, through both tools: each run either
// succeeds silently or gives exactly one of the diagnostics, and a failed
// run leaves no output. Under the sanitizer build this is also the table
// that must show no memory error.
TEST_P(Output, BadInputsGiveOneDiagnosticOrAResult)
{
    const Tool &tool = GetParam();
    std::string valid = bid(16, 4, std::string(8, '\x0f'));
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> extra;
    } cases[] = {
        {"empty file", "", {}},
        {"30 bytes", valid.substr(0, 30), {}},
        {"31 bytes", valid.substr(0, 31), {}},
        {"NUL in the header", std::string("  16\0   4 Bit Image Data     \r\n\x1a", 32), {}},
        {"width -999", bid(-999, 4, ""), {}},
        {"height -999", bid(16, -999, ""), {}},
        {"both -999", bid(-999, -999, std::string(200, '\x01')), {}},
        {"width 9999, short raster", bid(9999, 3, "\x01"), {}},
        {"height 9999, short raster", bid(3, 9999, "\x80"), {}},
        {"raster cut short", valid.substr(0, 36), {}},
        {"bytes after the raster", valid + std::string(1000, '\xff'), {}},
        {"huge count", valid, {"99999999999999999999"}},
        {"huge negative count", valid, {"-99999999999999999999"}},
        {"count and mode", valid, {"-2147483648", "W"}},
        {"letters in the sizes", std::string("abcdxefgh Bit Image Data     \r\n\x1a"), {}},
    };
    const std::vector<std::string> known = {
        "", "\n\tfile: in.bid is not Bit Image Data.\n", "\n\tnot enough memory.\n", "out of cutting range ..",
        "out of margin range ..", "usage: vexcrop infile outfile [n] [B/W]"};
    for (const Case &c : cases) {
        ScratchDir dir;
        write_file(dir.at("in.bid"), c.input);
        std::vector<std::string> args = {"in", "out"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Outcome run = run_tool(tool.path, args, dir.path);
        EXPECT_TRUE(run.status == 0 || run.status == 1) << c.name << ": status " << run.status << "\n" << run.err;
        EXPECT_NE(std::find(known.begin(), known.end(), run.err), known.end()) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.empty(), run.status == 0) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(file_exists(dir.at("out.bid")), run.status == 0) << c.name;
    }
}

}  // namespace

namespace {

std::string owner_of(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? std::to_string(info.st_uid) : "none";
}
// A step of placing the new file that fails once the old one is moved
// aside, or the new one linked to its name: the run fails, the old file
// back at its name and the new one gone. Where even putting the old one
// back fails, the new file stands at the name and the run says so, the
// old one kept beside it, never lost. A file system with neither the
// rename's flags nor hard links (some FUSE mounts) still takes the file,
// by a look just before a plain rename.
TEST_P(Output, AFailureAfterTheRenameFailsTheRunAndLosesNothing)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    struct Case {
        const char *name, *output;
        std::vector<std::string> faults;
        int status;
        bool kept;  // the old file is left at the pending name
    } cases[] = {
        {"removing the old file", "out", {"unlinkat:error=EIO:when=1"}, 1, false},
        {"removing the pending name after a link", "new", {"renameat2:error=EINVAL", "unlinkat:error=EIO:when=1"},
         1, false},
        {"putting the old file back", "out", {"unlinkat:error=EIO:when=1", "renameat2:error=EIO:when=2"}, 0, true},
        {"no rename flags nor hard links, a new name", "new", {"renameat2:error=EINVAL", "linkat:error=EPERM"}, 0,
         false},
        {"no rename flags, a replaced file", "out", {"renameat2:error=EINVAL"}, 0, false},
    };
    for (const Case &c : cases) {
        write_file(dir.at("out.bid"), "old");
        RunOptions options;
        // LeakSanitizer cannot run under strace.
        options.prefix = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-o", "/dev/null"};
        for (const std::string &fault : c.faults)
            options.prefix.insert(options.prefix.end(), {"-e", "inject=" + fault});
        Outcome run = run_tool(tool.path, {"in", c.output}, dir.path, options);
        std::string output = std::string(c.output) + ".bid";
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.err, c.status == 0 ? "" : "\n\tfile: " + output + " cannot be written.\n") << c.name;
        EXPECT_EQ(read_file(dir.at(output)), c.status == 0 ? tool.output : output == "out.bid" ? "old" : "") << c.name;
        EXPECT_EQ(read_file(dir.at("out.bid")), output == "out.bid" && c.status == 0 ? tool.output : "old") << c.name;
        std::vector<std::string> names = dir.names();
        EXPECT_EQ(names.size(), 2u + c.kept + (c.status == 0 && output == "new.bid")) << c.name;
        if (c.kept && names.size() == 3) {
            EXPECT_EQ(names[0].rfind("." + std::string(tool.name) + "-", 0), 0u) << names[0];
            EXPECT_EQ(read_file(dir.at(names[0])), "old") << c.name;
            std::filesystem::remove(dir.at(names[0]));
        }
        std::filesystem::remove(dir.at("new.bid"));
    }
}

// Where a plain open of the output succeeds, so does the tool, and where it
// is refused, the tool refuses before writing anything.
TEST_P(Output, WritesWhereAPlainOpenWould)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);

    // Through a pipe, named by a path that the kernel turns into the pipe.
    Outcome piped = run_tool("sh", {"-c", std::string(tool.path) + " in /dev/./stdout | cat > piped.bid"}, dir.path);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(read_file(dir.at("piped.bid")), tool.output);

    // Named descriptors of the run's own that lead to a regular file: the
    // bytes go through the descriptor at its offset, between what the
    // caller writes before and after, and nothing is cut or replaced.
    std::filesystem::create_symlink("/dev/fd/3", dir.at("fd3.bid"));
    std::filesystem::create_symlink("fd3.bid", dir.at("to-fd3.bid"));
    struct Named {
        const char *name, *command;
    } named[] = {
        {"/dev/stdout, appending", "{ \"$0\" in /dev/./stdout; echo after; } >> log"},
        {"/proc/self/fd/1 at an offset", "{ echo before; \"$0\" in /proc/./self/fd/1; echo after; } > log"},
        {"/dev/fd/3 through two links", "{ echo before; \"$0\" in to-fd3; echo after >&3; } 3>> log"},
    };
    for (const Named &n : named) {
        write_file(dir.at("log"), "before\n");
        struct stat was;
        ASSERT_EQ(stat(dir.at("log").c_str(), &was), 0);
        Outcome run = run_tool("sh", {"-c", n.command, tool.path}, dir.path);
        EXPECT_EQ(run.status, 0) << n.name << run.err;
        EXPECT_EQ(read_file(dir.at("log")), "before\n" + tool.output + "after\n") << n.name;
        struct stat now;
        ASSERT_EQ(stat(dir.at("log").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino) << n.name;
    }
    std::filesystem::remove(dir.at("log"));
    std::filesystem::remove(dir.at("fd3.bid"));
    std::filesystem::remove(dir.at("to-fd3.bid"));

    // A chain of exactly as many links as the kernel follows.
    const int links = 40;
    auto link = [](int i) { return "l" + std::to_string(i) + ".bid"; };
    for (int i = 1; i < links; ++i)
        std::filesystem::create_symlink(link(i + 1), dir.at(link(i)));
    std::filesystem::create_symlink("end.bid", dir.at(link(links)));
    Outcome through_links = run_tool(tool.path, {"in", "l1"}, dir.path);
    EXPECT_EQ(through_links.status, 0) << through_links.err;
    EXPECT_EQ(read_file(dir.at("end.bid")), tool.output);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.at(link(1))));
    std::filesystem::create_symlink(link(1), dir.at(link(0)));
    Outcome too_many = run_tool(tool.path, {"in", "l0"}, dir.path);
    EXPECT_EQ(too_many.err, "\n\tfile: l0.bid cannot be created.\n");

    // A path just under the kernel's limit of 4095 characters.
    std::string path = ".";
    while (path.size() < 4095 - 250 - 1)
        path += "/" + std::string(200, 'd');
    std::filesystem::create_directories(dir.at(path));
    path += "/" + std::string(4095 - path.size() - 1 - 4, 'f') + ".bid";
    ASSERT_EQ(path.size(), 4095u);
    // Read back by its relative path: the absolute one is too long to open.
    Outcome deep = run_tool(tool.path, {"in", path}, dir.path);
    EXPECT_EQ(deep.status, 0) << deep.err.substr(0, 80);
    EXPECT_EQ(run_tool("cat", {path}, dir.path).out, tool.output);
    EXPECT_EQ(run_tool(tool.path, {"in", path}, dir.path).status, 0);  // and replaced
    EXPECT_EQ(run_tool("cat", {path}, dir.path).out, tool.output);
    // Links there: to a file beside it whose path without links, made
    // absolute, is 4095 characters too; and to a file at the top, by a
    // target that is longer than that once joined to the link's folder.
    std::string folder = path.substr(0, path.rfind('/'));
    size_t absolute = dir.path.size() + folder.size() - 1;  // "./" is "/"
    ASSERT_LT(absolute + 10, 4095u);
    std::string beside = std::string(4095 - absolute - 1 - 4, 'g') + ".bid";
    std::string up;
    for (int i = 0; i < 150; ++i)
        up += "./";
    for (char c : folder)
        up += c == '/' ? "../" : "";
    up += "top.bid";
    struct Link {
        std::string name, target, file;
    } deep_links[] = {{"beside.bid", beside, folder + "/" + beside}, {"up.bid", up, "top.bid"}};
    write_file(dir.at("top.bid"), "old");
    ASSERT_EQ(run_tool("cp", {"top.bid", folder + "/" + beside}, dir.path).status, 0);
    for (const Link &link : deep_links) {
        ASSERT_EQ(run_tool("ln", {"-s", link.target, folder + "/" + link.name}, dir.path).status, 0);
        Outcome linked = run_tool(tool.path, {"in", folder + "/" + link.name}, dir.path);
        EXPECT_EQ(linked.status, 0) << link.name << linked.err.substr(0, 80);
        EXPECT_EQ(run_tool("cat", {link.file}, dir.path).out, tool.output) << link.name;
    }
    EXPECT_EQ(run_tool("ls", {"-A", folder}, dir.path).out,
              "beside.bid\n" + path.substr(folder.size() + 1) + "\n" + beside + "\nup.bid\n");
}

// A descriptor of the run's own that is open only for reading, named as
// /dev/fd/N: written through the file that a plain open of the name reopens
// for writing, even where its link is no path (a deleted file, a pipe), and
// cut to the new length as that open cuts it, never replaced. One the
// caller never gave, such as the tool's own of a mapped input, is refused,
// as the caller's open would be.
TEST_P(Output, ReadOnlyDescriptorsAreReopenedAsAPlainOpenReopensThem)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    std::string big = bid(3000, 3000, std::string(static_cast<size_t>(375) * 3000, '\x5a'));
    write_file(dir.at("big.bid"), big);
    for (std::string name : {"/dev/fd/./3", "/dev/fd/./4", "/dev/fd/./5"}) {
        Outcome run = run_tool(tool.path, {"big", name}, dir.path);
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(run.err, "\n\tfile: " + name + " cannot be created.\n");
        EXPECT_TRUE(read_file(dir.at("big.bid")) == big) << name;
    }
    struct Case {
        const char *name, *command;
    } cases[] = {
        {"a deleted file", "echo old > d.bid && exec 6<d.bid && rm d.bid && \"$0\" in /dev/fd/./6 && cat <&6"},
        {"a pipe", "true | { \"$0\" in /dev/fd/./0 && cat; }"},
        {"a file", "echo old > r.bid && i=$(stat -c %i r.bid) && \"$0\" in /dev/fd/./6 6<r.bid && "
                   "[ \"$(stat -c %i r.bid)\" = \"$i\" ] && cat r.bid"},
        {"a longer file", "head -c 100000 /dev/zero > l.bid && i=$(stat -c %i l.bid) && \"$0\" in /dev/fd/./6 6<l.bid && "
                          "[ \"$(stat -c %i l.bid)\" = \"$i\" ] && cat l.bid"},
    };
    for (const Case &c : cases) {
        Outcome run = run_tool("sh", {"-c", c.command, tool.path}, dir.path);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.name;
        EXPECT_TRUE(run.out == tool.output) << c.name << "\n" << describe_difference(tool.output, run.out);
    }
}

// Another process's descriptor, named through /proc/PID/fd (here the
// calling shell's; the writer's own copy of it is not what it names): written as cat writes
// it, through the file the kernel's open of that link reopens, even where
// the link's text is no path, the same file cut to the new length; and
// refused where cat is refused, as for another user's process.
TEST_P(AsNobody, AnotherProcesssDescriptorIsWrittenAsCatWritesIt)
{
    const Tool &tool = GetParam();
    chmod(dir.path.c_str(), 0777);
    write_file(dir.at("want.bid"), tool.output);
    chmod(dir.at("want.bid").c_str(), 0644);
    struct Case {
        const char *name, *command;
        int status;
    } cases[] = {
        {"a FIFO the shell holds", "mkfifo p && { cat p > got & } && exec 5>p && w /proc/$$/fd/./5 && exec 5>&- && "
                                   "wait && cat got", 0},
        {"a deleted file the shell holds", "echo old old old old > d && exec 5<>d && rm d && w /proc/$$/fd/./5 && "
                                           "cat <&5", 0},
        {"a longer file the shell holds for reading",
         "head -c 9000 /dev/zero > f && i=$(stat -c %i f) && exec 5<f && w /proc/$$/fd/./5 && "
         "[ \"$(stat -c %i f)\" = \"$i\" ] && cat f", 0},
        {"a descriptor of another user's process", "w /proc/1/fd/./1", 1},
    };
    const std::string writers[] = {"w() { cat want.bid > \"$1\"; }; ", "w() { \"$0\" in \"$1\"; }; "};
    for (const Case &c : cases)
        for (const std::string &writer : writers) {
            std::string how = std::string(c.name) + (writer[7] == 'c' ? " (cat)" : "");
            Outcome run = run_tool("sh", {"-c", writer + c.command, tool_copy}, dir.path, nobody);
            EXPECT_EQ(run.status != 0, c.status != 0) << how << ": " << run.err;
            EXPECT_TRUE(c.status != 0 || run.out == tool.output) << how << "\n" << describe_difference(tool.output, run.out);
            for (const char *made : {"p", "got", "f"})
                std::filesystem::remove(dir.at(made));
        }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "tool", "want.bid"}));
}

// One of the caller's own descriptors, open for writing, that a plain open
// of its name would not let the user reopen: root's file, or a pipe root
// made, handed down to a run as nobody. cat is refused there, and so is the
// tool; a file the user may write is written through the descriptor.
TEST_P(AsNobody, TheCallersDescriptorsAreWrittenOnlyWhereTheUsersOpenIsAllowed)
{
    if (shell_status("setpriv --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const Tool &tool = GetParam();
    chmod(dir.path.c_str(), 0777);
    write_file(dir.at("want.bid"), tool.output);
    chmod(dir.at("want.bid").c_str(), 0644);
    struct Case {
        const char *name, *command;
        int status;
    } cases[] = {
        {"root's file, appended to", "echo old > r && exec 3>>r && w /dev/fd/./3 && cat r", 1},
        {"a pipe root made", "{ w /dev/./stdout; echo $? > s; } | cat; exit $(cat s)", 1},
        {"a file anybody may write, appended to", "echo old > a && chmod 666 a && exec 3>>a && w /dev/fd/./3 && "
                                                  "tail -c $(wc -c < want.bid) a", 0},
    };
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string writers[] = {"w() { " + as_nobody + "sh -c 'cat want.bid > \"$0\"' \"$1\"; }; ",
                                   "w() { " + as_nobody + "\"$0\" in \"$1\"; }; "};
    for (const Case &c : cases)
        for (const std::string &writer : writers) {
            std::string how = std::string(c.name) + (writer.find("cat") != std::string::npos ? " (cat)" : "");
            Outcome run = run_tool("sh", {"-c", writer + c.command, tool_copy}, dir.path);
            EXPECT_EQ(run.status != 0, c.status != 0) << how << ": " << run.err;
            EXPECT_TRUE(c.status != 0 || run.out == tool.output) << how << "\n" << describe_difference(tool.output, run.out);
            EXPECT_TRUE(c.status == 0 || run.out == "" || run.out == "old\n") << how << "\n" << describe_difference("", run.out);
            for (const char *made : {"r", "a", "s"})
                std::filesystem::remove(dir.at(made));
        }
}

// An output that reaches the input's own file through a descriptor, from
// its start, at its end or through /dev/fd: the input is held in the
// tool's memory before the first byte goes out, so the file ends as a
// plain write of the new image there leaves it.
TEST_P(Output, AStreamOntoTheInputReadsItFirst)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    for (int side : {4096, 9999}) {
        int height = side == 4096 ? 3000 : side;
        std::string raster(static_cast<size_t>(height) * static_cast<size_t>((side + 7) / 8), '\0');
        for (size_t i = 0; i < raster.size(); ++i)
            raster[i] = static_cast<char>(i * 7 + 1);  // no blank row
        std::string input = bid(side, height, raster);
        write_file(dir.at("f.bid"), input);
        ASSERT_EQ(run_tool(tool.path, {"f", "want"}, dir.path).status, 0);
        std::string want = read_file(dir.at("want.bid"));
        ASSERT_EQ(want.size(), input.size()) << "the turned image is as long as the input";
        struct Case {
            const char *name, *command;
            std::string after;
        } cases[] = {
            {"1<>f.bid", "exec \"$0\" f /dev/./stdout 1<>f.bid", want},
            {">>f.bid", "exec \"$0\" f /dev/./stdout >>f.bid", input + want},
            {"/dev/./fd/3 3<>f.bid", "exec \"$0\" f /dev/./fd/3 3<>f.bid", want},
        };
        for (const Case &c : cases) {
            write_file(dir.at("f.bid"), input);
            Outcome run = run_tool("sh", {"-c", c.command, tool.path}, dir.path);
            EXPECT_EQ(run.status, 0) << side << " " << c.name << ": " << run.err;
            EXPECT_EQ(run.err, "") << side << " " << c.name;
            std::string got = read_file(dir.at("f.bid"));
            EXPECT_TRUE(got == c.after) << side << " " << c.name << "\n" << describe_difference(c.after, got);
        }
    }
}

// A folder whose path is longer than any call takes: the link there is
// followed from the folder that holds it, as the kernel follows it, so the
// file it leads to is made; and a run that fails leaves nothing behind.
TEST_P(Output, ALinkInAFolderPastPathMaxIsFollowedAsTheKernelFollowsIt)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    std::string level(200, 'd');
    std::string down = "for i in $(seq 22); do mkdir -p " + level + " && cd " + level + " || exit 9; done; ";
    Outcome made = run_tool("bash", {"-c", down + "cp \"$0/in.bid\" . && mkdir t && ln -s t/new.bid out.bid && pwd | wc -c",
                                   dir.path},
                            dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_GT(std::stoi(made.out), 4400);
    RunOptions limited;
    limited.file_size_limit = 100;
    limited.ignore_sigxfsz = true;
    Outcome failed = run_tool("bash", {"-c", down + "exec \"$0\" in out", tool.path}, dir.path, limited);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "\n\tfile: out.bid cannot be written.\n");
    EXPECT_EQ(run_tool("bash", {"-c", down + "ls -A t"}, dir.path).out, "");
    Outcome run = run_tool("bash", {"-c", down + "exec \"$0\" in out", tool.path}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run_tool("bash", {"-c", down + "cat t/new.bid"}, dir.path).out, tool.output);
    EXPECT_EQ(run_tool("bash", {"-c", down + "ls -A t; ls -A"}, dir.path).out, "new.bid\nin.bid\nout.bid\nt\n");
}

TEST_P(Output, AppendOnlyAndImmutableOutputsAreRefusedUntouched)
{
    const Tool &tool = GetParam();
    ScratchDir dir;
    write_file(dir.at("in.bid"), tool.input);
    for (const char *flag : {"+a", "+i"}) {
        write_file(dir.at("kept.bid"), "old");
        std::string path = dir.at("kept.bid");
        if (std::system(("chattr " + std::string(flag) + " " + path + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "chattr " << flag << " does not work here";
        Outcome run = run_tool(tool.path, {"in", "kept"}, dir.path);
        EXPECT_EQ(shell_status("chattr -a -i " + path), 0) << flag;
        EXPECT_EQ(run.status, 1) << flag;
        EXPECT_EQ(run.err, "\n\tfile: kept.bid cannot be created.\n") << flag;
        EXPECT_EQ(read_file(path), "old") << flag;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "kept.bid"})) << flag;
    }
}

// A folder that takes no new file from this user, with an output the user
// may write: the image goes into the existing file itself.
TEST_P(AsNobody, WritesInPlaceWhereNoTemporaryFileCanLive)
{
    if (std::string why = why_no_giving_files_away(); !why.empty())
        GTEST_SKIP() << why;
    const Tool &tool = GetParam();
    chmod(dir.path.c_str(), 0755);

    // Another user's file in a shared sticky folder: writable, not replaceable.
    std::filesystem::create_directory(dir.at("shared"));
    chmod(dir.at("shared").c_str(), 01777);
    write_file(dir.at("shared/theirs.bid"), std::string(5000, 'x'));  // longer than the image
    chmod(dir.at("shared/theirs.bid").c_str(), 0666);
    ASSERT_EQ(chown(dir.at("shared/theirs.bid").c_str(), 4321, 4321), 0);
    // The user's own file in a folder the user cannot write.
    std::filesystem::create_directory(dir.at("closed"));
    write_file(dir.at("closed/mine.bid"), "old");
    ASSERT_EQ(chown(dir.at("closed/mine.bid").c_str(), 65534, 65534), 0);
    chmod(dir.at("closed").c_str(), 0555);
    // And the input itself, there: in place, yet read whole before.
    write_file(dir.at("closed/same.bid"), tool.input);
    ASSERT_EQ(chown(dir.at("closed/same.bid").c_str(), 65534, 65534), 0);

    for (std::string name : {"shared/theirs", "closed/mine"}) {
        Outcome run = run_tool(tool_copy, {"in", name}, dir.path, nobody);
        EXPECT_EQ(run.status, 0) << name << run.err;
        EXPECT_EQ(read_file(dir.at(name + ".bid")), tool.output) << name;
    }
    Outcome same = run_tool(tool_copy, {"closed/same", "closed/same"}, dir.path, nobody);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(read_file(dir.at("closed/same.bid")), tool.output);
    EXPECT_EQ(owner_of(dir.at("shared/theirs.bid")), "4321");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.at("shared")), {}), 1);

    // A file size limit below the image's length: refused before the first
    // byte, SIGXFSZ ignored or not, so the file in place is not torn.
    std::string old(300, 'o');
    nobody.file_size_limit = 100;
    for (bool ignored : {true, false}) {
        write_file(dir.at("closed/mine.bid"), old);
        nobody.ignore_sigxfsz = ignored;
        Outcome run = run_tool(tool_copy, {"in", "closed/mine"}, dir.path, nobody);
        EXPECT_EQ(run.signal, 0) << ignored;
        EXPECT_EQ(run.status, 1) << ignored;
        EXPECT_EQ(run.err, "\n\tfile: closed/mine.bid cannot be written.\n") << ignored;
        EXPECT_EQ(read_file(dir.at("closed/mine.bid")), old) << ignored;
    }
}

// Under any limit on memory the run either works or says so: never an
// abort from an allocation that failed.
TEST_P(Output, EveryMemoryLimitGivesTheImageOrTheMemoryDiagnostic)
{
#ifdef VEX_SANITIZED
    GTEST_SKIP() << "the sanitizers' own reservations need more address space than any limit here";
#endif
    if (!address_space_limit_holds())
        GTEST_SKIP() << "a limit on address space does not hold here (an emulator that takes it and applies none)";
    const Tool &tool = GetParam();
    ScratchDir dir;
    // vexcrop: a list of ten thousand pieces for one small row; vexturn: a
    // raster big enough to be mapped, and its turned copy.
    bool crop = std::string(tool.name) == "vexcrop";
    std::string raster(crop ? 1 : static_cast<size_t>(375) * 3000, '\x11');
    write_file(dir.at("in.bid"), crop ? bid(8, 1, raster) : bid(3000, 3000, raster));
    std::vector<std::string> args = {"in", "out"};
    if (crop)
        args.push_back("4999");
    int worked = 0, refused = 0;
    // Steps finer than the window where the process starts but its buffers
    // do not fit, which is some 80 KiB wide on i386.
    for (rlim_t kib = 256; kib <= 16384; kib += 32) {
        RunOptions limited;
        limited.address_space_limit = kib << 10;
        // Too little for the process to start at all, before any of the
        // tool's code runs: not even the usage text comes out.
        if (run_tool(tool.path, {}, dir.path, limited).status != 1)
            continue;
        Outcome run = run_tool(tool.path, args, dir.path, limited);
        EXPECT_TRUE(run.status == 0 || (run.status == 1 && run.err == "\n\tnot enough memory.\n"))
            << kib << " KiB: status " << run.status << " signal " << run.signal << " " << run.err;
        (run.status == 0 ? worked : refused) += 1;
        EXPECT_EQ(dir.names().size(), run.status == 0 ? 2u : 1u) << kib << " KiB";
        std::filesystem::remove(dir.at("out.bid"));
    }
    EXPECT_GT(worked, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
