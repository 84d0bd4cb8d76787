// vexturn's whole run (load, bands, output, commit) with a kernel named on
// the command line, to time any kernel end to end as vexturn runs its
// fastest one; vexturn itself has no way to choose.
//   turn_with KERNEL infile outfile [L/R]
//   turn_with --kernels    the kernels this CPU has, one a line, slowest first
#include <cstdio>
#include <cstring>

#include "vexturn/run.h"

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--kernels") == 0) {
        for (Kernel kernel : ALL_KERNELS)
            if (kernel_supported(kernel))
                std::printf("%s\n", kernel_name(kernel));
        return 0;
    }
    Kernel kernel;
    if (argc < 2 || !kernel_named(argv[1], &kernel)) {
        std::fputs("usage: turn_with KERNEL infile outfile [L/R], or turn_with --kernels\n", stderr);
        return 2;
    }
    if (!kernel_supported(kernel)) {
        std::fprintf(stderr, "turn_with: this CPU has no %s\n", argv[1]);
        return 2;
    }
    // vexturn's arguments, from its infile on.
    argv[1] = argv[0];
    return run_turn(argc - 1, argv + 1, kernel);
}
