// The PBM and PAM codec (pbm.h): a header read byte by byte as a state
// machine, so that it may arrive in pieces of any size and be of any
// length, and the plain and PAM rasters decoded into packed rows. Pure
// work for the converters and their tests and fuzzers.
#include "bitimage/pbm.h"

#include "bitimage/bitimage.h"

#include <cstring>

namespace {

enum Step {
    STEP_MAGIC,
    STEP_KIND,
    STEP_AFTER_MAGIC,
    STEP_BEFORE_WIDTH,
    STEP_WIDTH,
    STEP_BEFORE_HEIGHT,
    STEP_HEIGHT,
    // PAM: a header of lines, each a label and its value.
    STEP_AFTER_PAM_MAGIC,
    STEP_PAM_LINE_REST,  // white space alone up to the line end
    STEP_PAM_LINE,
    STEP_PAM_COMMENT,
    STEP_PAM_LABEL,
    STEP_PAM_BEFORE_VALUE,
    STEP_PAM_VALUE,
    STEP_PAM_BEFORE_TUPLE,
    STEP_PAM_TUPLE,
    STEP_PAM_END_LINE,
};

// The PAM fields that hold a number, in the order of the bits of `seen`.
const char *const PAM_FIELDS[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
const unsigned ALL_PAM_FIELDS = 15;

int is_digit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// A space inside a PAM line, which its line end is not.
int is_line_space(uint8_t c)
{
    return c != '\n' && is_white_space(c);
}

int64_t add_digit(int64_t number, uint8_t c)
{
    number = number >= INT32_MAX ? INT32_MAX : number * 10 + (c - '0');
    return number > INT32_MAX ? INT32_MAX : number;
}

// A width or height past the int32 range is refused as it is read: held
// saturated, it would be reported as a size the header does not state.
int size_overflows(int64_t number, uint8_t c)
{
    return number > (INT32_MAX - (c - '0')) / 10;
}

void refuse(PbmHeaderReader *reader, PbmStatus refusal)
{
    reader->header.status = refusal;
}

// A tuple type this long or longer is held as its first bytes alone, and
// is no type that is taken.
const int TUPLE_LIMIT = static_cast<int>(sizeof(PbmHeaderReader::tuple));

int tuple_is(const PbmHeaderReader &reader, const char *name)
{
    return reader.tuple_length < TUPLE_LIMIT && std::strcmp(reader.tuple, name) == 0;
}

// ENDHDR: a header with every number field, judged by its kind. Each kind
// refused is one whose words name a way in (error.cpp): Netpbm's tools
// take a grey, a colour and an alpha kind only at their own depths.
void end_pam_header(PbmHeaderReader *reader)
{
    if (reader->seen != ALL_PAM_FIELDS || reader->depth < 1 || reader->maxval < 1) {
        refuse(reader, PBM_BAD_PAM);
        return;
    }
    int64_t depth = reader->depth;
    int untyped = reader->tuple_length == 0;
    if (reader->maxval == 1 && depth == 1 && tuple_is(*reader, "BLACKANDWHITE")) {
        reader->header.status = PBM_OK;
    } else if (reader->maxval == 1 && depth == 2 && tuple_is(*reader, "BLACKANDWHITE_ALPHA")) {
        reader->header.raster = PBM_PAM_ALPHA;
        reader->header.status = PBM_OK;
    } else if ((depth == 2 && tuple_is(*reader, "GRAYSCALE_ALPHA")) || (depth == 4 && tuple_is(*reader, "RGB_ALPHA"))) {
        refuse(reader, PBM_IS_ALPHA_PAM);
    } else if (depth == 3 && (untyped || tuple_is(*reader, "RGB"))) {
        refuse(reader, PBM_IS_COLOUR_PAM);
    } else if (depth == 1 && (untyped || tuple_is(*reader, "GRAYSCALE"))) {
        refuse(reader, PBM_IS_GREY_PAM);
    } else {
        refuse(reader, PBM_IS_OTHER_PAM);
    }
}

// The lengths stop at TUPLE_LIMIT, so that no line is too long to count.
void append_to_tuple(PbmHeaderReader *reader, uint8_t c)
{
    if (reader->tuple_length < TUPLE_LIMIT - 1)
        reader->tuple[reader->tuple_length] = static_cast<char>(c);
    if (reader->tuple_length < TUPLE_LIMIT)
        ++reader->tuple_length;
    if (!is_line_space(c))
        reader->tuple_kept = reader->tuple_length;
}

// The end of a label: what the line holds.
void take_label(PbmHeaderReader *reader, uint8_t c)
{
    reader->label[reader->label_length] = '\0';
    if (std::strcmp(reader->label, "ENDHDR") == 0) {
        if (c == '\n')
            end_pam_header(reader);
        else
            reader->step = STEP_PAM_END_LINE;
        return;
    }
    if (std::strcmp(reader->label, "TUPLTYPE") == 0) {
        if (c == '\n')
            refuse(reader, PBM_EMPTY_TUPLE);
        reader->step = STEP_PAM_BEFORE_TUPLE;
        return;
    }
    for (int field = 0; field < 4; ++field)
        if (std::strcmp(reader->label, PAM_FIELDS[field]) == 0 && c != '\n') {
            reader->field = field;
            reader->step = STEP_PAM_BEFORE_VALUE;
            return;
        }
    refuse(reader, PBM_BAD_PAM);
}

void store_pam_number(PbmHeaderReader *reader)
{
    int64_t *targets[] = {&reader->header.width, &reader->header.height, &reader->depth, &reader->maxval};
    *targets[reader->field] = reader->number;
    reader->seen |= 1u << reader->field;
}

// One byte of a PAM header, after its magic number.
void take_pam_byte(PbmHeaderReader *reader, uint8_t c)
{
    switch (reader->step) {
    case STEP_AFTER_PAM_MAGIC:
        if (!is_white_space(c))
            refuse(reader, PBM_NOT_PBM);
        reader->step = c == '\n' ? STEP_PAM_LINE : STEP_PAM_LINE_REST;
        return;
    case STEP_PAM_LINE_REST:
        if (c == '\n')
            reader->step = STEP_PAM_LINE;
        else if (!is_white_space(c))
            refuse(reader, PBM_BAD_PAM);
        return;
    case STEP_PAM_LINE:
        if (c == '#') {
            reader->step = STEP_PAM_COMMENT;
        } else if (!is_white_space(c)) {
            reader->label[0] = static_cast<char>(c);
            reader->label_length = 1;
            reader->step = STEP_PAM_LABEL;
        }
        return;
    case STEP_PAM_COMMENT:
        if (c == '\n')
            reader->step = STEP_PAM_LINE;
        return;
    case STEP_PAM_LABEL:
        if (is_white_space(c))
            take_label(reader, c);
        else if (reader->label_length < static_cast<int>(sizeof reader->label) - 1)
            reader->label[reader->label_length++] = static_cast<char>(c);
        else
            refuse(reader, PBM_BAD_PAM);
        return;
    case STEP_PAM_BEFORE_VALUE:
        if (is_digit(c)) {
            reader->number = c - '0';
            reader->step = STEP_PAM_VALUE;
        } else if (!is_line_space(c)) {
            refuse(reader, PBM_BAD_PAM);
        }
        return;
    case STEP_PAM_VALUE:
        if (is_digit(c) && reader->field < 2 && size_overflows(reader->number, c)) {
            refuse(reader, reader->field == 0 ? PBM_TOO_WIDE : PBM_TOO_HIGH);
            return;
        }
        if (is_digit(c)) {
            reader->number = add_digit(reader->number, c);
            return;
        }
        if (!is_white_space(c)) {
            refuse(reader, PBM_BAD_PAM);
            return;
        }
        store_pam_number(reader);
        reader->step = c == '\n' ? STEP_PAM_LINE : STEP_PAM_LINE_REST;
        return;
    case STEP_PAM_BEFORE_TUPLE:
        // Netpbm refuses a TUPLTYPE line with nothing after its label.
        if (c == '\n') {
            refuse(reader, PBM_EMPTY_TUPLE);
        } else if (!is_line_space(c)) {
            // Netpbm joins the values of several TUPLTYPE lines with a space.
            if (reader->tuple_length > 0)
                append_to_tuple(reader, ' ');
            append_to_tuple(reader, c);
            reader->step = STEP_PAM_TUPLE;
        }
        return;
    case STEP_PAM_TUPLE:
        if (c != '\n') {
            append_to_tuple(reader, c);
            return;
        }
        reader->tuple_length = reader->tuple_kept;
        if (reader->tuple_length < TUPLE_LIMIT)
            reader->tuple[reader->tuple_length] = '\0';
        reader->step = STEP_PAM_LINE;
        return;
    case STEP_PAM_END_LINE:
        if (c == '\n')
            end_pam_header(reader);
        return;
    default:
        return;
    }
}

void take_byte(PbmHeaderReader *reader, uint8_t c)
{
    PbmHeader &header = reader->header;
    if (reader->in_comment) {
        // A comment that ends the height ends the header with its line.
        if (c == '\n' || c == '\r') {
            reader->in_comment = 0;
            if (reader->step == STEP_HEIGHT)
                header.status = PBM_OK;
        }
        return;
    }
    switch (reader->step) {
    case STEP_MAGIC:
        if (c != 'P')
            refuse(reader, PBM_NOT_PBM);
        reader->step = STEP_KIND;
        return;
    case STEP_KIND:
        reader->step = STEP_AFTER_MAGIC;
        switch (c) {
        case '1':
        case '4':
            header.raster = c == '1' ? PBM_PLAIN : PBM_RAW;
            return;
        case '2':
        case '5':
            return refuse(reader, PBM_IS_PGM);
        case '3':
        case '6':
            return refuse(reader, PBM_IS_PPM);
        case '7':
            header.raster = PBM_PAM;
            reader->step = STEP_AFTER_PAM_MAGIC;
            return;
        default:
            return refuse(reader, PBM_NOT_PBM);
        }
    case STEP_AFTER_MAGIC:
        // The magic number must end in white space or a comment.
        if (!is_white_space(c) && c != '#')
            return refuse(reader, PBM_NOT_PBM);
        reader->in_comment = c == '#';
        reader->step = STEP_BEFORE_WIDTH;
        return;
    case STEP_BEFORE_WIDTH:
    case STEP_BEFORE_HEIGHT:
        if (is_digit(c)) {
            reader->number = c - '0';
            reader->step = reader->step == STEP_BEFORE_WIDTH ? STEP_WIDTH : STEP_HEIGHT;
        } else if (c == '#') {
            reader->in_comment = 1;
        } else if (!is_white_space(c)) {
            refuse(reader, PBM_BAD_SIZE);
        }
        return;
    case STEP_WIDTH:
    case STEP_HEIGHT:
        if (is_digit(c) && size_overflows(reader->number, c))
            return refuse(reader, reader->step == STEP_WIDTH ? PBM_TOO_WIDE : PBM_TOO_HIGH);
        if (is_digit(c)) {
            reader->number = add_digit(reader->number, c);
            return;
        }
        if (!is_white_space(c) && c != '#')
            return refuse(reader, PBM_BAD_SIZE);
        reader->in_comment = c == '#';
        if (reader->step == STEP_WIDTH) {
            header.width = reader->number;
            reader->step = STEP_BEFORE_HEIGHT;
            return;
        }
        // The one byte that ends the header; a comment there ends at its line end.
        header.height = reader->number;
        if (!reader->in_comment)
            header.status = PBM_OK;
        return;
    default:
        take_pam_byte(reader, c);
        return;
    }
}

}  // namespace

PbmHeaderReader start_pbm_header()
{
    PbmHeaderReader reader = {};
    reader.header.status = PBM_INCOMPLETE;
    reader.step = STEP_MAGIC;
    return reader;
}

size_t read_pbm_header(PbmHeaderReader *reader, const uint8_t *bytes, size_t size)
{
    size_t at = 0;
    while (at < size && reader->header.status == PBM_INCOMPLETE) {
        // A long comment goes at the speed of a search for its end, and so
        // does the rest of a tuple type already too long to be taken.
        if (reader->in_comment || reader->step == STEP_PAM_COMMENT) {
            const uint8_t *end = bytes + at;
            while (end < bytes + size && *end != '\n' && (*end != '\r' || reader->step == STEP_PAM_COMMENT))
                ++end;
            at = static_cast<size_t>(end - bytes);
            if (at == size)
                break;
        } else if (reader->step == STEP_PAM_TUPLE && reader->tuple_kept == TUPLE_LIMIT) {
            const void *end = std::memchr(bytes + at, '\n', size - at);
            if (end == nullptr)
                return size;
            at = static_cast<size_t>(static_cast<const uint8_t *>(end) - bytes);
        }
        take_byte(reader, bytes[at++]);
    }
    return at;
}

PbmHeader parse_pbm_header(const uint8_t *bytes, size_t size)
{
    PbmHeaderReader reader = start_pbm_header();
    size_t taken = read_pbm_header(&reader, bytes, size);
    PbmHeader header = reader.header;
    if (header.status == PBM_OK)
        header.raster_offset = taken;
    else
        header.width = header.height = 0;
    return header;
}

PlainRaster start_plain_raster(uint8_t *bits, int64_t width, int64_t height)
{
    PlainRaster raster = {bits, width, height, (width + 7) / 8, 0, 0, 0, -1, 1, 0};
    return raster;
}

PlainRaster start_pam_raster(uint8_t *bits, int64_t width, int64_t height, PbmRaster kind)
{
    PlainRaster raster = start_plain_raster(bits, width, height);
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

}  // namespace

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
                set_pixel(raster);
            step_to_next_pixel(raster);
        } else if (c == '#') {
            raster->in_comment = 1;
        } else if (!is_white_space(c)) {
            raster->bad_byte = c;
            return at;
        }
    }
    return at;
}

size_t decode_pam_raster(PlainRaster *raster, const uint8_t *samples, size_t size)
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
