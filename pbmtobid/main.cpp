// pbmtobid [pbmfile]: the first image of a PBM stream, raw or plain, or a
// black-and-white PAM image, as a Bit Image Data image on standard output.
#include "bitimage/convert.h"
#include "bitimage/process.h"

int main(int argc, char **argv)
{
    set_up_process();
    return run_converter({"pbmtobid", "pbmtobid [pbmfile]", VEX_VERSION, CONVERT_PBM_TO_BID}, argc, argv);
}
