// Host side of the device passes of the vumo detection head: activations on the device, the loss on the host.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/heads/vumo_layer.h"

#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/head_kernels.h"
#include "gpu/quillon_cuda.h"

#ifdef QUILLON_GPU
void forward_vumo_layer_gpu(layer l, network_state state)
{
    const size_t count = (size_t)l.batch * l.outputs;
    // While a graph is recorded nothing is copied to the host: the replay's caller brings the
    // outputs over instead.
    const bool capturing = stream_records_graph();
    if (l.embedding_output && !capturing) {
        const layer &le = state.net.layers[l.embedding_layer_id];
        cuda_pull_array_async(le.output_gpu, l.embedding_output, (size_t)le.batch * le.outputs);
    }
    simple_copy_ongpu(l.batch * l.inputs, state.input, l.output_gpu);
    activate_vumo_output(
        l, l.output_gpu, [](float *p, int n) { activate_array_ongpu(p, n, LOGISTIC); },
        [](float *p, int n, float scale, float shift) { scal_add_ongpu(n, scale, shift, p, 1); });
    if (!state.train || l.onlyforward) {
        if (!capturing) cuda_pull_array_async(l.output_gpu, l.output, count);
        CHECK_CUDA(cudaPeekAtLastError());
        return;
    }
    const head_host_copies host(state, l.output_gpu, count, (size_t)l.batch * l.truths);
    forward_vumo_on_host(l, host.state, true);
    cuda_push_array(l.delta_gpu, l.delta, count);
}

void backward_vumo_layer_gpu(layer l, network_state state)
{
    if (!state.delta) return;
    axpy_ongpu(l.batch * l.inputs, state.net.loss_scale * l.delta_normalizer, l.delta_gpu, 1, state.delta, 1);
}
#endif
