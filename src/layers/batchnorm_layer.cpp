// Batch normalisation on the CPU. The same forward and backward steps serve the stand-alone
// [batchnorm] layer and convolutional layers with batch_normalize set (on their own output).
#include "layers/batchnorm_layer.h"

#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

layer parse_batchnorm(list *options, size_params params)
{
    return make_batchnorm_layer(params.batch, params.w, params.h, params.c, params.train);
}

// Scales start at 1 and biases at 0, so a fresh layer passes its normalised values through
// unchanged; x and x_norm keep the values before and after normalisation for the backward pass.
layer make_batchnorm_layer(int batch, int w, int h, int c, int train)
{
    info_print(stderr, "Batch Normalization Layer: %d x %d x %d image\n", w, h, c);
    layer l = {};
    layer_under_construction guard(l);
    l.type = BATCHNORM;
    l.batch = batch;
    l.train = train;
    l.h = l.out_h = h;
    l.w = l.out_w = w;
    l.c = l.out_c = c;
    l.inputs = l.outputs = h * w * c;
    l.learning_rate_scale = 1;

    l.output = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));
    l.delta = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));
    l.x = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));
    l.x_norm = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));

    l.biases = (float *)xcalloc(c, sizeof(float));
    l.bias_updates = (float *)xcalloc(c, sizeof(float));
    l.scales = (float *)xcalloc(c, sizeof(float));
    l.scale_updates = (float *)xcalloc(c, sizeof(float));
    for (int i = 0; i < c; ++i) l.scales[i] = 1;
    l.mean = (float *)xcalloc(c, sizeof(float));
    l.variance = (float *)xcalloc(c, sizeof(float));
    l.mean_delta = (float *)xcalloc(c, sizeof(float));
    l.variance_delta = (float *)xcalloc(c, sizeof(float));
    l.rolling_mean = (float *)xcalloc(c, sizeof(float));
    l.rolling_variance = (float *)xcalloc(c, sizeof(float));

    assign_kind_operations(l);
    return l;
}

// A connected layer normalises each of its outputs as a channel of one position.
void view_outputs_as_channels(layer &l)
{
    if (!outputs_form_one_image(l.type)) return;
    // With 256 outputs this becomes 256 channels of one position each, so the per-channel
    // statistics become per-output statistics.
    l.out_c = l.outputs;
    l.out_h = l.out_w = 1;
}

void forward_batchnorm_layer(layer l, network_state state)
{
    // The stand-alone layer first copies its input; a convolutional layer already holds its own
    // result in output and is normalised in place.
    if (l.type == BATCHNORM) copy_cpu(l.outputs * l.batch, state.input, l.output);
    // Forward works on its own copy of the layer, so this reshaping lasts only for this call.
    view_outputs_as_channels(l);
    const int spatial = l.out_h * l.out_w;
    // The batch statistics need the training arrays; a layer frozen below stopbackward has none
    // and normalises with its running averages even in a training pass.
    if (state.train && l.x) {
        // Mean and variance are taken per channel over all images of the batch and all positions.
        mean_cpu(l.output, l.batch, l.out_c, spatial, l.mean);
        variance_cpu(l.output, l.mean, l.batch, l.out_c, spatial, l.variance);

        // Running statistics move as 0.9 · old + 0.1 · batch: from 0 with a batch mean of 2, the
        // running mean becomes 0.2.
        scal_cpu(l.out_c, .9f, l.rolling_mean, 1);
        axpy_cpu(l.out_c, .1f, l.mean, 1, l.rolling_mean, 1);
        scal_cpu(l.out_c, .9f, l.rolling_variance, 1);
        axpy_cpu(l.out_c, .1f, l.variance, 1, l.rolling_variance, 1);

        // The backward pass needs both the raw values (x) and the normalised ones (x_norm) of this
        // training pass.
        copy_cpu(l.outputs * l.batch, l.output, l.x);
        normalize_cpu(l.output, l.mean, l.variance, l.batch, l.out_c, spatial);
        copy_cpu(l.outputs * l.batch, l.output, l.x_norm);
    } else {
        // Outside training, and for layers without the training arrays, the running averages
        // replace the batch statistics.
        normalize_cpu(l.output, l.rolling_mean, l.rolling_variance, l.batch, l.out_c, spatial);
    }
    // Each channel ends as scales · normalised + biases.
    scale_bias(l.output, l.scales, l.batch, l.out_c, spatial);
    add_bias(l.output, l.biases, l.batch, l.out_c, spatial);
}

