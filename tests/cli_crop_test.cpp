// vexcrop through the real binary: the worked example, the argument rules
// and every diagnostic, byte for byte.
#include <gtest/gtest.h>

#include "support.h"

namespace {


// Eight rows of two bytes for a picture 12 wide. Rows 2, 4 and 6 hold set bits. Row 6 is 00 01, so
// its one set bit lies in the four padding bits past the width. Trimming is still expected to end
// at row 6, so blankness goes by whole bytes, not by the 12 visible bits.
std::string example_raster()
{
    return bytes({0x00, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
}

// Builds an expected raster from rows of the example, in the order given. Indexes run from 0 to 7:
// 8 would add nothing, and a larger or negative one makes substr throw.
std::string rows(std::initializer_list<int> indexes)
{
    std::string raster = example_raster(), picked;
    // A row starts at byte 2 * i because 12 bits round up to two bytes, so row 4 is bytes 8 and 9,
    // 3C 00.
    for (int i : indexes)
        picked += raster.substr(static_cast<size_t>(2 * i), 2);
    return picked;
}

TEST(VexcropCli, WorkedExample)
{
    std::string in = bid(12, 8, example_raster());
    // A W margin row sets just the 12 bits inside the width, counted from the high end, so the low
    // half of its second byte stays clear.
    std::string blank = bytes({0, 0}), white = bytes({0xFF, 0xF0});
    // Each case gives a label, the arguments after the file names, the input, then the expected
    // status, error text and output. The count n applies to top and bottom alike. Trimming leaves
    // five rows, so a cut of 2 leaves 5 - 4 = 1 and a cut of 3 is refused. B and W start from all
    // eight, where a cut of 4 would leave 0, also refused. A lone B is read as n, converts to 0
    // and selects no mode.
    run_cli_cases(VEXCROP, {
        {"trim", {}, in, 0, "", bid(12, 5, rows({2, 3, 4, 5, 6}))},
        {"trim, 1 margin", {"1"}, in, 0, "", bid(12, 7, blank + rows({2, 3, 4, 5, 6}) + blank)},
        {"trim, cut 2", {"-2"}, in, 0, "", bid(12, 1, rows({4}))},
        {"trim, cut 3 refused", {"-3"}, in, 1, "out of cutting range ..", NO_OUTPUT},
        {"B keeps all", {"0", "B"}, in, 0, "", bid(12, 8, example_raster())},
        {"B, cut 1", {"-1", "B"}, in, 0, "", bid(12, 6, rows({1, 2, 3, 4, 5, 6}))},
        {"b, 2 margins", {"2", "b"}, in, 0, "", bid(12, 12, blank + blank + example_raster() + blank + blank)},
        {"W, 1 margin", {"1", "W"}, in, 0, "", bid(12, 10, white + example_raster() + white)},
        {"W, cut 4 refused", {"-4", "W"}, in, 1, "out of cutting range ..", NO_OUTPUT},
        {"B alone is n = 0", {"B"}, in, 0, "", bid(12, 5, rows({2, 3, 4, 5, 6}))},
    });
}

TEST(VexcropCli, ArgumentRules)
{
    std::string in = bid(12, 8, example_raster());
    std::string band = rows({2, 3, 4, 5, 6});
    std::string z = bytes({0, 0});
    // Gives n blank rows of two bytes for one side, so expected outputs add it both before and
    // after the band.
    auto margins = [&](int n) {
        std::string m;
        for (int i = 0; i < n; ++i)
            m += z;
        return m;
    };
    // The number is read as decimal after leading spaces, stops at the first other character, and
    // is 0 when no digits follow the sign. The height limit is inclusive: 5 + 2 * 4997 = 9999
    // passes, while 5 + 2 * 4998 = 10001 and, with B, 8 + 2 * 4996 = 10000 are refused. A mode
    // that is not recognised, or an argument after it, falls back to trimming.
    run_cli_cases(VEXCROP, {
        // conversion of n
        {"space then -2", {" -2"}, in, 0, "", bid(12, 1, rows({4}))},
        {"+3", {"+3"}, in, 0, "", bid(12, 11, margins(3) + band + margins(3))},
        {"3rows", {"3rows"}, in, 0, "", bid(12, 11, margins(3) + band + margins(3))},
        {"abc", {"abc"}, in, 0, "", bid(12, 5, band)},
        {"minus space 2", {"- 2"}, in, 0, "", bid(12, 5, band)},
        {"010 is ten", {"010"}, in, 0, "", bid(12, 25, margins(10) + band + margins(10))},
        {"saturated cut", {"-99999999999"}, in, 1, "out of cutting range ..", NO_OUTPUT},
        {"saturated margin", {"99999999999"}, in, 1, "out of margin range ..", NO_OUTPUT},
        {"margin past 9999", {"4998"}, in, 1, "out of margin range ..", NO_OUTPUT},
        {"margin to 9999", {"4997"}, in, 0, "", bid(12, 9999, margins(4997) + band + margins(4997))},
        {"margin past 9999, B", {"4996", "B"}, in, 1, "out of margin range ..", NO_OUTPUT},
        // the mode: first letter only, full count only
        {"white", {"1", "white"}, in, 0, "", bid(12, 10, bytes({0xFF, 0xF0}) + example_raster() + bytes({0xFF, 0xF0}))},
        {"black", {"0", "black"}, in, 0, "", bid(12, 8, example_raster())},
        {"x is trimming", {"0", "x"}, in, 0, "", bid(12, 5, band)},
        {"L is trimming", {"0", "L"}, in, 0, "", bid(12, 5, band)},
        {"empty is trimming", {"0", ""}, in, 0, "", bid(12, 5, band)},
        {"five arguments", {"0", "B", "extra"}, in, 0, "", bid(12, 5, band)},
    });
}

// Covers widths on both sides of a byte boundary, where the last byte of a margin row changes from
// partly to wholly set.
TEST(VexcropCli, MarginRowsInModeWByWidth)
{
    struct Width {
        int width;
        std::string row;
    } widths[] = {{1, bytes({0x80})},       {7, bytes({0xFE})},       {8, bytes({0xFF})},
                  {9, bytes({0xFF, 0x80})}, {16, bytes({0xFF, 0xFF})}, {17, bytes({0xFF, 0xFF, 0x80})}};
    std::vector<CliCase> cases;
    for (const Width &w : widths) {
        // The picture row is all zero and as long as the margin row, so the set bits in the output
        // can come only from the margins.
        std::string zero(w.row.size(), '\0');
        cases.push_back({"W margin", {"1", "w"}, bid(w.width, 1, zero), 0, "", bid(w.width, 3, w.row + zero + w.row)});
    }
    run_cli_cases(VEXCROP, cases);
}

TEST(VexcropCli, EdgeImages)
{
    // With no set bit there is nothing to trim to, so the full height stays. The single-row
    // picture trims to 1, and a cut of 1 would leave -1. A header one byte short of 32 is still
    // accepted, missing raster bytes count as zero, and surplus ones are dropped. The explicit
    // length 32 keeps the NUL that ends the odd header.
    run_cli_cases(VEXCROP, {
        {"all blank keeps height", {}, bid(16, 3, std::string(6, '\0')), 0, "", bid(16, 3, std::string(6, '\0'))},
        {"single row, cut refused", {"-1"}, bid(8, 3, bytes({0, 0x10, 0})), 1, "out of cutting range ..", NO_OUTPUT},
        {"single row, 1 margin", {"1"}, bid(8, 3, bytes({0, 0x10, 0})), 0, "", bid(8, 3, bytes({0, 0x10, 0}))},
        {"blank rows inside stay", {}, bid(8, 5, bytes({0, 1, 0, 2, 0})), 0, "", bid(8, 3, bytes({1, 0, 2}))},
        {"height 0", {}, bid(8, 0, ""), 0, "", bid(8, 0, "")},
        {"height 0, 3 margins", {"3"}, bid(8, 0, ""), 0, "", bid(8, 6, std::string(6, '\0'))},
        {"height 0, cut refused", {"-1"}, bid(8, 0, ""), 1, "out of cutting range ..", NO_OUTPUT},
        {"width 0, 2 margins", {"2"}, bid(0, 4, ""), 0, "", bid(0, 8, "")},
        {"header rewritten", {"0", "B"}, std::string("0008X0002_Bit Image Data     \r\n\0", 32) + bytes({1, 2}), 0, "",
         bid(8, 2, bytes({1, 2}))},
        {"31-byte file", {"1"}, bid(8, 1, "").substr(0, 31), 0, "", bid(8, 3, std::string(3, '\0'))},
        {"raster cut short", {"0", "B"}, bid(8, 4, bytes({7, 9})), 0, "", bid(8, 4, bytes({7, 9, 0, 0}))},
        {"bytes after the raster", {}, bid(8, 2, bytes({1, 2, 3, 4})), 0, "", bid(8, 2, bytes({1, 2}))},
    });
}

// A header may state negative sizes. A width of -8 or less gives rows of
// fewer than no bytes, and a negative height with a width of 1 or more a
// raster of fewer than no bytes: both are the memory diagnostic, whatever
// the other size. A width of -7 to 0 gives rows of no bytes, cropped as
// they come, a negative height counting as no rows.
TEST(VexcropCli, NegativeSizes)
{
    const std::string memory = "\n\tnot enough memory.\n";
    // The row size is (width + 7) / 8 rounded down, so -8 gives -1 byte where C++ division would
    // give 0, and -7 gives 0. Testing the product of row size and height is not enough: -999 by
    // -999 gives a positive product and -8 by 0 gives zero, yet both must fail. For rows of no
    // bytes, height -3 counts as 0, so 2 margins give 4 rows and a cut of 1 is refused.
    run_cli_cases(VEXCROP, {
        {"width -8", {}, bid(-8, 5, ""), 1, memory, NO_OUTPUT},
        {"width -8 height 0", {}, bid(-8, 0, ""), 1, memory, NO_OUTPUT},
        {"width -9 height 1", {"0", "B"}, bid(-9, 1, ""), 1, memory, NO_OUTPUT},
        {"width -16 height -3", {}, bid(-16, -3, ""), 1, memory, NO_OUTPUT},
        {"width -999 height -9", {}, bid(-999, -9, ""), 1, memory, NO_OUTPUT},
        {"width -999 height -999", {}, bid(-999, -999, ""), 1, memory, NO_OUTPUT},
        {"width -999 height 9999", {}, bid(-999, 9999, ""), 1, memory, NO_OUTPUT},
        {"height -2", {}, bid(8, -2, ""), 1, memory, NO_OUTPUT},
        {"width 1 height -1", {"1", "W"}, bid(1, -1, ""), 1, memory, NO_OUTPUT},
        {"width 9999 height -999", {}, bid(9999, -999, ""), 1, memory, NO_OUTPUT},
        // rows of no bytes
        {"width -5 height -3", {}, bid(-5, -3, ""), 0, "", bid(-5, 0, "")},
        {"width -5 height -3, margins", {"2"}, bid(-5, -3, ""), 0, "", bid(-5, 4, "")},
        {"width -5 height -3, cut", {"-1"}, bid(-5, -3, ""), 1, "out of cutting range ..", NO_OUTPUT},
        {"width -5 height 3", {"1"}, bid(-5, 3, ""), 0, "", bid(-5, 5, "")},
        {"width -7 height 5", {}, bid(-7, 5, ""), 0, "", bid(-7, 5, "")},
        {"width -7 height 3, cut 1", {"-1", "B"}, bid(-7, 3, ""), 0, "", bid(-7, 1, "")},
        {"width -7 height -8, W margins", {"2", "W"}, bid(-7, -8, ""), 0, "", bid(-7, 4, "")},
        {"width -1 height 0", {}, bid(-1, 0, ""), 0, "", bid(-1, 0, "")},
        {"width -1 height -999", {}, bid(-1, -999, ""), 0, "", bid(-1, 0, "")},
        {"width 0 height -5", {"1"}, bid(0, -5, ""), 0, "", bid(0, 2, "")},
    });
}

// Input and output share one name here, so opening the output for writing before the range check
// would destroy the picture.
TEST(VexcropCli, RefusedCutLeavesTheSameNamedFileAlone)
{
    ScratchDir dir;
    std::string picture = bid(12, 8, example_raster());
    write_file(dir.at("pic.bid"), picture);
    Outcome run = run_tool(VEXCROP, {"pic", "pic", "-3"}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "out of cutting range ..");
    EXPECT_EQ(read_file(dir.at("pic.bid")), picture);
    // The listing also shows that the refused run left no temporary file behind.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"pic.bid"});
    // The same in-place call with a permitted cut must succeed, which relies on the first run
    // having left all eight rows. ASSERT stops the test here on failure, before the file is
    // compared.
    ASSERT_EQ(run_tool(VEXCROP, {"pic", "pic", "-2"}, dir.path).status, 0);
    EXPECT_EQ(read_file(dir.at("pic.bid")), bid(12, 1, rows({4})));
}

TEST(VexcropCli, Diagnostics)
{
    // A header of 30 bytes is refused, while EdgeImages accepts one of 31. The NUL case needs its
    // explicit length, since a plain literal would end at the NUL after the width.
    run_cli_cases(VEXCROP, {
        {"not Bit Image Data", {}, "hello, world, this is not an image at all", 1,
         "\n\tfile: in.bid is not Bit Image Data.\n", NO_OUTPUT},
        {"empty file", {}, "", 1, "\n\tfile: in.bid is not Bit Image Data.\n", NO_OUTPUT},
        {"30-byte file", {}, bid(8, 1, "").substr(0, 30), 1, "\n\tfile: in.bid is not Bit Image Data.\n", NO_OUTPUT},
        {"NUL in the header", {}, std::string("   8\0   1 Bit Image Data     \r\n\x1a", 32), 1,
         "\n\tfile: in.bid is not Bit Image Data.\n", NO_OUTPUT},
    });
    // No arguments and one argument: both fall short of the two required file names.
    struct Usage {
        std::vector<std::string> args;
    } usages[] = {{{}}, {{"in"}}};
    for (const Usage &u : usages) {
        // A new directory for each run, so the final check that it is empty proves that this run
        // created no file.
        ScratchDir dir;
        Outcome run = run_tool(VEXCROP, u.args, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "usage: vexcrop infile outfile [n] [B/W]");
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(dir.names().empty());
    }
}

}  // namespace
