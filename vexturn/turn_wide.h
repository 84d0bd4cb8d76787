// The wide kernels' walk, written once for every vector width: for the
// kernels' own files alone (turn_sse2.cpp, turn_avx2.cpp, turn_avx512.cpp).
// Each gives it its vectors' operations as a Lanes record and is compiled
// for its own instruction set (CMakeLists.txt), so everything here is local
// to the file that includes it: nothing compiled for one instruction set
// may reach a caller that runs on a CPU without it.
//
// A Lanes record for vectors of N bytes, N of 16, 32 or 64:
//   Vector, ROWS = N      the vector type; a group is N source rows
//   Mask                  an unsigned integer of N bits
//   zero(), load(p)       a blank vector; N bytes from 64-byte-aligned p
//   either(a, b)          a | b
//   blank(v)              whether v has no bit set
//   low(a, b), high(a, b) the bytes of each 16-byte lane's lower, upper half
//                         of a and b interleaved, a's first
//   top_bits(v)           the top bit of byte p in bit p
//   doubled(v)            each byte shifted left by one
//   gather64(into, row)   a row's 64 bytes of a tile into its four strips
#ifndef VEXTURN_TURN_WIDE_H
#define VEXTURN_TURN_WIDE_H

#if defined(__x86_64__)
// GCC 12 takes the unset vector that the AVX-512 intrinsics pass as the
// unused merge source for a use of an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "vexturn/turn_walk.h"

namespace {

// movemask sends lane byte p to mask bit p, and a destination byte wants its
// first bit column in its top bit; so lane byte p carries bit column 7 - p
// (p < 8) or 23 - p (p >= 8), and the 16-bit mask stores as two bytes.
inline int lane_column(int p)
{
    return p < 8 ? 7 - p : 23 - p;
}

// Each block reads one group of the gathered tile: 16 vectors, one for each
// lane position p, whose 16-byte lane l holds the 16 bytes of the group's
// source row 16 l + lane_row(p), lane_row being the block's order of rows.
// Returns whether any bit of them is set.
template <typename Lanes>
inline bool load_group(const uint8_t *group, typename Lanes::Vector a[16])
{
    typename Lanes::Vector any = Lanes::zero();
    for (int p = 0; p < 16; ++p) {
        a[p] = Lanes::load(group + Lanes::ROWS * p);
        any = Lanes::either(any, a[p]);
    }
    return !Lanes::blank(any);
}

// Four rounds of byte interleaving transpose 16 x 16 bytes: each round
// rotates the 8-bit (vector, byte) index left by one. The unpacks stay
// within each 16-byte lane, so wider vectors transpose a 16-row block a
// lane side by side.
template <typename Lanes>
inline void transpose16(typename Lanes::Vector a[16])
{
    for (int round = 0; round < 4; ++round) {
        typename Lanes::Vector b[16];
        for (int i = 0; i < 8; ++i) {
            b[2 * i] = Lanes::low(a[i], a[i + 8]);
            b[2 * i + 1] = Lanes::high(a[i], a[i + 8]);
        }
        for (int i = 0; i < 16; ++i)
            a[i] = b[i];
    }
}

// ROWS source rows by 16 source bytes, stored as 128 rows of ROWS / 8
// bytes from `base`, `step` apart. Stores are plain: each destination byte
// gets its whole value from one block, so the band need not be cleared
// first. A blank block stores zeros without turning anything.
template <typename Lanes>
inline void block_movemask(const uint8_t *group, uint8_t *base, ptrdiff_t step)
{
    typename Lanes::Vector a[16];
    if (!load_group<Lanes>(group, a)) {
        const typename Lanes::Mask zero = 0;
        for (int r = 0; r < 128; ++r)
            std::memcpy(base + r * step, &zero, sizeof zero);
        return;
    }
    transpose16<Lanes>(a);
    for (int b = 0; b < 16; ++b) {
        typename Lanes::Vector v = a[b];
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            typename Lanes::Mask bits = Lanes::top_bits(v);
            std::memcpy(base + (8 * b + c) * step, &bits, sizeof bits);
            v = Lanes::doubled(v);  // next pixel into the top bit of each byte
        }
    }
}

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
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)));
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
// [from, to) into `tile`, in the order of q whichever way the turn goes:
// strip i of row q at i * STRIP_SIZE + the row's place in its group. Rows
// past the image, in the last group, are zeros.
template <typename Block>
inline void gather_tile(const Walk &walk, int64_t q_first, int64_t q_end, int64_t from, int64_t to, uint8_t *tile)
{
    const int rows = Block::ROWS;
    int64_t strips = strip_count(from, to);
    bool whole = to - from == TILE_BYTES;
    ptrdiff_t step = walk.right ? -walk.src_stride : walk.src_stride;
    const uint8_t *first_row = source_row(walk, q_first) + from;
    int64_t q = q_first;
    for (uint8_t *group = tile; q < q_end; group += rows * 16)
        for (int lane = 0; lane < rows / 16; ++lane)
            for (int t = 0; t < 16; ++t, ++q) {
                uint8_t *into = group + Block::lane_row(t) * rows + lane * 16;
                if (q >= walk.height) {
                    for (int64_t i = 0; i < strips; ++i)
                        std::memset(into + i * STRIP_SIZE, 0, 16);
                    continue;
                }
                const uint8_t *row = first_row + (q - q_first) * step;
                if (q + ROWS_AHEAD < walk.height) {
                    const uint8_t *ahead = row + ROWS_AHEAD * step;
                    __builtin_prefetch(ahead, 0, 1);
                    __builtin_prefetch(ahead + (to - from) - 1, 0, 1);
                }
                if (q + ROWS_NEAR < walk.height) {
                    const uint8_t *near = row + ROWS_NEAR * step;
                    __builtin_prefetch(near, 0, 3);
                    __builtin_prefetch(near + (to - from) - 1, 0, 3);
                }
                if (whole) {
                    Block::gather64(into, row);
                    continue;
                }
                for (int64_t i = 0; i < strips; ++i)
                    copy16(into + i * STRIP_SIZE, row + strip_offset(from, to, i));
            }
}

// The band's whole bytes, as Block turns them, then what is left as 8 x 8
// blocks. A Block has ROWS, lane_row and gather64 as above, and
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

// The movemask blocks stage a strip as its 128 destination rows, 64 bytes
// apart, each group's bytes at its place in the row.
inline void store_rows(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
{
    if (bytes == STAGED_BYTES)  // a whole tile: a fixed size the compiler inlines
        for (int p = 0; p < 128; ++p)
            std::memcpy(row + p * step, staged + p * STAGED_BYTES, STAGED_BYTES);
    else
        for (int p = 0; p < 128; ++p)
            std::memcpy(row + p * step, staged + p * STAGED_BYTES, static_cast<size_t>(bytes));
}

// The block of the SSE2, AVX2 and AVX-512 kernels: ROWS rows by 16 bytes
// through the byte transpose, then a movemask for each pixel.
template <typename Lanes>
struct MovemaskBlock {
    static const int ROWS = Lanes::ROWS;
    static int lane_row(int p) { return lane_column(p); }
    static void gather64(uint8_t *into, const uint8_t *row) { Lanes::gather64(into, row); }
    static void turn(const uint8_t *group, uint8_t *staged, int64_t m)
    {
        block_movemask<Lanes>(group, staged + ROWS / 8 * m, STAGED_BYTES);
    }
    static void store(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
    {
        store_rows(staged, row, step, bytes);
    }
};

}  // namespace

#endif
#endif
