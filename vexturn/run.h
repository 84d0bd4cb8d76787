// vexturn's whole run, from its arguments to its exit status, with the
// kernel given: for vexturn's main, which gives it the fastest kernel the
// CPU has, and for the benchmark that times any one kernel end to end
// (bench/turn_with.cpp). It ends the process, through fail, on any failure.
#ifndef VEXTURN_RUN_H
#define VEXTURN_RUN_H

#include "vexturn/turn.h"

// vexturn infile outfile [L/R]: loads the picture, turns it a band of rows
// at a time and writes each band as it is made. Returns 0.
int run_turn(int argc, char **argv, Kernel kernel);

#endif
