#include "vexturn/rotate.h"

#include <cstring>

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

// Destination rows come in bands whose edges fall on this many source
// pixels (64 source bytes: one cache line of every source row), counted
// from the side of the source that the first destination row comes from.
const int64_t BAND_ALIGN = 512;

Walk make_walk(uint8_t *band, int32_t first_row, int32_t end_row, BitImage src, char direction)
{
    Walk walk;
    walk.src = src.bits;
    walk.width = src.width;
    walk.height = src.height;
    walk.src_stride = src.bytes_per_row;
    walk.dst = band;
    walk.dst_stride = bytes_per_row_of(src.height);
    walk.first_row = first_row;
    walk.rows = end_row - first_row;
    walk.right = direction == 'R' || direction == 'r';
    walk.whole_bytes = src.width / 8;
    // The band's source pixel columns, and the bytes that hold them.
    int64_t x_first = walk.right ? first_row : walk.width - end_row;
    int64_t x_end = walk.right ? end_row : walk.width - first_row;
    walk.first_byte = x_first / 8;
    walk.end_byte = (x_end + 7) / 8;
    return walk;
}

// Each source row becomes one destination column; kept as the reference
// walk that the block kernels are measured against.
void turn_band_bytewise(const Walk &walk)
{
    // It only sets bits, so the band starts clear.
    std::memset(walk.dst, 0, static_cast<size_t>(walk.rows * walk.dst_stride));
    int64_t step = pixel_step(walk);
    uint8_t mask = 0x80;
    int64_t column = 0;
    for (int64_t q = 0; q < walk.height; ++q) {
        const uint8_t *row = source_row(walk, q);
        for (int64_t b = walk.first_byte; b < walk.end_byte; ++b) {
            int64_t left = walk.width - 8 * b;
            if (row[b] != 0)
                scatter_bits(row[b], destination_row(walk, 8 * b) + column, step, left < 8 ? static_cast<int>(left) : 8,
                             mask);
        }
        mask = static_cast<uint8_t>(mask >> 1);
        if (mask == 0) {
            mask = 0x80;
            ++column;
        }
    }
}

void turn_band_portable(const Walk &walk)
{
    int64_t whole_end = walk.end_byte < walk.whole_bytes ? walk.end_byte : walk.whole_bytes;
    blocks8_in_columns(walk, 0, (walk.height + 7) / 8, walk.first_byte, whole_end);
    turn_partial_column(walk);
}

}  // namespace

int kernel_supported(Kernel kernel)
{
    switch (kernel) {
    case KERNEL_BYTEWISE:
    case KERNEL_PORTABLE:
        return 1;
#if defined(__x86_64__)
    case KERNEL_SSE2:
        return 1;  // part of x86-64 itself
    case KERNEL_AVX2:
        return cpu_has_avx2();
    case KERNEL_AVX512:
        return cpu_has_avx512();
#else
    case KERNEL_SSE2:
    case KERNEL_AVX2:
    case KERNEL_AVX512:
        return 0;
#endif
    }
    return 0;
}

Kernel fastest_kernel()
{
    for (Kernel kernel : {KERNEL_AVX512, KERNEL_AVX2, KERNEL_SSE2})
        if (kernel_supported(kernel))
            return kernel;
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

int32_t band_end(BitImage src, char direction, int32_t first_row, int32_t max_rows)
{
    int64_t width = src.width;
    int64_t end = first_row + static_cast<int64_t>(max_rows) < width ? first_row + static_cast<int64_t>(max_rows) : width;
    if (end == width)
        return static_cast<int32_t>(end);
    int right = direction == 'R' || direction == 'r';
    // Both edges of every band on BAND_ALIGN in source pixels.
    int64_t aligned = right ? end / BAND_ALIGN * BAND_ALIGN
                            : width - (width - end + BAND_ALIGN - 1) / BAND_ALIGN * BAND_ALIGN;
    return static_cast<int32_t>(aligned > first_row ? aligned : end);
}

void turn_band_with(Kernel kernel, uint8_t *band, int32_t first_row, int32_t end_row, BitImage src, char direction)
{
    // No pass without rows, and no byte read from rows of no bytes.
    if (src.height <= 0 || src.width <= 0 || end_row <= first_row)
        return;
    Walk walk = make_walk(band, first_row, end_row, src, direction);
    if (!kernel_supported(kernel))
        kernel = KERNEL_PORTABLE;
    switch (kernel) {
    case KERNEL_BYTEWISE:
        turn_band_bytewise(walk);
        return;
    case KERNEL_PORTABLE:
        turn_band_portable(walk);
        return;
#if defined(__x86_64__)
    case KERNEL_SSE2:
        turn_band_sse2(walk);
        return;
    case KERNEL_AVX2:
        turn_band_avx2(walk);
        return;
    case KERNEL_AVX512:
        turn_band_avx512(walk);
        return;
#else
    default:
        turn_band_portable(walk);
        return;
#endif
    }
}

void turn_band(uint8_t *band, int32_t first_row, int32_t end_row, BitImage src, char direction)
{
    static const Kernel best = fastest_kernel();
    turn_band_with(best, band, first_row, end_row, src, direction);
}

void rotate_quarter_with(Kernel kernel, BitImage dst, BitImage src, char direction)
{
    turn_band_with(kernel, dst.bits, 0, src.width, src, direction);
}

void rotate_quarter(BitImage dst, BitImage src, char direction)
{
    turn_band(dst.bits, 0, src.width, src, direction);
}
