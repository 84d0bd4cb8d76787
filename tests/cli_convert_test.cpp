// bidtopbm and pbmtobid through the real binaries: every refusal byte for
// byte with nothing on standard output, and Netpbm as the oracle for what
// is accepted (its own tools make the PBM images and read ours back).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support.h"

namespace {

bool have_netpbm()
{
    return std::system("pbmmake 1 1 >/dev/null 2>&1 && pamflip -cw </dev/null >/dev/null 2>&1; command -v pamfile "
                       ">/dev/null 2>&1") == 0;
}

// Runs a shell command in the folder; its standard output.
std::string shell(const ScratchDir &dir, const std::string &command)
{
    Outcome run = run_tool("sh", {"-c", command}, dir.path);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    return run.out;
}

std::string raster_of_raw_pbm(const std::string &pbm)
{
    // P4, the width, the height, each ended by one white space character.
    size_t at = 0;
    for (int field = 0; field < 3; ++field)
        at = pbm.find_first_of(" \t\n\r", pbm.find_first_not_of(" \t\n\r", at)) + 1;
    return pbm.substr(at);
}

// `netpbm`, a command of Netpbm run on the file "in", refuses it too.
void expect_netpbm_refuses(const ScratchDir &dir, const char *name, const char *netpbm)
{
    Outcome run = run_tool("sh", {"-c", std::string(netpbm) + " in"}, dir.path);
    EXPECT_NE(run.status, 0) << name << ": " << netpbm << " takes it";
}

struct Refusal {
    const char *name;
    std::string input;
    std::string err;
    const char *netpbm = nullptr;  // a Netpbm command that must refuse it too
};

// Each input given as the file "in" and again on standard input, where the
// name in a diagnostic is "standard input". Where Netpbm is installed, the
// rows that name a command of it are refused by that command as well.
void expect_refusals(const char *tool, const std::vector<Refusal> &cases)
{
    bool netpbm = have_netpbm();
    for (const Refusal &c : cases) {
        ScratchDir dir;
        write_file(dir.at("in"), c.input);
        if (netpbm && c.netpbm != nullptr)
            expect_netpbm_refuses(dir, c.name, c.netpbm);
        Outcome named = run_tool(tool, {"in"}, dir.path);
        EXPECT_EQ(named.status, 1) << c.name;
        EXPECT_EQ(named.err, c.err) << c.name;
        EXPECT_EQ(named.out, "") << c.name;
        RunOptions piped;
        piped.stdin_path = dir.at("in");
        Outcome from_stdin = run_tool(tool, {}, dir.path, piped);
        std::string err = c.err;
        size_t at = err.find(": in:");
        if (at != std::string::npos)
            err.replace(at, 5, ": standard input:");
        EXPECT_EQ(from_stdin.status, 1) << c.name;
        EXPECT_EQ(from_stdin.err, err) << c.name << " (standard input)";
        EXPECT_EQ(from_stdin.out, "") << c.name;
    }
}

// A PAM header as Netpbm writes it.
std::string pam(int width, int height, int depth, int maxval, const std::string &tuple_type)
{
    return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
           std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tuple_type + "\nENDHDR\n";
}

const std::string OTHER_PAM =
    "pbmtobid: input is a PAM image, but not black and white (DEPTH 1, MAXVAL 1, TUPLTYPE BLACKANDWHITE; take one of "
    "its planes and threshold it first, for instance with pamchannel -tupletype=GRAYSCALE 0 and pamthreshold)\n";
const std::string BILEVEL_OTHER_PAM =
    "pbmtobid: input is a PAM image, but not black and white (DEPTH 1, MAXVAL 1, TUPLTYPE BLACKANDWHITE; take one of "
    "its planes first, for instance with pamchannel -tupletype=GRAYSCALE 0)\n";
const std::string BAD_SIZE = "pbmtobid: bad header: the width and the height must be decimal numbers\n";
const std::string BAD_PAM =
    "pbmtobid: bad PAM header: it holds lines of WIDTH, HEIGHT, DEPTH and MAXVAL, each with a decimal number, TUPLTYPE "
    "and comments, and ends with ENDHDR\n";
const std::string BAD_PAM_RANGE =
    "pbmtobid: bad PAM header: DEPTH must be from 1 to 4294967295 and MAXVAL from 1 to 65535\n";
const std::string BAD_PAM_KIND =
    "pbmtobid: bad PAM header: the DEPTH or MAXVAL does not fit the TUPLTYPE (RGB has at least 3 planes, RGB_ALPHA 4 "
    "and GRAYSCALE_ALPHA 2; BLACKANDWHITE has MAXVAL 1)\n";
const std::string PGM = "pbmtobid: input is a PGM image, not PBM (threshold it first, for instance with pamthreshold)\n";
const std::string PPM =
    "pbmtobid: input is a PPM image, not PBM (make it grey and threshold it first, for instance with ppmtopgm and "
    "pamthreshold)\n";

TEST(PbmtobidCli, RefusedInputs)
{
    expect_refusals(PBMTOBID, {
        // not PBM
        {"empty", "", "pbmtobid: input is empty\n"},
        {"plain PGM", "P2\n1 1\n255\n0\n", PGM},
        {"raw PGM", "P5\n1 1\n255\n\x80", PGM},
        {"raw PPM", "P6\n1 1\n255\nabc", PPM},
        {"plain PPM", "P3\n1 1\n255\n1 2 3\n", PPM},
        // PAM other than black and white
        {"grey PAM", pam(3, 2, 1, 255, "GRAYSCALE") + "\1\2\3\4\5\6",
         "pbmtobid: input is a grey PAM image, not black and white (threshold it first, for instance with "
         "pamthreshold)\n"},
        {"colour PAM", pam(1, 1, 3, 255, "RGB") + "\1\2\3",
         "pbmtobid: input is a colour PAM image, not black and white (make it grey and threshold it first, for "
         "instance with ppmtopgm and pamthreshold)\n"},
        {"PAM with alpha", pam(1, 1, 2, 255, "GRAYSCALE_ALPHA") + "\1\1",
         "pbmtobid: input is a PAM image with an alpha channel (drop the channel, make it grey and threshold it "
         "first, for instance with pamtopnm, ppmtopgm and pamthreshold)\n"},
        {"PAM of no known kind", pam(1, 1, 5, 255, "SPECTRUM") + "\1\1\1\1\1", OTHER_PAM},
        {"black-and-white PAM with alpha, alpha above MAXVAL", pam(2, 1, 2, 1, "BLACKANDWHITE_ALPHA") + bytes({1, 1, 0, 2}),
         "pbmtobid: bad byte 0x02 in the PAM raster, which holds only 0 and 1\n"},
        {"black-and-white PAM with alpha, raster cut", pam(2, 1, 2, 1, "BLACKANDWHITE_ALPHA") + bytes({1, 1, 0}),
         "pbmtobid: input ends inside the raster\n"},
        {"PAM header cut", "P7\nWIDTH 1\n", "pbmtobid: input ends inside the header\n"},
        {"PAM without MAXVAL", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\1", BAD_PAM},
        {"PAM with an empty TUPLTYPE line",
         std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nTUPLTYPE\nENDHDR\n") + '\0',
         "pbmtobid: bad PAM header: a TUPLTYPE line names no tuple type\n"},
        {"PAM sample above MAXVAL", pam(2, 1, 1, 1, "BLACKANDWHITE") + "\1\2",
         "pbmtobid: bad byte 0x02 in the PAM raster, which holds only 0 and 1\n"},
        {"PAM raster cut", pam(2, 2, 1, 1, "BLACKANDWHITE") + "\1\1\0", "pbmtobid: input ends inside the raster\n"},
        {"PAM too wide", pam(10000, 1, 1, 1, "BLACKANDWHITE"),
         "pbmtobid: image is 10000 x 1; Bit Image Data holds at most 9999 x 9999\n"},
        // of maxval 1, with a way in that keeps every pixel: a threshold
        // picked from the picture can turn an all-black page white
        {"PPM of maxval 1", "P6\n1 1\n1\n" + bytes({1, 0, 1}),
         "pbmtobid: input is a PPM image, not PBM (make it grey first, for instance with ppmtopgm)\n"},
        {"colour PAM of MAXVAL 1", pam(1, 1, 3, 1, "RGB") + bytes({1, 0, 1}),
         "pbmtobid: input is a colour PAM image, not black and white (make it grey first, for instance with "
         "ppmtopgm)\n"},
        {"colour PAM with alpha of MAXVAL 1", pam(1, 1, 4, 1, "RGB_ALPHA") + bytes({1, 0, 1, 1}),
         "pbmtobid: input is a PAM image with an alpha channel (drop the channel and make it grey first, for "
         "instance with pamtopnm and ppmtopgm)\n"},
        {"PAM of no known kind, MAXVAL 1", pam(1, 1, 5, 1, "SPECTRUM") + "\1\1\1\1\1", BILEVEL_OTHER_PAM},
        {"PAM of no tuple type, MAXVAL 1", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nENDHDR\n\1",
         BILEVEL_OTHER_PAM},
        // the grey rasters of maxval 1 that are taken, refused as Netpbm
        // refuses them
        {"raw PGM of maxval 1 with a sample above it", "P5\n3 1\n1\n" + bytes({0, 1, 2}),
         "pbmtobid: bad byte 0x02 in the PGM raster, which holds only 0 and 1\n", "pamtopnm"},
        {"plain PGM of maxval 1 with a 10", "P2\n3 1\n1\n0 10 1\n",
         "pbmtobid: bad byte 0x30 in the plain PGM raster, which holds only 0 and 1\n", "pamtopnm"},
        {"plain PGM whose last number has no end", "P2\n3 1\n1\n0 1 1", "pbmtobid: input ends inside the raster\n",
         "pamtopnm"},
        {"grey PAM of MAXVAL 1 with a sample above it", pam(3, 1, 1, 1, "GRAYSCALE") + bytes({0, 1, 2}),
         "pbmtobid: bad byte 0x02 in the PAM raster, which holds only 0 and 1\n", "pamtopnm"},
        // vertical tab and form feed, which are no white space of PBM
        {"vertical tab and form feed in the header", "P4\v10\f3\n" + std::string(6, '\xff'), BAD_SIZE, "pamtopnm"},
        {"form feed before the height", "P4\n8 \f1\n\xff", BAD_SIZE, "pamtopnm"},
        {"vertical tab before the width of a PGM", "P5\n\v3 1\n1\n" + bytes({0, 1, 1}), BAD_SIZE, "pamtopnm"},
        {"vertical tab in a plain raster", "P1\n3 1\n1\v0 1\n",
         "pbmtobid: bad byte 0x0B in the plain raster, which holds only 0 and 1\n", "pamtopnm"},
        {"form feed in a plain raster", "P1\n3 1\n1 \f0 1\n",
         "pbmtobid: bad byte 0x0C in the plain raster, which holds only 0 and 1\n", "pamtopnm"},
        // a PAM comment is a line that starts with '#'
        {"an indented comment in a PAM header",
         "P7\nWIDTH 3\n  # a comment\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\1\1\1", BAD_PAM,
         "pamtopnm"},
        {"a comment after a tab", "P7\n\t#\n" + pam(3, 1, 1, 1, "BLACKANDWHITE").substr(3) + "\1\1\1", BAD_PAM,
         "pamtopnm"},
        // PAM headers that Netpbm refuses to read, whatever a tool would do
        {"MAXVAL 65536", pam(3, 1, 1, 65536, "GRAYSCALE") + std::string(6, '\0'), BAD_PAM_RANGE, "pamfile"},
        {"MAXVAL 2^32", "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 4294967296\nTUPLTYPE GRAYSCALE\nENDHDR\n",
         BAD_PAM_RANGE, "pamfile"},
        {"DEPTH 2^32", "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 4294967296\nMAXVAL 1\nTUPLTYPE GRAYSCALE\nENDHDR\n",
         BAD_PAM_RANGE, "pamfile"},
        {"DEPTH past 2^64", "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 99999999999999999999\nMAXVAL 255\nENDHDR\n",
         BAD_PAM_RANGE, "pamfile"},
        {"MAXVAL 0", pam(3, 1, 1, 0, "GRAYSCALE") + std::string(3, '\0'), BAD_PAM_RANGE, "pamfile"},
        {"BLACKANDWHITE of MAXVAL 3", pam(3, 1, 1, 3, "BLACKANDWHITE") + std::string(3, '\0'), BAD_PAM_KIND, "pamfile"},
        {"RGB of one plane", pam(3, 1, 1, 255, "RGB") + std::string(3, '\0'), BAD_PAM_KIND, "pamfile"},
        {"PGM of maxval 0", "P5\n1 1\n0\n" + bytes({0}),
         "pbmtobid: bad header: the maxval must be a decimal number from 1 to 65535\n", "pamfile"},
        {"PGM of maxval 65536", "P5\n1 1\n65536\n" + bytes({0, 0}),
         "pbmtobid: bad header: the maxval must be a decimal number from 1 to 65535\n", "pamfile"},
        {"GIF", "GIF89a", "pbmtobid: input is not a PBM image\n"},
        {"P4 glued to its width", "P48 1\n\xff", "pbmtobid: input is not a PBM image\n"},
        {"Bit Image Data", bid(8, 1, "\xff"), "pbmtobid: input is not a PBM image\n"},
        // the header
        {"magic alone", "P4", "pbmtobid: input ends inside the header\n"},
        {"no height", "P4\n8", "pbmtobid: input ends inside the header\n"},
        {"height without its end", "P4\n8 1", "pbmtobid: input ends inside the header\n"},
        {"comment never ending", "P4\n8 1#", "pbmtobid: input ends inside the header\n"},
        {"letters for the width", "P4\nx 5\n", "pbmtobid: bad header: the width and the height must be decimal numbers\n"},
        {"sign on the height", "P1\n5 -5\n", "pbmtobid: bad header: the width and the height must be decimal numbers\n"},
        // sizes
        {"12000 wide", "P4\n12000 800\n", "pbmtobid: image is 12000 x 800; Bit Image Data holds at most 9999 x 9999\n"},
        {"10000 wide", "P4\n10000 1\n", "pbmtobid: image is 10000 x 1; Bit Image Data holds at most 9999 x 9999\n"},
        {"10000 high", "P1\n1 10000\n", "pbmtobid: image is 1 x 10000; Bit Image Data holds at most 9999 x 9999\n"},
        {"width past 32 bits, stated in no number", "P4\n99999999999 1\n",
         "pbmtobid: image is more than 2147483647 pixels wide; Bit Image Data holds at most 9999 x 9999\n"},
        {"height past 32 bits", "P1\n1 99999999999999999999\n",
         "pbmtobid: image is more than 2147483647 pixels high; Bit Image Data holds at most 9999 x 9999\n"},
        {"the largest 32-bit width", "P4\n2147483647 1\n",
         "pbmtobid: image is 2147483647 x 1; Bit Image Data holds at most 9999 x 9999\n"},
        {"PAM width past 32 bits", "P7\nWIDTH 2147483648\n",
         "pbmtobid: image is more than 2147483647 pixels wide; Bit Image Data holds at most 9999 x 9999\n"},
        {"no width", "P4\n0 5\n", "pbmtobid: image is 0 x 5; a PBM image is at least 1 x 1\n"},
        {"no height at all", "P1\n5 0\n", "pbmtobid: image is 5 x 0; a PBM image is at least 1 x 1\n"},
        // the raster
        {"raw raster missing", "P4\n8 1\n", "pbmtobid: input ends inside the raster\n"},
        {"raw raster far short", "P4\n9999 9999\n" + std::string(100000, '\x01'), "pbmtobid: input ends inside the raster\n"},
        {"raw raster short", "P4\n9 2\n\xff\x80\xff", "pbmtobid: input ends inside the raster\n"},
        {"plain raster short", "P1\n2 2\n1 0 1", "pbmtobid: input ends inside the raster\n"},
        {"bad digit", "P1\n2 1\n1x", "pbmtobid: bad byte 0x78 in the plain raster, which holds only 0 and 1\n"},
        {"a 2 in the raster", "P1\n2 1\n2 0", "pbmtobid: bad byte 0x32 in the plain raster, which holds only 0 and 1\n"},
    });
}

TEST(BidtopbmCli, RefusedInputs)
{
    expect_refusals(BIDTOPBM, {
        {"empty", "", "bidtopbm: in: not Bit Image Data\n"},
        {"PBM", "P4\n8 1\n\xff", "bidtopbm: in: not Bit Image Data\n"},
        {"four spaces in the magic", std::string("   8x   1 Bit Image Data    \r\n\x1a\xff", 33),
         "bidtopbm: in: not Bit Image Data\n"},
        {"width 0", bid(0, 5, ""), "bidtopbm: in: image is 0 x 5; a PBM image is at least 1 x 1\n"},
        {"height 0", bid(7, 0, ""), "bidtopbm: in: image is 7 x 0; a PBM image is at least 1 x 1\n"},
        {"negative height", bid(8, -3, ""), "bidtopbm: in: image is 8 x -3; a PBM image is at least 1 x 1\n"},
    });
}

TEST(Converters, FilesThatCannotBeReadAndTooManyArguments)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir.at("folder"));
    for (const char *tool : {BIDTOPBM, PBMTOBID}) {
        std::string program = std::string(tool).substr(std::string(tool).rfind('/') + 1);
        struct Case {
            std::vector<std::string> args;
            std::string err;
        } cases[] = {
            {{"missing.bid"}, program + ": missing.bid: No such file or directory\n"},
            {{"folder"}, program + ": folder: Is a directory\n"},
            {{"a", "b"}, program + ": too many arguments (usage: " + program +
                             (program == "bidtopbm" ? " [-plain] [bidfile]" : " [pbmfile]") + ")\n"},
        };
        for (const Case &c : cases) {
            Outcome run = run_tool(tool, c.args, dir.path);
            EXPECT_EQ(run.status, 1) << program << " " << c.args[0];
            EXPECT_EQ(run.err, c.err) << program;
            EXPECT_EQ(run.out, "") << program;
        }
    }
}

