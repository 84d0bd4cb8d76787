// vexturn's whole run (run.h): the steps of its main, in the order they
// take.
#include "vexturn/run.h"

#include "bitimage/buffer.h"
#include "bitimage/error.h"
#include "bitimage/load.h"
#include "bitimage/output.h"
#include "vexturn/bands.h"

namespace {

char direction_of(int argc, char **argv)
{
    return argc == 4 ? argv[3][0] : 'L';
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
    // The bands are made in buffers of their own, each written as soon as
    // it is made, so that no second raster is ever held; on a large
    // picture, threads turn the next bands while one is written.
    Bands bands;
    if (raster_size(dst) < 0 ||
        !prepare_bands(&bands, in.image, direction_of(argc, argv), kernel, turning_threads(in.image, usable_cpus())))
        fail(BID_NO_MEMORY, "");

    FileName output = add_default_extension(argv[2]);
    if (output.failure != BID_OK)
        fail(output.failure, "");

    // Static, not on the stack: its 64 KiB buffer would take most of a
    // small stack limit, and the run would end by SIGSEGV, not a diagnostic.
    static Output out;
    BidError saved = start_save(output.text, dst, "vexturn", &in, &out);
    if (saved != BID_OK)
        fail(saved, saved == BID_CANNOT_READ ? input.text : output.text);
    // Two negative sizes make a raster of zero bytes that nothing turns;
    // the band buffer, zero-filled, is exactly that raster.
    if (dst.height < 0 && raster_size(dst) > 0)
        write_output(&out, bands.band.bytes, raster_size(dst));
    turn_and_write_bands(&bands, &out);  // finish_save reports a failure
    release_bands(&bands);
    saved = finish_save(&out, &in);
    if (saved != BID_OK)
        fail(saved, saved == BID_CANNOT_READ ? input.text : output.text);
    release_image(&in);
    release_name(&output);
    release_name(&input);
    return 0;
}
