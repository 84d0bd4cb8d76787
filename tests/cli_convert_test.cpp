// bidtopbm and pbmtobid through the real binaries: every refusal byte for
// byte with nothing on standard output, and Netpbm as the oracle for what
// is accepted (its own tools make the PBM images and read ours back).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support.h"

namespace {

struct Refusal {
    const char *name;
    std::string input;
    std::string err;
};

// Each input given as the file "in" and again on standard input, where the
// name in a diagnostic is "standard input".
void expect_refusals(const char *tool, const std::vector<Refusal> &cases)
{
    for (const Refusal &c : cases) {
        ScratchDir dir;
        write_file(dir.at("in"), c.input);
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
         "pbmtobid: input is a colour PAM image, not black and white (threshold it first, for instance with "
         "pamthreshold)\n"},
        {"PAM with alpha", pam(1, 1, 2, 1, "BLACKANDWHITE_ALPHA") + "\1\1",
         "pbmtobid: input is a PAM image with an alpha channel (threshold it and drop the channel first, for "
         "instance with pamthreshold and pamchannel -tupletype=BLACKANDWHITE 0)\n"},
        {"PAM of no known kind", pam(1, 1, 5, 1, "SPECTRUM") + "\1\1\1\1\1",
         "pbmtobid: input is a PAM image, but not black and white (DEPTH 1, MAXVAL 1, TUPLTYPE BLACKANDWHITE)\n"},
        {"PAM header cut", "P7\nWIDTH 1\n", "pbmtobid: input ends inside the header\n"},
        {"PAM without MAXVAL", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\1",
         "pbmtobid: bad PAM header: it holds lines of WIDTH, HEIGHT, DEPTH and MAXVAL, each with a decimal number, "
         "TUPLTYPE and comments, and ends with ENDHDR\n"},
        {"PAM sample above MAXVAL", pam(2, 1, 1, 1, "BLACKANDWHITE") + "\1\2",
         "pbmtobid: bad byte 0x02 in the PAM raster, which holds only 0 and 1\n"},
        {"PAM raster cut", pam(2, 2, 1, 1, "BLACKANDWHITE") + "\1\1\0", "pbmtobid: input ends inside the raster\n"},
        {"PAM too wide", pam(10000, 1, 1, 1, "BLACKANDWHITE"),
         "pbmtobid: image is 10000 x 1; Bit Image Data holds at most 9999 x 9999\n"},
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
        {"huge", "P4\n99999999999999999999 1\n",
         "pbmtobid: image is 2147483647 x 1; Bit Image Data holds at most 9999 x 9999\n"},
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
    write_file(dir.at("in.bid"), bid(9999, 100, std::string(125000, '\x55')));
    write_file(dir.at("in.pbm"), "P4\n9999 100\n" + std::string(125000, '\x55'));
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
    }
}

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
        write_file(dir.at("image.bid"), converted);
        // Back out, and read by Netpbm as the same image.
        EXPECT_TRUE(shell(dir, "\"$BIDTOPBM\" image.bid") == reference) << image.name;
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

TEST(ConvertersAgainstNetpbm, ShortBitImageRasterReadsAsZeros)
{
    ScratchDir dir;
    write_file(dir.at("short.bid"), bid(9, 3, bytes({0xFF, 0xFF, 0x80})));
    Outcome run = run_tool(BIDTOPBM, {"short.bid"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "P4\n9 3\n" + bytes({0xFF, 0x80, 0x80, 0, 0, 0}));
}

}  // namespace
