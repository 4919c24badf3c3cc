// The ONNX writer: one row per layer kind says how the kind becomes standard operators (or why it
// cannot), every tensor is kept as N x C x H x W as the layers lay it out, and the model is run
// through the ONNX checker before it is written.
#include "export/onnx_export.h"

#include "export/onnx_graph.h"

#include "core/layer.h"
#include "core/network.h"
#include "cpu/activation_functions.h"
#include "cpu/vector_primitives.h"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A kind or setting that has no faithful form; the message names the layer.
struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string layer_label(const network &net, int index)
{
    const char *section = kind_of(net.layers[index].type).names[0];
    return "layer " + std::to_string(index) + " " + (section ? section : "[?]");
}

[[noreturn]] void refuse(const network &net, int index, const std::string &why)
{
    throw refusal(layer_label(net, index) + ": " + why);
}

struct export_state {
    network &net;
    onnx_graph &g;
    std::vector<tensor> outputs;  // every layer's output, by index
};

using kind_export_fn = tensor (*)(export_state &s, int index, const tensor &input);

// ---------------------------------------------------------------- activations

// The kinds the element-wise routine computes; the rest (swish, mish, hard-mish and the channel
// normalisations) are computed only where a layer calls their own routines.
bool element_wise(ACTIVATION a) { return a <= GELU; }

// Piecewise-linear pieces: where(x < lo, below, where(x > hi, above, inside)).
tensor piecewise(onnx_graph &g, const tensor &x, float lo, float hi, const tensor &below, const tensor &inside,
                 const tensor &above)
{
    const tensor low = g.op("Less", {x, g.scalar(lo)});
    const tensor high = g.op("Greater", {x, g.scalar(hi)});
    return g.op("Where", {low, below, g.op("Where", {high, above, inside})});
}

tensor linear_piece(onnx_graph &g, const tensor &x, float slope, float shift)
{
    return g.op("Add", {g.op("Mul", {x, g.scalar(slope)}), g.scalar(shift)});
}

tensor activate(onnx_graph &g, const tensor &x, ACTIVATION a)
{
    switch (a) {
    case LINEAR: return x;
    case LOGISTIC: return g.op("Sigmoid", {x});
    case RELU: return g.op("Relu", {x});
    case RELU6: return g.op("Clip", {x, g.scalar(0), g.scalar(6)});
    case RELIE: return g.op("LeakyRelu", {x}, {attr_float("alpha", .01f)});
    case LEAKY:
    case REVLEAKY: return g.op("LeakyRelu", {x}, {attr_float("alpha", .1f)});
    case RAMP: return g.op("Add", {g.op("Relu", {x}), g.op("Mul", {x, g.scalar(.1f)})});
    case TANH: return g.op("Tanh", {x});
    case PLSE:
        return piecewise(g, x, -4, 4, linear_piece(g, x, .01f, .04f), linear_piece(g, x, .125f, .5f),
                         linear_piece(g, x, .01f, 1 - .04f));
    case ELU: return g.op("Elu", {x}, {attr_float("alpha", 1)});
    case LOGGY: return linear_piece(g, g.op("Sigmoid", {x}), 2, -1);
    case STAIR: {
        // floor(x / 2), plus the fraction of x where floor(x) is odd.
        const tensor n = g.op("Floor", {x});
        const tensor half = g.op("Floor", {g.op("Div", {x, g.scalar(2)})});
        const tensor even = g.op("Equal", {g.op("Mod", {n, g.scalar(2)}, {attr_int("fmod", 1)}), g.scalar(0)});
        return g.op("Where", {even, half, g.op("Add", {g.op("Sub", {x, n}), half})});
    }
    case HARDTAN: return g.op("Clip", {x, g.scalar(-1), g.scalar(1)});
    case LHTAN:
        return piecewise(g, x, 0, 1, g.op("Mul", {x, g.scalar(.001f)}), x, linear_piece(g, x, .001f, 1 - .001f));
    case SELU: return g.op("Selu", {x}, {attr_float("alpha", 1.6732f), attr_float("gamma", 1.0507f)});
    case GELU: {
        // 0.5 x (1 + tanh(0.797885 x + 0.035677 x^3)), the constants of the element-wise routine.
        const tensor cube = g.op("Mul", {g.op("Mul", {x, x}), x});
        const tensor inner =
            g.op("Add", {g.op("Mul", {x, g.scalar(0.797885f)}), g.op("Mul", {cube, g.scalar(0.035677f)})});
        return g.op("Mul", {g.op("Mul", {x, g.scalar(.5f)}), g.op("Add", {g.op("Tanh", {inner}), g.scalar(1)})});
    }
    case SWISH: return g.op("Mul", {x, g.op("Sigmoid", {x})});
    case MISH: return g.op("Mul", {x, g.op("Tanh", {g.op("Softplus", {x})})});
    case HARD_MISH: {
        const tensor zero = g.scalar(0);
        const tensor parabola = g.op("Add", {g.op("Mul", {g.op("Mul", {x, x}), g.scalar(.5f)}), x});
        const tensor inner = g.op("Where", {g.op("Greater", {x, g.scalar(-2)}), parabola, zero});
        return g.op("Where", {g.op("Greater", {x, zero}), x, inner});
    }
    case NORM_CHAN: {
        // Positive values over 0.0001 plus the sum of the positive values of the position.
        const tensor positive = g.op("Relu", {x});
        const tensor sum = g.op("Add", {g.reduce("ReduceSum", positive, 1), g.scalar(.0001f)});
        return g.op("Div", {positive, sum});
    }
    case NORM_CHAN_SOFTMAX:
    case NORM_CHAN_SOFTMAX_MAXVAL: {
        const tensor shifted = a == NORM_CHAN_SOFTMAX ? x : g.op("Sub", {x, g.reduce("ReduceMax", x, 1)});
        const tensor e = g.op("Exp", {shifted});
        return g.op("Div", {e, g.op("Add", {g.reduce("ReduceSum", e, 1), g.scalar(.0001f)})});
    }
    }
    return x;
}

