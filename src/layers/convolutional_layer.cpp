// The convolutional layer on the CPU: every input image group is unfolded into a column matrix
// in the network's shared workspace and multiplied by the group's filters; batch normalisation,
// the activation, assisted excitation and the anti-aliasing blur follow.
#include "layers/convolutional_layer.h"

#include "cpu/activation_functions.h"
#include "layers/batchnorm_layer.h"
#include "layers/maxpool_layer.h"
#include "cpu/convolution_direct.h"
#include "cpu/convolutional_layer_winograd.h"
#include "cpu/cpu_features.h"
#include "cpu/gemm.h"
#include "cpu/image_to_column.h"
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "cpu/thread_pool.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"
#include "cpu/x86/fast_paths.h"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int no_share_index = -1000000000;
// Multiply-adds per thread below which a convolution stays on one thread: two million take some
// tens of microseconds, well above a hand-over to a worker (bench_thread_pool).
constexpr double least_convolution_work = 1 << 21;
// Truth rows as the detection heads lay them out by default: 200 slots of 6 floats per image.
constexpr int assisted_excitation_max_boxes = 200;
constexpr int assisted_excitation_truth_size = 6;

bool keeps_activation_input(ACTIVATION a)
{
    return a == SWISH || a == MISH || a == HARD_MISH;
}

const char *layer_tag(const layer &l)
{
    if (l.xnor && l.use_bin_output) return "convXB";
    if (l.xnor) return "convX ";
    if (l.share_layer) return "convS ";
    if (l.assisted_excitation) return "convAE";
    return "conv  ";
}

void print_layer_row(const layer &l)
{
    info_print(stderr, "%s", layer_tag(l));
    if (l.groups < 2)
        info_print(stderr, "%5d      ", l.n);
    else
        info_print(stderr, "%5d/%4d ", l.n, l.groups);
    if (l.stride_x == l.stride_y) {
        if (l.dilation < 2)
            info_print(stderr, "%2d x%2d/%2d   ", l.size, l.size, l.stride_x);
        else
            info_print(stderr, "%2d x%2d/%2d(%1d)", l.size, l.size, l.stride_x, l.dilation);
    } else {
        info_print(stderr, "%2dx%2d/%2dx%2d ", l.size, l.size, l.stride_x, l.stride_y);
    }
    info_print(stderr, "%4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n", l.w, l.h, l.c, l.out_w, l.out_h, l.out_c, l.bflops);
}

// Bit-aligned row length of the packed XNOR input: always at least one spare 32-bit word.
int xnor_bit_align(int out_h, int out_w)
{
    const int positions = out_h * out_w;
    return positions - positions % 32 + 32;
}

void allocate_xnor_inputs(layer &l)
{
    const int total_batch = l.batch * l.steps;
    const int s = l.size * l.size * l.c;
    l.bit_align = xnor_bit_align(l.out_h, l.out_w);
    l.binary_input = (float *)xrealloc(l.binary_input, (size_t)total_batch * l.inputs * sizeof(float));
    l.bin_re_packed_input =
        (uint32_t *)xrealloc(l.bin_re_packed_input, ((size_t)(l.c / 32) * l.h * l.w + 1) * sizeof(uint32_t));
    const size_t t_bit_bytes = (size_t)l.bit_align * (s - s % 256 + 256) / 8;
    l.t_bit_input = (char *)xrealloc(l.t_bit_input, t_bit_bytes);
    memset(l.t_bit_input, 0, t_bit_bytes);
}

void activate_output(layer &l)
{
    const int count = l.outputs * l.batch;
    const int spatial = l.out_h * l.out_w;
    switch (l.activation) {
    case SWISH: activate_array_swish(l.output, count, l.activation_input, l.output); break;
    case MISH: activate_array_mish(l.output, count, l.activation_input, l.output); break;
    case HARD_MISH: activate_array_hard_mish(l.output, count, l.activation_input, l.output); break;
    case NORM_CHAN: activate_array_normalize_channels(l.output, count, l.out_c, spatial, l.output); break;
    case NORM_CHAN_SOFTMAX:
        activate_array_normalize_channels_softmax(l.output, count, l.out_c, spatial, l.output, 0);
        break;
    case NORM_CHAN_SOFTMAX_MAXVAL:
        activate_array_normalize_channels_softmax(l.output, count, l.out_c, spatial, l.output, 1);
        break;
    default: activate_array_cpu_custom(l.output, count, l.activation); break;
    }
}

void gradient_output(layer &l)
{
    const int count = l.outputs * l.batch;
    const int spatial = l.out_h * l.out_w;
    switch (l.activation) {
    case SWISH: gradient_array_swish(l.output, count, l.activation_input, l.delta); break;
    case MISH: gradient_array_mish(count, l.activation_input, l.delta); break;
    case HARD_MISH: gradient_array_hard_mish(count, l.activation_input, l.delta); break;
    case NORM_CHAN: gradient_array_normalize_channels(l.output, count, l.out_c, spatial, l.delta); break;
    case NORM_CHAN_SOFTMAX:
    case NORM_CHAN_SOFTMAX_MAXVAL:
        gradient_array_normalize_channels_softmax(l.output, count, l.out_c, spatial, l.delta);
        break;
    default: gradient_array(l.output, count, l.activation, l.delta); break;
    }
}

} // namespace

void set_blur_weights(layer &blur)
{
    static const float taps3[9] = {1 / 16.f, 1 / 8.f, 1 / 16.f, 1 / 8.f, 1 / 4.f, 1 / 8.f, 1 / 16.f, 1 / 8.f, 1 / 16.f};
    const int taps = blur.size * blur.size;
    for (int f = 0; f < blur.n; ++f) {
        for (int t = 0; t < taps; ++t) blur.weights[f * taps + t] = blur.size == 3 ? taps3[t] : 0.25f;
        blur.biases[f] = 0;
    }
}

int convolutional_out_size(int in, int size, int pad, int stride, int dilation)
{
    // The unfolding pads by pad * dilation and spans dilation * (size - 1) + 1 inputs; for an
    // undilated kernel this is (in + 2 pad - size) / stride + 1.
    return (in + 2 * pad * dilation - dilation * (size - 1) - 1) / stride + 1;
}

