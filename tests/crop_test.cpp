// The band choice, the exact cut and margin rules, and the pieces written.
#include <gtest/gtest.h>

#include <vector>

#include <climits>

#include "vexcrop/crop.h"

namespace {

// The 12 x 8 picture of the worked example: bytes_per_row 2, row 6 holds
// only a spare bit.
const uint8_t EXAMPLE[16] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00,
                             0x3C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};

// EXAMPLE is const, so writing through this image is undefined behaviour. A test that changes
// pixels needs its own array.
BitImage example()
{
    return BitImage{12, 8, const_cast<uint8_t *>(EXAMPLE), 2};
}

TEST(RowHasSetBits, CountsEveryByteOfTheRowSpareBitsIncluded)
{
    // The only set bit lies in the third byte, so a count of 3 finds it and a count of 2 must stop
    // short of it. A count of 0 reads as blank.
    const uint8_t row[3] = {0, 0, 0x01};
    EXPECT_EQ(row_has_set_bits(row, 3), 1);
    EXPECT_EQ(row_has_set_bits(row, 2), 0);
    EXPECT_EQ(row_has_set_bits(row, 0), 0);
}

TEST(RowHasSetBits, FindsOneSetBitAnywhereInLongRows)
{
    // Rows are tested 64 bytes a step, then byte by byte: every position
    // on and around those steps, and the bytes just past the count.
    for (int32_t count : {1, 63, 64, 65, 127, 128, 129, 1250}) {
        // The eight bytes past the count get a set bit in turn as well, so a wide step that reads
        // beyond the row shows up as a wrong 1. With count 1, position 0 must give 1 and positions
        // 1 to 8 must give 0.
        std::vector<uint8_t> row(static_cast<size_t>(count) + 8, 0);
        EXPECT_EQ(row_has_set_bits(row.data(), count), 0) << count;
        for (int32_t at = 0; at < count + 8; ++at) {
            std::fill(row.begin(), row.end(), 0);
            row[static_cast<size_t>(at)] = 0x01;
            EXPECT_EQ(row_has_set_bits(row.data(), count), at < count ? 1 : 0) << count << " at " << at;
        }
    }
}

TEST(ChooseBand, TrimsToTheFirstAndLastRowsWithASetBit)
{
    // At two bytes a row, row 2 is bytes 4 and 5 (0x01, 0x80) and row 6 is bytes 12 and 13 (0x00,
    // 0x01). The end is exclusive, so last row 6 gives end 7.
    Band band = choose_band(example(), MODE_TRIM);
    EXPECT_EQ(band.first, 2);
    EXPECT_EQ(band.end, 7);  // row 6: only a spare bit, still not blank
    for (CropMode kept : {MODE_BLACK, MODE_WHITE}) {
        Band whole = choose_band(example(), kept);
        EXPECT_EQ(whole.first, 0);
        EXPECT_EQ(whole.end, 8);
    }
}

TEST(ChooseBand, KeepsEveryRowWhenNothingIsSet)
{
    // With no set bit to trim to, the band falls back to the whole picture instead of an empty
    // one. A negative height counts as no rows, so end is 0 and never below first.
    struct Case {
        const char *name;
        BitImage image;
        Band band;
    };
    uint8_t blank[6] = {};
    // Byte 3 belongs to row 1 at two bytes a row, hence the band {1, 2}.
    uint8_t single[6] = {0, 0, 0, 0x40, 0, 0};
    Case cases[] = {
        {"all blank", {16, 3, blank, 2}, {0, 3}},
        {"one row set", {16, 3, single, 2}, {1, 2}},
        {"width 0", {0, 5, blank, 0}, {0, 5}},
        {"height 0", {16, 0, blank, 2}, {0, 0}},
        {"negative height, empty rows", {-3, -4, blank, 0}, {0, 0}},
    };
    for (const Case &c : cases) {
        Band band = choose_band(c.image, MODE_TRIM);
        EXPECT_EQ(band.first, c.band.first) << c.name;
        EXPECT_EQ(band.end, c.band.end) << c.name;
    }
}

