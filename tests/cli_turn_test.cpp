// vexturn through the real binary: direction and argument rules, sizes,
// and its diagnostics.
#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string SMALL = bid(3, 2, bytes({0xA7, 0xC0}));
const std::string RIGHT = bid(2, 3, bytes({0xC0, 0x80, 0x40}));
const std::string LEFT = bid(2, 3, bytes({0x80, 0x40, 0xC0}));

TEST(VexturnCli, DirectionAndArgumentCount)
{
    run_cli_cases(VEXTURN, {
        {"two arguments: left", {}, SMALL, 0, "", LEFT},
        {"R", {"R"}, SMALL, 0, "", RIGHT},
        {"r", {"r"}, SMALL, 0, "", RIGHT},
        {"Right", {"Right"}, SMALL, 0, "", RIGHT},
        {"rotate", {"rotate"}, SMALL, 0, "", RIGHT},
        {"L", {"L"}, SMALL, 0, "", LEFT},
        {"l", {"l"}, SMALL, 0, "", LEFT},
        {"left", {"left"}, SMALL, 0, "", LEFT},
        {"x", {"x"}, SMALL, 0, "", LEFT},
        {"90", {"90"}, SMALL, 0, "", LEFT},
        {"empty", {""}, SMALL, 0, "", LEFT},
        {"four arguments: left", {"R", "R"}, SMALL, 0, "", LEFT},
    });
}

TEST(VexturnCli, SizesIncludingEmptyAndNegativeOnes)
{
    run_cli_cases(VEXTURN, {
        {"2 x 10 single pixel", {"R"}, bid(2, 10, bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 0, "",
         bid(10, 2, bytes({0x00, 0x40, 0x00, 0x00}))},
        {"width 0", {}, bid(0, 5, ""), 0, "", bid(5, 0, "")},
        {"height 0", {"R"}, bid(7, 0, ""), 0, "", bid(0, 7, "")},
        {"raster cut short", {"R"}, bid(3, 2, bytes({0xA7})), 0, "", bid(2, 3, bytes({0x40, 0x00, 0x40}))},
        {"bytes after the raster", {}, SMALL + "trailing", 0, "", LEFT},
    });
}

// A header may state negative sizes. One size negative and the other
// positive makes one of the two rasters fewer than no bytes: the memory
// diagnostic. Two sizes of 0 or less are turned as they come: the sizes
// exchanged, then output height times output bytes per row zero bytes,
// which is more than none only when the input height is -8 or less.
TEST(VexturnCli, NegativeSizes)
{
    const std::string memory = "\n\tnot enough memory.\n";
    run_cli_cases(VEXTURN, {
        {"width -5 height 10", {}, bid(-5, 10, ""), 1, memory, NO_OUTPUT},
        {"width 10 height -5", {}, bid(10, -5, ""), 1, memory, NO_OUTPUT},
        {"width -3 height 4", {}, bid(-3, 4, ""), 1, memory, NO_OUTPUT},
        {"width -8 height 1", {"R"}, bid(-8, 1, ""), 1, memory, NO_OUTPUT},
        {"width 1 height -1", {}, bid(1, -1, ""), 1, memory, NO_OUTPUT},
        {"width -999 height 9999", {}, bid(-999, 9999, ""), 1, memory, NO_OUTPUT},
        {"width 9999 height -999", {"R"}, bid(9999, -999, ""), 1, memory, NO_OUTPUT},
        // both 0 or less
        {"width 0 height -5", {}, bid(0, -5, ""), 0, "", bid(-5, 0, "")},
        {"width -5 height 0", {"R"}, bid(-5, 0, ""), 0, "", bid(0, -5, "")},
        {"width -5 height -3", {"R"}, bid(-5, -3, ""), 0, "", bid(-3, -5, "")},
        {"width -7 height -7", {}, bid(-7, -7, ""), 0, "", bid(-7, -7, "")},
        {"width -1 height -8", {}, bid(-1, -8, std::string(1, '\xff')), 0, "", bid(-8, -1, std::string(1, '\0'))},
        {"width -9 height -9", {}, bid(-9, -9, std::string(9, '\xff')), 0, "", bid(-9, -9, std::string(9, '\0'))},
        {"width -8 height -999", {"R"}, bid(-8, -999, ""), 0, "", bid(-999, -8, std::string(992, '\0'))},
        {"width -999 height -999", {}, bid(-999, -999, ""), 0, "", bid(-999, -999, std::string(123876, '\0'))},
    });
}

TEST(VexturnCli, Diagnostics)
{
    run_cli_cases(VEXTURN, {
        {"not Bit Image Data", {}, "GIF89a and then some more bytes ...", 1,
         "\n\tfile: in.bid is not Bit Image Data.\n", NO_OUTPUT},
        {"empty file", {}, "", 1, "\n\tfile: in.bid is not Bit Image Data.\n", NO_OUTPUT},
        {"31-byte file", {}, SMALL.substr(0, 31), 0, "", bid(2, 3, std::string(3, '\0'))},
    });
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"in"}}) {
        ScratchDir dir;
        Outcome run = run_tool(VEXTURN, args, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "usage: vexturn infile outfile [L/R]");
        EXPECT_EQ(run.out, "");
    }
}

TEST(VexturnCli, LargestPictureBothWaysAndBack)
{
    // 9999 x 9999 with a few marked pixels: the corners and one inside.
    ScratchDir dir;
    const int size = 9999, stride = 1250;
    std::string raster(static_cast<size_t>(size) * stride, '\0');
    auto set = [&](std::string &r, int x, int y) { r[static_cast<size_t>(y) * stride + x / 8] |= char(0x80 >> (x % 8)); };
    set(raster, 0, 0);
    set(raster, size - 1, 0);
    set(raster, 1234, 5678);
    raster[stride - 1] |= 0x01;  // a spare bit: must not come back
    write_file(dir.at("big.bid"), bid(size, size, raster));
    ASSERT_EQ(run_tool(VEXTURN, {"big", "right", "R"}, dir.path).status, 0);
    std::string right = read_file(dir.at("right.bid")).substr(32);
    std::string expect(raster.size(), '\0');
    set(expect, size - 1, 0);        // (0,0) -> (H-1-0, 0)
    set(expect, size - 1, size - 1);  // (W-1,0) -> (H-1, W-1)
    set(expect, size - 1 - 5678, 1234);
    EXPECT_TRUE(right == expect);
    ASSERT_EQ(run_tool(VEXTURN, {"right", "back"}, dir.path).status, 0);
    raster[stride - 1] = static_cast<char>(raster[stride - 1] & ~1);
    EXPECT_TRUE(read_file(dir.at("back.bid")) == bid(size, size, raster));
}

}  // namespace