// The activation of a kind that applies it through the element-wise routine: the other kinds give
// zeros there, which no model should be exported to reproduce.
tensor activate_element_wise(export_state &s, int index, const tensor &x, ACTIVATION a)
{
    if (!element_wise(a))
        refuse(s.net, index,
               std::string("the activation '") + get_activation_string(a) + "' is not computed by this kind");
    return activate(s.g, x, a);
}

// ---------------------------------------------------------------- layer kinds

// Weights of a convolution-shaped layer: filters x (channels / groups) x size x size.
tensor convolution(export_state &s, const layer &l, const tensor &input)
{
    onnx_graph &g = s.g;
    const int per_group = l.c / l.groups;
    const tensor weights = g.initializer("weights", {l.n, per_group, l.size, l.size}, l.weights);
    const tensor biases = g.initializer("biases", {l.n}, l.biases);
    const int pad = l.pad * l.dilation;
    return g.op("Conv", {input, weights, biases},
                {attr_ints("kernel_shape", {l.size, l.size}), attr_ints("strides", {l.stride_y, l.stride_x}),
                 attr_ints("pads", {pad, pad, pad, pad}), attr_ints("dilations", {l.dilation, l.dilation}),
                 attr_int("group", l.groups)},
                {l.n, l.out_h, l.out_w});
}

tensor export_convolutional(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    if (l.xnor || l.binary) refuse(s.net, index, "binary weights and XNOR inputs have no standard operator");
    if (l.deform) refuse(s.net, index, "deformable kernels (sway, rotate, stretch) have no standard operator");
    // The device pass overwrites channels with coordinates, the host pass does not: no one result to export.
    if (l.coordconv) refuse(s.net, index, "coordconv is computed on the device only, so its result depends on where it runs");
    // The export folds batch normalisation before it walks the layers.
    tensor out = activate(s.g, convolution(s, l, input), l.activation);
    if (l.antialiasing) out = convolution(s, *l.input_layer, out);
    return out;
}

// Batch normalisation with the running statistics, as one scale and shift per channel.
std::vector<float> normalisation_scale(const layer &l, int channels, std::vector<float> &shift)
{
    std::vector<float> scale(channels);
    shift.assign(channels, 0);
    for (int k = 0; k < channels; ++k) {
        const double root = std::sqrt((double)l.rolling_variance[k] + kNormEpsilon);
        scale[k] = (float)(l.scales[k] / root);
        shift[k] = (float)(l.biases[k] - (double)l.scales[k] * l.rolling_mean[k] / root);
    }
    return scale;
}

tensor export_batchnorm(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    std::vector<float> shift;
    const std::vector<float> scale = normalisation_scale(l, l.out_c, shift);
    const tensor a = g.initializer("scale", {1, l.out_c, 1, 1}, scale.data());
    const tensor b = g.initializer("shift", {1, l.out_c, 1, 1}, shift.data());
    return g.op("Add", {g.op("Mul", {input, a}), b});
}

