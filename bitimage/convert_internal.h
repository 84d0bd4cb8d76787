// The converters' own steps, which the two conversions share: the failures
// they make, what a regular input holds and whether it changed, and rows
// sent straight from a mapping of the input. Only the converters' files
// of the library include this (convert.cpp, pbm_to_bid.cpp,
// bid_to_pbm.cpp); a tool goes through convert.h.
#ifndef BITIMAGE_CONVERT_INTERNAL_H
#define BITIMAGE_CONVERT_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "bitimage/bitimage.h"
#include "bitimage/convert.h"
#include "bitimage/error.h"
#include "bitimage/output.h"

// A failure of `error` with no details, and one that names the input.
Failure failure_of(BidError error);
Failure input_failure(BidError error, const ConverterInput &input);
// A read of the input that failed with `system_error` (an errno).
Failure read_failure(const ConverterInput &input, int system_error);
// The write that failed on `out`: "changed" when its bytes came from a
// mapping of the input that lost its pages, else the errno of the write.
Failure output_failure(const Output &out, const ConverterInput &input);

// A regular input whose size, times or identity differ from when it was
// taken: what was read of it may be a mix of old and new.
int changed_since_taken(const ConverterInput &input);
// The bytes of a regular input from where the descriptor stands to its end,
// as it was when taken; -1 when it cannot be told.
int64_t bytes_left(const ConverterInput &input);

// Rows of a raster in a regular file, mapped rather than read: the kernel
// then copies them once, from the file's pages to the output, where a read
// into a buffer copies them twice, and a file of 12 MB converts about 10%
// faster. A mapping whose file is cut short raises SIGBUS at the next
// touch of a lost page (run_converter ends the run then); a write from it
// fails with EFAULT.
struct MappedRows {
    void *mapping;  // null when the file could not be mapped
    size_t length;
    const uint8_t *rows;
};
// `size` bytes from `start` of the file; release them with munmap.
MappedRows map_rows(int fd, int64_t start, int64_t size);
// Writes the first `rows` rows of the mapping after what the output holds,
// with their spare bits cleared.
Failure send_mapped_rows(const MappedRows &mapped, const ConverterInput &input, BitImage image, int64_t rows,
                         Output *out);

#endif
