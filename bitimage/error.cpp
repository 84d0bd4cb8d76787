// The diagnostics and the failure routines (error.h).
#include "bitimage/error.h"

#include "bitimage/internal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

const char *error_text(BidError error)
{
    switch (error) {
    case BID_OK:
        break;
    case BID_NOT_FOUND:
        return "\n\tfile: %s is not found.\n";
    case BID_NOT_BIT_IMAGE:
        return "\n\tfile: %s is not Bit Image Data.\n";
    case BID_NO_MEMORY:
        return "\n\tnot enough memory.\n";
    case BID_CANNOT_READ:
        return "\n\tfile: %s cannot be read.\n";
    case BID_CANNOT_CREATE:
        return "\n\tfile: %s cannot be created.\n";
    case BID_CANNOT_WRITE:
        return "\n\tfile: %s cannot be written.\n";
    }
    return "";
}

namespace {

// A reader of standard error that has gone away must not turn the
// diagnostic's status 1 into death by SIGPIPE; the write just fails.
void write_all_of(struct iovec *parts, int count)
{
    struct sigaction quiet = {};
    quiet.sa_handler = SIG_IGN;
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGPIPE, &quiet, nullptr);
    int first = 0;
    while (first < count) {
        ssize_t done = writev(STDERR_FILENO, parts + first, count - first);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            break;
        for (; first < count && static_cast<size_t>(done) >= parts[first].iov_len; ++first)
            done -= static_cast<ssize_t>(parts[first].iov_len);
        if (first < count) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + done;
            parts[first].iov_len -= static_cast<size_t>(done);
        }
    }
}

}  // namespace

void fail_as(const char *program, const char *message)
{
    struct iovec parts[4] = {
        {const_cast<char *>(program), std::strlen(program)},
        {const_cast<char *>(": "), 2},
        {const_cast<char *>(message), std::strlen(message)},
        {const_cast<char *>("\n"), 1},
    };
    write_all_of(parts, 4);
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
