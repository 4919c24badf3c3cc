// Global average pooling ("[avgpool]"): one value per channel, the mean over the spatial extent.
#pragma once
#include "layers/layer_params.h"
#include "quillon.h"

layer parse_avgpool(list *options, size_params params);
layer make_avgpool_layer(int batch, int w, int h, int c);
void resize_avgpool_layer(layer *l, int w, int h);
void forward_avgpool_layer(layer l, network_state state);
void backward_avgpool_layer(layer l, network_state state);

// Device side (defined in src/gpu; a CPU build never runs it).
void forward_avgpool_layer_gpu(layer l, network_state state);
// The first layer of a pass has no gradient to pass back.
void backward_avgpool_device(layer l, network_state state);
