// vexturn's AVX-512 and GFNI kernels built a second time for the tests,
// over SIMDe's portable versions of their intrinsics (turn_simde.cpp):
// the same code, run on any CPU, so that it is held to the model on the
// many machines that lack those instruction sets, where vexturn's own
// copies cannot run. Built where CMake finds SIMDe (VEX_TEST_SIMDE).
#ifndef TESTS_TURN_SIMDE_H
#define TESTS_TURN_SIMDE_H

#include "vexturn/turn.h"

// Rows as vexturn's table has them, each saying that every CPU runs it.
KernelTable kernels_over_simde();

#endif
