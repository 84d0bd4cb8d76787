// Any picture up to 2100 x 1100 pixels, both directions, against the pixel
// model: whole, in the bands vexturn turns (up to band_end's edges) and in
// bands of other heights, and turned back. Large enough for whole 64-byte
// tiles, several tiles of source rows and several bands; every buffer is
// exactly the size of its raster, so that the sanitizers see a read or a
// write one byte past it.
// A small picture goes through every kernel the CPU has, whole and in all
// its bands (cut one of two ways, which the input picks), and is held to
// the whole model; its bands of any height cut source bytes, whose pixels
// go one by one. A larger one, where the model
// and the turns would take most of the time, goes through one kernel that
// the input picks, and is held to the model on a sample of its rows (both
// ends, and a few the input picks, each across every tile it crosses) with
// the spare bits of every row clear: up to a medium size whole, and then
// turned back, byte for byte; above it, in one of its bands that the
// input picks. The bands are band_end's, or of a height the input picks.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/require.h"
#include "../tests/turn_model.h"
#include "vexturn/turn.h"

namespace {

const int64_t SMALL_PICTURE = 128 * 128;
const int64_t MEDIUM_PICTURE = 400 * 400;

Picture turn(const Kernel &kernel, Picture &src, char direction)
{
    Picture dst = blank_picture(src.height, src.width);
    require(&rotate_quarter_with(kernel, dst.image(), src.image(), direction) == &kernel, "the kernel asked for ran");
    return dst;
}

// Destination row y of the turn, as the model makes it pixel by pixel from
// the source, spare bits clear, against `got`.
void check_row(const Picture &src, bool right, int64_t y, const uint8_t *got)
{
    std::vector<uint8_t> row(static_cast<size_t>(bytes_per_row_of(src.height)), 0);
    // The source column that becomes the row, read down the source.
    int64_t column = right ? y : src.width - 1 - y, src_stride = bytes_per_row_of(src.width);
    const uint8_t *bits = src.bits.data() + column / 8;
    uint8_t bit = static_cast<uint8_t>(0x80 >> (column % 8));
    for (int64_t x = 0; x < src.height; ++x)
        if (bits[(right ? src.height - 1 - x : x) * src_stride] & bit)
            row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    require(std::memcmp(row.data(), got, row.size()) == 0, "a row of the turn equals the pixel model's");
}

// Rows [first, end) of the turn in `got`: the spare bits of each clear,
// and a sample of them the model's: 4 at each end and those `picks`
// names (2 bytes each).
void check_sample(const Picture &src, bool right, int64_t first, int64_t end, const uint8_t *got,
                  const std::vector<unsigned> &picks)
{
    int64_t stride = bytes_per_row_of(src.height);
    uint8_t spare = static_cast<uint8_t>(src.height % 8 == 0 ? 0 : 0xFF >> (src.height % 8));
    for (int64_t y = first; y < end; ++y)
        require((got[(y - first) * stride + stride - 1] & spare) == 0, "the spare bits of every row are clear");
    std::vector<int64_t> sample;
    for (int64_t i = 0; i < 4 && i < end - first; ++i) {
        sample.push_back(first + i);
        sample.push_back(end - 1 - i);
    }
    for (unsigned pick : picks)
        sample.push_back(first + pick % (end - first));
    for (int64_t y : sample)
        check_row(src, right, y, got + (y - first) * stride);
}

// The bands vexturn turns (band_end's edges, `rows` 0), or bands of
// `rows` rows from row `offset` on (before it, one band of `offset` rows):
// their edges, from 0 to the turned image's height.
std::vector<int32_t> band_edges(Picture &src, char direction, int32_t rows, int32_t offset)
{
    std::vector<int32_t> edges = {0};
    for (int32_t first = 0, end; first < src.width; first = end) {
        end = rows == 0 ? band_end(src.image(), direction, first, TURN_BAND_ROWS)
                        : (first < offset ? offset : first + rows < src.width ? first + rows : src.width);
        require(first < end && end - first <= (rows == 0 ? TURN_BAND_ROWS : rows), "bands move on and stay in size");
        edges.push_back(end);
    }
    return edges;
}

// Band [first, end), into a buffer of exactly its rows.
std::vector<uint8_t> turn_band_alone(const Kernel &kernel, Picture &src, char direction, int32_t first, int32_t end)
{
    std::vector<uint8_t> band(static_cast<size_t>((end - first) * bytes_per_row_of(src.height)));
    turn_band_with(kernel, band.data(), first, end, src.image(), direction);
    return band;
}

// Every band of a small picture against its whole turn.
void check_every_band(const Kernel &kernel, Picture &src, char direction, const std::vector<int32_t> &edges,
                      const Picture &whole)
{
    int64_t stride = bytes_per_row_of(src.height);
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        std::vector<uint8_t> band = turn_band_alone(kernel, src, direction, edges[i], edges[i + 1]);
        require(std::memcmp(band.data(), whole.bits.data() + edges[i] * stride, band.size()) == 0,
                "the bands join into the whole turn");
    }
}