tensor export_connected(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    // weights: outputs x inputs, read against the flattened input (C x H x W order).
    std::vector<float> weights(l.weights, l.weights + (size_t)l.outputs * l.inputs);
    std::vector<float> biases(l.biases, l.biases + l.outputs);
    if (l.batch_normalize) {
        std::vector<float> shift;
        const std::vector<float> scale = normalisation_scale(l, l.outputs, shift);
        // (x w - mean) / root * scale + bias: the shift already holds the bias.
        for (int o = 0; o < l.outputs; ++o) {
            for (int i = 0; i < l.inputs; ++i) weights[(size_t)o * l.inputs + i] *= scale[o];
            biases[o] = shift[o];
        }
    }
    const tensor flat = g.flatten(input);
    const tensor w = g.initializer("weights", {l.outputs, l.inputs}, weights.data());
    const tensor b = g.initializer("biases", {l.outputs}, biases.data());
    const tensor product = g.op("Gemm", {flat, w, b}, {attr_int("transB", 1)});
    return activate_element_wise(s, index, g.reshape(product, {l.outputs, 1, 1}), l.activation);
}

tensor export_maxpool(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    tensor out;
    if (l.maxpool_depth) {
        // Output channel k is the maximum of input channels k, k + out_c, k + 2 out_c, ...
        std::vector<tensor> parts;
        for (int first = 0; first < l.c; first += l.out_c) {
            const int count = std::min(l.out_c, l.c - first);
            tensor part = g.slice(input, 1, first, first + count);
            if (count < l.out_c)
                part = g.op("Pad", {part, g.int_constant({0, 0, 0, 0, 0, l.out_c - count, 0, 0}),
                                    g.scalar(-3.4028235e38f)},
                            {}, {l.out_c, l.h, l.w});
            parts.push_back(part);
        }
        out = parts.size() == 1 ? parts[0] : g.op("Max", parts, {}, {l.out_c, l.h, l.w});
    } else {
        const int begin = l.pad / 2, end = l.pad - l.pad / 2;
        // The runtime refuses padding as wide as the window; the input is then padded with the
        // lowest value first, which is what an outside position contributes here.
        tensor padded = input;
        std::vector<int64_t> pads = {begin, begin, end, end};
        if (end >= l.size) {
            padded = g.op("Pad", {input, g.int_constant({0, 0, begin, begin, 0, 0, end, end}),
                                  g.scalar(-3.4028235e38f)},
                          {}, {l.c, l.h + l.pad, l.w + l.pad});
            pads = {0, 0, 0, 0};
        }
        out = g.op("MaxPool", {padded},
                   {attr_ints("kernel_shape", {l.size, l.size}), attr_ints("strides", {l.stride_y, l.stride_x}),
                    attr_ints("pads", pads)},
                   {l.out_c, l.out_h, l.out_w});
    }
    if (l.antialiasing) out = convolution(s, *l.input_layer, out);
    return out;
}

tensor export_local_avgpool(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    const int begin = l.pad / 2, end = l.pad - l.pad / 2;
    // Only the positions inside the input count: the runtime's exclusive average, which it refuses
    // for padding as wide as the window.
    if (end >= l.size) refuse(s.net, index, "padding as wide as the window has no standard average");
    tensor out = s.g.op("AveragePool", {input},
                        {attr_ints("kernel_shape", {l.size, l.size}), attr_ints("strides", {l.stride_y, l.stride_x}),
                         attr_ints("pads", {begin, begin, end, end}), attr_int("count_include_pad", 0)},
                        {l.out_c, l.out_h, l.out_w});
    if (l.antialiasing) out = convolution(s, *l.input_layer, out);
    return out;
}

tensor export_avgpool(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    return s.g.op("GlobalAveragePool", {input}, {}, {l.out_c, 1, 1});
}

tensor export_softmax(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    if (l.softmax_tree) refuse(s.net, index, "a class hierarchy softmax has no standard operator");
    // Each run of inputs / groups values of the flattened input is one softmax.
    const tensor runs = g.reshape(g.flatten(input), {l.groups, l.inputs / l.groups});
    const tensor scaled = l.temperature == 1 ? runs : g.op("Div", {runs, g.scalar(l.temperature)});
    const tensor soft = g.op("Softmax", {scaled}, {attr_int("axis", -1)});
    return g.reshape(soft, {l.out_c ? l.out_c : l.outputs, std::max(l.out_h, 1), std::max(l.out_w, 1)});
}

