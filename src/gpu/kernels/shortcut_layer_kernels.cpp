// Host side of the device passes of the shortcut sum; weighted or multi-input sums go through the
// host bridge. Compiled in every build; the passes exist only in the GPU build.
#include "layers/shortcut_layer.h"

#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"
#include "core/device.h"

#ifdef QUILLON_GPU
void forward_shortcut_layer_gpu(layer l, network_state state)
{
    if (shortcut_hands_work_to_host(l, state.net)) {
        forward_layer_on_host(l, state);
        return;
    }
    const int count = l.outputs * l.batch;
    simple_copy_ongpu(count, state.input, l.output_gpu);
    axpy_ongpu(count, 1, state.net.layers[l.input_layers[0]].output_gpu, 1, l.output_gpu, 1);
    if (l.activation == SWISH) activate_array_swish_ongpu(l.output_gpu, count, l.activation_input_gpu, l.output_gpu);
    else if (l.activation == MISH) activate_array_mish_ongpu(l.output_gpu, count, l.activation_input_gpu, l.output_gpu);
    else activate_array_ongpu(l.output_gpu, count, l.activation);
}

void backward_shortcut_layer_gpu(layer l, network_state state)
{
    if (shortcut_hands_work_to_host(l, state.net)) {
        backward_layer_on_host(l, state);
        return;
    }
    const int count = l.outputs * l.batch;
    if (l.activation == SWISH) gradient_array_swish_ongpu(l.output_gpu, count, l.activation_input_gpu, l.delta_gpu);
    else if (l.activation == MISH) gradient_array_mish_ongpu(count, l.activation_input_gpu, l.delta_gpu);
    else gradient_array_ongpu(l.output_gpu, count, l.activation, l.delta_gpu);
    float *from_delta = state.net.layers[l.input_layers[0]].delta_gpu;
    // As on the host: an input without a gradient (frozen) stops the pass here.
    if (!state.delta || !from_delta) return;
    axpy_ongpu(count, 1, l.delta_gpu, 1, state.delta, 1);
    axpy_ongpu(count, 1, l.delta_gpu, 1, from_delta, 1);
}
#endif
