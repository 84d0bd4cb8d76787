// The Bit Image Data format and the file handling that vexcrop and vexturn share.
#ifndef BITIMAGE_BITIMAGE_H
#define BITIMAGE_BITIMAGE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bitimage/pbm.h"

// One image held in memory. Records are plain values and are copied freely;
// only `bits` refers to storage, owned by the tool that loaded the image.
struct BitImage {
    int32_t width;
    int32_t height;
    uint8_t *bits;
    int32_t bytes_per_row;  // (width + 7) >> 3, sign kept: 0 for widths -7..0
};

constexpr int HEADER_SIZE = 32;    // bytes of every header
constexpr int HEADER_LIMIT = 9999;  // the largest size a header can state

int32_t bytes_per_row_of(int32_t width);
int64_t raster_size(BitImage image);  // height * bytes_per_row, exact

// Base-10 conversion of a size field or a count argument: leading white
// space, an optional sign, digits up to the first non-digit; saturates at
// the int32 limits. Never fails.
int32_t parse_decimal(const char *text);

// 1 and the sizes set when the 32 bytes are a header, 0 and the record
// untouched when not. `bits` is never touched.
int parse_header(BitImage *image, const unsigned char raw[HEADER_SIZE]);
// Reads 32 bytes; a short file is judged with its missing bytes as zero.
int read_header(BitImage *image, FILE *stream);
// NUL-terminated header text; exactly 32 characters for sizes -999..9999.
void format_header(BitImage image, char text[HEADER_SIZE + 1]);
// 1 when all 32 bytes reached the stream.
int write_header(BitImage image, FILE *stream);

// The argument as it is when it holds a period anywhere, else with ".bid".
std::string add_default_extension(const char *argument);

// Storage for rasters. Allocated blocks are zero-filled; large ones sit on
// 2 MiB boundaries and ask for transparent huge pages, which spares
// thousands of page faults on a 9999 x 9999 image. A negative size, or one
// the system cannot give, leaves `bytes` null.
struct Buffer {
    uint8_t *bytes;
    int64_t size;
};
Buffer allocate_buffer(int64_t size);
void release_buffer(Buffer buffer);

// The working buffer each program has allocated next to the raster.
enum WorkBuffer {
    WORK_MARGIN_ROW,     // vexcrop: one row of the image
    WORK_TURNED_BAND,    // vexturn: TURN_BAND_ROWS rows of the turned image
};
// vexturn turns and writes this many rows of the turned image at a time.
const int32_t TURN_BAND_ROWS = 512;
BitImage turned_record(BitImage source);  // sizes exchanged, bits null
int64_t work_buffer_size(WorkBuffer rule, BitImage image);

// Diagnostics. "%s" stands for the file name where a text has one.
extern const char MSG_NOT_FOUND[];
extern const char MSG_NOT_BIT_IMAGE[];
extern const char MSG_NO_MEMORY[];
extern const char MSG_CANNOT_READ[];
extern const char MSG_CANNOT_CREATE[];
extern const char MSG_CANNOT_WRITE[];

// The raster of an input: a zeroed block it was read into, or, for a large
// regular file that holds all of it, a read-only mapping of the file, which
// spares zeroing and copying 12 MB. Never to be written either way.
struct InputRaster {
    const uint8_t *bytes;
    Buffer block;          // when read
    void *mapping;         // when mapped: the file from its first byte
    int64_t mapping_length;
};

// What a file looked like when it was opened; a later look that differs
// in any of these means another program changed it (the test tar makes).
struct FileState {
    int64_t device, inode, size, modified_ns, changed_ns;
};

struct LoadedImage {
    const char *failure;  // null when the image was read whole
    int error;            // the errno behind a failure to open or read
    BitImage image;       // its bits are raster.bytes
    InputRaster raster;
    Buffer work;          // the program's working buffer, zero-filled
    int mapped_fd;        // a mapped input stays open until the output is committed
    FileState opened;
};

