#include "vexturn/turn_walk.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// movemask sends lane byte p to mask bit p, and a destination byte wants its
// first bit column in its top bit; so lane byte p carries bit column 7 - p
// (p < 8) or 23 - p (p >= 8), and the 16-bit mask stores as two bytes.
int lane_column(int p)
{
    return p < 8 ? 7 - p : 23 - p;
}

// Four rounds of byte interleaving transpose 16 x 16 bytes: each round
// rotates the 8-bit (vector, byte) index left by one.
inline void transpose16(__m128i a[16])
{
    for (int round = 0; round < 4; ++round) {
        __m128i b[16];
        for (int i = 0; i < 8; ++i) {
            b[2 * i] = _mm_unpacklo_epi8(a[i], a[i + 8]);
            b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + 8]);
        }
        for (int i = 0; i < 16; ++i)
            a[i] = b[i];
    }
}

// Stores are plain: each destination byte gets its whole value from one
// block, so the band need not be cleared first. A blank block stores zeros
// without turning anything.
template <typename Word>
inline void store_blank(uint8_t *base, ptrdiff_t step)
{
    const Word zero = 0;
    for (int r = 0; r < 128; ++r)
        std::memcpy(base + r * step, &zero, sizeof zero);
}
// Source bytes at .. at+15 of one row of a group.
inline __m128i load_lane(const uint8_t *group, int64_t offset, int64_t at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(group + offset + at));
}

// 16 source rows by 16 source bytes, stored as 128 rows of 2 bytes from
// `base`, `step` apart.
inline void block_sse2(const uint8_t *group, const int64_t offsets[], int64_t at, uint8_t *base, ptrdiff_t step)
{
    __m128i a[16];
    __m128i any = _mm_setzero_si128();
    for (int p = 0; p < 16; ++p) {
        a[p] = load_lane(group, offsets[p], at);
        any = _mm_or_si128(any, a[p]);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
        store_blank<uint16_t>(base, step);
        return;
    }
    transpose16(a);
    for (int b = 0; b < 16; ++b) {
        __m128i v = a[b];
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            uint16_t bits = static_cast<uint16_t>(_mm_movemask_epi8(v));
            std::memcpy(base + (8 * b + c) * step, &bits, sizeof bits);
            v = _mm_add_epi8(v, v);  // next pixel into the top bit of each byte
        }
    }
}

__attribute__((target("avx2"))) inline void transpose16x2(__m256i a[16])
{
    // The same rounds; AVX2 unpacks stay within each 128-bit lane, so the
    // two lanes transpose two 16-row blocks side by side.
    for (int round = 0; round < 4; ++round) {
        __m256i b[16];
        for (int i = 0; i < 8; ++i) {
            b[2 * i] = _mm256_unpacklo_epi8(a[i], a[i + 8]);
            b[2 * i + 1] = _mm256_unpackhi_epi8(a[i], a[i + 8]);
        }
        for (int i = 0; i < 16; ++i)
            a[i] = b[i];
    }
}

// 32 source rows by 16 source bytes, as 128 rows of 4 bytes; lane l holds
// source rows 16l onwards.
__attribute__((target("avx2"))) inline void block_avx2(const uint8_t *group, const int64_t offsets[], int64_t at,
                                                        uint8_t *base, ptrdiff_t step)
{
    __m256i a[16];
    __m256i any = _mm256_setzero_si256();
    for (int p = 0; p < 16; ++p) {
        __m256i v = _mm256_castsi128_si256(load_lane(group, offsets[p], at));
        a[p] = _mm256_inserti128_si256(v, load_lane(group, offsets[16 + p], at), 1);
        any = _mm256_or_si256(any, a[p]);
    }
    if (_mm256_testz_si256(any, any)) {
        store_blank<uint32_t>(base, step);
        return;
    }
    transpose16x2(a);
    for (int b = 0; b < 16; ++b) {
        __m256i v = a[b];
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(v));
            std::memcpy(base + (8 * b + c) * step, &bits, sizeof bits);
            v = _mm256_add_epi8(v, v);
        }
    }
}

