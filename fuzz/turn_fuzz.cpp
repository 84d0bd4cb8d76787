// Any picture up to a few hundred pixels each way, both directions, every
// kernel the CPU has, against the pixel model.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vexturn/rotate.h"

namespace {

void require(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

struct Picture {
    int32_t width, height;
    std::vector<uint8_t> bits;
    BitImage image() { return BitImage{width, height, bits.data(), bytes_per_row_of(width)}; }
    int pixel(int64_t x, int64_t y) const { return bits[static_cast<size_t>(y * bytes_per_row_of(width) + x / 8)] >> (7 - x % 8) & 1; }
};

Picture blank(int32_t width, int32_t height)
{
    return Picture{width, height, std::vector<uint8_t>(static_cast<size_t>(height) * bytes_per_row_of(width) + 1, 0)};
}

Picture turn(Kernel kernel, Picture &src, char direction)
{
    Picture dst = blank(src.height, src.width);
    rotate_quarter_with(kernel, dst.image(), src.image(), direction);
    return dst;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    int32_t width = 1 + (data[0] | data[1] << 8) % 320;
    int32_t height = 1 + (data[2] | data[3] << 8) % 320;
    char direction = static_cast<char>(data[4]);
    bool right = direction == 'R' || direction == 'r';
    Picture src = blank(width, height);
    for (size_t i = 0; i + 1 < src.bits.size(); ++i)
        src.bits[i] = size > 5 ? data[5 + i % (size - 5)] : 0;  // spare bits included

    Picture model = blank(height, width);
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x)
            if (src.pixel(x, y)) {
                int64_t tx = right ? height - 1 - y : y, ty = right ? x : width - 1 - x;
                model.bits[static_cast<size_t>(ty * bytes_per_row_of(height) + tx / 8)] |= static_cast<uint8_t>(0x80 >> (tx % 8));
            }
    for (Kernel kernel : ALL_KERNELS) {
        if (!kernel_supported(kernel))
            continue;
        Picture got = turn(kernel, src, direction);
        require(got.bits == model.bits, "the turn equals the pixel model, spare bits clear");
        // In bands of any height, each written with guard bytes around it.
        int32_t rows = 1 + (data[0] ^ data[3]) % width;
        int64_t stride = bytes_per_row_of(height);
        for (int32_t first = 0; first < width; first += rows) {
            int32_t end = first + rows < width ? first + rows : width;
            size_t band = static_cast<size_t>((end - first) * stride);
            std::vector<uint8_t> held(band + 128, 0x5A);
            turn_band_with(kernel, held.data() + 64, first, end, src.image(), direction);
            for (size_t i = 0; i < 64; ++i)
                require(held[i] == 0x5A && held[64 + band + i] == 0x5A, "a band writes its own rows only");
            require(std::memcmp(held.data() + 64, model.bits.data() + first * stride, band) == 0,
                    "the bands join into the whole turn");
        }
        Picture back = turn(kernel, got, right ? 'L' : 'R');
        for (int64_t y = 0; y < height; ++y)
            for (int64_t x = 0; x < 8 * bytes_per_row_of(width); ++x) {
                int expected = x < width ? src.pixel(x, y) : 0;
                require(back.pixel(x, y) == expected, "turning back gives the source without spare bits");
            }
    }
    return 0;
}
