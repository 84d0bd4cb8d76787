#include "vexturn/rotate.h"

#include "vexturn/turn_walk.h"

const char MSG_USAGE_TURN[] = "usage: vexturn infile outfile [L/R]";

void scatter_bits(uint8_t source, uint8_t *target, ptrdiff_t row_step, int count, uint8_t column_mask)
{
    for (int k = 0; k < count; ++k) {
        if (source & (0x80 >> k))
            target[k * row_step] |= column_mask;
    }
}

namespace {

// Each source row becomes one destination column; kept as the reference
// walk that the block kernels are measured against.
void rotate_bytewise(BitImage dst, BitImage src, char direction)
{
    int right = direction == 'R' || direction == 'r';
    int64_t stride = dst.bytes_per_row;
    // Offsets rather than pointers: the walk steps past either end of the
    // destination after its last byte, where no pointer may point.
    int64_t column = right ? 0 : (static_cast<int64_t>(dst.height) - 1) * stride;
    int64_t step = right ? stride : -stride;
    int64_t y = right ? src.height - 1 : 0;
    uint8_t mask = 0x80;
    for (int32_t pass = 0; pass < src.height; ++pass) {
        const uint8_t *row = src.bits + y * src.bytes_per_row;
        int64_t at = column;
        int32_t left = src.width;
        for (int32_t b = 0; b < src.bytes_per_row; ++b, at += 8 * step, left -= 8) {
            if (row[b] != 0)
                scatter_bits(row[b], dst.bits + at, step, left < 8 ? left : 8, mask);
        }
        mask = static_cast<uint8_t>(mask >> 1);
        if (mask == 0) {
            mask = 0x80;
            ++column;
        }
        y += right ? -1 : 1;
    }
}

void rotate_portable(const Walk &walk)
{
    // Destination byte columns in rising order, as in the wide kernels.
    for (int64_t q = 0; q < walk.height; q += 8)
        turn_blocks8(walk, q / 8, 0, walk.whole_bytes);
    turn_partial_column(walk);
}

}  // namespace

int kernel_supported(Kernel kernel)
{
    switch (kernel) {
    case KERNEL_BYTEWISE:
    case KERNEL_PORTABLE:
        return 1;
    case KERNEL_SSE2:
        return cpu_has_sse2();
    case KERNEL_AVX2:
        return cpu_has_avx2();
    case KERNEL_AVX512:
        return cpu_has_avx512();
    }
    return 0;
}

Kernel fastest_kernel()
{
    if (kernel_supported(KERNEL_AVX512))
        return KERNEL_AVX512;
    if (kernel_supported(KERNEL_AVX2))
        return KERNEL_AVX2;
    if (kernel_supported(KERNEL_SSE2))
        return KERNEL_SSE2;
    return KERNEL_PORTABLE;
}

const char *kernel_name(Kernel kernel)
{
    switch (kernel) {
    case KERNEL_BYTEWISE:
        return "bytewise";
    case KERNEL_PORTABLE:
        return "portable";
    case KERNEL_SSE2:
        return "sse2";
    case KERNEL_AVX2:
        return "avx2";
    case KERNEL_AVX512:
        return "avx512";
    }
    return "unknown";
}

void rotate_quarter_with(Kernel kernel, BitImage dst, BitImage src, char direction)
{
    // No pass without rows, and no byte read from rows of no bytes.
    if (src.height <= 0 || src.width <= 0)
        return;
    if (kernel == KERNEL_BYTEWISE) {
        rotate_bytewise(dst, src, direction);
        return;
    }
    Walk walk = make_walk(dst, src, direction);
    if (kernel == KERNEL_AVX512 && kernel_supported(KERNEL_AVX512))
        rotate_avx512(walk);
    else if (kernel == KERNEL_AVX2 && kernel_supported(KERNEL_AVX2))
        rotate_avx2(walk);
    else if (kernel == KERNEL_SSE2 && kernel_supported(KERNEL_SSE2))
        rotate_sse2(walk);
    else
        rotate_portable(walk);
}

void rotate_quarter(BitImage dst, BitImage src, char direction)
{
    static const Kernel best = fastest_kernel();
    rotate_quarter_with(best, dst, src, direction);
}
