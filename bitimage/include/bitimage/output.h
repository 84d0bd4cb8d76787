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
// open_output walks the name once and gathers the facts of what it leads to
// (OutputFacts), opening nothing for writing; choose_output turns them,
// once, into a plan (OutputPlan) and its one fallback; the act and the
// commit then do what the plan's fields say. The plans, by the way named:
//   OUTPUT_CREATE: a new name. The bytes go to a temporary file
//     ".tool-XXXXXX" beside it, made as a plain open would make the name
//     (mode 0666, the umask or the folder's default ACL applied by the
//     kernel), placed only where nothing stands at the name by then.
//   OUTPUT_REPLACE: a regular file that can be replaced with all it had:
//     the same, the temporary file made 0600 and given the old file's
//     owner, group, ACL, user.* attributes, flags and mode before the first
//     byte, synced, and exchanged with the name, which must still hold the
//     file looked at.
//     Either way a failed or interrupted run leaves the output as it was
//     (or no file), and a name taken by another file meanwhile fails the
//     run with that file untouched.
//   OUTPUT_IN_PLACE: a regular file that cannot be replaced with all it had
//     (another user's, a bind mount, a folder that takes no new file from
//     this user, a file behind a descriptor's link in /proc): written over
//     from its start, from an image held whole in memory, after its new
//     length is reserved, and cut to that length. A refused reservation
//     fails the run with the file untouched; a failure after the first byte
//     leaves it partly written. Never on a file system that copies on write
//     (btrfs), where even reserved room can run out midway: refused there.
//   OUTPUT_MAKE: a new name in a folder whose files can never be removed,
//     made there with O_EXCL and written as in place.
//   OUTPUT_STREAM: a FIFO, pipe, terminal or device, opened as a plain open
//     opens it (waiting for a FIFO's reader), or one of the caller's own
//     descriptors open for writing (/dev/stdout, /dev/fd/N), written through
//     that descriptor at its offset; a failure leaves what was sent.
//   OUTPUT_REFUSED: nothing is written; `failure` says why.
enum OutputMode { OUTPUT_CREATE, OUTPUT_REPLACE, OUTPUT_IN_PLACE, OUTPUT_MAKE, OUTPUT_STREAM, OUTPUT_REFUSED };

// What the output's name leads to.
enum OutputKind { OUTPUT_NEW, OUTPUT_REGULAR, OUTPUT_OTHER };

// Everything the choice depends on, gathered once by one walk of the name.
struct OutputFacts {
    int refused;             // the errno the user's own open of the name would fail with, or 0
    int planted;             // another user's file or FIFO in a sticky folder that others may
                             // write, which the kernel keeps from an open with O_CREAT
    int own_descriptor;      // the name is one of the caller's descriptors, open for writing
    int through_descriptor;  // it is a descriptor's link in /proc, which the kernel reopens: a
                             // file with no folder or name of its own to replace it by
    OutputKind kind;         // OUTPUT_NEW: nothing stood at the name
    int folder_append_only;  // files can be made there, never renamed or removed
    int mount_root;          // the file is mounted on its own (a bind mount)
    uint32_t owner;          // of the existing file
    uint32_t euid;           // who is running
    int copies_on_write;     // its file system may need new room for any byte written over (btrfs)
    int reserving_fills;     // reserving room there writes it (tmpfs)
};

// Where the bytes go first.
enum OutputOpen {
    OPEN_NOTHING,    // refused
    OPEN_TEMPORARY,  // a new temporary file beside the name
    OPEN_TARGET,     // what the name leads to, reopened for writing as a plain open opens it
    OPEN_DUP,        // the caller's own descriptor
    OPEN_MADE,       // a new file at the name itself, O_EXCL
};
// How room is set aside before the first byte.
enum OutputRoom {
    ROOM_NONE,      // a stream: it meets the limits as it writes
    ROOM_LIMIT,     // the file size limit checked, nothing reserved (tmpfs would fill it)
    ROOM_HINTED,    // reserved where the file system can; a refusal changes nothing
    ROOM_PROMISED,  // reserved, or the run fails with nothing written
};
// How a temporary file takes the name, each tried while the file system
// refuses the one before (no renameat2 flags, no hard links).
enum OutputPlacing {
    PLACE_NONE,        // nothing to place: the bytes went where they stay
    PLACE_NO_REPLACE,  // renameat2 RENAME_NOREPLACE: the name is proved new
    PLACE_LINK,        // a hard link at the name, then the pending name removed
    PLACE_EXCHANGE,    // renameat2 RENAME_EXCHANGE, the old file then removed
    PLACE_AFTER_LOOK,  // the name looked at, then a plain rename
};

// What the act does, field by field.
struct OutputPlan {
    OutputMode mode;          // the plan's name, for tests and for the reader
    BidError failure;         // OPEN_NOTHING: BID_CANNOT_CREATE or BID_CANNOT_WRITE
    OutputOpen open;
    int temporary_mode;       // OPEN_TEMPORARY, OPEN_MADE: the mode it is made with
    int copy_attributes;      // the old file's owner, group, ACL, user.*, flags and mode given
    OutputRoom room;
    int cut;                  // cut to the length written, at the commit
    int sync;                 // synced before it is placed
    int detach_input;         // it can reach the input's file: the input held in memory first
    OutputPlacing placing[3];
};

// The plan, the one taken instead where the act finds that the folder
// takes no new file or the new file not all the old one had (EACCES,
// EPERM, ENOTSUP and the like), which no look can tell beforehand, and why.
struct OutputChoice {
    OutputPlan plan;
    OutputPlan fallback;
    const char *reason;  // in words, for tests and for the reader
};

OutputChoice choose_output(const OutputFacts &facts);

const int OUTPUT_BUFFER = 64 * 1024;

// Where an output's name leads, found by one walk: the folder holding the
// entry its links end at and that entry's name, and what stands there,
// each held as a descriptor that no later step resolves again.
struct OutputPlace {
    int folder;         // O_PATH, or -1
    int target;         // O_PATH of what stands at the name, or -1 where nothing does
    int writable;       // target opened for writing, or -1
    int own;            // the caller's descriptor the name is, or -1
    int through_descriptor;
    char base[NAME_MAX + 1];
    struct stat old;    // of target
};

struct Output {
    OutputPlan plan;
    int fd;            // where write_output's bytes go
    OutputPlace at;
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
// name for writing would fail too (links followed by the kernel's rules
// for this user included), or where the name leads to a file planted in a
// shared sticky folder; BID_CANNOT_WRITE for lack of space, an attribute
// that could not be set, or a file that could only be written in place on
// a file system that copies on write. `tool` names the temporary file.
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
// (The loop itself, for any descriptor, is write_fully in internal.h.)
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
