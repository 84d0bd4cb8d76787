// vexcrop infile outfile [n] [B/W]: loads the picture, chooses its band
// of rows and writes it with its margins.
#include "bitimage/buffer.h"
#include "bitimage/error.h"
#include "bitimage/load.h"
#include "bitimage/output.h"
#include "bitimage/process.h"
#include "vexcrop/crop.h"

// The whole run reads here, from the process set-up to the one exit.
// vexturn's lies in its run.cpp instead, so that bench/turn_with can run
// it with a kernel of its choice.
int main(int argc, char **argv)
{
    set_up_process();
    if (argc < 3)
        fail(MSG_USAGE_CROP, "");
    FileName input = add_default_extension(argv[1]);
    if (input.failure != BID_OK)
        fail(input.failure, "");
    FileName output = add_default_extension(argv[2]);
    if (output.failure != BID_OK)
        fail(output.failure, "");
    int32_t n = argc >= 4 ? parse_decimal(argv[3]) : 0;
    // The mode is read only with the full argument count.
    CropMode mode = crop_mode_of(argc == 5 ? argv[4][0] : ' ');

    LoadedImage in = load_image(input.text);
    if (in.failure != BID_OK)
        fail(in.failure, input.text);
    // One row of the image, zero-filled: the margin row of every mode.
    Buffer margin_row = allocate_buffer(in.image.bytes_per_row);
    if (margin_row.bytes == nullptr)
        fail(BID_NO_MEMORY, "");

    fill_margin_row(in.image, mode, margin_row.bytes);
    Cut cut = cut_band(choose_band(in.image, mode), n);
    if (cut.status == CUT_OUT_OF_RANGE)
        fail(MSG_CUT_RANGE, "");
    if (cut.status == MARGIN_OUT_OF_RANGE)
        fail(MSG_MARGIN_RANGE, "");

    BitImage header = in.image;
    header.height = cut.height;
    CropPieces pieces = crop_pieces(in.image, margin_row.bytes, cut);
    BidError saved = save_image(output.text, header, pieces.piece, pieces.count, "vexcrop", &in);
    if (saved != BID_OK)
        fail(saved, saved == BID_CANNOT_READ ? input.text : output.text);
    release_buffer(margin_row);
    release_image(&in);
    release_name(&output);
    release_name(&input);
    return 0;
}
