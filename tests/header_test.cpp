// The header codec and the decimal rule: what a reader accepts, what it
// refuses, and that writing and reading agree; the name rule and buffers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "bitimage/bitimage.h"
#include "bitimage/buffer.h"
#include "bitimage/load.h"

namespace {

// Builds the header that the other tests compare or read back. The string is made with an explicit
// length, so it holds exactly HEADER_SIZE characters whatever they are, and the spare last byte of
// the array stays out of it. The picture needs no raster, so bits is null.
std::string written_header(int width, int height)
{
    char text[HEADER_SIZE + 1];
    format_header(BitImage{width, height, nullptr, 0}, text);
    return std::string(text, HEADER_SIZE);
}

struct Parsed {
    int valid;
    BitImage image;
};

Parsed parse(const std::string &raw)
{
    // A raw text shorter than the header is read as if NULs followed it, so a 31-byte case reaches
    // parse_header with byte 31 equal to zero.
    unsigned char bytes[HEADER_SIZE] = {};
    // The copy stops at HEADER_SIZE for a longer text. The cast gives both arguments of std::min
    // the same type, which its template needs.
    std::memcpy(bytes, raw.data(), std::min(raw.size(), size_t(HEADER_SIZE)));
    // The -77 marks a field that parse_header did not write. No row of the two tables expects -77
    // from a successful parse, so a leftover mark cannot pass for a result there.
    Parsed parsed = {0, {-77, -77, nullptr, -77}};
    parsed.valid = parse_header(&parsed.image, bytes);
    return parsed;
}

TEST(ParseDecimal, ConvertsLikeADecimalPrefix)
{
    // Conversion stops at the first character that does not fit: " 1 2" gives 1, "0x1F" gives 0 at
    // the x, and " - 5" gives 0 because a space follows the sign. Values out of range clamp, so
    // 2147483648 gives INT32_MAX. The last but one text is split in two literals because the hex
    // escape would otherwise take the 5 as another digit.
    struct Case {
        const char *text;
        int32_t value;
    } cases[] = {
        // size fields
        {"   8", 8}, {"0008", 8}, {"8   ", 8}, {"  -5", -5}, {"+12 ", 12}, {"\t\t42", 42},
        {"-999", -999}, {"    ", 0}, {"abcd", 0}, {"12ab", 12}, {" 1 2", 1}, {"0x1F", 0}, {" - 5", 0},
        // count arguments
        {" -2", -2}, {"+3", 3}, {"3rows", 3}, {"abc", 0}, {"010", 10}, {"\n\v\f\r7", 7}, {"", 0},
        {"-", 0}, {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
        {"000000000000000000000012", 12}, {"99999999999999999999999999999999", INT32_MAX},
        {"\xb2" "5", 0}, {"++5", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse_decimal(c.text), c.value) << "text \"" << c.text << "\"";
}

TEST(BytesPerRow, FloorsWithTheSignKept)
{
    // The expected count is width / 8 rounded towards positive infinity: 9 gives 2, -15 gives -1,
    // -16 gives -2. Plain (width + 7) / 8 would not do below zero, since for -8 it is -1 / 8,
    // which C++ truncates to 0 where the table wants -1.
    struct Case {
        int32_t width, bytes;
    } cases[] = {{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {9999, 1250}, {0, 0},
                 {-1, 0}, {-7, 0}, {-8, -1}, {-15, -1}, {-16, -2}, {-999, -124}};
    for (const Case &c : cases)
        EXPECT_EQ(bytes_per_row_of(c.width), c.bytes) << "width " << c.width;
}

TEST(ParseHeader, AcceptsWhatTheFormatAllows)
{
    // The sizes stand at offsets 0 to 3 and 5 to 8, with separators at 4 and 9 that need not be x
    // and space. The fixed text runs from offset 10 to 30, and byte 31 may hold anything.
    struct Case {
        const char *name;
        std::string raw;
        int32_t width, height, bytes_per_row;
    } cases[] = {
        {"written form", written_header(640, 480), 640, 480, 80},
        {"1 x 1", written_header(1, 1), 1, 1, 1},
        {"upper-case X, underscore", "  12X   8_Bit Image Data     \r\n\x1a", 12, 8, 2},
        {"byte 31 NUL", std::string("  12x   8 Bit Image Data     \r\n", 31) + '\0', 12, 8, 2},
        {"byte 31 other", "  12x   8 Bit Image Data     \r\nZ", 12, 8, 2},
        {"31 bytes", std::string("  12x   8 Bit Image Data     \r\n", 31), 12, 8, 2},
        {"leading zeros", "0640x0480 Bit Image Data     \r\n\x1a", 640, 480, 80},
        {"left-aligned", "640 x480  Bit Image Data     \r\n\x1a", 640, 480, 80},
        {"letters read as 0", "abcdxwxyz Bit Image Data     \r\n\x1a", 0, 0, 0},
        {"negative width", "-999x  10 Bit Image Data     \r\n\x1a", -999, 10, -124},
        {"tab separator", "   9\t   2 Bit Image Data     \r\n\x1a", 9, 2, 2},
    };
    for (const Case &c : cases) {
        Parsed parsed = parse(c.raw);
        // A refused header would leave only the -77 marks, so the field checks below make sense
        // only after this one holds.
        ASSERT_EQ(parsed.valid, 1) << c.name;
        EXPECT_EQ(parsed.image.width, c.width) << c.name;
        EXPECT_EQ(parsed.image.height, c.height) << c.name;
        EXPECT_EQ(parsed.image.bytes_per_row, c.bytes_per_row) << c.name;
        // parse already starts bits as null, so this shows that parse_header puts no other pointer
        // there.
        EXPECT_EQ(parsed.image.bits, nullptr) << c.name;
    }
}

TEST(ParseHeader, RefusesAndLeavesTheRecordAlone)
{
    // Texts with a NUL inside are given their length of 32, because a string made from a bare
    // literal ends at the first NUL. The first of them is split so that the 2 does not join the
    // octal escape. The 30-byte text lacks its line feed, and the zero that parse puts there does
    // not match.
    struct Case {
        const char *name;
        std::string raw;
    } cases[] = {
        {"four spaces", "  12x   8 Bit Image Data    \r\n\x1a\x1a"},
        {"lower-case b", "  12x   8 bit Image Data     \r\n\x1a"},
        {"LF without CR", "  12x   8 Bit Image Data      \n\x1a"},
        {"NUL at offset 2", std::string("  \0" "2x   8 Bit Image Data     \r\n\x1a", 32)},
        {"NUL at offset 4", std::string("  12\0   8 Bit Image Data     \r\n\x1a", 32)},
        {"NUL at offset 9", std::string("  12x   8\0Bit Image Data     \r\n\x1a", 32)},
        {"NUL inside magic", std::string("  12x   8 Bit\0Image Data     \r\n\x1a", 32)},
        {"30 bytes", "  12x   8 Bit Image Data     \r"},
        {"empty", ""},
        {"shifted", "  12x    8 Bit Image Data     \r\n"},
    };
    for (const Case &c : cases) {
        Parsed parsed = parse(c.raw);
        EXPECT_EQ(parsed.valid, 0) << c.name;
        EXPECT_EQ(parsed.image.width, -77) << c.name;
        EXPECT_EQ(parsed.image.height, -77) << c.name;
        EXPECT_EQ(parsed.image.bytes_per_row, -77) << c.name;
    }
}

TEST(FormatHeader, WritesTheExactLayout)
{
    EXPECT_EQ(written_header(1, 1), std::string("   1x   1 Bit Image Data     \r\n\x1a"));
    EXPECT_EQ(written_header(640, 480), std::string(" 640x 480 Bit Image Data     \r\n\x1a"));
    // -999 and 9999 each fill a four-character field, which is why the round trip below runs
    // between these limits.
    EXPECT_EQ(written_header(-999, 9999), std::string("-999x9999 Bit Image Data     \r\n\x1a"));
}

TEST(FormatHeader, ParsesBackToTheSameSizesOverTheWholeRange)
{
    // Every value of each field against fixed partners, then random pairs.
    for (int v = -999; v <= 9999; ++v) {
        for (int other : {-999, 0, 1, 9999}) {
            // Each value is tried as width and as height, which with four partners makes 10999 * 8
            // = 87992 headers.
            for (int swap = 0; swap < 2; ++swap) {
                int w = swap ? other : v, h = swap ? v : other;
                Parsed parsed = parse(written_header(w, h));
                ASSERT_EQ(parsed.valid, 1) << w << " x " << h;
                ASSERT_EQ(parsed.image.width, w);
                ASSERT_EQ(parsed.image.height, h);
            }
        }
    }
    // The fixed seed gives the same pairs on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> size(-999, 9999);
    for (int i = 0; i < 100000; ++i) {
        int w = size(random), h = size(random);
        Parsed parsed = parse(written_header(w, h));
        ASSERT_EQ(parsed.valid, 1);
        ASSERT_EQ(parsed.image.width, w);
        ASSERT_EQ(parsed.image.height, h);
    }
}

TEST(LoadImage, JudgesAShortFileOnZerosNotOnOldMemory)
{
    // The 31 valid bytes pass; a 30-byte file cannot supply the magic text
    // even when whatever sat in memory before would have completed it.
    std::string full = written_header(12, 8);
    for (size_t length : {0u, 30u, 31u, 32u}) {
        // mkstemp writes the chosen name over the X's, so each round needs a fresh array.
        char name[] = "/tmp/header_test-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, full.data(), length), static_cast<ssize_t>(length));
        close(fd);
        LoadedImage loaded = load_image(name);
        // The 12 x 8 picture would need 2 * 8 = 16 raster bytes and the file has none, yet loading
        // it succeeds once the header passes.
        EXPECT_EQ(loaded.failure, length >= 31 ? BID_OK : BID_NOT_BIT_IMAGE) << length << " bytes";
        release_image(&loaded);
        unlink(name);
    }
}

TEST(DefaultExtension, AddsBidOnlyWithoutAnyPeriod)
{
    // A period anywhere in the path counts, even in a folder's name, so "dir.d/pic" stays as it is
    // while "dir/pic" gains the extension.
    struct Case {
        const char *argument, *name;
    } cases[] = {{"pic", "pic.bid"}, {"pic.img", "pic.img"}, {"pic.", "pic."},
                 {"../pic", "../pic"}, {"dir.d/pic", "dir.d/pic"}, {".pic", ".pic"},
                 {"dir/pic", "dir/pic.bid"}, {"", ".bid"}};
    auto made = [](const char *argument) {
        FileName name = add_default_extension(argument);
        EXPECT_EQ(name.failure, BID_OK) << argument;
        // The text is copied before release_name, and a null pointer becomes "(none)" because a
        // std::string cannot be made from null.
        std::string text = name.text != nullptr ? name.text : "(none)";
        release_name(&name);
        return text;
    };
    for (const Case &c : cases)
        EXPECT_EQ(made(c.argument), c.name) << c.argument;
    // At 5000 characters the name exceeds Linux's usual PATH_MAX of 4096, and it must still come
    // back whole.
    std::string long_name(5000, 'n');
    EXPECT_EQ(made(long_name.c_str()), long_name + ".bid");
    EXPECT_EQ(made((long_name + ".").c_str()), long_name + ".");
}

TEST(Buffers, AreZeroFilledAtEverySizeAndRefuseNegativeOnes)
{
    // Size 0 must also give a non-null pointer, so null can stand for refusal alone. The largest
    // size is 1250 * 9999, the raster of a 9999 x 9999 picture.
    for (int64_t size : {int64_t(0), int64_t(1), int64_t(4096), int64_t(1) << 20, int64_t(12498750)}) {
        Buffer buffer = allocate_buffer(size);
        ASSERT_NE(buffer.bytes, nullptr) << size;
        // A step just under 4096 touches every 4096-byte page without reading each byte.
        for (int64_t i = 0; i < size; i += 4093)
            ASSERT_EQ(buffer.bytes[i], 0) << size;
        // The stride may miss the last byte, so it is checked by itself; an empty buffer has none.
        if (size > 0) {
            EXPECT_EQ(buffer.bytes[size - 1], 0);
        }
        release_buffer(buffer);
    }
    EXPECT_EQ(allocate_buffer(-1).bytes, nullptr);
    EXPECT_EQ(allocate_buffer(-10).bytes, nullptr);
}

}  // namespace