TEST(Converters, WriteErrorsOnStandardOutput)
{
    ScratchDir dir;
    // More than a widened pipe holds, so that the writer meets the closed end.
    write_file(dir.at("in.bid"), bid(9999, 1000, std::string(1250000, '\x55')));
    write_file(dir.at("in.pbm"), "P4\n9999 1000\n" + std::string(1250000, '\x55'));
    for (auto [tool, input] : {std::pair{BIDTOPBM, "in.bid"}, std::pair{PBMTOBID, "in.pbm"}}) {
        std::string program = std::string(tool).substr(std::string(tool).rfind('/') + 1);
        RunOptions full;
        full.stdout_path = "/dev/full";
        Outcome run = run_tool(tool, {input}, dir.path, full);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, program + ": error writing standard output: No space left on device\n");
        // A reader that is gone, with SIGPIPE ignored as some shells do.
        run = run_tool("sh", {"-c", "trap '' PIPE; \"$0\" \"$1\" | (exec 0<&-; sleep 0.2)", tool, input}, dir.path);
        EXPECT_EQ(run.err, program + ": error writing standard output: Broken pipe\n");
        // The same with the input through a pipe, held whole before it is
        // written. A converter that streams ends before cat has sent it all,
        // so cat's own broken pipe is not the converter's to report.
        run = run_tool("sh", {"-c", "trap '' PIPE; cat \"$1\" 2>/dev/null | \"$0\" | (exec 0<&-; sleep 0.2)", tool, input},
                       dir.path);
        EXPECT_EQ(run.err, program + ": error writing standard output: Broken pipe\n") << "through pipes";
        full.stdin_path = dir.at(input);
        run = run_tool("sh", {"-c", "cat | \"$0\"", tool}, dir.path, full);
        EXPECT_EQ(run.err, program + ": error writing standard output: No space left on device\n") << "through a pipe";
    }
}

