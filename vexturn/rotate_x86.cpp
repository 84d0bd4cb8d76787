#include "vexturn/turn_walk.h"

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

// What each kernel needs of the CPU, the same as cpu_has_* tests for.
#define TARGET_AVX2 __attribute__((target("avx2")))
#define TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))
#define TARGET_GFNI __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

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

// Each block reads one group of the gathered tile: 16 vectors, one for each
// lane position p, whose lane l holds the 16 bytes of the group's source
// row 16 l + lane_row(p), lane_row being the block's order of rows.

// 16 source rows by 16 source bytes, stored as 128 rows of 2 bytes from
// `base`, `step` apart.
inline void block_sse2(const uint8_t *group, uint8_t *base, ptrdiff_t step)
{
    __m128i a[16];
    __m128i any = _mm_setzero_si128();
    for (int p = 0; p < 16; ++p) {
        a[p] = _mm_load_si128(reinterpret_cast<const __m128i *>(group + 16 * p));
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

TARGET_AVX2 inline void transpose16x2(__m256i a[16])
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
TARGET_AVX2 inline void block_avx2(const uint8_t *group, uint8_t *base, ptrdiff_t step)
{
    __m256i a[16];
    __m256i any = _mm256_setzero_si256();
    for (int p = 0; p < 16; ++p) {
        a[p] = _mm256_load_si256(reinterpret_cast<const __m256i *>(group + 32 * p));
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

TARGET_AVX512 inline void transpose16x4(__m512i a[16])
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
TARGET_AVX512 inline void block_avx512(const uint8_t *group, uint8_t *base, ptrdiff_t step)
{
    __m512i a[16];
    __m512i any = _mm512_setzero_si512();
    for (int p = 0; p < 16; ++p) {
        a[p] = _mm512_load_si512(group + 64 * p);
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

// The same 64 rows by 16 bytes with Galois-field instructions, which
// transpose a whole 8 x 8 bit block in one step. Its rows come in their
// own order (lane_row(p) = p), so that after the byte transpose each
// 64-bit word of a[b] holds byte b of 8 consecutive source rows, first row
// lowest. The affine step takes that word as its matrix and turns it into
// 8 destination bytes, one for each pixel of the byte, first row in the
// top bit; one byte permutation then makes word c the 8 bytes of
// destination row 8 b + c. The 16 results are kept whole, for store_gfni
// to put together with those of the tile's other groups.
TARGET_GFNI inline void block_gfni(const uint8_t *group, uint8_t *staged, int64_t m)
{
    __m512i a[16];
    __m512i any = _mm512_setzero_si512();
    for (int p = 0; p < 16; ++p) {
        a[p] = _mm512_load_si512(group + 64 * p);
        any = _mm512_or_si512(any, a[p]);
    }
    if (_mm512_test_epi64_mask(any, any) == 0) {
        for (int b = 0; b < 16; ++b)
            _mm512_store_si512(staged + (8 * b + m) * 64, _mm512_setzero_si512());
        return;
    }
    transpose16x4(a);
    // Byte i of each word picks bit 7 - i of every matrix row: pixel i.
    const __m512i pixels = _mm512_set1_epi64(0x0102040810204080);
    alignas(64) static const uint8_t by_pixel[64] = {
        0, 8,  16, 24, 32, 40, 48, 56, 1, 9,  17, 25, 33, 41, 49, 57, 2, 10, 18, 26, 34, 42,
        50, 58, 3, 11, 19, 27, 35, 43, 51, 59, 4, 12, 20, 28, 36, 44, 52, 60, 5, 13, 21, 29,
        37, 45, 53, 61, 6, 14, 22, 30, 38, 46, 54, 62, 7, 15, 23, 31, 39, 47, 55, 63};
    const __m512i order = _mm512_load_si512(by_pixel);
    for (int b = 0; b < 16; ++b) {
        __m512i turned = _mm512_gf2p8affine_epi64_epi8(pixels, a[b], 0);
        _mm512_store_si512(staged + (8 * b + m) * 64, _mm512_permutexvar_epi8(order, turned));
    }
}

// Word c of each group's result for byte b, for the tile's groups side by
// side, is the tile's piece of destination row 8 b + c: an 8 x 8 transpose
// of 64-bit words, in three rounds, then a store of its first `bytes`.
TARGET_AVX512 inline void store_gfni(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
{
    __mmask64 present = bytes >= 64 ? ~0ull : (1ull << bytes) - 1;
    for (int b = 0; b < 16; ++b) {
        __m512i u[8], t[8], s[8];
        for (int m = 0; m < 8; ++m)
            u[m] = _mm512_load_si512(staged + (8 * b + m) * 64);
        for (int k = 0; k < 4; ++k) {
            t[2 * k] = _mm512_unpacklo_epi64(u[2 * k], u[2 * k + 1]);
            t[2 * k + 1] = _mm512_unpackhi_epi64(u[2 * k], u[2 * k + 1]);
        }
        for (int h = 0; h < 2; ++h) {
            s[4 * h] = _mm512_shuffle_i64x2(t[4 * h], t[4 * h + 2], 0x88);
            s[4 * h + 1] = _mm512_shuffle_i64x2(t[4 * h], t[4 * h + 2], 0xDD);
            s[4 * h + 2] = _mm512_shuffle_i64x2(t[4 * h + 1], t[4 * h + 3], 0x88);
            s[4 * h + 3] = _mm512_shuffle_i64x2(t[4 * h + 1], t[4 * h + 3], 0xDD);
        }
        // s[k] and s[k + 4] hold words c = 0, 2, 1, 3 (k = 0 .. 3) and c + 4.
        const int word[4] = {0, 2, 1, 3};
        for (int k = 0; k < 4; ++k) {
            __m512i low = _mm512_shuffle_i64x2(s[k], s[k + 4], 0x88);
            __m512i high = _mm512_shuffle_i64x2(s[k], s[k + 4], 0xDD);
            uint8_t *at = row + (8 * b + word[k]) * step;
            if (bytes == 64) {
                _mm512_storeu_si512(at, low);
                _mm512_storeu_si512(at + 4 * step, high);
            } else {
                _mm512_mask_storeu_epi8(at, present, low);
                _mm512_mask_storeu_epi8(at + 4 * step, present, high);
            }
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
static_assert(TILE_ROWS == 8 * 64, "store_gfni puts the results of eight groups of 64 rows together");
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
template <int ROWS, typename Block>
inline void gather_tile(const Walk &walk, int64_t q_first, int64_t q_end, int64_t from, int64_t to, uint8_t *tile)
{
    int64_t strips = strip_count(from, to);
    bool whole = to - from == TILE_BYTES;
    ptrdiff_t step = walk.right ? -walk.src_stride : walk.src_stride;
    const uint8_t *first_row = source_row(walk, q_first) + from;
    int64_t q = q_first;
    for (uint8_t *group = tile; q < q_end; group += ROWS * 16)
        for (int lane = 0; lane < ROWS / 16; ++lane)
            for (int t = 0; t < 16; ++t, ++q) {
                uint8_t *into = group + Block::lane_row(t) * ROWS + lane * 16;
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

template <int ROWS, typename Block>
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
    int64_t groups = (walk.height + ROWS - 1) / ROWS;
    alignas(64) uint8_t tile_rows[TILE_ROWS * TILE_BYTES];
    alignas(64) uint8_t staged[128 * STAGED_BYTES];
    const int64_t tile = TILE_ROWS / ROWS;
    ptrdiff_t step = pixel_step(walk);
    for (int64_t first = 0; first < groups; first += tile) {
        int64_t last = first + tile < groups ? first + tile : groups;
        for (int64_t start = walk.first_byte; start < wide_end; start += TILE_BYTES) {
            int64_t to = start + TILE_BYTES < wide_end ? start + TILE_BYTES : wide_end;
            int64_t from = to - start >= 16 ? start : to - 16;  // a narrow last run reaches back
            gather_tile<ROWS, Block>(walk, ROWS * first, ROWS * last, from, to, tile_rows);
            int64_t end = last * (ROWS / 8) < walk.dst_stride ? last * (ROWS / 8) : walk.dst_stride;
            int64_t bytes = end - first * (ROWS / 8);  // of each destination row
            for (int64_t i = 0; i < strip_count(from, to); ++i) {
                const uint8_t *strip = tile_rows + i * STRIP_SIZE;
                for (int64_t m = first; m < last; ++m)
                    Block::turn(strip + (m - first) * ROWS * 16, staged, m - first);
                uint8_t *row = destination_row(walk, 8 * (from + strip_offset(from, to, i))) + first * (ROWS / 8);
                Block::store(staged, row, step, bytes);
            }
        }
    }
    finish_band(walk, wide_end);
}

// The movemask blocks stage a strip as its 128 destination rows, 64 bytes
// apart, each group's bytes at its place in the row.
template <int ROWS>
inline void store_rows(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
{
    if (bytes == STAGED_BYTES)  // a whole tile: a fixed size the compiler inlines
        for (int p = 0; p < 128; ++p)
            std::memcpy(row + p * step, staged + p * STAGED_BYTES, STAGED_BYTES);
    else
        for (int p = 0; p < 128; ++p)
            std::memcpy(row + p * step, staged + p * STAGED_BYTES, static_cast<size_t>(bytes));
}

// A row's whole 64 bytes into its place in the tile's four strips.
inline void gather64_sse2(uint8_t *into, const uint8_t *row)
{
    for (int i = 0; i < 4; ++i)
        copy16(into + i * STRIP_SIZE, row + 16 * i);
}

TARGET_AVX2 inline void gather64_avx2(uint8_t *into, const uint8_t *row)
{
    for (int half = 0; half < 2; ++half) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 32 * half));
        _mm_store_si128(reinterpret_cast<__m128i *>(into + 2 * half * STRIP_SIZE), _mm256_castsi256_si128(v));
        _mm_store_si128(reinterpret_cast<__m128i *>(into + (2 * half + 1) * STRIP_SIZE),
                        _mm256_extracti128_si256(v, 1));
    }
}

TARGET_AVX512 inline void gather64_avx512(uint8_t *into, const uint8_t *row)
{
    __m512i v = _mm512_loadu_si512(row);
    _mm_store_si128(reinterpret_cast<__m128i *>(into), _mm512_castsi512_si128(v));
    _mm_store_si128(reinterpret_cast<__m128i *>(into + STRIP_SIZE), _mm512_extracti32x4_epi32(v, 1));
    _mm_store_si128(reinterpret_cast<__m128i *>(into + 2 * STRIP_SIZE), _mm512_extracti32x4_epi32(v, 2));
    _mm_store_si128(reinterpret_cast<__m128i *>(into + 3 * STRIP_SIZE), _mm512_extracti32x4_epi32(v, 3));
}

struct Sse2Block {
    static int lane_row(int p) { return lane_column(p); }
    static void gather64(uint8_t *into, const uint8_t *row) { gather64_sse2(into, row); }
    static void turn(const uint8_t *group, uint8_t *staged, int64_t m)
    {
        block_sse2(group, staged + 2 * m, STAGED_BYTES);
    }
    static void store(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
    {
        store_rows<16>(staged, row, step, bytes);
    }
};

struct Avx2Block {
    static int lane_row(int p) { return lane_column(p); }
    TARGET_AVX2 static void gather64(uint8_t *into, const uint8_t *row)
    {
        gather64_avx2(into, row);
    }
    TARGET_AVX2 static void turn(const uint8_t *group, uint8_t *staged, int64_t m)
    {
        block_avx2(group, staged + 4 * m, STAGED_BYTES);
    }
    static void store(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
    {
        store_rows<32>(staged, row, step, bytes);
    }
};

struct Avx512Block {
    static int lane_row(int p) { return lane_column(p); }
    TARGET_AVX512 static void gather64(uint8_t *into, const uint8_t *row)
    {
        gather64_avx512(into, row);
    }
    TARGET_AVX512 static void turn(const uint8_t *group, uint8_t *staged, int64_t m)
    {
        block_avx512(group, staged + 8 * m, STAGED_BYTES);
    }
    static void store(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
    {
        store_rows<64>(staged, row, step, bytes);
    }
};

struct GfniBlock {
    static int lane_row(int p) { return p; }
    TARGET_AVX512 static void gather64(uint8_t *into, const uint8_t *row)
    {
        gather64_avx512(into, row);
    }
    TARGET_GFNI static void turn(const uint8_t *group, uint8_t *staged, int64_t m)
    {
        block_gfni(group, staged, m);
    }
    TARGET_AVX512 static void store(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
    {
        store_gfni(staged, row, step, bytes);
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

int cpu_has_gfni()
{
    return cpu_has_avx512() && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni") ? 1 : 0;
}

// Flattened, so that the walk and its block inline into one function
// compiled for the instruction set the block needs.
__attribute__((flatten)) void turn_band_sse2(const Walk &walk)
{
    walk_wide<16, Sse2Block>(walk);
}

TARGET_AVX2 __attribute__((flatten)) void turn_band_avx2(const Walk &walk)
{
    walk_wide<32, Avx2Block>(walk);
}

TARGET_AVX512 __attribute__((flatten)) void turn_band_avx512(const Walk &walk)
{
    walk_wide<64, Avx512Block>(walk);
}

TARGET_GFNI __attribute__((flatten)) void turn_band_gfni(const Walk &walk)
{
    walk_wide<64, GfniBlock>(walk);
}

#endif
