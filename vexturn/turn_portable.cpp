// The portable kernel, for every CPU: each whole byte in an 8 x 8 block.
#include "vexturn/turn_walk.h"

void turn_band_portable(const Walk &walk)
{
    finish_band(walk, walk.first_byte);
}