// Reads the image named. On failure everything is released and `failure`
// is the diagnostic: not found, not Bit Image Data, not enough memory,
// cannot be read. A raster shorter than its header promises reads as zero
// bytes.
LoadedImage load_image(const std::string &name, WorkBuffer rule);
void release_image(LoadedImage *loaded);
// Reads until `size` bytes are in or the file ends: the count read, or -1.
int64_t read_fully(int fd, uint8_t *into, int64_t size);
// 0 when the input is mapped and has changed since it was opened: what was
// read of it may then be a mix of old and new.
int input_unchanged(const LoadedImage &loaded);
// Makes the raster a private copy at the same address, checked unchanged,
// so that neither writing over the input file in place nor another program
// changing it can reach the rows still to be written.
int detach_input(LoadedImage *loaded);

// An output being written, as git writes a file under a lock: open_output,
// write_output as often as needed, then commit_output or abort_output.
// How the bytes reach the name is chosen once, before any is written, by
// choose_output from the facts open_output gathers:
//   OUTPUT_REPLACE: a new name, or a regular file that can be replaced with
//     all it had. The bytes go to a temporary file ".tool-XXXXXX" beside it,
//     made with mode 0600 and given the old file's owner, group, mode, ACL,
//     user.* attributes and flags before the first byte; commit syncs it
//     and renames it over the name. A failed or interrupted run leaves the
//     output as it was (or no file), and removes the temporary file.
//   OUTPUT_IN_PLACE: a regular file that cannot be replaced with all it had
//     (another user's, a bind mount, a folder that takes no new file from
//     this user), or a new name in a folder whose files cannot be removed:
//     written over from its start, from an image held whole in memory,
//     after its new length is reserved. A refused reservation fails the run
//     with the file untouched; a failure after the first byte (an I/O error,
//     a signal, no room where the file system cannot reserve) leaves it
//     partly written.
//   OUTPUT_STREAM: a FIFO, pipe, terminal or device, written as it is; a
//     failure leaves what was sent.
//   OUTPUT_REFUSED: nothing is written; `failure` says why.
//   OUTPUT_NEEDS_TEMP: only ever an answer of choose_output: the facts allow
//     replacing, once a temporary file has been made and given the old
//     file's attributes.
enum OutputMode { OUTPUT_REPLACE, OUTPUT_IN_PLACE, OUTPUT_STREAM, OUTPUT_REFUSED, OUTPUT_NEEDS_TEMP };

// What the output's name leads to.
enum OutputKind { OUTPUT_NEW, OUTPUT_REGULAR, OUTPUT_OTHER };

// What came of making the temporary file and giving it the old attributes.
enum TempState {
    TEMP_UNTRIED,
    TEMP_READY,        // made, with every attribute the old file had
    TEMP_NO_SPACE,     // no room or quota to make it or give it attributes
    TEMP_NOT_ALLOWED,  // the folder takes no new file from this user
    TEMP_NOT_KEPT,     // made, but the file system or the user's rights refuse an attribute
    TEMP_SET_FAILED,   // made, but giving it an attribute failed (an I/O error)
    TEMP_FAILED,       // not made: an I/O error, or no descriptor left
};

// Everything the choice depends on, gathered once.
struct OutputFacts {
    int open_refused;        // the user's open(name, O_WRONLY | O_CREAT) failed
    OutputKind kind;
    int folder_found;        // the folder is held and its entry checked to be the file
    int folder_append_only;  // files can be made there, never renamed or removed
    int folder_sticky;
    uint32_t folder_owner;
    int mount_root;          // the file is mounted on its own (a bind mount)
    uint32_t owner;          // of the existing file
    int attributes_readable; // its ACL, user.* attributes and flags could be read
    uint32_t euid;           // who is running
    TempState temp;
};