__attribute__((target("avx512f,avx512bw"))) inline void transpose16x4(__m512i a[16])
{
    for (int round = 0; round < 4; ++round) {
        __m512i b[16];
        for (int i = 0; i < 8; ++i) {
            b[2 * i] = _mm512_unpacklo_epi8(a[i], a[i + 8]);
            b[2 * i + 1] = _mm512_unpackhi_epi8(a[i], a[i + 8]);
        }
        for (int i = 0; i < 16; ++i)
            a[i] = b[i];
    }
}

// 64 source rows by 16 source bytes, as 128 rows of 8 bytes.
__attribute__((target("avx512f,avx512bw"))) inline void block_avx512(const uint8_t *group, const int64_t offsets[],
                                                                     int64_t at, uint8_t *base, ptrdiff_t step)
{
    __m512i a[16];
    __m512i any = _mm512_setzero_si512();
    for (int p = 0; p < 16; ++p) {
        __m512i v = _mm512_castsi128_si512(load_lane(group, offsets[p], at));
        v = _mm512_inserti32x4(v, load_lane(group, offsets[16 + p], at), 1);
        v = _mm512_inserti32x4(v, load_lane(group, offsets[32 + p], at), 2);
        a[p] = _mm512_inserti32x4(v, load_lane(group, offsets[48 + p], at), 3);
        any = _mm512_or_si512(any, a[p]);
    }
    if (_mm512_test_epi64_mask(any, any) == 0) {
        store_blank<uint64_t>(base, step);
        return;
    }
    transpose16x4(a);
    for (int b = 0; b < 16; ++b) {
        __m512i v = a[b];
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            uint64_t bits = _cvtmask64_u64(_mm512_movepi8_mask(v));
            std::memcpy(base + (8 * b + c) * step, &bits, sizeof bits);
            v = _mm512_add_epi8(v, v);
        }
    }
}

// Groups go a tile of 512 source rows at a time. The tile's bytes of the
// band are first gathered into a block on the stack, 64 bytes a row, in
// one pass down the rows that asks for each row early (prefetched into L2
// 128 rows ahead): walking the source's rows with a stride of a whole row
// is what costs, and the gathered block stays in L1 for the strips that
// follow.
// Within a tile a strip of 16 source bytes goes at a time across all its
// groups, into a staging block of 128 rows of 64 bytes, copied out to its
// 128 destination rows when the strip is done: stored straight into the
// band, the strip's rows would alias in L1 wherever the band's stride is a
// multiple of 512 bytes (4096 or 8192 pixels a side), and each small store
// would miss.
const int64_t TILE_ROWS = 512;
const int64_t TILE_BYTES = 64;  // of each row: a band of 512 destination rows
const int64_t ROWS_AHEAD = 128;

inline void copy16(uint8_t *to, const uint8_t *from)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)));
}

// Source rows [q_first, q_end), bytes [from, to), into `tile`: row q at
// (q - q_first) * TILE_BYTES, in the order of q whichever way the turn goes.
// At least 16 bytes.
inline void gather_tile(const Walk &walk, int64_t q_first, int64_t q_end, int64_t from, int64_t to, uint8_t *tile)
{
    for (int64_t q = q_first; q < q_end; ++q) {
        if (q + ROWS_AHEAD < walk.height) {
            const uint8_t *ahead = source_row(walk, q + ROWS_AHEAD) + from;
            __builtin_prefetch(ahead, 0, 1);
            __builtin_prefetch(ahead + (to - from) - 1, 0, 1);
        }
        const uint8_t *row = source_row(walk, q) + from;
        uint8_t *into = tile + (q - q_first) * TILE_BYTES;
        // 16 bytes a piece, the last one overlapping the one before when
        // the width is no multiple of 16, so no byte past `to` is read.
        int64_t k = 0;
        for (; k + 16 <= to - from; k += 16)
            copy16(into + k, row + k);
        if (k < to - from)
            copy16(into + (to - from - 16), row + (to - from - 16));
    }
}

