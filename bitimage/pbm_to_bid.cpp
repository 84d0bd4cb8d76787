// PBM, grey images of maxval 1 and black-and-white PAM to Bit Image Data
// (convert_pbm_to_bid, convert.h): the header read a chunk at a time
// through the codec of pbm.h, then the raster streamed a band at a time,
// or read and checked whole. pbmtobid's conversion, which its fuzzer calls
// directly.
#include "bitimage/convert.h"

#include "bitimage/convert_internal.h"
#include "bitimage/internal.h"
#include "bitimage/pbm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The input, read ahead by up to a chunk: the bytes from `at` to `end` of
// `held` are the next bytes of the image.
struct Source {
    ConverterInput *input;
    uint8_t *held;
    size_t size;  // of `held`
    size_t at, end;
    int at_end;
};

// Reads the next chunk into the emptied buffer: BID_OK, or the failure.
Failure refill(Source *source)
{
    source->at = source->end = 0;
    ssize_t got;
    do
        got = read(source->input->fd, source->held, source->size);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return read_failure(*source->input, errno);
    source->end = static_cast<size_t>(got);
    source->at_end = got == 0;
    return failure_of(BID_OK);
}

// Steps over the white space that may end a plain image, as Netpbm does
// between the images of a stream, so that a file is left where the next
// image starts. Only a file is read further for it: a pipe cannot be given
// back what is read, and may wait for its writer.
void skip_space_after_image(Source *source)
{
    for (;;) {
        while (source->at < source->end && is_space_between_images(source->held[source->at]))
            ++source->at;
        if (source->at < source->end || !source->input->regular || source->at_end ||
            refill(source).error != BID_OK || source->at_end)
            return;
    }
}

// Leaves a file that can seek right after the image, so that the next
// program reads the next image of the stream.
void give_back(Source *source)
{
    if (source->input->regular && source->at < source->end)
        lseek(source->input->fd, -static_cast<off_t>(source->end - source->at), SEEK_CUR);
    source->at = source->end;
}

// Reads the header, as far as it goes, in one pass.
Failure read_header_of(Source *source, PbmHeader *header)
{
    PbmHeaderReader reader = start_pbm_header();
    int64_t taken = 0;
    for (;;) {
        if (source->at == source->end) {
            Failure refilled = refill(source);
            if (refilled.error != BID_OK)
                return refilled;
            if (source->at_end)
                return failure_of(taken == 0 ? BID_EMPTY_INPUT : BID_HEADER_CUT);
        }
        size_t used = read_pbm_header(&reader, source->held + source->at, source->end - source->at);
        source->at += used;
        taken += static_cast<int64_t>(used);
        if (pbm_refused(reader.header.status)) {
            Failure refused = failure_of(BID_NOT_PBM);
            refused.detail = pbm_refusal_text(reader.header.status);
            return refused;
        }
        if (reader.header.status == PBM_OK) {
            *header = reader.header;
            return failure_of(BID_OK);
        }
    }
}

