// Two plain forms of the quarter turn that the tests and the fuzz harness
// hold every kernel to, bit for bit: pixel by pixel, straight from the
// raster's layout, and a source byte at a time, each spread down eight
// destination rows. No tool uses them.
#ifndef TESTS_TURN_MODEL_H
#define TESTS_TURN_MODEL_H

#include <cstddef>
#include <vector>

#include "bitimage/bitimage.h"

// A picture that owns its raster, exactly height * bytes_per_row bytes
// (none for sizes of 0 or below), so that the sanitizers see any access
// past it.
struct Picture {
    int32_t width, height;
    std::vector<uint8_t> bits;
    BitImage image() { return BitImage{width, height, bits.data(), bytes_per_row_of(width)}; }
};

inline Picture blank_picture(int32_t width, int32_t height)
{
    int64_t size = static_cast<int64_t>(height) * bytes_per_row_of(width);
    return Picture{width, height, std::vector<uint8_t>(static_cast<size_t>(size > 0 ? size : 0), 0)};
}

inline int pixel(const Picture &p, int64_t x, int64_t y)
{
    return p.bits[static_cast<size_t>(y * bytes_per_row_of(p.width) + x / 8)] >> (7 - x % 8) & 1;
}

inline void set_pixel(Picture &p, int64_t x, int64_t y)
{
    p.bits[static_cast<size_t>(y * bytes_per_row_of(p.width) + x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

// Right: source pixel (x, y) to (H - 1 - y, x); left: to (y, W - 1 - x).
// Spare bits are not pixels, so they are never copied.
inline Picture model_turn(const Picture &src, bool right)
{
    Picture dst = blank_picture(src.height, src.width);
    for (int64_t y = 0; y < src.height; ++y)
        for (int64_t x = 0; x < src.width; ++x)
            if (pixel(src, x, y)) {
                if (right)
                    set_pixel(dst, src.height - 1 - y, x);
                else
                    set_pixel(dst, y, src.width - 1 - x);
            }
    return dst;
}

// ORs `column_mask` into target + k * row_step for each k < count whose bit
// 0x80 >> k is set in `source`.
inline void scatter_bits(uint8_t source, uint8_t *target, ptrdiff_t row_step, int count, uint8_t column_mask)
{
    for (int k = 0; k < count; ++k) {
        if (source & (0x80 >> k))
            target[k * row_step] |= column_mask;
    }
}

// Each source row becomes one destination column, a source byte at a time:
// right, from the bottom row up into columns from the left, each down the
// destination; left, from the top row down, each up from the last row.
// Spare bits are past each byte's count, so they are never copied.
inline Picture bytewise_turn(const Picture &src, bool right)
{
    Picture dst = blank_picture(src.height, src.width);
    int64_t src_stride = bytes_per_row_of(src.width), dst_stride = bytes_per_row_of(src.height);
    if (src.width <= 0 || src.height <= 0)
        return dst;
    ptrdiff_t step = right ? dst_stride : -dst_stride;
    uint8_t *start = right ? dst.bits.data() : dst.bits.data() + (src.width - 1) * dst_stride;
    uint8_t mask = 0x80;
    for (int64_t i = 0; i < src.height; ++i) {
        const uint8_t *row = src.bits.data() + (right ? src.height - 1 - i : i) * src_stride;
        uint8_t *p = start;
        for (int64_t b = 0, n = src.width; b < src_stride; ++b, n -= 8, p += 8 * step)
            if (row[b] != 0)
                scatter_bits(row[b], p, step, n < 8 ? static_cast<int>(n) : 8, mask);
        mask = static_cast<uint8_t>(mask >> 1);
        if (mask == 0) {
            mask = 0x80;
            ++start;
        }
    }
    return dst;
}

#endif
