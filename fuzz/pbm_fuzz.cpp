// Any bytes through the PBM header reader and, where the header is good,
// the decoder of its raster (plain PBM or PGM, PAM or raw PGM samples): an
// image or a clean refusal, never a crash, and the answer for a whole
// input agrees with the answer for its pieces.
#include <vector>

#include "bitimage/error.h"
#include "bitimage/pbm.h"
#include "fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PbmHeader header = parse_pbm_header(data, size);
    if (pbm_refused(header.status)) {
        Failure refused = failure_of(BID_NOT_PBM);
        refused.detail = pbm_refusal_text(header.status);
        FailureWords words;
        word_failure("pbmtobid", refused, &words);
        require(words.count == 4 && words.pieces[2].iov_len > 0, "a refusal says why");
    }
    if (header.status != PBM_OK)
        return 0;
    require(header.raster_offset <= size, "the raster starts inside the input");
    require(header.width >= 0 && header.width <= INT32_MAX && header.height >= 0, "sizes in range");
    // The header read from a longer input is the same header.
    std::vector<uint8_t> longer(data, data + size);
    longer.push_back('1');
    PbmHeader again = parse_pbm_header(longer.data(), longer.size());
    require(again.status == PBM_OK && again.raster_offset == header.raster_offset && again.width == header.width &&
                again.height == header.height,
            "more bytes after a header do not change it");
    if (header.raster == PBM_RAW || header.width < 1 || header.height < 1 || header.width * header.height > (1 << 16))
        return 0;
    int64_t stride = (header.width + 7) / 8;
    std::vector<uint8_t> whole(static_cast<size_t>(stride * header.height)), halves(whole.size());
    const uint8_t *text = data + header.raster_offset;
    size_t length = size - header.raster_offset;
    PlainRaster one = start_raster(whole.data(), header.width, header.height, header.raster);
    size_t used = decode_raster(&one, text, length);
    require(used <= length, "the decoder stays inside its text");
    PlainRaster two = start_raster(halves.data(), header.width, header.height, header.raster);
    size_t first = decode_raster(&two, text, length / 2);
    if (two.bad_byte < 0 && !plain_raster_full(two))
        first += decode_raster(&two, text + first, length - first);
    require(first == used && two.bad_byte == one.bad_byte && halves == whole, "pieces decode as the whole");
    if (plain_raster_full(one)) {
        std::vector<uint8_t> cleared = whole;
        clear_spare_bits(cleared.data(), header.width, header.height);
        require(cleared == whole, "a decoded raster has no spare bit set");
    }
    return 0;
}