template <int ROWS, typename Block>
inline __attribute__((always_inline)) void walk_wide(const Walk &walk)
{
    // Strips of 16 whole bytes of the band. Where its whole bytes are no
    // multiple of 16, the last strip overlaps the one before and writes
    // some destination rows twice, with the same bytes; a strip past them
    // would read spare bits or write rows outside the band.
    int64_t whole_end = walk.end_byte < walk.whole_bytes ? walk.end_byte : walk.whole_bytes;
    int64_t wide_end = whole_end - walk.first_byte >= 16 ? whole_end : walk.first_byte;
    int64_t groups = walk.height / ROWS;
    // From the first row of a group in the tile to the row of each lane
    // position: 16 positions per 128-bit lane.
    int64_t offsets[ROWS];
    for (int p = 0; p < ROWS; ++p)
        offsets[p] = (16 * (p / 16) + lane_column(p % 16)) * TILE_BYTES;
    alignas(64) uint8_t tile_rows[TILE_ROWS * TILE_BYTES];
    alignas(64) uint8_t staged[128 * TILE_BYTES];
    const int64_t tile = TILE_ROWS / ROWS;
    ptrdiff_t step = pixel_step(walk);
    for (int64_t start = walk.first_byte; start < wide_end; start += TILE_BYTES) {
        int64_t to = start + TILE_BYTES < wide_end ? start + TILE_BYTES : wide_end;
        int64_t from = to - start >= 16 ? start : to - 16;  // a narrow last run reaches back
        for (int64_t first = 0; first < groups; first += tile) {
            int64_t last = first + tile < groups ? first + tile : groups;
            int64_t bytes = (last - first) * (ROWS / 8);  // of each destination row
            gather_tile(walk, ROWS * first, ROWS * last, from, to, tile_rows);
            for (int64_t strip = from; strip < to; strip += 16) {
                int64_t j = strip + 16 <= to ? strip : to - 16;
                for (int64_t m = first; m < last; ++m)
                    Block::turn(tile_rows + (m - first) * ROWS * TILE_BYTES, offsets, j - from,
                                staged + (m - first) * (ROWS / 8), TILE_BYTES);
                uint8_t *row = destination_row(walk, 8 * j) + first * (ROWS / 8);
                if (bytes == TILE_BYTES)  // a whole tile: a fixed size the compiler inlines
                    for (int p = 0; p < 128; ++p)
                        std::memcpy(row + p * step, staged + p * TILE_BYTES, TILE_BYTES);
                else
                    for (int p = 0; p < 128; ++p)
                        std::memcpy(row + p * step, staged + p * TILE_BYTES, static_cast<size_t>(bytes));
            }
        }
    }
    finish_band(walk, ROWS, wide_end);
}

struct Sse2Block {
    static void turn(const uint8_t *group, const int64_t offsets[], int64_t at, uint8_t *base, ptrdiff_t step)
    {
        block_sse2(group, offsets, at, base, step);
    }
};

struct Avx2Block {
    __attribute__((target("avx2"))) static void turn(const uint8_t *group, const int64_t offsets[], int64_t at,
                                                     uint8_t *base, ptrdiff_t step)
    {
        block_avx2(group, offsets, at, base, step);
    }
};

struct Avx512Block {
    __attribute__((target("avx512f,avx512bw"))) static void turn(const uint8_t *group, const int64_t offsets[],
                                                                 int64_t at, uint8_t *base, ptrdiff_t step)
    {
        block_avx512(group, offsets, at, base, step);
    }
};

}  // namespace

int cpu_has_avx2()
{
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}

int cpu_has_avx512()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 1 : 0;
}

// Flattened, so that the walk and its block inline into one function
// compiled for the instruction set the block needs.
__attribute__((flatten)) void turn_band_sse2(const Walk &walk)
{
    walk_wide<16, Sse2Block>(walk);
}

__attribute__((target("avx2"), flatten)) void turn_band_avx2(const Walk &walk)
{
    walk_wide<32, Avx2Block>(walk);
}

__attribute__((target("avx512f,avx512bw"), flatten)) void turn_band_avx512(const Walk &walk)
{
    walk_wide<64, Avx512Block>(walk);
}

#endif
