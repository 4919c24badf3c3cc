// The softmax classifier: a softmax over groups of the input (consecutive equal groups, or the
// groups of a class hierarchy) with the cross-entropy delta against the truth.
#pragma once
#include "layers/layer_params.h"
#include "quillon.h"

layer parse_softmax(list *options, size_params params);
layer make_softmax_layer(int batch, int inputs, int groups);
void forward_softmax_layer(layer l, network_state state);
void backward_softmax_layer(layer l, network_state state);
// Releases the loss array and the class hierarchy.
void free_softmax_arrays(layer *l);
// Device passes (GPU build): the softmax and its delta on the device, the cost summed on the host;
// with `spatial` the softmax runs at every position across the channels. make_softmax_device makes
// the loss twin and puts the hierarchy's groups on the device.
void make_softmax_device(layer &l);
void forward_softmax_layer_gpu(layer l, network_state state);
void backward_softmax_layer_gpu(layer l, network_state state);
