// Every diagnostic the tools print, and the failure routines that print
// it and end the process (error.h). The words are the tools' interface:
// the tests hold them byte for byte, and the pages quote them.
#include "bitimage/error.h"

#include "bitimage/bitimage.h"
#include "bitimage/internal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// How a converter's message is made from its row and the failure.
enum Words {
    WORDS_NONE,
    WORDS_TEXT,    // the text
    WORDS_SYSTEM,  // the system's words for the errno
    WORDS_OUTPUT,  // the text, which names standard output, and the system's words
    WORDS_DETAIL,  // the failure's detail
    WORDS_SIZE,    // the text, a format of the two sizes and the limit they pass
    WORDS_BYTE,    // the text, a format of the byte and the raster's kind
    WORDS_USAGE,   // the unknown option or the second name, and the usage line
};

struct FailureRow {
    BidError error;
    const char *tool_text;       // vexcrop's and vexturn's, "%s" the name; "" for none
    const char *converter_text;  // the converters', as `words` says
    Words words;
};

// One row a kind, in the order of BidError. vexcrop and vexturn read
// every input as Bit Image Data and write files by name: the kinds that
// only the converters tell apart have no words of theirs.
constexpr FailureRow FAILURES[] = {
    {BID_OK, "", "", WORDS_NONE},
    {BID_NOT_FOUND, "\n\tfile: %s is not found.\n", "", WORDS_SYSTEM},
    {BID_NOT_BIT_IMAGE, "\n\tfile: %s is not Bit Image Data.\n", "not Bit Image Data", WORDS_TEXT},
    {BID_NO_MEMORY, "\n\tnot enough memory.\n", "out of memory", WORDS_TEXT},
    {BID_CANNOT_READ, "\n\tfile: %s cannot be read.\n", "", WORDS_SYSTEM},
    {BID_CANNOT_CREATE, "\n\tfile: %s cannot be created.\n", "", WORDS_SYSTEM},
    // The one message about standard output, the converters' only output.
    {BID_CANNOT_WRITE, "\n\tfile: %s cannot be written.\n", "error writing standard output", WORDS_OUTPUT},
    {BID_CHANGED, "", "the file changed while it was read", WORDS_TEXT},
    {BID_EMPTY_INPUT, "", "input is empty", WORDS_TEXT},
    {BID_HEADER_CUT, "", "input ends inside the header", WORDS_TEXT},
    {BID_RASTER_CUT, "", "input ends inside the raster", WORDS_TEXT},
    {BID_NOT_PBM, "", "", WORDS_DETAIL},
    {BID_BAD_SIZE, "", "image is %lld x %lld; %s", WORDS_SIZE},
    {BID_BAD_RASTER, "", "bad byte 0x%02X in the %s raster, which holds only 0 and 1", WORDS_BYTE},
    {BID_USAGE, "", "", WORDS_USAGE},
};

constexpr bool in_error_order(const FailureRow *rows, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (rows[i].error != static_cast<BidError>(i))
            return false;
    return true;
}
static_assert(in_error_order(FAILURES, sizeof FAILURES / sizeof FAILURES[0]) &&
                  sizeof FAILURES / sizeof FAILURES[0] == BID_USAGE + 1,
              "a row for every kind, in its order");

const FailureRow &row_of(BidError error)
{
    return FAILURES[error >= BID_OK && error <= BID_USAGE ? error : BID_OK];
}

void add_piece(FailureWords *words, const char *text)
{
    words->pieces[words->count++] = {const_cast<char *>(text), std::strlen(text)};
}

// The message of a failure, after the name where there is one.
void add_message(const Failure &failure, const FailureRow &row, FailureWords *words)
{
    switch (row.words) {
    case WORDS_NONE:
        return;
    case WORDS_TEXT:
        return add_piece(words, row.converter_text);
    case WORDS_OUTPUT:
        add_piece(words, row.converter_text);
        add_piece(words, ": ");
        return add_piece(words, std::strerror(failure.system_error));
    case WORDS_SYSTEM:
        return add_piece(words, std::strerror(failure.system_error));
    case WORDS_DETAIL:
        return add_piece(words, failure.detail != nullptr ? failure.detail : "");
    case WORDS_SIZE:
        // A size past what a header can state is refused before one too small.
        std::snprintf(words->text, sizeof words->text, row.converter_text, static_cast<long long>(failure.width),
                      static_cast<long long>(failure.height),
                      failure.width > HEADER_LIMIT || failure.height > HEADER_LIMIT
                          ? "Bit Image Data holds at most 9999 x 9999"
                          : "a PBM image is at least 1 x 1");
        return add_piece(words, words->text);
    case WORDS_BYTE:
        std::snprintf(words->text, sizeof words->text, row.converter_text, static_cast<unsigned>(failure.byte),
                      failure.detail != nullptr ? failure.detail : "");
        return add_piece(words, words->text);
    case WORDS_USAGE:
        if (failure.detail != nullptr) {
            add_piece(words, "unknown option ");
            add_piece(words, failure.detail);
        } else {
            add_piece(words, "too many arguments");
        }
        add_piece(words, " (usage: ");
        add_piece(words, failure.usage);
        return add_piece(words, ")");
    }
}

// A reader of standard error that has gone away must not turn the
// diagnostic's status 1 into death by SIGPIPE; the write just fails.
void write_all_of(struct iovec *parts, int count)
{
    start_reporting();
    int64_t written = 0;
    write_fully(STDERR_FILENO, &parts, count, &written);
}

}  // namespace

void word_failure(const char *program, const Failure &failure, FailureWords *words)
{
    const FailureRow &row = row_of(failure.error);
    words->count = 0;
    add_piece(words, program);
    add_piece(words, ": ");
    if (failure.name != nullptr && row.words != WORDS_OUTPUT) {
        add_piece(words, failure.name);
        add_piece(words, ": ");
    }
    add_message(failure, row, words);
    add_piece(words, "\n");
}

void fail_as(const char *program, const Failure &failure)
{
    FailureWords words;
    word_failure(program, failure, &words);
    write_all_of(words.pieces, words.count);
    discard_pending_file();
    _exit(1);
}

void fail(const char *text, const char *name)
{
    // The text around "%s" and the name go out as one write where the system
    // allows it, so that the message is never interleaved with another
    // process's output on a shared stream; nothing is allocated.
    const char *at = std::strstr(text, "%s");
    struct iovec parts[3] = {
        {const_cast<char *>(text), at != nullptr ? static_cast<size_t>(at - text) : std::strlen(text)},
        {const_cast<char *>(name), at != nullptr ? std::strlen(name) : 0},
        {const_cast<char *>(at != nullptr ? at + 2 : ""), at != nullptr ? std::strlen(at + 2) : 0},
    };
    write_all_of(parts, 3);
    discard_pending_file();
    _exit(1);
}

void fail(BidError error, const char *name)
{
    fail(error_text(error), name);
}

const char *error_text(BidError error)
{
    return row_of(error).tool_text;
}

Failure failure_of(BidError error)
{
    Failure failure = {};
    failure.error = error;
    return failure;
}

Failure usage_failure(const char *option, const char *usage)
{
    Failure failure = failure_of(BID_USAGE);
    failure.detail = option;
    failure.usage = usage;
    return failure;
}
