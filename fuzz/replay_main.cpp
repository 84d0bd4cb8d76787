// Runs a harness on each file named, for replaying kept cases without
// libFuzzer (any compiler, the normal test suite).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty vector may hold no storage; libFuzzer never passes null.
        static const uint8_t nothing = 0;
        LLVMFuzzerTestOneInput(data.empty() ? &nothing : data.data(), data.size());
    }
    std::printf("%d cases replayed\n", argc - 1);
    return 0;
}
