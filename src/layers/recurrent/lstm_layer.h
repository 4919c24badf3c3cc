// The long short-term memory layer: four gates, each the sum of a connected sub-layer on the input
// (uf, ui, ug, uo) and one on the previous hidden state (wf, wi, wg, wo).
#pragma once
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "quillon.h"

layer parse_lstm(list *options, size_params params);
// batch is the network batch; the layer runs batch / steps sequences.
layer make_lstm_layer(int batch, int inputs, int outputs, int steps, int batch_normalize);
void forward_lstm_layer(layer l, network_state state);
void backward_lstm_layer(layer l, network_state state);
void update_lstm_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void list_lstm_parameters(const layer &l, parameter_array_list &out);
void free_lstm_arrays(layer *l);
// The device passes (the device state of the convolutional LSTM is made the same way): sub-layers,
// gates, cell and hidden state on the device, every step's cell kept for the backward pass.
void make_lstm_device(layer &l);
void forward_lstm_layer_gpu(layer l, network_state state);
void backward_lstm_layer_gpu(layer l, network_state state);
void update_lstm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);
void push_lstm_layer(layer l);
void pull_lstm_layer(layer l);
