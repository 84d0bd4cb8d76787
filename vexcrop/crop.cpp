// The pure work of vexcrop (crop.h).
#include "vexcrop/crop.h"

#include <cstring>

// Works out which rows of a picture are kept and what is written around them, without doing any
// input or output itself. The mode letter picks how choose_band finds the band, cut_band then
// shrinks that band or adds margins, and crop_pieces turns the result into a write list.
// fill_margin_row must have filled the margin row before the pieces are written, because they
// point at it and at the image's bits without copying either.
const char MSG_USAGE_CROP[] = "usage: vexcrop infile outfile [n] [B/W]";
const char MSG_CUT_RANGE[] = "out of cutting range ..";
const char MSG_MARGIN_RANGE[] = "out of margin range ..";

int row_has_set_bits(const uint8_t *row, int32_t count)
{
    // Blank pictures are tested whole, so 64 bytes a step as eight words,
    // then the bytes that remain.
    int32_t i = 0;
    for (; i + 64 <= count; i += 64) {
        uint64_t any = 0;
        for (int k = 0; k < 8; ++k) {
            uint64_t word;
            // memcpy lets the row start at any address, with no alignment needed.
            std::memcpy(&word, row + i + 8 * k, sizeof word);
            any |= word;
        }
        if (any != 0)
            return 1;
    }
    for (; i < count; ++i) {
        if (row[i] != 0)
            return 1;
    }
    return 0;
}

CropMode crop_mode_of(char letter)
{
    if (letter == 'B' || letter == 'b')
        return MODE_BLACK;
    if (letter == 'W' || letter == 'w')
        return MODE_WHITE;
    return MODE_TRIM;
}

Band choose_band(BitImage image, CropMode mode)
{
    int32_t rows = image.height > 0 ? image.height : 0;
    Band band = {0, rows};
    if (mode != MODE_TRIM)
        return band;
    const uint8_t *bits = image.bits;
    // 64 bits wide, so that row times stride cannot overflow an int32 in a large image.
    int64_t stride = image.bytes_per_row;
    int32_t top = 0;
    while (top < rows && !row_has_set_bits(bits + top * stride, image.bytes_per_row))
        ++top;
    // Also taken when there are no rows, before bottom could become -1.
    if (top == rows)
        return band;  // nothing set: nothing trimmed
    int32_t bottom = rows - 1;
    // Row top is known to hold a set bit, so the band keeps at least that row: set bits in rows 2
    // and 6 alone give {2, 7}.
    while (bottom > top && !row_has_set_bits(bits + bottom * stride, image.bytes_per_row))
        --bottom;
    band.first = top;
    band.end = bottom + 1;
    return band;
}

void fill_margin_row(BitImage image, CropMode mode, uint8_t *row)
{
    if (mode != MODE_WHITE)
        return;
    for (int32_t i = 0; i < image.bytes_per_row; ++i) {
        int64_t remaining = static_cast<int64_t>(image.width) - 8 * static_cast<int64_t>(i);
        // The shift leaves the leading pixels set in the low byte: 3 remaining gives 0x1FE0,
        // stored as 0xE0.
        row[i] = remaining >= 8 ? 0xFF : static_cast<uint8_t>(0xFF00 >> remaining);
    }
}

Cut cut_band(Band band, int32_t n)
{
    // All in 64 bits: |INT32_MIN| and 2 * INT32_MAX do not fit in an int32.
    int64_t rows = static_cast<int64_t>(band.end) - band.first;
    Cut cut = {CUT_OK, band, 0, static_cast<int32_t>(rows)};
    if (n < 0) {
        int64_t m = -static_cast<int64_t>(n);
        // Equality is refused too: n = -3 leaves one row of 7 but none of 6.
        if (2 * m >= rows) {
            cut.status = CUT_OUT_OF_RANGE;
            return cut;
        }
        cut.band.first = static_cast<int32_t>(band.first + m);
        cut.band.end = static_cast<int32_t>(band.end - m);
        cut.height = static_cast<int32_t>(rows - 2 * m);
    } else if (n > 0) {
        int64_t total = rows + 2 * static_cast<int64_t>(n);
        if (total > HEADER_LIMIT) {
            cut.status = MARGIN_OUT_OF_RANGE;
            return cut;
        }
        cut.margin_rows = n;
        cut.height = static_cast<int32_t>(total);
    }
    return cut;
}

CropPieces crop_pieces(BitImage image, const uint8_t *margin_row, Cut cut)
{
    CropPieces pieces = {};
    Piece margin = {margin_row, 1, cut.margin_rows};
    if (cut.margin_rows > 0)
        pieces.piece[pieces.count++] = margin;
    // The offset is widened before multiplying; the band is contiguous rows written once, whereas
    // the margin is one row repeated.
    pieces.piece[pieces.count++] = Piece{image.bits + static_cast<int64_t>(cut.band.first) * image.bytes_per_row,
                                         cut.band.end - cut.band.first, 1};
    if (cut.margin_rows > 0)
        pieces.piece[pieces.count++] = margin;
    return pieces;
}
