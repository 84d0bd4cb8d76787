// Any 32 bytes through the header reader; any text through the decimal
// rule, checked against the C library's conversion.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bitimage/bitimage.h"
#include "fuzz/require.h"

namespace {

// strtoll stops at its own limits for a number too long for it, so the two tests still bring it to
// the right 32-bit end: 99999999999 gives INT32_MAX. Text that starts with no number gives 0.
int32_t reference_decimal(const char *text)
{
    errno = 0;
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Input shorter than a header is padded with zero bytes, so the reader gets a full record
    // whatever the size.
    unsigned char raw[HEADER_SIZE] = {};
    std::memcpy(raw, data, size < HEADER_SIZE ? size : HEADER_SIZE);
    // Three different marks, so that a refusal that had overwritten or swapped the fields would
    // show in the last branch.
    BitImage image = {-1, -2, nullptr, -3};
    if (parse_header(&image, raw)) {
        // Four characters hold at most 9999 and, with a minus sign, at least -999.
        require(image.width >= -999 && image.width <= 9999, "a 4-character width field");
        require(image.height >= -999 && image.height <= 9999, "a 4-character height field");
        require(image.bytes_per_row == bytes_per_row_of(image.width), "bytes_per_row follows the width");
        char text[HEADER_SIZE + 1];
        format_header(image, text);
        require(std::strlen(text) == HEADER_SIZE, "a written header is 32 bytes");
        BitImage again = {0, 0, nullptr, 0};
        // Only the sizes must survive the round trip; the text is not compared with the input's
        // own bytes.
        require(parse_header(&again, reinterpret_cast<const unsigned char *>(text)) == 1, "written header parses");
        require(again.width == image.width && again.height == image.height, "sizes survive writing");
    } else {
        require(image.width == -1 && image.height == -2 && image.bytes_per_row == -3, "refusal leaves the record");
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // up to the first NUL, as a C string argument would be
    require(parse_decimal(text.c_str()) == reference_decimal(text.c_str()), "decimal rule matches strtoll");
    return 0;
}
