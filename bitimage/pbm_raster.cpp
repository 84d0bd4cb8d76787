// The rasters of pbm.h that are not raw PBM, decoded into packed rows a
// piece at a time: plain PBM and PGM digits, and samples of a byte each;
// and plain PBM as Netpbm writes it.
#include "bitimage/pbm.h"

#include <cstring>

const char *pbm_raster_name(PbmRaster raster)
{
    switch (raster) {
    case PBM_RAW:
        return "raw";
    case PBM_PLAIN:
        return "plain";
    case PBM_PAM:
    case PBM_PAM_ALPHA:
        return "PAM";
    case PBM_GREY:
        return "PGM";
    case PBM_PLAIN_GREY:
        return "plain PGM";
    }
    return "";
}

PlainRaster start_raster(uint8_t *bits, int64_t width, int64_t height, PbmRaster kind)
{
    PlainRaster raster = {};
    raster.bits = bits;
    raster.width = width;
    raster.height = height;
    raster.bytes_per_row = (width + 7) / 8;
    raster.kind = kind;
    raster.bad_byte = -1;
    raster.depth = kind == PBM_PAM_ALPHA ? 2 : 1;
    return raster;
}

namespace {

void set_pixel(PlainRaster *raster)
{
    raster->bits[raster->y * raster->bytes_per_row + raster->x / 8] |= static_cast<uint8_t>(0x80 >> (raster->x % 8));
}

void step_to_next_pixel(PlainRaster *raster)
{
    if (++raster->x == raster->width) {
        raster->x = 0;
        ++raster->y;
    }
}

// Eight bytes as a number whose lowest byte is the first, on any machine.
uint64_t load_first_low(const uint8_t *bytes)
{
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    return value;
}

const uint64_t ONES = 0x0101010101010101u;
const uint64_t ABOVE_ONE = 0xFEFEFEFEFEFEFEFEu;

// The black bits of eight samples of one byte each, 0 or 1, the first
// pixel the highest bit. The product moves the low bit of byte i to bit
// 63 - i, and no two of its partial products share a bit, so nothing
// carries into the top byte.
uint8_t pack_eight(uint64_t samples)
{
    return static_cast<uint8_t>(((samples ^ ONES) * 0x8040201008040201u) >> 56);
}

// The same for four pixels of two samples each, the first kept: byte 2k
// to bit 63 - k.
unsigned pack_four_of_pairs(uint64_t samples)
{
    return static_cast<unsigned>((((samples ^ ONES) & 0x0001000100010001u) * 0x8000400020001000u) >> 60);
}

// Whole groups of eight pixels from pixel x on, which must start a byte of
// its row, while the row and `size` hold them and every sample is 0 or 1:
// the bytes used. The rest is for the byte-at-a-time decoder, which also
// tells which byte is bad.
size_t pack_pam_groups(PlainRaster *raster, const uint8_t *samples, size_t size)
{
    const size_t group = 8 * static_cast<size_t>(raster->depth);
    int64_t groups = (raster->width - raster->x) / 8;
    if (static_cast<int64_t>(size / group) < groups)
        groups = static_cast<int64_t>(size / group);
    uint8_t *out = raster->bits + raster->y * raster->bytes_per_row + raster->x / 8;
    int64_t done = 0;
    if (raster->depth == 1) {
        for (; done < groups; ++done) {
            uint64_t eight = load_first_low(samples + 8 * done);
            if (eight & ABOVE_ONE)
                break;
            out[done] = pack_eight(eight);
        }
    } else {
        for (; done < groups; ++done) {
            uint64_t first = load_first_low(samples + 16 * done), second = load_first_low(samples + 16 * done + 8);
            if ((first | second) & ABOVE_ONE)
                break;
            out[done] = static_cast<uint8_t>(pack_four_of_pairs(first) << 4 | pack_four_of_pairs(second));
        }
    }
    raster->x += 8 * done;
    if (raster->x == raster->width) {
        raster->x = 0;
        ++raster->y;
    }
    return static_cast<size_t>(done) * group;
}

// Plain PBM, a digit a pixel, or plain PGM of maxval 1: numbers of the
// value 0 (black) or 1, leading zeros allowed; white space and comments
// between. As Netpbm reads plain PGM, a number ends with the byte after
// it, which is taken too, and a '#' there starts a comment that ends with
// its line: such a raster is full only after the last number's end.
size_t decode_plain(PlainRaster *raster, const uint8_t *text, size_t size)
{
    const int numbers = raster->kind == PBM_PLAIN_GREY;
    size_t at = 0;
    for (; at < size && !plain_raster_full(*raster); ++at) {
        uint8_t c = text[at];
        if (raster->in_comment) {
            raster->in_comment = c != '\n' && c != '\r';
            continue;
        }
        if (!numbers && (c == '0' || c == '1')) {
            if (c == '1')
                set_pixel(raster);
            step_to_next_pixel(raster);
            continue;
        }
        if (numbers && c >= '0' && c <= '9' && raster->number * 10 + (c - '0') <= 1) {
            raster->number = c - '0';
            raster->in_number = 1;
            continue;
        }
        if (!is_pnm_space(c) && c != '#') {
            raster->bad_byte = c;
            return at;
        }
        raster->in_comment = c == '#';
        if (raster->in_number) {
            if (raster->number == 0)
                set_pixel(raster);
            step_to_next_pixel(raster);
            raster->in_number = raster->number = 0;
        }
    }
    return at;
}

// One byte a sample: a set bit for a 0 in the first sample of a pixel.
size_t decode_samples(PlainRaster *raster, const uint8_t *samples, size_t size)
{
    size_t at = 0;
    while (at < size && !plain_raster_full(*raster)) {
        if (raster->sample == 0 && raster->x % 8 == 0) {
            size_t packed = pack_pam_groups(raster, samples + at, size - at);
            at += packed;
            if (packed > 0)
                continue;
        }
        uint8_t sample = samples[at];
        if (sample > 1) {
            raster->bad_byte = sample;
            return at;
        }
        if (raster->sample == 0 && sample == 0)
            set_pixel(raster);
        if (++raster->sample == raster->depth) {
            raster->sample = 0;
            step_to_next_pixel(raster);
        }
        ++at;
    }
    return at;
}

}  // namespace

