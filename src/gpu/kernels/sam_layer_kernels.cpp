// Host side of the device passes of spatial attention.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/sam_layer.h"

#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"

#ifdef QUILLON_GPU
void forward_sam_layer_gpu(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    sam_gpu(state.input, count, l.out_w * l.out_h, state.net.layers[l.index].output_gpu, l.output_gpu);
    activate_array_ongpu(l.output_gpu, count, l.activation);
}

void backward_sam_layer_gpu(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    gradient_array_ongpu(l.output_gpu, count, l.activation, l.delta_gpu);
    const layer &from = state.net.layers[l.index];
    backward_sam_gpu(l.delta_gpu, count, l.out_w * l.out_h, state.input, from.delta_gpu, from.output_gpu, state.delta);
}
#endif
