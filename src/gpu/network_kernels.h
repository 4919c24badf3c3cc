// Running whole networks on devices: the device passes, the training step and update, prediction
// with graph capture and replay, per-layer timing, the host bridge of layers without a device
// operation, and data-parallel training over several devices with periodic averaging. The timing
// tables, the batch slicing, the counter bookkeeping and the averaging arithmetic are plain C++
// present in every build, so they are tested on machines without a device.
#pragma once
#include "quillon.h"

#include <cstddef>
#include <cstdio>
#include <vector>

// ---------------------------------------------------------------- per-layer timing

// One smoothed time of one layer; 12 bytes.
struct layer_time {
    float time;  // milliseconds, smoothed
    int layer_index;
    int layer_type;
};

// The process-wide tables of one direction: the entries in layer order and their ranked twin.
struct layer_timing_table {
    std::vector<layer_time> entries;
    std::vector<layer_time> sorted;
};
layer_timing_table &forward_timing_table();
layer_timing_table &backward_timing_table();
// Makes room for a network of n layers. The tables are sized by the first timed network; a later,
// larger one grows them (existing entries keep their averages) instead of writing past their end.
void prepare_timing_table(layer_timing_table &t, int n);
// Stores one measurement of layer i: the first one as it is, later ones smoothed as 0.9 old + 0.1
// new; the entry is copied to the ranked twin. Returns the smoothed time.
float record_layer_time(layer_timing_table &t, int i, int type, double took_ms);
// Ranks the first n entries of the twin by time, slowest first.
void rank_layer_times(layer_timing_table &t, int n);
// Prints the ranked list under its heading; direction is "fw" or "bw".
void print_ranked_layer_times(const layer_timing_table &t, int n, const char *direction);

// ---------------------------------------------------------------- several devices

// After one iteration on n copies: the first copy's iteration counter counts every copy's step and
// its images-seen counter follows it (batch x subdivisions x iteration).
void count_multi_device_iteration(network *nets, int n);
// Before averaging: the first copy's images-seen counter gains the images the other copies will
// see in `interval` iterations; every copy takes the first copy's value.
void share_seen_counter(network *nets, int n, int interval);
// Averages count values of n arrays into the first one (element-wise sum, then times 1/n).
void average_into_first(float *const *arrays, int n, size_t count);
// Each copy trains on its share of d in a thread of its own (on its own device); the counters are
// brought together and every `interval` iterations the parameters are averaged. Returns the mean
// of the copies' losses.
float train_multi_gpu(network *nets, int n, data d, int interval);
// Averages the convolutional and connected parameters of the n copies and gives every copy the result.
void sync_multi_gpu(network *nets, int n, int interval);

#ifdef QUILLON_GPU
// ---------------------------------------------------------------- device passes

void forward_network_gpu(network net, network_state state);
void backward_network_gpu(network net, network_state state);
void run_training_pass_gpu(network net, float *x, float *y);
float train_network_datum_gpu(network net, float *x, float *y);
void apply_updates_gpu(network net);
float *network_predict_gpu(network net, float *input);
float *fetch_network_output_gpu(network net);

// A layer without a device operation runs its host operation between explicit copies: what it
// reads is pulled from the device first, what it writes is pushed back after.
void forward_layer_on_host(layer l, network_state state);
void backward_layer_on_host(layer l, network_state state);
void update_layer_on_host(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);
// Whether every layer of the network runs on the device (a captured graph cannot hold host work).
bool network_runs_on_device(const network &net);

// ---------------------------------------------------------------- device memory of a network

// The memory-saving levels while training (optimized_memory): from 1 the layer gives up its own
// device delta, from 2 its outputs live in page-locked host memory the device reads directly, from 3
// its delta too; a convolution then picks its algorithms within the network's workspace limit.
// Called by the builder for each layer.
void apply_memory_saving(layer &l, int train, size_t workspace_size_limit);
// Layers without a kept delta write their gradient into the network's two shared buffers, sized for
// the largest of them; a layer with a kept delta and none yet gets its own.
void share_delta_buffers(network &net);
// The device workspace (workspace_size bytes, announced with message on stream), the device input
// of predictions and its page-locked host staging buffer.
void allocate_network_device_inputs(network &net, size_t workspace_size, FILE *stream, const char *message);
// Releases what allocate_network_device_inputs made and the training pass's input and truth; a
// captured graph that read them is forgotten.
void release_network_device_inputs(network &net);
// A captured graph replays the buffers it was recorded with: after they change the next
// prediction captures anew.
void forget_captured_graph(const network &net);
#endif
