// What the tests of layers' device passes share: device copies of host vectors and their reading
// on the library's stream, the norm-wise relative comparison, and one layer run on both sides
// (host pass on host arrays, device pass on device copies of the same input, delta and workspace).
#pragma once
#include "core/device.h"
#include "gpu/quillon_cuda.h"
#include "layer_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#define SKIP_WITHOUT_DEVICE() \
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device"

// The work runs on the library's stream, which the legacy stream does not wait for: results are read
// on that stream, after it has reached them.
inline std::vector<float> pull(const float *d, size_t n)
{
    std::vector<float> v(n);
    cuda_pull_array((float *)d, v.data(), n);
    return v;
}

inline float *to_device(const std::vector<float> &v) { return cuda_make_array((float *)v.data(), v.size()); }

// Norm-wise relative error: the largest difference over the largest reference magnitude.
inline double relative_error(const std::vector<float> &got, const float *want)
{
    double diff = 0, scale = 1e-12;
    for (size_t i = 0; i < got.size(); ++i) {
        const double d = std::fabs(got[i] - want[i]);
        diff = std::isnan(d) ? INFINITY : std::max(diff, d);
        scale = std::max(scale, (double)std::fabs(want[i]));
    }
    return diff / scale;
}

#define EXPECT_DEVICE_NEAR(device, host, n, tolerance) \
    EXPECT_LE(relative_error(pull((device), (n)), (host)), (tolerance)) << #device " against " #host

// One layer run on both sides: the host pass on host arrays, the device pass on device copies of
// the same input, delta and workspace.
struct both_sides {
    layer &l;
    std::vector<float> input, cpu_workspace, prev_delta;
    float *input_gpu = nullptr, *workspace_gpu = nullptr, *prev_delta_gpu = nullptr;
    int iteration = 0;
    uint64_t seen = 0;
    float *input16 = nullptr, *output16 = nullptr;
    size_t input16_size = 0, output16_size = 0;

    // twins: make the layer's device state first (false when the layer already has it).
    explicit both_sides(layer &layer_, bool twins = true) : l(layer_)
    {
        if (twins) make_device_twins(l);
        input = random_vector((size_t)l.batch * l.inputs);
        prev_delta.assign(input.size(), 0.f);
        const size_t ws = l.workspace_size / sizeof(float) + 1;
        cpu_workspace.assign(ws, 0.f);
        input_gpu = to_device(input);
        prev_delta_gpu = to_device(prev_delta);
        workspace_gpu = cuda_make_array(nullptr, ws);
    }
    ~both_sides()
    {
        for (float *p : {input_gpu, workspace_gpu, prev_delta_gpu, input16, output16})
            if (p) cuda_free(p);
    }
    network_state cpu_state(int train)
    {
        network_state s = state_for(input.data(), prev_delta.data(), train);
        s.workspace = cpu_workspace.data();
        s.index = 1;
        s.net.cur_iteration = &iteration;
        s.net.seen = &seen;
        s.net.batch = l.batch;
        s.net.subdivisions = 1;
        s.net.loss_scale = 1;
        return s;
    }
    network_state gpu_state(int train)
    {
        network_state s = cpu_state(train);
        s.input = input_gpu;
        s.delta = prev_delta_gpu;
        s.workspace = workspace_gpu;
        s.net.input16_gpu = &input16;
        s.net.output16_gpu = &output16;
        s.net.max_input16_size = &input16_size;
        s.net.max_output16_size = &output16_size;
        return s;
    }
    // The same random gradient arrives on both sides.
    void set_delta()
    {
        const std::vector<float> d = random_vector((size_t)l.batch * l.outputs);
        std::copy(d.begin(), d.end(), l.delta);
        // From the layer's own array, which outlives the copy queued on the stream.
        cuda_push_array(l.delta_gpu, l.delta, d.size());
    }
};
