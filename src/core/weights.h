// The weights file: a 20-byte header (version 0.2.5 and the 64-bit count of images seen; older
// files carry a 32-bit count) followed by every layer's parameter arrays in network order.
#pragma once
#include "layers/parameter_arrays.h"
#include "quillon.h"

#include <cstddef>
#include <cstdio>

void load_weights(network *net, const char *filename);
void load_weights_upto(network *net, const char *filename, int cutoff);
void save_weights(network net, const char *filename);
void save_weights_upto(network net, const char *filename, int cutoff, int save_ema);
