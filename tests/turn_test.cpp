// Every turn kernel against a plain pixel-by-pixel model, on sizes that sit
// on block edges and random ones, with spare bits set in the source: the
// rows of vexturn's table that this CPU has, and the kernels that only
// some CPUs have built again over SIMDe, which run on all.
#include <gtest/gtest.h>

#include <random>

#include "vexturn/turn.h"
#include "turn_model.h"
#if defined(VEX_TEST_SIMDE)
#include "turn_simde.h"
#endif

// A kernel's row shown by its name, in the names of the tests and in
// their failures.
void PrintTo(const Kernel *kernel, std::ostream *out)
{
    *out << kernel->name;
}

namespace {

Picture random_picture(int32_t width, int32_t height, std::mt19937 &random, int density_percent = 50)
{
    Picture p = blank_picture(width, height);
    std::uniform_int_distribution<int> percent(0, 99);
    // Every bit of every byte, spare bits included, so that the turn must
    // leave them behind.
    for (size_t i = 0; i < p.bits.size(); ++i)
        for (int b = 0; b < 8; ++b)
            if (percent(random) < density_percent)
                p.bits[i] |= static_cast<uint8_t>(1 << b);
    return p;
}

// The destination starts dirty: every kernel must write each of its bytes.
// The kernel asked for must be the one that ran, so that no test passes on
// the portable kernel while naming another.
Picture turn(const Kernel &kernel, Picture &src, char direction)
{
    Picture dst = blank_picture(src.height, src.width);
    std::fill(dst.bits.begin(), dst.bits.end(), 0xA5);
    const Kernel &ran = rotate_quarter_with(kernel, dst.image(), src.image(), direction);
    EXPECT_EQ(&ran, &kernel) << "asked for " << kernel.name << ", ran " << ran.name;
    return dst;
}

// Every row of the table, then the copies over SIMDe where the build has them.
std::vector<const Kernel *> kernels_under_test()
{
    std::vector<const Kernel *> all;
    for (const Kernel &kernel : all_kernels())
        all.push_back(&kernel);
#if defined(VEX_TEST_SIMDE)
    for (const Kernel &kernel : kernels_over_simde())
        all.push_back(&kernel);
#endif
    return all;
}

// Those of them that this CPU runs.
std::vector<const Kernel *> kernels()
{
    std::vector<const Kernel *> found;
    for (const Kernel *kernel : kernels_under_test())
        if (kernel->supported())
            found.push_back(kernel);
    return found;
}

// Empty when the two turned pictures agree, else where they first differ,
// as a pixel of the turned picture (or a spare bit past its width).
std::string first_wrong_pixel(const Picture &expected, const Picture &got)
{
    int64_t stride = bytes_per_row_of(expected.width);
    for (size_t i = 0; i < expected.bits.size(); ++i) {
        uint8_t differ = static_cast<uint8_t>(expected.bits[i] ^ got.bits[i]);
        if (differ == 0)
            continue;
        int bit = 0;
        while (!(differ & (0x80 >> bit)))
            ++bit;
        int64_t y = static_cast<int64_t>(i) / (stride > 0 ? stride : 1);
        int64_t x = (static_cast<int64_t>(i) % (stride > 0 ? stride : 1)) * 8 + bit;
        return "first wrong pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") of " +
               std::to_string(expected.width) + " x " + std::to_string(expected.height) + ": want " +
               std::to_string(expected.bits[i] >> (7 - bit) & 1) + (x >= expected.width ? " (a spare bit)" : "");
    }
    return "";
}

void expect_kernel_matches_model(const Kernel &kernel, Picture &src)
{
    for (bool right : {false, true}) {
        Picture expected = model_turn(src, right);
        Picture got = turn(kernel, src, right ? 'R' : 'L');
        ASSERT_EQ(first_wrong_pixel(expected, got), "")
            << kernel.name << (right ? " right, " : " left, ") << src.width << " x " << src.height;
    }
}

void expect_same_as_model(int32_t width, int32_t height, std::mt19937 &random)
{
    Picture src = random_picture(width, height, random);
    // The two plain forms agree before the kernels are held to them.
    for (bool right : {false, true})
        ASSERT_EQ(first_wrong_pixel(model_turn(src, right), bytewise_turn(src, right)), "")
            << "the models differ, " << (right ? "right, " : "left, ") << width << " x " << height;
    for (const Kernel *kernel : kernels())
        expect_kernel_matches_model(*kernel, src);
}

