// Running whole networks on devices: the device passes, the training step and update, prediction
// with graph capture and replay, per-layer timing and the host bridge of layers without a device
// operation. The timing tables are plain C++ present in every build, so they are tested on
// machines without a device.
#pragma once
#include "core/device.h"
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

#ifdef QUILLON_GPU
// ---------------------------------------------------------------- device passes

void forward_network_gpu(network net, network_state state);
void backward_network_gpu(network net, network_state state);
void run_training_pass_gpu(network net, float *x, float *y);
float *fetch_network_output_gpu(network net);
// Whether every layer of the network runs on the device (a captured graph cannot hold host work).
bool network_runs_on_device(const network &net);
#endif
