// The simple recurrent layer: connected input, self (hidden to hidden) and output sub-layers run
// once per time step. Also the step helpers that every recurrent container uses.
#pragma once
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "quillon.h"

layer parse_rnn(list *options, size_params params);
// batch is the network batch; the layer runs batch / steps sequences.
layer make_rnn_layer(int batch, int inputs, int hidden, int outputs, int steps, ACTIVATION activation,
                     int batch_normalize, int log);
void forward_rnn_layer(layer l, network_state state);
void backward_rnn_layer(layer l, network_state state);
// Backpropagation through time over the three sub-layers. Sub-layers that overwrite their input
// gradient (convolutions) need scratch of the largest inputs · batch among them; those that add to
// it (connected) take nullptr.
void backward_rnn_steps(layer l, network_state state, float *scratch);
void update_rnn_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void list_rnn_parameters(const layer &l, parameter_array_list &out);
void free_rnn_arrays(layer *l);

// The fields common to the fully connected recurrent kinds: one image per time step in batch
// (already divided by steps), 1 x 1 x inputs in, 1 x 1 x outputs out, learning-rate factor 1.
layer make_recurrent_container(LAYER_TYPE type, int batch, int inputs, int outputs, int steps, int batch_normalize);
// Moves a freshly built sub-layer record to the heap; the container owns it.
layer *own_sublayer(layer l);
// A by-value view of a sub-layer whose per-image buffers (output, delta, batch-norm x and x_norm,
// activation input) start at time step t.
layer sublayer_at_step(const layer *l, int t);
// Runs the view of sub-layer l at step t on the given input, delta target and pass flags.
void forward_sublayer_at_step(const layer *l, int t, float *input, network_state state);
// A gate of the gated recurrent kinds: the sum of two sub-layers' outputs at step t, activated, into gate (n values).
void gate_at_step(const layer *a, const layer *b, int t, int n, ACTIVATION activation, float *gate);
void backward_sublayer_at_step(const layer *l, int t, float *input, float *delta, network_state state);
// As backward_sublayer_at_step, but adds the input gradient to delta: with scratch (inputs · batch
// values) for a sub-layer that overwrites its target, directly when scratch is null.
void backward_sublayer_adding(const layer *l, int t, float *input, float *delta, float *scratch,
                              network_state state);
// The largest workspace that any of the sub-layers needs.
size_t largest_workspace(layer *const *subs, int n);

// The device passes of the simple and convolutional recurrent layers: the sub-layers' device twins
// hold every step (made with the layer on a device), the states every step's slot; the update and the
// parameter copies are the sub-layers'.
void make_rnn_device(layer &l);
void forward_rnn_layer_gpu(layer l, network_state state);
void backward_rnn_layer_gpu(layer l, network_state state);
void update_rnn_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);
void push_rnn_layer(layer l);
void pull_rnn_layer(layer l);
