// Host side of the device passes of the activation layer.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/activation_layer.h"

#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"

#ifdef QUILLON_GPU
void forward_activation_layer_gpu(layer l, network_state state)
{
    const int n = l.outputs * l.batch;
    simple_copy_ongpu(n, state.input, l.output_gpu);
    activate_array_ongpu(l.output_gpu, n, l.activation);
}

void backward_activation_layer_gpu(layer l, network_state state)
{
    const int n = l.outputs * l.batch;
    gradient_array_ongpu(l.output_gpu, n, l.activation, l.delta_gpu);
    if (state.delta) simple_copy_ongpu(n, l.delta_gpu, state.delta);
}
#endif