// How standard input reaches a converter: the file "in" itself, a pipe
// that `cat in` would fill, or a pipe filled by a stream made as it goes,
// never stored: the input, `fill` `fill_count` times, then `after_fill`.
enum Feed { FEED_FILE, FEED_PIPE, FEED_STREAM };

// What a case's output is held to where the run is cut short midway: the
// bytes a stream has sent by then are not judged.
const std::string ANY_OUTPUT = "\x01(any output)";

// One converter run: the input is the file "in", also reached as "-in",
// and is standard input too; `read_before` of its bytes have been read by
// another program first, as `{ read -r title; pbmtobid; } < file` does.
// Standard output is a pipe, read as the converter writes it. `meddle`,
// a shell command run in the folder once the output has begun, lands
// while the converter still runs, since the output is more than the pipe
// holds. With `pipe_size` both pipes are made that wide first, and must
// be `pipe_size_after` wide after the run; WIDEST_PIPE stands for the
// widest the system allows, where that is wider than the converters make.
struct ConverterCase {
    std::string name;
    const char *tool;
    std::vector<std::string> args;
    size_t read_before;
    std::string input;
    int status;
    std::string err;
    std::string out;
    Feed feed = FEED_FILE;
    std::string meddle = "";
    int pipe_size = 0, pipe_size_after = 0;
    char fill = 0;
    uint64_t fill_count = 0;
    std::string after_fill = "";
};

// A reader that is gone ends the feeding process.
void put(int fd, const char *bytes, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t put = write(fd, bytes + done, size - done);
        if (put <= 0)
            _exit(0);
        done += static_cast<size_t>(put);
    }
}

const int WIDEST_PIPE = -1;

// The widest pipe an unprivileged process may make, or 0.
int widest_pipe()
{
    std::ifstream limit("/proc/sys/fs/pipe-max-size");
    int size = 0;
    limit >> size;
    return size;
}

// Writes the case's stream into `fd` and exits.
[[noreturn]] void feed_pipe(const ConverterCase &c, int fd)
{
    signal(SIGPIPE, SIG_IGN);
    put(fd, c.input.data(), c.input.size());
    // The same pages lent to the pipe over and over: the stream costs the
    // reader's copy alone.
    std::string block(1 << 20, c.fill);
    for (uint64_t left = c.fill_count; left > 0;) {
        struct iovec piece = {&block[0], left < block.size() ? static_cast<size_t>(left) : block.size()};
        ssize_t lent = vmsplice(fd, &piece, 1, 0);
        if (lent <= 0)
            _exit(0);
        left -= static_cast<uint64_t>(lent);
    }
    put(fd, c.after_fill.data(), c.after_fill.size());
    _exit(0);
}

// Sets a pipe's width; false where the system refuses it.
bool make_pipe(int ends[2], int size)
{
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    return size == 0 || fcntl(ends[0], F_SETPIPE_SZ, size) == size;
}