tensor export_identity(export_state &, int, const tensor &input) { return input; }

tensor export_activation_kind(export_state &s, int index, const tensor &input)
{
    return activate_element_wise(s, index, input, s.net.layers[index].activation);
}

tensor export_route(export_state &s, int index, const tensor &)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    std::vector<tensor> parts;
    for (int i = 0; i < l.n; ++i) {
        const tensor &from = s.outputs[l.input_layers[i]];
        if (l.groups == 1) {
            parts.push_back(from);
            continue;
        }
        // A group that cuts through a channel leaves the route's value count and its shape at odds.
        if (from.c % l.groups)
            refuse(s.net, index,
                   "groups=" + std::to_string(l.groups) + " does not divide the " + std::to_string(from.c) +
                       " channels of layer " + std::to_string(l.input_layers[i]));
        const int part = from.c / l.groups;
        parts.push_back(g.slice(from, 1, part * l.group_id, part * (l.group_id + 1)));
    }
    return parts.size() == 1 ? parts[0] : g.op("Concat", parts, {attr_int("axis", 1)}, {l.out_c, l.out_h, l.out_w});
}

// The flattened values of from, cut or padded with zeros to count values per image.
tensor flat_prefix(onnx_graph &g, const tensor &from, int from_count, int count)
{
    const tensor flat = g.flatten(from);
    if (from_count == count) return flat;
    if (from_count > count) return g.slice(flat, 1, 0, count);
    return g.op("Pad", {flat, g.int_constant({0, 0, 0, count - from_count})});
}

tensor export_shortcut(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    if (l.activation == HARD_MISH || (!element_wise(l.activation) && l.activation != SWISH && l.activation != MISH))
        refuse(s.net, index,
               std::string("the activation '") + get_activation_string(l.activation) + "' is not computed by this kind");
    bool plain = l.nweights == 0;
    for (int k = 0; k < l.n; ++k) {
        const tensor &other = s.outputs[l.input_layers[k]];
        plain &= l.input_sizes[k] == l.outputs && other.c == l.out_c && other.h == l.out_h && other.w == l.out_w;
    }
    tensor sum;
    if (plain) {
        sum = input;
        for (int k = 0; k < l.n; ++k) sum = g.op("Add", {sum, s.outputs[l.input_layers[k]]}, {}, {l.out_c, l.out_h, l.out_w});
    } else {
        // Over the flattened image: another layer adds into the first values it has (a smaller one
        // leaves the rest alone); weights are per channel or per value group, already normalised.
        const int layer_step = l.nweights / (l.n + 1);
        const int step = layer_step ? l.outputs / layer_step : l.outputs;
        auto weight_row = [&](int input_number) {
            std::vector<float> row(l.outputs);
            for (int i = 0; i < l.outputs; ++i) {
                const int group = std::min(i / step, layer_step - 1);
                row[i] = l.weights[group + input_number * layer_step];
            }
            return g.initializer("shortcut_weights", {1, l.outputs}, row.data());
        };
        sum = g.flatten(input);
        if (l.nweights) sum = g.op("Mul", {sum, weight_row(0)});
        for (int k = 0; k < l.n; ++k) {
            tensor other = flat_prefix(g, s.outputs[l.input_layers[k]], l.input_sizes[k], l.outputs);
            if (l.nweights) other = g.op("Mul", {other, weight_row(k + 1)});
            sum = g.op("Add", {sum, other});
        }
        sum = g.reshape(sum, {l.out_c, l.out_h, l.out_w});
    }
    return activate(g, sum, l.activation);
}

tensor export_scale_channels(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    // One factor per channel, or (scale_wh) one per position shared by the channels.
    const tensor factors = l.scale_wh ? g.reshape(input, {1, l.out_h, l.out_w}) : g.reshape(input, {l.out_c, 1, 1});
    const tensor scaled = g.op("Mul", {s.outputs[l.index], factors}, {}, {l.out_c, l.out_h, l.out_w});
    return activate_element_wise(s, index, scaled, l.activation);
}

tensor export_sam(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    const tensor product = s.g.op("Mul", {s.outputs[l.index], input}, {}, {l.out_c, l.out_h, l.out_w});
    return activate_element_wise(s, index, product, l.activation);
}

