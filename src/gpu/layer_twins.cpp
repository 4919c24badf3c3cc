// The device twins of a layer's arrays: made when the builder puts a layer on the device, renewed
// after a resize, filled from and copied back to the host arrays, and released with the layer.
#include "core/device.h"

#include "core/layer.h"

#include <algorithm>

#ifdef QUILLON_GPU
#include "cpu/convolutional_layer_winograd.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "gpu/quillon_cuda.h"

// Values per parameter-channel array (biases, scales, batch-norm statistics) of a kind; 0 where the
// kind keeps none on the device.
static int channel_count(const layer &l)
{
    // Counts come from the kind's table, not from the layer. A kind with 64 filters and
    // CHANNELS_PER_FILTER gets 64 values in each bias, scale and statistics twin;
    // CHANNELS_PER_OUTPUT uses the layer's whole output count.
    switch (kind_of(l.type).channels) {
    case CHANNELS_PER_FILTER: return l.n;
    case CHANNELS_PER_INPUT: return l.c;
    case CHANNELS_PER_OUTPUT: return l.outputs;
    case CHANNELS_NONE: break;
    }
    // CHANNELS_NONE lands here. With 0, twin_of makes no per-channel twins and for_each_parameter
    // skips those arrays.
    return 0;
}

// The twin of a host array: a device copy of its n values, or null when the host array is absent.
static float *twin_of(const float *host, size_t n) { return host && n ? cuda_make_array((float *)host, n) : nullptr; }

static void make_array_twins(layer &l);

// The common twins are made first. A kind with a make_device hook then adds its own device state;
// other kinds get only the common twins.
void make_device_twins(layer &l)
{
    make_array_twins(l);
    if (const layer_device_fn make_device = kind_of(l.type).make_device) make_device(l);
}

static void make_array_twins(layer &l)
{
    // Activation twins hold a whole batch. For example, 1000 outputs at batch 8 gives 8000 floats
    // for each of output, delta, x and x_norm.
    const size_t values = (size_t)l.outputs * l.batch;
    const size_t channels = channel_count(l);
    const layer_kind &kind = kind_of(l.type);
    // Kinds that borrow buffers get no output or delta twin here. share_delta_buffers later points
    // their delta at the layer below's delta, and resize_device_twins leaves them alone.
    if (!kind.borrows_buffers) {
        l.output_gpu = twin_of(l.output, values);
        l.delta_gpu = twin_of(l.delta, values);
    }
    l.activation_input_gpu = twin_of(l.activation_input, values);
    l.x_gpu = twin_of(l.x, values);
    l.x_norm_gpu = twin_of(l.x_norm, values);
    // The index twin has no host copy to fill it: it is an empty int array of the output size.
    if (l.indexes) l.indexes_gpu = cuda_make_int_array(values);
    // Masks of this kind cover the input, so they are sized by inputs rather than outputs. The
    // drop scale holds one value per image.
    if (kind.masks == MASKS_PER_INPUT) {
        l.rand_gpu = twin_of(l.rand, (size_t)l.inputs * l.batch);
        l.drop_blocks_scale_gpu = cuda_make_array(nullptr, l.batch);
    }
    // Eight floats per image, with no host copy to fill them.
    if (kind.masks == MASKS_PER_IMAGE) l.rand_gpu = cuda_make_array(nullptr, (size_t)l.batch * 8);
    // Only pointers are copied and nothing is allocated. The m/v twins and the per-channel twins
    // other than those listed are not made for a sharing layer.
    if (l.share_layer) {
        // Parameters stay the owner's, on the device too.
        const layer &o = *l.share_layer;
        l.weights_gpu = o.weights_gpu, l.weight_updates_gpu = o.weight_updates_gpu;
        l.biases_gpu = o.biases_gpu, l.bias_updates_gpu = o.bias_updates_gpu;
        l.scales_gpu = o.scales_gpu, l.scale_updates_gpu = o.scale_updates_gpu;
        l.rolling_mean_gpu = o.rolling_mean_gpu, l.rolling_variance_gpu = o.rolling_variance_gpu;
        return;
    }
    l.weights_gpu = twin_of(l.weights, l.nweights);
    l.weight_updates_gpu = twin_of(l.weight_updates, l.nweights);
    l.m_gpu = twin_of(l.m, l.nweights);
    l.v_gpu = twin_of(l.v, l.nweights);
    // Pairs of a host array and its device twin, all of per-channel length. An absent host array,
    // or a count of 0, leaves the twin null.
    float *layer::*const per_channel[][2] = {
        {&layer::biases, &layer::biases_gpu},           {&layer::bias_updates, &layer::bias_updates_gpu},
        {&layer::scales, &layer::scales_gpu},           {&layer::scale_updates, &layer::scale_updates_gpu},
        {&layer::rolling_mean, &layer::rolling_mean_gpu}, {&layer::rolling_variance, &layer::rolling_variance_gpu},
        {&layer::mean, &layer::mean_gpu},               {&layer::variance, &layer::variance_gpu},
        {&layer::mean_delta, &layer::mean_delta_gpu},   {&layer::variance_delta, &layer::variance_delta_gpu},
        {&layer::bias_m, &layer::bias_m_gpu},           {&layer::bias_v, &layer::bias_v_gpu},
        {&layer::scale_m, &layer::scale_m_gpu},         {&layer::scale_v, &layer::scale_v_gpu},
    };
    for (auto &pair : per_channel) l.*pair[1] = twin_of(l.*pair[0], channels);
}

