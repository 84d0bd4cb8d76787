// The AVX2 kernel: the bit block on 32-byte vectors, groups of 128 source
// rows, two groups of 64 side by side in each vector's lanes. Built with
// -mavx2 (CMakeLists.txt); called only where the CPU has AVX2.
#if defined(__x86_64__)
#if !defined(__AVX2__)
#error "turn_avx2.cpp is built with -mavx2"
#endif
#include <immintrin.h>

#include "vexturn/turn_wide.h"

namespace {

// turn_wide.h's operations in AVX2's intrinsics, alike in each kernel's file by design.
struct Lanes {
    using Vector = __m256i;
    static const int LANES = 2;
    static Vector zero() { return _mm256_setzero_si256(); }
    static Vector load(const uint8_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }
    static Vector either(Vector a, Vector b) { return _mm256_or_si256(a, b); }
    static bool blank(Vector v) { return _mm256_testz_si256(v, v); }
    // No shifts of single bytes: shifts of 16-bit ones, whose bits that
    // cross into the other byte the mask drops.
    template <int S>
    static void exchange(Vector &a, Vector &b)
    {
        const Vector mask = _mm256_set1_epi8(S == 4 ? 0x0F : S == 2 ? 0x33 : 0x55);
        Vector t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(a, S), b), mask);
        b = _mm256_xor_si256(b, t);
        a = _mm256_xor_si256(a, _mm256_slli_epi16(t, S));
    }
    static Vector low8(Vector a, Vector b) { return _mm256_unpacklo_epi8(a, b); }
    static Vector high8(Vector a, Vector b) { return _mm256_unpackhi_epi8(a, b); }
    static Vector low16(Vector a, Vector b) { return _mm256_unpacklo_epi16(a, b); }
    static Vector high16(Vector a, Vector b) { return _mm256_unpackhi_epi16(a, b); }
    static Vector low32(Vector a, Vector b) { return _mm256_unpacklo_epi32(a, b); }
    static Vector high32(Vector a, Vector b) { return _mm256_unpackhi_epi32(a, b); }
    // The two lanes' low words side by side, then their high ones: one
    // 16-byte store each.
    static void store_words(Vector v, uint8_t *first, uint8_t *second)
    {
        Vector w = _mm256_permute4x64_epi64(v, 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(first), _mm256_castsi256_si128(w));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(second), _mm256_extracti128_si256(w, 1));
    }
    static void gather64(uint8_t *into, const uint8_t *row)
    {
        // Both loads first: the stores could alias the row for all the
        // compiler knows, and would make it load each half twice.
        __m256i v[2];
        for (int half = 0; half < 2; ++half)
            v[half] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 32 * half));
        for (int half = 0; half < 2; ++half) {
            _mm_store_si128(reinterpret_cast<__m128i *>(into + 2 * half * STRIP_SIZE), _mm256_castsi256_si128(v[half]));
            _mm_store_si128(reinterpret_cast<__m128i *>(into + (2 * half + 1) * STRIP_SIZE),
                            _mm256_extracti128_si256(v[half], 1));
        }
    }
};

}  // namespace

__attribute__((flatten)) void turn_band_avx2(const Walk &walk)
{
    walk_wide<BitBlock<Lanes>>(walk);
}
#endif
