// Writing an output file as a whole, for every tool: the way it is written
// chosen once from the facts of its name (output_choice.cpp), then the
// bytes written that way (output.cpp), so that a failure never leaves half
// a file where a whole one stood. A tool writing a picture uses save_image
// or start_save and finish_save; the converters write a stream through
// open_stream, write_output and commit_output. Tests may call
// choose_output on facts of their own; only the library gathers them.
#ifndef BITIMAGE_OUTPUT_H
#define BITIMAGE_OUTPUT_H

#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstdint>

#include "bitimage/bitimage.h"
#include "bitimage/error.h"

struct LoadedImage;

// An output being written, as git writes a file under a lock: open_output,
// write_output as often as needed, then commit_output or abort_output.
// How the bytes reach the name is chosen once, before any is written, by
// choose_output from the facts open_output gathers, which makes and
// removes nothing:
//   OUTPUT_CREATE: a new name. The bytes go to a temporary file
//     ".tool-XXXXXX" beside it, made as a plain open would make the name
//     (mode 0666, the umask or the folder's default ACL applied by the
//     kernel); commit renames it to the name only where nothing stands
//     there by then.
//   OUTPUT_REPLACE: a regular file that can be replaced with all it had:
//     the same, the temporary file made with mode 0600 and given the old
//     file's owner, group, ACL, user.* attributes, flags and mode before
//     the first byte; commit syncs it and exchanges it with the name,
//     which must still be the file looked at.
//     Either way a failed or interrupted run leaves the output as it was
//     (or no file) and removes the temporary file through the folder it
//     holds.
//   OUTPUT_IN_PLACE: a regular file that cannot be replaced with all it had
//     (another user's, a bind mount, a folder that takes no new file from
//     this user): written over from its start, from an image held whole in
//     memory, after its new length is reserved. A refused reservation fails
//     the run with the file untouched; a failure after the first byte (an
//     I/O error, a signal) leaves it partly written. Never on a file system
//     that copies on write (btrfs), where even reserved room can run out
//     midway: such a file is refused instead, untouched.
//   OUTPUT_MAKE: a new name in a folder whose files can never be removed,
//     made there with O_EXCL and written as in place.
//   OUTPUT_STREAM: a FIFO, pipe, terminal or device, or any file that the
//     name reaches through one of the run's own descriptors (/dev/stdout,
//     /dev/fd/N), written as it is, through that descriptor at its offset;
//     a failure leaves what was sent.
//   OUTPUT_REFUSED: nothing is written; `failure` says why.
enum OutputMode { OUTPUT_CREATE, OUTPUT_REPLACE, OUTPUT_IN_PLACE, OUTPUT_MAKE, OUTPUT_STREAM, OUTPUT_REFUSED };

// What the output's name leads to.
enum OutputKind { OUTPUT_NEW, OUTPUT_REGULAR, OUTPUT_OTHER };

// Everything the choice depends on, gathered once.
struct OutputFacts {
    int open_refused;        // the user's open(name, O_WRONLY) failed, or the name's entry moved meanwhile
    int planted;             // another user's file or FIFO in a sticky folder that others may
                             // write, which the kernel keeps from an open with O_CREAT
    int own_descriptor;      // the name leads to a descriptor the run holds open for writing
    OutputKind kind;         // OUTPUT_NEW: nothing stood at the name when it was opened
    int folder_found;        // the folder holding the name's entry is held
    int folder_append_only;  // files can be made there, never renamed or removed
    int mount_root;          // the file is mounted on its own (a bind mount)
    uint32_t owner;          // of the existing file
    uint32_t euid;           // who is running
    int attributes_readable; // its ACL, user.* attributes and flags could all be read
    int copies_on_write;     // its file system may need new room for any byte written over (btrfs)
    int reserving_fills;     // reserving room there writes it (tmpfs)
};

// The way chosen, and the one taken instead where the act finds that the
// folder takes no new file or the new file no attribute (EACCES, EPERM,
// ENOTSUP and the like), which no look can tell beforehand.
struct OutputChoice {
    OutputMode mode;
    BidError failure;          // OUTPUT_REFUSED: BID_CANNOT_CREATE or BID_CANNOT_WRITE
    const char *reason;        // in words, for tests and for the reader
    OutputMode fallback;
    BidError fallback_failure;
};