// Refuses shapes whose output would be empty or whose arrays (weights, output, unfolded input) would
// not be indexable; the sizes are computed in 64 bits.
static void check_convolution_shape(int64_t batch, int h, int w, int c, int n, int groups, int size, int stride_x,
                                    int stride_y, int dilation, int padding)
{
    checked_value("input height", h, 1, max_layer_values);
    checked_value("input width", w, 1, max_layer_values);
    checked_value("input channels", c, 1, max_layer_values);
    checked_value("filters", n, 1, max_layer_values);
    checked_value("groups", groups, 1, c);
    // Each group owns c / groups channels and n / groups filters; a remainder would be read past
    // the input or left unwritten.
    if (c % groups || n % groups)
        refuse_layer("%d channels and %d filters cannot be split into %d groups", c, n, groups);
    checked_value("size", size, 1, max_layer_values);
    checked_value("stride_x", stride_x, 1, max_layer_values);
    checked_value("stride_y", stride_y, 1, max_layer_values);
    checked_value("dilation", dilation, 1, max_layer_values);
    checked_value("padding", padding, 0, max_layer_values);
    const int64_t span = (int64_t)dilation * (size - 1) + 1, pad = 2 * (int64_t)padding * dilation;
    // The unfolding indexes the padded input and the kernel span with int, and steps from a position
    // inside it by the stride.
    checked_product("the kernel span", {span});
    checked_product("the padded input", {std::max<int64_t>(h, w) + pad});
    checked_product("the padded input and a stride", {std::max<int64_t>(h, w) + pad + std::max(stride_x, stride_y)});
    const int64_t out_h = (h + pad - span) / stride_y + 1, out_w = (w + pad - span) / stride_x + 1;
    if (out_h < 1 || out_w < 1 || out_h > max_layer_values || out_w > max_layer_values)
        refuse_layer("the output would be %lld x %lld", (long long)out_h, (long long)out_w);
    checked_product("the weights", {c / groups, n, size, size});
    checked_product("the output of the batch", {batch, out_h, out_w, n});
    checked_product("the unfolded input", {c / groups, out_h, out_w, size, size});
    checked_product("the input of the batch", {batch, h, w, c});
}

size_t get_convolutional_workspace_size(layer l)
{
    if (l.xnor) {
        const size_t re_packed = (size_t)l.c * l.bit_align * l.size * l.size;
        const size_t unpacked = (size_t)l.w * l.h * l.c;
        return (re_packed > unpacked ? re_packed : unpacked) * sizeof(float);
    }
    const size_t unfolded = (size_t)(l.c / l.groups) * l.out_h * l.out_w * l.size * l.size * sizeof(float);
    return std::max(unfolded, winograd_workspace_size(l));
}

layer parse_convolutional(list *options, size_params params)
{
    const int n = option_find_int(options, "filters", 1);
    const int groups = option_find_int_quiet(options, "groups", 1);
    const int size = option_find_int(options, "size", 1);
    int stride_x = option_find_int_quiet(options, "stride_x", -1);
    int stride_y = option_find_int_quiet(options, "stride_y", -1);
    if (stride_x < 1 || stride_y < 1) {
        const int stride = option_find_int(options, "stride", 1);
        if (stride_x < 1) stride_x = stride;
        if (stride_y < 1) stride_y = stride;
    } else {
        option_find_int_quiet(options, "stride", 1);
    }
    int dilation = option_find_int_quiet(options, "dilation", 1);
    const int antialiasing = option_find_int_quiet(options, "antialiasing", 0);
    if (size == 1) dilation = 1;
    const int pad = option_find_int_quiet(options, "pad", 0);
    int padding = option_find_int_quiet(options, "padding", 0);
    if (pad) padding = size / 2;

    const ACTIVATION activation = activation_from_string(option_find_str(options, "activation", "logistic"));
    const int assisted_excitation = (int)option_find_float_quiet(options, "assisted_excitation", 0);

    const int share_index = option_find_int_quiet(options, "share_index", no_share_index);
    layer *share_layer = nullptr;
    if (share_index != no_share_index) {
        const int target = share_index >= 0 ? share_index : params.index + share_index;
        // Only a layer already built can lend its weights.
        if (target < 0 || target >= params.index)
            quillon_error("share_index refers to a layer that is not before this [convolutional] layer");
        share_layer = &params.net.layers[target];
    }

    int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    if (option_find_int_quiet(options, "cbn", 0)) batch_normalize = 2;
    const int binary = option_find_int_quiet(options, "binary", 0);
    const int xnor = option_find_int_quiet(options, "xnor", 0);
    const int use_bin_output = option_find_int_quiet(options, "bin_output", 0);
    const int sway = option_find_int_quiet(options, "sway", 0);
    const int rotate = option_find_int_quiet(options, "rotate", 0);
    const int stretch = option_find_int_quiet(options, "stretch", 0);
    const int stretch_sway = option_find_int_quiet(options, "stretch_sway", 0);

    if (!params.h || !params.w || !params.c) quillon_error("Layer before convolutional layer must output image.");
    if (sway + rotate + stretch + stretch_sway >= 2) {
        fatal_message(stdout, 0, " Error: should be used only 1 param: sway=1, rotate=1 or stretch=1 in the [convolutional] layer \n");
    }
    const int deform = sway || rotate || stretch || stretch_sway;
    if (deform && size == 1) {
        fatal_message(stdout, 0, " Error: params (sway=1, rotate=1 or stretch=1) should be used only with size >=3 in the "
               "[convolutional] layer \n");
    }

    layer l = make_convolutional_layer(params.batch, 1, params.h, params.w, params.c, n, groups, size, stride_x,
                                       stride_y, dilation, padding, activation, batch_normalize, binary, xnor,
                                       params.net.adam, use_bin_output, params.index, antialiasing, share_layer,
                                       assisted_excitation, deform, params.train);
    layer_under_construction guard(l);
    l.flipped = option_find_int_quiet(options, "flipped", 0);
    l.dot = option_find_float_quiet(options, "dot", 0);
    l.sway = sway;
    l.rotate = rotate;
    l.stretch = stretch;
    l.stretch_sway = stretch_sway;
    l.angle = option_find_float_quiet(options, "angle", 15);
    l.grad_centr = option_find_int_quiet(options, "grad_centr", 0);
    l.reverse = option_find_float_quiet(options, "reverse", 0);
    l.coordconv = option_find_int_quiet(options, "coordconv", 0);
    l.stream = option_find_int_quiet(options, "stream", -1);
    l.wait_stream = option_find_int_quiet(options, "wait_stream", -1);
    if (params.net.adam) {
        l.B1 = params.net.B1;
        l.B2 = params.net.B2;
        l.eps = params.net.eps;
    }
    return l;
}

