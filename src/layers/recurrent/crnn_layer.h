// The convolutional recurrent layer: the simple recurrent layer with convolutional input, self and
// output sub-layers over h x w x hidden states.
#pragma once
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "quillon.h"

layer parse_crnn(list *options, size_params params);
// batch is the network batch; the layer runs batch / steps sequences.
layer make_crnn_layer(int batch, int h, int w, int c, int hidden_filters, int output_filters, int groups, int steps,
                      int size, int stride, int dilation, int pad, ACTIVATION activation, int batch_normalize,
                      int xnor, int train);
void forward_crnn_layer(layer l, network_state state);
void backward_crnn_layer(layer l, network_state state);
void update_crnn_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void list_crnn_parameters(const layer &l, parameter_array_list &out);
void resize_crnn_layer(layer *l, int w, int h);
void free_crnn_arrays(layer *l);
// Fills the self sub-layer's output, the state carried between steps, with uniform values in [-1, 1].
void randomise_crnn_state(const layer &l);

// The half-precision weight copies of its convolutions follow their weights.
void refresh_crnn_half_weights(layer &l);
// After a resize on a device: the state at the new size, the output and delta of the output sub-layer.
void resize_crnn_device(layer &l);
// randomise_crnn_state, and the device copy of the self sub-layer's output with it.
void randomise_crnn_state_gpu(const layer &l);
