// The locally connected layer on the CPU: the input is unfolded once per image, then every output
// position multiplies its own column by its own (n x c·size·size) filter bank.
#include "layers/local_layer.h"

#include "cpu/activation_functions.h"
#include "cpu/gemm.h"
#include "cpu/image_to_column.h"
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Output grid side. A nonzero pad is taken here as padding of size / 2. For example, in=13,
// size=3, stride=2, pad=1 gives (13-1)/2+1 = 7, and without pad (13-3)/2+1 = 6.
int local_out_size(int in, int size, int stride, int pad)
{
    return (pad ? in - 1 : in - size) / stride + 1;
}

// One bank of n x c·size·size weights per output location, counted in size_t. For example, a 7 x 7
// grid with c=3, n=16, size=3 gives 49·3·16·9 = 21168.
size_t weight_count(const layer &l)
{
    return (size_t)l.out_h * l.out_w * l.c * l.n * l.size * l.size;
}

} // namespace

layer make_local_layer(int batch, int h, int w, int c, int n, int size, int stride, int pad, ACTIVATION activation)
{
    layer l = {};
    layer_under_construction guard(l);
    l.type = LOCAL;
    l.h = h;
    l.w = w;
    l.c = c;
    l.n = n;
    l.batch = batch;
    l.stride = stride;
    l.size = size;
    l.pad = pad;
    l.activation = activation;
    // Checked before local_out_size divides by stride.
    if (size < 1 || stride < 1 || n < 1) quillon_error("Local layer needs filters, size and stride of at least 1");
    l.out_h = local_out_size(h, size, stride, pad);
    // The check below catches a pad that is not size / 2. For example, h=13, size=3, stride=2,
    // pad=2 gives 7 here but (13+4-3)/2+1 = 8 for the unfolding.
    l.out_w = local_out_size(w, size, stride, pad);
    // The unfolding pads by pad on each side; its grid must be the layer's output grid, or it would
    // write past the column buffer or leave part of it stale.
    if (l.out_h < 1 || l.out_w < 1 || (h + 2 * pad - size) / stride + 1 != l.out_h ||
        (w + 2 * pad - size) / stride + 1 != l.out_w) {
        // The numbers are printed before quillon_error, so the offending configuration is visible.
        fprintf(stderr, "Local layer: size %d, stride %d and pad %d do not fit a %d x %d input\n", size, stride, pad,
                h, w);
        quillon_error("Local layer geometry does not fit its input");
    }
    l.out_c = n;
    const int locations = l.out_h * l.out_w;
    l.outputs = locations * n;
    l.inputs = l.w * l.h * l.c;

    const size_t count = weight_count(l);
    // Every location's bank, as the device twins and parameter copies count them.
    l.nweights = (int)count;
    l.weights = (float *)xcalloc(count, sizeof(float));
    l.weight_updates = (float *)xcalloc(count, sizeof(float));
    // Biases are per output value, locations·n of them, not per filter, so every location and
    // filter has its own.
    l.biases = (float *)xcalloc(l.outputs, sizeof(float));
    l.bias_updates = (float *)xcalloc(l.outputs, sizeof(float));
    // Only the first location's bank starts random; the others start at zero.
    const float scale = sqrtf(2.f / (size * size * c));
    for (int i = 0; i < c * n * size * size; ++i) l.weights[i] = scale * random_uniform(-1, 1);

    // Holds one image's unfolding, k = c·size·size rows by `locations` columns, and is reused for
    // every image of the batch.
    l.col_image = (float *)xcalloc((size_t)locations * size * size * c, sizeof(float));
    l.output = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));
    l.delta = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));
    assign_kind_operations(l);
    info_print(stderr, "Local Layer: %d x %d x %d image, %d filters -> %d x %d x %d image\n", h, w, c, n, l.out_h,
               l.out_w, n);
    return l;
}

layer parse_local(list *options, size_params params)
{
    const int n = option_find_int(options, "filters", 1);
    const int size = option_find_int(options, "size", 1);
    const int stride = option_find_int(options, "stride", 1);
    const int pad = option_find_int(options, "pad", 0);
    // With no activation option the layer defaults to logistic.
    const ACTIVATION activation = activation_from_string(option_find_str(options, "activation", "logistic"));
    // The geometry needs a spatial input, so a flat previous output (zero h, w or c) is rejected
    // here.
    if (!(params.h && params.w && params.c)) quillon_error("Layer before local layer must output image.");
    checked_value("filters", n, 1, max_layer_values);
    checked_value("size", size, 1, max_layer_values);
    checked_value("pad", pad, 0, max_layer_values);
    // The larger padded side bounds the stride.
    const int padded = checked_product("the padded input", {std::max<int64_t>(params.h, params.w) + 2 * (int64_t)pad});
    // The unfolding adds the stride to positions inside the padded input.
    checked_value("stride", stride, 1, padded);
    // Each output location owns a bank of weights, so the counts grow with the output grid.
    const int64_t out_h = ((int64_t)params.h + 2 * pad - size) / stride + 1;
    const int64_t out_w = ((int64_t)params.w + 2 * pad - size) / stride + 1;
    // A grid smaller than one is left for make_local_layer's geometry check to reject, so the
    // products are only checked for a real grid.
    if (out_h >= 1 && out_w >= 1) {
        checked_product("the weights", {out_h, out_w, params.c, n, size, size});
        checked_product("the unfolded input", {out_h, out_w, params.c, size, size});
        checked_product("the output of the batch", {params.batch, out_h, out_w, n});
    }
    layer l = make_local_layer(params.batch, params.h, params.w, params.c, n, size, stride, pad, activation);
    layer_under_construction guard(l);
    l.train = params.train;
    return l;
}

