// The two kernels of 64-byte vectors, groups of 64 source rows: AVX-512's
// movemask block (a byte transpose, then a movemask for each pixel: with
// AVX-512's masks, its stores are as wide as the bit block's), and a block of Galois-field instructions, which turn a
// whole 8 x 8 bit block in one step. Built with -mavx512f -mavx512bw
// (CMakeLists.txt); the GFNI block's own instructions (VBMI and GFNI) are
// asked for by its two functions alone, so that the AVX-512 kernel runs
// where the CPU has those two sets and no more. Each is called only where
// the CPU has what it needs.
//
// The tests build this file a second time, over SIMDe's portable versions
// of the same intrinsics (tests/turn_simde.cpp), so that its code is
// checked on every CPU and not only on those that have these sets. That
// build defines VEXTURN_KERNEL_OVER_SIMDE, includes SIMDe's headers first
// and names its own entry points; everything else here is the same code.
#if defined(__x86_64__) || defined(VEXTURN_KERNEL_OVER_SIMDE)
#if defined(VEXTURN_KERNEL_OVER_SIMDE)
#define TARGET_GFNI
#else
#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "turn_avx512.cpp is built with -mavx512f -mavx512bw"
#endif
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
#define TARGET_GFNI __attribute__((target("avx512vbmi,gfni")))
#endif

#include "vexturn/turn_wide.h"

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

// A mask's bytes in x86's order, its lowest first, whatever the machine's:
// the tests build this file over SIMDe on big-endian machines too.
inline void store_mask(uint8_t *to, uint64_t bits)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    bits = __builtin_bswap64(bits);
#endif
    std::memcpy(to, &bits, sizeof bits);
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
            store_mask(base + (8 * b + c) * step, Lanes::top_bits(v));
            v = Lanes::doubled(v);  // next pixel into the top bit of each byte
        }
    }
}

// The block of the AVX-512 kernel: ROWS rows by 16 bytes through the byte
// transpose, then a movemask for each pixel.
template <typename Lanes>
struct MovemaskBlock {
    static const int ROWS = Lanes::ROWS;
    static const int LANE_ROWS = 16;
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

// The movemask block's operations in AVX-512's intrinsics, alike in each kernel's file by design.
struct Lanes {
    using Vector = __m512i;
    using Mask = uint64_t;
    static const int ROWS = 64;
    static Vector zero() { return _mm512_setzero_si512(); }
    static Vector load(const uint8_t *p) { return _mm512_load_si512(p); }
    static Vector either(Vector a, Vector b) { return _mm512_or_si512(a, b); }
    static bool blank(Vector v) { return _mm512_test_epi64_mask(v, v) == 0; }
    static Vector low(Vector a, Vector b) { return _mm512_unpacklo_epi8(a, b); }
    static Vector high(Vector a, Vector b) { return _mm512_unpackhi_epi8(a, b); }
    static Mask top_bits(Vector v) { return _cvtmask64_u64(_mm512_movepi8_mask(v)); }
    static Vector doubled(Vector v) { return _mm512_add_epi8(v, v); }
    static void gather64(uint8_t *into, const uint8_t *row)
    {
        __m512i v = _mm512_loadu_si512(row);
        _mm_store_si128(reinterpret_cast<__m128i *>(into), _mm512_castsi512_si128(v));
        _mm_store_si128(reinterpret_cast<__m128i *>(into + STRIP_SIZE), _mm512_extracti32x4_epi32(v, 1));
        _mm_store_si128(reinterpret_cast<__m128i *>(into + 2 * STRIP_SIZE), _mm512_extracti32x4_epi32(v, 2));
        _mm_store_si128(reinterpret_cast<__m128i *>(into + 3 * STRIP_SIZE), _mm512_extracti32x4_epi32(v, 3));
    }
};

// Word c of each group's result for byte b, for the tile's groups side by
// side, is the tile's piece of destination row 8 b + c: an 8 x 8 transpose
// of 64-bit words, in three rounds, then a store of its first `bytes`.
void store_gfni(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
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

// 64 rows by 16 bytes, its rows in their own order (lane_row(p) = p), so
// that after the byte transpose each 64-bit word of a[b] holds byte b of 8
// consecutive source rows, first row lowest. The affine step takes that
// word as its matrix and turns it into 8 destination bytes, one for each
// pixel of the byte, first row in the top bit; one byte permutation then
// makes word c the 8 bytes of destination row 8 b + c. The 16 results are
// kept whole, for store_gfni to put together with those of the tile's
// other groups.
struct GfniBlock {
    static const int ROWS = 64;
    static const int LANE_ROWS = 16;
    static int lane_row(int p) { return p; }
    static void gather64(uint8_t *into, const uint8_t *row) { Lanes::gather64(into, row); }
    TARGET_GFNI static void turn(const uint8_t *group, uint8_t *staged, int64_t m)
    {
        __m512i a[16];
        if (!load_group<Lanes>(group, a)) {
            for (int b = 0; b < 16; ++b)
                _mm512_store_si512(staged + (8 * b + m) * 64, _mm512_setzero_si512());
            return;
        }
        transpose16<Lanes>(a);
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
    static void store(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
    {
        store_gfni(staged, row, step, bytes);
    }
};
static_assert(TILE_ROWS == 8 * GfniBlock::ROWS, "store_gfni puts the results of eight groups of 64 rows together");

}  // namespace

#if !defined(VEXTURN_KERNEL_OVER_SIMDE)
__attribute__((flatten)) void turn_band_avx512(const Walk &walk)
{
    walk_wide<MovemaskBlock<Lanes>>(walk);
}

TARGET_GFNI __attribute__((flatten)) void turn_band_gfni(const Walk &walk)
{
    walk_wide<GfniBlock>(walk);
}
#endif
#endif
