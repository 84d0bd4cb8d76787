// The PBM header reader and the plain raster decoder, on bytes given whole
// and on every cut of them, since the converter feeds them a piece at a time.
#include <gtest/gtest.h>

#include <string>

#include "bitimage/bitimage.h"

namespace {

PbmHeader parse(const std::string &text)
{
    return parse_pbm_header(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

TEST(PbmHeader, AcceptsWhatTheFormatAllows)
{
    struct Case {
        std::string text;
        int plain;
        int64_t width, height;
        size_t offset;
    } cases[] = {
        {"P4\n3 2\n", 0, 3, 2, 7},
        {"P1\n3 2\n", 1, 3, 2, 7},
        {"P4 3 2 ", 0, 3, 2, 7},
        {"P4\t\r\n\v\f3\n\n2\t", 0, 3, 2, 12},
        {"P4#c\n3#c\n#c\n2\n", 0, 3, 2, 14},
        {"P4\n3 2#comment\nX", 0, 3, 2, 15},  // a comment ends the header
        {"P4\n0003 0002\n", 0, 3, 2, 13},
        {"P4\n9999 9999\n", 0, 9999, 9999, 13},
        {"P4\n99999999999 1\n", 0, INT32_MAX, 1, 17},
    };
    for (const Case &c : cases) {
        PbmHeader header = parse(c.text);
        EXPECT_EQ(header.status, PBM_OK) << c.text;
        EXPECT_EQ(header.plain, c.plain) << c.text;
        EXPECT_EQ(header.width, c.width) << c.text;
        EXPECT_EQ(header.height, c.height) << c.text;
        EXPECT_EQ(header.raster_offset, c.offset) << c.text;
        // Every shorter cut asks for more, never misreads.
        for (size_t cut = 0; cut < c.offset; ++cut)
            EXPECT_EQ(parse(c.text.substr(0, cut)).status, PBM_INCOMPLETE) << c.text << " cut at " << cut;
    }
}

TEST(PbmHeader, RefusesOtherFormatsAndBadNumbers)
{
    struct Case {
        std::string text;
        const char *problem;
    } cases[] = {
        {"P2\n", PBM_IS_PGM}, {"P5", PBM_IS_PGM},       {"P3", PBM_IS_PPM},          {"P6", PBM_IS_PPM},
        {"P7", PBM_IS_PAM},   {"P8", PBM_NOT_PBM},      {"Q4", PBM_NOT_PBM},         {"x", PBM_NOT_PBM},
        {"P41 1\n", PBM_NOT_PBM}, {"P4\n-1 1\n", PBM_BAD_SIZE}, {"P4\n1 +1\n", PBM_BAD_SIZE},
        {"P4\n1x1\n", PBM_BAD_SIZE}, {"P4\n1 1x", PBM_BAD_SIZE},
    };
    for (const Case &c : cases) {
        PbmHeader header = parse(c.text);
        EXPECT_EQ(header.status, PBM_BAD) << c.text;
        EXPECT_STREQ(header.problem, c.problem) << c.text;
    }
}

TEST(PlainRaster, PacksDigitsIntoRowsAcrossPieces)
{
    // 10 x 2: rows 1000000001 and 0100000010, with white space, a comment
    // and trailing bytes after the last digit left unread.
    std::string text = "1 0 0 0 0\n0 0 0 0 1 # one row\n01000000\n10 and more";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        uint8_t bits[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        std::fill(bits, bits + 4, 0);
        PlainRaster raster = start_plain_raster(bits, 10, 2);
        const uint8_t *data = reinterpret_cast<const uint8_t *>(text.data());
        size_t used = decode_plain_raster(&raster, data, cut);
        if (!plain_raster_full(raster))
            used += decode_plain_raster(&raster, data + used, text.size() - used);
        ASSERT_TRUE(plain_raster_full(raster)) << cut;
        EXPECT_EQ(raster.bad_byte, -1);
        EXPECT_EQ(text.substr(used), " and more") << cut;
        EXPECT_EQ(bits[0], 0x80);
        EXPECT_EQ(bits[1], 0x40);
        EXPECT_EQ(bits[2], 0x40);
        EXPECT_EQ(bits[3], 0x80);
    }
}

TEST(PlainRaster, StopsAtTheFirstByteThatIsNoDigit)
{
    uint8_t bits[1] = {0};
    PlainRaster raster = start_plain_raster(bits, 4, 1);
    std::string text = "1 12";
    size_t used = decode_plain_raster(&raster, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(raster.bad_byte, '2');
    EXPECT_FALSE(plain_raster_full(raster));
}

TEST(SpareBits, AreClearedInEveryRowAndOnlyThere)
{
    for (int64_t width : {1, 7, 8, 9, 15, 16, 17}) {
        int64_t stride = (width + 7) / 8;
        std::vector<uint8_t> bits(static_cast<size_t>(stride * 3), 0xFF);
        clear_spare_bits(bits.data(), width, 3);
        for (int64_t y = 0; y < 3; ++y)
            for (int64_t x = 0; x < 8 * stride; ++x) {
                int set = bits[static_cast<size_t>(y * stride + x / 8)] >> (7 - x % 8) & 1;
                EXPECT_EQ(set, x < width ? 1 : 0) << width << " " << x;
            }
    }
}

}  // namespace