Outcome run_converter_case(const ConverterCase &c, const ScratchDir &dir)
{
    Outcome run = {-1, 0, "", ""};
    int in[2] = {-1, -1}, out[2];
    if (!make_pipe(out, c.pipe_size) || (c.feed != FEED_FILE && !make_pipe(in, c.pipe_size))) {
        run.err = "(the system refuses a pipe of " + std::to_string(c.pipe_size) + " bytes)";
        return run;
    }
    pid_t feeder = -1;
    if (c.feed != FEED_FILE) {
        feeder = fork();
        if (feeder == 0) {
            // Holding no end but its own, so that a converter that dies
            // ends the output and the run.
            close(in[0]);
            close(out[0]);
            close(out[1]);
            feed_pipe(c, in[1]);
        }
        close(in[1]);
    } else {
        in[0] = open(dir.at("in").c_str(), O_RDONLY | O_CLOEXEC);
        lseek(in[0], static_cast<off_t>(c.read_before), SEEK_SET);
    }
    std::vector<std::string> words = {c.tool};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int err = open(dir.at("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(dir.path.c_str()) != 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        close_range(3, ~0u, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    char piece[65536];
    bool meddled = c.meddle.empty();
    for (ssize_t got; (got = read(out[0], piece, sizeof piece)) > 0;) {
        run.out.append(piece, static_cast<size_t>(got));
        if (!meddled) {
            EXPECT_EQ(std::system(("cd '" + dir.path + "' && " + c.meddle).c_str()), 0) << c.name << ": " << c.meddle;
            meddled = true;
        }
    }
    EXPECT_TRUE(meddled) << c.name << ": no output to meddle during";
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (c.pipe_size > 0) {
        EXPECT_EQ(fcntl(in[0], F_GETPIPE_SZ), c.pipe_size_after) << c.name << ": standard input";
        EXPECT_EQ(fcntl(out[0], F_GETPIPE_SZ), c.pipe_size_after) << c.name << ": standard output";
    }
    close(in[0]);
    close(out[0]);
    if (feeder > 0)
        waitpid(feeder, nullptr, 0);
    run.err = read_file(dir.at("err"));
    return run;
}

void run_converter_cases(const std::vector<ConverterCase> &cases)
{
    for (const ConverterCase &c : cases) {
        ScratchDir dir;
        write_file(dir.at("in"), c.input);
        ASSERT_EQ(link(dir.at("in").c_str(), dir.at("-in").c_str()), 0);
        // Another picture, for a case to move over the input.
        write_file(dir.at("other"), c.input.substr(0, c.input.size() / 2));
        ConverterCase sized = c;
        if (c.pipe_size == WIDEST_PIPE) {
            sized.pipe_size = sized.pipe_size_after = widest_pipe();
            if (sized.pipe_size <= 1 << 20) {
                std::cout << c.name << ": not run (fs.pipe-max-size allows no pipe wider than the converters')\n";
                continue;
            }
        }
        Outcome run = run_converter_case(sized, dir);
        if (run.status == -1 && run.signal == 0) {
            std::cout << c.name << ": not run " << run.err << "\n";
            continue;
        }
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        if (c.out != ANY_OUTPUT) {
            EXPECT_TRUE(run.out == c.out) << c.name << "\n" << describe_difference(c.out, run.out);
        }
    }
}

// A raster with every bit pattern and the spare bits set, and the same
// raster as it is written, with them clear.
std::string patterned_raster(int width, int height)
{
    std::string raster(static_cast<size_t>((width + 7) / 8 * height), '\0');
    for (size_t i = 0; i < raster.size(); ++i)
        raster[i] = static_cast<char>(i * 37 + 11);
    return raster;
}

std::string cleared(const std::string &raster, int width)
{
    std::string result = raster;
    size_t stride = static_cast<size_t>((width + 7) / 8);
    for (size_t end = stride - 1; end < result.size(); end += stride)
        result[end] = static_cast<char>(result[end] & (0xFF << ((8 - width % 8) % 8)));
    return result;
}

std::string raw_pbm(int width, int height, const std::string &raster)
{
    return "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + raster;
}

// The first read of the converters takes 64 KiB.
const size_t FIRST_READ = 64 * 1024;

TEST(Converters, CasesOfInputAndOptions)
{
    // 3 x 2, not the same turned or flipped: rows 101 and 010... and 100, 011.
    const std::string small = bytes({0x80, 0x60});
    const std::string small_pam = pam(3, 2, 1, 1, "BLACKANDWHITE") + bytes({0, 1, 1, 1, 0, 0});
    std::vector<ConverterCase> cases = {
        // black-and-white PAM, whose 0 is black
        {"PAM", PBMTOBID, {"in"}, 0, small_pam, 0, "", bid(3, 2, small)},
        {"PAM on standard input", PBMTOBID, {}, 0, small_pam, 0, "", bid(3, 2, small)},
        {"PAM after a title line", PBMTOBID, {}, 6, "title\n" + small_pam, 0, "", bid(3, 2, small)},
        {"PAM, 9 wide", PBMTOBID, {"in"}, 0,
         pam(9, 1, 1, 1, "BLACKANDWHITE") + bytes({1, 1, 1, 1, 1, 1, 1, 0, 0}), 0, "", bid(9, 1, bytes({0x01, 0x80}))},
        // options (every command line is in EveryCommandLineTheyTake)
        {"-plain clears spare bits", BIDTOPBM, {"-plain"}, 0, bid(3, 2, bytes({0x9F, 0x7F})), 0, "",
         "P1\n3 2\n100\n011\n"},
        // partly read: the raster is not checked against the whole file
        {"raw raster short after a title line", PBMTOBID, {}, 6, "title\n" + raw_pbm(9, 2, "\xff\x80\xff"), 1,
         "pbmtobid: input ends inside the raster\n", ""},
        {"plain after a title line", PBMTOBID, {}, 6, "title\nP1\n3 2\n100\n011\n", 0, "", bid(3, 2, small)},
        // headers across the first read's end
        {"a comment across the first read", PBMTOBID, {"in"}, 0,
         "P4\n#" + std::string(FIRST_READ, 'c') + "\n3 2\n" + small, 0, "", bid(3, 2, small)},
        {"a PAM comment across the first read", PBMTOBID, {"in"}, 0,
         "P7\n#" + std::string(FIRST_READ, 'c') + "\n" + small_pam.substr(3), 0, "", bid(3, 2, small)},
        {"plain digits across the first read", PBMTOBID, {}, 0,
         "P1\n3 2\n" + std::string(FIRST_READ - 10, ' ') + "1 0 0\n0 1 1\n", 0, "", bid(3, 2, small)},
    };
    // The header ending on the last byte of the first read, and on the first
    // byte of the next.
    for (size_t end : {FIRST_READ - 1, FIRST_READ}) {
        std::string header = "P4\n" + std::string(end - 7, ' ') + "3 2\n";
        for (const char *tool_input : {"in", ""})
            cases.push_back({"header ending at byte " + std::to_string(end), PBMTOBID,
                             *tool_input ? std::vector<std::string>{"in"} : std::vector<std::string>{}, 0,
                             header + small, 0, "", bid(3, 2, small)});
    }
    // Partly read standard input at widths on byte edges, the largest
    // streamed a band at a time.
    for (int width : {1, 7, 8, 9, 16, 9999}) {
        std::string raster = patterned_raster(width, 3);
        std::string wide = std::to_string(width);
        std::string pbm = raw_pbm(width, 3, raster);
        cases.push_back({"raw PBM after a title line, " + wide + " wide", PBMTOBID, {}, 13, "a title line\n" + pbm, 0,
                         "", bid(width, 3, cleared(raster, width))});
        cases.push_back({"raw PBM after 8 bytes, " + wide + " wide", PBMTOBID, {"-"}, 8, "01234567" + pbm, 0, "",
                         bid(width, 3, cleared(raster, width))});
        cases.push_back({"Bit Image Data after 8 bytes, " + wide + " wide", BIDTOPBM, {}, 8,
                         "01234567" + bid(width, 3, raster), 0, "", raw_pbm(width, 3, cleared(raster, width))});
        cases.push_back({"cut short after a title line, " + wide + " wide", PBMTOBID, {}, 13,
                         "a title line\n" + pbm.substr(0, pbm.size() - 1), 1,
                         "pbmtobid: input ends inside the raster\n", ""});
    }
    // black-and-white PAM with an alpha channel, as pamthreshold makes of a
    // colour picture: the channel dropped, whatever it holds
    const std::string alpha_pam = pam(3, 2, 2, 1, "BLACKANDWHITE_ALPHA") + bytes({0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1});
    cases.push_back({"PAM with alpha", PBMTOBID, {"in"}, 0, alpha_pam, 0, "", bid(3, 2, small)});
    cases.push_back({"PAM with alpha through a pipe", PBMTOBID, {}, 0, alpha_pam, 0, "", bid(3, 2, small), FEED_PIPE});
    std::string wide_alpha;
    for (int x = 0; x < 17; ++x)
        wide_alpha += bytes({x % 8 == 0 ? 0 : 1, x % 3 == 0 ? 1 : 0});
    cases.push_back({"PAM with alpha, 17 wide", PBMTOBID, {}, 0, pam(17, 1, 2, 1, "BLACKANDWHITE_ALPHA") + wide_alpha,
                     0, "", bid(17, 1, bytes({0x80, 0x80, 0x80}))});
    // a header line past 2^31 bytes, counted without overflow
    cases.push_back({"a TUPLTYPE line past 2^31 bytes", PBMTOBID, {}, 0,
                     "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE ", 1, BILEVEL_OTHER_PAM, "", FEED_STREAM, "",
                     0, 0, 'A', (uint64_t{1} << 31) + (1 << 20), "\nENDHDR\n" + bytes({0})});
    // a name of the input that goes, comes or moves while it is read, or its
    // rights, change none of its bytes; a write, a cut or a new
    // modification time does
    const std::string large = patterned_raster(9999, 3000);
    struct Meddling {
        const char *name, *command;
        int changes;
    } meddlings[] = {
        {"unlinked", "rm in ./-in", 0},
        {"renamed over", "mv other in", 0},
        {"linked", "ln in another", 0},
        {"written", "printf x | dd of=in bs=1 seek=100000 conv=notrunc status=none", 1},
        {"cut", "truncate -s 100000 in", 1},
        {"given another modification time", "touch -m -d @1000000000 in", 1},
        {"renamed", "mv in renamed", 0},
        {"linked and unlinked again", "ln in again && rm again", 0},
        {"given other rights and an attribute", "chmod 600 in && touch -a in", 0},
    };
    for (const Meddling &m : meddlings)
        for (const char *tool : {PBMTOBID, BIDTOPBM}) {
            int to_bid = tool == PBMTOBID;
            std::string program = to_bid ? "pbmtobid" : "bidtopbm";
            std::string input = to_bid ? raw_pbm(9999, 3000, large) : bid(9999, 3000, large);
            std::string out = to_bid ? bid(9999, 3000, cleared(large, 9999)) : raw_pbm(9999, 3000, cleared(large, 9999));
            for (int named : {1, 0})
                cases.push_back({program + ": input " + m.name + " while read" + (named ? "" : " from standard input"),
                                 tool, named ? std::vector<std::string>{"in"} : std::vector<std::string>{}, 0, input,
                                 m.changes, m.changes ? program + ": " + (named ? "in" : "standard input") +
                                                            ": the file changed while it was read\n"
                                                      : "",
                                 m.changes ? ANY_OUTPUT : out, FEED_FILE, m.command});
        }
    // pipes widened to 1 MiB, never narrowed
    for (auto [before, after] : {std::pair{WIDEST_PIPE, WIDEST_PIPE}, std::pair{64 << 10, 1 << 20}}) {
        std::string wide = before == WIDEST_PIPE ? " (the widest pipes)" : " (pipes of 64 KiB)";
        cases.push_back({"pbmtobid" + wide, PBMTOBID, {}, 0, raw_pbm(3, 2, small), 0, "", bid(3, 2, small), FEED_PIPE,
                         "", before, after});
        cases.push_back({"bidtopbm" + wide, BIDTOPBM, {}, 0, bid(3, 2, small), 0, "", raw_pbm(3, 2, small), FEED_PIPE,
                         "", before, after});
    }
    // spare bits, set in the input, cleared in what is written from a pipe
    for (int width : {9, 9999}) {
        std::string raster = patterned_raster(width, 3);
        std::string wide = std::to_string(width) + " wide";
        cases.push_back({"raw PBM with spare bits through a pipe, " + wide, PBMTOBID, {}, 0, raw_pbm(width, 3, raster), 0,
                         "", bid(width, 3, cleared(raster, width)), FEED_PIPE});
        cases.push_back({"Bit Image Data with spare bits through a pipe, " + wide, BIDTOPBM, {}, 0,
                         bid(width, 3, raster), 0, "", raw_pbm(width, 3, cleared(raster, width)), FEED_PIPE});
    }
    run_converter_cases(cases);
}

// Grey pictures of maxval 1 come in as pamtopnm makes them, an exact PBM
// image, 0 black and 1 white, from a file, from standard input and through
// a pipe; pamtopnm itself, where it is installed, makes the same picture.
TEST(PbmtobidAgainstNetpbm, GreyOfMaxvalOneComesInAsPamtopnmMakesIt)
{
    // 3 x 2, black where the samples are 0: rows 011 and 100.
    const std::string small = bid(3, 2, bytes({0x80, 0x60}));
    const std::string samples = bytes({0, 1, 1, 1, 0, 0});
    struct Case {
        const char *name;
        std::string input, out;
    } cases[] = {
        {"grey PAM", pam(3, 2, 1, 1, "GRAYSCALE") + samples, small},
        {"an all-black grey PAM", pam(3, 2, 1, 1, "GRAYSCALE") + std::string(6, '\0'),
         bid(3, 2, bytes({0xE0, 0xE0}))},
        {"an all-white grey PAM", pam(3, 2, 1, 1, "GRAYSCALE") + std::string(6, '\1'), bid(3, 2, bytes({0, 0}))},
        {"grey PAM with alpha", pam(3, 2, 2, 1, "GRAYSCALE_ALPHA") + bytes({0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1}),
         small},
        {"a black-and-white PAM whose numbers have a plus sign",
         "P7\nWIDTH +3\nHEIGHT +2\nDEPTH +1\nMAXVAL +01\nTUPLTYPE BLACKANDWHITE\nENDHDR\n" + samples, small},
        {"black-and-white PAM of two planes",
         pam(3, 2, 2, 1, "BLACKANDWHITE") + bytes({0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1}), small},
        {"grey PAM, 9 wide", pam(9, 1, 1, 1, "GRAYSCALE") + bytes({1, 1, 1, 1, 1, 1, 1, 0, 0}),
         bid(9, 1, bytes({0x01, 0x80}))},
        {"raw PGM", "P5\n3 2\n1\n" + samples, small},
        {"an all-black raw PGM", "P5 3 2 1 " + std::string(6, '\0'), bid(3, 2, bytes({0xE0, 0xE0}))},
        {"plain PGM", "P2\n3 2\n1\n0 1 1\n1 0 0\n", small},
        {"plain PGM with leading zeros and comments", "P2\n# made by hand\n3 2\n1\n00 1#c\n001 1\t0 0\n", small},
    };
    bool netpbm = have_netpbm();
    for (const Case &c : cases) {
        ScratchDir dir;
        write_file(dir.at("in"), c.input);
        Outcome named = run_tool(PBMTOBID, {"in"}, dir.path);
        EXPECT_EQ(named.status, 0) << c.name;
        EXPECT_EQ(named.err, "") << c.name;
        EXPECT_TRUE(named.out == c.out) << c.name << "\n" << describe_difference(c.out, named.out);
        RunOptions from_file;
        from_file.stdin_path = dir.at("in");
        EXPECT_TRUE(run_tool(PBMTOBID, {}, dir.path, from_file).out == c.out) << c.name << " on standard input";
        Outcome piped = run_tool("sh", {"-c", "cat in | \"$0\"", PBMTOBID}, dir.path);
        EXPECT_TRUE(piped.out == c.out) << c.name << " through a pipe: " << piped.err;
        if (netpbm) {
            std::string made = shell(dir, "pamtopnm in");
            EXPECT_EQ(made.substr(0, 2), "P4") << c.name;
            EXPECT_TRUE(raster_of_raw_pbm(made) == c.out.substr(32)) << c.name << ": not pamtopnm's picture";
        }
    }
}

// Standard input is left where the next image of the stream starts, and
// the next program finds it there: right after a raw image, streamed or
// held, and after the white space that may end a plain one, as Netpbm's
// reader of a stream of images steps over it. Through a pipe a run reads
// ahead, and the next finds nothing, as the page says.
TEST(Pbmtobid, LeavesAFileWhereTheNextImageStarts)
{
    std::string big = patterned_raster(9999, 3);
    const std::string small = bid(3, 2, bytes({0x80, 0x60}));
    struct Case {
        const char *name;
        std::string first, first_bid;
    } cases[] = {
        {"small raw", raw_pbm(3, 2, bytes({0x80, 0x60})), small},
        {"large raw", raw_pbm(9999, 3, big), bid(9999, 3, cleared(big, 9999))},
        {"plain", "P1\n3 2\n100 011", small},
        {"plain ended by a line end", "P1\n3 2\n100\n011\n", small},
        {"plain ended by blank lines, tabs, a vertical tab and a form feed", "P1\n3 2\n100 011\n\n\t\v\f \r\n", small},
        {"plain PGM of maxval 1", "P2\n3 2\n1\n0 1 1\n1 0 0\n\n", small},
        {"plain after a megabyte of white space", "P1\n3 2\n100 011" + std::string(1 << 20, ' '), small},
    };
    const std::string second = raw_pbm(9, 1, bytes({0xFF, 0x80}));
    bool netpbm = have_netpbm();
    for (const Case &c : cases) {
        ScratchDir dir;
        write_file(dir.at("in"), c.first + second);
        RunOptions options;
        options.stdin_path = dir.at("in");
        Outcome run = run_tool("sh", {"-c", "\"$0\" > 1.bid && \"$0\" > 2.bid", PBMTOBID}, dir.path, options);
        EXPECT_EQ(run.status, 0) << c.name << run.err;
        EXPECT_TRUE(read_file(dir.at("1.bid")) == c.first_bid) << c.name;
        EXPECT_TRUE(read_file(dir.at("2.bid")) == bid(9, 1, bytes({0xFF, 0x80}))) << c.name;
        if (netpbm) {
            // Netpbm reads both images of the stream, the second as it is.
            std::string both = shell(dir, "pnmtopnm < in");
            EXPECT_TRUE(both.size() > second.size() && both.substr(both.size() - second.size()) == second) << c.name;
        }
    }
    ScratchDir dir;
    write_file(dir.at("in"), "P1\n3 2\n100\n011\n" + second);
    Outcome run = run_tool("sh", {"-c", "cat in | { \"$0\" > 1.bid; \"$0\" > 2.bid; }", PBMTOBID}, dir.path);
    EXPECT_TRUE(read_file(dir.at("1.bid")) == small);
    EXPECT_EQ(run.err, "pbmtobid: input is empty\n") << "through a pipe";
}

// Every kind of command line the converters take, as Netpbm's converters
// take theirs: options of one dash or two, named in full, before or after
// the file name; "--" ends them; no name or "-" is standard input; one
// name at most; an unknown option is reported before a second name, and
// -version wins over both. The file "in" holds a picture for the tool,
// "-in" is another name of it, and standard input holds it too.
TEST(Converters, EveryCommandLineTheyTake)
{
    const std::string VERSION = "\x01(the version)";
    const std::string small = bytes({0x80, 0x60});
    const std::string p4 = raw_pbm(3, 2, small), p1 = "P1\n3 2\n100\n011\n", to_bid = bid(3, 2, small);
    auto unknown = [](const std::string &program, const std::string &option) {
        return program + ": unknown option " + option + " (usage: " +
               (program == "bidtopbm" ? "bidtopbm [-plain] [bidfile]" : "pbmtobid [pbmfile]") + ")\n";
    };
    auto too_many = [](const std::string &program) {
        return program + ": too many arguments (usage: " +
               (program == "bidtopbm" ? "bidtopbm [-plain] [bidfile]" : "pbmtobid [pbmfile]") + ")\n";
    };
    const std::string B = "bidtopbm", P = "pbmtobid";
    struct Line {
        const char *tool;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } lines[] = {
        // the input
        {BIDTOPBM, {}, 0, p4, ""},
        {BIDTOPBM, {"-"}, 0, p4, ""},
        {BIDTOPBM, {"in"}, 0, p4, ""},
        {BIDTOPBM, {"./-in"}, 0, p4, ""},
        {BIDTOPBM, {"--", "-in"}, 0, p4, ""},
        {BIDTOPBM, {"--", "in"}, 0, p4, ""},
        {BIDTOPBM, {"--", "-"}, 0, p4, ""},
        {BIDTOPBM, {"in", "--"}, 0, p4, ""},
        {BIDTOPBM, {"-", "--"}, 0, p4, ""},
        {BIDTOPBM, {"missing"}, 1, "", "bidtopbm: missing: No such file or directory\n"},
        {BIDTOPBM, {""}, 1, "", "bidtopbm: : No such file or directory\n"},
        {BIDTOPBM, {"folder"}, 1, "", "bidtopbm: folder: Is a directory\n"},
        {BIDTOPBM, {"--", "--"}, 1, "", "bidtopbm: --: No such file or directory\n"},
        {BIDTOPBM, {"--", "-plain"}, 1, "", "bidtopbm: -plain: No such file or directory\n"},
        {BIDTOPBM, {"--", "-version"}, 1, "", "bidtopbm: -version: No such file or directory\n"},
        {PBMTOBID, {}, 0, to_bid, ""},
        {PBMTOBID, {"-"}, 0, to_bid, ""},
        {PBMTOBID, {"in"}, 0, to_bid, ""},
        {PBMTOBID, {"./-in"}, 0, to_bid, ""},
        {PBMTOBID, {"--", "-in"}, 0, to_bid, ""},
        {PBMTOBID, {"in", "--"}, 0, to_bid, ""},
        {PBMTOBID, {"missing"}, 1, "", "pbmtobid: missing: No such file or directory\n"},
        {PBMTOBID, {""}, 1, "", "pbmtobid: : No such file or directory\n"},
        {PBMTOBID, {"folder"}, 1, "", "pbmtobid: folder: Is a directory\n"},
        {PBMTOBID, {"--", "--"}, 1, "", "pbmtobid: --: No such file or directory\n"},
        // -plain, bidtopbm's alone
        {BIDTOPBM, {"-plain"}, 0, p1, ""},
        {BIDTOPBM, {"--plain"}, 0, p1, ""},
        {BIDTOPBM, {"-plain", "in"}, 0, p1, ""},
        {BIDTOPBM, {"in", "-plain"}, 0, p1, ""},
        {BIDTOPBM, {"-plain", "-"}, 0, p1, ""},
        {BIDTOPBM, {"-plain", "--plain", "in"}, 0, p1, ""},
        {BIDTOPBM, {"-plain", "--", "-in"}, 0, p1, ""},
        {PBMTOBID, {"-plain"}, 1, "", unknown(P, "-plain")},
        {PBMTOBID, {"--plain", "in"}, 1, "", unknown(P, "--plain")},
        // options it does not take: no abbreviations, no other case
        {BIDTOPBM, {"-in"}, 1, "", unknown(B, "-in")},
        {BIDTOPBM, {"-x"}, 1, "", unknown(B, "-x")},
        {BIDTOPBM, {"--x"}, 1, "", unknown(B, "--x")},
        {BIDTOPBM, {"---"}, 1, "", unknown(B, "---")},
        {BIDTOPBM, {"---plain"}, 1, "", unknown(B, "---plain")},
        {BIDTOPBM, {"-pl"}, 1, "", unknown(B, "-pl")},
        {BIDTOPBM, {"-plainly"}, 1, "", unknown(B, "-plainly")},
        {BIDTOPBM, {"-PLAIN"}, 1, "", unknown(B, "-PLAIN")},
        {BIDTOPBM, {"-versions"}, 1, "", unknown(B, "-versions")},
        {BIDTOPBM, {"-x", "-y", "in"}, 1, "", unknown(B, "-x")},
        {BIDTOPBM, {"in", "-x"}, 1, "", unknown(B, "-x")},
        {PBMTOBID, {"-in"}, 1, "", unknown(P, "-in")},
        {PBMTOBID, {"-v"}, 1, "", unknown(P, "-v")},
        // file names past one
        {BIDTOPBM, {"a", "b"}, 1, "", too_many(B)},
        {BIDTOPBM, {"in", "in"}, 1, "", too_many(B)},
        {BIDTOPBM, {"-", "-"}, 1, "", too_many(B)},
        {BIDTOPBM, {"--", "--", "in"}, 1, "", too_many(B)},
        {BIDTOPBM, {"-plain", "a", "b"}, 1, "", too_many(B)},
        {BIDTOPBM, {"a", "b", "-x"}, 1, "", unknown(B, "-x")},
        {BIDTOPBM, {"-x", "a", "b"}, 1, "", unknown(B, "-x")},
        {PBMTOBID, {"a", "b"}, 1, "", too_many(P)},
        {PBMTOBID, {"--", "-in", "in"}, 1, "", too_many(P)},
        {PBMTOBID, {"a", "-x", "b"}, 1, "", unknown(P, "-x")},
        // -version, whatever else is there
        {BIDTOPBM, {"-version"}, 0, "", VERSION},
        {BIDTOPBM, {"--version"}, 0, "", VERSION},
        {BIDTOPBM, {"missing", "-version"}, 0, "", VERSION},
        {BIDTOPBM, {"-x", "a", "b", "--version"}, 0, "", VERSION},
        {BIDTOPBM, {"-plain", "-version", "in"}, 0, "", VERSION},
        {PBMTOBID, {"-version"}, 0, "", VERSION},
        {PBMTOBID, {"--version", "-plain"}, 0, "", VERSION},
        {PBMTOBID, {"a", "b", "-version"}, 0, "", VERSION},
    };
    for (const Line &line : lines) {
        int to_pbm = std::string(line.tool) == BIDTOPBM;
        std::string program = to_pbm ? B : P;
        std::string name = program;
        for (const std::string &arg : line.args)
            name += " '" + arg + "'";
        ScratchDir dir;
        write_file(dir.at("in"), to_pbm ? bid(3, 2, small) : p4);
        ASSERT_EQ(link(dir.at("in").c_str(), dir.at("-in").c_str()), 0);
        std::filesystem::create_directory(dir.at("folder"));
        RunOptions options;
        options.stdin_path = dir.at("in");
        Outcome run = run_tool(line.tool, line.args, dir.path, options);
        EXPECT_EQ(run.status, line.status) << name;
        EXPECT_TRUE(run.out == line.out) << name << "\n" << describe_difference(line.out, run.out);
        if (line.err == VERSION) {
            std::string prefix = program + ": vexbid version ";
            EXPECT_TRUE(run.err.rfind(prefix, 0) == 0 && run.err.size() > prefix.size() + 1 && run.err.back() == '\n' &&
                        run.err.find_first_not_of("0123456789.", prefix.size()) == run.err.size() - 1)
                << name << ": " << run.err;
        } else {
            EXPECT_EQ(run.err, line.err) << name;
        }
    }
}

TEST(Converters, VersionGoesToStandardErrorAndNothingElseIsDone)
{
    ScratchDir dir;
    for (const char *tool : {BIDTOPBM, PBMTOBID}) {
        std::string program = std::string(tool).substr(std::string(tool).rfind('/') + 1);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-version"}, std::vector<std::string>{"missing", "--version", "-x", "more"}}) {
            Outcome run = run_tool(tool, args, dir.path);
            EXPECT_EQ(run.status, 0) << program;
            std::string prefix = program + ": vexbid version ";
            std::string number = run.err.substr(std::min(prefix.size(), run.err.size()));
            EXPECT_EQ(run.err.substr(0, prefix.size()), prefix);
            EXPECT_TRUE(number.size() > 1 && number.back() == '\n' &&
                        number.find_first_not_of("0123456789.") == number.size() - 1 && number[0] != '.')
                << run.err;
            EXPECT_EQ(run.out, "") << program;
        }
    }
}

// A header of 40 MB of white space and comments, which is valid, is read
// in little memory; how fast is for the benchmarks to show.
TEST(PbmtobidLongHeader, TakesLittleMemory)
{
    ScratchDir dir;
    std::string filler;
    for (int i = 0; i < 1000; ++i)
        filler += " \t\n# a comment line that says nothing at all\n";
    for (const std::string &magic : {std::string("P4\n"), std::string("P7\n")}) {
        {
            std::ofstream out(dir.at("long.pbm"), std::ios::binary | std::ios::trunc);
            out << magic;
            for (size_t written = 0; written < 40u << 20; written += filler.size())
                out << filler;
            out << (magic == "P4\n" ? "3 2\n" + bytes({0x80, 0x60}) : pam(3, 2, 1, 1, "BLACKANDWHITE").substr(3) +
                                                                      bytes({0, 1, 1, 1, 0, 0}));
        }
        pid_t child = fork();
        if (child == 0) {
            int in = open(dir.at("long.pbm").c_str(), O_RDONLY);
            int out = open(dir.at("out.bid").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            execl(PBMTOBID, PBMTOBID, static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage = {};
        ASSERT_EQ(wait4(child, &status, 0, &usage), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << magic;
        EXPECT_TRUE(read_file(dir.at("out.bid")) == bid(3, 2, bytes({0x80, 0x60}))) << magic;
#ifndef VEX_SANITIZED
        EXPECT_LT(usage.ru_maxrss, 16 * 1024) << magic << "peak resident memory in KiB";
#endif
    }
}

bool strace_works()
{
    return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
}

// The ordinal among all the calls of `syscall` in a run of its `nth` call
// to standard output (from 1), or 0: the first write is the header's, the
// second the first band of rows.
int call_to_standard_output(const char *tool, const ScratchDir &dir, const std::string &input,
                            const std::string &syscall, int nth)
{
    RunOptions options;
    options.prefix = {"strace", "-o", dir.at("trace"), "-e", "trace=" + syscall};
    options.stdout_path = "/dev/null";
    run_tool(tool, {input}, dir.path, options);
    std::ifstream trace(dir.at("trace"));
    std::string line;
    for (int calls = 1; std::getline(trace, line);)
        if (line.rfind(syscall + "(", 0) == 0) {
            if (line.rfind(syscall + "(1,", 0) == 0 && --nth == 0)
                return calls;
            ++calls;
        }
    return 0;
}

// A name of a few thousand bytes, longer than any buffer a diagnostic
// could be made in, below the folder `dir`, whose folders it makes.
std::string deep_name(const ScratchDir &dir, const char *file)
{
    std::string folders;
    for (int i = 0; i < 40; ++i)
        folders += std::string(60, static_cast<char>('a' + i % 26)) + "/";
    std::filesystem::create_directories(dir.at(folders));
    return folders + file;
}

// A regular file that another program cuts short or rewrites while a
// converter streams it: a write is held for a moment, and the change lands
// inside the hold. Held at the header's write or at the first band's, the
// first band has been read and the next read finds the file short; a
// rewrite is told by the file's modification time. The run must fail,
// whatever it has written, and name the file whole, however long its name.
TEST(Converters, AFileChangedWhileStreamedFails)
{
    if (!strace_works())
        GTEST_SKIP() << "strace is missing or cannot trace here";
    std::string raster = patterned_raster(9999, 3000);
    struct Tool {
        const char *path;
        std::string input;
    } tools[] = {{PBMTOBID, raw_pbm(9999, 3000, raster)}, {BIDTOPBM, bid(9999, 3000, raster)}};
    struct Hold {
        const char *name;
        int nth;  // the write to standard output that is held
        Meddle meddle;
    } holds[] = {
        {"cut while the rows are written", 2, TRUNCATE_INPUT},
        {"rewritten while the rows are written", 2, REWRITE_INPUT},
        {"cut while the header is written", 1, TRUNCATE_INPUT},
    };
    for (const Tool &tool : tools) {
        std::string program = std::string(tool.path).substr(std::string(tool.path).rfind('/') + 1);
        for (const Hold &hold : holds)
            for (int deep : {0, 1}) {
                ScratchDir dir;
                std::string name = deep ? deep_name(dir, "in") : "in";
                write_file(dir.at(name), tool.input);
                int when = call_to_standard_output(tool.path, dir, name, "write", hold.nth);
                ASSERT_GT(when, 0) << program;
                int watch = inotify_init1(0);
                inotify_add_watch(watch, dir.at(name).c_str(), IN_ACCESS);
                pid_t meddler = meddle_on_event(watch, dir.at(name), hold.meddle,
                                                hold.meddle == TRUNCATE_INPUT ? 1000 : 3000000, 100000);
                close(watch);
                RunOptions options;
                options.prefix = {"strace", "-o", "/dev/null", "-e", "trace=write", "-e",
                                  "inject=write:delay_enter=800000:when=" + std::to_string(when)};
                write_file(dir.at("out"), "");
                options.stdout_path = dir.at("out");
                Outcome run = run_tool(tool.path, {name}, dir.path, options);
                int status = 0;
                waitpid(meddler, &status, 0);
                EXPECT_EQ(status, 0) << "the meddling failed";
                EXPECT_EQ(run.status, 1) << program << " " << hold.name;
                EXPECT_EQ(run.err, program + ": " + name + ": the file changed while it was read\n")
                    << program << " " << hold.name;
            }
    }
}

// Every diagnostic that names the input names it whole.
TEST(Converters, ALongNameComesOutWhole)
{
    ScratchDir dir;
    std::string missing = deep_name(dir, "missing");
    std::string folder = deep_name(dir, "");
    std::string other = deep_name(dir, "not-a-bid");
    write_file(dir.at(other), "P4\n8 1\n\xff");
    struct Case {
        const char *tool;
        std::string name, err;
    } cases[] = {
        {BIDTOPBM, missing, "bidtopbm: " + missing + ": No such file or directory\n"},
        {PBMTOBID, missing, "pbmtobid: " + missing + ": No such file or directory\n"},
        {PBMTOBID, folder, "pbmtobid: " + folder + ": Is a directory\n"},
        {BIDTOPBM, other, "bidtopbm: " + other + ": not Bit Image Data\n"},
    };
    for (const Case &c : cases) {
        Outcome run = run_tool(c.tool, {c.name}, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

TEST(ConvertersAgainstNetpbm, WhatNetpbmMakesComesInAndGoesBackUnchanged)
{
    if (!have_netpbm())
        GTEST_SKIP() << "netpbm is not installed";
    ScratchDir dir;
    setenv("BIDTOPBM", BIDTOPBM, 1);
    setenv("PBMTOBID", PBMTOBID, 1);
    setenv("VEXTURN", VEXTURN, 1);
    struct Image {
        const char *name;
        std::string make;   // writes image.pbm
        std::string first = "cat image.pbm";  // its first image alone
    };
    std::vector<Image> images = {{"text", "pbmtext 'Bit Image' > image.pbm"},
                                 {"multi-image stream", "pbmtext one > image.pbm; pbmtext two >> image.pbm", "pbmtext one"},
                                 {"plain", "pbmtext plain | pnmtoplainpnm > image.pbm"},
                                 {"plain without spaces", "printf 'P1\\n3 2\\n101010\\n' > image.pbm"},
                                 {"comments and odd white space",
                                  "printf 'P4 # a comment\\r\\n\\t3\\n#another\\n2#end of header\\n\\377\\100' > image.pbm"},
                                 {"plain with comments", "printf 'P1#c\\n2 2 # c\\n1#c\\n0 0\\n1' > image.pbm"}};
    for (int w : {1, 7, 8, 9, 9999})
        for (int h : {1, 7, 8, 9})
            images.push_back({"gray", "pbmmake -gray " + std::to_string(w) + " " + std::to_string(h) + " > image.pbm"});
    images.push_back({"9 x 9999", "pbmmake -gray 9 9999 > image.pbm"});
    images.push_back({"9999 x 9999 black", "pbmmake -black 9999 9999 > image.pbm"});
    for (const Image &image : images) {
        shell(dir, image.make);
        std::string reference = shell(dir, image.first + " | pnmtopnm");
        std::string converted = shell(dir, "\"$PBMTOBID\" image.pbm");
        std::string size = shell(dir, image.first + " | pamfile -machine | cut -d' ' -f4,5");
        int width = 0, height = 0;
        std::sscanf(size.c_str(), "%d %d", &width, &height);
        std::string expected = bid(width, height, raster_of_raw_pbm(reference));
        EXPECT_TRUE(converted == expected) << image.name << "\n" << describe_difference(expected, converted);
        // Through a pipe the raster is read whole rather than streamed.
        EXPECT_TRUE(shell(dir, "cat image.pbm | \"$PBMTOBID\"") == converted) << image.name << " through a pipe";
        EXPECT_TRUE(shell(dir, "cat image.pbm | \"$PBMTOBID\" | cat") == converted) << image.name << " between pipes";
        write_file(dir.at("image.bid"), converted);
        // As black-and-white PAM, whose 0 is black, the same picture.
        std::string as_pam = image.first + " | pamtopam";
        EXPECT_TRUE(shell(dir, as_pam + " | \"$PBMTOBID\"") == converted) << image.name << " as PAM";
        EXPECT_TRUE(shell(dir, as_pam + " | pamtopnm | \"$PBMTOBID\"") == converted) << image.name << " as PAM";
        // With an alpha channel, which is dropped as pamtopnm drops it; the
        // channel here is the picture itself, so that it is no plane of 1s.
        if (static_cast<int64_t>(width) * height < 10000000) {
            shell(dir, as_pam + " > bw.pam && pamstack -tupletype=BLACKANDWHITE_ALPHA bw.pam bw.pam > alpha.pam 2>/dev/null");
            EXPECT_TRUE(shell(dir, "\"$PBMTOBID\" alpha.pam") == converted) << image.name << " as PAM with alpha";
            EXPECT_TRUE(shell(dir, "pamtopnm alpha.pam | \"$PBMTOBID\"") == converted) << image.name << " as PAM with alpha";
            EXPECT_TRUE(shell(dir, "cat alpha.pam | \"$PBMTOBID\"") == converted) << image.name << " as PAM with alpha";
        }
        // Back out, and read by Netpbm as the same image; plain as Netpbm writes it.
        EXPECT_TRUE(shell(dir, "\"$BIDTOPBM\" image.bid") == reference) << image.name;
        std::string plain = shell(dir, image.first + " | pamtopnm -plain");
        std::string ours = shell(dir, "\"$BIDTOPBM\" -plain image.bid");
        EXPECT_TRUE(ours == plain) << image.name << " plain\n" << describe_difference(plain, ours);
        EXPECT_EQ(shell(dir, "\"$BIDTOPBM\" image.bid | pamfile"), "stdin:\tPBM raw, " + std::to_string(width) +
                                                                         " by " + std::to_string(height) + "\n");
        // Turned by Netpbm, the same as turned by vexturn.
        for (auto [flip, direction] : {std::pair{"-cw", "R"}, std::pair{"-ccw", "L"}}) {
            std::string netpbm = shell(dir, std::string("\"$BIDTOPBM\" image.bid | pamflip ") + flip + " | \"$PBMTOBID\"");
            shell(dir, std::string("\"$VEXTURN\" image.bid turned.bid ") + direction);
            EXPECT_TRUE(netpbm == read_file(dir.at("turned.bid"))) << image.name << " " << flip;
        }
    }
}

bool have_tiff_tools()
{
    return have_netpbm() && std::system("command -v pnmtotiff >/dev/null && command -v tifftopnm >/dev/null") == 0;
}

// The tools' folders first on the PATH, as once installed.
void put_tools_on_path()
{
    std::string path = std::getenv("PATH");
    for (std::string tool : {PBMTOBID, VEXCROP})
        path = tool.substr(0, tool.rfind('/')) + ":" + path;
    setenv("PATH", path.c_str(), 1);
}

// A scan comes in through pamthreshold on the very command lines of the
// README: a grey one, whose PAM is black and white, and a colour one,
// whose PAM has an alpha channel, dropped as pamtopnm drops it.
TEST(ConvertersAgainstNetpbm, TheScanRecipeWorksAsWritten)
{
    if (!have_tiff_tools())
        GTEST_SKIP() << "netpbm is not installed";
    put_tools_on_path();
    const std::string recipe = "tifftopnm scan.tif | pamthreshold | pbmtobid > scan.bid";
    const std::string by_netpbm = "tifftopnm scan.tif 2>/dev/null | pamthreshold 2>/dev/null | pamtopnm | pbmtobid";
    {
        ScratchDir dir;
        // Lighter to the right and lower down: no turn or flip gives the same.
        shell(dir, "pgmramp -lr 99 37 > across.pgm && pgmramp -tb 99 37 > down.pgm && "
                   "pamarith -maximum across.pgm down.pgm | pnmtotiff > scan.tif 2>/dev/null");
        shell(dir, recipe);
        std::string expected = shell(dir, by_netpbm);
        EXPECT_TRUE(read_file(dir.at("scan.bid")) == expected)
            << describe_difference(expected, read_file(dir.at("scan.bid")));
        EXPECT_EQ(expected.size(), 32u + 13 * 37);
    }
    ScratchDir dir;
    // Dark blue text on cream, 12 blank rows above and below it.
    shell(dir, "pbmtext 'Scan 25' | pnmmargin -white 12 > text.pbm && "
               "ppmchange black rgb:30/20/80 white rgb:f0/e8/d0 text.pbm | pnmtotiff > scan.tif 2>/dev/null");
    EXPECT_EQ(shell(dir, "tifftopnm scan.tif 2>/dev/null | pamthreshold 2>/dev/null | pamfile -machine | cut -d' ' -f2,6,8"),
              "PAM 2 BLACKANDWHITE_ALPHA\n");
    shell(dir, recipe);
    shell(dir, "vexcrop scan page 10");
    std::string text = read_file(dir.at("text.pbm"));
    int width = 0, height = 0;
    std::sscanf(text.c_str(), "P4 %d %d", &width, &height);
    std::string raster = raster_of_raw_pbm(text);
    std::string scan = read_file(dir.at("scan.bid"));
    EXPECT_TRUE(scan == bid(width, height, raster)) << describe_difference(bid(width, height, raster), scan);
    EXPECT_TRUE(scan == shell(dir, by_netpbm));
    // The page: the rows from the first to the last that hold ink, with ten
    // blank rows added above and below.
    size_t stride = static_cast<size_t>((width + 7) / 8);
    size_t first = raster.find_first_not_of('\0') / stride, last = raster.find_last_not_of('\0') / stride;
    std::string blank(10 * stride, '\0');
    std::string page = bid(width, static_cast<int>(last - first + 21),
                           blank + raster.substr(first * stride, (last - first + 1) * stride) + blank);
    EXPECT_TRUE(read_file(dir.at("page.bid")) == page) << describe_difference(page, read_file(dir.at("page.bid")));
}

// Every kind of picture that is refused names a way in, and the way works:
// made by Netpbm, the picture is refused in those words, and through the
// tools they name it comes in, pixel for pixel where it has two values.
TEST(ConvertersAgainstNetpbm, EachRefusalNamesAWayInThatWorks)
{
    if (!have_netpbm())
        GTEST_SKIP() << "netpbm is not installed";
    ScratchDir dir;
    setenv("PBMTOBID", PBMTOBID, 1);
    shell(dir, "pgmramp -lr 46 35 > grey.pgm && pgmtoppm rgb:30/20/80 grey.pgm > colour.ppm");
    struct Case {
        const char *name, *make, *words, *way;
    } cases[] = {
        {"PGM", "cat grey.pgm", "for instance with pamthreshold)", "pamthreshold"},
        {"PPM", "cat colour.ppm", "for instance with ppmtopgm and pamthreshold)", "ppmtopgm | pamthreshold"},
        {"grey PAM", "pamtopam < grey.pgm", "for instance with pamthreshold)", "pamthreshold"},
        {"colour PAM", "pamtopam < colour.ppm", "for instance with ppmtopgm and pamthreshold)", "ppmtopgm | pamthreshold"},
        {"grey PAM with alpha", "pamstack -tupletype=GRAYSCALE_ALPHA grey.pgm grey.pgm",
         "for instance with pamtopnm, ppmtopgm and pamthreshold)", "pamtopnm | ppmtopgm | pamthreshold"},
        {"colour PAM with alpha", "pamstack -tupletype=RGB_ALPHA colour.ppm grey.pgm",
         "for instance with pamtopnm, ppmtopgm and pamthreshold)", "pamtopnm | ppmtopgm | pamthreshold"},
        {"PAM of another kind", "pamstack -tupletype=SPECTRUM grey.pgm grey.pgm grey.pgm grey.pgm grey.pgm",
         "for instance with pamchannel -tupletype=GRAYSCALE 0 and pamthreshold)",
         "pamchannel -tupletype=GRAYSCALE 0 | pamthreshold"},
    };
    for (const Case &c : cases) {
        shell(dir, std::string(c.make) + " > picture 2>/dev/null");
        Outcome refused = run_tool(PBMTOBID, {"picture"}, dir.path);
        EXPECT_EQ(refused.status, 1) << c.name;
        EXPECT_NE(refused.err.find(c.words), std::string::npos) << c.name << ": " << refused.err;
        std::string taken = shell(dir, std::string("< picture ") + c.way + " 2>/dev/null | \"$PBMTOBID\"");
        EXPECT_EQ(taken.size(), 32u + 6 * 35) << c.name;
    }
    // Of maxval 1 the way in keeps every pixel as it is: an all-black page
    // stays black, where a threshold picked from the picture makes it white.
    shell(dir, "ppmmake rgb:0/0/0 46 35 | pamdepth 1 > black.ppm && pgmmake 0 46 35 | pamdepth 1 > black.pgm");
    std::string black;
    for (int y = 0; y < 35; ++y)
        black += bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC});
    Case bilevel[] = {
        {"PPM of maxval 1", "cat black.ppm", "for instance with ppmtopgm)", "ppmtopgm"},
        {"colour PAM of maxval 1", "pamtopam < black.ppm", "for instance with ppmtopgm)", "ppmtopgm"},
        {"colour PAM with alpha of maxval 1", "pamstack -tupletype=RGB_ALPHA black.ppm black.pgm",
         "for instance with pamtopnm and ppmtopgm)", "pamtopnm | ppmtopgm"},
        {"PAM of no tuple type of maxval 1", "pamchannel 0 < black.ppm",
         "for instance with pamchannel -tupletype=GRAYSCALE 0)", "pamchannel -tupletype=GRAYSCALE 0"},
        {"PAM of another kind of maxval 1", "pamstack -tupletype=SPECTRUM black.pgm black.pgm black.pgm",
         "for instance with pamchannel -tupletype=GRAYSCALE 0)", "pamchannel -tupletype=GRAYSCALE 0"},
    };
    for (const Case &c : bilevel) {
        shell(dir, std::string(c.make) + " > picture 2>/dev/null");
        Outcome refused = run_tool(PBMTOBID, {"picture"}, dir.path);
        EXPECT_EQ(refused.status, 1) << c.name;
        EXPECT_NE(refused.err.find(c.words), std::string::npos) << c.name << ": " << refused.err;
        std::string taken = shell(dir, std::string("< picture ") + c.way + " 2>/dev/null | \"$PBMTOBID\"");
        EXPECT_TRUE(taken == bid(46, 35, black)) << c.name << "\n" << describe_difference(bid(46, 35, black), taken);
    }
}

TEST(ConvertersAgainstNetpbm, ShortBitImageRasterReadsAsZeros)
{
    ScratchDir dir;
    write_file(dir.at("short.bid"), bid(9, 3, bytes({0xFF, 0xFF, 0x80})));
    Outcome run = run_tool(BIDTOPBM, {"short.bid"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "P4\n9 3\n" + bytes({0xFF, 0x80, 0x80, 0, 0, 0}));
}

}  // namespace
