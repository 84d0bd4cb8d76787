// The AVX2 kernel: groups of 32 source rows, two 16-row blocks side by side
// in each 32-byte vector. Built with -mavx2 (CMakeLists.txt); called only
// where the CPU has AVX2.
#include "vexturn/turn_wide.h"

#if defined(__x86_64__)
#if !defined(__AVX2__)
#error "turn_avx2.cpp is built with -mavx2"
#endif

namespace {

// turn_wide.h's operations in AVX2's intrinsics, alike in each kernel's file by design.
struct Lanes {
    using Vector = __m256i;
    using Mask = uint32_t;
    static const int ROWS = 32;
    static Vector zero() { return _mm256_setzero_si256(); }
    static Vector load(const uint8_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }
    static Vector either(Vector a, Vector b) { return _mm256_or_si256(a, b); }
    static bool blank(Vector v) { return _mm256_testz_si256(v, v); }
    static Vector low(Vector a, Vector b) { return _mm256_unpacklo_epi8(a, b); }
    static Vector high(Vector a, Vector b) { return _mm256_unpackhi_epi8(a, b); }
    static Mask top_bits(Vector v) { return static_cast<Mask>(_mm256_movemask_epi8(v)); }
    static Vector doubled(Vector v) { return _mm256_add_epi8(v, v); }
    static void gather64(uint8_t *into, const uint8_t *row)
    {
        for (int half = 0; half < 2; ++half) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 32 * half));
            _mm_store_si128(reinterpret_cast<__m128i *>(into + 2 * half * STRIP_SIZE), _mm256_castsi256_si128(v));
            _mm_store_si128(reinterpret_cast<__m128i *>(into + (2 * half + 1) * STRIP_SIZE),
                            _mm256_extracti128_si256(v, 1));
        }
    }
};

}  // namespace

__attribute__((flatten)) void turn_band_avx2(const Walk &walk)
{
    walk_wide<MovemaskBlock<Lanes>>(walk);
}
#endif
