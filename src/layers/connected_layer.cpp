// The fully connected layer on the CPU: output = activation(input · weightsᵀ + biases), with
// batch normalisation between the product and the biases when enabled.
#include "layers/connected_layer.h"

#include "cpu/activation_functions.h"
#include "cpu/gemm.h"
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <cmath>

namespace {

// Running averages move more slowly here than in the convolutional layer.
constexpr float rolling_keep = 0.95f;
// keep + take = 1, so the running statistics move as 0.95 · old + 0.05 · batch.
constexpr float rolling_take = 0.05f;

float *zeros(size_t n) { return (float *)xcalloc(n, sizeof(float)); }

} // namespace

layer parse_connected(list *options, size_params params)
{
    // Defaults: one output, logistic activation, no batch normalisation; each layer built here has
    // one step.
    const int output = option_find_int(options, "output", 1);
    const ACTIVATION activation = activation_from_string(option_find_str(options, "activation", "logistic"));
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    layer l = make_connected_layer(params.batch, 1, params.inputs, output, activation, batch_normalize);
    layer_under_construction guard(l);
    l.train = params.train;
    return l;
}

layer make_connected_layer(int batch, int steps, int inputs, int outputs, ACTIVATION activation, int batch_normalize)
{
    // The output count and the products that size the arrays are checked before anything is
    // allocated.
    checked_value("output", outputs, 1, max_layer_values);
    checked_product("the weights", {inputs, outputs});
    checked_product("the output of the batch", {batch, steps, outputs});
    layer l = {};
    layer_under_construction guard(l);
    l.type = CONNECTED;
    l.learning_rate_scale = 1;
    l.inputs = inputs;
    l.outputs = outputs;
    l.batch = batch;
    l.steps = steps;
    l.batch_normalize = batch_normalize;
    // The layer is described as a 1 x 1 image with inputs channels, mapped to outputs channels by
    // a 1 x 1 kernel with stride 1 and no padding.
    l.h = l.w = 1;
    l.c = inputs;
    l.out_h = l.out_w = 1;
    l.out_c = outputs;
    l.n = outputs;
    l.size = l.stride = l.stride_x = l.stride_y = 1;
    l.pad = 0;
    l.groups = 1;
    l.dilation = 1;
    l.activation = activation;
    l.nweights = inputs * outputs;

    // Output and delta hold batch · steps images; the forward and backward passes here use the
    // first batch of them.
    const size_t images = (size_t)batch * steps;
    l.output = zeros(images * outputs);
    l.delta = zeros(images * outputs);
    l.weight_updates = zeros((size_t)inputs * outputs);
    l.bias_updates = zeros(outputs);
    l.weights = zeros((size_t)inputs * outputs);
    l.biases = zeros(outputs);

    // Weights start uniform in ±sqrt(2 / inputs): with 512 inputs that is ±0.0625.
    const float scale = sqrtf(2.f / inputs);
    for (size_t i = 0; i < (size_t)inputs * outputs; ++i) l.weights[i] = random_uniform(-1, 1) * scale;

    // The normalisation arrays exist only when batch_normalize is set and stay null otherwise.
    if (batch_normalize) {
        l.scales = zeros(outputs);
        l.scale_updates = zeros(outputs);
        for (int i = 0; i < outputs; ++i) l.scales[i] = 1;
        l.mean = zeros(outputs);
        l.mean_delta = zeros(outputs);
        l.variance = zeros(outputs);
        l.variance_delta = zeros(outputs);
        l.rolling_mean = zeros(outputs);
        l.rolling_variance = zeros(outputs);
        l.x = zeros(images * outputs);
        l.x_norm = zeros(images * outputs);
    }

    assign_kind_operations(l);
    // Two operations per multiply-add: 1024 inputs and 1000 outputs give 0.002048 billion.
    l.bflops = (2.f * l.outputs * l.inputs) / 1000000000.f;
    info_print(stderr, "connected                            %4d  ->  %4d\n", inputs, outputs);
    return l;
}

void forward_connected_layer(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    // The output is cleared first because gemm_cpu is called with a beta of 1 and adds to what is
    // there.
    fill_cpu(count, 0, l.output, 1);
    // input (batch x inputs) times the transpose of weights, which holds one row of inputs values
    // per output, gives batch x outputs.
    gemm_cpu(0, 1, l.batch, l.outputs, l.inputs, 1, state.input, l.inputs, l.weights, l.inputs, 1, l.output,
             l.outputs);
    if (l.batch_normalize) {
        // The same steps as in the batch-norm layer, with each output treated as a channel of one
        // position.
        if (state.train) {
            mean_cpu(l.output, l.batch, l.outputs, 1, l.mean);
            variance_cpu(l.output, l.mean, l.batch, l.outputs, 1, l.variance);
            scal_cpu(l.outputs, rolling_keep, l.rolling_mean, 1);
            axpy_cpu(l.outputs, rolling_take, l.mean, 1, l.rolling_mean, 1);
            scal_cpu(l.outputs, rolling_keep, l.rolling_variance, 1);
            axpy_cpu(l.outputs, rolling_take, l.variance, 1, l.rolling_variance, 1);
            copy_cpu(count, l.output, l.x);
            normalize_cpu(l.output, l.mean, l.variance, l.batch, l.outputs, 1);
            copy_cpu(count, l.output, l.x_norm);
        } else {
            normalize_cpu(l.output, l.rolling_mean, l.rolling_variance, l.batch, l.outputs, 1);
        }
        // Only the normalised path scales the values; the biases are added in both cases, before
        // the activation.
        scale_bias(l.output, l.scales, l.batch, l.outputs, 1);
    }
    add_bias(l.output, l.biases, l.batch, l.outputs, 1);
    activate_array(l.output, count, l.activation);
}