TEST(QuarterTurn, WorkedExampleBothWays)
{
    Picture src = {3, 2, {0xA7, 0xC0}};
    for (bool right : {false, true}) {
        std::vector<uint8_t> expected = right ? std::vector<uint8_t>{0xC0, 0x80, 0x40} : std::vector<uint8_t>{0x80, 0x40, 0xC0};
        EXPECT_EQ(model_turn(src, right).bits, expected) << "the pixel model, right " << right;
        EXPECT_EQ(bytewise_turn(src, right).bits, expected) << "the byte walk, right " << right;
    }
    for (const Kernel *kernel : kernels()) {
        EXPECT_EQ(turn(*kernel, src, 'R').bits, (std::vector<uint8_t>{0xC0, 0x80, 0x40})) << kernel->name;
        EXPECT_EQ(turn(*kernel, src, 'L').bits, (std::vector<uint8_t>{0x80, 0x40, 0xC0})) << kernel->name;
    }
}

TEST(QuarterTurn, TallSourceFillsMoreThanOneByteOfEachRow)
{
    struct Case {
        int y;
        std::vector<uint8_t> right, left;
    } cases[] = {{0, {0x00, 0x40, 0x00, 0x00}, {0x00, 0x00, 0x80, 0x00}},
                 {9, {0x80, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x40}}};
    for (const Case &c : cases) {
        Picture src = blank_picture(2, 10);
        set_pixel(src, 0, c.y);
        EXPECT_EQ(model_turn(src, true).bits, c.right) << "the pixel model, y " << c.y;
        EXPECT_EQ(model_turn(src, false).bits, c.left) << "the pixel model, y " << c.y;
        EXPECT_EQ(bytewise_turn(src, true).bits, c.right) << "the byte walk, y " << c.y;
        EXPECT_EQ(bytewise_turn(src, false).bits, c.left) << "the byte walk, y " << c.y;
        for (const Kernel *kernel : kernels()) {
            EXPECT_EQ(turn(*kernel, src, 'R').bits, c.right) << kernel->name << " y " << c.y;
            EXPECT_EQ(turn(*kernel, src, 'L').bits, c.left) << kernel->name << " y " << c.y;
        }
    }
}

// The one call that picks its kernel itself, as the turn's callers see it.
Picture turn_picking(Picture &src, char direction)
{
    Picture dst = blank_picture(src.height, src.width);
    std::fill(dst.bits.begin(), dst.bits.end(), 0xA5);
    rotate_quarter(dst.image(), src.image(), direction);
    return dst;
}

TEST(QuarterTurn, OnlyRTurnsRight)
{
    Picture src = {3, 2, {0xA7, 0xC0}};
    std::vector<uint8_t> right = {0xC0, 0x80, 0x40};
    std::vector<uint8_t> left = {0x80, 0x40, 0xC0};
    for (char direction : {'R', 'r'}) {
        EXPECT_EQ(turn(fastest_kernel(), src, direction).bits, right) << direction;
        EXPECT_EQ(turn_picking(src, direction).bits, right) << direction;
    }
    for (char direction : {'L', 'l', 'x', '9', '\0', ' '}) {
        EXPECT_EQ(turn(fastest_kernel(), src, direction).bits, left) << int(direction);
        EXPECT_EQ(turn_picking(src, direction).bits, left) << int(direction);
    }
}

TEST(QuarterTurn, MatchesThePixelModelOnBlockEdges)
{
    std::mt19937 random(11);
    const int32_t edges[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129};
    for (int32_t width : edges)
        for (int32_t height : edges)
            expect_same_as_model(width, height, random);
}

TEST(QuarterTurn, MatchesThePixelModelOnRandomSizes)
{
    std::mt19937 random(12);
    std::uniform_int_distribution<int32_t> size(1, 400);
    for (int i = 0; i < 150; ++i)
        expect_same_as_model(size(random), size(random), random);
}

