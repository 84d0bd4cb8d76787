// The SSE2 kernel: the bit block on 16-byte vectors, groups of 64 source
// rows. SSE2 is part of x86-64 itself, so this file needs no flags of its
// own.
#if defined(__x86_64__)
#include <immintrin.h>

#include "vexturn/turn_wide.h"

namespace {

// turn_wide.h's operations in SSE2's intrinsics, alike in each kernel's file by design.
struct Lanes {
    using Vector = __m128i;
    static const int LANES = 1;
    static Vector zero() { return _mm_setzero_si128(); }
    static Vector load(const uint8_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
    static Vector either(Vector a, Vector b) { return _mm_or_si128(a, b); }
    static bool blank(Vector v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; }
    // No shifts of single bytes: shifts of 16-bit ones, whose bits that
    // cross into the other byte the mask drops.
    template <int S>
    static void exchange(Vector &a, Vector &b)
    {
        const Vector mask = _mm_set1_epi8(S == 4 ? 0x0F : S == 2 ? 0x33 : 0x55);
        Vector t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(a, S), b), mask);
        b = _mm_xor_si128(b, t);
        a = _mm_xor_si128(a, _mm_slli_epi16(t, S));
    }
    static Vector low8(Vector a, Vector b) { return _mm_unpacklo_epi8(a, b); }
    static Vector high8(Vector a, Vector b) { return _mm_unpackhi_epi8(a, b); }
    static Vector low16(Vector a, Vector b) { return _mm_unpacklo_epi16(a, b); }
    static Vector high16(Vector a, Vector b) { return _mm_unpackhi_epi16(a, b); }
    static Vector low32(Vector a, Vector b) { return _mm_unpacklo_epi32(a, b); }
    static Vector high32(Vector a, Vector b) { return _mm_unpackhi_epi32(a, b); }
    static void store_words(Vector v, uint8_t *first, uint8_t *second)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(first), v);
        _mm_storeh_pd(reinterpret_cast<double *>(second), _mm_castsi128_pd(v));
    }
    static void gather64(uint8_t *into, const uint8_t *row)
    {
        for (int i = 0; i < 4; ++i)
            copy16(into + i * STRIP_SIZE, row + 16 * i);
    }
};

}  // namespace

__attribute__((flatten)) void turn_band_sse2(const Walk &walk)
{
    walk_wide<BitBlock<Lanes>>(walk);
}
#endif