void backward_connected_layer(layer l, network_state state)
{
    // delta is multiplied in place by the derivative of the activation, taken at the stored
    // output.
    gradient_array(l.output, l.outputs * l.batch, l.activation, l.delta);
    // The biases sit after the normalisation, so their gradient is summed before the normalisation
    // steps change delta.
    backward_bias(l.bias_updates, l.delta, l.batch, l.outputs, 1);
    if (l.batch_normalize) {
        // The scale gradient must use delta before it is multiplied by the scales on the next
        // line.
        backward_scale_cpu(l.x_norm, l.delta, l.batch, l.outputs, 1, l.scale_updates);
        scale_bias(l.delta, l.scales, l.batch, l.outputs, 1);
        mean_delta_cpu(l.delta, l.variance, l.batch, l.outputs, 1, l.mean_delta);
        variance_delta_cpu(l.x, l.delta, l.mean, l.variance, l.batch, l.outputs, 1, l.variance_delta);
        normalize_delta_cpu(l.x, l.mean, l.variance, l.mean_delta, l.variance_delta, l.batch, l.outputs, 1, l.delta);
    }
    // weight_updates += deltaᵀ · input (outputs x inputs); it adds to what is there, so the
    // gradients build up until the update.
    gemm_cpu(1, 0, l.outputs, l.inputs, l.batch, 1, l.delta, l.outputs, state.input, l.inputs, 1, l.weight_updates,
             l.inputs);
    // The previous layer's delta += delta · weights (batch x inputs); the first layer has none to
    // write.
    if (state.delta)
        gemm_cpu(0, 0, l.batch, l.inputs, l.outputs, 1, l.delta, l.outputs, l.weights, l.inputs, 1, state.delta,
                 l.inputs);
}

void update_connected_layer(layer l, int batch, float learning_rate, float momentum, float decay)
{
    // For a learning rate of 0.001 and a batch of 64 the rate is 1.5625e-5.
    const float rate = learning_rate / batch;
    momentum_step(l.outputs, rate, momentum, l.biases, l.bias_updates);
    if (l.batch_normalize) momentum_step(l.outputs, rate, momentum, l.scales, l.scale_updates);
    // Only the weights take a step with decay; the biases and scales move by plain momentum steps.
    decayed_momentum_step(l.inputs * l.outputs, rate, momentum, decay, batch, l.weights, l.weight_updates);
}

void list_connected_parameters(const layer &l, parameter_array_list &out)
{
    add_trained_array(out, l.weights, l.weight_updates, l.weights_gpu, l.weight_updates_gpu,
                      (size_t)l.inputs * l.outputs);
    add_trained_array(out, l.biases, l.bias_updates, l.biases_gpu, l.bias_updates_gpu, (size_t)l.outputs);
    if (l.batch_normalize) {
        add_trained_array(out, l.scales, l.scale_updates, l.scales_gpu, l.scale_updates_gpu, (size_t)l.outputs);
        add_running_statistics(out, l, (size_t)l.outputs);
    }
}

size_t connected_workspace_now(const layer &l)
{
    // With cudnn the device helper gives the size; otherwise the stored workspace size is
    // returned.
    if (l.cudnn) return connected_device_workspace(const_cast<layer &>(l));
    return l.workspace_size;
}

void load_connected_weights(layer l, FILE *fp, int transpose)
{
    // The order is biases, weights, then scales, running mean and running variance when the layer
    // normalises, as the save writes them.
    read_weights_array_quiet(l.biases, l.outputs, fp);
    read_weights_array_quiet(l.weights, (size_t)l.outputs * l.inputs, fp);
    // When the file's flag is set, the weights are transposed after reading, taking the array as
    // inputs x outputs.
    if (transpose) transpose_matrix(l.weights, l.inputs, l.outputs);
    // With dontloadscales set, the scales and running statistics keep their present values.
    if (l.batch_normalize && !l.dontloadscales) {
        read_weights_array_quiet(l.scales, l.outputs, fp);
        read_weights_array_quiet(l.rolling_mean, l.outputs, fp);
        read_weights_array_quiet(l.rolling_variance, l.outputs, fp);
    }
}

void save_connected_weights(layer l, FILE *fp)
{
    // This order must stay the same as in load_connected_weights.
    write_weights_array(l.biases, l.outputs, fp);
    write_weights_array(l.weights, (size_t)l.outputs * l.inputs, fp);
    if (l.batch_normalize) {
        write_weights_array(l.scales, l.outputs, fp);
        write_weights_array(l.rolling_mean, l.outputs, fp);
        write_weights_array(l.rolling_variance, l.outputs, fp);
    }
}

