// Per-element bodies of the device pooling kernels (max, max over channel groups, local average,
// global average) and their launchers. Backward bodies gather per input value, so no two threads
// write the same gradient.
#pragma once
#include "gpu/quillon_cuda.h"

namespace device_body {

struct pool_window {
    int w, h, c, out_w, out_h, size, stride_x, stride_y, pad;
};

// Calls tap(input index) for every position of output id's window inside the input.
template <typename Tap> QUILLON_HD inline void for_each_window_tap(int id, const pool_window &p, Tap tap)
{
    const int j = id % p.out_w;
    const int i = (id / p.out_w) % p.out_h;
    const int plane = id / (p.out_w * p.out_h);  // b · c + k
    const int offset = -p.pad / 2;
    for (int n = 0; n < p.size; ++n) {
        const int y = offset + i * p.stride_y + n;
        if (y < 0 || y >= p.h) continue;
        for (int m = 0; m < p.size; ++m) {
            const int x = offset + j * p.stride_x + m;
            if (x >= 0 && x < p.w) tap(x + p.w * (y + p.h * plane));
        }
    }
}

QUILLON_HD inline void forward_maxpool(int id, const pool_window &p, const float *input, float *output, int *indexes)
{
    float best = -3.4028235e38f;
    int best_index = -1;
    for_each_window_tap(id, p, [&](int index) {
        if (input[index] > best) {
            best = input[index];
            best_index = index;
        }
    });
    output[id] = best;
    if (indexes) indexes[id] = best_index;
}

// The output positions along one axis whose window covers input coordinate v: [*lo, *hi].
QUILLON_HD inline void covering_outputs(int v, int offset, int size, int stride, int out, int *lo, int *hi)
{
    const int from = v - offset - (size - 1);
    *lo = from <= 0 ? 0 : (from + stride - 1) / stride;
    const int top = (v - offset) / stride;
    *hi = top < out - 1 ? top : out - 1;
}

// Calls out(output index) for every output whose window covers input index id.
template <typename Out> QUILLON_HD inline void for_each_covering_output(int id, const pool_window &p, Out out)
{
    const int x = id % p.w;
    const int y = (id / p.w) % p.h;
    const int plane = id / (p.w * p.h);
    const int offset = -p.pad / 2;
    int i0, i1, j0, j1;
    covering_outputs(y, offset, p.size, p.stride_y, p.out_h, &i0, &i1);
    covering_outputs(x, offset, p.size, p.stride_x, p.out_w, &j0, &j1);
    for (int i = i0; i <= i1; ++i)
        for (int j = j0; j <= j1; ++j) out(j + p.out_w * (i + p.out_h * plane));
}

// Input index id gets the gradient of every output whose maximum it was.
QUILLON_HD inline void backward_maxpool(int id, const pool_window &p, const float *delta, float *prev_delta,
                                        const int *indexes)
{
    float d = 0;
    for_each_covering_output(id, p, [&](int out_index) {
        if (indexes[out_index] == id) d += delta[out_index];
    });
    prev_delta[id] += d;
}

QUILLON_HD inline void forward_local_avgpool(int id, const pool_window &p, const float *input, float *output)
{
    float sum = 0;
    int counter = 0;
    for_each_window_tap(id, p, [&](int index) {
        sum += input[index];
        ++counter;
    });
    output[id] = counter ? sum / counter : 0;
}

QUILLON_HD inline void backward_local_avgpool(int id, const pool_window &p, const float *delta, float *prev_delta)
{
    float d = 0;
    for_each_covering_output(id, p, [&](int out_index) { d += delta[out_index] / (float)(p.size * p.size); });
    prev_delta[id] += d;
}

// Maximum over the channels g, g + out_c, g + 2·out_c, ... of one position.
QUILLON_HD inline void forward_maxpool_depth(int id, int w, int h, int c, int out_c, const float *input, float *output,
                                             int *indexes)
{
    const int j = id % w;
    const int i = (id / w) % h;
    const int g = (id / (w * h)) % out_c;
    const int b = id / (w * h * out_c);
    float best = -3.4028235e38f;
    int best_index = -1;
    for (int k = g; k < c; k += out_c) {
        const int index = j + w * (i + h * (k + c * b));
        if (input[index] > best) {
            best = input[index];
            best_index = index;
        }
    }
    output[id] = best;
    if (indexes) indexes[id] = best_index;
}

QUILLON_HD inline void backward_maxpool_depth(int id, int w, int h, int c, int out_c, const float *delta,
                                              float *prev_delta, const int *indexes)
{
    const int j = id % w;
    const int i = (id / w) % h;
    const int k = (id / (w * h)) % c;
    const int b = id / (w * h * c);
    const int out_index = j + w * (i + h * (k % out_c + out_c * b));
    if (indexes[out_index] == id) prev_delta[id] += delta[out_index];
}

// Same-size pooling that keeps only the values that are the maximum of their own window.
QUILLON_HD inline void forward_zero_nonmax(int i, const float *input, const int *indexes, float *output)
{
    output[i] = indexes[i] == i ? input[i] : 0.f;
}

QUILLON_HD inline void backward_zero_nonmax(int i, const int *indexes, float *prev_delta)
{
    if (indexes[i] != i) prev_delta[i] = 0;
}

QUILLON_HD inline void forward_avgpool(int id, int spatial, const float *input, float *output)
{
    float sum = 0;
    for (int s = 0; s < spatial; ++s) sum += input[(size_t)id * spatial + s];
    output[id] = sum / spatial;
}

QUILLON_HD inline void backward_avgpool(int id, int spatial, const float *delta, float *prev_delta)
{
    for (int s = 0; s < spatial; ++s) prev_delta[(size_t)id * spatial + s] += delta[id] / spatial;
}

QUILLON_HD inline pool_window window_of(const layer &l)
{
    return {l.w, l.h, l.c, l.out_w, l.out_h, l.size, l.stride_x, l.stride_y, l.pad};
}

}  // namespace device_body

#ifdef QUILLON_GPU
void forward_maxpool_layer_gpu(layer l, network_state state);
void backward_maxpool_layer_gpu(layer l, network_state state);
void forward_local_avgpool_layer_gpu(layer l, network_state state);
void backward_local_avgpool_layer_gpu(layer l, network_state state);
#endif
