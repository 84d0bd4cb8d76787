// The header and the plain raster of PBM, the Netpbm family's bitmap format,
// whose raw raster is the Bit Image Data raster byte for byte, and the
// black-and-white kinds of PAM, its general format, which pamthreshold
// writes: without an alpha channel, and with one, which is dropped.
// Pure work on bytes, no files and no ending of the process: for the
// converters (convert.h) and their tests and fuzzers. A refusal is a
// PbmStatus that says why; its words are in error.cpp, with the others.
#ifndef BITIMAGE_PBM_H
#define BITIMAGE_PBM_H

#include <cstddef>
#include <cstdint>

enum PbmStatus : int {
    PBM_OK,
    PBM_INCOMPLETE,  // the bytes end inside the header: more are needed
    // The refusals; error.cpp words them.
    PBM_IS_PGM,
    PBM_IS_PPM,
    PBM_IS_GREY_PAM,
    PBM_IS_COLOUR_PAM,
    PBM_IS_ALPHA_PAM,   // grey or colour with an alpha channel
    PBM_IS_OTHER_PAM,   // a PAM of no kind that Netpbm's converters know
    PBM_NOT_PBM,        // no magic number of the family, or one glued to more
    PBM_BAD_SIZE,       // a width or height that is no decimal number
    PBM_BAD_PAM,        // a PAM header without its lines, or with others
    PBM_EMPTY_TUPLE,    // a TUPLTYPE line that names no type
    PBM_TOO_WIDE,       // a width past 32 bits
    PBM_TOO_HIGH,       // a height past 32 bits
};

inline int pbm_refused(PbmStatus status)
{
    return status != PBM_OK && status != PBM_INCOMPLETE;
}

enum PbmRaster : int {
    PBM_RAW,    // P4: packed bits, 1 black
    PBM_PLAIN,  // P1: the digits 0 and 1, 1 black
    PBM_PAM,    // P7 BLACKANDWHITE: a byte a pixel, 0 black, 1 white
    PBM_PAM_ALPHA,  // P7 BLACKANDWHITE_ALPHA: that byte, then one of alpha
};

struct PbmHeader {
    PbmStatus status;
    PbmRaster raster;
    int64_t width, height;  // as stated; one past INT32_MAX is refused
    size_t raster_offset;   // where the raster starts in the bytes given
};

// A header read a piece at a time, in one pass over its bytes: white space
// and comments are stepped over, never kept, and no count grows past what
// it needs to tell, so a header of any length takes constant memory.
struct PbmHeaderReader {
    PbmHeader header;  // status PBM_INCOMPLETE until the header ends
    int step;          // where in the header the next byte falls
    int in_comment;
    int64_t number;    // the number being read, saturated
    // PAM: the label of the line, the fields seen and the tuple type, kept
    // to as many bytes as the longest one taken needs. The tuple's lengths
    // stop at sizeof tuple, which stands for any type too long to be taken.
    char label[9];
    int label_length;
    int field;         // the number field of the line
    int64_t depth, maxval;
    unsigned seen;
    char tuple[24];
    int tuple_length, tuple_kept;
};
PbmHeaderReader start_pbm_header();
// Takes bytes from the front of `bytes` until the header ends or is refused,
// or the bytes run out: the count taken. The raster of a PBM_OK header
// starts right after them.
size_t read_pbm_header(PbmHeaderReader *reader, const uint8_t *bytes, size_t size);

// Reads a header at the start of `bytes`, given whole: "P4" or "P1", the
// width and the height as decimal numbers, separated and preceded by any
// white space and '#' comments (to the end of their line), then the one
// white space character (or comment) that ends the header; or "P7" and the
// lines of a PAM header up to ENDHDR. Sizes are not judged.
PbmHeader parse_pbm_header(const uint8_t *bytes, size_t size);

// A plain or PAM raster being turned into packed rows, a piece at a time.
struct PlainRaster {
    uint8_t *bits;          // height rows of bytes_per_row bytes, zero-filled
    int64_t width, height, bytes_per_row;
    int64_t x, y;           // the next pixel to fill
    int in_comment;
    int bad_byte;           // the byte that is no digit (or sample), or -1
    int depth;              // PAM: samples a pixel, the first the one kept
    int sample;             // PAM: the sample of pixel x that comes next
};
PlainRaster start_plain_raster(uint8_t *bits, int64_t width, int64_t height);
// The same for a PAM raster of `kind`, PBM_PAM or PBM_PAM_ALPHA.
PlainRaster start_pam_raster(uint8_t *bits, int64_t width, int64_t height, PbmRaster kind);
// Takes digits from `text` until the raster is full: the count of bytes
// used. A byte that is neither '0', '1', white space nor part of a comment
// stops it and is kept in `bad_byte`.
size_t decode_plain_raster(PlainRaster *raster, const uint8_t *text, size_t size);
// The same for the samples of a black-and-white PAM raster, bytes 0
// (black, a set bit) and 1 (white), each pixel's alpha sample, where it
// has one, checked as Netpbm checks it and dropped; any other byte stops
// it.
size_t decode_pam_raster(PlainRaster *raster, const uint8_t *samples, size_t size);
inline int plain_raster_full(const PlainRaster &raster)
{
    return raster.y >= raster.height;
}

// Clears the bits past the width in the last byte of every row.
void clear_spare_bits(uint8_t *bits, int64_t width, int64_t height);

// Plain PBM text of one packed row as Netpbm writes it: a digit a pixel,
// a line end after every 70 digits and at the end of the row. `text` holds
// plain_row_length(width) bytes; the count written.
int64_t plain_row_length(int64_t width);
int64_t format_plain_row(const uint8_t *row, int64_t width, char *text);

#endif
