// The header and the plain raster of PBM, the Netpbm family's bitmap format,
// whose raw raster is the Bit Image Data raster byte for byte; grey PGM and
// PAM images of maxval 1, which pamtopnm makes exact PBM images of; and the
// black-and-white kinds of PAM, its general format, which pamthreshold
// writes: without an alpha channel, and with one, which is dropped.
// Pure work on bytes, no files and no ending of the process: for the
// converters (convert.h) and their tests and fuzzers. A refusal is a
// PbmStatus that says why, in the words of pbm_refusal_text.
#ifndef BITIMAGE_PBM_H
#define BITIMAGE_PBM_H

#include <cstddef>
#include <cstdint>

enum PbmStatus : int {
    PBM_OK,
    PBM_INCOMPLETE,  // the bytes end inside the header: more are needed
    // The refusals. A kind of picture that is refused names a way in
    // through Netpbm's tools; one of maxval 1 (bilevel) a way that keeps
    // its pixels as they are, where a threshold picked from the picture
    // could turn them all white.
    PBM_IS_PGM,         // grey, of a maxval above 1
    PBM_IS_PPM,
    PBM_IS_BILEVEL_PPM,
    PBM_IS_GREY_PAM,
    PBM_IS_COLOUR_PAM,
    PBM_IS_BILEVEL_COLOUR_PAM,
    PBM_IS_ALPHA_PAM,   // grey or colour with an alpha channel
    PBM_IS_BILEVEL_ALPHA_PAM,
    PBM_IS_OTHER_PAM,   // a PAM of no kind that Netpbm's converters know
    PBM_IS_BILEVEL_OTHER_PAM,
    PBM_NOT_PBM,        // no magic number of the family, or one glued to more
    PBM_BAD_SIZE,       // a width or height that is no decimal number
    PBM_BAD_MAXVAL,     // a PGM maxval that is no number from 1 to 65535
    PBM_BAD_PAM,        // a PAM header without its lines, or with others
    PBM_BAD_PAM_RANGE,  // a PAM DEPTH or MAXVAL that Netpbm refuses to read
    PBM_BAD_PAM_KIND,   // a PAM tuple type that Netpbm refuses at that DEPTH or MAXVAL
    PBM_EMPTY_TUPLE,    // a TUPLTYPE line that names no type
    PBM_TOO_WIDE,       // a width past 32 bits
    PBM_TOO_HIGH,       // a height past 32 bits
};

inline int pbm_refused(PbmStatus status)
{
    return status != PBM_OK && status != PBM_INCOMPLETE;
}

// Why a header is refused, as Netpbm's converters say it: what the input
// is and, for a picture of another kind, how to bring it in. Static text.
const char *pbm_refusal_text(PbmStatus refusal);

enum PbmRaster : int {
    PBM_RAW,         // P4: packed bits, 1 black
    PBM_PLAIN,       // P1: the digits 0 and 1, 1 black
    PBM_PAM,         // P7 of one plane: a byte a pixel, 0 black, 1 white
    PBM_PAM_ALPHA,   // P7 of two planes: that byte, then one dropped (alpha)
    PBM_GREY,        // P5 of maxval 1: a byte a pixel, 0 black, 1 white
    PBM_PLAIN_GREY,  // P2 of maxval 1: decimal numbers 0 (black) and 1
};

// The raster's name in a diagnostic ("plain", "PAM", ...). Static text.
const char *pbm_raster_name(PbmRaster raster);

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
    char magic;        // the digit after 'P'
    int in_comment;
    int64_t number;    // the number being read, saturated past 32 bits
    int64_t maxval;    // PGM and PAM
    // PAM: the label of the line, the fields seen and the tuple type, kept
    // to as many bytes as the longest one taken needs. The tuple's lengths
    // stop at sizeof tuple, which stands for any type too long to be taken.
    char label[9];
    int label_length;
    int field;         // the number field of the line
    int64_t depth;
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
// width and the height as decimal numbers ("P5", "P2", "P6" and "P3" a
// maxval after them), separated and preceded by white space (blank, TAB,
// CR and LF, as the format's page has it) and '#' comments (to the end of
// their line), then the one white space character (or comment) that ends
// the header; or "P7" and the lines of a PAM header up to ENDHDR. Sizes
// are not judged.
PbmHeader parse_pbm_header(const uint8_t *bytes, size_t size);

// A raster of any kind but raw PBM being turned into packed rows, a piece
// at a time.
struct PlainRaster {
    uint8_t *bits;          // height rows of bytes_per_row bytes, zero-filled
    int64_t width, height, bytes_per_row;
    PbmRaster kind;
    int64_t x, y;           // the next pixel to fill
    int in_comment;
    int bad_byte;           // the byte that is no digit (or sample), or -1
    int depth;              // samples a pixel, the first the one kept
    int sample;             // the sample of pixel x that comes next
    int in_number;          // plain PGM: digits of a number have been read
    int number;             // plain PGM: its value so far, 0 or 1
};
PlainRaster start_raster(uint8_t *bits, int64_t width, int64_t height, PbmRaster kind);
// Takes bytes from `bytes` until the raster is full: the count used.
//   plain PBM: the digits '0' and '1', white space and comments between;
//   plain PGM: decimal numbers of the value 0 or 1, each ended by white
//     space or a comment, as Netpbm reads them;
//   PAM and raw PGM: samples of one byte, 0 (black, a set bit) and 1
//     (white), each pixel's second sample, where it has one, checked as
//     Netpbm checks it and dropped.
// A byte that breaks these rules stops it and is kept in `bad_byte`.
size_t decode_raster(PlainRaster *raster, const uint8_t *bytes, size_t size);
// Every pixel read, and the comment that may end the last number of plain
// PGM read too.
inline int plain_raster_full(const PlainRaster &raster)
{
    return raster.y >= raster.height && !raster.in_comment;
}

// The white space of a PBM or PGM header and plain raster, as the format's
// page and Netpbm's reader have it: blank, TAB, CR and LF, no vertical tab
// or form feed. PAM's header lines are read as Netpbm reads them, with
// isspace.
int is_pnm_space(uint8_t c);

// Netpbm's white space between the images of a stream (that of the C
// locale's isspace): a plain raster may end in any amount of it, and the
// next image starts after it.
int is_space_between_images(uint8_t c);

// Clears the bits past the width in the last byte of every row.
void clear_spare_bits(uint8_t *bits, int64_t width, int64_t height);

// Plain PBM text of one packed row as Netpbm writes it: a digit a pixel,
// a line end after every 70 digits and at the end of the row. `text` holds
// plain_row_length(width) bytes; the count written.
int64_t plain_row_length(int64_t width);
int64_t format_plain_row(const uint8_t *row, int64_t width, char *text);

#endif
