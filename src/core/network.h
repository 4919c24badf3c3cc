// Running a built network on the CPU: the network record and its shared counter cells, the
// forward and backward passes, training on a batch, prediction on a raw input, changing the batch or
// the input size, inference preparation (batch-norm fusion, XNOR packing), the evaluation copy,
// recurrent state and release.
#pragma once
#include "quillon.h"

// n zeroed layers and the shared counter cells, on the CPU (gpu_index -1) unless a builder gives it a device.
network make_network(int n);

// The layer whose output is the network's: the last one, passing over kinds that are never outputs
// (a trailing cost layer). The host and the device passes both read it.
int output_layer_index(const network &net);
int get_network_output_size(network net);
int get_network_input_size(network net);
float *get_network_output(network net);
float get_network_cost(network net);

void forward_network(network net, network_state state);
void backward_network(network net, network_state state);
float train_network_datum(network net, float *x, float *y);
float train_network(network net, data d);
// One iteration: the gradients of every subdivision of d, then the update. Returns the mean loss per image.
float train_network_waitkey(network net, data d, int wait_key);
// Its two halves, for callers that combine gradients between them (training across processes):
// forward and backward over every subdivision of d, the gradients accumulating in the layers' update
// arrays (returns the mean loss per image); then the iteration count, the update and the end-of-
// iteration steps.
float train_network_gradients(network net, data d);
void apply_network_update(network net);

void set_batch_network(network *net, int b);
void recalculate_workspace_size(network *net);
int resize_network(network *net, int w, int h);

void copy_weights_net(network net_train, network *net_map);

void reset_recurrent_state(network net);
void save_recurrent_state(network net);
void restore_recurrent_state(network net);
