// The quarter turn pixel by pixel, straight from the raster's layout: the
// reference that the tests and the fuzz harness hold every kernel to, bit
// for bit. No tool uses it.
#ifndef VEXTURN_TURN_MODEL_H
#define VEXTURN_TURN_MODEL_H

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

#endif
