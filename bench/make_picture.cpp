// Writes a benchmark picture both as Bit Image Data and as PBM (P4), which
// packs its rows the same way: most significant bit first, rows padded to
// whole bytes; or says how the page cache holds a file (page_cache.h).
//   make_picture KIND WIDTH HEIGHT STEM   (KIND: random, lineart, blank)
//   make_picture --page-cache FILE
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "page_cache.h"

namespace {

void set(std::vector<unsigned char> &raster, long stride, long x, long y)
{
    raster[static_cast<size_t>(y * stride + x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
}

// Thin lines and boxes on a white page, roughly what a scanned drawing or
// a page of text leaves after thresholding: mostly zero bytes.
void draw_lineart(std::vector<unsigned char> &raster, long width, long height, long stride)
{
    std::mt19937 random(42);
    for (int i = 0; i < 400; ++i) {
        long x0 = static_cast<long>(random() % static_cast<unsigned>(width));
        long y0 = static_cast<long>(random() % static_cast<unsigned>(height));
        long length = 50 + static_cast<long>(random() % 800);
        for (long t = 0; t < length; ++t) {
            if (i % 2 == 0 && x0 + t < width)
                set(raster, stride, x0 + t, y0);
            if (i % 2 == 1 && y0 + t < height)
                set(raster, stride, x0, y0 + t);
        }
    }
    for (long y = height / 10; y < height * 9 / 10; y += 40)  // "text" lines
        for (long x = width / 10; x < width * 9 / 10; ++x)
            if (random() % 3 == 0)
                set(raster, stride, x, y + static_cast<long>(random() % 12));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--page-cache") == 0) {
        int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        struct stat about;
        if (fd < 0 || fstat(fd, &about) != 0) {
            std::perror(argv[2]);
            return 1;
        }
        std::printf("%s\n", describe_page_cache(fd, about.st_size).c_str());
        close(fd);
        return 0;
    }
    if (argc != 5) {
        std::fputs("usage: make_picture random|lineart|blank WIDTH HEIGHT STEM", stderr);
        return 1;
    }
    std::string kind = argv[1];
    long width = std::atol(argv[2]), height = std::atol(argv[3]);
    // A header states each size in four digits; a larger picture could be
    // written as PBM but never read back as Bit Image Data.
    if (width < 1 || width > 9999 || height < 1 || height > 9999) {
        std::fprintf(stderr, "make_picture: sizes are 1 to 9999, not %s x %s", argv[2], argv[3]);
        return 1;
    }
    long stride = (width + 7) / 8;
    std::vector<unsigned char> raster(static_cast<size_t>(stride * height), 0);
    if (kind == "random") {
        std::mt19937_64 random(7);
        for (size_t i = 0; i < raster.size(); i += 8) {
            unsigned long long word = random();
            for (size_t k = 0; k < 8 && i + k < raster.size(); ++k)
                raster[i + k] = static_cast<unsigned char>(word >> (8 * k));
        }
    } else if (kind == "lineart") {
        draw_lineart(raster, width, height, stride);
    } else if (kind != "blank") {
        std::fprintf(stderr, "unknown picture kind %s", kind.c_str());
        return 1;
    }
    std::string stem = argv[4];
    FILE *bid = std::fopen((stem + ".bid").c_str(), "wb");
    FILE *pbm = std::fopen((stem + ".pbm").c_str(), "wb");
    if (bid == nullptr || pbm == nullptr) {
        std::perror(stem.c_str());
        return 1;
    }
    std::fprintf(bid, "%4ldx%4ld Bit Image Data     \r\n\x1a", width, height);
    std::fprintf(pbm, "P4\n%ld %ld\n", width, height);
    int ok = std::fwrite(raster.data(), 1, raster.size(), bid) == raster.size() &&
             std::fwrite(raster.data(), 1, raster.size(), pbm) == raster.size();
    // Both are closed, whatever the first close says.
    int closed_bid = std::fclose(bid) == 0, closed_pbm = std::fclose(pbm) == 0;
    ok = closed_bid && closed_pbm && ok;
    return ok ? 0 : 1;
}
