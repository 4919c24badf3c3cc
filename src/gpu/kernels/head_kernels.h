// What the device passes of the heads share: the host copies of a pass's device values and truth
// that a host loss reads, and whether the stream is recording a graph (nothing reaches the host then).
#pragma once
#include "quillon.h"

#include <cstddef>
#include <vector>

#ifdef QUILLON_GPU
struct head_host_copies {
    std::vector<float> input, truth;
    network_state state;  // the pass's state with input and truth at the host copies (null when absent)
    // Pulls n values of device_values (none when null) and truth_values of the state's truth.
    head_host_copies(const network_state &s, float *device_values, size_t n, size_t truth_values);
};

bool stream_records_graph();
#endif
