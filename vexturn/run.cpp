// vexturn's whole run (run.h): the steps of its main, in the order they
// take.
#include "vexturn/run.h"

#include "bitimage/buffer.h"
#include "bitimage/error.h"
#include "bitimage/load.h"
#include "bitimage/output.h"

namespace {

// The bytes of the band the turned image is made in: TURN_BAND_ROWS rows of
// it at most, and none (a failed allocation) for a turned raster that
// cannot exist.
int64_t band_size(BitImage turned)
{
    if (raster_size(turned) < 0)
        return -1;
    return static_cast<int64_t>(turned.height < TURN_BAND_ROWS ? turned.height : TURN_BAND_ROWS) *
           turned.bytes_per_row;
}

}  // namespace

int run_turn(int argc, char **argv, Kernel kernel)
{
    if (argc < 3)
        fail(MSG_USAGE_TURN, "");
    FileName input = add_default_extension(argv[1]);
    if (input.failure != BID_OK)
        fail(input.failure, "");
    LoadedImage in = load_image(input.text);
    if (in.failure != BID_OK)
        fail(in.failure, input.text);
    BitImage dst = turned_record(in.image);
    Buffer band = allocate_buffer(band_size(dst));
    if (band.bytes == nullptr)
        fail(BID_NO_MEMORY, "");

    FileName output = add_default_extension(argv[2]);
    if (output.failure != BID_OK)
        fail(output.failure, "");
    char direction = argc == 4 ? argv[3][0] : 'L';

    // The turned image is made and written a band of rows at a time, so
    // that the band stays in cache and no second raster is ever held.
    Output out;
    SaveResult saved = start_save(output.text, dst, "vexturn", &in, &out);
    if (saved.failure != BID_OK)
        fail(saved.failure, saved.about_input ? input.text : output.text);
    // Two negative sizes make a raster of zero bytes that nothing turns;
    // the band, zero-filled, is exactly that raster.
    if (dst.height < 0 && raster_size(dst) > 0)
        write_output(&out, band.bytes, raster_size(dst));
    for (int32_t first = 0, end; first < dst.height; first = end) {
        end = band_end(in.image, direction, first, TURN_BAND_ROWS);
        int64_t size = static_cast<int64_t>(end - first) * dst.bytes_per_row;
        turn_band_with(kernel, band.bytes, first, end, in.image, direction);
        if (write_output(&out, band.bytes, size) != BID_OK)
            break;  // finish_save reports it
    }
    saved = finish_save(&out, &in);
    if (saved.failure != BID_OK)
        fail(saved.failure, saved.about_input ? input.text : output.text);
    release_buffer(band);
    release_image(&in);
    release_name(&output);
    release_name(&input);
    return 0;
}