// The `pick`th band (modulo their count) of a larger picture against the
// model's sample.
void check_band(const Kernel &kernel, Picture &src, char direction, const std::vector<int32_t> &edges, unsigned pick,
                const std::vector<unsigned> &picks)
{
    size_t i = pick % (edges.size() - 1);
    std::vector<uint8_t> band = turn_band_alone(kernel, src, direction, edges[i], edges[i + 1]);
    check_sample(src, turns_right(direction), edges[i], edges[i + 1], band.data(), picks);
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
    // The input's bytes over and over, spare bits included.
    for (size_t i = 0; size > 5 && i < src.bits.size(); i += size - 5)
        std::memcpy(src.bits.data() + i, data + 5, std::min(size - 5, src.bits.size() - i));
    int64_t area = static_cast<int64_t>(width) * height;
    bool small = area <= SMALL_PICTURE;

    // Bands of a height the input picks. On a larger picture, whole bytes
    // of the source, counted from the side of the source that the first
    // destination row comes from; at least 128 rows (16 source bytes),
    // which the wide walk turns, since narrower bands go through 8 x 8
    // blocks, as small pictures show; and at most vexturn's band, since
    // the whole turns of medium pictures show wider ones.
    int32_t rows = 1 + (data[0] ^ data[3]) % width, offset = 0;
    if (!small) {
        rows = (rows < 128 ? 128 : rows > TURN_BAND_ROWS ? TURN_BAND_ROWS : rows + 7) / 8 * 8;
        offset = right ? 0 : width % 8;
    }
    // The bands vexturn turns, or those.
    std::vector<int32_t> edges = (data[0] ^ data[4]) & 1 ? band_edges(src, direction, 0, 0)
                                                         : band_edges(src, direction, rows, offset);
    std::vector<const Kernel *> kernels;
    for (const Kernel &kernel : all_kernels())
        if (kernel.supported())
            kernels.push_back(&kernel);
    if (!small)
        kernels = {kernels[(data[0] + data[2] + data[4]) % kernels.size()]};
    std::vector<unsigned> picks;
    for (size_t i = 5; i + 1 < size && i < 13; i += 2)
        picks.push_back(data[i] | data[i + 1] << 8);

    Picture model = small ? model_turn(src, right) : Picture{};
    Picture clean = area <= MEDIUM_PICTURE ? src : Picture{};  // the source without its spare bits
    int32_t stride = bytes_per_row_of(width);
    uint8_t pixels_of_last = static_cast<uint8_t>(width % 8 == 0 ? 0xFF : 0xFF00 >> (width % 8));
    for (int64_t y = 0; y < height && area <= MEDIUM_PICTURE; ++y)
        clean.bits[static_cast<size_t>(y * stride + stride - 1)] &= pixels_of_last;
    for (const Kernel *row : kernels) {
        const Kernel &kernel = *row;
        if (area <= MEDIUM_PICTURE) {
            Picture got = turn(kernel, src, direction);
            if (small) {
                require(got.bits == model.bits, "the turn equals the pixel model, spare bits clear");
                check_every_band(kernel, src, direction, edges, got);
            } else {
                check_sample(src, right, 0, width, got.bits.data(), picks);
            }
            Picture back = turn(kernel, got, right ? 'L' : 'R');
            require(back.bits == clean.bits, "turning back gives the source without spare bits");
        } else {
            check_band(kernel, src, direction, edges, data[1] ^ data[2], picks);
        }
    }
    return 0;
}
