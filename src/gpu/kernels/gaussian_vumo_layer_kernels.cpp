// Device passes of the Gaussian detection head: the activation on the device, the loss on the host.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/heads/gaussian_vumo_layer.h"

#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/head_kernels.h"

#ifdef QUILLON_GPU
void forward_gaussian_vumo_layer_gpu(layer l, network_state state)
{
    const size_t count = (size_t)l.batch * l.outputs;
    simple_copy_ongpu(l.batch * l.inputs, state.input, l.output_gpu);
    activate_gaussian_vumo_output(
        l, l.output_gpu, [](float *p, int n) { activate_array_ongpu(p, n, LOGISTIC); },
        [](float *p, int n, float scale, float shift) { scal_add_ongpu(n, scale, shift, p, 1); });
    if (!state.train || l.onlyforward) {
        // While a graph is recorded nothing reaches the host: the replay's caller brings the output over.
        if (!stream_records_graph()) cuda_pull_array_async(l.output_gpu, l.output, count);
        return;
    }
    const head_host_copies host(state, l.output_gpu, count, (size_t)l.batch * l.truths);
    forward_gaussian_vumo_on_host(l, host.state, true);
    cuda_push_array(l.delta_gpu, l.delta, count);
}

void backward_gaussian_vumo_layer_gpu(layer l, network_state state)
{
    if (state.delta) axpy_ongpu(l.batch * l.inputs, l.delta_normalizer, l.delta_gpu, 1, state.delta, 1);
}
#endif
