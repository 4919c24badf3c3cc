// Host side of the device passes of upsampling; shrinking goes through the host bridge.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/upsample_layer.h"

#include "gpu/kernels/blas_kernels.h"
#include "core/device.h"

#ifdef QUILLON_GPU
void forward_upsample_layer_gpu(layer l, network_state state)
{
    if (upsample_hands_work_to_host(l, state.net)) {
        forward_layer_on_host(l, state);
        return;
    }
    fill_ongpu(l.outputs * l.batch, 0, l.output_gpu, 1);
    upsample_gpu(state.input, l.w, l.h, l.c, l.batch, l.stride, 1, l.scale, l.output_gpu);
}

void backward_upsample_layer_gpu(layer l, network_state state)
{
    if (upsample_hands_work_to_host(l, state.net)) {
        backward_layer_on_host(l, state);
        return;
    }
    if (state.delta) upsample_gpu(state.delta, l.w, l.h, l.c, l.batch, l.stride, 0, l.scale, l.delta_gpu);
}
#endif
