// The header and the plain raster of PBM, the Netpbm family's bitmap format,
// whose raw raster is the Bit Image Data raster byte for byte.
#ifndef BITIMAGE_PBM_H
#define BITIMAGE_PBM_H

#include <cstddef>
#include <cstdint>

enum PbmStatus {
    PBM_OK,
    PBM_INCOMPLETE,  // the bytes end inside the header: more are needed
    PBM_BAD,         // `problem` says why
};

struct PbmHeader {
    PbmStatus status;
    const char *problem;    // for PBM_BAD: a sentence for the diagnostic
    int plain;              // P1 (digits) rather than P4 (packed bits)
    int64_t width, height;  // as stated, saturated at INT32_MAX
    size_t raster_offset;   // where the raster starts in the bytes given
};

extern const char PBM_IS_PGM[];
extern const char PBM_IS_PPM[];
extern const char PBM_IS_PAM[];
extern const char PBM_NOT_PBM[];
extern const char PBM_BAD_SIZE[];

// Reads a header at the start of `bytes`: "P4" or "P1", the width and the
// height as decimal numbers, separated and preceded by any white space
// and '#' comments (to the end of their line), then the one white space
// character (or comment) that ends the header. Sizes are not judged.
PbmHeader parse_pbm_header(const uint8_t *bytes, size_t size);

// A plain raster being turned into packed rows, a piece of text at a time.
struct PlainRaster {
    uint8_t *bits;          // height rows of bytes_per_row bytes, zero-filled
    int64_t width, height, bytes_per_row;
    int64_t x, y;           // the next pixel to fill
    int in_comment;
    int bad_byte;           // the byte that is no digit, or -1
};
PlainRaster start_plain_raster(uint8_t *bits, int64_t width, int64_t height);
// Takes digits from `text` until the raster is full: the count of bytes
// used. A byte that is neither '0', '1', white space nor part of a comment
// stops it and is kept in `bad_byte`.
size_t decode_plain_raster(PlainRaster *raster, const uint8_t *text, size_t size);
inline int plain_raster_full(const PlainRaster &raster)
{
    return raster.y >= raster.height;
}

// Clears the bits past the width in the last byte of every row.
void clear_spare_bits(uint8_t *bits, int64_t width, int64_t height);

#endif