TEST(QuarterTurn, SparsePicturesSkipBlankBlocksCorrectly)
{
    std::mt19937 random(13);
    std::vector<Picture> pictures;
    for (int density : {0, 1, 3})
        pictures.push_back(random_picture(257, 300, random, density));
    // Blank blocks beside drawn ones: a checkerboard of 128 x 64 pixel
    // cells, on the wide kernels' blocks and off them.
    for (auto size : {std::pair<int32_t, int32_t>{1024, 640}, {700, 600}}) {
        Picture src = random_picture(size.first, size.second, random);
        for (int64_t y = 0; y < src.height; ++y)
            for (int64_t x = 0; x < src.width; ++x)
                if ((x / 128 + y / 64) % 2 == 1)
                    src.bits[y * bytes_per_row_of(src.width) + x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
        pictures.push_back(src);
    }
    for (Picture &src : pictures)
        for (bool right : {false, true}) {
            Picture expected = model_turn(src, right);
            for (const Kernel *kernel : kernels())
                ASSERT_EQ(first_wrong_pixel(expected, turn(*kernel, src, right ? 'R' : 'L')), "")
                    << kernel->name << (right ? " right, " : " left, ") << src.width << " x " << src.height;
        }
}

TEST(QuarterTurn, TurnsBackToTheSourceWithSpareBitsCleared)
{
    std::mt19937 random(14);
    for (auto size : {std::pair<int, int>{13, 21}, {64, 64}, {100, 37}, {1, 300}, {300, 1}}) {
        Picture src = random_picture(size.first, size.second, random);
        Picture clean = model_turn(src, true);
        clean = model_turn(clean, false);  // the source without its spare bits
        for (const Kernel *kernel : kernels()) {
            Picture there = turn(*kernel, src, 'R');
            EXPECT_EQ(turn(*kernel, there, 'L').bits, clean.bits) << kernel->name;
            Picture around = src;
            for (int i = 0; i < 4; ++i)
                around = turn(*kernel, around, 'r');
            EXPECT_EQ(around.bits, clean.bits) << kernel->name;
        }
    }
}

TEST(QuarterTurn, EmptyAndNegativeSizesTurnNothing)
{
    struct Case {
        int32_t width, height;
    } cases[] = {{0, 5}, {5, 0}, {0, 0}, {-5, 10}, {10, -5}, {-3, -3}};
    for (const Case &c : cases) {
        uint8_t src[64];
        std::fill(std::begin(src), std::end(src), 0xFF);
        uint8_t dst[64] = {};
        BitImage s = {c.width, c.height, src, bytes_per_row_of(c.width)};
        BitImage d = {c.height, c.width, dst, bytes_per_row_of(c.height)};
        for (const Kernel *kernel : kernels()) {
            rotate_quarter_with(*kernel, d, s, 'R');
            rotate_quarter_with(*kernel, d, s, 'L');
        }
        EXPECT_EQ(std::count(std::begin(dst), std::end(dst), 0), 64) << c.width << " x " << c.height;
    }
}

// Each kernel on its own, so that the report says which ran and which
// were skipped because this CPU lacks them.
class EachKernel : public ::testing::TestWithParam<const Kernel *> {
protected:
    void SetUp() override
    {
        if (!GetParam()->supported())
            GTEST_SKIP() << GetParam()->name << " is not supported on this CPU";
    }
    const Kernel &kernel() const { return *GetParam(); }
};

TEST_P(EachKernel, MatchesThePixelModelOnTileEdges)
{
    // Groups of 16, 32 and 64 rows, tiles of 512 rows, and the 16-byte
    // strips of the wide kernels.
    std::mt19937 random(15);
    for (int32_t height : {127, 128, 129, 255, 256, 257, 511, 512, 513, 1025})
        for (int32_t width : {1, 127, 128, 129, 135}) {
            Picture src = random_picture(width, height, random);
            expect_kernel_matches_model(kernel(), src);
        }
}

// Turns `src` a band at a time, band i ending at ends[i], each into a
// buffer of its own size with guard bytes on both sides, and joins them
// into `got`. Empty, or which band wrote outside itself.
std::string turn_in_bands(const Kernel &kernel, Picture &src, char direction, const std::vector<int32_t> &ends, Picture *got)
{
    const size_t guard = 256;
    int64_t stride = bytes_per_row_of(src.height);
    *got = blank_picture(src.height, src.width);
    int32_t first = 0;
    for (int32_t end : ends) {
        std::vector<uint8_t> held(static_cast<size_t>((end - first) * stride) + 2 * guard, 0x5A);
        const Kernel &ran = turn_band_with(kernel, held.data() + guard, first, end, src.image(), direction);
        if (&ran != &kernel)
            return std::string("asked for ") + kernel.name + ", ran " + ran.name;
        if (std::count(held.begin(), held.begin() + guard, 0x5A) != static_cast<long>(guard) ||
            std::count(held.end() - guard, held.end(), 0x5A) != static_cast<long>(guard))
            return "band " + std::to_string(first) + ".." + std::to_string(end) + " wrote outside itself";
        std::copy(held.begin() + guard, held.end() - guard, got->bits.begin() + first * stride);
        first = end;
    }
    return "";
}

// Turned a band at a time, as vexturn does, the bands must join exactly:
// widths on and around the band edges of 512 source pixels, both ways.
TEST_P(EachKernel, BandsJoinIntoTheWholeTurn)
{
    std::mt19937 random(16);
    for (int32_t width : {511, 512, 513, 1023, 1024, 1025, 1537})
        for (int32_t height : {1, 9, 64, 129}) {
            Picture src = random_picture(width, height, random);
            for (bool right : {false, true}) {
                char direction = right ? 'R' : 'L';
                std::vector<int32_t> ends;
                for (int32_t first = 0; first < width; first = ends.back()) {
                    ends.push_back(band_end(src.image(), direction, first, TURN_BAND_ROWS));
                    ASSERT_GT(ends.back(), first);
                    ASSERT_LE(ends.back() - first, TURN_BAND_ROWS);
                }
                // Edges every 512 source pixels, from the side the turn starts at.
                EXPECT_EQ(ends.size(), static_cast<size_t>((width + TURN_BAND_ROWS - 1) / TURN_BAND_ROWS)) << width;
                Picture expected = model_turn(src, right), got;
                ASSERT_EQ(turn_in_bands(kernel(), src, direction, ends, &got), "");
                ASSERT_EQ(first_wrong_pixel(expected, got), "")
                    << kernel().name << (right ? " right, " : " left, ") << width << " x " << height;
            }
        }
}

// A band of any height, on any pixel column: the bytes its edges cut hold
// pixels of rows outside it, and it must write its own rows only.
TEST_P(EachKernel, BandsOfAnyHeightWriteTheirRowsOnly)
{
    std::mt19937 random(17);
    for (int32_t width : {13, 130, 515})
        for (int32_t height : {9, 70, 129})
            for (int32_t rows : {1, 3, 8, 13, 64, 100, 129, 300}) {
                Picture src = random_picture(width, height, random);
                std::vector<int32_t> ends;
                for (int32_t end = rows; end - rows < width; end += rows)
                    ends.push_back(end < width ? end : width);
                for (bool right : {false, true}) {
                    char direction = right ? 'R' : 'L';
                    Picture expected = model_turn(src, right), got;
                    std::string where = kernel().name + std::string(" ") + direction + ", bands of " +
                                        std::to_string(rows) + " rows, " + std::to_string(width) + " x " +
                                        std::to_string(height);
                    ASSERT_EQ(turn_in_bands(kernel(), src, direction, ends, &got), "") << where;
                    ASSERT_EQ(first_wrong_pixel(expected, got), "") << where;
                }
            }
}

// A kernel this CPU lacks is not silently taken for another: the call
// says that the portable kernel ran instead, and its turn is still right.
TEST(QuarterTurn, AKernelTheCpuLacksReportsThePortableOne)
{
    std::mt19937 random(18);
    Picture src = random_picture(300, 200, random);
    Picture expected = model_turn(src, true);
    const Kernel &portable = *all_kernels().begin();
    ASSERT_STREQ(portable.name, "portable");
    int lacking = 0;
    for (const Kernel &kernel : all_kernels()) {
        if (kernel.supported())
            continue;
        ++lacking;
        Picture dst = blank_picture(src.height, src.width);
        EXPECT_EQ(&rotate_quarter_with(kernel, dst.image(), src.image(), 'R'), &portable) << kernel.name;
        EXPECT_EQ(&kernel_to_run(kernel), &portable) << kernel.name;
        EXPECT_EQ(first_wrong_pixel(expected, dst), "") << kernel.name << " asked for, portable ran";
    }
    if (lacking == 0)
        GTEST_SKIP() << "this CPU has every kernel";
}

// bench/turn_with finds a kernel by the name the table gives it.
TEST(QuarterTurn, EachKernelIsFoundByItsName)
{
    for (const Kernel &kernel : all_kernels())
        EXPECT_EQ(kernel_named(kernel.name), &kernel) << kernel.name;
    for (const char *name : {"", "AVX2", "avx", "unknown", "portable "})
        EXPECT_EQ(kernel_named(name), nullptr) << '"' << name << '"';
}

INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel, ::testing::ValuesIn(kernels_under_test()),
                         [](const ::testing::TestParamInfo<const Kernel *> &info) { return std::string(info.param->name); });

TEST(ScatterBits, TakesCountBitsFromTheTopAndStepsBothWays)
{
    uint8_t column[8] = {};
    scatter_bits(0xFF, column, 1, 3, 0x10);  // bits past the count are ignored
    EXPECT_EQ(std::vector<uint8_t>(column, column + 8), (std::vector<uint8_t>{0x10, 0x10, 0x10, 0, 0, 0, 0, 0}));
    uint8_t upward[8] = {};
    scatter_bits(0xA0, upward + 7, -1, 8, 0x01);
    EXPECT_EQ(std::vector<uint8_t>(upward, upward + 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 1}));
    uint8_t untouched[2] = {};
    scatter_bits(0xFF, untouched, 1, 0, 0x80);
    EXPECT_EQ(untouched[0] | untouched[1], 0);
}

}  // namespace
