// The SSE2 kernel: groups of 16 source rows, one 16-byte vector a row.
// SSE2 is part of x86-64 itself, so this file needs no flags of its own.
#include "vexturn/turn_wide.h"

#if defined(__x86_64__)
namespace {

// turn_wide.h's operations in SSE2's intrinsics, alike in each kernel's file by design.
struct Lanes {
    using Vector = __m128i;
    using Mask = uint16_t;
    static const int ROWS = 16;
    static Vector zero() { return _mm_setzero_si128(); }
    static Vector load(const uint8_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
    static Vector either(Vector a, Vector b) { return _mm_or_si128(a, b); }
    static bool blank(Vector v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; }
    static Vector low(Vector a, Vector b) { return _mm_unpacklo_epi8(a, b); }
    static Vector high(Vector a, Vector b) { return _mm_unpackhi_epi8(a, b); }
    static Mask top_bits(Vector v) { return static_cast<Mask>(_mm_movemask_epi8(v)); }
    static Vector doubled(Vector v) { return _mm_add_epi8(v, v); }
    static void gather64(uint8_t *into, const uint8_t *row)
    {
        for (int i = 0; i < 4; ++i)
            copy16(into + i * STRIP_SIZE, row + 16 * i);
    }
};

}  // namespace

__attribute__((flatten)) void turn_band_sse2(const Walk &walk)
{
    walk_wide<MovemaskBlock<Lanes>>(walk);
}
#endif
