// "[shortcut]": the previous layer's output plus the outputs of earlier layers, optionally
// weighted per input or per channel (the weights normalised by ReLU or softmax).
#pragma once
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "quillon.h"

#include <cstdio>

layer parse_shortcut(list *options, size_params params, network net);
layer make_shortcut_layer(int batch, int n, int *input_layers, int *input_sizes, int w, int h, int c,
                          float **layers_output, float **layers_delta, float **layers_output_gpu,
                          float **layers_delta_gpu, int weights_type, WEIGHTS_NORMALIZATION_T weights_normalization,
                          ACTIVATION activation, int train);
void resize_shortcut_layer(layer *l, int w, int h, network *net);
void forward_shortcut_layer(layer l, network_state state);
void backward_shortcut_layer(layer l, network_state state);
void update_shortcut_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void list_shortcut_parameters(const layer &l, parameter_array_list &out);
void forward_shortcut_layer_gpu(layer l, network_state state);
void backward_shortcut_layer_gpu(layer l, network_state state);
void update_shortcut_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                               float loss_scale);
// The device tables of the inputs' sizes, outputs and gradients that the multi-input sums read: made
// when the layer is wired into a network on a device, made again when the inputs moved (resize).
void make_shortcut_device_tables(layer &l, const network &net);

void load_shortcut_weights(layer l, FILE *fp);
void save_shortcut_weights(layer l, FILE *fp);
// Releases the per-input size and pointer arrays (the layer-kind table's release step).
void free_shortcut_arrays(layer *l);
// Applies the weights normalisation once to the stored weights (printing them) and switches it off.
void normalise_shortcut_weights(layer &l, int index);

// Whether its device pass needs the host while it runs (one input of another size: its sum reads the
// input's size and place back from the device), so that a captured graph cannot hold it.
bool shortcut_hands_work_to_host(const layer &l, const network &net);