TEST(FillMarginRow, SetsEveryPixelAndNoSpareBitInModeW)
{
    // A last byte that is only partly used keeps its high bits: width 12 leaves 4 pixels there, so
    // 0xF0. Widths 8 and 16 have no partial byte, and their last byte must stay 0xFF.
    struct Case {
        int32_t width;
        std::vector<uint8_t> row;
    } cases[] = {{1, {0x80}},         {7, {0xFE}},       {8, {0xFF}},
                 {9, {0xFF, 0x80}},   {12, {0xFF, 0xF0}}, {16, {0xFF, 0xFF}},
                 {17, {0xFF, 0xFF, 0x80}}};
    for (const Case &c : cases) {
        // The pixel pointer is null because the margin must follow from the width and bytes per
        // row alone.
        BitImage image = {c.width, 1, nullptr, bytes_per_row_of(c.width)};
        std::vector<uint8_t> row(c.row.size(), 0);
        fill_margin_row(image, MODE_WHITE, row.data());
        EXPECT_EQ(row, c.row) << "width " << c.width;
        std::vector<uint8_t> untouched(c.row.size(), 0);
        // Both modes run on the same zeroed row, so one check shows that neither sets a bit.
        fill_margin_row(image, MODE_BLACK, untouched.data());
        fill_margin_row(image, MODE_TRIM, untouched.data());
        EXPECT_EQ(untouched, std::vector<uint8_t>(c.row.size(), 0));
    }
}

TEST(CropMode, ReadsOnlyTheFirstLetter)
{
    EXPECT_EQ(crop_mode_of('B'), MODE_BLACK);
    EXPECT_EQ(crop_mode_of('b'), MODE_BLACK);
    EXPECT_EQ(crop_mode_of('W'), MODE_WHITE);
    EXPECT_EQ(crop_mode_of('w'), MODE_WHITE);
    // 'T' has no special standing: it lands in trim like every other letter here. The value is
    // printed as a number because a NUL would not show.
    for (char other : {' ', 'x', 'L', '\0', 'T'})
        EXPECT_EQ(crop_mode_of(other), MODE_TRIM) << int(other);
}

TEST(CutBand, RefusesExactlyWhenNoRowWouldRemain)
{
    // A negative n takes |n| rows off each end. {2, 7} with -2 leaves {4, 5}, one row; with -3 the
    // ends would cross. {0, 8} with -4 meets at row 4, and an empty band is refused too.
    struct Case {
        Band band;
        int32_t n;
        CutStatus status;
        Band kept;
        int32_t margin, height;
    } cases[] = {
        {{2, 7}, 0, CUT_OK, {2, 7}, 0, 5},
        {{2, 7}, -2, CUT_OK, {4, 5}, 0, 1},
        {{2, 7}, -3, CUT_OUT_OF_RANGE, {}, 0, 0},
        {{0, 8}, -3, CUT_OK, {3, 5}, 0, 2},
        {{0, 8}, -4, CUT_OUT_OF_RANGE, {}, 0, 0},
        {{3, 4}, -1, CUT_OUT_OF_RANGE, {}, 0, 0},
        {{0, 0}, -1, CUT_OUT_OF_RANGE, {}, 0, 0},
        {{0, 9999}, -4999, CUT_OK, {4999, 5000}, 0, 1},
        {{0, 9999}, -5000, CUT_OUT_OF_RANGE, {}, 0, 0},
        // |n| and 2|n| beyond int32: no wrap-around may make these pass
        {{0, 9999}, INT32_MIN, CUT_OUT_OF_RANGE, {}, 0, 0},
        {{0, 9999}, INT32_MIN + 1, CUT_OUT_OF_RANGE, {}, 0, 0},
        {{0, 9999}, -1073741824, CUT_OUT_OF_RANGE, {}, 0, 0},
        {{0, 9999}, -1073741825, CUT_OUT_OF_RANGE, {}, 0, 0},
    };
    for (const Case &c : cases) {
        Cut cut = cut_band(c.band, c.n);
        EXPECT_EQ(cut.status, c.status) << "n " << c.n;
        // For a refused cut only the status is checked; the other columns of those cases are
        // fillers.
        if (c.status != CUT_OK)
            continue;
        EXPECT_EQ(cut.band.first, c.kept.first) << "n " << c.n;
        EXPECT_EQ(cut.band.end, c.kept.end) << "n " << c.n;
        EXPECT_EQ(cut.margin_rows, c.margin) << "n " << c.n;
        EXPECT_EQ(cut.height, c.height) << "n " << c.n;
    }
}

