// The convolutional LSTM: the LSTM gates as convolutions over h x w x filters states, with optional
// peephole convolutions on the cell state. The constructor can build a bottleneck form (one state-side
// convolution over 2 · filters channels), which no pass runs: the cfg reader refuses it.
#pragma once
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "quillon.h"

layer parse_conv_lstm(list *options, size_params params);
// batch is the network batch; the layer runs batch / steps sequences.
layer make_conv_lstm_layer(int batch, int h, int w, int c, int output_filters, int groups, int steps, int size,
                           int stride, int dilation, int pad, ACTIVATION activation, int batch_normalize, int peephole,
                           int xnor, int bottleneck, int train);
void forward_conv_lstm_layer(layer l, network_state state);
void backward_conv_lstm_layer(layer l, network_state state);
void update_conv_lstm_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void list_conv_lstm_parameters(const layer &l, parameter_array_list &out);
void resize_conv_lstm_layer(layer *l, int w, int h);
void free_conv_lstm_arrays(layer *l);
// The cell and hidden state: cleared, copied to the stored pair, copied back.
void reset_conv_lstm_state(const layer &l);
void save_conv_lstm_state(const layer &l);
void restore_conv_lstm_state(const layer &l);

// The weights-file entries: peephole, state-side and input-side convolutions in that order.
void load_conv_lstm_weights(layer l, FILE *fp);
void save_conv_lstm_weights(layer l, FILE *fp);

// The half-precision weight copies of its gate convolutions follow their weights.
void refresh_conv_lstm_half_weights(layer &l);
// The device passes (device state made by make_lstm_device, renewed after a resize); the state
// steps act on the host state and, on a device, on its device copy.
void resize_conv_lstm_device(layer &l);
void forward_conv_lstm_layer_gpu(layer l, network_state state);
void backward_conv_lstm_layer_gpu(layer l, network_state state);
void update_conv_lstm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale);
void reset_conv_lstm_state_gpu(const layer &l);
void save_conv_lstm_state_gpu(const layer &l);
void restore_conv_lstm_state_gpu(const layer &l);
