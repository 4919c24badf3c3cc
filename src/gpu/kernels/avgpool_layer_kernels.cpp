// Host side of the global average pooling's device passes (the launchers are in
// avgpool_layer_kernels.cu).
#include "layers/avgpool_layer.h"

#include "gpu/kernels/avgpool_layer_kernels.h"

#ifdef QUILLON_GPU
void backward_avgpool_device(layer l, network_state state)
{
    if (state.delta) backward_avgpool_layer_gpu(l, state);
}
#endif