layer make_convolutional_layer(int batch, int steps, int h, int w, int c, int n, int groups, int size, int stride_x,
                               int stride_y, int dilation, int padding, ACTIVATION activation, int batch_normalize,
                               int binary, int xnor, int adam, int use_bin_output, int index, int antialiasing,
                               layer *share_layer, int assisted_excitation, int deform, int train)
{
    const int total_batch = batch * steps;
    layer l = {};
    layer_under_construction guard(l);
    l.type = CONVOLUTIONAL;
    l.train = train;
    l.wait_stream = -1;
    l.stream = -1;

    const int blur_stride_x = stride_x;
    const int blur_stride_y = stride_y;
    l.antialiasing = antialiasing;
    if (antialiasing) stride_x = stride_y = 1;

    if (xnor || groups < 1) groups = 1;
    check_convolution_shape(total_batch, h, w, c, n, groups, size, stride_x, stride_y, dilation, padding);
    l.groups = groups;
    l.deform = deform;
    l.assisted_excitation = assisted_excitation;
    l.share_layer = share_layer;
    l.index = index;
    l.h = h;
    l.w = w;
    l.c = c;
    l.n = n;
    l.binary = binary;
    l.xnor = xnor;
    l.use_bin_output = use_bin_output;
    l.batch = batch;
    l.steps = steps;
    l.stride = stride_x;
    l.stride_x = stride_x;
    l.stride_y = stride_y;
    l.dilation = dilation;
    l.size = size;
    l.pad = padding;
    l.batch_normalize = batch_normalize;
    l.learning_rate_scale = 1;
    l.nweights = (c / groups) * n * size * size;
    l.activation = activation;

    if (share_layer) {
        if (share_layer->size != size || share_layer->nweights != l.nweights || share_layer->c != c ||
            share_layer->n != n) {
            printf(" Layer size, nweights, channels or filters don't match for the share_layer");
            wait_for_key();
            // Arrays smaller than this layer's would be written past their end.
            if (l.nweights > share_layer->nweights || n > share_layer->n)
                quillon_error("share_layer has fewer weights or filters than the layer that shares them");
        }
        l.weights = share_layer->weights;
        l.weight_updates = share_layer->weight_updates;
        l.biases = share_layer->biases;
        l.bias_updates = share_layer->bias_updates;
    } else {
        l.weights = (float *)xcalloc(l.nweights, sizeof(float));
        l.biases = (float *)xcalloc(n, sizeof(float));
        if (train) {
            l.weight_updates = (float *)xcalloc(l.nweights, sizeof(float));
            l.bias_updates = (float *)xcalloc(n, sizeof(float));
            l.weights_ema = (float *)xcalloc(l.nweights, sizeof(float));
            l.biases_ema = (float *)xcalloc(n, sizeof(float));
        }
    }

    if (activation == NORM_CHAN || activation == NORM_CHAN_SOFTMAX || activation == NORM_CHAN_SOFTMAX_MAXVAL) {
        for (int i = 0; i < l.nweights; ++i) l.weights[i] = 1;
    } else {
        const float scale = (float)sqrt(2. / ((c * size * size) / groups));
        for (int i = 0; i < l.nweights; ++i) l.weights[i] = scale * random_uniform(-1, 1);
    }

    l.out_h = convolutional_out_size(h, size, padding, stride_y, dilation);
    l.out_w = convolutional_out_size(w, size, padding, stride_x, dilation);
    l.out_c = n;
    l.outputs = l.out_h * l.out_w * l.out_c;
    l.inputs = l.w * l.h * l.c;

    l.output = (float *)xcalloc((size_t)total_batch * l.outputs, sizeof(float));
    if (train) l.delta = (float *)xcalloc((size_t)total_batch * l.outputs, sizeof(float));

    assign_kind_operations(l);

    if (binary) {
        l.binary_weights = (float *)xcalloc(l.nweights, sizeof(float));
        l.cweights = (char *)xcalloc(l.nweights, sizeof(char));
        if (!batch_normalize) l.scales = (float *)xcalloc(n, sizeof(float));
    }
    if (xnor) {
        if (!l.binary_weights) l.binary_weights = (float *)xcalloc(l.nweights, sizeof(float));
        l.mean_arr = (float *)xcalloc(n, sizeof(float));
        l.lda_align = 256;
        allocate_xnor_inputs(l);
    }

    if (batch_normalize) {
        if (share_layer) {
            l.scales = share_layer->scales;
            l.scale_updates = share_layer->scale_updates;
            l.mean = share_layer->mean;
            l.variance = share_layer->variance;
            l.mean_delta = share_layer->mean_delta;
            l.variance_delta = share_layer->variance_delta;
            l.rolling_mean = share_layer->rolling_mean;
            l.rolling_variance = share_layer->rolling_variance;
        } else {
            l.scales = (float *)xcalloc(n, sizeof(float));
            for (int i = 0; i < n; ++i) l.scales[i] = 1;
            if (train) {
                l.scales_ema = (float *)xcalloc(n, sizeof(float));
                l.scale_updates = (float *)xcalloc(n, sizeof(float));
                l.mean = (float *)xcalloc(n, sizeof(float));
                l.variance = (float *)xcalloc(n, sizeof(float));
                l.mean_delta = (float *)xcalloc(n, sizeof(float));
                l.variance_delta = (float *)xcalloc(n, sizeof(float));
            }
            l.rolling_mean = (float *)xcalloc(n, sizeof(float));
            l.rolling_variance = (float *)xcalloc(n, sizeof(float));
        }
        if (train) {
            l.x = (float *)xcalloc((size_t)total_batch * l.outputs, sizeof(float));
            l.x_norm = (float *)xcalloc((size_t)total_batch * l.outputs, sizeof(float));
        }
    }
    if (keeps_activation_input(activation))
        l.activation_input = (float *)xcalloc((size_t)total_batch * l.outputs, sizeof(float));

    if (adam) {
        l.adam = 1;
        l.m = (float *)xcalloc(l.nweights, sizeof(float));
        l.v = (float *)xcalloc(l.nweights, sizeof(float));
        l.bias_m = (float *)xcalloc(n, sizeof(float));
        l.bias_v = (float *)xcalloc(n, sizeof(float));
        l.scale_m = (float *)xcalloc(n, sizeof(float));
        l.scale_v = (float *)xcalloc(n, sizeof(float));
    }

    // A layer sharing another's weights shares its transformed filters (released by their owner).
    if (!share_layer)
        l.winograd = make_winograd_weights(l);
    else if (winograd_pays(l) && share_layer->winograd && share_layer->n == n && share_layer->c == c)
        l.winograd = share_layer->winograd;
    l.workspace_size = get_convolutional_workspace_size(l);
    l.bflops = (2.0f * l.nweights * l.out_h * l.out_w) / 1000000000.f;
    if (l.xnor) l.bflops = l.bflops / 32;
    print_layer_row(l);

    if (antialiasing) {
        info_print(stderr, "AA:  ");
        const int blur_size = antialiasing == 2 ? 2 : 3;
        const int blur_pad = antialiasing == 2 ? 0 : 1;
        l.input_layer = (layer *)xcalloc(1, sizeof(layer));
        *l.input_layer = make_convolutional_layer(batch, steps, l.out_h, l.out_w, n, n, n, blur_size, blur_stride_x,
                                                  blur_stride_y, 1, blur_pad, LINEAR, 0, 0, 0, 0, 0, index, 0,
                                                  nullptr, 0, 0, train);
        set_blur_weights(*l.input_layer);
        // The blur runs in this layer's workspace, so the layer asks for the larger need.
        if (l.input_layer->workspace_size > l.workspace_size) l.workspace_size = l.input_layer->workspace_size;
    }
    return l;
}

void binarize_weights(float *weights, int n, int size, float *binary)
{
    for (int f = 0; f < n; ++f) {
        float mean = 0;
        for (int i = 0; i < size; ++i) mean += fabsf(weights[f * size + i]);
        mean = mean / size;
        for (int i = 0; i < size; ++i) binary[f * size + i] = (weights[f * size + i] > 0) ? mean : -mean;
    }
}

void binarize_cpu(float *input, int n, float *binary)
{
    for (int i = 0; i < n; ++i) binary[i] = (input[i] > 0) ? 1 : -1;
}

