// Host side of the device passes of the locally connected layer: each image unfolded on the device,
// then one matrix product per output position with that position's own filter bank, as the CPU pass
// does. Compiled in every build; the passes exist only in the GPU build.
#include "layers/local_layer.h"

#ifdef QUILLON_GPU
#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "gpu/kernels/gemm_kernels.h"
#include "gpu/kernels/im2col_kernels.h"
#include "gpu/quillon_cuda.h"

namespace {

float *columns(const layer &l) { return l.cudnn->kind_arrays_gpu[0]; }

} // namespace

void make_local_device(layer &l)
{
    layer_cudnn &d = cudnn_state(l);
    d.kind_arrays_gpu[0] = cuda_make_array(l.col_image, (size_t)l.out_h * l.out_w * l.size * l.size * l.c);
}

void forward_local_layer_gpu(layer l, network_state state)
{
    const int locations = l.out_h * l.out_w;
    const int k = l.size * l.size * l.c;
    float *const col = columns(l);
    for (int b = 0; b < l.batch; ++b) copy_ongpu(l.outputs, l.biases_gpu, 1, l.output_gpu + (size_t)b * l.outputs, 1);
    for (int b = 0; b < l.batch; ++b) {
        im2col_ongpu(state.input + (size_t)b * l.inputs, l.c, l.h, l.w, l.size, l.stride, l.pad, col);
        float *output = l.output_gpu + (size_t)b * l.outputs;
        for (int j = 0; j < locations; ++j)
            gemm_ongpu(0, 0, l.n, 1, k, 1, l.weights_gpu + (size_t)j * k * l.n, k, col + j, locations, 1, output + j,
                       locations);
    }
    activate_array_ongpu(l.output_gpu, l.outputs * l.batch, l.activation);
}

void backward_local_layer_gpu(layer l, network_state state)
{
    const int locations = l.out_h * l.out_w;
    const int k = l.size * l.size * l.c;
    float *const col = columns(l);
    gradient_array_ongpu(l.output_gpu, l.outputs * l.batch, l.activation, l.delta_gpu);
    for (int b = 0; b < l.batch; ++b)
        axpy_ongpu(l.outputs, 1, l.delta_gpu + (size_t)b * l.outputs, 1, l.bias_updates_gpu, 1);
    for (int b = 0; b < l.batch; ++b) {
        float *delta = l.delta_gpu + (size_t)b * l.outputs;
        im2col_ongpu(state.input + (size_t)b * l.inputs, l.c, l.h, l.w, l.size, l.stride, l.pad, col);
        for (int j = 0; j < locations; ++j)
            gemm_ongpu(0, 1, l.n, k, 1, 1, delta + j, locations, col + j, locations, 1,
                       l.weight_updates_gpu + (size_t)j * k * l.n, k);
        if (!state.delta) continue;
        for (int j = 0; j < locations; ++j)
            gemm_ongpu(1, 0, k, 1, l.n, 1, l.weights_gpu + (size_t)j * k * l.n, k, delta + j, locations, 0, col + j,
                       locations);
        // Folded back by adding: the input delta may already hold other layers' contributions.
        col2im_ongpu(col, l.c, l.h, l.w, l.size, l.stride, l.pad, state.delta + (size_t)b * l.inputs);
    }
}

// The gradients were gathered at loss_scale times their size: the decay joins them at that scale
// and the steps divide it out.
void update_local_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale)
{
    const float rate = learning_rate / batch / loss_scale;
    axpy_ongpu(l.outputs, rate, l.bias_updates_gpu, 1, l.biases_gpu, 1);
    scal_ongpu(l.outputs, momentum, l.bias_updates_gpu, 1);
    axpy_ongpu(l.nweights, -decay * batch * loss_scale, l.weights_gpu, 1, l.weight_updates_gpu, 1);
    axpy_ongpu(l.nweights, rate, l.weight_updates_gpu, 1, l.weights_gpu, 1);
    scal_ongpu(l.nweights, momentum, l.weight_updates_gpu, 1);
}
#endif
