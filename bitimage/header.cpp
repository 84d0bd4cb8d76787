// The header codec and the decimal rule (bitimage.h): pure work on values,
// which every tool, test and fuzzer may call; the reading and writing of
// files that use it are load.cpp's and output.cpp's.
#include "bitimage/bitimage.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

const char MAGIC[] = "Bit Image Data     \r\n";  // offsets 10..30, then the NUL at 31

}  // namespace

int is_white_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t bytes_per_row_of(int32_t width)
{
    // Arithmetic shift keeps the sign, so -8..-15 give -1 as the format wants;
    // done in 64 bits so that width near INT32_MAX cannot overflow.
    return static_cast<int32_t>((static_cast<int64_t>(width) + 7) >> 3);
}

int64_t raster_size(BitImage image)
{
    return static_cast<int64_t>(image.height) * image.bytes_per_row;
}

int32_t parse_decimal(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (is_white_space(*p))
        ++p;
    int negative = 0;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulate the magnitude and stop growing once it is past every int32,
    // so that any run of digits saturates instead of overflowing.
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (magnitude <= static_cast<int64_t>(INT32_MAX) + 1)
            magnitude = magnitude * 10 + (*p - '0');
    }
    if (negative)
        return magnitude > static_cast<int64_t>(INT32_MAX) ? INT32_MIN : static_cast<int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

int parse_header(BitImage *image, const unsigned char raw[HEADER_SIZE])
{
    // A bounded copy clears everything after the first NUL, so a NUL among
    // bytes 0..9 spoils the magic text and the header is refused.
    char work[HEADER_SIZE];
    size_t i = 0;
    for (; i < HEADER_SIZE && raw[i] != 0; ++i)
        work[i] = static_cast<char>(raw[i]);
    for (; i < HEADER_SIZE; ++i)
        work[i] = 0;
    work[31] = 0;  // byte 31 is never judged
    if (std::memcmp(work + 10, MAGIC, sizeof MAGIC) != 0)
        return 0;
    work[4] = 0;
    work[9] = 0;
    image->width = parse_decimal(work);
    image->height = parse_decimal(work + 5);
    image->bytes_per_row = bytes_per_row_of(image->width);
    return 1;
}

void format_header(BitImage image, char text[HEADER_SIZE + 1])
{
    std::snprintf(text, HEADER_SIZE + 1, "%4dx%4d Bit Image Data     \r\n\x1a", image.width, image.height);
}
