// "[implicit]": a learned constant tensor (filters x atoms) that replaces the input.
#pragma once
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "quillon.h"

#include <cstdio>

layer parse_implicit(list *options, size_params params);
layer make_implicit_layer(int batch, int index, float mean, float std, int filters, int atoms);
void forward_implicit_layer(layer l, network_state state);
void backward_implicit_layer(layer l, network_state state);
void update_implicit_layer(layer l, int batch, float learning_rate, float momentum, float decay);
// Adds the weights and their updates as one trained array.
void list_implicit_parameters(const layer &l, parameter_array_list &out);
// Device counterparts of the forward and backward passes.
void forward_implicit_layer_gpu(layer l, network_state state);
void backward_implicit_layer_gpu(layer l, network_state state);
// Device update; loss_scale is passed along with the usual step parameters.
void update_implicit_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);

// Weight files hold the layer's filters times atoms floats.
void load_implicit_weights(layer l, FILE *fp);
void save_implicit_weights(layer l, FILE *fp);
