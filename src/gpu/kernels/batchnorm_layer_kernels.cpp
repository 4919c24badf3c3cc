// Host side of the device passes of batch normalisation (the stand-alone kind and the layers that
// normalise their own output) and its descriptors. Compiled in every build; the passes exist only
// in the GPU build.
#include "layers/batchnorm_layer.h"

#include "gpu/cudnn_choice.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"

#ifdef QUILLON_GPU
// The two descriptors are created only on the first call and reshaped on every call. One describes
// the per-channel parameters and the other the output tensor. The batch recorded at the end lets
// follow_batchnorm_batch detect a batch change.
void make_batchnorm_device(layer &l)
{
    layer_cudnn &d = cudnn_state(l);
    if (!d.norm_param_desc) CHECK_CUDNN(cudnnCreateTensorDescriptor(&d.norm_param_desc));
    if (!d.norm_output_desc) CHECK_CUDNN(cudnnCreateTensorDescriptor(&d.norm_output_desc));
    const convolution_shapes s = convolution_shapes_of(l);
    CHECK_CUDNN(cudnnSetTensor4dDescriptor(d.norm_param_desc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, s.norm_param.n,
                                           s.norm_param.c, s.norm_param.h, s.norm_param.w));
    CHECK_CUDNN(cudnnSetTensor4dDescriptor(d.norm_output_desc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, s.output.n,
                                           s.output.c, s.output.h, s.output.w));
    d.batch = l.batch;
}

void forward_batchnorm_layer_gpu(layer l, network_state state)
{
    // The stand-alone layer normalises a copy of its input. Other layers normalise their own
    // output in place.
    if (l.type == BATCHNORM) simple_copy_ongpu(l.outputs * l.batch, state.input, l.output_gpu);
    view_outputs_as_channels(l);
    const int spatial = l.out_h * l.out_w;
    // A layer frozen below stopbackward has no training arrays and keeps its running averages.
    if (!state.train || state.net.adversarial || !l.x_gpu) {
        // At inference the running statistics, the scales and the biases are applied in that
        // order, each over out_c channels of spatial values.
        normalize_gpu(l.output_gpu, l.rolling_mean_gpu, l.rolling_variance_gpu, l.batch, l.out_c, spatial);
        scale_bias_gpu(l.output_gpu, l.scales_gpu, l.batch, l.out_c, spatial);
        add_bias_gpu(l.output_gpu, l.biases_gpu, l.batch, l.out_c, spatial);
        return;
    }
    // x_gpu keeps the values before normalisation. The backward pass hands them to the library as
    // its input.
    simple_copy_ongpu(l.outputs * l.batch, l.output_gpu, l.x_gpu);
    if (l.batch_normalize == 2) {
        // Cross-batch statistics: the channel mean and second moment, averaged into the running values.
        fast_mean_gpu(l.output_gpu, l.batch, l.out_c, spatial, l.mean_gpu);
        fast_v_cbn_gpu(l.output_gpu, l.mean_gpu, l.batch, l.out_c, spatial, l.variance_delta_gpu, l.variance_gpu);
        mean_array_gpu(l.mean_gpu, l.out_c, .01f, l.rolling_mean_gpu);
        mean_array_gpu(l.variance_gpu, l.out_c, .01f, l.rolling_variance_gpu);
        // inverse_variance 0 selects (x - mean) / sqrt(variance + .00001), followed by the scale
        // and the bias.
        normalize_scale_bias_gpu(l.output_gpu, l.mean_gpu, l.variance_gpu, l.scales_gpu, l.biases_gpu, l.batch,
                                 l.out_c, spatial, 0, .00001f);
    } else {
        const float one = 1, zero = 0;
        const layer_cudnn &d = *l.cudnn;
        // With alpha 1 and beta 0 the output is overwritten. The factor .01 blends the batch
        // statistics into the running ones. The batch mean and inverse variance are saved into
        // mean_gpu and variance_gpu for the backward call.
        CHECK_CUDNN(cudnnBatchNormalizationForwardTraining(
            cudnn_handle(), CUDNN_BATCHNORM_SPATIAL, &one, &zero, d.norm_output_desc, l.x_gpu, d.norm_output_desc,
            l.output_gpu, d.norm_param_desc, l.scales_gpu, l.biases_gpu, .01, l.rolling_mean_gpu,
            l.rolling_variance_gpu, .00001, l.mean_gpu, l.variance_gpu));
    }
    // Each of the six arrays holds out_c values, one per channel.
    if (state.net.try_fix_nan) {
        for (float *p : {l.mean_gpu, l.variance_gpu, l.rolling_mean_gpu, l.rolling_variance_gpu, l.scales_gpu,
                         l.biases_gpu})
            fix_nan_and_inf(p, l.out_c);
    }
}