void forward_local_layer(layer l, network_state state)
{
    const int locations = l.out_h * l.out_w;
    const int k = l.size * l.size * l.c;
    // Outputs start as the biases, and the products below add onto them with beta 1.
    for (int b = 0; b < l.batch; ++b) copy_cpu(l.outputs, l.biases, l.output + (size_t)b * l.outputs);
    for (int b = 0; b < l.batch; ++b) {
        im2col_cpu(state.input + (size_t)b * l.inputs, l.c, l.h, l.w, l.size, l.stride, l.pad, l.col_image);
        float *output = l.output + (size_t)b * l.outputs;
        for (int j = 0; j < locations; ++j)
            gemm_cpu(0, 0, l.n, 1, k, 1, l.weights + (size_t)j * k * l.n, k, l.col_image + j, locations, 1,
                     output + j, locations);
    }
    // The activation runs once over the whole batch after all products.
    activate_array(l.output, l.outputs * l.batch, l.activation);
}

void backward_local_layer(layer l, network_state state)
{
    const int locations = l.out_h * l.out_w;
    const int k = l.size * l.size * l.c;
    // The delta is scaled by the activation's derivative, taken from the activated output.
    gradient_array(l.output, l.outputs * l.batch, l.activation, l.delta);
    // Bias updates accumulate over the batch and across calls until update_local_layer applies
    // them.
    for (int b = 0; b < l.batch; ++b) axpy_cpu(l.outputs, 1, l.delta + (size_t)b * l.outputs, 1, l.bias_updates, 1);
    for (int b = 0; b < l.batch; ++b) {
        const float *input = state.input + (size_t)b * l.inputs;
        const float *delta = l.delta + (size_t)b * l.outputs;
        // The unfolding is rebuilt because forward left only the last image's columns, and the
        // input-delta step below overwrites it.
        im2col_cpu(input, l.c, l.h, l.w, l.size, l.stride, l.pad, l.col_image);
        for (int j = 0; j < locations; ++j)
            gemm_cpu(0, 1, l.n, k, 1, 1, delta + j, locations, l.col_image + j, locations, 1,
                     l.weight_updates + (size_t)j * k * l.n, k);
        // A null state.delta skips the input gradient.
        if (state.delta) {
            for (int j = 0; j < locations; ++j)
                gemm_cpu(1, 0, k, 1, l.n, 1, l.weights + (size_t)j * k * l.n, k, delta + j, locations, 0,
                         l.col_image + j, locations);
            // Folded back by adding: the input delta may already hold other layers' contributions.
            float *prev = state.delta + (size_t)b * l.inputs;
            const int out_w = l.out_w;
            // ch splits into channel, kernel row and kernel column. For example, size=3 and ch=14
            // give kw=2, kh=1, ci=1.
            for (int ch = 0; ch < k; ++ch) {
                const int kw = ch % l.size;
                const int kh = (ch / l.size) % l.size;
                const int ci = ch / l.size / l.size;
                for (int y = 0; y < l.out_h; ++y)
                    for (int x = 0; x < out_w; ++x) {
                        const int row = kh + y * l.stride - l.pad;
                        const int col = kw + x * l.stride - l.pad;
                        // Positions that fell in the padding carry no input gradient.
                        if (row < 0 || col < 0 || row >= l.h || col >= l.w) continue;
                        prev[(ci * l.h + row) * l.w + col] += l.col_image[(size_t)ch * locations + y * out_w + x];
                    }
            }
        }
    }
}

void update_local_layer(layer l, int batch, float learning_rate, float momentum, float decay)
{
    // Updates were summed over the batch, so the rate is divided by it.
    const float rate = learning_rate / batch;
    momentum_step(l.outputs, rate, momentum, l.biases, l.bias_updates);
    // The count covers every location's bank and is cast to int, as nweights is.
    decayed_momentum_step((int)weight_count(l), rate, momentum, decay, batch, l.weights, l.weight_updates);
}

void list_local_parameters(const layer &l, parameter_array_list &out)
{
    // Each host array is listed with its device twin and update buffer, sized by weight_count.
    add_trained_array(out, l.weights, l.weight_updates, l.weights_gpu, l.weight_updates_gpu, weight_count(l));
    add_trained_array(out, l.biases, l.bias_updates, l.biases_gpu, l.bias_updates_gpu, (size_t)l.outputs);
}

void load_local_weights(layer l, FILE *fp)
{
    // Biases come before weights, in the same order save_local_weights writes them.
    read_weights_array_quiet(l.biases, l.outputs, fp);
    read_weights_array_quiet(l.weights, weight_count(l), fp);
}

void save_local_weights(layer l, FILE *fp)
{
    write_weights_array(l.biases, l.outputs, fp);
    write_weights_array(l.weights, weight_count(l), fp);
}

void free_local_arrays(layer *l)
{
    free(l->col_image);
    // Nulling the pointer makes a repeated call free nothing, since free(nullptr) does nothing.
    l->col_image = nullptr;
}
