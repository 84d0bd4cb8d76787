// vexturn/turn_avx512.cpp built again over SIMDe (turn_simde.h). SIMDe's
// own code is taken even where the CPU and the flags have AVX-512, so that
// this copy is never the compiler's intrinsics again; its headers alias
// the intrinsics' names to its functions, and the kernel's file is then
// included as it is.
#define SIMDE_ENABLE_NATIVE_ALIASES
#define SIMDE_NO_NATIVE
#include <simde/x86/avx512.h>
#include <simde/x86/gfni.h>

#include <iterator>

#include "turn_simde.h"

// What the kernel uses that SIMDe lacks (0.7.4 has none of the first
// four), each intrinsic written only where SIMDe does not define it, so
// that a SIMDe that has it is taken at its word; then two that it does
// otherwise than x86, written here in its stead.
namespace {

// The mask types are SIMDe's integers; found here before any that a later
// SIMDe might declare outside this namespace.
using __mmask64 = simde__mmask64;

#if !defined(_cvtmask64_u64)
// SIMDe's masks are their integers already.
#define _cvtmask64_u64(mask) static_cast<uint64_t>(mask)
#endif

#if !defined(_mm512_shuffle_i64x2)
// Both forms move whole 128-bit lanes as imm8 picks them; they differ only
// in the width of the elements that their masked forms keep.
#define _mm512_shuffle_i64x2(a, b, imm8) simde_mm512_shuffle_i32x4(a, b, imm8)
#endif

#if !defined(_mm512_mask_storeu_epi8)
// Byte i of v to to[i] where bit i of the mask is set; no other byte is
// touched, as the instruction touches none, so the sanitizers see a store
// past the band that the mask should have kept out.
void store_bytes_under_mask(void *to, simde__mmask64 mask, simde__m512i v)
{
    uint8_t bytes[64];
    simde_mm512_storeu_si512(bytes, v);
    for (int i = 0; i < 64; ++i)
        if (mask >> i & 1)
            static_cast<uint8_t *>(to)[i] = bytes[i];
}
#define _mm512_mask_storeu_epi8(to, mask, v) store_bytes_under_mask(to, mask, v)
#endif

// SIMDe adds bytes as signed chars, whose overflow is undefined (and
// stops the sanitizers); x86 wraps. Added here as unsigned bytes.
simde__m512i add_bytes_wrapping(simde__m512i a, simde__m512i b)
{
    uint8_t x[64], y[64];
    simde_mm512_storeu_si512(x, a);
    simde_mm512_storeu_si512(y, b);
    for (int i = 0; i < 64; ++i)
        x[i] = static_cast<uint8_t>(x[i] + y[i]);
    return simde_mm512_loadu_si512(x);
}
#undef _mm512_add_epi8
#define _mm512_add_epi8(a, b) add_bytes_wrapping(a, b)

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
// SIMDe keeps each element of a vector in the machine's byte order: on a
// big-endian machine a vector set as 64-bit elements does not hold x86's
// bytes, and the GFNI block reads its constant byte by byte. Set here from
// its bytes as x86 lays them out, the lowest first.
simde__m512i set1_epi64_in_x86_order(int64_t value)
{
    uint8_t bytes[64];
    for (int i = 0; i < 64; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> 8 * (i % 8));
    return simde_mm512_loadu_si512(bytes);
}
#undef _mm512_set1_epi64
#define _mm512_set1_epi64(value) set1_epi64_in_x86_order(value)
#endif

}  // namespace

#define VEXTURN_KERNEL_OVER_SIMDE
#include "vexturn/turn_avx512.cpp"

namespace {

int on_every_cpu()
{
    return 1;
}

// turn_avx512.cpp's entry points, as it writes them for vexturn.
void turn_band_avx512_over_simde(const Walk &walk)
{
    walk_wide<MovemaskBlock<Lanes>>(walk);
}

void turn_band_gfni_over_simde(const Walk &walk)
{
    walk_wide<GfniBlock>(walk);
}

const Kernel KERNELS_OVER_SIMDE[] = {
    {"avx512_simde", on_every_cpu, turn_band_avx512_over_simde},
    {"gfni_simde", on_every_cpu, turn_band_gfni_over_simde},
};

}  // namespace

KernelTable kernels_over_simde()
{
    return KernelTable{std::begin(KERNELS_OVER_SIMDE), std::end(KERNELS_OVER_SIMDE)};
}
