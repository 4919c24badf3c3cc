// Device passes of the cost layer: the masking, the per-value error and the delta run on the
// device; the errors come to the host, where the cost is summed. Compiled in every build; the
// passes exist only in the GPU build.
#include "layers/cost_layer.h"

#include "cpu/vector_primitives.h"
#include "gpu/kernels/blas_kernels.h"

#ifdef QUILLON_GPU
void forward_cost_layer_gpu(layer l, network_state state)
{
    if (!state.truth) return;
    const int n = l.batch * l.inputs;
    if (l.cost_type == MASKED) mask_ongpu(n, state.input, cost_mask_marker, state.truth);
    if (l.cost_type == SMOOTH)
        smooth_l1_gpu(n, state.input, state.truth, l.delta_gpu, l.output_gpu);
    else
        l2_gpu(n, state.input, state.truth, l.delta_gpu, l.output_gpu);
    cuda_pull_array(l.output_gpu, l.output, n);
    l.cost[0] = array_sum(l.output, n);
}

void backward_cost_layer_gpu(layer l, network_state state)
{
    if (state.delta) axpy_ongpu(l.batch * l.inputs, l.scale, l.delta_gpu, 1, state.delta, 1);
}
#endif
