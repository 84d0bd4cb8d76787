// What the turn kernels share, for vexturn/ alone (turn.cpp and the wide
// kernels' files): the mapping between the two rasters, and the 8 x 8
// block and single-byte paths that finish what a wide kernel leaves. The
// wide kernels' own walk is turn_wide.h.
//
// The turned image is made a band of destination rows at a time. Source
// pixel column x becomes destination row x (right turn) or W - 1 - x (left
// turn), so a band is a run of source byte columns [first_byte, end_byte).
// A wide kernel goes a tile of 512 source rows at a time: it copies the
// tile's bytes of the band into a compact block, then turns one block step
// after another from there, each N source rows (a group) by 16 source
// bytes as 16 x 16 byte tiles, whose result is 128 destination rows of
// N / 8 bytes each. A strip's results for all the tile's groups are staged
// and then stored into the band, 128 rows of up to 64 bytes.
#ifndef VEXTURN_TURN_WALK_H
#define VEXTURN_TURN_WALK_H

#include <cstring>

#include "vexturn/turn.h"

// The geometry the walks share. A wide kernel turns a tile of TILE_ROWS
// source rows by TILE_BYTES source bytes, one cache line's worth of each
// row, at a time; the tile's bytes are 8 * TILE_BYTES destination rows, of
// which it gives STAGED_BYTES bytes each. Bands whose edges fall on
// BAND_ALIGN source pixels are therefore whole tiles wide.
const int64_t TILE_ROWS = 512;
const int64_t TILE_BYTES = 64;
const int64_t STAGED_BYTES = TILE_ROWS / 8;
const int64_t BAND_ALIGN = 8 * TILE_BYTES;
static_assert(TURN_BAND_ROWS % BAND_ALIGN == 0, "vexturn's bands are whole tiles wide");
static_assert(TURN_BAND_ROWS >= BAND_ALIGN, "and at least one");

// Destination bit column q (pixel x' = q) holds source row y = q on a left
// turn and y = H - 1 - q on a right turn.
struct Walk {
    const uint8_t *src;
    int64_t width, height, src_stride;  // source W, H, B
    uint8_t *dst;                       // the band: destination row `first_row` first
    int64_t dst_stride;                 // B'
    int64_t first_row, rows;            // the band's destination rows
    int right;
    int64_t whole_bytes;                // source bytes with 8 pixels: W / 8
    int64_t first_byte, end_byte;       // the band's source byte columns
};

// Compiled anew by every file that includes them, the kernels' files among
// them, each with its own instruction set: local to each, so that the
// linker never hands one file's copy, built for an instruction set the CPU
// may lack, to another's caller.
namespace {

inline const uint8_t *source_row(const Walk &walk, int64_t q)
{
    return walk.src + (walk.right ? walk.height - 1 - q : q) * walk.src_stride;
}

inline uint8_t *destination_row(const Walk &walk, int64_t x)
{
    return walk.dst + ((walk.right ? x : walk.width - 1 - x) - walk.first_row) * walk.dst_stride;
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

// The source rows of destination byte column k (bit columns 8k .. 8k+7),
// null for rows past the image, which read as zero and so keep the
// destination's spare bits clear.
inline void rows_of_column(const Walk &walk, int64_t k, const uint8_t *rows[8])
{
    int64_t present = walk.height - 8 * k < 8 ? walk.height - 8 * k : 8;
    for (int64_t i = 0; i < 8; ++i)
        rows[i] = i < present ? source_row(walk, 8 * k + i) : nullptr;
}

// One 8 x 8 block: the first `pixels` pixels of source byte column j of
// `rows` into destination byte column k, each destination byte stored
// whole. Bits past `pixels` are never read as pixels: in the last byte of
// a row they are spare.
inline void block8(const Walk &walk, const uint8_t *const rows[8], int64_t k, int64_t j, int pixels)
{
    uint8_t keep = static_cast<uint8_t>(0xFF00 >> pixels);
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i)
        x = x << 8 | (rows[i] != nullptr ? rows[i][j] & keep : 0);
    if (x != 0)
        x = transpose8(x);
    uint8_t *p = destination_row(walk, 8 * j) + k;
    ptrdiff_t step = pixel_step(walk);
    for (int c = 0; c < pixels; ++c)
        p[c * step] = static_cast<uint8_t>(x >> (56 - 8 * c));
}

// 8 x 8 blocks for destination byte columns [k_first, k_last) from source
// byte columns [first, last) of whole bytes.
inline void blocks8_in_columns(const Walk &walk, int64_t k_first, int64_t k_last, int64_t first, int64_t last)
{
    const uint8_t *rows[8];
    for (int64_t k = k_first; k < k_last; ++k) {
        rows_of_column(walk, k, rows);
        for (int64_t j = first; j < last; ++j)
            block8(walk, rows, k, j, 8);
    }
}

// The last source byte of each row when it also holds spare bits, if the
// band has it.
inline void turn_partial_column(const Walk &walk)
{
    int pixels = static_cast<int>(walk.width % 8);
    if (pixels == 0 || walk.end_byte <= walk.whole_bytes)
        return;
    const uint8_t *rows[8];
    for (int64_t k = 0; k < (walk.height + 7) / 8; ++k) {
        rows_of_column(walk, k, rows);
        block8(walk, rows, k, walk.whole_bytes, pixels);
    }
}

// Everything in the band but what a wide kernel did: all the source rows
// of bytes [first_byte, wide_end) were done by it.
inline void finish_band(const Walk &walk, int64_t wide_end)
{
    int64_t whole_end = walk.end_byte < walk.whole_bytes ? walk.end_byte : walk.whole_bytes;
    int64_t narrow_first = wide_end > walk.first_byte ? wide_end : walk.first_byte;
    if (narrow_first < whole_end)
        blocks8_in_columns(walk, 0, (walk.height + 7) / 8, narrow_first, whole_end);
    turn_partial_column(walk);
}

}  // namespace

// The kernels' functions, the rows of the table in turn.cpp, each in its
// own file, built for its instruction set; call one only where its row
// says the CPU has it. Declared for every CPU: only the table, under #if,
// says which of them this build has.
void turn_band_portable(const Walk &walk);
void turn_band_sse2(const Walk &walk);
void turn_band_avx2(const Walk &walk);
void turn_band_avx512(const Walk &walk);
void turn_band_gfni(const Walk &walk);
void turn_band_neon(const Walk &walk);

#endif
