// Host side of the device passes of the older reorganisation: the same permutation kernel as the
// 3-D reorganisation, handed the input geometry as the CPU pass does.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/reorg_old_layer.h"

#include "gpu/kernels/blas_kernels.h"

#ifdef QUILLON_GPU
void forward_reorg_old_layer_gpu(layer l, network_state state)
{
    reorg_ongpu(state.input, l.w, l.h, l.c, l.batch, l.stride, l.reverse ? 1 : 0, l.output_gpu);
}

void backward_reorg_old_layer_gpu(layer l, network_state state)
{
    if (state.delta) reorg_ongpu(l.delta_gpu, l.w, l.h, l.c, l.batch, l.stride, l.reverse ? 0 : 1, state.delta);
}
#endif
