// Host side of the device passes of the implicit (learned constant) layer.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/implicit_layer.h"

#include "gpu/kernels/blas_kernels.h"
#include "layers/parameter_arrays.h"

#ifdef QUILLON_GPU
void forward_implicit_layer_gpu(layer l, network_state state)
{
    forward_implicit_gpu(l.batch, l.nweights, l.weights_gpu, l.output_gpu);
}

void backward_implicit_layer_gpu(layer l, network_state state)
{
    backward_implicit_gpu(l.batch, l.nweights, l.weight_updates_gpu, l.delta_gpu);
}

// The gradients were gathered at loss_scale times their size: the decay joins them at that scale
// and the step divides it out.
void update_implicit_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale)
{
    const float rate = scaled_step_rate(l, learning_rate, batch) / loss_scale;
    axpy_ongpu(l.nweights, -decay * batch * loss_scale, l.weights_gpu, 1, l.weight_updates_gpu, 1);
    axpy_ongpu(l.nweights, rate, l.weight_updates_gpu, 1, l.weights_gpu, 1);
    scal_ongpu(l.nweights, momentum, l.weight_updates_gpu, 1);
}
#endif
