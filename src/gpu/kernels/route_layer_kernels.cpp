// Host side of the device passes of the route layer (concatenation of earlier outputs).
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/route_layer.h"

#include "gpu/kernels/blas_kernels.h"

#ifdef QUILLON_GPU
void forward_route_layer_gpu(layer l, network_state state)
{
    for_each_route_part(l, state.net, [&](const layer &from, size_t in, size_t out, int part) {
        copy_ongpu_offset(part, from.output_gpu, (int)in, 1, l.output_gpu, (int)out, 1);
    });
}

void backward_route_layer_gpu(layer l, network_state state)
{
    for_each_route_part(l, state.net, [&](const layer &from, size_t in, size_t out, int part) {
        if (from.delta_gpu) axpy_ongpu_offset(part, 1, l.delta_gpu, (int)out, 1, from.delta_gpu, (int)in, 1);
    });
}
#endif
