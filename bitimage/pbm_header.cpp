// The headers of PBM, PGM and PAM (pbm.h), read byte by byte as a state
// machine, so that one may arrive in pieces of any size and be of any
// length, judged as Netpbm judges them; and the words of each refusal.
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
    STEP_BEFORE_MAXVAL,  // PGM
    STEP_MAXVAL,
    // PAM: a header of lines, each a label and its value.
    STEP_AFTER_PAM_MAGIC,
    STEP_PAM_LINE_REST,  // white space alone up to the line end
    STEP_PAM_LINE,
    STEP_PAM_INDENT,     // white space at the start of a line
    STEP_PAM_COMMENT,
    STEP_PAM_LABEL,
    STEP_PAM_BEFORE_VALUE,
    STEP_PAM_SIGN,       // a '+' before the number's first digit
    STEP_PAM_VALUE,
    STEP_PAM_BEFORE_TUPLE,
    STEP_PAM_TUPLE,
    STEP_PAM_END_LINE,
};

// The PAM fields that hold a number, in the order of the bits of `seen`.
const char *const PAM_FIELDS[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
const unsigned ALL_PAM_FIELDS = 15;

// Numbers are held saturated here: a DEPTH or MAXVAL this large is refused
// whatever its digits, as Netpbm refuses it.
const int64_t NUMBER_LIMIT = int64_t{1} << 32;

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
    number = number >= NUMBER_LIMIT ? NUMBER_LIMIT : number * 10 + (c - '0');
    return number > NUMBER_LIMIT ? NUMBER_LIMIT : number;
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

// PGM and PPM, whose header ends with a maxval.
int has_maxval(const PbmHeaderReader &reader)
{
    return reader.magic != '1' && reader.magic != '4';
}

// The byte after the last number: a PBM header is whole; a PGM one is
// taken where its maxval is 1, which pamtopnm makes an exact PBM image of;
// a PPM one is refused, with a way in that keeps a maxval of 1.
void end_pnm_header(PbmHeaderReader *reader)
{
    int colour = reader->magic == '3' || reader->magic == '6';
    if (!has_maxval(*reader))
        reader->header.status = PBM_OK;
    else if (reader->maxval < 1 || reader->maxval > 65535)
        refuse(reader, PBM_BAD_MAXVAL);
    else if (colour)
        refuse(reader, reader->maxval == 1 ? PBM_IS_BILEVEL_PPM : PBM_IS_PPM);
    else
        reader->header.status = reader->maxval == 1 ? PBM_OK : PBM_IS_PGM;
}

// A tuple type this long or longer is held as its first bytes alone, and
// is no type that is named in full.
const int TUPLE_LIMIT = static_cast<int>(sizeof(PbmHeaderReader::tuple));

int tuple_is(const PbmHeaderReader &reader, const char *name)
{
    return reader.tuple_length < TUPLE_LIMIT && std::strcmp(reader.tuple, name) == 0;
}

// As pamtopnm tells a kind, by the start of the type alone. A type too
// long to hold is taken for none: Netpbm refuses a header line of more
// than 255 bytes, which the longest it takes is not far short of.
int tuple_starts_with(const PbmHeaderReader &reader, const char *start)
{
    size_t length = std::strlen(start);
    return reader.tuple_length < TUPLE_LIMIT && static_cast<size_t>(reader.tuple_length) >= length &&
           std::memcmp(reader.tuple, start, length) == 0;
}

// The rules Netpbm's reader applies to every PAM header, which its tools
// refuse to read otherwise, whatever they are asked to do.
int pam_header_readable(const PbmHeaderReader &reader)
{
    int64_t depth = reader.depth;
    return !(tuple_is(reader, "BLACKANDWHITE") && reader.maxval != 1) && !(tuple_is(reader, "RGB") && depth < 3) &&
           !(tuple_is(reader, "RGB_ALPHA") && depth < 4) && !(tuple_is(reader, "GRAYSCALE_ALPHA") && depth < 2);
}

// ENDHDR: a header with every number field, judged by its kind. Taken are
// the kinds that pamtopnm makes a PBM image of (maxval 1, one or two
// planes, a black-and-white or grey type), with the first plane kept.
// Each kind refused is one whose words name a way in: Netpbm's tools take
// a grey, a colour and an alpha kind only at their own depths.
void end_pam_header(PbmHeaderReader *reader)
{
    int64_t depth = reader->depth;
    if (reader->seen != ALL_PAM_FIELDS) {
        refuse(reader, PBM_BAD_PAM);
        return;
    }
    if (depth < 1 || depth >= NUMBER_LIMIT || reader->maxval < 1 || reader->maxval > 65535) {
        refuse(reader, PBM_BAD_PAM_RANGE);
        return;
    }
    if (!pam_header_readable(*reader)) {
        refuse(reader, PBM_BAD_PAM_KIND);
        return;
    }
    int bilevel = reader->maxval == 1;
    int untyped = reader->tuple_length == 0;
    int grey_type = tuple_starts_with(*reader, "BLACKANDWHITE") || tuple_starts_with(*reader, "GRAYSCALE");
    if (bilevel && depth <= 2 && grey_type) {
        reader->header.raster = depth == 2 ? PBM_PAM_ALPHA : PBM_PAM;
        reader->header.status = PBM_OK;
    } else if ((depth == 2 && tuple_is(*reader, "GRAYSCALE_ALPHA")) || (depth == 4 && tuple_is(*reader, "RGB_ALPHA"))) {
        refuse(reader, bilevel ? PBM_IS_BILEVEL_ALPHA_PAM : PBM_IS_ALPHA_PAM);
    } else if (depth == 3 && (untyped || tuple_is(*reader, "RGB"))) {
        refuse(reader, bilevel ? PBM_IS_BILEVEL_COLOUR_PAM : PBM_IS_COLOUR_PAM);
    } else if (depth == 1 && (untyped || tuple_is(*reader, "GRAYSCALE")) && !bilevel) {
        refuse(reader, PBM_IS_GREY_PAM);
    } else {
        refuse(reader, bilevel ? PBM_IS_BILEVEL_OTHER_PAM : PBM_IS_OTHER_PAM);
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

void start_label(PbmHeaderReader *reader, uint8_t c)
{
    reader->label[0] = static_cast<char>(c);
    reader->label_length = 1;
    reader->step = STEP_PAM_LABEL;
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
    case STEP_PAM_INDENT:
        // Only a line that starts with '#' is a comment: Netpbm refuses an
        // indented one, and takes an indented label.
        if (c == '#' && reader->step == STEP_PAM_LINE)
            reader->step = STEP_PAM_COMMENT;
        else if (c == '#')
            refuse(reader, PBM_BAD_PAM);
        else if (c == '\n')
            reader->step = STEP_PAM_LINE;
        else if (is_white_space(c))
            reader->step = STEP_PAM_INDENT;
        else
            start_label(reader, c);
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
    case STEP_PAM_SIGN:
        // Netpbm reads the value as strtol does, so a plus sign may lead
        // it; a minus sign only ever leads a number it refuses.
        if (is_digit(c)) {
            reader->number = c - '0';
            reader->step = STEP_PAM_VALUE;
        } else if (c == '+' && reader->step == STEP_PAM_BEFORE_VALUE) {
            reader->step = STEP_PAM_SIGN;
        } else if (!is_line_space(c) || reader->step == STEP_PAM_SIGN) {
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

// The step of the number whose end ends the header.
int last_number(const PbmHeaderReader &reader)
{
    return has_maxval(reader) ? STEP_MAXVAL : STEP_HEIGHT;
}

// The refusal of a byte that is no digit where a number of `step` stands.
PbmStatus bad_number(int step)
{
    return step == STEP_BEFORE_MAXVAL || step == STEP_MAXVAL ? PBM_BAD_MAXVAL : PBM_BAD_SIZE;
}

void take_byte(PbmHeaderReader *reader, uint8_t c)
{
    PbmHeader &header = reader->header;
    if (reader->in_comment) {
        // A comment that ends the last number ends the header with its line.
        if (c == '\n' || c == '\r') {
            reader->in_comment = 0;
            if (reader->step == last_number(*reader))
                end_pnm_header(reader);
        }
        return;
    }
    switch (reader->step) {
    case STEP_MAGIC:
        if (c != 'P')
            refuse(reader, PBM_NOT_PBM);
        reader->step = STEP_KIND;
        return;
    case STEP_KIND: {
        reader->step = STEP_AFTER_MAGIC;
        reader->magic = static_cast<char>(c);
        // PPM is read to its maxval too, never taken.
        const char *kinds = "142536";
        const PbmRaster rasters[] = {PBM_PLAIN, PBM_RAW, PBM_PLAIN_GREY, PBM_GREY, PBM_RAW, PBM_RAW};
        const char *kind = c != '\0' ? std::strchr(kinds, c) : nullptr;
        if (kind != nullptr) {
            header.raster = rasters[kind - kinds];
        } else if (c == '7') {
            header.raster = PBM_PAM;
            reader->step = STEP_AFTER_PAM_MAGIC;
        } else {
            refuse(reader, PBM_NOT_PBM);
        }
        return;
    }
    case STEP_AFTER_MAGIC:
        // The magic number must end in white space or a comment; one glued
        // to a number is no magic number of the family.
        if (is_digit(c))
            return refuse(reader, PBM_NOT_PBM);
        if (!is_pnm_space(c) && c != '#')
            return refuse(reader, PBM_BAD_SIZE);
        reader->in_comment = c == '#';
        reader->step = STEP_BEFORE_WIDTH;
        return;
    case STEP_BEFORE_WIDTH:
    case STEP_BEFORE_HEIGHT:
    case STEP_BEFORE_MAXVAL:
        if (is_digit(c)) {
            reader->number = c - '0';
            reader->step = reader->step + 1;  // the number's own step follows
        } else if (c == '#') {
            reader->in_comment = 1;
        } else if (!is_pnm_space(c)) {
            refuse(reader, bad_number(reader->step));
        }
        return;
    case STEP_WIDTH:
    case STEP_HEIGHT:
    case STEP_MAXVAL:
        if (is_digit(c) && reader->step != STEP_MAXVAL && size_overflows(reader->number, c))
            return refuse(reader, reader->step == STEP_WIDTH ? PBM_TOO_WIDE : PBM_TOO_HIGH);
        if (is_digit(c)) {
            reader->number = add_digit(reader->number, c);
            return;
        }
        if (!is_pnm_space(c) && c != '#')
            return refuse(reader, bad_number(reader->step));
        reader->in_comment = c == '#';
        if (reader->step == STEP_WIDTH) {
            header.width = reader->number;
            reader->step = STEP_BEFORE_HEIGHT;
            return;
        }
        if (reader->step == STEP_HEIGHT)
            header.height = reader->number;
        else
            reader->maxval = reader->number;
        if (reader->step != last_number(*reader))
            reader->step = STEP_BEFORE_MAXVAL;
        // The one byte that ends the header; a comment there ends at its line end.
        else if (!reader->in_comment)
            end_pnm_header(reader);
        return;
    default:
        take_pam_byte(reader, c);
        return;
    }
}

struct RefusalText {
    PbmStatus status;
    const char *text;
};

// The table's rows stand at the index of their status.
constexpr bool in_status_order(const RefusalText *rows, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (rows[i].status != static_cast<PbmStatus>(i))
            return false;
    return true;
}

}  // namespace

int is_pnm_space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char *pbm_refusal_text(PbmStatus refusal)
{
    static constexpr RefusalText TEXTS[] = {
        {PBM_OK, ""},
        {PBM_INCOMPLETE, "input ends inside the header"},
        {PBM_IS_PGM, "input is a PGM image, not PBM (threshold it first, for instance with pamthreshold)"},
        {PBM_IS_PPM,
         "input is a PPM image, not PBM (make it grey and threshold it first, for instance with ppmtopgm and "
         "pamthreshold)"},
        {PBM_IS_BILEVEL_PPM, "input is a PPM image, not PBM (make it grey first, for instance with ppmtopgm)"},
        {PBM_IS_GREY_PAM,
         "input is a grey PAM image, not black and white (threshold it first, for instance with pamthreshold)"},
        {PBM_IS_COLOUR_PAM,
         "input is a colour PAM image, not black and white (make it grey and threshold it first, for instance with "
         "ppmtopgm and pamthreshold)"},
        {PBM_IS_BILEVEL_COLOUR_PAM,
         "input is a colour PAM image, not black and white (make it grey first, for instance with ppmtopgm)"},
        {PBM_IS_ALPHA_PAM,
         "input is a PAM image with an alpha channel (drop the channel, make it grey and threshold it first, for "
         "instance with pamtopnm, ppmtopgm and pamthreshold)"},
        {PBM_IS_BILEVEL_ALPHA_PAM,
         "input is a PAM image with an alpha channel (drop the channel and make it grey first, for instance with "
         "pamtopnm and ppmtopgm)"},
        {PBM_IS_OTHER_PAM,
         "input is a PAM image, but not black and white (DEPTH 1, MAXVAL 1, TUPLTYPE BLACKANDWHITE; take one of "
         "its planes and threshold it first, for instance with pamchannel -tupletype=GRAYSCALE 0 and "
         "pamthreshold)"},
        {PBM_IS_BILEVEL_OTHER_PAM,
         "input is a PAM image, but not black and white (DEPTH 1, MAXVAL 1, TUPLTYPE BLACKANDWHITE; take one of "
         "its planes first, for instance with pamchannel -tupletype=GRAYSCALE 0)"},
        {PBM_NOT_PBM, "input is not a PBM image"},
        {PBM_BAD_SIZE, "bad header: the width and the height must be decimal numbers"},
        {PBM_BAD_MAXVAL, "bad header: the maxval must be a decimal number from 1 to 65535"},
        {PBM_BAD_PAM,
         "bad PAM header: it holds lines of WIDTH, HEIGHT, DEPTH and MAXVAL, each with a decimal number, "
         "TUPLTYPE and comments, and ends with ENDHDR"},
        {PBM_BAD_PAM_RANGE, "bad PAM header: DEPTH must be from 1 to 4294967295 and MAXVAL from 1 to 65535"},
        {PBM_BAD_PAM_KIND,
         "bad PAM header: the DEPTH or MAXVAL does not fit the TUPLTYPE (RGB has at least 3 planes, RGB_ALPHA 4 "
         "and GRAYSCALE_ALPHA 2; BLACKANDWHITE has MAXVAL 1)"},
        {PBM_EMPTY_TUPLE, "bad PAM header: a TUPLTYPE line names no tuple type"},
        {PBM_TOO_WIDE, "image is more than 2147483647 pixels wide; Bit Image Data holds at most 9999 x 9999"},
        {PBM_TOO_HIGH, "image is more than 2147483647 pixels high; Bit Image Data holds at most 9999 x 9999"},
    };
    constexpr size_t ROWS = sizeof TEXTS / sizeof TEXTS[0];
    static_assert(in_status_order(TEXTS, ROWS) && ROWS == PBM_TOO_HIGH + 1, "a row for every status, in its order");
    return refusal >= 0 && refusal <= PBM_TOO_HIGH ? TEXTS[refusal].text : TEXTS[PBM_NOT_PBM].text;
}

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