void make_step_twins(layer &l)
{
    // The activation twins hold every step, the descriptors describe one.
    const int batch = l.batch;
    // For example, batch 2 with 4 steps gives twins for 8 images. The batch is restored before
    // make_device, so the descriptors are built for 2 images. A steps value of 0 counts as 1.
    l.batch *= std::max(l.steps, 1);
    make_array_twins(l);
    l.batch = batch;
    if (const layer_device_fn make_device = kind_of(l.type).make_device) make_device(l);
}

void resize_device_twins(layer &l, const network &net)
{
    const layer_kind &kind = kind_of(l.type);
    if (kind.borrows_buffers) {
        // Only the input-sized mask depends on the new input size, so it is the only twin remade
        // here.
        if (kind.masks == MASKS_PER_INPUT && l.rand_gpu) {
            cuda_free(l.rand_gpu);
            l.rand_gpu = twin_of(l.rand, (size_t)l.inputs * l.batch);
        }
        return;
    }
    const size_t values = (size_t)l.outputs * l.batch;
    // Buffers of the page-locked pool are never released one by one.
    const bool pooled_outputs = l.optimized_memory >= 2 && l.train;
    // Only twins that already exist are renewed. A pooled twin is taken fresh from the pool and
    // the old one is not freed. Any other twin is freed and remade from the host array, which
    // holds the new size.
    auto renew = [&](float *&twin, const float *host, bool pooled) {
        if (!twin) return;
        if (!pooled) cuda_free(twin);
        twin = pooled ? cuda_make_array_pinned_preallocated(values) : cuda_make_array((float *)host, values);
    };
    renew(l.output_gpu, l.output, pooled_outputs);
    renew(l.activation_input_gpu, l.activation_input, pooled_outputs);
    renew(l.x_gpu, l.x, pooled_outputs);
    // x_norm is never pooled: apply_memory_saving moves only output, activation_input and x into
    // the pool.
    renew(l.x_norm_gpu, l.x_norm, false);
    // The shared delta buffer is sized by share_delta_buffers, not here. A kept delta comes from
    // the pool only at level 3 or above while training.
    if (l.delta_gpu && l.delta_gpu != net.global_delta_gpu)
        renew(l.delta_gpu, l.delta, l.optimized_memory >= 3 && l.keep_delta_gpu && l.train);
    if (l.indexes_gpu) {
        cuda_free(l.indexes_gpu);
        l.indexes_gpu = cuda_make_int_array(values);
    }
    if (kind.resize_device) kind.resize_device(l);
}

