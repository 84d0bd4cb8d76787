/*
 * Ends a failed run: the file name is put into a diagnostic, the text goes to standard error, two
 * buffers are given back and the process exits with status 1.
 */
#include "bitimage/bitimage.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char MSG_NOT_FOUND[] = "\n\tfile: %s is not found.\n";
const char MSG_NOT_BIT_IMAGE[] = "\n\tfile: %s is not Bit Image Data.\n";
const char MSG_NO_MEMORY[] = "\n\tnot enough memory.\n";
const char MSG_CANNOT_READ[] = "\n\tfile: %s cannot be read.\n";
const char MSG_CANNOT_CREATE[] = "\n\tfile: %s cannot be created.\n";
const char MSG_CANNOT_WRITE[] = "\n\tfile: %s cannot be written.\n";

void fail(const char *text, const std::string &name, Buffer first, Buffer second)
{
    std::string message(text);
    size_t at = message.find("%s");
    // A text without "%s", such as MSG_NO_MEMORY, goes out unchanged and `name` is ignored.
    if (at != std::string::npos)
        message.replace(at, 2, name);
    // One write where the system allows it, so that the message is never
    // interleaved with another process's output on a shared stream.
    const char *p = message.data();
    size_t left = message.size();
    while (left > 0) {
        ssize_t done = write(STDERR_FILENO, p, left);
        if (done < 0 && errno == EINTR)
            continue;
        // Any other error, or a write that takes nothing, drops the rest of the message, so the
        // loop cannot spin and the exit is still reached.
        if (done <= 0)
            break;
        p += done;
        left -= static_cast<size_t>(done);
    }
    release_buffer(first);
    release_buffer(second);
    std::exit(1);
}
