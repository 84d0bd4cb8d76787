#include "vexturn/rotate.h"

int main(int argc, char **argv)
{
    if (argc < 3)
        fail(MSG_USAGE_TURN, "");
    // One name at a time: the input's until it is read, then the output's.
    std::string name = add_default_extension(argv[1]);
    BitImage src;
    Buffer raster, turned;
    if (const char *failure = load_image(name, &src, WORK_TURNED_RASTER, &raster, &turned))
        fail(failure, name);
    BitImage dst = turned_record(src);
    dst.bits = turned.bytes;

    name = add_default_extension(argv[2]);
    char direction = argc == 4 ? argv[3][0] : 'L';
    rotate_quarter(dst, src, direction);

    std::vector<Piece> pieces = {{dst.bits, dst.height}};
    if (const char *failure = save_image(name, dst, pieces, "vexturn"))
        fail(failure, name, turned, raster);
    release_buffer(turned);
    release_buffer(raster);
    return 0;
}
