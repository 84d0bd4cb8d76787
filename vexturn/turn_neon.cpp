// The NEON kernel: the bit block on 16-byte vectors, groups of 64 source
// rows. NEON is part of arm64 itself, so this file needs no flags of its
// own. Little-endian only: the interleaves of 2- and 4-byte pieces below
// reinterpret byte vectors, whose lanes a big-endian arm64 numbers the
// other way round; there the portable kernel runs.
#if defined(__aarch64__) && defined(__AARCH64EL__)
#include <arm_neon.h>

#include "vexturn/turn_wide.h"

namespace {

// turn_wide.h's operations in NEON's intrinsics, alike in each kernel's file by design.
struct Lanes {
    using Vector = uint8x16_t;
    static const int LANES = 1;
    static Vector zero() { return vdupq_n_u8(0); }
    static Vector load(const uint8_t *p) { return vld1q_u8(p); }
    static Vector either(Vector a, Vector b) { return vorrq_u8(a, b); }
    // The largest of four 32-bit pieces: one instruction across the vector.
    static bool blank(Vector v) { return vmaxvq_u32(vreinterpretq_u32_u8(v)) == 0; }
    // NEON shifts single bytes, so each side is one shift and one bit
    // select (BIT or BIF, which overwrite the side they keep): four
    // instructions, where the xor form takes six.
    template <int S>
    static void exchange(Vector &a, Vector &b)
    {
        const Vector high = vdupq_n_u8(S == 4 ? 0xF0 : S == 2 ? 0xCC : 0xAA);  // the bits u + S
        Vector to_a = vshlq_n_u8(b, S);
        Vector to_b = vshrq_n_u8(a, S);
        a = vbslq_u8(high, to_a, a);
        b = vbslq_u8(high, b, to_b);
    }
    static Vector low8(Vector a, Vector b) { return vzip1q_u8(a, b); }
    static Vector high8(Vector a, Vector b) { return vzip2q_u8(a, b); }
    static Vector low16(Vector a, Vector b)
    {
        return vreinterpretq_u8_u16(vzip1q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
    }
    static Vector high16(Vector a, Vector b)
    {
        return vreinterpretq_u8_u16(vzip2q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
    }
    static Vector low32(Vector a, Vector b)
    {
        return vreinterpretq_u8_u32(vzip1q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
    }
    static Vector high32(Vector a, Vector b)
    {
        return vreinterpretq_u8_u32(vzip2q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
    }
    static void store_words(Vector v, uint8_t *first, uint8_t *second)
    {
        vst1_u8(first, vget_low_u8(v));
        vst1_u8(second, vget_high_u8(v));
    }
    // The row's 64 bytes in one load of four vectors.
    static void gather64(uint8_t *into, const uint8_t *row)
    {
        uint8x16x4_t v = vld1q_u8_x4(row);
        vst1q_u8(into, v.val[0]);
        vst1q_u8(into + STRIP_SIZE, v.val[1]);
        vst1q_u8(into + 2 * STRIP_SIZE, v.val[2]);
        vst1q_u8(into + 3 * STRIP_SIZE, v.val[3]);
    }
};

}  // namespace

__attribute__((flatten)) void turn_band_neon(const Walk &walk)
{
    walk_wide<BitBlock<Lanes>>(walk);
}
#endif
