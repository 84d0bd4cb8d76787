// What the turn kernels share: the mapping between the two rasters, and the
// 8 x 8 block and single-byte paths that finish what a wide kernel leaves.
#ifndef VEXTURN_TURN_WALK_H
#define VEXTURN_TURN_WALK_H

#include <cstring>

#include "vexturn/rotate.h"

// Destination bit column q (pixel x' = q) holds source row y = q on a left
// turn and y = H - 1 - q on a right turn; source pixel column x lands in
// destination row W - 1 - x on a left turn and row x on a right turn.
struct Walk {
    const uint8_t *src;
    int64_t width, height, src_stride;  // source W, H, B
    uint8_t *dst;
    int64_t dst_stride;                 // B'
    int right;
    int64_t whole_bytes;                // source bytes with 8 pixels: W / 8
};

inline Walk make_walk(BitImage dst, BitImage src, char direction)
{
    Walk walk;
    walk.src = src.bits;
    walk.width = src.width;
    walk.height = src.height;
    walk.src_stride = src.bytes_per_row;
    walk.dst = dst.bits;
    walk.dst_stride = dst.bytes_per_row;
    walk.right = direction == 'R' || direction == 'r';
    walk.whole_bytes = src.width / 8;
    return walk;
}

inline const uint8_t *source_row(const Walk &walk, int64_t q)
{
    return walk.src + (walk.right ? walk.height - 1 - q : q) * walk.src_stride;
}

inline uint8_t *destination_row(const Walk &walk, int64_t x)
{
    return walk.dst + (walk.right ? x : walk.width - 1 - x) * walk.dst_stride;
}

// From one destination row to the row of the next source pixel.
inline ptrdiff_t pixel_step(const Walk &walk)
{
    return walk.right ? walk.dst_stride : -walk.dst_stride;
}

inline uint64_t transpose8(uint64_t x)
{
    // Bit 8a + b moves to bit 8b + a: byte = source row, bit = pixel before;
    // byte = pixel, bit = source row after.
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// Destination byte column k (bit columns 8k .. 8k+7) from source byte
// columns [first, last). Source rows past the image read as zero, which
// keeps the destination's spare bits clear.
inline void turn_blocks8(const Walk &walk, int64_t k, int64_t first, int64_t last)
{
    const uint8_t *rows[8];
    int64_t present = walk.height - 8 * k < 8 ? walk.height - 8 * k : 8;
    for (int64_t i = 0; i < 8; ++i)
        rows[i] = i < present ? source_row(walk, 8 * k + i) : nullptr;
    ptrdiff_t step = pixel_step(walk);
    for (int64_t j = first; j < last; ++j) {
        uint64_t x = 0;
        for (int i = 0; i < 8; ++i)
            x = x << 8 | (rows[i] != nullptr ? rows[i][j] : 0);
        if (x == 0)
            continue;  // a blank block leaves the zero destination as it is
        x = transpose8(x);
        uint8_t *p = destination_row(walk, 8 * j) + k;
        for (int c = 0; c < 8; ++c)
            p[c * step] |= static_cast<uint8_t>(x >> (56 - 8 * c));
    }
}

// Destination byte columns for bit columns [q_first, q_last), q_first a
// multiple of 8, over source byte columns [first, whole_bytes).
inline void turn_rows8(const Walk &walk, int64_t q_first, int64_t q_last, int64_t first)
{
    for (int64_t q = q_first; q < q_last; q += 8)
        turn_blocks8(walk, q / 8, first, walk.whole_bytes);
}

// The last source byte of each row when it also holds spare bits: its
// pixels go the bytewise way, so the spare bits are never read as pixels.
inline void turn_partial_column(const Walk &walk)
{
    int count = static_cast<int>(walk.width % 8);
    if (count == 0)
        return;
    uint8_t *column = destination_row(walk, 8 * walk.whole_bytes);
    ptrdiff_t step = pixel_step(walk);
    for (int64_t y = 0; y < walk.height; ++y) {
        uint8_t byte = walk.src[y * walk.src_stride + walk.whole_bytes];
        if (byte == 0)
            continue;
        int64_t q = walk.right ? walk.height - 1 - y : y;
        scatter_bits(byte, column + q / 8, step, count, static_cast<uint8_t>(0x80 >> (q % 8)));
    }
}

void rotate_sse2(const Walk &walk);
void rotate_avx2(const Walk &walk);
void rotate_avx512(const Walk &walk);
int cpu_has_sse2();
int cpu_has_avx2();
int cpu_has_avx512();

#endif
