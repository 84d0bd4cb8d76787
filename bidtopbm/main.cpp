// bidtopbm [-plain] [bidfile]: a Bit Image Data image as a PBM image on
// standard output. The rasters are packed alike, so for raw PBM only the
// header changes and the raster streams through.
#include "bitimage/convert.h"
#include "bitimage/process.h"

int main(int argc, char **argv)
{
    set_up_process();
    return run_converter({"bidtopbm", "bidtopbm [-plain] [bidfile]", VEX_VERSION, CONVERT_BID_TO_PBM}, argc, argv);
}