// Inference with packed sign bits: XNOR and population counts against the aligned bit weights.
// Taps outside the image are packed as 0 bits and so count as -1 inputs.
static void forward_xnor_packed(layer &l, network_state &state)
{
    const int k = l.size * l.size * l.c;
    const int N = l.out_h * l.out_w;
    const int new_ldb = l.new_lda;
    for (int i = 0; i < l.batch; ++i) {
        const float *im = state.input + (size_t)i * l.inputs;
        float *out = l.output + (size_t)i * l.outputs;
        if (l.c % 32 == 0) {
            repack_input(im, state.workspace, l.w, l.h, l.c);
            float_to_bit(state.workspace, (unsigned char *)l.bin_re_packed_input, (size_t)l.c * l.h * l.w);
            uint32_t *columns = (uint32_t *)state.workspace;
            im2col_cpu_custom_bin(l.bin_re_packed_input, l.c / 32, l.h, l.w, l.size, l.stride_x, l.pad, columns);
            transpose_uint32(columns, (uint32_t *)l.t_bit_input, k / 32, N, N, new_ldb / 32);
        } else {
            uint32_t *columns = (uint32_t *)state.workspace;
            memset(columns, 0, (size_t)k * l.bit_align / 8);
            im2col_cpu_custom_align(im, l.c, l.h, l.w, l.size, l.stride_x, l.pad, columns, l.bit_align);
            transpose_bin(columns, (uint32_t *)l.t_bit_input, k, N, l.bit_align, new_ldb, 8);
        }
        gemm_nn_custom_bin_mean_transposed(l.n, N, k, (unsigned char *)l.align_bit_weights, new_ldb,
                                           (unsigned char *)l.t_bit_input, new_ldb, out, N, l.mean_arr);
    }
}

namespace {

// Columns per unfolded band: a band's column matrix should stay in the second-level cache between
// its unfolding and its product, but bands narrower than a few hundred columns would make the
// product re-read the weights too often. A multiple of the widest register tile, off the strides
// that are multiples of 1 KiB (which the product would repack).
int unfold_band_columns(int k, int N)
{
    constexpr size_t budget = 512 * 1024;
    constexpr int least = 1024;
    if ((size_t)k * N * sizeof(float) <= 2 * budget) return N;
    int band = (int)(budget / (sizeof(float) * k)) / 32 * 32;
    band = std::max(band, least);
    if (band % 256 == 0) band -= 32;
    return band >= N ? N : band;
}

// Each row of the bordered copy holds its input row from a 64-byte boundary (lead floats in), so the
// copy stores aligned vectors; the row length keeps every row on such a boundary.
int bordered_lead(const layer &l)
{
    return (l.pad * l.dilation + 15) / 16 * 16;
}

int bordered_row(const layer &l)
{
    return (bordered_lead(l) + l.w + l.pad * l.dilation + 15) / 16 * 16;
}

// Grouped convolutions with a few channels per group would multiply matrices of a few rows by a
// few dozen deep, where the unfolding costs several times the arithmetic: with stride 1 they run
// as a direct convolution over a zero-bordered copy of the group's channels instead. So do the
// ungrouped ones of few input channels over wide images (the first layers of a detector), on the
// vector paths: there the unfolding of taps·channels rows costs about as much as the product, and
// the direct kernel runs at the product's rate (measured: about 1.8x faster up to 576 taps times
// channels on rows of 52 and more; on rows narrower than its vectors it is slower).
bool runs_direct_grouped(const layer &l)
{
    const int border = l.pad * l.dilation;
    const size_t bordered = (size_t)(l.c / l.groups) * (l.h + 2 * border) * bordered_row(l) + 16;
    const int taps = l.size * l.size * (l.c / l.groups);
    const bool grouped = l.groups > 1 && taps <= 64;
    const bool few_channels = l.groups == 1 && l.size > 1 && taps <= 576 && l.out_w >= 48 && cpu_allows(CPU_FMA_AVX2);
    return (grouped || few_channels) && l.stride_x == 1 && l.stride_y == 1 &&
           bordered * sizeof(float) <= l.workspace_size;
}

// The plain direct kernel, in the 4-lane vectors every x86-64 has; the AVX2 and AVX-512 ones sit in
// cpu/x86/convolution_avx.
void direct_group_any(const direct_task &t, int first, int last, int y0, int y1)
{
    direct_group<4>(t, first, last, y0, y1);
}

// The next layer when it is a 2 x 2 stride-2 max pooling of this layer's whole output (this layer
// being the network's own, not one run inside another) in an inference pass of every layer in
// single precision: the direct route can then pool each stretch of
// its rows while they are in cache, instead of the pooling reading the whole output back from memory.
// The windows are the pooling layer's own (offset 0, the rows and columns of the plane), so its
// output is the same.
const layer *pool_after(const layer &l, const network_state &state)
{
    if (state.train || state.net.precision || !state.net.layers || state.index < 0 || state.index + 1 >= state.net.n ||
        state.net.layers[state.index].output != l.output || l.antialiasing || l.xnor ||
        (l.activation != LEAKY && l.activation != LINEAR) || l.out_h % 2)
        return nullptr;
    const layer &p = state.net.layers[state.index + 1];
    const bool fits = p.type == MAXPOOL && !p.maxpool_depth && !p.antialiasing && p.size == 2 && p.stride_x == 2 &&
                      p.stride_y == 2 && p.pad / 2 == 0 && p.batch == l.batch && p.c == l.n && p.out_c == l.n &&
                      p.w == l.out_w && p.h == l.out_h && p.out_h == l.out_h / 2 && p.output;
    return fits ? &p : nullptr;
}

// Pools rows [y0, y1) (even, in whole windows) of filters [first, last) of one group's output.
struct pooling_ahead {
    const layer *pool;
    float *output;  // the group's first pooled plane
};

void pool_rows(const direct_task &t, int first, int last, int y0, int y1)
{
    const pooling_ahead &a = *(const pooling_ahead *)t.rows_done_with;
    const layer &p = *a.pool;
    const size_t plane = (size_t)t.out_h * t.out_w, pooled = (size_t)p.out_h * p.out_w;
    for (int f = first; f < last; ++f)
        forward_maxpool_cpu(t.out + f * plane + (size_t)y0 * t.out_w, a.output + f * pooled + (size_t)y0 / 2 * p.out_w,
                            nullptr, 2, t.out_w, y1 - y0, p.out_w, (y1 - y0) / 2, 1, p.pad, 2, 1);
}

// With finish set, each result is finished (normalisation or bias, then activation) before it is
// stored: in the kernel for leaky or no activation, otherwise per group while it is in cache. With
// pool (pool_after's layer) and the finishing in the kernel, the output is also pooled into pool's
// output as it comes; returns whether it was.
bool forward_direct_grouped(const layer &l, const float *input, float *workspace, bool finish, const layer *pool)
{
    const GEMM_PATH path = gemm_active_path();
    const auto kernel = path == GEMM_PATH_AVX512 ? direct_group_avx512
                        : path == GEMM_PATH_AVX2 ? direct_group_avx2
                                                 : direct_group_any;
    const int channels = l.c / l.groups, m = l.n / l.groups, border = l.pad * l.dilation;
    const int bh = l.h + 2 * border, bw = bordered_row(l), lead = bordered_lead(l);
    const size_t buffer = (size_t)channels * bh * bw, group_inputs = (size_t)channels * l.h * l.w;
    // Two bordered buffers where the workspace holds them: one is computed while the other fills.
    const bool pipelined = (2 * buffer + 16) * sizeof(float) <= l.workspace_size;
    workspace += (64 - (uintptr_t)workspace % 64) % 64 / sizeof(float);
    auto rows_of = [&](float *bordered) { return bordered + (size_t)border * bw + lead; };
    // Row by row, the rows shared out among the threads when the copy is large.
    auto copy_group = [&](const float *im, float *bordered) {
        const size_t rows = (size_t)channels * l.h;
        parallel_ranges(rows, parts_for((double)rows * l.w, least_values_per_thread), 1, [&](size_t k0, size_t k1) {
            border_rows(im, l.h, l.w, rows_of(bordered), bh, bw, border, lead, (int)k0, (int)k1);
        });
    };
    const bool in_kernel = finish && (l.activation == LEAKY || l.activation == LINEAR);
    const bool bn = l.batch_normalize;
    const int total = l.batch * l.groups;
    float *current = workspace, *other = workspace + buffer;
    if (!in_kernel) pool = nullptr;
    copy_group(input, current);
    for (int g = 0; g < total; ++g) {
        const int j = g % l.groups;
        const bool ahead = pipelined && g + 1 < total;
        if (!pipelined && g > 0) copy_group(input + g * group_inputs, current);
        direct_task task = {current + lead - border, bh, bw, l.weights + (size_t)j * l.nweights / l.groups,
                                  channels, l.size, l.dilation, l.out_h, l.out_w,
                                  l.output + (size_t)g * m * l.out_h * l.out_w, in_kernel, bn, l.activation == LEAKY,
                                  bn ? l.rolling_mean + j * m : nullptr, bn ? l.rolling_variance + j * m : nullptr,
                                  bn ? l.scales + j * m : nullptr, l.biases + j * m,
                                  ahead ? input + (g + 1) * group_inputs : nullptr, rows_of(other), l.h, l.w,
                                  border, lead};
        const pooling_ahead pooling = {pool,
                                       pool ? pool->output + (size_t)g * m * pool->out_h * pool->out_w : nullptr};
        if (pool) {
            task.rows_done = pool_rows;
            task.rows_done_with = &pooling;
        }
        // Shared out among the threads by output rows, in pairs, where there are rows enough: each
        // thread then reads only its own stretch of the input, once for all the filters. Otherwise by
        // blocks of four filters. Either way the block from filter 0 fills its rows' share of the next
        // bordered copy, which nothing else reads meanwhile.
        const int spatial = l.out_h * l.out_w;
        const int parts = parts_for((double)m * spatial * l.size * l.size * channels, least_convolution_work);
        if (l.out_h >= parts * 16) {
            parallel_ranges(l.out_h, parts, 2, [&](size_t y0, size_t y1) {
                kernel(task, 0, m, (int)y0, (int)y1);
                if (finish && !in_kernel)
                    for (int f = 0; f < m; ++f)
                        finish_band(l, j * m + f, 1, task.out + (size_t)f * spatial + y0 * l.out_w, spatial,
                                    (int)(y1 - y0) * l.out_w);
            });
        } else {
            parallel_ranges(m, parts, 4, [&](size_t first, size_t last) {
                kernel(task, (int)first, (int)last, 0, l.out_h);
                if (finish && !in_kernel)
                    finish_band(l, j * m + (int)first, (int)(last - first), task.out + first * spatial, spatial,
                                spatial);
            });
        }
        if (ahead) std::swap(current, other);
    }
    return pool != nullptr;
}


// An inference pass whose activation works element by element in place finishes its output
// (normalisation or bias, then activation) while it is in cache instead of in separate passes over
// the whole output: inside the product, tile by tile, on the unfolded route; row by row after the
// kernels or the output transform on the direct and Winograd routes.
bool finishes_bands(const layer &l, const network_state &state)
{
    if (l.batch_normalize && state.train && l.x) return false;
    switch (l.activation) {
    case SWISH:
    case MISH:
    case HARD_MISH:
    case NORM_CHAN:
    case NORM_CHAN_SOFTMAX:
    case NORM_CHAN_SOFTMAX_MAXVAL: return false;
    default: return true;
    }
}

} // namespace

