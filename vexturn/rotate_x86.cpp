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

// 16 source rows (bit columns 16m .. 16m+15) by source bytes j .. j+15.
inline void block_sse2(const Walk &walk, const uint8_t *const rows[16], int64_t j, int64_t m)
{
    __m128i a[16];
    __m128i any = _mm_setzero_si128();
    for (int p = 0; p < 16; ++p) {
        a[p] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[p] + j));
        any = _mm_or_si128(any, a[p]);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF)
        return;
    transpose16(a);
    uint8_t *base = destination_row(walk, 8 * j) + 2 * m;
    ptrdiff_t step = pixel_step(walk);
    for (int b = 0; b < 16; ++b) {
        __m128i v = a[b];
        for (int c = 0; c < 8; ++c) {
            uint8_t *p = base + (8 * b + c) * step;
            uint16_t bits = static_cast<uint16_t>(_mm_movemask_epi8(v));
            uint16_t old;
            std::memcpy(&old, p, sizeof old);
            old = static_cast<uint16_t>(old | bits);
            std::memcpy(p, &old, sizeof old);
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

// 32 source rows (bit columns 32m .. 32m+31) by source bytes j .. j+15: the
// low lane holds columns 32m .. 32m+15, the high lane the next 16.
__attribute__((target("avx2"))) inline void block_avx2(const Walk &walk, const uint8_t *const rows[32], int64_t j,
                                                        int64_t m)
{
    __m256i a[16];
    __m256i any = _mm256_setzero_si256();
    for (int p = 0; p < 16; ++p) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[p] + j));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[16 + p] + j));
        a[p] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        any = _mm256_or_si256(any, a[p]);
    }
    if (_mm256_testz_si256(any, any))
        return;
    transpose16x2(a);
    uint8_t *base = destination_row(walk, 8 * j) + 4 * m;
    ptrdiff_t step = pixel_step(walk);
    for (int b = 0; b < 16; ++b) {
        __m256i v = a[b];
        for (int c = 0; c < 8; ++c) {
            uint8_t *p = base + (8 * b + c) * step;
            uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(v));
            uint32_t old;
            std::memcpy(&old, p, sizeof old);
            old |= bits;
            std::memcpy(p, &old, sizeof old);
            v = _mm256_add_epi8(v, v);
        }
    }
}

}  // namespace

int cpu_has_sse2()
{
    return 1;  // part of x86-64 itself
}

int cpu_has_avx2()
{
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}

void rotate_sse2(const Walk &walk)
{
    int64_t groups = walk.height / 16;
    int64_t wide = walk.whole_bytes / 16 * 16;
    // Source rows in address order: on a right turn the rows left over at
    // the top come first, then the groups from the top down.
    if (walk.right)
        turn_rows8(walk, 16 * groups, walk.height, 0);
    for (int64_t g = 0; g < groups; ++g) {
        int64_t m = walk.right ? groups - 1 - g : g;
        const uint8_t *rows[16];
        for (int p = 0; p < 16; ++p)
            rows[p] = source_row(walk, 16 * m + lane_column(p));
        for (int64_t j = 0; j < wide; j += 16)
            block_sse2(walk, rows, j, m);
        turn_rows8(walk, 16 * m, 16 * m + 16, wide);
    }
    if (!walk.right)
        turn_rows8(walk, 16 * groups, walk.height, 0);
    turn_partial_column(walk);
}

__attribute__((target("avx2"))) void rotate_avx2(const Walk &walk)
{
    int64_t groups = walk.height / 32;
    int64_t wide = walk.whole_bytes / 16 * 16;
    if (walk.right)
        turn_rows8(walk, 32 * groups, walk.height, 0);
    for (int64_t g = 0; g < groups; ++g) {
        int64_t m = walk.right ? groups - 1 - g : g;
        const uint8_t *rows[32];
        for (int p = 0; p < 16; ++p) {
            rows[p] = source_row(walk, 32 * m + lane_column(p));
            rows[16 + p] = source_row(walk, 32 * m + 16 + lane_column(p));
        }
        for (int64_t j = 0; j < wide; j += 16)
            block_avx2(walk, rows, j, m);
        turn_rows8(walk, 32 * m, 32 * m + 32, wide);
    }
    if (!walk.right)
        turn_rows8(walk, 32 * groups, walk.height, 0);
    turn_partial_column(walk);
}

#else

int cpu_has_sse2()
{
    return 0;
}

int cpu_has_avx2()
{
    return 0;
}

void rotate_sse2(const Walk &) {}
void rotate_avx2(const Walk &) {}

#endif