void backward_batchnorm_layer(layer l, network_state state)
{
    const int spatial = l.out_h * l.out_w;
    // The shift's gradient is the plain sum of the incoming delta; forming it here lets a
    // CPU-only build learn the biases of normalised layers as the device path does.
    backward_bias(l.bias_updates, l.delta, l.batch, l.out_c, spatial);
    backward_scale_cpu(l.x_norm, l.delta, l.batch, l.out_c, spatial, l.scale_updates);
    scale_bias(l.delta, l.scales, l.batch, l.out_c, spatial);

    // These three steps carry delta back through the normalisation with the mean and variance of
    // the last training forward pass, so they need that pass and the x array.
    mean_delta_cpu(l.delta, l.variance, l.batch, l.out_c, spatial, l.mean_delta);
    variance_delta_cpu(l.x, l.delta, l.mean, l.variance, l.batch, l.out_c, spatial, l.variance_delta);
    normalize_delta_cpu(l.x, l.mean, l.variance, l.mean_delta, l.variance_delta, l.batch, l.out_c, spatial, l.delta);
    // Only the stand-alone layer writes its delta over the previous layer's; a convolutional layer
    // keeps the result in l.delta for the rest of its own backward pass.
    if (l.type == BATCHNORM && state.delta) copy_cpu(l.outputs * l.batch, l.delta, state.delta);
}

void update_batchnorm_layer(layer l, int batch, float learning_rate, float momentum, float decay)
{
    // The biases and scales, c values each, both take a momentum step at the rate that
    // scaled_step_rate derives.
    const float rate = scaled_step_rate(l, learning_rate, batch);
    momentum_step(l.c, rate, momentum, l.biases, l.bias_updates);
    momentum_step(l.c, rate, momentum, l.scales, l.scale_updates);
}

void list_batchnorm_parameters(const layer &l, parameter_array_list &out)
{
    // Biases and scales are registered as trained arrays and the running mean and variance as
    // statistics, each c values long.
    add_trained_array(out, l.biases, l.bias_updates, l.biases_gpu, l.bias_updates_gpu, (size_t)l.c);
    add_trained_array(out, l.scales, l.scale_updates, l.scales_gpu, l.scale_updates_gpu, (size_t)l.c);
    add_running_statistics(out, l, (size_t)l.c);
}

// The channel count does not change, so the per-channel arrays keep their size; only the arrays of
// batch · outputs values are reallocated, and the device arrays only when cudnn is set.
void resize_batchnorm_layer(layer *l, int w, int h)
{
    l->w = l->out_w = w;
    l->h = l->out_h = h;
    l->inputs = l->outputs = w * h * l->c;
    const size_t bytes = (size_t)l->batch * l->outputs * sizeof(float);
    l->output = (float *)xrealloc(l->output, bytes);
    l->delta = (float *)xrealloc(l->delta, bytes);
    l->x = (float *)xrealloc(l->x, bytes);
    l->x_norm = (float *)xrealloc(l->x_norm, bytes);
    if (l->cudnn) resize_batchnorm_device(l);
}

size_t batchnorm_workspace_now(const layer &l)
{
    // The const_cast allows follow_batchnorm_batch to re-set the layer's device descriptors; no
    // workspace is needed either way.
    if (l.cudnn) follow_batchnorm_batch(const_cast<layer &>(l));
    return 0;
}

void load_batchnorm_weights(layer l, FILE *fp)
{
    // The order is biases, scales, running mean, running variance, as the save writes them; a
    // short read stops, and the arrays not yet read keep their values.
    if (fread(l.biases, sizeof(float), l.c, fp) != (size_t)l.c) return;
    if (fread(l.scales, sizeof(float), l.c, fp) != (size_t)l.c) return;
    if (fread(l.rolling_mean, sizeof(float), l.c, fp) != (size_t)l.c) return;
    if (fread(l.rolling_variance, sizeof(float), l.c, fp) != (size_t)l.c) return;
}

void save_batchnorm_weights(layer l, FILE *fp)
{
    // This order must stay the same as in load_batchnorm_weights.
    fwrite(l.biases, sizeof(float), l.c, fp);
    fwrite(l.scales, sizeof(float), l.c, fp);
    fwrite(l.rolling_mean, sizeof(float), l.c, fp);
    fwrite(l.rolling_variance, sizeof(float), l.c, fp);
}

