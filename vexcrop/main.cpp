#include "vexcrop/crop.h"

int main(int argc, char **argv)
{
    if (argc < 3)
        fail(MSG_USAGE_CROP, "");
    std::string input = add_default_extension(argv[1]);
    std::string output = add_default_extension(argv[2]);
    int32_t n = argc >= 4 ? parse_decimal(argv[3]) : 0;
    // The mode is read only with the full argument count.
    CropMode mode = crop_mode_of(argc == 5 ? argv[4][0] : ' ');

    BitImage image;
    Buffer raster, margin;
    if (const char *failure = load_image(input, &image, WORK_MARGIN_ROW, &raster, &margin))
        fail(failure, input);

    fill_margin_row(image, mode, margin.bytes);
    Cut cut = cut_band(choose_band(image, mode), n);
    if (cut.status == CUT_OUT_OF_RANGE)
        fail(MSG_CUT_RANGE, "", margin, raster);
    if (cut.status == MARGIN_OUT_OF_RANGE)
        fail(MSG_MARGIN_RANGE, "", margin, raster);

    BitImage header = image;
    header.height = cut.height;
    if (const char *failure = save_image(output, header, crop_pieces(image, margin.bytes, cut), "vexcrop"))
        fail(failure, output, margin, raster);
    release_buffer(margin);
    release_buffer(raster);
    return 0;
}