OutputChoice choose_output(const OutputFacts &facts);

const int OUTPUT_BUFFER = 64 * 1024;

// Where an output's name leads: the folder holding its entry and that
// entry's name, and the existing file opened for writing.
struct OutputPlace {
    int folder_fd;     // or -1
    int target_fd;     // or -1
    char base[NAME_MAX + 1];
    struct stat old;   // of the file on target_fd
};

struct Output {
    OutputMode mode;
    int fd;            // where write_output's bytes go
    OutputPlace at;
    const char *name;  // as given, for a second look when another file takes it
    int reserving_fills;
    int64_t written;
    int64_t synced;    // bytes whose write-back has been started
    BidError failure;  // of a write, after which nothing more is written:
                       // BID_CANNOT_READ when it found the source bytes
                       // unreadable (a mapped input cut short)
    int error;         // the errno of a failure, for the converters' words
    int used;          // bytes waiting in `buffer`
    uint8_t buffer[OUTPUT_BUFFER];
};

// BID_OK, or why it is refused: BID_CANNOT_CREATE where a plain open of the
// name for writing would fail too, where the output's folder cannot be
// found or checked, or where the name or a link leads to a file planted
// in a shared sticky folder; BID_CANNOT_WRITE for lack of space, an attribute that
// could not be set, or a file that could only be written in place on a
// file system that copies on write. `tool` names the temporary file.
BidError open_output(const char *name, const char *tool, Output *out);
// Sets aside `size` bytes of blocks for the new bytes. Replacing, it only
// spares work: a file system that allots blocks as it writes pages back
// (ext4, XFS) then spends less on each write, and a refusal changes
// nothing (not done on tmpfs, which would fill the pages with zeros first).
// In place it is a promise: BID_CANNOT_WRITE when the file system refuses
// the room, and then nothing has been written. Either way a size past the
// file size limit (RLIMIT_FSIZE) is refused: BID_CANNOT_WRITE, nothing
// written.
BidError reserve_output(Output *out, int64_t size);
// An output already open on `fd`, such as standard output: written as it is.
void open_stream(int fd, Output *out);
// BID_OK, or the failure of this or an earlier write (commit_output
// reports it too).
BidError write_output(Output *out, const void *bytes, int64_t size);
// Writes out what write_output holds back, so that the descriptor can be
// written directly after it: as write_output.
BidError flush_output(Output *out);
// Writes the pieces, in order, straight to the descriptor, however many
// calls it takes, for a caller that gathers its bytes from several places
// (after flush_output); moves `pieces` on as it goes. As write_output.
BidError write_output_pieces(Output *out, struct iovec *pieces, int count);
// BID_OK, BID_CANNOT_WRITE, or BID_CANNOT_READ when the bytes to be
// written came from an input that lost its pages.
BidError commit_output(Output *out);
void abort_output(Output *out);

// A run of whole rows of the image being written, taken from `start` and
// written `times` times over, one copy after another (a margin of many
// blank rows is one row, many times).
struct Piece {
    const uint8_t *start;
    int32_t rows;
    int32_t times;
};

// Writes the header of `header` and then the pieces, in order, so that the
// file of that name holds either what it held before or the whole new
// image (outside OUTPUT_IN_PLACE and OUTPUT_MAKE). A change to the input
// since it was opened fails the save with BID_CANNOT_READ, which names
// the input; every other failure names the output. Where the output can
// reach the input's file (in place, or a stream into a regular file), the
// input is first held in this process's own memory.
BidError save_image(const char *name, BitImage header, const Piece *pieces, int count, const char *tool,
                    LoadedImage *source);
// save_image in two halves, for an image written as it is made: the output
// opened and the header written, then (after write_output of the raster)
// the input checked and the output committed. On a failure of start_save
// nothing is open.
BidError start_save(const char *name, BitImage header, const char *tool, LoadedImage *source, Output *out);
BidError finish_save(Output *out, LoadedImage *source);

// Records that a write the caller made to out->fd itself failed with the
// errno `error`, as write_output records its own: the failure, returned.
BidError record_write_error(Output *out, int error);

#endif
