// The Bit Image Data format: the record of one picture in memory, the codec
// of its 32-byte header and the decimal rule that the header's size fields
// and the tools' count arguments follow. Pure work on values, no files and
// no ending of the process, so every tool, test and fuzzer may use it; the
// file handling is in load.h and output.h, the failures in error.h.
#ifndef BITIMAGE_BITIMAGE_H
#define BITIMAGE_BITIMAGE_H

#include <cstdint>

// One image held in memory. Records are plain values and are copied freely;
// only `bits` refers to storage, owned by the tool that loaded the image.
struct BitImage {
    int32_t width;
    int32_t height;
    uint8_t *bits;
    int32_t bytes_per_row;  // (width + 7) >> 3, sign kept: 0 for widths -7..0
};

constexpr int HEADER_SIZE = 32;    // bytes of every header
constexpr int HEADER_LIMIT = 9999;  // the largest size a header can state

int32_t bytes_per_row_of(int32_t width);
int64_t raster_size(BitImage image);  // height * bytes_per_row, exact

// Base-10 conversion of a size field or a count argument: leading white
// space, an optional sign, digits up to the first non-digit; saturates at
// the int32 limits. Never fails.
int32_t parse_decimal(const char *text);

// 1 and the sizes set when the 32 bytes are a header, 0 and the record
// untouched when not. `bits` is never touched. A file shorter than a header
// is judged with its missing bytes as zero.
int parse_header(BitImage *image, const unsigned char raw[HEADER_SIZE]);
// NUL-terminated header text; exactly 32 characters for sizes -999..9999.
void format_header(BitImage image, char text[HEADER_SIZE + 1]);

// White space as the C locale's isspace has it, in any locale.
int is_white_space(unsigned char c);

#endif
