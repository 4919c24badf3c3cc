// The shortcut layer: a (weighted) sum of its input and earlier layers' outputs, then the
// activation. The earlier layers' arrays are reached through pointer arrays captured at build
// time and refreshed whenever those layers may have moved them.
#include "layers/shortcut_layer.h"

#include "cpu/activation_functions.h"
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "layers/route_layer.h"
#include "cpu/thread_pool.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// "per_feature" and "per_layer" map to the same type. An unknown name is reported through
// fatal_message.
static int weights_type_from_string(const char *s)
{
    if (!strcmp(s, "none")) return 0;
    if (!strcmp(s, "per_feature") || !strcmp(s, "per_layer")) return 1;
    if (!strcmp(s, "per_channel")) return 2;
    fatal_message(stdout, 0, "Error: Incorrect weights_type = %s \n Use one of: none, per_feature, per_channel \n", s);
}

// "relu" and "avg_relu" both select ReLU normalisation. Any other unknown name is reported through
// fatal_message.
static WEIGHTS_NORMALIZATION_T weights_normalization_from_string(const char *s)
{
    if (!strcmp(s, "none")) return NO_NORMALIZATION;
    if (!strcmp(s, "relu") || !strcmp(s, "avg_relu")) return RELU_NORMALIZATION;
    if (!strcmp(s, "softmax")) return SOFTMAX_NORMALIZATION;
    fatal_message(stdout, 0, "Error: Incorrect weights_normalization = %s \n Use one of: none, relu, softmax \n", s);
}

// The pointers to the earlier layers' output and delta are taken as they are now. The device
// tables are left null here. An input whose size differs from this layer's is accepted, and its
// shape is only printed.
layer parse_shortcut(list *options, size_params params, network net)
{
    const ACTIVATION activation = activation_from_string(option_find_str(options, "activation", "linear"));
    const int weights_type = weights_type_from_string(option_find_str_quiet(options, "weights_type", "none"));
    const WEIGHTS_NORMALIZATION_T weights_normalization =
        weights_normalization_from_string(option_find_str_quiet(options, "weights_normalization", "none"));
    const char *text = option_find(options, "from");
    if (!text) quillon_error("Route Layer must specify input layers: from = ...");

    int n = 0;
    int *input_layers = read_layer_indexes(text, params, "[shortcut]", &n);
    int *input_sizes = (int *)xcalloc(n, sizeof(int));
    // These arrays hold pointers into the earlier layers' own buffers, not copies of their values.
    float **layers_output = (float **)xcalloc(n, sizeof(float *));
    float **layers_delta = (float **)xcalloc(n, sizeof(float *));
    for (int i = 0; i < n; ++i) {
        const layer &from = net.layers[input_layers[i]];
        input_sizes[i] = from.outputs;
        layers_output[i] = from.output;
        layers_delta[i] = from.delta;
    }
    layer l = make_shortcut_layer(params.batch, n, input_layers, input_sizes, params.w, params.h, params.c,
                                  layers_output, layers_delta, nullptr, nullptr, weights_type, weights_normalization,
                                  activation, params.train);
    layer_under_construction guard(l);
    for (int i = 0; i < n; ++i) {
        const layer &from = net.layers[input_layers[i]];
        if (from.outputs != l.outputs)
            info_print(stderr, " (%4d x%4d x%4d) + (%4d x%4d x%4d) \n", l.w, l.h, l.c, from.out_w, from.out_h,
                       from.out_c);
    }
    return l;
}

