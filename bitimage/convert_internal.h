// The converters' own steps, which the two conversions share: the failures
// they make, what a regular input holds and whether it changed, and rows
// streamed from the input to the output a band at a time. Only the
// converters' files of the library include this (convert.cpp,
// pbm_to_bid.cpp, bid_to_pbm.cpp); a tool goes through convert.h.
#ifndef BITIMAGE_CONVERT_INTERNAL_H
#define BITIMAGE_CONVERT_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "bitimage/bitimage.h"
#include "bitimage/convert.h"
#include "bitimage/error.h"
#include "bitimage/output.h"

// A failure of `error` that names the input.
Failure input_failure(BidError error, const ConverterInput &input);
// A read of the input that failed with `system_error` (an errno).
Failure read_failure(const ConverterInput &input, int system_error);
// The write that failed on `out`: the errno of the write, or "changed"
// where its bytes were found unreadable.
Failure output_failure(const Output &out, const ConverterInput &input);

// A regular input whose size, times or identity differ from when it was
// taken: what was read of it may be a mix of old and new.
int changed_since_taken(const ConverterInput &input);
// The bytes of a regular input from where the descriptor stands to its end,
// as it was when taken; -1 when it cannot be told.
int64_t bytes_left(const ConverterInput &input);

// Reads the rows of `image`'s raster from where the input stands, a band
// of a megabyte or two at a time, and writes each after what the output
// holds: packed with the spare bits cleared, or with `plain` as plain PBM.
// The first `expected` bytes must all be read (a regular file that holds
// them), else the file changed while it was read; past them a raster that
// ends early reads as zero bytes. The input is left after the raster.
Failure send_rows(ConverterInput *input, BitImage image, int64_t expected, int plain, Output *out);

#endif