TEST(CutBand, RefusesMarginsPastWhatAHeaderCanState)
{
    // A positive n adds n rows above and n below, so the height is the band's rows plus 2n. 9997
    // rows with n 1 reach 9999, the largest height accepted, while 9999 rows with n 1 would need
    // 10001. An empty band may still get a margin: n 3 gives 6 rows.
    struct Case {
        Band band;
        int32_t n;
        CutStatus status;
        int32_t height;
    } cases[] = {
        {{2, 7}, 1, CUT_OK, 7},
        {{0, 0}, 3, CUT_OK, 6},
        {{0, 9999}, 1, MARGIN_OUT_OF_RANGE, 0},
        {{0, 9997}, 1, CUT_OK, 9999},
        {{0, 1}, 4999, CUT_OK, 9999},
        {{0, 1}, 5000, MARGIN_OUT_OF_RANGE, 0},
        {{0, 0}, 5000, MARGIN_OUT_OF_RANGE, 0},
        {{0, 1}, INT32_MAX, MARGIN_OUT_OF_RANGE, 0},
        {{0, 1}, 1073741824, MARGIN_OUT_OF_RANGE, 0},  // 2n wraps to INT32_MIN in 32 bits
    };
    for (const Case &c : cases) {
        Cut cut = cut_band(c.band, c.n);
        EXPECT_EQ(cut.status, c.status) << "n " << c.n;
        if (c.status == CUT_OK) {
            EXPECT_EQ(cut.height, c.height) << "n " << c.n;
            // margin_rows counts one side only, whereas height includes both.
            EXPECT_EQ(cut.margin_rows, c.n);
        }
    }
}

TEST(CropPieces, PutsTheMarginRowsAroundTheBand)
{
    // One margin row of the example's two bytes is enough, as the pieces repeat it by count.
    uint8_t margin[2] = {};
    Cut cut = cut_band(Band{2, 7}, 2);
    CropPieces pieces = crop_pieces(example(), margin, cut);
    ASSERT_EQ(pieces.count, 3);
    // The pieces above and below share the same stored row and point at it without copying, so the
    // margin buffer must outlive them. Rows times repeats add up to 2 + 5 + 2 = 9, the cut's
    // height.
    for (int i : {0, 2}) {
        EXPECT_EQ(pieces.piece[i].start, margin);
        EXPECT_EQ(pieces.piece[i].rows, 1);
        EXPECT_EQ(pieces.piece[i].times, 2);
    }
    // The band starts at row 2, which is 2 * 2 = 4 bytes into the raster.
    EXPECT_EQ(pieces.piece[1].start, EXAMPLE + 4);
    EXPECT_EQ(pieces.piece[1].rows, 5);
    EXPECT_EQ(pieces.piece[1].times, 1);

    // Without a margin there is a single piece, not three with empty ones around it. The band left
    // is {4, 5}, so it starts at byte 4 * 2 = 8.
    CropPieces cut_only = crop_pieces(example(), margin, cut_band(Band{2, 7}, -2));
    ASSERT_EQ(cut_only.count, 1);
    EXPECT_EQ(cut_only.piece[0].start, EXAMPLE + 8);
    EXPECT_EQ(cut_only.piece[0].rows, 1);
    EXPECT_EQ(cut_only.piece[0].times, 1);
}

}  // namespace
