// The quarter turn (turn.h): the table of kernels, the band's edges, the
// dispatch to the kernel the CPU runs best, and the pixel-by-pixel
// columns a band's edge cuts. The kernels are turn_portable.cpp, in 64-bit
// words on every CPU, and the files of the wide instruction sets:
// turn_sse2.cpp, turn_avx2.cpp and turn_avx512.cpp (AVX-512, and AVX-512
// with VBMI and GFNI) on x86-64, turn_neon.cpp on little-endian arm64.
#include "vexturn/turn.h"

#include <cstring>
#include <iterator>

#include "vexturn/turn_walk.h"

const char MSG_USAGE_TURN[] = "usage: vexturn infile outfile [L/R]";

// Defined here, not inline in turn.h, whose inline code the kernels' files
// would compile for their own instruction sets.
int turns_right(char direction)
{
    return direction == 'R' || direction == 'r';
}

namespace {

// The CPU tests of the table's rows.
int on_every_cpu()
{
    return 1;
}

#if defined(__x86_64__)
int cpu_has_avx2()
{
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}

int cpu_has_avx512()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 1 : 0;
}

int cpu_has_avx512_gfni()
{
    return cpu_has_avx512() && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni") ? 1 : 0;
}
#endif

// The kernels, from the slowest to the fastest (turn.h). A new one is its
// row here, its function declared in turn_walk.h, and its file.
const Kernel KERNELS[] = {
    {"portable", on_every_cpu, turn_band_portable},  // 64-bit words, on every CPU
#if defined(__x86_64__)
    {"sse2", on_every_cpu, turn_band_sse2},  // part of x86-64 itself
    {"avx2", cpu_has_avx2, turn_band_avx2},
    {"avx512", cpu_has_avx512, turn_band_avx512},
    {"gfni", cpu_has_avx512_gfni, turn_band_gfni},
#elif defined(__aarch64__) && defined(__AARCH64EL__)
    {"neon", on_every_cpu, turn_band_neon},  // part of arm64 itself; little-endian only
#endif
};

// The band's source pixel columns [x_first, x_end), and the part of them
// that whole bytes hold: [bytes_first, bytes_end), which the kernels turn
// a byte at a time. The pixels of a byte that an edge of the band cuts are
// turned one by one, since the byte's other pixels belong to rows outside
// the band. The last byte of a row, when it holds spare bits, counts as
// whole at the image's edge.
struct BandColumns {
    int64_t x_first, x_end, bytes_first, bytes_end;
};

BandColumns band_columns(int64_t width, int32_t first_row, int32_t end_row, int right)
{
    BandColumns c;
    c.x_first = right ? first_row : width - end_row;
    c.x_end = right ? end_row : width - first_row;
    c.bytes_first = (c.x_first + 7) / 8 * 8;
    c.bytes_end = c.x_end == width ? width : c.x_end / 8 * 8;
    if (c.bytes_first >= c.bytes_end)
        c.bytes_first = c.bytes_end = c.x_end;  // no whole byte: all pixel by pixel
    return c;
}

// Destination rows for source pixel columns [x_from, x_to), a source bit at
// a time; for the few columns of the bytes a band's edge cuts.
void turn_pixel_columns(const Walk &walk, int64_t x_from, int64_t x_to)
{
    for (int64_t x = x_from; x < x_to; ++x) {
        uint8_t *row = destination_row(walk, x);
        std::memset(row, 0, static_cast<size_t>(walk.dst_stride));
        const uint8_t *column = walk.src + x / 8;
        uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
        for (int64_t y = 0; y < walk.height; ++y) {
            if (column[y * walk.src_stride] & bit) {
                int64_t q = walk.right ? walk.height - 1 - y : y;
                row[q / 8] |= static_cast<uint8_t>(0x80 >> (q % 8));
            }
        }
    }
}

Walk make_walk(uint8_t *band, int32_t first_row, int32_t end_row, BandColumns columns, BitImage src, int right)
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
    walk.right = right;
    walk.whole_bytes = src.width / 8;
    walk.first_byte = columns.bytes_first / 8;
    walk.end_byte = (columns.bytes_end + 7) / 8;
    return walk;
}

}  // namespace

BitImage turned_record(BitImage source)
{
    return BitImage{source.height, source.width, nullptr, bytes_per_row_of(source.height)};
}

KernelTable all_kernels()
{
    return KernelTable{std::begin(KERNELS), std::end(KERNELS)};
}

const Kernel &fastest_kernel()
{
    const Kernel *best = &KERNELS[0];
    for (const Kernel &kernel : KERNELS)
        if (kernel.supported())
            best = &kernel;
    return *best;
}

const Kernel *kernel_named(const char *name)
{
    for (const Kernel &kernel : KERNELS)
        if (std::strcmp(kernel.name, name) == 0)
            return &kernel;
    return nullptr;
}

const Kernel &kernel_to_run(const Kernel &kernel)
{
    return kernel.supported() ? kernel : KERNELS[0];
}

int32_t band_end(BitImage src, char direction, int32_t first_row, int32_t max_rows)
{
    int64_t width = src.width;
    int64_t end = first_row + static_cast<int64_t>(max_rows) < width ? first_row + static_cast<int64_t>(max_rows) : width;
    if (end == width)
        return static_cast<int32_t>(end);
    int right = turns_right(direction);
    // Both edges of every band on BAND_ALIGN in source pixels, counted from
    // the side of the source that the first destination row comes from.
    int64_t aligned = right ? end / BAND_ALIGN * BAND_ALIGN
                            : width - (width - end + BAND_ALIGN - 1) / BAND_ALIGN * BAND_ALIGN;
    return static_cast<int32_t>(aligned > first_row ? aligned : end);
}

const Kernel &turn_band_with(const Kernel &kernel, uint8_t *band, int32_t first_row, int32_t end_row, BitImage src,
                             char direction)
{
    const Kernel &ran = kernel_to_run(kernel);
    // No pass without rows, and no byte read from rows of no bytes.
    if (src.height <= 0 || src.width <= 0 || end_row <= first_row)
        return ran;
    int right = turns_right(direction);
    BandColumns columns = band_columns(src.width, first_row, end_row, right);
    Walk walk = make_walk(band, first_row, end_row, columns, src, right);
    if (columns.bytes_first < columns.bytes_end)
        ran.turn(walk);
    // After the kernel, which may clear the whole band first.
    turn_pixel_columns(walk, columns.x_first, columns.bytes_first);
    turn_pixel_columns(walk, columns.bytes_end, columns.x_end);
    return ran;
}

void turn_band(uint8_t *band, int32_t first_row, int32_t end_row, BitImage src, char direction)
{
    turn_band_with(fastest_kernel(), band, first_row, end_row, src, direction);
}

const Kernel &rotate_quarter_with(const Kernel &kernel, BitImage dst, BitImage src, char direction)
{
    return turn_band_with(kernel, dst.bits, 0, src.width, src, direction);
}

void rotate_quarter(BitImage dst, BitImage src, char direction)
{
    turn_band(dst.bits, 0, src.width, src, direction);
}
