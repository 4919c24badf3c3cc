// Host side of the device passes of the shortcut: the plain sum of two equal-sized layers with two
// additions, every other sum (weighted, several inputs, inputs of other sizes) through the
// multi-layer kernels over device tables of the inputs' sizes, outputs and gradients. Compiled in
// every build; the passes exist only in the GPU build.
#include "layers/shortcut_layer.h"

#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"
#include "core/device.h"
#include "layers/parameter_arrays.h"

#ifdef QUILLON_GPU
#include "gpu/quillon_cuda.h"

#include <vector>

namespace {

bool plain_sum(const layer &l, const network &net)
{
    return l.nweights == 0 && l.n == 1 && net.layers[l.input_layers[0]].outputs == l.outputs;
}

// A device array holding the n host values; an earlier one is replaced.
template <typename T> void device_table(T *&table, const std::vector<T> &values)
{
    if (table) cuda_free(table);
    CHECK_CUDA(cudaMalloc((void **)&table, values.size() * sizeof(T)));
    CHECK_CUDA(cudaMemcpy(table, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice));
}

} // namespace

void make_shortcut_device_tables(layer &l, const network &net)
{
    std::vector<int> sizes;
    std::vector<float *> outputs, deltas;
    for (int i = 0; i < l.n; ++i) {
        const layer &from = net.layers[l.input_layers[i]];
        sizes.push_back(from.outputs);
        outputs.push_back(from.output_gpu);
        deltas.push_back(from.delta_gpu);
    }
    device_table(l.input_sizes_gpu, sizes);
    device_table(l.layers_output_gpu, outputs);
    device_table(l.layers_delta_gpu, deltas);
}

void forward_shortcut_layer_gpu(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    if (plain_sum(l, state.net)) {
        simple_copy_ongpu(count, state.input, l.output_gpu);
        axpy_ongpu(count, 1, state.net.layers[l.input_layers[0]].output_gpu, 1, l.output_gpu, 1);
    } else {
        shortcut_multilayer_gpu(l.outputs, l.batch, l.n, l.input_sizes_gpu, l.layers_output_gpu, l.output_gpu,
                                state.input, l.weights_gpu, l.nweights, l.weights_normalization);
    }
    if (l.activation == SWISH) activate_array_swish_ongpu(l.output_gpu, count, l.activation_input_gpu, l.output_gpu);
    else if (l.activation == MISH) activate_array_mish_ongpu(l.output_gpu, count, l.activation_input_gpu, l.output_gpu);
    else activate_array_ongpu(l.output_gpu, count, l.activation);
}

void backward_shortcut_layer_gpu(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    if (l.activation == SWISH) gradient_array_swish_ongpu(l.output_gpu, count, l.activation_input_gpu, l.delta_gpu);
    else if (l.activation == MISH) gradient_array_mish_ongpu(count, l.activation_input_gpu, l.delta_gpu);
    else gradient_array_ongpu(l.output_gpu, count, l.activation, l.delta_gpu);
    // As on the host: an input without a gradient (frozen) stops the pass here.
    if (!state.delta) return;
    for (int i = 0; i < l.n; ++i)
        if (!state.net.layers[l.input_layers[i]].delta_gpu) return;
    if (plain_sum(l, state.net)) {
        axpy_ongpu(count, 1, l.delta_gpu, 1, state.delta, 1);
        axpy_ongpu(count, 1, l.delta_gpu, 1, state.net.layers[l.input_layers[0]].delta_gpu, 1);
        return;
    }
    backward_shortcut_multilayer_gpu(l.outputs, l.batch, l.n, l.input_sizes_gpu, l.layers_delta_gpu, state.delta,
                                     l.delta_gpu, l.weights_gpu, l.weight_updates_gpu, l.nweights, state.input,
                                     l.layers_output_gpu, l.weights_normalization);
}

// The gradients were gathered at loss_scale times their size: the decay joins them at that scale
// and the step divides it out.
void update_shortcut_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                               float loss_scale)
{
    if (l.nweights <= 0 || !l.weight_updates_gpu) return;
    const float rate = scaled_step_rate(l, learning_rate, batch) / loss_scale;
    axpy_ongpu(l.nweights, -decay * batch * loss_scale, l.weights_gpu, 1, l.weight_updates_gpu, 1);
    axpy_ongpu(l.nweights, rate, l.weight_updates_gpu, 1, l.weights_gpu, 1);
    scal_ongpu(l.nweights, momentum, l.weight_updates_gpu, 1);
}
#endif