tensor export_upsample(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    tensor out;
    if (l.reverse) {
        // The scaled sum of each stride x stride block.
        const float factor = (float)l.stride * l.stride * l.scale;
        out = g.op("AveragePool", {input},
                   {attr_ints("kernel_shape", {l.stride, l.stride}), attr_ints("strides", {l.stride, l.stride})},
                   {l.out_c, l.out_h, l.out_w});
        return g.op("Mul", {out, g.scalar(factor)});
    }
    const float stride = (float)l.stride;
    const std::vector<float> scales = {1, 1, stride, stride};
    out = g.op("Resize", {input, tensor{}, g.initializer("scales", {4}, scales.data())},
               {attr_string("mode", "nearest"), attr_string("coordinate_transformation_mode", "asymmetric"),
                attr_string("nearest_mode", "floor")},
               {l.out_c, l.out_h, l.out_w});
    return l.scale == 1 ? out : g.op("Mul", {out, g.scalar(l.scale)});
}

// The permutation of the reorganising kinds over a small c x h x w picture and a big
// (c / stride^2) x (h stride) x (w stride) one, both read over the same values as the layer's input
// or output: small channel (dy stride + dx) C + k is big channel k at offset (dy, dx) of each block.
// to_big: the input is the small picture and the output the big one; otherwise the reverse.
tensor reorganise(onnx_graph &g, const tensor &input, int c, int h, int w, int st, bool to_big, const layer &l)
{
    const int big_c = c / (st * st);
    tensor moved;
    if (to_big) {
        const tensor blocks = g.reshape(input, {st, st, big_c, h, w});
        moved = g.op("Transpose", {blocks}, {attr_ints("perm", {0, 3, 4, 1, 5, 2})});
    } else {
        const tensor blocks = g.reshape(input, {big_c, h, st, w, st});
        moved = g.op("Transpose", {blocks}, {attr_ints("perm", {0, 3, 5, 1, 2, 4})});
    }
    return g.reshape(moved, {l.out_c, l.out_h, l.out_w});
}

tensor export_reorg(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    // Given the output's geometry: a size that the stride does not divide leaves values unread.
    if (!l.reverse && (l.w % l.stride || l.h % l.stride))
        refuse(s.net, index, "the input size is not a multiple of the stride");
    return reorganise(s.g, input, l.out_c, l.out_h, l.out_w, l.stride, l.reverse, l);
}

tensor export_reorg_old(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    return reorganise(s.g, input, l.c, l.h, l.w, l.stride, l.reverse, l);
}

tensor export_implicit(export_state &s, int index, const tensor &)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    const tensor values = g.initializer("implicit", {1, l.out_c, l.out_h, l.out_w}, l.weights);
    return g.expand_to_batch(values, {l.out_c, l.out_h, l.out_w});
}

// The detection head's activated output, laid out as the layer's: per anchor, x, y, w, h,
// objectness and the class scores, each an H x W plane.
tensor export_vumo(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    const int entries = 5 + l.classes;
    if (l.new_coords && l.scale_x_y == 1) return input;
    const tensor cells = g.reshape(input, {l.n, entries, l.h * l.w});
    tensor xy = g.slice(cells, 2, 0, 2);
    const tensor wh = g.slice(cells, 2, 2, 4);
    tensor rest = g.slice(cells, 2, 4, entries);
    if (!l.new_coords) {
        xy = g.op("Sigmoid", {xy});
        rest = g.op("Sigmoid", {rest});
    }
    if (l.scale_x_y != 1) xy = linear_piece(g, xy, l.scale_x_y, -0.5f * (l.scale_x_y - 1));
    const tensor joined = g.op("Concat", {xy, wh, rest}, {attr_int("axis", 2)});
    return g.reshape(joined, {l.out_c, l.out_h, l.out_w});
}

// The Gaussian head: per anchor x, y, w and h each followed by its uncertainty, objectness and the
// classes; logistic on all but w and h, then x and y (not their uncertainties) stretched by scale_x_y.
tensor export_gaussian_vumo(export_state &s, int index, const tensor &input)
{
    const layer &l = s.net.layers[index];
    onnx_graph &g = s.g;
    const int entries = 9 + l.classes;
    const tensor cells = g.reshape(input, {l.n, entries, l.h * l.w});
    const tensor logistic = g.op("Sigmoid", {cells});
    auto stretched = [&](int entry) {
        const tensor t = g.slice(logistic, 2, entry, entry + 1);
        return l.scale_x_y == 1 ? t : linear_piece(g, t, l.scale_x_y, -0.5f * (l.scale_x_y - 1));
    };
    const tensor joined = g.op("Concat",
                               {stretched(0), g.slice(logistic, 2, 1, 2), stretched(2), g.slice(logistic, 2, 3, 4),
                                g.slice(cells, 2, 4, 5), g.slice(logistic, 2, 5, 6), g.slice(cells, 2, 6, 7),
                                g.slice(logistic, 2, 7, entries)},
                               {attr_int("axis", 2)});
    return g.reshape(joined, {l.out_c, l.out_h, l.out_w});
}