void finish_band(const layer &l, int first, int filters, float *c, int N, int width)
{
    if ((l.activation == LEAKY || l.activation == LINEAR) && cpu_allows(CPU_AVX)) {
        const auto run = cpu_allows(CPU_AVX512) ? finish_run_avx512 : finish_run_avx;
        for (int f = 0; f < filters; ++f) {
            const int g = first + f;
            const bool bn = l.batch_normalize;
            run(c + (size_t)f * N, width, bn, bn ? l.rolling_mean[g] : 0,
                           bn ? sqrtf(l.rolling_variance[g] + kNormEpsilon) : 1, bn ? l.scales[g] : 1, l.biases[g],
                           l.activation == LEAKY);
        }
        return;
    }
    for (int f = 0; f < filters; ++f) {
        float *x = c + (size_t)f * N;
        const int g = first + f;
        if (l.batch_normalize)
            normalize_scale_bias_run(x, width, l.rolling_mean[g], l.rolling_variance[g], l.scales[g], l.biases[g]);
        else
            for (int i = 0; i < width; ++i) x[i] += l.biases[g];
        activate_array_cpu_custom(x, width, l.activation);
    }
}

namespace {

// With several threads the columns are cut into at least one band per thread, a multiple of the
// thread count, so that the threads finish together; a convolution too small to pay for the
// hand-over keeps its single-thread bands.
int thread_band_columns(const layer &l, int m, int k, int N, int band)
{
    const int threads = parts_for((double)m * k * N, least_convolution_work);
    if (threads <= 1) return band;
    int bands = (N + band - 1) / band;
    bands = (bands + threads - 1) / threads * threads;
    const int width = ((N + bands - 1) / bands + 31) / 32 * 32;
    return std::max(width, 32);
}

} // namespace

int convolutional_band_columns(const layer &l)
{
    const bool direct = l.size == 1 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.pad == 0;
    const int N = l.out_h * l.out_w;
    return direct ? N : unfold_band_columns(l.size * l.size * l.c / l.groups, N);
}