size_t decode_raster(PlainRaster *raster, const uint8_t *bytes, size_t size)
{
    switch (raster->kind) {
    case PBM_PLAIN:
    case PBM_PLAIN_GREY:
        return decode_plain(raster, bytes, size);
    case PBM_PAM:
    case PBM_PAM_ALPHA:
    case PBM_GREY:
        return decode_samples(raster, bytes, size);
    case PBM_RAW:
        break;
    }
    return 0;
}

int is_space_between_images(uint8_t c)
{
    return is_pnm_space(c) || c == '\v' || c == '\f';
}

void clear_spare_bits(uint8_t *bits, int64_t width, int64_t height)
{
    int spare = static_cast<int>((8 - width % 8) % 8);
    if (spare == 0)
        return;
    int64_t stride = (width + 7) / 8;
    uint8_t keep = static_cast<uint8_t>(0xFF << spare);
    for (int64_t y = 0; y < height; ++y)
        bits[y * stride + stride - 1] &= keep;
}

int64_t plain_row_length(int64_t width)
{
    return width + (width + 69) / 70;
}

int64_t format_plain_row(const uint8_t *row, int64_t width, char *text)
{
    int64_t at = 0;
    for (int64_t x = 0; x < width; ++x) {
        text[at++] = static_cast<char>('0' + (row[x / 8] >> (7 - x % 8) & 1));
        if ((x + 1) % 70 == 0 || x + 1 == width)
            text[at++] = '\n';
    }
    return at;
}
