// Any picture up to 2100 x 1100 pixels, both directions, every kernel the
// CPU has, against the pixel model: whole, in the bands vexturn turns (up
// to band_end's edges) and in bands of any height. Large enough for whole
// 64-byte tiles, several tiles of source rows and several bands; every
// buffer is exactly the size of its raster, so that the sanitizers see a
// read or a write one byte past it.
#include <cstring>
#include <vector>

#include "fuzz/require.h"
#include "vexturn/turn.h"
#include "tests/turn_model.h"

namespace {

Picture turn(Kernel kernel, Picture &src, char direction)
{
    Picture dst = blank_picture(src.height, src.width);
    require(rotate_quarter_with(kernel, dst.image(), src.image(), direction) == kernel, "the kernel asked for ran");
    return dst;
}

// Band after band, each into a buffer of exactly its rows, against the
// model's rows; `rows` 0 takes band_end's edges.
void check_bands(Kernel kernel, Picture &src, char direction, int32_t rows, const Picture &model)
{
    int64_t stride = bytes_per_row_of(src.height);
    for (int32_t first = 0, end; first < src.width; first = end) {
        end = rows == 0 ? band_end(src.image(), direction, first, TURN_BAND_ROWS)
                        : (first + rows < src.width ? first + rows : src.width);
        require(first < end && end - first <= (rows == 0 ? TURN_BAND_ROWS : rows), "bands move on and stay in size");
        std::vector<uint8_t> band(static_cast<size_t>((end - first) * stride));
        turn_band_with(kernel, band.data(), first, end, src.image(), direction);
        require(std::memcmp(band.data(), model.bits.data() + first * stride, band.size()) == 0,
                "the bands join into the whole turn");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    int32_t width = 1 + (data[0] | data[1] << 8) % 2100;
    int32_t height = 1 + (data[2] | data[3] << 8) % 1100;
    char direction = static_cast<char>(data[4]);
    bool right = turns_right(direction);
    Picture src = blank_picture(width, height);
    for (size_t i = 0; i < src.bits.size(); ++i)
        src.bits[i] = size > 5 ? data[5 + i % (size - 5)] : 0;  // spare bits included

    Picture model = model_turn(src, right);
    Picture clean = src;  // the source without its spare bits
    int32_t stride = bytes_per_row_of(width);
    uint8_t pixels_of_last = static_cast<uint8_t>(width % 8 == 0 ? 0xFF : 0xFF00 >> (width % 8));
    for (int64_t y = 0; y < height; ++y)
        clean.bits[static_cast<size_t>(y * stride + stride - 1)] &= pixels_of_last;
    int32_t rows = 1 + (data[0] ^ data[3]) % width;
    for (Kernel kernel : ALL_KERNELS) {
        if (!kernel_supported(kernel))
            continue;
        // The kernel without tiles or bands of its own is a loop over
        // blocks, and slow under the fuzzer's instrumentation:
        // small pictures reach every path they have.
        if (kernel == KERNEL_PORTABLE && static_cast<int64_t>(width) * height > 320 * 320)
            continue;
        Picture got = turn(kernel, src, direction);
        require(got.bits == model.bits, "the turn equals the pixel model, spare bits clear");
        check_bands(kernel, src, direction, 0, model);
        check_bands(kernel, src, direction, rows, model);
        Picture back = turn(kernel, got, right ? 'L' : 'R');
        require(back.bits == clean.bits, "turning back gives the source without spare bits");
    }
    return 0;
}