namespace {

// A stretch of one filter's output finished inside the product (filter first + row).
struct finish_context {
    const layer *l;
    int first;
};

void finish_filter_run(const void *context, int row, float *c, int cols)
{
    const finish_context &f = *static_cast<const finish_context *>(context);
    finish_band(*f.l, f.first + row, 1, c, cols, cols);
}

// The one place that chooses how the CPU computes a convolution's product.
enum CONV_ROUTE { CONV_ROUTE_UNFOLD, CONV_ROUTE_PACKED, CONV_ROUTE_DIRECT, CONV_ROUTE_WINOGRAD };

// Winograd where it pays (winograd_pays) on the vector paths, before the direct kernels: on the
// layers both could take, it is the faster.
CONV_ROUTE choose_convolution_route(const layer &l, const network_state &state)
{
    // The packed path handles neither dilation nor unequal strides; those layers binarise and
    // multiply in floats, as training does.
    if (l.xnor && l.align_bit_weights && !state.train && l.stride_x == l.stride_y && l.dilation == 1)
        return CONV_ROUTE_PACKED;
    if (l.winograd && cpu_allows(CPU_FMA_AVX2) && winograd_workspace_size(l) <= l.workspace_size)
        return CONV_ROUTE_WINOGRAD;
    if (runs_direct_grouped(l)) return CONV_ROUTE_DIRECT;
    return CONV_ROUTE_UNFOLD;
}

} // namespace

void forward_convolutional_layer(layer l, network_state state)
{
    const CONV_ROUTE route = choose_convolution_route(l, state);
    const bool packed = route == CONV_ROUTE_PACKED;
    if (l.xnor && !packed) {
        binarize_weights(l.weights, l.n, l.nweights / l.n, l.binary_weights);
        l.weights = l.binary_weights;
        binarize_cpu(state.input, l.c * l.h * l.w * l.batch, l.binary_input);
        state.input = l.binary_input;
    }

    const int m = l.n / l.groups;
    const int k = l.size * l.size * l.c / l.groups;
    const int N = l.out_h * l.out_w;
    const int group_inputs = (l.c / l.groups) * l.h * l.w;
    // A 1x1 kernel that neither strides nor pads reads the input image as its column matrix.
    const bool direct = l.size == 1 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.pad == 0;
    const bool finished = !packed && finishes_bands(l, state);
    if (route == CONV_ROUTE_DIRECT &&
        forward_direct_grouped(l, state.input, state.workspace, finished, finished ? pool_after(l, state) : nullptr))
        note_pooled_ahead(l.output, state.net.layers[state.index + 1].output);
    if (route == CONV_ROUTE_WINOGRAD) forward_winograd(l, state.input, state.workspace, state.train, finished);
    const int single_band = convolutional_band_columns(l);
    const int band = thread_band_columns(l, m, k, N, single_band);
    const int bands = (N + band - 1) / band;
    // A small image unfolds whole on one thread: its product (finishing included) is shared out by
    // blocks of its output instead.
    const int filter_parts = single_band >= N ? parts_for((double)m * k * N, least_convolution_work) : 1;
    // The products store their result, so the output needs no clearing first. Otherwise the bands are
    // shared out among the threads, each unfolding into its own stretch of the workspace (band b's
    // columns where the whole matrix would hold them) and finishing its own outputs.
    for (int i = 0; i < l.batch && route == CONV_ROUTE_UNFOLD; ++i) {
        for (int j = 0; j < l.groups; ++j) {
            float *a = l.weights + j * l.nweights / l.groups;
            float *c = l.output + (size_t)(i * l.groups + j) * m * N;
            float *im = state.input + (size_t)(i * l.groups + j) * group_inputs;
            // Each filter's row of the product is finished tile by tile while the tile is in cache.
            const finish_context context = {&l, j * m};
            const gemm_finish finish = {finish_filter_run, &context};
            auto multiply = [&](int width, const float *columns, int ldb, float *out) {
                if (finished)
                    gemm_cpu_overwrite_finished(m, width, k, a, k, columns, ldb, out, N, finish);
                else
                    gemm_cpu_overwrite(0, 0, m, width, k, 1, a, k, columns, ldb, out, N);
            };
            if (filter_parts > 1) {
                if (!direct)
                    im2col_cpu_ext_columns(im, l.c / l.groups, l.h, l.w, l.size, l.size, l.pad * l.dilation,
                                           l.pad * l.dilation, l.stride_y, l.stride_x, l.dilation, l.dilation, 0, N,
                                           state.workspace);
                multiply(N, direct ? im : state.workspace, N, c);
                continue;
            }
            parallel_parts(bands, [&](int b) {
                const int begin = b * band, width = std::min(band, N - begin);
                float *columns = state.workspace + (size_t)k * begin;
                if (direct) {
                    multiply(width, im + begin, N, c + begin);
                } else {
                    im2col_cpu_ext_columns(im, l.c / l.groups, l.h, l.w, l.size, l.size, l.pad * l.dilation,
                                           l.pad * l.dilation, l.stride_y, l.stride_x, l.dilation, l.dilation, begin,
                                           begin + width, columns);
                    multiply(width, columns, width, c + begin);
                }
            });
        }
    }
    if (packed) forward_xnor_packed(l, state);

    if (!finished) {
        if (l.batch_normalize)
            forward_batchnorm_layer(l, state);
        else
            add_bias(l.output, l.biases, l.batch, l.n, N);
        activate_output(l);
    }

    if (l.assisted_excitation && state.train) assisted_excitation_forward(l, state);

    if (l.antialiasing) {
        network_state s = state;
        s.input = l.output;
        forward_convolutional_layer(*l.input_layer, s);
        memcpy(l.output, l.input_layer->output, (size_t)l.input_layer->outputs * l.input_layer->batch * sizeof(float));
    }
}

namespace {

// Scratch of the calling thread that only grows: slot 0 for the caller's own use, slot 1 for the
// parts it runs.
std::vector<float> &scratch_of_this_thread(int slot)
{
    thread_local std::vector<float> slots[2];
    return slots[slot];
}

// Batches whose weight gradient is small (up to 32 K values, 128 KiB an image) are summed image by
// image; the rule does not depend on the thread count, so neither do the sums.
bool per_image_weight_gradients(const layer &l)
{
    return l.batch > 1 && l.nweights <= 32768;
}

} // namespace

