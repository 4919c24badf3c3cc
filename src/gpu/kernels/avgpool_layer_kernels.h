// Launchers of the device global-average pooling (bodies in src/maxpool_layer_kernels.h).
#pragma once
#include "gpu/kernels/maxpool_layer_kernels.h"

#ifdef QUILLON_GPU
void forward_avgpool_layer_gpu(layer l, network_state state);
void backward_avgpool_layer_gpu(layer l, network_state state);
#endif
