// The band of rows that vexcrop keeps, and the pieces it writes: pure work
// on values, for vexcrop's main and for the tests and fuzzers.
#ifndef VEXCROP_CROP_H
#define VEXCROP_CROP_H

#include "bitimage/bitimage.h"
#include "bitimage/output.h"

extern const char MSG_USAGE_CROP[];
extern const char MSG_CUT_RANGE[];
extern const char MSG_MARGIN_RANGE[];

// Rows first .. end-1 of the image; 0 <= first <= end <= height.
struct Band {
    int32_t first;
    int32_t end;
};

enum CropMode { MODE_TRIM, MODE_BLACK, MODE_WHITE };

enum CutStatus { CUT_OK, CUT_OUT_OF_RANGE, MARGIN_OUT_OF_RANGE };

struct Cut {
    CutStatus status;
    Band band;            // the rows written from the input
    int32_t margin_rows;  // added above and again below the band
    int32_t height;       // of the output image
};

// 1 when any of the `count` bytes is nonzero. The tools pass whole rows, so
// a row whose only set bits are spare bits is not blank.
int row_has_set_bits(const uint8_t *row, int32_t count);

// Only the first character of the mode argument counts.
CropMode crop_mode_of(char letter);

// Trimming drops the blank rows above and below the first and last rows
// that hold a set bit; an image with none keeps every row. A negative
// height counts as an image of no rows.
Band choose_band(BitImage image, CropMode mode);

// Rows of 1 bits across the width in mode W, spare bits clear; otherwise
// the row is left as it is (zero-filled by the caller).
void fill_margin_row(BitImage image, CropMode mode, uint8_t *row);

// n < 0 cuts |n| rows from each end, n > 0 adds n margin rows at each end.
// Refused when no row would remain, or when the output would hold more rows
// than a header can state; exact for every int32 n.
Cut cut_band(Band band, int32_t n);

// What save_image writes, in order: the margin, the band, the margin again,
// or only the band where there are no margin rows.
struct CropPieces {
    Piece piece[3];
    int count;
};

// Each margin is one piece, the row `margin_row` written as many times as
// there are margin rows, so the list stays three long however wide the
// margin; save_image still sends the copies out in as few writes as ever.
CropPieces crop_pieces(BitImage image, const uint8_t *margin_row, Cut cut);

#endif
