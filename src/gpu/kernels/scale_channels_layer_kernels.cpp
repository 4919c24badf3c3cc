// Host side of the device passes of channel scaling.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/scale_channels_layer.h"

#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"

#ifdef QUILLON_GPU
void forward_scale_channels_layer_gpu(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    const int channel_size = l.out_w * l.out_h;
    scale_channels_gpu(state.net.layers[l.index].output_gpu, count, channel_size, l.out_c * channel_size, l.scale_wh,
                       state.input, l.output_gpu);
    activate_array_ongpu(l.output_gpu, count, l.activation);
}

void backward_scale_channels_layer_gpu(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    const int channel_size = l.out_w * l.out_h;
    gradient_array_ongpu(l.output_gpu, count, l.activation, l.delta_gpu);
    const layer &from = state.net.layers[l.index];
    backward_scale_channels_gpu(l.delta_gpu, count, channel_size, l.out_c * channel_size, l.scale_wh, state.input,
                                from.delta_gpu, from.output_gpu, state.delta);
}
#endif
