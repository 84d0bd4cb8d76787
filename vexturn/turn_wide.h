// The wide kernels' walk, written once for every kernel that goes a tile of
// source rows at a time, and the bit block that most of them turn the tile
// with: for the kernels' own files alone. Each file is compiled for its
// own instruction set (CMakeLists.txt), so everything here is local to the
// file that includes it: nothing compiled for one instruction set may
// reach a caller that runs on a CPU without it.
#ifndef VEXTURN_TURN_WIDE_H
#define VEXTURN_TURN_WIDE_H

#include "vexturn/turn_walk.h"

namespace {

// Groups go a tile of 512 source rows at a time. The tile's bytes of the
// band are first gathered into a block on the stack in one pass down the
// rows that asks for each row early (into L2 128 rows ahead, and from
// there into L1 16 rows ahead): walking the source's rows with a stride of
// a whole row is what costs, and the gathered block stays in L1 for the
// strips that follow. It is laid out strip by strip, each group's rows in
// the order its block loads them, so that every vector of a group is one
// aligned load.
// The tiles of a band wider than 64 bytes go across before they go down:
// the tiles side by side read the same rows, so each row's page is still
// in the TLB, and the cache line two tiles share still in cache, when the
// next tile reads them. Walked down first, every tile would take a page
// walk for every few rows.
// Within a tile a strip of 16 source bytes goes at a time across all its
// groups, into a staging block of 8 KiB, copied out to its 128 destination
// rows when the strip is done: stored straight into the band, the strip's
// rows would alias in L1 wherever the band's stride is a multiple of 512
// bytes (4096 or 8192 pixels a side), and each small store would miss.
const int64_t STRIP_SIZE = TILE_ROWS * 16;
static_assert(TILE_BYTES == 64, "gather64 copies a row's bytes of a tile as four strips");
const int64_t ROWS_AHEAD = 128;
const int64_t ROWS_NEAR = 16;

inline void copy16(uint8_t *to, const uint8_t *from)
{
    std::memcpy(to, from, 16);
}

// The strips of the source bytes [from, to), which are 16 or more: 16
// bytes each, the last one overlapping the one before when the width is
// no multiple of 16, so that no byte past `to` is read.
inline int64_t strip_count(int64_t from, int64_t to)
{
    return (to - from + 15) / 16;
}

inline int64_t strip_offset(int64_t from, int64_t to, int64_t i)
{
    return 16 * i < to - from - 16 ? 16 * i : to - from - 16;
}

// Source rows [q_first, q_end), whole groups of them, of the band's bytes
// [from, to) into `tile`, in the order of q whichever way the turn goes.
// A group of a strip is ROWS rows of 16 bytes, as LANES lanes of
// LANE_ROWS rows each: its vector p holds, in lane l, row
// LANE_ROWS * l + lane_row(p) of the group. Rows past the image, in the
// last group, are zeros.
template <typename Block>
inline void gather_tile(const Walk &walk, int64_t q_first, int64_t q_end, int64_t from, int64_t to, uint8_t *tile)
{
    const int lanes = Block::ROWS / Block::LANE_ROWS;
    int64_t strips = strip_count(from, to);
    bool whole = to - from == TILE_BYTES;
    ptrdiff_t step = walk.right ? -walk.src_stride : walk.src_stride;
    // The rows' first and last bytes ROWS_AHEAD and ROWS_NEAR rows on.
    ptrdiff_t ahead = ROWS_AHEAD * step, near = ROWS_NEAR * step, last = (to - from) - 1;
    const uint8_t *row = source_row(walk, q_first) + from;
    // Counted from q_first: the rows the image has, and those that have a
    // row ROWS_AHEAD or ROWS_NEAR on to ask for, as most have.
    int64_t present = (q_end < walk.height ? q_end : walk.height) - q_first;
    int64_t with_ahead = walk.height - ROWS_AHEAD - q_first, with_near = walk.height - ROWS_NEAR - q_first;
    int64_t with_both = with_ahead < present ? with_ahead : present;
    int64_t r = 0;
    for (uint8_t *group = tile; r < q_end - q_first; group += Block::ROWS * 16)
        for (int lane = 0; lane < lanes; ++lane)
            for (int t = 0; t < Block::LANE_ROWS; ++t, ++r, row += step) {
                uint8_t *into = group + Block::lane_row(t) * lanes * 16 + lane * 16;
                if (r < with_both && whole) {
                    __builtin_prefetch(row + ahead, 0, 1);
                    __builtin_prefetch(row + ahead + last, 0, 1);
                    __builtin_prefetch(row + near, 0, 3);
                    __builtin_prefetch(row + near + last, 0, 3);
                    Block::gather64(into, row);
                    continue;
                }
                if (r >= present) {
                    for (int64_t i = 0; i < strips; ++i)
                        std::memset(into + i * STRIP_SIZE, 0, 16);
                    continue;
                }
                if (r < with_ahead) {
                    __builtin_prefetch(row + ahead, 0, 1);
                    __builtin_prefetch(row + ahead + last, 0, 1);
                }
                if (r < with_near) {
                    __builtin_prefetch(row + near, 0, 3);
                    __builtin_prefetch(row + near + last, 0, 3);
                }
                if (whole)
                    Block::gather64(into, row);
                else
                    for (int64_t i = 0; i < strips; ++i)
                        copy16(into + i * STRIP_SIZE, row + strip_offset(from, to, i));
            }
}

// The band's whole bytes, as Block turns them, then what is left as 8 x 8
// blocks. A Block has ROWS, LANE_ROWS, lane_row and gather64 (a row's 64
// bytes of a tile into its four strips) as above, and
//   turn(group, staged, m)            group m of a tile's strip into the staging block
//   store(staged, row, step, bytes)   the staging block into the strip's 128
//                                     destination rows, `bytes` of each
// Each kernel's entry point is flattened, so that this walk and its block
// inline into one function compiled for the block's instruction set.
template <typename Block>
inline __attribute__((always_inline)) void walk_wide(const Walk &walk)
{
    // Strips of 16 whole bytes of the band. Where its whole bytes are no
    // multiple of 16, the last strip overlaps the one before and writes
    // some destination rows twice, with the same bytes; a strip past them
    // would read spare bits or write rows outside the band.
    int64_t whole_end = walk.end_byte < walk.whole_bytes ? walk.end_byte : walk.whole_bytes;
    int64_t wide_end = whole_end - walk.first_byte >= 16 ? whole_end : walk.first_byte;
    // The last group may hold fewer rows than the others: the rest are
    // zeros, and its destination bytes past the image's height are never
    // stored.
    const int rows = Block::ROWS;
    static_assert(TILE_ROWS % Block::ROWS == 0, "a tile is whole groups");
    int64_t groups = (walk.height + rows - 1) / rows;
    alignas(64) uint8_t tile_rows[TILE_ROWS * TILE_BYTES];
    alignas(64) uint8_t staged[128 * STAGED_BYTES];
    const int64_t tile = TILE_ROWS / rows;
    ptrdiff_t step = pixel_step(walk);
    for (int64_t first = 0; first < groups; first += tile) {
        int64_t last = first + tile < groups ? first + tile : groups;
        for (int64_t start = walk.first_byte; start < wide_end; start += TILE_BYTES) {
            int64_t to = start + TILE_BYTES < wide_end ? start + TILE_BYTES : wide_end;
            int64_t from = to - start >= 16 ? start : to - 16;  // a narrow last run reaches back
            gather_tile<Block>(walk, rows * first, rows * last, from, to, tile_rows);
            int64_t end = last * (rows / 8) < walk.dst_stride ? last * (rows / 8) : walk.dst_stride;
            int64_t bytes = end - first * (rows / 8);  // of each destination row
            for (int64_t i = 0; i < strip_count(from, to); ++i) {
                const uint8_t *strip = tile_rows + i * STRIP_SIZE;
                for (int64_t m = first; m < last; ++m)
                    Block::turn(strip + (m - first) * rows * 16, staged, m - first);
                uint8_t *row = destination_row(walk, 8 * (from + strip_offset(from, to, i))) + first * (rows / 8);
                Block::store(staged, row, step, bytes);
            }
        }
    }
    finish_band(walk, wide_end);
}

// A strip staged as its 128 destination rows, 64 bytes apart, each group's
// bytes at their place in the row.
inline void store_rows(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
{
    if (bytes == STAGED_BYTES)  // a whole tile: a fixed size the compiler inlines
        for (int p = 0; p < 128; ++p)
            std::memcpy(row + p * step, staged + p * STAGED_BYTES, STAGED_BYTES);
    else
        for (int p = 0; p < 128; ++p)
            std::memcpy(row + p * step, staged + p * STAGED_BYTES, static_cast<size_t>(bytes));
}

// The bit block: 64 source rows by 16 bytes a lane, in two steps that each
// work across vectors, never inside one, so that each operation moves the
// bits of a whole vector.
// 1. Each 8 rows (a block g of the lane) go through an 8 x 8 bit transpose
//    across their 8 vectors: three rounds that exchange 4-, 2- and 1-bit
//    pieces between pairs of rows. Vector i then holds, in byte j, the
//    destination byte of pixel i of source byte j: the 8 rows' bits, the
//    first row in the top bit.
// 2. For each pixel i, the 8 blocks' vectors go through an 8 x 16 byte
//    transpose (three rounds of interleaving); its vector n then holds, in
//    each lane, the 8 bytes of destination rows 8 (2n) + i and
//    8 (2n + 1) + i that the lane's 64 rows make, one byte per block.
// A Lanes record gives the vectors' operations; vectors of LANES lanes of
// 16 bytes, each lane 64 rows of the group:
//   Vector, LANES                 the vector type and its lanes
//   zero(), load(p)               a blank vector; a vector from aligned p
//   either(a, b)                  a | b
//   blank(v)                      whether v has no bit set
//   exchange<S>(a, b)             for S of 4, 2, 1, in every byte: a's bit
//                                 u + S and b's bit u trade places, for
//                                 each u (1 << u its value) with S clear
//   low8, high8, low16, high16,   each lane's lower, upper half of a and b
//   low32, high32 (a, b)          interleaved in pieces of 1, 2, 4 bytes,
//                                 a's first
//   store_words(v, first, second) each lane l's low 8 bytes to first + 8 l,
//                                 its high 8 to second + 8 l
//   gather64(into, row)           a row's 64 bytes of a tile into its four
//                                 strips, STRIP_SIZE apart
template <typename Lanes>
struct BitBlock {
    using Vector = typename Lanes::Vector;
    static const int LANES = Lanes::LANES;
    static const int LANE_ROWS = 64;
    static const int ROWS = LANE_ROWS * LANES;
    static const int VECTOR_BYTES = 16 * LANES;
    static int lane_row(int p) { return p; }
    static void gather64(uint8_t *into, const uint8_t *row) { Lanes::gather64(into, row); }

    // The block's rows x (in the order of q) to pixels: x[i] becomes pixel i.
    static void transpose_bits(Vector x[8])
    {
        // The exchanges pair vector 7 - v with 7 - (v + S), whose bit order
        // is the bits' in a byte: top bit first.
        for (int v = 0; v < 8; ++v)
            if (!(v & 4))
                Lanes::template exchange<4>(x[7 - v], x[3 - v]);
        for (int v = 0; v < 8; ++v)
            if (!(v & 2))
                Lanes::template exchange<2>(x[7 - v], x[5 - v]);
        for (int v = 0; v < 8; ++v)
            if (!(v & 1))
                Lanes::template exchange<1>(x[7 - v], x[6 - v]);
    }

    // One pixel's vectors of the 8 blocks into its 16 destination rows of
    // the strip, from `at`, the group's place in the first one.
    static void store_pixel(const Vector x[8], uint8_t *at)
    {
        Vector p[8], q[8];
        for (int k = 0; k < 4; ++k) {
            p[2 * k] = Lanes::low8(x[2 * k], x[2 * k + 1]);
            p[2 * k + 1] = Lanes::high8(x[2 * k], x[2 * k + 1]);
        }
        for (int h = 0; h < 2; ++h)
            for (int k = 0; k < 2; ++k) {
                q[4 * h + 2 * k] = Lanes::low16(p[4 * h + k], p[4 * h + k + 2]);
                q[4 * h + 2 * k + 1] = Lanes::high16(p[4 * h + k], p[4 * h + k + 2]);
            }
        // q[0..3] hold bytes 0-3, 4-7, 8-11, 12-15 of blocks 0 to 3, q[4..7]
        // those of blocks 4 to 7.
        // Interleaved, they give source bytes 4 k, 4 k + 1 (the low words) and
        // 4 k + 2, 4 k + 3 (the high ones): destination rows 8 j + i.
        for (int k = 0; k < 4; ++k) {
            uint8_t *rows = at + 32 * k * STAGED_BYTES;
            Lanes::store_words(Lanes::low32(q[k], q[k + 4]), rows, rows + 8 * STAGED_BYTES);
            Lanes::store_words(Lanes::high32(q[k], q[k + 4]), rows + 16 * STAGED_BYTES, rows + 24 * STAGED_BYTES);
        }
    }

    static void turn(const uint8_t *group, uint8_t *staged, int64_t m)
    {
        uint8_t *at = staged + ROWS / 8 * m;
        Vector turned[8][8];  // [pixel][block]
        bool any = false;
        for (int g = 0; g < 8; ++g) {
            Vector x[8];
            Vector seen = Lanes::zero();
            for (int k = 0; k < 8; ++k) {
                x[k] = Lanes::load(group + (8 * g + k) * VECTOR_BYTES);
                seen = Lanes::either(seen, x[k]);
            }
            // A blank block, common in line art, skips its transpose.
            if (!Lanes::blank(seen)) {
                transpose_bits(x);
                any = true;
            }
            for (int i = 0; i < 8; ++i)
                turned[i][g] = x[i];
        }
        if (!any) {
            for (int r = 0; r < 128; ++r)
                std::memset(at + r * STAGED_BYTES, 0, ROWS / 8);
            return;
        }
        for (int i = 0; i < 8; ++i)
            store_pixel(turned[i], at + i * STAGED_BYTES);
    }

    static void store(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
    {
        store_rows(staged, row, step, bytes);
    }
};

}  // namespace

#endif
