// The PBM and PAM header reader and the plain and PAM raster decoders, on
// bytes given whole and on every cut of them, since the converter feeds
// them a piece at a time.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bitimage/pbm.h"

namespace {

std::string bytes_of(std::initializer_list<int> values)
{
    std::string data;
    for (int value : values)
        data += static_cast<char>(value);
    return data;
}

PbmHeader parse(const std::string &text)
{
    return parse_pbm_header(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

TEST(PbmHeader, AcceptsWhatTheFormatAllows)
{
    struct Case {
        std::string text;
        PbmRaster raster;
        int64_t width, height;
        size_t offset;
    } cases[] = {
        {"P4\n3 2\n", PBM_RAW, 3, 2, 7},
        {"P1\n3 2\n", PBM_PLAIN, 3, 2, 7},
        {"P4 3 2 ", PBM_RAW, 3, 2, 7},
        {"P4\t\r\n \r3\n\n2\t", PBM_RAW, 3, 2, 12},
        {"P4#c\n3#c\n#c\n2\n", PBM_RAW, 3, 2, 14},
        {"P4\n3 2#comment\nX", PBM_RAW, 3, 2, 15},  // a comment ends the header
        {"P4\n0003 0002\n", PBM_RAW, 3, 2, 13},
        {"P4\n9999 9999\n", PBM_RAW, 9999, 9999, 13},
        {"P4\n2147483647 1\n", PBM_RAW, INT32_MAX, 1, 16},
        // grey of maxval 1, which pamtopnm makes an exact PBM image of
        {"P5\n3 2\n1\n", PBM_GREY, 3, 2, 9},
        {"P2 3 2 1 ", PBM_PLAIN_GREY, 3, 2, 9},
        {"P5#c\n3 2\n1#c\nX", PBM_GREY, 3, 2, 13},
        {"P2\n3\r2\t00001\n", PBM_PLAIN_GREY, 3, 2, 13},
        // black-and-white PAM, as pamthreshold writes it and with odd lines
        {"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", PBM_PAM, 3, 2, 67},
        {"P7 \n# c\n\n  HEIGHT\t2 \nWIDTH 3\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE  \nENDHDR x\n\1", PBM_PAM, 3,
         2, 80},
        {"P7\nWIDTH 1\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", PBM_PAM, 3, 2, 75},
        // a PAM number may carry a plus sign, as Netpbm reads it
        {"P7\nWIDTH +3\nHEIGHT +02\nDEPTH +1\nMAXVAL\t+1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", PBM_PAM, 3, 2, 72},
        // PAM lines are read with isspace, vertical tab and form feed too
        {"P7\nWIDTH\v3\nHEIGHT 2\f\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", PBM_PAM, 3, 2, 68},
        // with an alpha channel, as pamthreshold writes a colour picture
        {"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n", PBM_PAM_ALPHA, 3, 2, 73},
        // grey PAM of maxval 1, and what else pamtopnm makes a PBM image of:
        // a type that starts as a black-and-white or grey one, one plane or
        // two, the second dropped
        {"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE GRAYSCALE\nENDHDR\n", PBM_PAM, 3, 2, 63},
        {"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 1\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", PBM_PAM_ALPHA, 3, 2, 69},
        {"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", PBM_PAM_ALPHA, 3, 2, 67},
        {"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n", PBM_PAM, 3, 2, 73},
        {"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE GRAYSCALE\nTUPLTYPE X\nENDHDR\n", PBM_PAM, 3, 2, 74},
        {"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE GRAYSCALE_ALPHAX\nENDHDR\n", PBM_PAM, 3, 2, 70},
    };
    for (const Case &c : cases) {
        PbmHeader header = parse(c.text);
        EXPECT_EQ(header.status, PBM_OK) << c.text;
        EXPECT_EQ(header.raster, c.raster) << c.text;
        EXPECT_EQ(header.width, c.width) << c.text;
        EXPECT_EQ(header.height, c.height) << c.text;
        EXPECT_EQ(header.raster_offset, c.offset) << c.text;
        // Every shorter cut asks for more, never misreads; read in two
        // pieces the header ends at the same byte.
        for (size_t cut = 0; cut < c.offset; ++cut) {
            EXPECT_EQ(parse(c.text.substr(0, cut)).status, PBM_INCOMPLETE) << c.text << " cut at " << cut;
            PbmHeaderReader reader = start_pbm_header();
            const uint8_t *data = reinterpret_cast<const uint8_t *>(c.text.data());
            size_t taken = read_pbm_header(&reader, data, cut);
            EXPECT_EQ(taken, cut) << c.text << " cut at " << cut;
            taken += read_pbm_header(&reader, data + cut, c.text.size() - cut);
            EXPECT_EQ(reader.header.status, PBM_OK) << c.text << " cut at " << cut;
            EXPECT_EQ(taken, c.offset) << c.text << " cut at " << cut;
            EXPECT_EQ(reader.header.width, c.width) << c.text << " cut at " << cut;
        }
    }
}

// A header of any length is read a piece at a time and held in nothing
// but the reader: comments and white space are stepped over.
TEST(PbmHeader, ReadsAHeaderLongerThanAnyBufferPieceByPiece)
{
    std::string piece(4096, ' ');
    for (size_t i = 0; i < piece.size(); i += 64)
        piece[i] = '#', piece[i + 63] = '\n';
    for (const std::string magic : {"P4\n", "P7\n"}) {
        PbmHeaderReader reader = start_pbm_header();
        read_pbm_header(&reader, reinterpret_cast<const uint8_t *>(magic.data()), magic.size());
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(read_pbm_header(&reader, reinterpret_cast<const uint8_t *>(piece.data()), piece.size()),
                      piece.size());
        std::string end = magic[1] == '4' ? "3 2\n" : "WIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n";
        end += "rest";
        size_t taken = read_pbm_header(&reader, reinterpret_cast<const uint8_t *>(end.data()), end.size());
        EXPECT_EQ(reader.header.status, PBM_OK) << magic;
        EXPECT_EQ(end.substr(taken), "rest") << magic;
        EXPECT_EQ(reader.header.width, 3);
        EXPECT_EQ(reader.header.height, 2);
    }
}

// A TUPLTYPE line is one piece of the header that is not stepped over but
// kept, to as much of it as a type needs: one of more than 2^31 bytes is
// still counted without overflow and refused, and trailing white space
// after a type does not make it too long.
TEST(PbmHeader, ReadsATupleTypeLineOfAnyLength)
{
    const std::string start = "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE ";
    const std::string end = "\nENDHDR\nrest";
    struct Case {
        const char *name;
        std::string first;  // after TUPLTYPE, then `fill` `times` over, then `last`
        char fill;
        size_t times;
        std::string last;
        PbmStatus status;
    } cases[] = {
        {"a type past 2^31 bytes", "", 'A', (size_t{1} << 31) + (1 << 20), "", PBM_IS_BILEVEL_OTHER_PAM},
        {"a long type ending in BLACKANDWHITE", "", 'A', 1 << 20, "BLACKANDWHITE", PBM_IS_BILEVEL_OTHER_PAM},
        {"a type followed by white space", "BLACKANDWHITE", ' ', 1 << 20, "", PBM_OK},
        {"white space inside a long type", "BLACK", ' ', 1 << 20, "ANDWHITE", PBM_IS_BILEVEL_OTHER_PAM},
        // taken by the start of the type where it is short, as pamtopnm
        // takes it; never where it is longer than Netpbm reads a line
        {"a long type starting with GRAYSCALE", "GRAYSCALE", 'X', 1 << 20, "", PBM_IS_BILEVEL_OTHER_PAM},
    };
    std::string piece(1 << 20, '\0');
    for (const Case &c : cases) {
        PbmHeaderReader reader = start_pbm_header();
        std::string head = start + c.first;
        ASSERT_EQ(read_pbm_header(&reader, reinterpret_cast<const uint8_t *>(head.data()), head.size()), head.size());
        piece.assign(piece.size(), c.fill);
        for (size_t left = c.times; left > 0;) {
            size_t size = left < piece.size() ? left : piece.size();
            ASSERT_EQ(read_pbm_header(&reader, reinterpret_cast<const uint8_t *>(piece.data()), size), size) << c.name;
            left -= size;
        }
        std::string tail = c.last + end;
        size_t taken = read_pbm_header(&reader, reinterpret_cast<const uint8_t *>(tail.data()), tail.size());
        EXPECT_EQ(reader.header.status, c.status) << c.name;
        if (c.status == PBM_OK) {
            EXPECT_EQ(tail.substr(taken), "rest") << c.name;
        }
    }
}

// A PAM header of a 3 x 2 image with `lines` after its size.
std::string pam_3x2(const std::string &lines)
{
    return "P7\nWIDTH 3\nHEIGHT 2\n" + lines + "ENDHDR\n";
}

TEST(PbmHeader, RefusesOtherFormatsAndBadNumbers)
{
    struct Case {
        std::string text;
        PbmStatus refusal;
    } cases[] = {
        {"P2\n1 1\n255\n", PBM_IS_PGM}, {"P5 1 1 2 ", PBM_IS_PGM}, {"P5\n1 1\n65535\n", PBM_IS_PGM},
        {"P3\n1 1\n255\n", PBM_IS_PPM}, {"P6 1 1 65535 ", PBM_IS_PPM}, {"P6\n1 1\n1\n", PBM_IS_BILEVEL_PPM},
        {"P3 1 1 0 ", PBM_BAD_MAXVAL},
        {"P8", PBM_NOT_PBM}, {"Q4", PBM_NOT_PBM}, {"x", PBM_NOT_PBM}, {"P41 1\n", PBM_NOT_PBM},
        {"P77\n", PBM_NOT_PBM},
        {"P4\n-1 1\n", PBM_BAD_SIZE}, {"P4\n1 +1\n", PBM_BAD_SIZE}, {"P4\n1x1\n", PBM_BAD_SIZE},
        {"P4\n1 1x", PBM_BAD_SIZE}, {"P4x1 1\n", PBM_BAD_SIZE},
        // vertical tab and form feed are no white space of PBM or PGM
        {"P4\v10\f3\n", PBM_BAD_SIZE}, {"P4\n1\f1\n", PBM_BAD_SIZE}, {"P1\n1 1\v", PBM_BAD_SIZE},
        {"P4\n\f1 1\n", PBM_BAD_SIZE}, {"P5\n1 1 1\f", PBM_BAD_MAXVAL}, {"P2\n1 1\v1\n", PBM_BAD_SIZE},
        // a PGM maxval that is no number from 1 to 65535
        {"P5\n1 1\n0\n", PBM_BAD_MAXVAL}, {"P5\n1 1\n65536\n", PBM_BAD_MAXVAL}, {"P2\n1 1\nx", PBM_BAD_MAXVAL},
        {"P5\n1 1\n99999999999999999999\n", PBM_BAD_MAXVAL}, {"P5 1 1 1x", PBM_BAD_MAXVAL},
        // sizes past 32 bits, which no saturated number may stand for
        {"P4\n2147483648 1\n", PBM_TOO_WIDE}, {"P4\n99999999999", PBM_TOO_WIDE},
        {"P1\n1 21474836470\n", PBM_TOO_HIGH}, {"P7\nWIDTH 99999999999\n", PBM_TOO_WIDE},
        {"P7\nWIDTH 1\nHEIGHT 2147483648\n", PBM_TOO_HIGH}, {"P5\n2147483648 1 1\n", PBM_TOO_WIDE},
        // PAM that is not black and white, nor grey of maxval 1
        {pam_3x2("DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n"), PBM_IS_GREY_PAM},
        {pam_3x2("DEPTH 1\nMAXVAL 2\nTUPLTYPE GRAYSCALE\n"), PBM_IS_GREY_PAM},
        {pam_3x2("DEPTH 1\nMAXVAL 255\n"), PBM_IS_GREY_PAM},
        {pam_3x2("DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n"), PBM_IS_COLOUR_PAM},
        {pam_3x2("DEPTH 3\nMAXVAL 255\n"), PBM_IS_COLOUR_PAM},
        {pam_3x2("DEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"), PBM_IS_ALPHA_PAM},
        {pam_3x2("DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"), PBM_IS_ALPHA_PAM},
        // kinds that Netpbm's grey, colour and alpha tools refuse too
        {pam_3x2("DEPTH 2\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE_ALPHA\n"), PBM_IS_OTHER_PAM},
        {pam_3x2("DEPTH 4\nMAXVAL 255\n"), PBM_IS_OTHER_PAM},
        {pam_3x2("DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\n"), PBM_IS_OTHER_PAM},
        {pam_3x2("DEPTH 3\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n"), PBM_IS_BILEVEL_OTHER_PAM},
        // of maxval 1, each with a way in that keeps the pixels
        {pam_3x2("DEPTH 1\nMAXVAL 1\n"), PBM_IS_BILEVEL_OTHER_PAM},
        {pam_3x2("DEPTH 5\nMAXVAL 1\nTUPLTYPE SPECTRUM\n"), PBM_IS_BILEVEL_OTHER_PAM},
        {pam_3x2("DEPTH 3\nMAXVAL 1\nTUPLTYPE RGB\n"), PBM_IS_BILEVEL_COLOUR_PAM},
        {pam_3x2("DEPTH 3\nMAXVAL 1\n"), PBM_IS_BILEVEL_COLOUR_PAM},
        {pam_3x2("DEPTH 4\nMAXVAL 1\nTUPLTYPE RGB_ALPHA\n"), PBM_IS_BILEVEL_ALPHA_PAM},
        // no PAM header: a field missing or unknown, a line that is no
        // field, a comment that does not start its line
        {pam_3x2("DEPTH 1\nTUPLTYPE BLACKANDWHITE\n"), PBM_BAD_PAM},
        {"P7\nWIDTH three\n", PBM_BAD_PAM}, {"P7\nWIDTH\n", PBM_BAD_PAM}, {"P7\nWIDTH 3 4\n", PBM_BAD_PAM},
        {"P7\nCOLOURS 3\n", PBM_BAD_PAM}, {"P7\nENDHEADER\n", PBM_BAD_PAM}, {"P7 332\n", PBM_BAD_PAM},
        {"P7\n  # c\n", PBM_BAD_PAM}, {"P7\n\t#c\n", PBM_BAD_PAM}, {"P7\nWIDTH 3 # c\n", PBM_BAD_PAM},
        // a sign that no digit follows, or one of several
        {"P7\nWIDTH +\n", PBM_BAD_PAM}, {"P7\nWIDTH + 3\n", PBM_BAD_PAM}, {"P7\nWIDTH ++3\n", PBM_BAD_PAM},
        {"P7\nWIDTH +-3\n", PBM_BAD_PAM}, {"P7\nWIDTH -3\n", PBM_BAD_PAM}, {"P7\nWIDTH 3+\n", PBM_BAD_PAM},
        // numbers that Netpbm refuses to read a PAM header with
        {pam_3x2("DEPTH 0\nMAXVAL 1\n"), PBM_BAD_PAM_RANGE},
        {pam_3x2("DEPTH 1\nMAXVAL 0\n"), PBM_BAD_PAM_RANGE},
        {pam_3x2("DEPTH 1\nMAXVAL 65536\nTUPLTYPE GRAYSCALE\n"), PBM_BAD_PAM_RANGE},
        {pam_3x2("DEPTH 1\nMAXVAL 4294967296\nTUPLTYPE GRAYSCALE\n"), PBM_BAD_PAM_RANGE},
        {pam_3x2("DEPTH 4294967296\nMAXVAL 1\nTUPLTYPE GRAYSCALE\n"), PBM_BAD_PAM_RANGE},
        {pam_3x2("DEPTH 99999999999999999999\nMAXVAL 255\n"), PBM_BAD_PAM_RANGE},
        // and tuple types it refuses at that depth or maxval
        {pam_3x2("DEPTH 1\nMAXVAL 3\nTUPLTYPE BLACKANDWHITE\n"), PBM_BAD_PAM_KIND},
        {pam_3x2("DEPTH 2\nMAXVAL 255\nTUPLTYPE RGB\n"), PBM_BAD_PAM_KIND},
        {pam_3x2("DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"), PBM_BAD_PAM_KIND},
        {pam_3x2("DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"), PBM_BAD_PAM_KIND},
        {pam_3x2("DEPTH 1\nMAXVAL 1\nTUPLTYPE GRAYSCALE_ALPHA\n"), PBM_BAD_PAM_KIND},
        // a TUPLTYPE line with no type, refused as Netpbm refuses it
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nTUPLTYPE\nENDHDR\n", PBM_EMPTY_TUPLE},
        {"P7\nTUPLTYPE \t \n", PBM_EMPTY_TUPLE},
    };
    for (const Case &c : cases) {
        PbmHeader header = parse(c.text);
        EXPECT_TRUE(pbm_refused(header.status)) << c.text;
        EXPECT_EQ(header.status, c.refusal) << c.text;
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
        PlainRaster raster = start_raster(bits, 10, 2, PBM_PLAIN);
        const uint8_t *data = reinterpret_cast<const uint8_t *>(text.data());
        size_t used = decode_raster(&raster, data, cut);
        if (!plain_raster_full(raster))
            used += decode_raster(&raster, data + used, text.size() - used);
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
    PlainRaster raster = start_raster(bits, 4, 1, PBM_PLAIN);
    std::string text = "1 12";
    size_t used = decode_raster(&raster, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(raster.bad_byte, '2');
    EXPECT_FALSE(plain_raster_full(raster));
}

// Plain PGM of maxval 1, read as Netpbm reads it: numbers, not digits, each
// ended by the byte after it, which is taken too (and with it a comment it
// starts), of the value 0 (black) or 1.
TEST(PlainGreyRaster, ReadsNumbersOfZeroAndOneAcrossPieces)
{
    // 3 x 2: rows 011 and 100 of samples, black where 0.
    struct Case {
        const char *name;
        std::string text;
        std::string rest;  // left after the raster
    } cases[] = {
        {"one number a pixel", "0 1 1\n1 0 0\nrest", "rest"},
        {"leading zeros", "00 001 1 1 0000 0\trest", "rest"},
        {"comments", "0#c\n1 1#c\r1\n0 0#the end\nrest", "rest"},
    };
    for (const Case &c : cases)
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            uint8_t bits[2] = {0, 0};
            PlainRaster raster = start_raster(bits, 3, 2, PBM_PLAIN_GREY);
            const uint8_t *data = reinterpret_cast<const uint8_t *>(c.text.data());
            size_t used = decode_raster(&raster, data, cut);
            if (!plain_raster_full(raster))
                used += decode_raster(&raster, data + used, c.text.size() - used);
            ASSERT_TRUE(plain_raster_full(raster)) << c.name << " cut at " << cut;
            EXPECT_EQ(raster.bad_byte, -1) << c.name;
            EXPECT_EQ(c.text.substr(used), c.rest) << c.name << " cut at " << cut;
            EXPECT_EQ(bits[0], 0x80) << c.name;
            EXPECT_EQ(bits[1], 0x60) << c.name;
        }
    struct Bad {
        std::string text;
        size_t used;
        int byte;
    } bad[] = {{"0 10 1", 3, '0'}, {"0 2", 2, '2'}, {"0 1x", 3, 'x'}, {"0\v1 1", 1, '\v'}};
    for (const Bad &b : bad) {
        uint8_t bits[1] = {0};
        PlainRaster raster = start_raster(bits, 3, 1, PBM_PLAIN_GREY);
        const uint8_t *text = reinterpret_cast<const uint8_t *>(b.text.data());
        EXPECT_EQ(decode_raster(&raster, text, b.text.size()), b.used) << b.text;
        EXPECT_EQ(raster.bad_byte, b.byte) << b.text;
    }
    // The last number needs its end, as Netpbm's reader does.
    uint8_t bits[1] = {0};
    PlainRaster raster = start_raster(bits, 3, 1, PBM_PLAIN_GREY);
    std::string unended = "0 1 1";
    decode_raster(&raster, reinterpret_cast<const uint8_t *>(unended.data()), unended.size());
    EXPECT_FALSE(plain_raster_full(raster));
    EXPECT_EQ(raster.bad_byte, -1);
}

TEST(PamRaster, SetsABitForEachBlackSampleAndStopsAtOtherBytes)
{
    // 10 x 2: 0 is black, in PAM and in raw PGM of maxval 1 alike. Cut
    // anywhere, the pieces give the same rows.
    std::string samples = bytes_of({0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 9});
    for (PbmRaster kind : {PBM_PAM, PBM_GREY}) {
        for (size_t cut = 0; cut <= samples.size(); ++cut) {
            uint8_t bits[4] = {0, 0, 0, 0};
            PlainRaster raster = start_raster(bits, 10, 2, kind);
            const uint8_t *data = reinterpret_cast<const uint8_t *>(samples.data());
            size_t used = decode_raster(&raster, data, cut);
            used += decode_raster(&raster, data + used, samples.size() - used);
            ASSERT_TRUE(plain_raster_full(raster)) << cut;
            EXPECT_EQ(used, 20u);
            EXPECT_EQ(bits[0], 0x80);
            EXPECT_EQ(bits[1], 0x40);
            EXPECT_EQ(bits[2], 0x40);
            EXPECT_EQ(bits[3], 0x80);
        }
    }
    uint8_t bits[1] = {0};
    PlainRaster raster = start_raster(bits, 4, 1, PBM_PAM);
    std::string text = bytes_of({1, 0, 2, 0});
    EXPECT_EQ(decode_raster(&raster, reinterpret_cast<const uint8_t *>(text.data()), text.size()), 2u);
    EXPECT_EQ(raster.bad_byte, 2);
}

// Whole bytes of eight pixels are packed at once: on random samples, cut
// into two pieces anywhere, the rows are those of one sample at a time,
// the alpha samples dropped, and a byte above 1 stops it where it is,
// an alpha sample's as well.
TEST(PamRaster, PacksAsOnePixelAtATimeWouldWithAndWithoutAlpha)
{
    std::mt19937 random(25);
    for (PbmRaster kind : {PBM_PAM, PBM_PAM_ALPHA}) {
        const size_t depth = kind == PBM_PAM_ALPHA ? 2 : 1;
        for (int64_t width : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 100}) {
            const int64_t height = 3, stride = (width + 7) / 8;
            std::string samples(static_cast<size_t>(width * height) * depth, '\0');
            std::vector<uint8_t> want(static_cast<size_t>(stride * height), 0);
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<char>(random() & 1);
                int64_t pixel = static_cast<int64_t>(i / depth);
                if (i % depth == 0 && samples[i] == 0)
                    want[static_cast<size_t>(pixel / width * stride + pixel % width / 8)] |=
                        static_cast<uint8_t>(0x80 >> (pixel % width % 8));
            }
            const uint8_t *data = reinterpret_cast<const uint8_t *>(samples.data());
            for (size_t cut = 0; cut <= samples.size(); ++cut) {
                std::vector<uint8_t> bits(want.size(), 0);
                PlainRaster raster = start_raster(bits.data(), width, height, kind);
                size_t used = decode_raster(&raster, data, cut);
                used += decode_raster(&raster, data + used, samples.size() - used);
                ASSERT_TRUE(plain_raster_full(raster)) << width << " cut at " << cut;
                EXPECT_EQ(used, samples.size());
                ASSERT_TRUE(bits == want) << kind << " " << width << " cut at " << cut;
            }
            for (size_t bad = 0; bad < samples.size(); bad += 1 + samples.size() / 20) {
                std::string spoilt = samples;
                spoilt[bad] = 2;
                std::vector<uint8_t> bits(want.size(), 0);
                PlainRaster raster = start_raster(bits.data(), width, height, kind);
                size_t used =
                    decode_raster(&raster, reinterpret_cast<const uint8_t *>(spoilt.data()), spoilt.size());
                EXPECT_EQ(used, bad) << kind << " " << width;
                EXPECT_EQ(raster.bad_byte, 2);
            }
        }
    }
}

TEST(PlainRow, BreaksLinesAsNetpbmDoes)
{
    struct Case {
        int64_t width;
        std::string row;
    } cases[] = {{1, "\x80"}, {3, "\xa0"}, {10, std::string("\x80\x40", 2)}};
    for (const Case &c : cases) {
        std::vector<char> text(static_cast<size_t>(plain_row_length(c.width)));
        int64_t length = format_plain_row(reinterpret_cast<const uint8_t *>(c.row.data()), c.width, text.data());
        EXPECT_EQ(length, plain_row_length(c.width));
    }
    std::vector<char> text(static_cast<size_t>(plain_row_length(10)));
    uint8_t row[2] = {0x80, 0x7F};
    EXPECT_EQ(std::string(text.data(), static_cast<size_t>(format_plain_row(row, 10, text.data()))), "1000000001\n");
    // 70 digits a line, and no empty line where a row ends on one.
    for (int64_t width : {69, 70, 71, 140, 141}) {
        std::vector<uint8_t> ones(static_cast<size_t>((width + 7) / 8), 0xFF);
        std::vector<char> out(static_cast<size_t>(plain_row_length(width)));
        std::string got(out.data(), static_cast<size_t>(format_plain_row(ones.data(), width, out.data())));
        std::string want;
        for (int64_t x = 0; x < width; ++x)
            want += (x + 1) % 70 == 0 || x + 1 == width ? "1\n" : "1";
        EXPECT_EQ(got, want) << width;
    }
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