void backward_convolutional_layer(layer l, network_state state)
{
    const int m = l.n / l.groups;
    const int n = l.size * l.size * l.c / l.groups;
    const int k = l.out_w * l.out_h;
    const int group_inputs = (l.c / l.groups) * l.h * l.w;

    gradient_output(l);

    if (l.batch_normalize)
        backward_batchnorm_layer(l, state);
    else
        backward_bias(l.bias_updates, l.delta, l.batch, l.n, k);

    // Band by band of output positions, as the forward pass unfolds: each band's columns serve the
    // weight gradient and, replaced by their input gradient, fold back while still in cache.
    const int band = unfold_band_columns(n, k);
    const int pad = l.pad * l.dilation;
    // Image i, group j, into the weight gradient at dw (the group's filters) with columns as scratch.
    auto image_backward = [&](int i, int j, float *dw, float *columns) {
        const float *delta_block = l.delta + (size_t)(i * l.groups + j) * m * k;
        const float *weights = l.weights + j * l.nweights / l.groups;
        const float *im = state.input + (size_t)(i * l.groups + j) * group_inputs;
        float *input_delta = state.delta ? state.delta + (size_t)(i * l.groups + j) * group_inputs : nullptr;
        // The input gradient is stored, not added: the folds of the bands add up from zero.
        if (input_delta) fill_cpu(group_inputs, 0, input_delta, 1);
        for (int begin = 0; begin < k; begin += band) {
            const int width = std::min(band, k - begin);
            im2col_cpu_ext_columns(im, l.c / l.groups, l.h, l.w, l.size, l.size, pad, pad, l.stride_y, l.stride_x,
                                   l.dilation, l.dilation, begin, begin + width, columns);
            gemm_cpu(0, 1, m, n, width, 1, delta_block + begin, k, columns, width, 1, dw, n);
            if (!input_delta) continue;
            // Stored, not scaled by beta = 0: a NaN left in the scratch must not leak into the gradient.
            gemm_cpu_overwrite(1, 0, n, width, m, 1, weights, n, delta_block + begin, k, columns, width);
            col2im_cpu_ext_columns(columns, l.c / l.groups, l.h, l.w, l.size, l.size, pad, pad, l.stride_y,
                                   l.stride_x, l.dilation, l.dilation, begin, begin + width, input_delta);
        }
    };
    if (!per_image_weight_gradients(l)) {
        for (int i = 0; i < l.batch; ++i)
            for (int j = 0; j < l.groups; ++j)
                image_backward(i, j, l.weight_updates + j * l.nweights / l.groups, state.workspace);
        return;
    }
    // Few weights over large images (the first layers of a detector): a weight gradient of a few
    // thousand values summed over hundreds of thousands of positions leaves the product little
    // output to share among threads. Each image then sums its own gradient from zero, the images are
    // shared out among the threads (each unfolding into scratch of its own), and the images' sums are
    // added to the layer's in image order: the same values for any thread count.
    std::vector<float> &sums = scratch_of_this_thread(0);
    sums.assign((size_t)l.batch * l.nweights, 0.f);
    const size_t columns_size = (size_t)n * std::min(band, k);
    parallel_parts(l.batch, [&](int i) {
        std::vector<float> &columns = scratch_of_this_thread(1);
        if (columns.size() < columns_size) columns.resize(columns_size);
        for (int j = 0; j < l.groups; ++j)
            image_backward(i, j, sums.data() + (size_t)i * l.nweights + j * l.nweights / l.groups, columns.data());
    });
    parallel_elements((size_t)l.nweights, [&](size_t b, size_t e) {
        for (int i = 0; i < l.batch; ++i) {
            const float *from = sums.data() + (size_t)i * l.nweights;
            for (size_t w = b; w < e; ++w) l.weight_updates[w] += from[w];
        }
    });
}

void update_convolutional_layer(layer l, int batch, float learning_rate, float momentum, float decay)
{
    const float rate = scaled_step_rate(l, learning_rate, batch);
    decayed_momentum_step(l.nweights, rate, momentum, decay, batch, l.weights, l.weight_updates);
    winograd_weights_changed();
    momentum_step(l.n, rate, momentum, l.biases, l.bias_updates);
    if (l.scales && l.scale_updates) momentum_step(l.n, rate, momentum, l.scales, l.scale_updates);
}

void list_convolutional_parameters(const layer &l, parameter_array_list &out)
{
    if (l.share_layer) return;  // the arrays are the shared layer's
    add_trained_array(out, l.weights, l.weight_updates, l.weights_gpu, l.weight_updates_gpu, (size_t)l.nweights);
    add_trained_array(out, l.biases, l.bias_updates, l.biases_gpu, l.bias_updates_gpu, (size_t)l.n);
    add_trained_array(out, l.scales, l.scale_updates, l.scales_gpu, l.scale_updates_gpu, (size_t)l.n);
    if (l.batch_normalize) add_running_statistics(out, l, (size_t)l.n);
}

void resize_convolutional_layer(layer *l, int w, int h)
{
    l->w = w;
    l->h = h;
    l->out_w = convolutional_out_size(w, l->size, l->pad, l->stride_x, l->dilation);
    l->out_h = convolutional_out_size(h, l->size, l->pad, l->stride_y, l->dilation);
    l->outputs = l->out_h * l->out_w * l->out_c;
    l->inputs = l->w * l->h * l->c;

    const size_t bytes = (size_t)l->batch * l->steps * l->outputs * sizeof(float);
    l->output = (float *)xrealloc(l->output, bytes);
    if (l->train) {
        l->delta = (float *)xrealloc(l->delta, bytes);
        if (l->batch_normalize) {
            l->x = (float *)xrealloc(l->x, bytes);
            l->x_norm = (float *)xrealloc(l->x_norm, bytes);
        }
    }
    if (keeps_activation_input(l->activation)) l->activation_input = (float *)xrealloc(l->activation_input, bytes);
    // The binarised input and the packed-bit buffers follow the input size too.
    if (l->xnor) allocate_xnor_inputs(*l);

    l->workspace_size = get_convolutional_workspace_size(*l);
    if (l->cudnn) resize_convolutional_device(l);
    // The blur reads this layer's output, so it follows the new size rather than reading past it.
    if (l->input_layer) {
        resize_convolutional_layer(l->input_layer, l->out_w, l->out_h);
        if (l->input_layer->workspace_size > l->workspace_size) l->workspace_size = l->input_layer->workspace_size;
    }
}

void binary_align_weights(layer *l)
{
    const int m = l->n;
    const int k = l->size * l->size * l->c;
    const size_t new_lda = k + (l->lda_align - k % l->lda_align);
    l->new_lda = (int)new_lda;

    binarize_weights(l->weights, m, k, l->binary_weights);

    std::vector<float> align_weights(new_lda * m, 0.f);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < k; ++j) align_weights[i * new_lda + j] = l->binary_weights[i * k + j];

    if (l->c % 32 == 0) {
        // Match the re-packed input: for every kernel position, 32 consecutive channels.
        std::vector<float> reordered(align_weights);
        const int taps = l->size * l->size;
        for (int f = 0; f < m; ++f)
            for (int chan = 0; chan < l->c; chan += 32)
                for (int t = 0; t < taps; ++t)
                    for (int q = 0; q < 32; ++q)
                        reordered[f * new_lda + chan * taps + t * 32 + q] =
                            align_weights[f * new_lda + (chan + q) * taps + t];
        align_weights.swap(reordered);
    }

    l->align_bit_weights_size = new_lda * m / 8 + 1;
    free(l->align_bit_weights);
    l->align_bit_weights = (char *)xcalloc(l->align_bit_weights_size, sizeof(char));
    float_to_bit(align_weights.data(), (unsigned char *)l->align_bit_weights, new_lda * m);

    for (int f = 0; f < m; ++f) {
        float mean = 0;
        for (int j = 0; j < k; ++j) mean += fabsf(l->weights[f * k + j]);
        l->mean_arr[f] = mean / k;
    }
    if (l->cudnn) push_binary_weights(*l);
}

size_t convolutional_workspace_now(const layer &l)
{
    size_t size = get_convolutional_workspace_size(l);
    if (l.cudnn) size = std::max(size, convolutional_device_workspace(const_cast<layer &>(l)));
    if (l.input_layer) size = std::max(size, convolutional_workspace_now(*l.input_layer));
    return size;
}

int assisted_excitation_iteration(const network &net)
{
    return (int)(*net.seen / images_per_iteration(net));
}