// The weights are one per input plus one for this layer's own input, or that many per channel.
// Each weight starts at 1, so an untrained layer gives a plain sum. Gradient arrays exist only
// when training. l.index is set to the first input.
layer make_shortcut_layer(int batch, int n, int *input_layers, int *input_sizes, int w, int h, int c,
                          float **layers_output, float **layers_delta, float **layers_output_gpu,
                          float **layers_delta_gpu, int weights_type, WEIGHTS_NORMALIZATION_T weights_normalization,
                          ACTIVATION activation, int train)
{
    info_print(stderr, "Shortcut Layer: ");
    for (int i = 0; i < n; ++i) info_print(stderr, "%d, ", input_layers[i]);
    layer l = {};
    layer_under_construction guard(l);
    l.train = train;
    l.type = SHORTCUT;
    l.batch = batch;
    l.activation = activation;
    l.n = n;
    l.input_layers = input_layers;
    l.input_sizes = input_sizes;
    l.layers_output = layers_output;
    l.layers_delta = layers_delta;
    l.layers_output_gpu = layers_output_gpu;
    l.layers_delta_gpu = layers_delta_gpu;
    l.weights_type = weights_type;
    l.weights_normalization = weights_normalization;
    l.learning_rate_scale = 1;
    l.index = input_layers[0];
    l.w = l.out_w = w;
    l.h = l.out_h = h;
    l.c = l.out_c = c;
    l.outputs = l.inputs = w * h * c;

    // For example, with n = 2 and c = 64, per input gives 3 weights and per channel gives 3*64 =
    // 192.
    if (weights_type == 1) l.nweights = n + 1;
    else if (weights_type == 2) l.nweights = (n + 1) * c;
    if (l.nweights > 0) {
        l.weights = (float *)xcalloc(l.nweights, sizeof(float));
        for (int i = 0; i < l.nweights; ++i) l.weights[i] = 1;
        if (train) l.weight_updates = (float *)xcalloc(l.nweights, sizeof(float));
    }

    const size_t count = (size_t)l.outputs * batch;
    if (train) l.delta = (float *)xcalloc(count, sizeof(float));
    l.output = (float *)xcalloc(count, sizeof(float));
    // SWISH and MISH keep the values before the activation, because their gradients are computed
    // from them.
    if (activation == SWISH || activation == MISH) l.activation_input = (float *)xcalloc(count, sizeof(float));
    assign_kind_operations(l);

    // For example, a 52x52x128 output with one input gives 346112 / 1e9 ≈ 0.00035 BF, and double
    // that when weighted.
    l.bflops = (float)((double)l.out_w * l.out_h * l.out_c * l.n / 1000000000.);
    if (l.weights_type) l.bflops *= 2;
    info_print(stderr, " wt = %d, wn = %d, outputs:%4d x%4d x%4d %5.3f BF\n", l.weights_type,
               (int)l.weights_normalization, l.out_w, l.out_h, l.out_c, l.bflops);
    return l;
}

// The earlier layers may have reallocated (resize) or gained (frozen layers) their arrays since
// this layer captured them.
static void refresh_inputs(const layer &l, const layer *layers)
{
    for (int i = 0; i < l.n; ++i) {
        const layer &from = layers[l.input_layers[i]];
        l.input_sizes[i] = from.outputs;
        l.layers_output[i] = from.output;
        l.layers_delta[i] = from.delta;
    }
}

// The output sizes come from w, h and the fixed channel count. delta is reallocated only when
// training. refresh_inputs then reads the input layers' current arrays and sizes, so those layers
// should already have their new sizes.
void resize_shortcut_layer(layer *l, int w, int h, network *net)
{
    l->w = l->out_w = w;
    l->h = l->out_h = h;
    l->outputs = l->inputs = w * h * l->out_c;
    const size_t count = (size_t)l->outputs * l->batch;
    if (l->train) l->delta = (float *)xrealloc(l->delta, count * sizeof(float));
    l->output = (float *)xrealloc(l->output, count * sizeof(float));
    refresh_inputs(*l, net->layers);
    if (l->activation == SWISH || l->activation == MISH)
        l->activation_input = (float *)xrealloc(l->activation_input, count * sizeof(float));
}

void forward_shortcut_layer(layer l, network_state state)
{
    // The pointers are refreshed on every pass, because an earlier layer's arrays can move between
    // passes.
    refresh_inputs(l, state.net.layers);
    const int count = l.outputs * l.batch;
    // The plain sum reads the other layer at this layer's size, so it needs the sizes to agree; the
    // general routine gives the same sum otherwise.
    if (l.nweights == 0 && l.n == 1 && l.input_sizes[0] == l.outputs) {
        const float *from = l.layers_output[0];
        // parallel_elements hands out index ranges [b, e) of the whole batch, and each range is
        // summed on its own.
        parallel_elements(count, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) l.output[i] = state.input[i] + from[i];
        });
    } else {
        shortcut_multilayer_cpu(count, l.outputs, l.n, l.input_sizes, l.layers_output, l.output, state.input,
                                l.weights, l.nweights, l.weights_normalization);
    }
    // For SWISH and MISH, the values before the activation are stored in activation_input, and the
    // output is overwritten in place.
    if (l.activation == SWISH) activate_array_swish(l.output, count, l.activation_input, l.output);
    else if (l.activation == MISH) activate_array_mish(l.output, count, l.activation_input, l.output);
    else activate_array_cpu_custom(l.output, count, l.activation);
}

