#include "bitimage/pbm.h"

#include <climits>

const char PBM_IS_PGM[] = "input is a PGM image, not PBM (threshold it first, for instance with pamthreshold)";
const char PBM_IS_PPM[] =
    "input is a PPM image, not PBM (make it grey and threshold it first, for instance with ppmtopgm and "
    "pamthreshold)";
const char PBM_IS_PAM[] = "input is a PAM image, not PBM (convert it first, for instance with pamtopnm)";
const char PBM_NOT_PBM[] = "input is not a PBM image";
const char PBM_BAD_SIZE[] = "bad header: the width and the height must be decimal numbers";

namespace {

int is_space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Moves past white space and comments; 0 when the bytes end first.
int skip_space(const uint8_t *bytes, size_t size, size_t *at)
{
    while (*at < size) {
        if (bytes[*at] == '#') {
            while (*at < size && bytes[*at] != '\n' && bytes[*at] != '\r')
                ++*at;
        } else if (is_space(bytes[*at])) {
            ++*at;
        } else {
            return 1;
        }
    }
    return 0;
}

// A decimal number and the one byte after it, which must follow it.
PbmStatus take_number(const uint8_t *bytes, size_t size, size_t *at, int64_t *value)
{
    if (!skip_space(bytes, size, at))
        return PBM_INCOMPLETE;
    if (bytes[*at] < '0' || bytes[*at] > '9')
        return PBM_BAD;
    *value = 0;
    for (; *at < size && bytes[*at] >= '0' && bytes[*at] <= '9'; ++*at)
        *value = *value >= INT32_MAX ? INT32_MAX : *value * 10 + (bytes[*at] - '0');
    if (*value > INT32_MAX)
        *value = INT32_MAX;
    return *at < size ? PBM_OK : PBM_INCOMPLETE;
}

PbmHeader bad(const char *problem)
{
    PbmHeader header = {};
    header.status = PBM_BAD;
    header.problem = problem;
    return header;
}

}  // namespace

PbmHeader parse_pbm_header(const uint8_t *bytes, size_t size)
{
    PbmHeader header = {};
    header.status = PBM_INCOMPLETE;
    if (size < 2)
        return size == 1 && bytes[0] != 'P' ? bad(PBM_NOT_PBM) : header;
    if (bytes[0] != 'P')
        return bad(PBM_NOT_PBM);
    switch (bytes[1]) {
    case '1':
    case '4':
        break;
    case '2':
    case '5':
        return bad(PBM_IS_PGM);
    case '3':
    case '6':
        return bad(PBM_IS_PPM);
    case '7':
        return bad(PBM_IS_PAM);
    default:
        return bad(PBM_NOT_PBM);
    }
    header.plain = bytes[1] == '1';
    size_t at = 2;
    // The magic number must end in white space or a comment.
    if (size > 2 && !is_space(bytes[2]) && bytes[2] != '#')
        return bad(PBM_NOT_PBM);
    PbmStatus status = take_number(bytes, size, &at, &header.width);
    if (status == PBM_OK)
        status = take_number(bytes, size, &at, &header.height);
    if (status != PBM_OK) {
        if (status == PBM_BAD)
            return bad(PBM_BAD_SIZE);
        return header;
    }
    // The one byte that ends the header; a comment there ends at its line end.
    if (bytes[at] == '#') {
        while (at < size && bytes[at] != '\n' && bytes[at] != '\r')
            ++at;
        if (at == size)
            return header;
    } else if (!is_space(bytes[at])) {
        return bad(PBM_BAD_SIZE);
    }
    header.raster_offset = at + 1;
    header.status = PBM_OK;
    return header;
}

PlainRaster start_plain_raster(uint8_t *bits, int64_t width, int64_t height)
{
    PlainRaster raster = {bits, width, height, (width + 7) / 8, 0, 0, 0, -1};
    return raster;
}

size_t decode_plain_raster(PlainRaster *raster, const uint8_t *text, size_t size)
{
    size_t at = 0;
    for (; at < size && !plain_raster_full(*raster); ++at) {
        uint8_t c = text[at];
        if (raster->in_comment) {
            raster->in_comment = c != '\n' && c != '\r';
            continue;
        }
        if (c == '0' || c == '1') {
            if (c == '1')
                raster->bits[raster->y * raster->bytes_per_row + raster->x / 8] |=
                    static_cast<uint8_t>(0x80 >> (raster->x % 8));
            if (++raster->x == raster->width) {
                raster->x = 0;
                ++raster->y;
            }
        } else if (c == '#') {
            raster->in_comment = 1;
        } else if (!is_space(c)) {
            raster->bad_byte = c;
            return at;
        }
    }
    return at;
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
