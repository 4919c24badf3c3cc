// Device max, channel-group max and local-average pooling, forward and backward.
#include "gpu/kernels/maxpool_layer_kernels.h"

#include "gpu/kernel_launch.cuh"

using namespace device_body;

ELEMENT_KERNEL(forward_maxpool_layer_kernel, (int n, pool_window p, float *input, float *output, int *indexes), n,
               forward_maxpool((int)i, p, input, output, indexes))
ELEMENT_KERNEL(backward_maxpool_layer_kernel, (int n, pool_window p, float *delta, float *prev_delta, int *indexes),
               n, backward_maxpool((int)i, p, delta, prev_delta, indexes))
ELEMENT_KERNEL(forward_maxpool_depth_layer_kernel,
               (int n, int w, int h, int c, int out_c, float *input, float *output, int *indexes), n,
               forward_maxpool_depth((int)i, w, h, c, out_c, input, output, indexes))
ELEMENT_KERNEL(backward_maxpool_depth_layer_kernel,
               (int n, int w, int h, int c, int out_c, float *delta, float *prev_delta, int *indexes), n,
               backward_maxpool_depth((int)i, w, h, c, out_c, delta, prev_delta, indexes))
ELEMENT_KERNEL(forward_zero_nonmax_kernel, (int n, float *input, int *indexes, float *output), n,
               forward_zero_nonmax((int)i, input, indexes, output))
ELEMENT_KERNEL(backward_zero_nonmax_kernel, (int n, int *indexes, float *prev_delta), n,
               backward_zero_nonmax((int)i, indexes, prev_delta))
ELEMENT_KERNEL(forward_local_avgpool_layer_kernel, (int n, pool_window p, float *input, float *output), n,
               forward_local_avgpool((int)i, p, input, output))
ELEMENT_KERNEL(backward_local_avgpool_layer_kernel, (int n, pool_window p, float *delta, float *prev_delta), n,
               backward_local_avgpool((int)i, p, delta, prev_delta))

void forward_maxpool_layer_gpu(layer l, network_state state)
{
    if (l.maxpool_depth) {
        const int n = l.w * l.h * l.out_c * l.batch;
        LAUNCH_2D(forward_maxpool_depth_layer_kernel, n, n, l.w, l.h, l.c, l.out_c, state.input, l.output_gpu,
                  l.indexes_gpu);
        return;
    }
    const int n = l.out_h * l.out_w * l.c * l.batch;
    LAUNCH_2D(forward_maxpool_layer_kernel, n, n, window_of(l), state.input, l.output_gpu, l.indexes_gpu);
    if (l.maxpool_zero_nonmax) LAUNCH_2D(forward_zero_nonmax_kernel, n, n, state.input, l.indexes_gpu, l.output_gpu);
}

void backward_maxpool_layer_gpu(layer l, network_state state)
{
    const int n = l.h * l.w * l.c * l.batch;
    if (l.maxpool_depth) {
        LAUNCH_2D(backward_maxpool_depth_layer_kernel, n, n, l.w, l.h, l.c, l.out_c, l.delta_gpu, state.delta,
                  l.indexes_gpu);
        return;
    }
    LAUNCH_2D(backward_maxpool_layer_kernel, n, n, window_of(l), l.delta_gpu, state.delta, l.indexes_gpu);
    if (l.maxpool_zero_nonmax) LAUNCH_2D(backward_zero_nonmax_kernel, n, n, l.indexes_gpu, state.delta);
}

void forward_local_avgpool_layer_gpu(layer l, network_state state)
{
    const int n = l.out_h * l.out_w * l.c * l.batch;
    LAUNCH_2D(forward_local_avgpool_layer_kernel, n, n, window_of(l), state.input, l.output_gpu);
}

void backward_local_avgpool_layer_gpu(layer l, network_state state)
{
    const int n = l.h * l.w * l.c * l.batch;
    LAUNCH_2D(backward_local_avgpool_layer_kernel, n, n, window_of(l), l.delta_gpu, state.delta);
}
