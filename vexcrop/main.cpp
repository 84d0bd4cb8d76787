#include <new>

#include "bitimage/buffer.h"
#include "bitimage/error.h"
#include "bitimage/load.h"
#include "bitimage/output.h"
#include "vexcrop/crop.h"

namespace {

int crop(int argc, char **argv)
{
    if (argc < 3)
        fail(MSG_USAGE_CROP, "");
    std::string input = add_default_extension(argv[1]);
    std::string output = add_default_extension(argv[2]);
    int32_t n = argc >= 4 ? parse_decimal(argv[3]) : 0;
    // The mode is read only with the full argument count.
    CropMode mode = crop_mode_of(argc == 5 ? argv[4][0] : ' ');

    LoadedImage in = load_image(input);
    if (in.failure != BID_OK)
        fail(in.failure, input.c_str());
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
    SaveResult saved = save_image(output, header, crop_pieces(in.image, margin_row.bytes, cut), "vexcrop", &in);
    if (saved.failure != BID_OK)
        fail(saved.failure, (saved.about_input ? input : output).c_str());
    release_buffer(margin_row);
    release_image(&in);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Any allocation may fail, a name or the list of pieces as much as a
    // raster; each ends the run with the same diagnostic.
    try {
        return crop(argc, argv);
    } catch (const std::bad_alloc &) {
        fail(BID_NO_MEMORY, "");
    }
}