struct kind_row {
    LAYER_TYPE type;
    kind_export_fn fn;   // null: refused with `why`
    const char *why;
};

// One row per kind, in the order of the enumeration (the gaps included).
constexpr kind_row kind_rows[] = {
    {CONVOLUTIONAL, export_convolutional, nullptr},
    {(LAYER_TYPE)1, nullptr, "not a layer kind"},
    {CONNECTED, export_connected, nullptr},
    {MAXPOOL, export_maxpool, nullptr},
    {LOCAL_AVGPOOL, export_local_avgpool, nullptr},
    {SOFTMAX, export_softmax, nullptr},
    {DETECTION, nullptr, "the older detection head is not exported"},
    {DROPOUT, export_identity, nullptr},
    {CROP, nullptr, "the crop is a training augmentation with no fixed inference form"},
    {ROUTE, export_route, nullptr},
    {COST, export_identity, nullptr},
    {NORMALIZATION, nullptr, "the local response normalisation is not exported"},
    {AVGPOOL, export_avgpool, nullptr},
    {LOCAL, nullptr, "locally connected filters have no standard operator"},
    {SHORTCUT, export_shortcut, nullptr},
    {SCALE_CHANNELS, export_scale_channels, nullptr},
    {SAM, export_sam, nullptr},
    {ACTIVE, export_activation_kind, nullptr},
    {RNN, nullptr, "it carries its state from one run to the next, which a stateless graph cannot"},
    {GRU, nullptr, "it carries its state from one run to the next, which a stateless graph cannot"},
    {LSTM, nullptr, "it carries its state from one run to the next, which a stateless graph cannot"},
    {CONV_LSTM, nullptr, "a convolutional LSTM has no standard operator"},
    {HISTORY, nullptr, "it carries its history from one run to the next, which a stateless graph cannot"},
    {CRNN, nullptr, "it carries its state from one run to the next, which a stateless graph cannot"},
    {BATCHNORM, export_batchnorm, nullptr},
    {NETWORK, nullptr, "not a layer kind"},
    {(LAYER_TYPE)26, nullptr, "not a layer kind"},
    {REGION, nullptr, "the region head is not exported"},
    {VUMO, export_vumo, nullptr},
    {GAUSSIAN_VUMO, export_gaussian_vumo, nullptr},
    {(LAYER_TYPE)30, nullptr, "not a layer kind"},
    {REORG, export_reorg, nullptr},
    {REORG_OLD, export_reorg_old, nullptr},
    {UPSAMPLE, export_upsample, nullptr},
    {(LAYER_TYPE)34, nullptr, "not a layer kind"},
    {(LAYER_TYPE)35, nullptr, "not a layer kind"},
    {EMPTY, export_identity, nullptr},
    {BLANK, export_identity, nullptr},
    {CONTRASTIVE, nullptr, "the contrastive embedding is a training layer"},
    {IMPLICIT, export_implicit, nullptr},
};
static_assert(sizeof(kind_rows) / sizeof(kind_rows[0]) == LAYER_TYPE_COUNT, "one row per layer kind");

constexpr bool rows_in_order()
{
    for (int i = 0; i < LAYER_TYPE_COUNT; ++i)
        if (kind_rows[i].type != i) return false;
    return true;
}
static_assert(rows_in_order(), "the rows follow the enumeration");

// ---------------------------------------------------------------- outputs

std::string joined(const int *values, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text;
}

std::string joined(const float *values, int count)
{
    std::string text;
    char number[32];
    for (int i = 0; i < count; ++i) {
        snprintf(number, sizeof number, "%.9g", values[i]);
        text += (i ? "," : "") + std::string(number);
    }
    return text;
}