struct OutputChoice {
    OutputMode mode;
    const char *failure;  // OUTPUT_REFUSED: MSG_CANNOT_CREATE or MSG_CANNOT_WRITE
    const char *reason;   // in words, for tests and for the reader
};

OutputChoice choose_output(const OutputFacts &facts);

const int OUTPUT_BUFFER = 64 * 1024;

struct Output {
    OutputMode mode;
    int fd;            // where write_output's bytes go
    int target_fd;     // the existing output opened for writing, or -1
    int folder_fd;     // the output's folder, or -1
    std::string base;  // the output's name in that folder
    int replacing;     // an existing file is replaced: sync before the rename
    int64_t written;
    int64_t synced;    // bytes whose write-back has been started
    int failed;        // a write failed; nothing more is written
    int error;         // the errno of that failure
    int input_fault;   // a write found the source bytes unreadable
    int used;          // bytes waiting in `buffer`
    uint8_t buffer[OUTPUT_BUFFER];
};

// nullptr, or the diagnostic of a refusal: MSG_CANNOT_CREATE where a plain
// open of the name for writing would fail too, or where the output's folder
// cannot be found or checked; MSG_CANNOT_WRITE for lack of space or an
// attribute that could not be set. `tool` names the temporary file.
const char *open_output(const std::string &name, const char *tool, Output *out);
// Sets aside `size` bytes of blocks for the new bytes. Replacing, it only
// spares work: a file system that allots blocks as it writes pages back
// (ext4, XFS) then spends less on each write, and a refusal changes
// nothing (not done on tmpfs, which would fill the pages with zeros first).
// In place it is a promise: 0 when the file system refuses the room, and
// then nothing has been written.
int reserve_output(Output *out, int64_t size);
// An output already open on `fd`, such as standard output: written as it is.
void open_stream(int fd, Output *out);
// 1, or 0 after a failed write (commit_output then reports it).
int write_output(Output *out, const void *bytes, int64_t size);
// Writes out what write_output holds back, so that the descriptor can be
// written directly after it; 1, or 0 after a failed write.
int flush_output(Output *out);
// nullptr, MSG_CANNOT_WRITE, or MSG_CANNOT_READ when the bytes to be
// written came from an input that lost its pages.
const char *commit_output(Output *out);
void abort_output(Output *out);

// A run of whole rows of the image being written, taken from `start`.
struct Piece {
    const uint8_t *start;
    int32_t rows;
};

// The diagnostic a save ended with, and whether it names the input.
struct SaveResult {
    const char *failure;
    int about_input;
};

// Writes the header of `header` and then the pieces, in order, so that the
// file of that name holds either what it held before or the whole new
// image (outside OUTPUT_IN_PLACE). A change to the input since it was
// opened fails the save with the input's "cannot be read".
SaveResult save_image(const std::string &name, BitImage header, const std::vector<Piece> &pieces, const char *tool,
                      LoadedImage *source);
// save_image in two halves, for an image written as it is made: the output
// opened and the header written, then (after write_output of the raster)
// the input checked and the output committed. On a failure of start_save
// nothing is open.
SaveResult start_save(const std::string &name, BitImage header, const char *tool, LoadedImage *source, Output *out);
SaveResult finish_save(Output *out, LoadedImage *source);

// Process-wide guards, kept with the handlers that remove a pending
// temporary file (cleanup.cpp). Only the file handling calls these.
void keep_standard_descriptors();
void watch_input_faults(const std::string &name);  // SIGBUS: "cannot be read"

// The converters' way, as in the Netpbm family: "program: message" and a
// line end on standard error, then exit status 1.
[[noreturn]] void fail_as(const char *program, const std::string &message);
// Prints the diagnostic, with `name` in place of its "%s", as one write to
// the standard error stream, removes a pending temporary file and exits
// with status 1. Allocates nothing, so it can report a lack of memory.
[[noreturn]] void fail(const char *text, const std::string &name);

#endif