void backward_shortcut_layer(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    if (l.activation == SWISH) gradient_array_swish(l.output, count, l.activation_input, l.delta);
    else if (l.activation == MISH) gradient_array_mish(count, l.activation_input, l.delta);
    else gradient_array(l.output, count, l.activation, l.delta);
    // Without a previous delta there is nowhere to send the gradient, and the weights get no
    // update from this pass.
    if (!state.delta) return;
    refresh_inputs(l, state.net.layers);
    // The routine receives every input's delta array, so a single input without one ends the pass
    // here.
    for (int i = 0; i < l.n; ++i)
        if (!l.layers_delta[i]) return;
    backward_shortcut_multilayer_cpu(count, l.outputs, l.n, l.input_sizes, l.layers_delta, state.delta, l.delta,
                                     l.weights, l.weight_updates, l.nweights, state.input, l.layers_output,
                                     l.weights_normalization);
}

void update_shortcut_layer(layer l, int batch, float learning_rate, float momentum, float decay)
{
    // An unweighted layer, or one built without training (no weight_updates), has nothing to
    // update.
    if (l.nweights <= 0 || !l.weight_updates) return;
    decayed_momentum_step(l.nweights, scaled_step_rate(l, learning_rate, batch), momentum, decay, batch, l.weights,
                          l.weight_updates);
}

void list_shortcut_parameters(const layer &l, parameter_array_list &out)
{
    if (l.nweights > 0)
        add_trained_array(out, l.weights, l.weight_updates, l.weights_gpu, l.weight_updates_gpu, (size_t)l.nweights);
}

void load_shortcut_weights(layer l, FILE *fp)
{
    // An unweighted layer reads nothing, which leaves the file position where the next layer's
    // weights begin.
    if (l.nweights > 0) read_weights_array(l.weights, l.nweights, fp, "l.weights", l.index);
}

void save_shortcut_weights(layer l, FILE *fp)
{
    if (l.nweights <= 0) return;
    // The weights are also printed to stdout before they are written.
    for (int i = 0; i < l.nweights; ++i) info_print(stdout, " %f, ", l.weights[i]);
    info_print(stdout, " l.nweights = %d \n\n", l.nweights);
    write_weights_array(l.weights, l.nweights, fp);
}

void free_shortcut_arrays(layer *l)
{
    // Only the pointer arrays are freed. The buffers they point to belong to the input layers.
    free(l->input_sizes);
    free(l->layers_output);
    free(l->layers_delta);
    l->input_sizes = nullptr;
    l->layers_output = nullptr;
    l->layers_delta = nullptr;
}

// The weights form n+1 blocks of layer_step entries. The weight of input k for entry i is at
// k*layer_step + i. For example, with n = 1 and 3 channels, channel 1 uses weights 1 and 4.
// Normalisation is then switched off, so the stored values are used as they are.
void normalise_shortcut_weights(layer &l, int index)
{
    if (l.nweights > 0) {
        for (int k = 0; k < l.nweights; ++k) info_print(stdout, " w = %f,", l.weights[k]);
        info_print(stdout, " l->nweights = %d, j = %d \n", l.nweights, index);
    }
    const int inputs = l.n + 1;
    const int layer_step = l.nweights / inputs;
    for (int i = 0; i < layer_step; ++i) {
        float *w = l.weights + i;
        if (l.weights_normalization == RELU_NORMALIZATION) {
            float sum = .0001f;
            // Each weight is raised to at least .001 before dividing. For example, 2 and -1 become
            // 2/2.0011 ≈ 0.9994 and .001/2.0011 ≈ 0.0005.
            for (int k = 0; k < inputs; ++k) sum += std::max(w[k * layer_step], .001f);
            for (int k = 0; k < inputs; ++k) w[k * layer_step] = std::max(w[k * layer_step], .001f) / sum;
        } else if (l.weights_normalization == SOFTMAX_NORMALIZATION) {
            // The start is the lowest finite float, so the first weight replaces it. Subtracting
            // the maximum keeps expf from overflowing.
            float m = -3.4028235e38f;
            for (int k = 0; k < inputs; ++k) m = std::max(m, w[k * layer_step]);
            float sum = .0001f;
            for (int k = 0; k < inputs; ++k) sum += expf(w[k * layer_step] - m);
            for (int k = 0; k < inputs; ++k) w[k * layer_step] = expf(w[k * layer_step] - m) / sum;
        }
    }
    l.weights_normalization = NO_NORMALIZATION;
}

// The one-input sum of another size reads its input's size and place from the device tables on the
// host side of the launch.
bool shortcut_hands_work_to_host(const layer &l, const network &net)
{
    // This matches the case where forward_shortcut_layer skips its fast sum because the single
    // input's size differs.
    return l.nweights == 0 && l.n == 1 && net.layers[l.input_layers[0]].outputs != l.outputs;
}