// Boxes (centre x, centre y, width, height in pixels of the network input) and class scores
// (objectness times class probability) of one head, as [N, boxes, 4] and [N, classes, boxes].
void decode_head(export_state &s, const layer &l, const tensor &head, std::vector<tensor> &boxes,
                 std::vector<tensor> &scores)
{
    onnx_graph &g = s.g;
    const int area = l.w * l.h, entries = 5 + l.classes;
    const tensor cells = g.reshape(head, {l.n, entries, area});
    std::vector<float> columns(area), rows(area), anchor_w(l.n), anchor_h(l.n);
    for (int i = 0; i < area; ++i) {
        columns[i] = (float)(i % l.w);
        rows[i] = (float)(i / l.w);
    }
    for (int a = 0; a < l.n; ++a) {
        anchor_w[a] = l.biases[2 * l.mask[a]];
        anchor_h[a] = l.biases[2 * l.mask[a] + 1];
    }
    const tensor col = g.initializer("columns", {1, 1, 1, area}, columns.data());
    const tensor row = g.initializer("rows", {1, 1, 1, area}, rows.data());
    const tensor aw = g.initializer("anchor_w", {1, l.n, 1, 1}, anchor_w.data());
    const tensor ah = g.initializer("anchor_h", {1, l.n, 1, 1}, anchor_h.data());
    auto centre = [&](int entry, const tensor &offset, int cells_across, int pixels) {
        const tensor v = g.op("Add", {g.slice(cells, 2, entry, entry + 1), offset});
        return g.op("Mul", {g.op("Div", {v, g.scalar((float)cells_across)}), g.scalar((float)pixels)});
    };
    auto extent = [&](int entry, const tensor &anchor) {
        const tensor t = g.slice(cells, 2, entry, entry + 1);
        const tensor grown = l.new_coords ? g.op("Mul", {g.op("Mul", {t, t}), g.scalar(4)}) : g.op("Exp", {t});
        return g.op("Mul", {grown, anchor});
    };
    const tensor box = g.op("Concat",
                            {centre(0, col, l.w, s.net.w), centre(1, row, l.h, s.net.h), extent(2, aw), extent(3, ah)},
                            {attr_int("axis", 2)});
    // [N, anchors, 4, area] -> [N, anchors, area, 4] -> [N, anchors x area, 4]
    const tensor box_last = g.op("Transpose", {box}, {attr_ints("perm", {0, 1, 3, 2})});
    boxes.push_back(g.reshape(box_last, {l.n * area, 4}));
    const tensor objectness = g.slice(cells, 2, 4, 5);
    const tensor classes = g.op("Mul", {g.slice(cells, 2, 5, entries), objectness});
    // [N, anchors, classes, area] -> [N, classes, anchors, area] -> [N, classes, anchors x area]
    const tensor class_first = g.op("Transpose", {classes}, {attr_ints("perm", {0, 2, 1, 3})});
    scores.push_back(g.reshape(class_first, {l.classes, l.n * area}));
}

void add_head_metadata(onnx::ModelProto &model, const network &net, int index, const std::string &name)
{
    const layer &l = net.layers[index];
    auto put = [&](const std::string &key, const std::string &value) {
        onnx::StringStringEntryProto *entry = model.add_metadata_props();
        entry->set_key(name + "." + key);
        entry->set_value(value);
    };
    put("layer", std::to_string(index));
    put("kind", kind_of(l.type).names[0]);
    put("layout", l.type == GAUSSIAN_VUMO
                      ? "[batch, anchors * (9 + classes), height, width]: per anchor x, x uncertainty, y, y "
                        "uncertainty, w, w uncertainty, h, h uncertainty, objectness, classes"
                      : "[batch, anchors * (5 + classes), height, width]: per anchor x, y, w, h, objectness, classes");
    put("anchors", joined(l.biases, 2 * l.total));
    put("mask", joined(l.mask, l.n));
    put("classes", std::to_string(l.classes));
    put("stride", std::to_string(net.w / l.w) + "," + std::to_string(net.h / l.h));
    put("scale_x_y", joined(&l.scale_x_y, 1));
    put("new_coords", std::to_string(l.new_coords));
}

std::vector<std::string> read_names(const char *path)
{
    std::vector<std::string> names;
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read the names file ") + path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        names.push_back(line);
    }
    return names;
}

int last_output_layer(const network &net)
{
    for (int i = net.n - 1; i > 0; --i)
        if (!kind_of(net.layers[i].type).not_output) return i;
    return 0;
}

