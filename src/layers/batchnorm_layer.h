// Batch normalisation: the stand-alone [batchnorm] layer and the normalisation steps that
// convolutional layers run on their own output.
#pragma once
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "quillon.h"

#include <cstdio>

// The section has no keys of its own: the layer normalises the previous layer's output shape.
layer parse_batchnorm(list *options, size_params params);
layer make_batchnorm_layer(int batch, int w, int h, int c, int train);
void forward_batchnorm_layer(layer l, network_state state);
void backward_batchnorm_layer(layer l, network_state state);
void update_batchnorm_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void list_batchnorm_parameters(const layer &l, parameter_array_list &out);
void resize_batchnorm_layer(layer *l, int w, int h);
// No workspace; on a device the data descriptor is re-set for a changed batch.
size_t batchnorm_workspace_now(const layer &l);

void load_batchnorm_weights(layer l, FILE *fp);
void save_batchnorm_weights(layer l, FILE *fp);

// The device passes, for the stand-alone kind and for the layers that normalise their own output
// (convolutional, connected). Training keeps 0.99 · old + 0.01 · new running statistics.
void forward_batchnorm_layer_gpu(layer l, network_state state);
void backward_batchnorm_layer_gpu(layer l, network_state state);
void update_batchnorm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale);
// The per-channel parameter and data descriptors of a stand-alone layer at its present shape.
void make_batchnorm_device(layer &l);

// After the host resize: the device arrays at the new size and the descriptors set again.
void resize_batchnorm_device(layer *l);
// The descriptors follow a changed batch.
void follow_batchnorm_batch(layer &l);

// A flat (fully connected) layer normalises each of its outputs as a channel of one position.
void view_outputs_as_channels(layer &l);