int assisted_excitation_truths_per_image() { return assisted_excitation_max_boxes * assisted_excitation_truth_size; }

void assisted_excitation_mask(const layer &l, const float *truth_rows, float *mask)
{
    const int truth_size = assisted_excitation_truth_size;
    const int max_boxes = assisted_excitation_max_boxes;
    const int spatial = l.out_w * l.out_h;
    std::fill(mask, mask + (size_t)l.batch * spatial, 0.f);
    for (int b = 0; b < l.batch; ++b) {
        for (int t = 0; t < max_boxes; ++t) {
            const float *truth = truth_rows + (size_t)b * max_boxes * truth_size + t * truth_size;
            const float x = truth[0], y = truth[1], bw = truth[2], bh = truth[3];
            if (!x) break;
            int left = (int)floorf((x - bw / 2) * l.out_w);
            int right = (int)ceilf((x + bw / 2) * l.out_w);
            int top = (int)floorf((y - bh / 2) * l.out_h);
            int bottom = (int)ceilf((y + bh / 2) * l.out_h);
            left = left < 0 ? 0 : (left > l.out_w ? l.out_w : left);
            right = right < 0 ? 0 : (right > l.out_w ? l.out_w : right);
            top = top < 0 ? 0 : (top > l.out_h ? l.out_h : top);
            bottom = bottom < 0 ? 0 : (bottom > l.out_h ? l.out_h : bottom);
            for (int row = top; row < bottom; ++row)
                for (int col = left; col < right; ++col) mask[b * spatial + row * l.out_w + col] = 1;
        }
    }
}

void assisted_excitation_forward(layer l, network_state state)
{
    const int iteration = assisted_excitation_iteration(state.net);
    float alpha;
    if (l.assisted_excitation < 2)
        alpha = (1 + cosf(3.141592f * iteration / state.net.max_batches));
    else
        alpha = iteration <= l.assisted_excitation ? 1 + cosf(3.141592f * iteration / l.assisted_excitation) : 0;
    if (!state.truth) return;

    const int spatial = l.out_w * l.out_h;
    float *gt = (float *)xcalloc((size_t)l.batch * spatial, sizeof(float));
    float *a_avg = (float *)xcalloc((size_t)l.batch * spatial, sizeof(float));
    assisted_excitation_mask(l, state.truth, gt);

    for (int b = 0; b < l.batch; ++b)
        for (int p = 0; p < spatial; ++p) {
            float sum = 0;
            for (int ch = 0; ch < l.out_c; ++ch) sum += l.output[(size_t)(b * l.out_c + ch) * spatial + p];
            a_avg[b * spatial + p] = sum / l.out_c;
        }

    for (int b = 0; b < l.batch; ++b)
        for (int ch = 0; ch < l.out_c; ++ch)
            for (int p = 0; p < spatial; ++p)
                l.output[(size_t)(b * l.out_c + ch) * spatial + p] += alpha * gt[b * spatial + p] * a_avg[b * spatial + p];

    free(gt);
    free(a_avg);
}

void load_convolutional_weights(layer l, FILE *fp)
{
    if (l.share_layer) return;
    read_weights_array(l.biases, l.n, fp, "l.biases", l.index);
    if (l.batch_normalize && !l.dontloadscales) {
        read_weights_array(l.scales, l.n, fp, "l.scales", l.index);
        read_weights_array(l.rolling_mean, l.n, fp, "l.rolling_mean", l.index);
        read_weights_array(l.rolling_variance, l.n, fp, "l.rolling_variance", l.index);
    }
    read_weights_array(l.weights, l.nweights, fp, "l.weights", l.index);
    if (l.flipped) transpose_matrix(l.weights, (l.c / l.groups) * l.size * l.size, l.n);
    winograd_weights_changed();
}

void save_convolutional_weights(layer l, FILE *fp)
{
    if (l.share_layer) return;
    write_weights_array(l.biases, l.n, fp);
    if (l.batch_normalize) {
        write_weights_array(l.scales, l.n, fp);
        write_weights_array(l.rolling_mean, l.n, fp);
        write_weights_array(l.rolling_variance, l.n, fp);
    }
    write_weights_array(l.weights, l.nweights, fp);
}

void save_convolutional_weights_ema(layer l, FILE *fp)
{
    if (l.share_layer) return;
    // A layer built for inference has no averaged copies; its plain parameters stand in.
    write_weights_array(l.biases_ema ? l.biases_ema : l.biases, l.n, fp);
    if (l.batch_normalize) {
        write_weights_array(l.scales_ema ? l.scales_ema : l.scales, l.n, fp);
        write_weights_array(l.rolling_mean, l.n, fp);
        write_weights_array(l.rolling_variance, l.n, fp);
    }
    write_weights_array(l.weights_ema ? l.weights_ema : l.weights, l.nweights, fp);
}

void free_convolutional_arrays(layer *l)
{
    for (float **p : {&l->m, &l->v, &l->bias_m, &l->bias_v, &l->scale_m, &l->scale_v, &l->binary_weights,
                      &l->binary_input, &l->mean_arr}) {
        free(*p);
        *p = nullptr;
    }
    free_winograd_weights(l);
    free(l->cweights);
    free(l->bin_re_packed_input);
    free(l->t_bit_input);
    free(l->align_bit_weights);
    l->cweights = nullptr;
    l->bin_re_packed_input = nullptr;
    l->t_bit_input = nullptr;
    l->align_bit_weights = nullptr;
}

// Statistics and training buffers of batch normalisation, no longer used once folded.
static void release_batchnorm_buffers(layer &l)
{
    float **arrays[] = {&l.mean, &l.variance, &l.mean_delta, &l.variance_delta,
                        &l.rolling_mean, &l.rolling_variance, &l.x, &l.x_norm};
    for (float **a : arrays) {
        free(*a);
        *a = nullptr;
    }
}

void fuse_convolutional_batchnorm(layer &l, int)
{
    if (l.share_layer) l.batch_normalize = 0;
    if (!l.batch_normalize) return;
    const int filter_size = l.size * l.size * l.c / l.groups;
    for (int f = 0; f < l.n; ++f) {
        const double root = sqrt((double)l.rolling_variance[f] + .00001);
        l.biases[f] = (float)(l.biases[f] - (double)l.scales[f] * l.rolling_mean[f] / root);
        const double factor = l.scales[f] / root;
        float *w = l.weights + (size_t)f * filter_size;
        for (int k = 0; k < filter_size; ++k) w[k] = (float)(w[k] * factor);
    }
    winograd_weights_changed();
    release_batchnorm_buffers(l);
    l.batch_normalize = 0;
}

conv_window read_conv_window(list *options)
{
    conv_window w;
    w.size = option_find_int_quiet(options, "size", 3);
    w.stride = option_find_int_quiet(options, "stride", 1);
    w.dilation = option_find_int_quiet(options, "dilation", 1);
    const int pad = option_find_int_quiet(options, "pad", 0);
    w.padding = option_find_int_quiet(options, "padding", 0);
    if (pad) w.padding = w.size / 2;
    return w;
}
