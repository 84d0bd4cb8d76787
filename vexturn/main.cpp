#include <new>

#include "vexturn/rotate.h"

namespace {

int turn(int argc, char **argv)
{
    if (argc < 3)
        fail(MSG_USAGE_TURN, "");
    std::string input = add_default_extension(argv[1]);
    LoadedImage in = load_image(input, WORK_TURNED_RASTER);
    if (in.failure != nullptr)
        fail(in.failure, input);
    BitImage dst = turned_record(in.image);
    dst.bits = in.work.bytes;

    std::string output = add_default_extension(argv[2]);
    char direction = argc == 4 ? argv[3][0] : 'L';
    rotate_quarter(dst, in.image, direction);

    std::vector<Piece> pieces = {{dst.bits, dst.height}};
    SaveResult saved = save_image(output, dst, pieces, "vexturn", &in);
    if (saved.failure != nullptr)
        fail(saved.failure, saved.about_input ? input : output);
    release_image(&in);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Any allocation may fail, a name as much as a raster; each ends the
    // run with the same diagnostic.
    try {
        return turn(argc, argv);
    } catch (const std::bad_alloc &) {
        fail(MSG_NO_MEMORY, "");
    }
}