void backward_batchnorm_layer_gpu(layer l, network_state state)
{
    view_outputs_as_channels(l);
    const int spatial = l.out_h * l.out_w;
    const int values = l.outputs * l.batch;
    if (state.net.adversarial) {
        // Through the running statistics the forward pass used: a per-channel scale.
        inverse_variance_ongpu(l.out_c, l.rolling_variance_gpu, l.variance_gpu, .00001f);
        scale_bias_gpu(l.delta_gpu, l.variance_gpu, l.batch, l.out_c, spatial);
        scale_bias_gpu(l.delta_gpu, l.scales_gpu, l.batch, l.out_c, spatial);
    } else {
        const float one = 1, zero = 0;
        const layer_cudnn &d = *l.cudnn;
        // The cross-batch variant saved plain statistics, which the library recomputes instead.
        const bool saved = l.batch_normalize != 2;
        // The data gradient uses alpha 1 and beta 0, so it is written fresh into x_norm_gpu. The
        // parameter gradients use 1 and 1, so they are added to scale_updates and bias_updates.
        CHECK_CUDNN(cudnnBatchNormalizationBackward(
            cudnn_handle(), CUDNN_BATCHNORM_SPATIAL, &one, &zero, &one, &one, d.norm_output_desc, l.x_gpu,
            d.norm_output_desc, l.delta_gpu, d.norm_output_desc, l.x_norm_gpu, d.norm_param_desc, l.scales_gpu,
            l.scale_updates_gpu, l.bias_updates_gpu, .00001, saved ? l.mean_gpu : nullptr,
            saved ? l.variance_gpu : nullptr));
        simple_copy_ongpu(values, l.x_norm_gpu, l.delta_gpu);
    }
    // Only the stand-alone layer passes its gradient on to the previous layer's delta.
    if (l.type == BATCHNORM && state.delta) simple_copy_ongpu(values, l.delta_gpu, state.delta);
}

void update_batchnorm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale)
{
    // Example: learning_rate .001, scale 1, loss_scale 1 and batch 64 give a rate of about
    // 1.56e-5.
    const float rate = learning_rate * l.learning_rate_scale / loss_scale / batch;
    axpy_ongpu(l.c, rate, l.bias_updates_gpu, 1, l.biases_gpu, 1);
    // Multiplying by momentum after the step leaves a decayed remainder of the updates for the
    // next call.
    scal_ongpu(l.c, momentum, l.bias_updates_gpu, 1);
    axpy_ongpu(l.c, rate, l.scale_updates_gpu, 1, l.scales_gpu, 1);
    scal_ongpu(l.c, momentum, l.scale_updates_gpu, 1);
}

void resize_batchnorm_device(layer *l)
{
    const size_t values = (size_t)l->batch * l->outputs;
    // All four arrays hold batch · outputs values. The descriptors are rebuilt after them for the
    // new shape.
    for (float **p : {&l->output_gpu, &l->delta_gpu, &l->x_gpu, &l->x_norm_gpu}) renew_device_array(*p, values);
    make_batchnorm_device(*l);
}

void follow_batchnorm_batch(layer &l)
{
    // Descriptors are rebuilt only when the batch differs from the one recorded.
    if (l.cudnn->batch != l.batch) make_batchnorm_device(l);
}
#endif
