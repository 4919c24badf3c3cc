// Host side of the device passes of the 3-D reorganisation.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/reorg_layer.h"

#include "gpu/kernels/blas_kernels.h"

#ifdef QUILLON_GPU
void forward_reorg_layer_gpu(layer l, network_state state)
{
    reorg_ongpu(state.input, l.out_w, l.out_h, l.out_c, l.batch, l.stride, l.reverse ? 1 : 0, l.output_gpu);
}

void backward_reorg_layer_gpu(layer l, network_state state)
{
    if (state.delta) reorg_ongpu(l.delta_gpu, l.out_w, l.out_h, l.out_c, l.batch, l.stride, l.reverse ? 0 : 1, state.delta);
}
#endif
