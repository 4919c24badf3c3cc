// Host side of the device passes of upsampling and of shrinking by block sums.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/upsample_layer.h"

#include "gpu/kernels/blas_kernels.h"
#include "core/device.h"

#ifdef QUILLON_GPU
void forward_upsample_layer_gpu(layer l, network_state state)
{
    if (l.reverse) {
        downsample_gpu(state.input, l.w, l.h, l.c, l.batch, l.stride, l.scale, l.output_gpu);
        return;
    }
    fill_ongpu(l.outputs * l.batch, 0, l.output_gpu, 1);
    upsample_gpu(state.input, l.w, l.h, l.c, l.batch, l.stride, 1, l.scale, l.output_gpu);
}

void backward_upsample_layer_gpu(layer l, network_state state)
{
    if (!state.delta) return;
    if (l.reverse) backward_downsample_gpu(state.delta, l.w, l.h, l.c, l.batch, l.stride, l.scale, l.delta_gpu);
    else upsample_gpu(state.delta, l.w, l.h, l.c, l.batch, l.stride, 0, l.scale, l.delta_gpu);
}
#endif
