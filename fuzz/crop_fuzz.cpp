// Any picture up to 2100 x 1100 with any count and mode through the band
// choice, the cut and the pieces, checked against the rules rather than
// the code.
#include <cstring>
#include <vector>

#include "fuzz/require.h"
#include "vexcrop/crop.h"

namespace {

bool blank_row(const std::vector<uint8_t> &raster, int32_t stride, int32_t y)
{
    for (int32_t i = 0; i < stride; ++i)
        if (raster[static_cast<size_t>(y * stride + i)] != 0)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // width and height (2 bytes each), n (4), flags, mode letter, raster.
    // Widths reach past 64 bytes a row, where rows are tested 64 bytes a
    // step, and the buffers are exactly their size, so that the
    // sanitizers see a read one byte past them.
    if (size < 10)
        return 0;
    int32_t width = (data[0] | data[1] << 8) % 2101;
    int32_t height = (data[2] | data[3] << 8) % 1101;
    int32_t n;
    std::memcpy(&n, data + 4, sizeof n);
    if (data[8] & 0x80)
        n %= 50;  // small counts are the interesting ones; keep both kinds
    bool repeat = (data[8] & 0x40) != 0;  // else the raster past the input is blank
    char letter = static_cast<char>(data[9]);
    int32_t stride = bytes_per_row_of(width);
    std::vector<uint8_t> raster(static_cast<size_t>(height) * static_cast<size_t>(stride), 0);
    for (size_t i = 0; i < raster.size() && size > 10 && (repeat || 10 + i < size); ++i)
        raster[i] = data[10 + i % (size - 10)];
    BitImage image = {width, height, raster.data(), stride};
    CropMode mode = crop_mode_of(letter);

    std::vector<uint8_t> margin(static_cast<size_t>(stride), 0);
    fill_margin_row(image, mode, margin.data());
    Band band = choose_band(image, mode);
    require(0 <= band.first && band.first <= band.end && band.end <= height, "band inside the image");
    if (mode != MODE_TRIM) {
        require(band.first == 0 && band.end == height, "B and W keep every row");
    } else {
        bool any = false;
        for (int32_t y = 0; y < height; ++y)
            any = any || !blank_row(raster, stride, y);
        if (!any) {
            require(band.first == 0 && band.end == height, "a blank image keeps every row");
        } else {
            require(!blank_row(raster, stride, band.first) && !blank_row(raster, stride, band.end - 1),
                    "the band starts and ends on rows with set bits");
            for (int32_t y = 0; y < height; ++y)
                if (y < band.first || y >= band.end)
                    require(blank_row(raster, stride, y), "only blank rows are dropped");
        }
    }

    Cut cut = cut_band(band, n);
    int64_t rows = band.end - band.first;
    int64_t m = n < 0 ? -static_cast<int64_t>(n) : 0;
    require((cut.status == CUT_OUT_OF_RANGE) == (n < 0 && 2 * m >= rows), "the cutting range rule, exactly");
    require((cut.status == MARGIN_OUT_OF_RANGE) == (n > 0 && rows + 2 * static_cast<int64_t>(n) > HEADER_LIMIT),
            "the margin range rule, exactly");
    if (cut.status != CUT_OK)
        return 0;
    int64_t expected_height = n > 0 ? rows + 2 * static_cast<int64_t>(n) : rows - 2 * m;
    require(cut.height == expected_height, "the output height");

    std::vector<uint8_t> white_or_blank(static_cast<size_t>(stride), 0);
    for (int32_t x = 0; x < width && mode == MODE_WHITE; ++x)
        white_or_blank[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    std::vector<uint8_t> written;
    CropPieces pieces = crop_pieces(image, margin.data(), cut);
    for (const Piece *piece = pieces.piece; piece < pieces.piece + pieces.count; ++piece)
        for (int32_t copy = 0; copy < piece->times; ++copy)
            written.insert(written.end(), piece->start, piece->start + static_cast<int64_t>(piece->rows) * stride);
    require(written.size() == static_cast<size_t>(cut.height) * static_cast<size_t>(stride), "pieces fill the height");
    for (int32_t y = 0; y < cut.height && stride > 0; ++y) {
        const uint8_t *row = written.data() + static_cast<size_t>(y) * stride;
        int32_t source = y - cut.margin_rows + band.first + static_cast<int32_t>(m);
        bool margin_row = y < cut.margin_rows || y >= cut.height - cut.margin_rows;
        if (margin_row) {
            require(std::memcmp(row, white_or_blank.data(), static_cast<size_t>(stride)) == 0,
                    "margin rows: W sets pixels only");
        } else {
            require(std::memcmp(row, raster.data() + static_cast<size_t>(source) * stride, static_cast<size_t>(stride)) == 0,
                    "kept rows are input rows in order");
        }
    }
    return 0;
}
