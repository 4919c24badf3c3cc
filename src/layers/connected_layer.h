// The fully connected layer: one matrix product per pass, optional batch normalisation with its
// own running-average factors, and the layer's part of the weights file. The recurrent layers are
// built from it.
#pragma once
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "quillon.h"

#include <cstdio>

layer parse_connected(list *options, size_params params);
// Buffers hold batch · steps images; one pass runs batch images.
layer make_connected_layer(int batch, int steps, int inputs, int outputs, ACTIVATION activation, int batch_normalize);
void forward_connected_layer(layer l, network_state state);
void backward_connected_layer(layer l, network_state state);
void update_connected_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void list_connected_parameters(const layer &l, parameter_array_list &out);
// Workspace the layer needs: none on the CPU; on a device its convolution's (descriptors re-set
// for a changed batch).
size_t connected_workspace_now(const layer &l);

// transpose: the file stores each weight matrix input-major.
void load_connected_weights(layer l, FILE *fp, int transpose);
void save_connected_weights(layer l, FILE *fp);

// The device passes: a 1 x 1 convolution over a 1 x 1 image of `inputs` channels through the
// convolution descriptors, then the biases (or batch normalisation) and the activation.
void make_connected_device(layer &l);
void forward_connected_layer_gpu(layer l, network_state state);
void backward_connected_layer_gpu(layer l, network_state state);
void update_connected_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale);

// Bytes of workspace the device algorithms need, after following a changed batch.
size_t connected_device_workspace(layer &l);
