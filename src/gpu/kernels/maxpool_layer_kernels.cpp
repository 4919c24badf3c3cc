// Host side of the device passes of windowed pooling: descriptors, the blur after the maximum, and
// the resize and batch steps. Compiled in every build; the passes exist only in the GPU build.
#include "layers/maxpool_layer.h"

#include "core/device.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "gpu/kernels/maxpool_layer_kernels.h"

#include <algorithm>

#ifdef QUILLON_GPU
// Creates each descriptor only when it is still null, so the repeated setups after a resize or a
// batch change reuse the same descriptors.
void create_maxpool_cudnn_tensors(layer *l)
{
    layer_cudnn &d = cudnn_state(*l);
    if (!d.pooling_desc) CHECK_CUDNN(cudnnCreatePoolingDescriptor(&d.pooling_desc));
    if (!d.input_desc) CHECK_CUDNN(cudnnCreateTensorDescriptor(&d.input_desc));
    if (!d.output_desc) CHECK_CUDNN(cudnnCreateTensorDescriptor(&d.output_desc));
}

static void set_pooling_descriptors(layer *l, cudnnPoolingMode_t mode)
{
    create_maxpool_cudnn_tensors(l);
    layer_cudnn &d = *l->cudnn;
    // Each side gets pad / 2, the same offset -pad / 2 the device bodies use; pad 3 gives 1 on
    // each side.
    CHECK_CUDNN(cudnnSetPooling2dDescriptor(d.pooling_desc, mode, CUDNN_NOT_PROPAGATE_NAN, l->size, l->size,
                                            l->pad / 2, l->pad / 2, l->stride_y, l->stride_x));
    CHECK_CUDNN(cudnnSetTensor4dDescriptor(d.input_desc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, l->batch, l->c, l->h,
                                           l->w));
    CHECK_CUDNN(cudnnSetTensor4dDescriptor(d.output_desc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, l->batch, l->out_c,
                                           l->out_h, l->out_w));
    // The batch the descriptors were built for, which follow_pool_batch compares against.
    d.batch = l->batch;
}

void cudnn_maxpool_setup(layer *l) { set_pooling_descriptors(l, CUDNN_POOLING_MAX); }

void cudnn_local_avgpool_setup(layer *l) { set_pooling_descriptors(l, CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING); }

void make_pool_device(layer &l)
{
    if (l.avgpool)
        cudnn_local_avgpool_setup(&l);
    else
        cudnn_maxpool_setup(&l);
    // The blur's convolution runs on this layer's output, so its device arrays and weights must
    // exist. The workspace size takes the larger of the two needs so one workspace serves both.
    if (l.input_layer) {
        make_device_twins(*l.input_layer);
        push_convolutional_layer(*l.input_layer);
        l.workspace_size = std::max(l.workspace_size, l.input_layer->workspace_size);
    }
}

void forward_maxpool_device(layer l, network_state state)
{
    forward_maxpool_layer_gpu(l, state);
    // With antialiasing, the pooled output is fed through the blur convolution. Its result is
    // copied back into output_gpu so later layers read the blurred values.
    if (!l.antialiasing) return;
    network_state s = state;
    s.input = l.output_gpu;
    forward_convolutional_layer_gpu(*l.input_layer, s);
    simple_copy_ongpu(l.input_layer->outputs * l.input_layer->batch, l.input_layer->output_gpu, l.output_gpu);
}

void backward_maxpool_device(layer l, network_state state)
{
    // Skipped when no layer below takes a gradient or no maximum positions were recorded.
    if (state.delta && l.indexes_gpu) backward_maxpool_layer_gpu(l, state);
}

void backward_local_avgpool_device(layer l, network_state state)
{
    if (state.delta) backward_local_avgpool_layer_gpu(l, state);
}

void resize_pool_device(layer *l)
{
    const size_t count = (size_t)l->outputs * l->batch;
    // Output, delta and the recorded indexes all hold outputs · batch values and are renewed at
    // the new size. The descriptors are then rebuilt for the new shape.
    for (float **p : {&l->output_gpu, &l->delta_gpu}) renew_device_array(*p, count);
    if (l->indexes_gpu) {
        cuda_free(l->indexes_gpu);
        l->indexes_gpu = cuda_make_int_array(count);
    }
    if (l->avgpool)
        cudnn_local_avgpool_setup(l);
    else
        cudnn_maxpool_setup(l);
}

void follow_pool_batch(layer &l)
{
    // Unchanged batch: the descriptors still fit.
    if (l.cudnn->batch == l.batch) return;
    if (l.avgpool)
        cudnn_local_avgpool_setup(&l);
    else
        cudnn_maxpool_setup(&l);
}
#endif