// A raster held whole, after what the output holds. Into a pipe a large
// one goes by reference to its pages (vmsplice), so that the reader's copy
// is the only one: a fifth off a 12 MB picture between two pipes. The pipe
// may hold the pages after the buffer is released, so they must never be
// written again: allocate_buffer gives a block of a megabyte its own
// mapping, which release_buffer unmaps, where a heap block would be reused
// at once.
BidError write_held_raster(Output *out, const uint8_t *bytes, int64_t size)
{
    struct stat info;
    if (size < (1 << 20) || fstat(out->fd, &info) != 0 || !S_ISFIFO(info.st_mode) || flush_output(out) != BID_OK)
        return write_output(out, bytes, size);
    while (size > 0) {
        struct iovec piece = {const_cast<uint8_t *>(bytes), static_cast<size_t>(size)};
        ssize_t done = vmsplice(out->fd, &piece, 1, 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return record_write_error(out, done < 0 ? errno : EPIPE);
        bytes += done;
        size -= done;
        out->written += done;
    }
    return BID_OK;
}

// Up to `size` bytes into `into`: those held first, then straight from the
// input. The count, or -1 with errno set.
int64_t take(Source *source, uint8_t *into, int64_t size)
{
    size_t held = source->end - source->at;
    size_t first = static_cast<int64_t>(held) < size ? held : static_cast<size_t>(size);
    std::memcpy(into, source->held + source->at, first);
    source->at += first;
    if (static_cast<int64_t>(first) == size)
        return size;
    int64_t got = read_fully(source->input->fd, into + first, size - static_cast<int64_t>(first));
    return got < 0 ? -1 : static_cast<int64_t>(first) + got;
}

// Any raster but a mapped one, read whole into `image.bits`.
Failure read_raster(Source *source, const PbmHeader &header, BitImage image)
{
    if (header.raster == PBM_RAW) {
        int64_t got = take(source, image.bits, raster_size(image));
        if (got < 0)
            return read_failure(*source->input, errno);
        return failure_of(got < raster_size(image) ? BID_RASTER_CUT : BID_OK);
    }
    PlainRaster raster = start_raster(image.bits, image.width, image.height, header.raster);
    for (;;) {
        source->at += decode_raster(&raster, source->held + source->at, source->end - source->at);
        if (raster.bad_byte >= 0) {
            Failure bad = failure_of(BID_BAD_RASTER);
            bad.byte = raster.bad_byte;
            bad.detail = pbm_raster_name(header.raster);
            return bad;
        }
        if (plain_raster_full(raster)) {
            if (header.raster == PBM_PLAIN || header.raster == PBM_PLAIN_GREY)
                skip_space_after_image(source);
            return failure_of(BID_OK);
        }
        Failure refilled = refill(source);
        if (refilled.error != BID_OK)
            return refilled;
        if (source->at_end)
            return failure_of(BID_RASTER_CUT);
    }
}

// The image after its header: streamed where a regular file holds the
// whole raw raster, else held whole and checked first.
Failure convert_raster(Source *source, const PbmHeader &header, BitImage image, Output *out)
{
    ConverterInput *input = source->input;
    char text[HEADER_SIZE + 1];
    format_header(image, text);
    int64_t left = header.raster == PBM_RAW ? bytes_left(*input) : -1;
    int64_t held = static_cast<int64_t>(source->end - source->at);
    if (left >= 0 && left + held < raster_size(image))
        return failure_of(BID_RASTER_CUT);
    Failure failure = failure_of(BID_OK);
    if (left >= 0) {
        // From the file itself, the bytes read ahead given back first.
        source->at = source->end;
        if (lseek(input->fd, -held, SEEK_CUR) < 0)
            return read_failure(*input, errno);
        failure = write_output(out, text, HEADER_SIZE) == BID_OK ? send_rows(input, image, raster_size(image), 0, out)
                                                                : output_failure(*out, *input);
        if (failure.error == BID_OK && changed_since_taken(*input))
            failure = input_failure(BID_CHANGED, *input);
        return failure;
    }
    Buffer raster = allocate_buffer(raster_size(image));
    if (raster.bytes == nullptr)
        return failure_of(BID_NO_MEMORY);
    image.bits = raster.bytes;
    failure = read_raster(source, header, image);
    if (failure.error == BID_OK && changed_since_taken(*input))
        failure = input_failure(BID_CHANGED, *input);
    if (failure.error == BID_OK) {
        clear_spare_bits(image.bits, image.width, image.height);
        if (write_output(out, text, HEADER_SIZE) != BID_OK || write_held_raster(out, image.bits, raster.size) != BID_OK)
            failure = output_failure(*out, *input);
    }
    release_buffer(raster);
    return failure;
}

}  // namespace

Failure convert_pbm_to_bid(ConverterInput *input, Output *out, size_t chunk)
{
    Source source = {input, nullptr, chunk > 0 ? chunk : 1, 0, 0, 0};
    source.held = static_cast<uint8_t *>(std::malloc(source.size));
    if (source.held == nullptr)
        return failure_of(BID_NO_MEMORY);
    PbmHeader header = {};
    Failure failure = read_header_of(&source, &header);
    if (failure.error == BID_OK &&
        (header.width > HEADER_LIMIT || header.height > HEADER_LIMIT || header.width < 1 || header.height < 1)) {
        failure = failure_of(BID_BAD_SIZE);
        failure.width = header.width;
        failure.height = header.height;
    }
    if (failure.error == BID_OK) {
        BitImage image = {static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), nullptr,
                          bytes_per_row_of(static_cast<int32_t>(header.width))};
        failure = convert_raster(&source, header, image, out);
    }
    if (failure.error == BID_OK)
        give_back(&source);
    std::free(source.held);
    return failure;
}
