// The Bit Image Data format and the file handling that vexcrop and vexturn share.
#ifndef BITIMAGE_BITIMAGE_H
#define BITIMAGE_BITIMAGE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
// untouched when not. `bits` is never touched.
int parse_header(BitImage *image, const unsigned char raw[HEADER_SIZE]);
// Reads 32 bytes; a short file is judged with its missing bytes as zero.
int read_header(BitImage *image, FILE *stream);
// NUL-terminated header text; exactly 32 characters for sizes -999..9999.
void format_header(BitImage image, char text[HEADER_SIZE + 1]);
// 1 when all 32 bytes reached the stream.
int write_header(BitImage image, FILE *stream);

// The argument as it is when it holds a period anywhere, else with ".bid".
std::string add_default_extension(const char *argument);

// Storage for rasters. Allocated blocks are zero-filled; large ones sit on
// 2 MiB boundaries and ask for transparent huge pages, which spares
// thousands of page faults on a 9999 x 9999 image. A negative size is
// refused (nullptr). A large input raster may instead be the input file
// mapped read-only (`mapping` set), which spares zeroing and copying it.
struct Buffer {
    uint8_t *bytes;
    int64_t size;
    void *mapping;
    int64_t mapping_length;
};
Buffer allocate_buffer(int64_t size);
void release_buffer(Buffer buffer);

// The working buffer each tool has allocated next to the raster.
enum WorkBuffer {
    WORK_MARGIN_ROW,     // vexcrop: one row of the image
    WORK_TURNED_RASTER,  // vexturn: the raster of the image turned a quarter
};
BitImage turned_record(BitImage source);  // sizes exchanged, bits null
int64_t work_buffer_size(WorkBuffer rule, BitImage image);

// A run of whole rows of the image being written, taken from `start`.
struct Piece {
    const uint8_t *start;
    int32_t rows;
};

// Diagnostics. "%s" stands for the file name where a text has one.
extern const char MSG_NOT_FOUND[];
extern const char MSG_NOT_BIT_IMAGE[];
extern const char MSG_NO_MEMORY[];
extern const char MSG_CANNOT_READ[];
extern const char MSG_CANNOT_CREATE[];
extern const char MSG_CANNOT_WRITE[];

// Reads the whole image. On success returns nullptr with `image` filled,
// its bits in `raster` (read-only), and `work` allocated; on failure
// returns the diagnostic, with the input closed and nothing left allocated.
const char *load_image(const std::string &name, BitImage *image, WorkBuffer rule, Buffer *raster, Buffer *work);

// Writes the header of `header` and then the pieces, in order, so that the
// file of that name holds either what it held before or the whole new
// image. Returns nullptr, or the diagnostic for the output name; a failure
// leaves the output as it was and no temporary file behind. `tool` names
// the temporary file (".tool-XXXXXX" in the output's folder).
const char *save_image(const std::string &name, BitImage header, const std::vector<Piece> &pieces,
                       const char *tool);

// Prints the diagnostic, with `name` in place of its "%s", as one write to
// the standard error stream, releases the buffers and exits with status 1.
[[noreturn]] void fail(const char *text, const std::string &name, Buffer first = Buffer{},
                       Buffer second = Buffer{});

#endif