void build_model(network &net, const onnx_export_options &options, onnx::ModelProto &model)
{
    const int batch = options.dynamic_batch ? 0 : std::max(options.batch, 1);
    onnx_graph g(*model.mutable_graph(), batch);
    export_state s{net, g, std::vector<tensor>(net.n)};
    tensor current = g.input("input", {net.c, net.h, net.w});

    std::vector<int> heads;
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        const kind_row &row = kind_rows[l.type];
        if (!row.fn) refuse(net, i, row.why);
        g.set_prefix("l" + std::to_string(i) + "_");
        current = row.fn(s, i, current);
        // An anti-aliased layer's output has its blur's shape; kinds that work in place on the
        // previous output (dropout) may leave their shape unset.
        const layer &shape = l.antialiasing && l.input_layer ? *l.input_layer : l;
        if (shape.out_c && shape.out_h && shape.out_w) {
            current.c = shape.out_c;
            current.h = shape.out_h;
            current.w = shape.out_w;
        }
        s.outputs[i] = current;
        if (is_detection_head(l.type)) heads.push_back(i);
    }
    g.set_prefix("");

    if (options.decode && heads.empty()) throw std::runtime_error("-decode needs a detection head; the network has none");
    if (heads.empty()) {
        g.output(s.outputs[last_output_layer(net)], "output");
    } else if (!options.decode) {
        for (size_t k = 0; k < heads.size(); ++k) {
            const std::string name = "head_" + std::to_string(k);
            g.output(s.outputs[heads[k]], name);
            add_head_metadata(model, net, heads[k], name);
        }
    } else {
        std::vector<tensor> boxes, scores;
        const int classes = net.layers[heads[0]].classes;
        for (int h : heads) {
            if (net.layers[h].type != VUMO) refuse(net, h, "-decode covers [vumo] heads only");
            if (net.layers[h].classes != classes) throw std::runtime_error("-decode needs heads of equal class counts");
            decode_head(s, net.layers[h], s.outputs[h], boxes, scores);
        }
        const tensor all_boxes = boxes.size() == 1 ? boxes[0] : g.op("Concat", boxes, {attr_int("axis", 1)});
        const tensor all_scores = scores.size() == 1 ? scores[0] : g.op("Concat", scores, {attr_int("axis", 2)});
        g.output(all_boxes, "boxes", {-1, 4});
        g.output(all_scores, "scores", {classes, -1});
        if (options.nms) {
            const float iou = options.nms_threshold > 0 ? options.nms_threshold : .4f;
            const float score = options.score_threshold > 0 ? options.score_threshold : .25f;
            const int64_t keep = options.max_boxes > 0 ? options.max_boxes : 100;
            const tensor selected =
                g.op("NonMaxSuppression", {all_boxes, all_scores, g.int_constant({keep}), g.scalar(iou), g.scalar(score)},
                     {attr_int("center_point_box", 1)});
            g.output(selected, "selected", {}, onnx::TensorProto_DataType_INT64);
        }
        for (size_t k = 0; k < heads.size(); ++k) add_head_metadata(model, net, heads[k], "head_" + std::to_string(k));
    }

    auto put = [&](const char *key, const std::string &value) {
        onnx::StringStringEntryProto *entry = model.add_metadata_props();
        entry->set_key(key);
        entry->set_value(value);
    };
    put("input", "input");
    put("input_layout", "[batch, 3, height, width]: planar RGB, values 0 to 1");
    put("input_size", std::to_string(net.w) + "x" + std::to_string(net.h));
    if (options.decode) {
        put("boxes_layout", "[batch, boxes, 4]: centre x, centre y, width, height in pixels of the network input");
        put("scores_layout", "[batch, classes, boxes]: objectness times class probability");
        if (options.nms) put("selected_layout", "[selected, 3]: batch index, class, box index");
    }
    if (options.names) {
        const std::vector<std::string> names = read_names(options.names);
        std::string text;
        for (size_t i = 0; i < names.size(); ++i) text += (i ? "\n" : "") + names[i];
        put("names", text);
    }
}

} // namespace

bool onnx_export_available() { return true; }

std::string export_network_onnx(network &net, const onnx_export_options &options, const char *path)
{
    onnx::ModelProto model;
    model.set_ir_version(onnx::IR_VERSION);
    model.set_producer_name("quillon");
    model.set_producer_version(quillon_version());
    model.set_model_version(1);
    onnx::OperatorSetIdProto *opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(onnx_export_opset);
    model.mutable_graph()->set_name("quillon");
    try {
        // Batch normalisation folded and shortcut weights normalised, as for detection (a network
        // built for inference already is: folding twice changes nothing).
        fuse_conv_batchnorm(net);
        build_model(net, options, model);
        onnx::checker::check_model(model);
    } catch (const std::exception &e) {
        return e.what();
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !model.SerializeToOstream(&out) || !out.flush())
        return std::string("cannot write ") + path;
    return "";
}
