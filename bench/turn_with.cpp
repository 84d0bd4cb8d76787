// vexturn's whole run (load, bands, output, commit) with a kernel named on
// the command line, to time any kernel end to end as vexturn runs its
// fastest one; vexturn itself has no way to choose.
//   turn_with KERNEL infile outfile [L/R]
//   turn_with --kernels    the kernels this CPU has, one a line, slowest first
#include <cstdio>
#include <cstring>

#include "bitimage/process.h"
#include "vexturn/run.h"

int main(int argc, char **argv)
{
    set_up_process();  // as vexturn's main
    if (argc == 2 && std::strcmp(argv[1], "--kernels") == 0) {
        for (const Kernel &kernel : all_kernels())
            if (kernel.supported())
                std::printf("%s\n", kernel.name);
        return 0;
    }
    const Kernel *kernel = argc < 2 ? nullptr : kernel_named(argv[1]);
    if (kernel == nullptr) {
        std::fputs("usage: turn_with KERNEL infile outfile [L/R], or turn_with --kernels\n", stderr);
        return 2;
    }
    if (!kernel->supported()) {
        std::fprintf(stderr, "turn_with: this CPU has no %s\n", argv[1]);
        return 2;
    }
    // vexturn's arguments, from its infile on.
    argv[1] = argv[0];
    return run_turn(argc - 1, argv + 1, *kernel);
}
