// vexturn infile outfile [L/R]: loads the picture, turns it a band of
// rows at a time and writes each band as it is made (run.cpp), with the
// fastest kernel the CPU has.
#include "vexturn/run.h"

int main(int argc, char **argv)
{
    return run_turn(argc, argv, fastest_kernel());
}
