// Device global-average pooling: one thread per channel of every image.
#include "gpu/kernels/avgpool_layer_kernels.h"

#include "gpu/kernel_launch.cuh"

using namespace device_body;

ELEMENT_KERNEL(forward_avgpool_layer_kernel, (int n, int spatial, float *input, float *output), n,
               forward_avgpool((int)i, spatial, input, output))
ELEMENT_KERNEL(backward_avgpool_layer_kernel, (int n, int spatial, float *delta, float *prev_delta), n,
               backward_avgpool((int)i, spatial, delta, prev_delta))

void forward_avgpool_layer_gpu(layer l, network_state state)
{
    const int n = l.c * l.batch;
    LAUNCH_2D(forward_avgpool_layer_kernel, n, n, l.w * l.h, state.input, l.output_gpu);
}

void backward_avgpool_layer_gpu(layer l, network_state state)
{
    const int n = l.c * l.batch;
    LAUNCH_2D(backward_avgpool_layer_kernel, n, n, l.w * l.h, l.delta_gpu, state.delta);
}
