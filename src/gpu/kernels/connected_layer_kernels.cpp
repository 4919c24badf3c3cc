// Host side of the device passes of the fully connected layer through the convolution descriptors.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/connected_layer.h"

#include "gpu/cudnn_choice.h"
#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "layers/batchnorm_layer.h"

#include <algorithm>

#ifdef QUILLON_GPU
// Sets up the descriptors with the fastest algorithms and no workspace bound (limit 0). The
// layer's workspace size only grows here, so a larger size already recorded is kept.
void make_connected_device(layer &l)
{
    cudnn_convolutional_setup(&l, CUDNN_PICK_FASTEST, 0);
    l.workspace_size = std::max(l.workspace_size, get_workspace_size32(l));
}

// Runs the layer as one cuDNN convolution over the descriptors set up for it. Beta 0 makes the
// result overwrite output_gpu. Biases are added here only when the layer does not normalise; with
// spatial size 1 there is one bias per output. The activation then runs over outputs · batch
// values.
void forward_connected_layer_gpu(layer l, network_state state)
{
    const float one = 1, zero = 0;
    const layer_cudnn &d = *l.cudnn;
    CHECK_CUDNN(cudnnConvolutionForward(cudnn_handle(), &one, d.input_desc, state.input, d.filter_desc, l.weights_gpu,
                                        d.conv_desc, (cudnnConvolutionFwdAlgo_t)d.fwd_algo, state.workspace,
                                        l.workspace_size, &zero, d.output_desc, l.output_gpu));
    if (l.batch_normalize)
        forward_batchnorm_layer_gpu(l, state);
    else
        add_bias_gpu(l.output_gpu, l.biases_gpu, l.batch, l.outputs, 1);
    activate_array_ongpu(l.output_gpu, l.outputs * l.batch, l.activation);
}

// The activation gradient has to run first: it turns delta_gpu into the gradient before the
// activation, and the bias, filter and data gradients below all read that delta.
void backward_connected_layer_gpu(layer l, network_state state)
{
    const float one = 1;
    const layer_cudnn &d = *l.cudnn;
    cudnnHandle_t handle = cudnn_handle();
    gradient_array_ongpu(l.output_gpu, l.outputs * l.batch, l.activation, l.delta_gpu);
    // The normalisation's backward pass forms the bias gradient itself.
    if (l.batch_normalize)
        backward_batchnorm_layer_gpu(l, state);
    else
        backward_bias_gpu(l.bias_updates_gpu, l.delta_gpu, l.batch, l.outputs, 1);
    // Beta 1 adds this batch's filter gradient to weight_updates_gpu, so it sums with whatever the
    // update step left there.
    CHECK_CUDNN(cudnnConvolutionBackwardFilter(handle, &one, d.input_desc, state.input, d.output_grad_desc,
                                               l.delta_gpu, d.conv_desc,
                                               (cudnnConvolutionBwdFilterAlgo_t)d.bwd_filter_algo, state.workspace,
                                               l.workspace_size, &one, d.filter_grad_desc, l.weight_updates_gpu));
    // The input gradient is formed only when the previous layer takes one. Beta 1 adds it to what
    // state.delta already holds.
    if (state.delta)
        CHECK_CUDNN(cudnnConvolutionBackwardData(handle, &one, d.filter_desc, l.weights_gpu, d.output_grad_desc,
                                                 l.delta_gpu, d.conv_desc,
                                                 (cudnnConvolutionBwdDataAlgo_t)d.bwd_data_algo, state.workspace,
                                                 l.workspace_size, &one, d.input_grad_desc, state.delta));
}

// The rate is divided by loss_scale, so gradients scaled up by the loss scale give a step of the
// unscaled size. The outputs count serves as the number of bias channels.
void update_connected_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale)
{
    momentum_update_gpu(l, l.weight_updates_gpu, l.outputs, learning_rate / loss_scale, momentum, decay, batch,
                        loss_scale);
}

// The descriptors carry the batch size recorded at setup. A changed batch re-runs setup before the
// workspace is measured. l.cudnn must already exist.
size_t connected_device_workspace(layer &l)
{
    if (l.cudnn->batch != l.batch) cudnn_convolutional_setup(&l, CUDNN_PICK_FASTEST, 0);
    return get_workspace_size32(l);
}
#endif
