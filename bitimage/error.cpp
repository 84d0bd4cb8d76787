// Every diagnostic the tools print, and the failure routines that print
// it and end the process (error.h). The words are the tools' interface:
// the tests hold them byte for byte, and the pages quote them.
#include "bitimage/error.h"

#include "bitimage/bitimage.h"
#include "bitimage/internal.h"
#include "bitimage/pbm.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char *error_text(BidError error)
{
    switch (error) {
    case BID_OK:
        break;
    case BID_NOT_FOUND:
        return "\n\tfile: %s is not found.\n";
    case BID_NOT_BIT_IMAGE:
    case BID_EMPTY_INPUT:
    case BID_HEADER_CUT:
    case BID_RASTER_CUT:
    case BID_NOT_PBM:
    case BID_BAD_SIZE:
    case BID_BAD_RASTER:
        return "\n\tfile: %s is not Bit Image Data.\n";
    case BID_NO_MEMORY:
        return "\n\tnot enough memory.\n";
    case BID_CANNOT_READ:
    case BID_CHANGED:
        return "\n\tfile: %s cannot be read.\n";
    case BID_CANNOT_CREATE:
        return "\n\tfile: %s cannot be created.\n";
    case BID_CANNOT_WRITE:
        return "\n\tfile: %s cannot be written.\n";
    case BID_USAGE:
        return "usage: %s";
    }
    return "";
}

namespace {

// Why a header is no PBM header, as Netpbm's converters say it: what the
// input is and, for a picture of another kind, how to make it black and
// white.
const char *refusal_text(PbmStatus refusal)
{
    switch (refusal) {
    case PBM_OK:
    case PBM_INCOMPLETE:
        break;
    case PBM_IS_PGM:
        return "input is a PGM image, not PBM (threshold it first, for instance with pamthreshold)";
    case PBM_IS_PPM:
        return "input is a PPM image, not PBM (make it grey and threshold it first, for instance with ppmtopgm "
               "and pamthreshold)";
    case PBM_IS_GREY_PAM:
        return "input is a grey PAM image, not black and white (threshold it first, for instance with "
               "pamthreshold)";
    case PBM_IS_COLOUR_PAM:
        return "input is a colour PAM image, not black and white (make it grey and threshold it first, for "
               "instance with ppmtopgm and pamthreshold)";
    case PBM_IS_ALPHA_PAM:
        return "input is a PAM image with an alpha channel (drop the channel, make it grey and threshold it "
               "first, for instance with pamtopnm, ppmtopgm and pamthreshold)";
    case PBM_IS_OTHER_PAM:
        return "input is a PAM image, but not black and white (DEPTH 1, MAXVAL 1, TUPLTYPE BLACKANDWHITE; "
               "take one of its planes and threshold it first, for instance with pamchannel -tupletype=GRAYSCALE "
               "0 and pamthreshold)";
    case PBM_NOT_PBM:
        return "input is not a PBM image";
    case PBM_BAD_SIZE:
        return "bad header: the width and the height must be decimal numbers";
    case PBM_BAD_PAM:
        return "bad PAM header: it holds lines of WIDTH, HEIGHT, DEPTH and MAXVAL, each with a decimal number, "
               "TUPLTYPE and comments, and ends with ENDHDR";
    case PBM_EMPTY_TUPLE:
        return "bad PAM header: a TUPLTYPE line names no tuple type";
    case PBM_TOO_WIDE:
        return "image is more than 2147483647 pixels wide; Bit Image Data holds at most 9999 x 9999";
    case PBM_TOO_HIGH:
        return "image is more than 2147483647 pixels high; Bit Image Data holds at most 9999 x 9999";
    }
    return "input is not a PBM image";
}

void add_piece(FailureWords *words, const char *text)
{
    words->pieces[words->count++] = {const_cast<char *>(text), std::strlen(text)};
}

// The message of a failure, after the name where there is one. One case a
// kind and no default, alike by design: a kind without words is a warning.
void add_message(const Failure &failure, FailureWords *words)
{
    switch (failure.error) {
    case BID_OK:
        return;
    case BID_NOT_BIT_IMAGE:
        return add_piece(words, "not Bit Image Data");
    case BID_NO_MEMORY:
        return add_piece(words, "out of memory");
    case BID_CHANGED:
        return add_piece(words, "the file changed while it was read");
    case BID_EMPTY_INPUT:
        return add_piece(words, "input is empty");
    case BID_HEADER_CUT:
        return add_piece(words, "input ends inside the header");
    case BID_RASTER_CUT:
        return add_piece(words, "input ends inside the raster");
    case BID_NOT_FOUND:
    case BID_CANNOT_READ:
    case BID_CANNOT_CREATE:
    case BID_CANNOT_WRITE:
        return add_piece(words, std::strerror(failure.system_error));
    case BID_NOT_PBM:
        return add_piece(words, refusal_text(failure.refusal));
    case BID_BAD_SIZE:
        // A size past what a header can state is refused before one too small.
        std::snprintf(words->text, sizeof words->text, "image is %lld x %lld; %s",
                      static_cast<long long>(failure.width), static_cast<long long>(failure.height),
                      failure.width > HEADER_LIMIT || failure.height > HEADER_LIMIT
                          ? "Bit Image Data holds at most 9999 x 9999"
                          : "a PBM image is at least 1 x 1");
        return add_piece(words, words->text);
    case BID_BAD_RASTER:
        std::snprintf(words->text, sizeof words->text, "bad byte 0x%02X in the %s raster, which holds only 0 and 1",
                      static_cast<unsigned>(failure.byte), failure.raster == PBM_PLAIN ? "plain" : "PAM");
        return add_piece(words, words->text);
    case BID_USAGE:
        if (failure.option != nullptr) {
            add_piece(words, "unknown option ");
            add_piece(words, failure.option);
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
    while (count > 0) {
        ssize_t done = writev(STDERR_FILENO, parts, count);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            break;
        count = consume_pieces(&parts, count, static_cast<size_t>(done));
    }
}

}  // namespace

void word_failure(const char *program, const Failure &failure, FailureWords *words)
{
    words->count = 0;
    add_piece(words, program);
    add_piece(words, ": ");
    // The one message about standard output, the converters' only output.
    if (failure.error == BID_CANNOT_WRITE) {
        add_piece(words, "error writing standard output");
        add_piece(words, ": ");
    } else if (failure.name != nullptr) {
        add_piece(words, failure.name);
        add_piece(words, ": ");
    }
    add_message(failure, words);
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
