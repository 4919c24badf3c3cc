// Host side of the device passes of both reorganisations: one permutation kernel, handed the output
// geometry by "[reorg3d]" and the input geometry by "[reorg]", as their CPU passes do.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/reorg_layer.h"
#include "layers/reorg_old_layer.h"

#include "gpu/kernels/blas_kernels.h"

#ifdef QUILLON_GPU
namespace {

void permute_forward(const layer &l, network_state state, int w, int h, int c)
{
    reorg_ongpu(state.input, w, h, c, l.batch, l.stride, l.reverse ? 1 : 0, l.output_gpu);
}

void permute_backward(const layer &l, network_state state, int w, int h, int c)
{
    if (state.delta) reorg_ongpu(l.delta_gpu, w, h, c, l.batch, l.stride, l.reverse ? 0 : 1, state.delta);
}

}  // namespace

void forward_reorg_layer_gpu(layer l, network_state state) { permute_forward(l, state, l.out_w, l.out_h, l.out_c); }

void backward_reorg_layer_gpu(layer l, network_state state) { permute_backward(l, state, l.out_w, l.out_h, l.out_c); }

void forward_reorg_old_layer_gpu(layer l, network_state state) { permute_forward(l, state, l.w, l.h, l.c); }

void backward_reorg_old_layer_gpu(layer l, network_state state) { permute_backward(l, state, l.w, l.h, l.c); }
#endif
