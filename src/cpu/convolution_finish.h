// The finishing of a convolution's output bands, which the Winograd route (cpu/) and the layer's
// other routes share; the layer defines it (layers/convolutional_layer), beside its plain passes.
#pragma once
#include "quillon.h"

// Finishes filters [first, first + filters) of the columns [0, width) of an output band whose rows lie
// N apart: normalisation with the rolling statistics or bias, then the activation, as an inference
// pass's separate steps would (bit for bit).
void finish_band(const layer &l, int first, int filters, float *c, int N, int width);
