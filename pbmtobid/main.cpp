// pbmtobid [pbmfile]: the first image of a PBM stream, raw or plain, a grey
// image of maxval 1 or a black-and-white PAM image, as a Bit Image Data
// image on standard output.
#include <cstdio>
#include <cstring>

#include "bitimage/convert.h"
#include "bitimage/process.h"

namespace {

const char PROGRAM[] = "pbmtobid";
const char USAGE[] = "pbmtobid [pbmfile]";

struct Arguments {
    int version;          // -version: say the version and do nothing else
    const char *unknown;  // the first word that is no option taken, or null
    int too_many;         // more than one file name
    const char *file;     // null or "-" for standard input
};

// As the Netpbm family reads a command line: options of one dash or two,
// named in full, anywhere before "--"; one file name at most, and "-"
// alone is a name (standard input). A file whose name starts with a dash
// is reached as "./-name".
Arguments parse_arguments(int argc, char **argv)
{
    Arguments arguments = {0, nullptr, 0, nullptr};
    int options_end = 0;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        int is_option = !options_end && word[0] == '-' && word[1] != '\0';
        const char *option = is_option ? word + (word[1] == '-' ? 2 : 1) : nullptr;
        if (option != nullptr && *option == '\0')  // "--"
            options_end = 1;
        else if (option != nullptr && std::strcmp(option, "version") == 0)
            arguments.version = 1;
        else if (option != nullptr && arguments.unknown == nullptr)
            arguments.unknown = word;
        else if (option == nullptr && arguments.file == nullptr)
            arguments.file = word;
        else if (option == nullptr)
            arguments.too_many = 1;
    }
    return arguments;
}

}  // namespace

int main(int argc, char **argv)
{
    set_up_process();
    Arguments arguments = parse_arguments(argc, argv);
    if (arguments.version) {
        std::fprintf(stderr, "%s: vexbid version %s\n", PROGRAM, VEX_VERSION);
        return 0;
    }
    if (arguments.unknown != nullptr || arguments.too_many)
        fail_as(PROGRAM, usage_failure(arguments.unknown, USAGE));

    ConverterInput input = {};
    Failure failure = open_converter_input(arguments.file, &input);
    // Static, not on the stack: its 64 KiB buffer would take most of a
    // small stack limit, and the run would end by SIGSEGV, not a diagnostic.
    static Output out;
    if (failure.error == BID_OK) {
        open_converter_output(&out);
        failure = convert_pbm_to_bid(&input, &out, CONVERT_CHUNK);
    }
    if (failure.error == BID_OK)
        failure = commit_converted(&out, input);
    if (failure.error != BID_OK)
        fail_as(PROGRAM, failure);
    return 0;
}