// The parameter arrays that travel between host and device, with their lengths.
template <typename Fn> static void for_each_parameter(const layer &l, Fn fn)
{
    // Parameters keep their length across a resize, so only channel_count and nweights size them.
    // Update arrays travel only while training; the m/v arrays always travel when both copies
    // exist.
    const size_t channels = channel_count(l);
    fn(l.weights, l.weights_gpu, (size_t)l.nweights);
    fn(l.biases, l.biases_gpu, channels);
    fn(l.scales, l.scales_gpu, channels);
    fn(l.rolling_mean, l.rolling_mean_gpu, channels);
    fn(l.rolling_variance, l.rolling_variance_gpu, channels);
    if (l.train) {
        fn(l.weight_updates, l.weight_updates_gpu, (size_t)l.nweights);
        fn(l.bias_updates, l.bias_updates_gpu, channels);
        fn(l.scale_updates, l.scale_updates_gpu, channels);
    }
    fn(l.m, l.m_gpu, (size_t)l.nweights);
    fn(l.v, l.v_gpu, (size_t)l.nweights);
}

void push_layer_parameters(layer l)
{
    for_each_parameter(l, [](float *host, float *device, size_t n) {
        if (host && device && n) cuda_push_array(device, host, n);
    });
    CHECK_CUDA(cudaPeekAtLastError());
}

// The pulls are asynchronous, so the stream is drained before the host reads the values.
// winograd_weights_changed follows because the host weights may now differ.
void pull_layer_parameters(layer l)
{
    for_each_parameter(l, [](float *host, float *device, size_t n) {
        if (host && device && n) cuda_pull_array_async(device, host, n);
    });
    CHECK_CUDA(cudaPeekAtLastError());
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
    winograd_weights_changed();
}

void release_mask_twins(const layer &l)
{
    for (float *p : {l.rand_gpu, l.drop_blocks_scale_gpu})
        if (p) cuda_free(p);
}

void release_device_twins(const layer &l, bool owns_parameters)
{
    // Buffers of the memory-saving pools belong to the pools, not to the layer.
    if (l.optimized_memory < 2) {
        if (l.output_gpu) cuda_free(l.output_gpu);
        if (l.activation_input_gpu) cuda_free(l.activation_input_gpu);
        if (l.x_gpu) cuda_free(l.x_gpu);
    }
    // A delta is freed at level 0, or when it is kept at levels 1–2. At level 1 or above a delta
    // that is not kept is the network's shared buffer, and a kept delta at level 3 or above comes
    // from the pool.
    if (l.delta_gpu && (l.optimized_memory == 0 || (l.keep_delta_gpu && l.optimized_memory < 3)))
        cuda_free(l.delta_gpu);
    if (l.x_norm_gpu) cuda_free(l.x_norm_gpu);
    if (l.indexes_gpu) cuda_free(l.indexes_gpu);
    release_mask_twins(l);
    // A layer that shares parameters holds its owner's pointers, so it must not free them.
    if (!owns_parameters) return;
    float *const owned[] = {l.weights_gpu,        l.weight_updates_gpu, l.biases_gpu,       l.bias_updates_gpu,
                            l.scales_gpu,         l.scale_updates_gpu,  l.mean_gpu,         l.variance_gpu,
                            l.rolling_mean_gpu,   l.rolling_variance_gpu, l.m_gpu,          l.v_gpu,
                            l.bias_m_gpu,         l.bias_v_gpu,         l.scale_m_gpu,      l.scale_v_gpu,
                            l.mean_delta_gpu,     l.variance_delta_gpu, l.binary_weights_gpu, l.binary_input_gpu,
                            l.mean_arr_gpu,       l.weights_gpu16,      l.weight_updates_gpu16, l.weight_deform_gpu,
                            l.loss_gpu};
    for (float *p : owned)
        if (p) cuda_free(p);
    // These are the shortcut's device tables of input sizes, outputs and deltas.
    if (l.input_sizes_gpu) cuda_free(l.input_sizes_gpu);
    for (float **table : {l.layers_output_gpu, l.layers_delta_gpu})
        if (table) cuda_free(table);
}

// The kept delta is an ordinary device array filled from the host delta, with one slot per output
// value of the batch.
void make_kept_delta_twin(layer &l) { l.delta_gpu = cuda_make_array(l.delta, (size_t)l.batch * l.outputs); }

void release_layer_descriptors(layer &l) { release_layer_cudnn(l); }

void release_page_locked(float *p) { cuda_free_host(p); }
#endif
