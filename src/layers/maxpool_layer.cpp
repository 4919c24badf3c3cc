// Windowed pooling: the maximum (spatial or across channel groups) and the local average share
// one constructor and one geometry (total padding added once, the window starting pad/2 before
// the edge); an anti-aliased pool runs with stride 1 and owns the blur that follows it.
#include "layers/maxpool_layer.h"

#include "layers/convolutional_layer.h"
#include "cpu/cpu_features.h"
#include "cpu/thread_pool.h"
#include "cpu/x86/fast_paths.h"
#include "base/utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Output count along one axis, with pad the total padding of both edges: (in + pad - size) /
// stride + 1. For in 13, pad 1, size 2, stride 2 this is 12 / 2 + 1 = 7.
static int pooled_size(int in, int pad, int size, int stride) { return (in + pad - size) / stride + 1; }

static void read_window_keys(list *options, int &stride_x, int &stride_y, int &size, int &padding)
{
    // Each window key falls back to this stride, and stride_x and stride_y take it unless they are
    // given separately.
    const int stride = option_find_int(options, "stride", 1);
    stride_x = option_find_int_quiet(options, "stride_x", stride);
    stride_y = option_find_int_quiet(options, "stride_y", stride);
    // The size also defaults to the stride, so stride=2 alone makes 2 x 2 windows.
    size = option_find_int(options, "size", stride);
    // The default padding is computed from the size: the size is checked before it.
    checked_value("size", size, 1, max_layer_values);
    // With padding size - 1 the output is (in - 1) / stride + 1, the input divided by the stride
    // and rounded up: 13 at stride 2 gives 7, and 13 at stride 1 with size 3 gives 13.
    padding = option_find_int_quiet(options, "padding", size - 1);
}

// Zero or negative sizes and strides would divide by zero or index outside the input; the sizes are
// computed in 64 bits.
static void check_window(const char *section, int h, int w, int c, int size, int stride_x, int stride_y, int padding)
{
    checked_value("size", size, 1, max_layer_values);
    checked_value("stride_x", stride_x, 1, max_layer_values);
    checked_value("stride_y", stride_y, 1, max_layer_values);
    // Padding may be zero; the size and both strides must be at least 1.
    checked_value("padding", padding, 0, max_layer_values);
    const int64_t out_w = ((int64_t)w + padding - size) / stride_x + 1, out_h = ((int64_t)h + padding - size) / stride_y + 1;
    // For example w 2, padding 0, size 4, stride 2 gives (2 - 4) / 2 + 1 = 0, which is refused.
    if (out_w < 1 || out_h < 1) refuse_layer("%s: the window does not fit the %d x %d input", section, w, h);
    checked_product("the output", {out_w, out_h, c});
    // Every output value scans its window: bound the work of one pass as well as the sizes.
    checked_product("the window scan", {out_w, out_h, c, size, size});
}

layer parse_maxpool(list *options, size_params params)
{
    int stride_x, stride_y, size, padding;
    read_window_keys(options, stride_x, stride_y, size, padding);
    // maxpool_depth switches to a maximum across channel groups; out_channels only matters in that
    // mode.
    const int maxpool_depth = option_find_int_quiet(options, "maxpool_depth", 0);
    const int out_channels = option_find_int_quiet(options, "out_channels", 1);
    const int antialiasing = option_find_int_quiet(options, "antialiasing", 0);
    if (!params.h || !params.w || !params.c) quillon_error("Layer before [maxpool] layer must output image.");
    check_window("[maxpool]", params.h, params.w, params.c, size, stride_x, stride_y, padding);
    // A depth maximum keeps h x w and yields out_channels planes, a product that check_window's
    // product with c does not cover.
    if (maxpool_depth) {
        checked_value("out_channels", out_channels, 1, max_layer_values);
        checked_product("the output", {params.h, params.w, out_channels});
    }
    // Passing 0 as avgpool makes the type MAXPOOL and, in training, allocates the index array.
    layer l = make_maxpool_layer(params.batch, params.h, params.w, params.c, size, stride_x, stride_y, padding,
                                 maxpool_depth, out_channels, antialiasing, 0, params.train);
    layer_under_construction guard(l);
    // Read after construction, because the constructor takes no such parameter.
    l.maxpool_zero_nonmax = option_find_int_quiet(options, "maxpool_zero_nonmax", 0);
    return l;
}

layer parse_local_avgpool(list *options, size_params params)
{
    int stride_x, stride_y, size, padding;
    read_window_keys(options, stride_x, stride_y, size, padding);
    if (!params.h || !params.w || !params.c) quillon_error("Layer before [local_avgpool] layer must output image.");
    check_window("[local_avgpool]", params.h, params.w, params.c, size, stride_x, stride_y, padding);
    // No depth, no out_channels and no anti-aliasing, with avgpool 1, so the type becomes
    // LOCAL_AVGPOOL and no index array is made.
    return make_maxpool_layer(params.batch, params.h, params.w, params.c, size, stride_x, stride_y, padding, 0, 0, 0,
                              1, params.train);
}

static void print_pool_row(const layer &l)
{
    const bool equal = l.stride_x == l.stride_y;
    const char *format;
    if (l.avgpool)
        format = equal ? "avg               %2dx%2d/%2d   %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n"
                       : "avg              %2dx%2d/%2dx%2d %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n";
    else if (l.maxpool_depth)
        format = "max-depth         %2dx%2d/%2d   %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n";
    else
        format = equal ? "max               %2dx%2d/%2d   %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n"
                       : "max              %2dx%2d/%2dx%2d %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n";
    // The argument list must match the chosen format: the depth row and equal strides take one
    // stride (stride_x), the others take two.
    if (equal || l.maxpool_depth)
        info_print(stderr, format, l.size, l.size, l.stride_x, l.w, l.h, l.c, l.out_w, l.out_h, l.out_c, l.bflops);
    else
        info_print(stderr, format, l.size, l.size, l.stride_x, l.stride_y, l.w, l.h, l.c, l.out_w, l.out_h, l.out_c,
                   l.bflops);
}

static void set_pool_shape(layer &l, int w, int h)
{
    // Needs l.c, l.pad, l.size, the strides and l.out_c set beforehand; the constructor sets them
    // before its call, and a resize keeps them.
    l.w = w;
    l.h = h;
    l.inputs = h * w * l.c;
    // A depth maximum compares channels at one position, so the spatial size stays w x h.
    if (l.maxpool_depth) {
        l.out_w = w;
        l.out_h = h;
    } else {
        l.out_w = pooled_size(w, l.pad, l.size, l.stride_x);
        l.out_h = pooled_size(h, l.pad, l.size, l.stride_y);
    }
    l.outputs = l.out_h * l.out_w * l.out_c;
}

layer make_maxpool_layer(int batch, int h, int w, int c, int size, int stride_x, int stride_y, int padding,
                         int maxpool_depth, int out_channels, int antialiasing, int avgpool, int train)
{
    layer l = {};
    layer_under_construction guard(l);
    l.avgpool = avgpool;
    l.type = avgpool ? LOCAL_AVGPOOL : MAXPOOL;
    l.train = train;
    // The requested strides are kept for the blur before anti-aliasing forces the pooling itself
    // to stride 1; the blur then does the downsampling.
    const int blur_stride_x = stride_x;
    const int blur_stride_y = stride_y;
    l.antialiasing = antialiasing;
    if (antialiasing) stride_x = stride_y = 1;

    l.batch = batch;
    l.c = c;
    l.pad = padding;
    l.maxpool_depth = maxpool_depth;
    l.out_channels = out_channels;
    l.out_c = maxpool_depth ? out_channels : c;
    l.size = size;
    // l.stride is the single stride that forward_maxpool_cpu uses when the strides are equal.
    l.stride = stride_x;
    l.stride_x = stride_x;
    l.stride_y = stride_y;
    set_pool_shape(l, w, h);

    // Computed in size_t so that batch times outputs cannot overflow int.
    const size_t count = (size_t)l.outputs * batch;
    if (train) {
        // Only a training maximum keeps indexes; when they are null the forward passes skip
        // recording and backward_maxpool_layer returns at once.
        if (!avgpool) l.indexes = (int *)xcalloc(count, sizeof(int));
        l.delta = (float *)xcalloc(count, sizeof(float));
    }
    l.output = (float *)xcalloc(count, sizeof(float));
    assign_kind_operations(l);
    // Billions of window reads, size² · c · out_h · out_w / 1e9: 2 x 2 windows, 64 channels and a
    // 208 x 208 output give 4 · 64 · 43264 / 1e9 ≈ 0.011.
    l.bflops = (float)((double)l.size * l.size * l.c * l.out_h * l.out_w / 1000000000.);
    print_pool_row(l);

    if (antialiasing) {
        info_print(stderr, "AA:  ");
        // antialiasing=2 chooses a 2 x 2 blur without padding; any other non-zero value chooses a
        // 3 x 3 blur with padding 1.
        const int blur_size = antialiasing == 2 ? 2 : 3;
        const int blur_pad = antialiasing == 2 ? 0 : 1;
        l.input_layer = (layer *)xcalloc(1, sizeof(layer));
        *l.input_layer = make_convolutional_layer(batch, 1, l.out_h, l.out_w, l.out_c, l.out_c, l.out_c, blur_size,
                                                  blur_stride_x, blur_stride_y, 1, blur_pad, LINEAR, 0, 0, 0, 0, 0, 0,
                                                  0, nullptr, 0, 0, train);
        set_blur_weights(*l.input_layer);
        // The layer's workspace is the blur's; the pooling loops here use none.
        l.workspace_size = l.input_layer->workspace_size;
    }
    return l;
}

void resize_maxpool_layer(layer *l, int w, int h)
{
    // A depth maximum keeps the spatial size whatever its window: its forward pass writes w x h
    // values per output channel.
    set_pool_shape(*l, w, h);
    // The arrays are resized to the new count, and their contents are not cleared.
    const size_t count = (size_t)l->outputs * l->batch;
    if (l->train) {
        if (!l->avgpool) l->indexes = (int *)xrealloc(l->indexes, count * sizeof(int));
        l->delta = (float *)xrealloc(l->delta, count * sizeof(float));
    }
    l->output = (float *)xrealloc(l->output, count * sizeof(float));
    // The blur follows the pooled size, which is still at stride 1, not the input size.
    if (l->antialiasing && l->input_layer) {
        resize_convolutional_layer(l->input_layer, l->out_w, l->out_h);
        l->workspace_size = l->input_layer->workspace_size;
    }
    if (l->cudnn) resize_pool_device(l);
}

size_t pool_workspace_now(const layer &l)
{
    // follow_pool_batch takes a non-const layer, hence the cast; on a device the descriptors are
    // brought to the present batch before the size is returned.
    if (l.cudnn) follow_pool_batch(const_cast<layer &>(l));
    return l.workspace_size;
}

void forward_maxpool_plain(const float *src, float *dst, int *indexes, int size, int w, int h, int out_w, int out_h,
                           int c, int pad, int stride_x, int stride_y, int batch)
{
    // The window starts pad / 2 before the edge, truncated: pad 1 gives offset 0, leaving the
    // extra column past the far edge, and pad 2 gives -1, which centres a 3 x 3 window.
    const int w_offset = -pad / 2;
    const int h_offset = -pad / 2;
    for (int b = 0; b < batch; ++b) {
        for (int k = 0; k < c; ++k) {
            for (int i = 0; i < out_h; ++i) {
                for (int j = 0; j < out_w; ++j) {
                    // Planes are stored image by image and channel by channel, each one out_h x
                    // out_w (h x w for the input) in row-major order.
                    const int out_index = j + out_w * (i + out_h * (k + c * b));
                    // Starts at the lowest finite float; a window with no position inside the
                    // input keeps it and records index -1, which the backward pass skips.
                    float best = -3.4028235e38f;
                    int best_index = -1;
                    for (int n = 0; n < size; ++n) {
                        const int y = h_offset + i * stride_y + n;
                        if (y < 0 || y >= h) continue;
                        for (int m = 0; m < size; ++m) {
                            const int x = w_offset + j * stride_x + m;
                            if (x < 0 || x >= w) continue;
                            // Index relative to src; forward_maxpool_layer shifts it when a range
                            // does not start at plane 0.
                            const int index = x + w * (y + h * (k + b * c));
                            // The comparison is strict, so among equal maxima the first in scan
                            // order wins and only it receives the gradient.
                            if (src[index] > best) {
                                best = src[index];
                                best_index = index;
                            }
                        }
                    }
                    dst[out_index] = best;
                    if (indexes) indexes[out_index] = best_index;
                }
            }
        }
    }
}

void forward_maxpool_cpu(const float *src, float *dst, int *indexes, int size, int w, int h, int out_w, int out_h,
                         int c, int pad, int stride, int batch)
{
    // AVX-512 is used only for 2 x 2 windows at stride 2, AVX for stride 1 or that same case, and
    // the plain loop otherwise, which is given the one stride in both directions.
    if (size == 2 && stride == 2 && cpu_allows(CPU_AVX512))
        forward_maxpool_avx512(src, dst, indexes, size, w, h, out_w, out_h, c, pad, stride, batch);
    else if ((stride == 1 || (size == 2 && stride == 2)) && cpu_allows(CPU_AVX))
        forward_maxpool_avx(src, dst, indexes, size, w, h, out_w, out_h, c, pad, stride, batch);
    else
        forward_maxpool_plain(src, dst, indexes, size, w, h, out_w, out_h, c, pad, stride, stride, batch);
}

static void forward_maxpool_depth(const layer &l, const float *input)
{
    // Output channel g takes the maximum over input channels g, g + out_c, g + 2·out_c and so on:
    // with c 6 and out_c 2, channel 0 compares 0, 2, 4 and channel 1 compares 1, 3, 5.
    for (int b = 0; b < l.batch; ++b) {
        for (int i = 0; i < l.h; ++i) {
            for (int j = 0; j < l.w; ++j) {
                for (int g = 0; g < l.out_c; ++g) {
                    // Output offsets use l.w and l.h because out_w and out_h equal them in this
                    // mode.
                    const int out_index = j + l.w * (i + l.h * (g + l.out_c * b));
                    float best = -3.4028235e38f;
                    int best_index = -1;
                    for (int k = g; k < l.c; k += l.out_c) {
                        const int index = j + l.w * (i + l.h * (k + l.c * b));
                        if (input[index] > best) {
                            best = input[index];
                            best_index = index;
                        }
                    }
                    l.output[out_index] = best;
                    if (l.indexes) l.indexes[out_index] = best_index;
                }
            }
        }
    }
}

static void apply_blur(const layer &l, network_state state)
{
    // The copy keeps the rest of the network state while the blur reads the pooled output as its
    // input.
    network_state s = state;
    s.input = l.output;
    forward_convolutional_layer(*l.input_layer, s);
    // The blur's result is copied back over the pooled output, so the next layer reads l.output as
    // usual.
    memcpy(l.output, l.input_layer->output, (size_t)l.input_layer->outputs * l.input_layer->batch * sizeof(float));
}

// Runs f(first, count) over ranges of the layer's planes (image and channel), shared out among the
// threads: a window never leaves its plane.
template <class F> static void for_plane_ranges(const layer &l, F &&f)
{
    const int planes = l.batch * l.c;
    // The part count is derived from the total window work, planes · out_w · out_h · size².
    const int parts = parts_for((double)planes * l.out_w * l.out_h * l.size * l.size, least_values_per_thread);
    // Each range is a run of whole planes, handed on as its first plane and its plane count.
    parallel_ranges((size_t)planes, parts, 1, [&](size_t first, size_t last) { f((int)first, (int)(last - first)); });
}

namespace {
struct pooled_pair {
    // The input and output buffers of a pass that a convolution has already pooled.
    const float *input = nullptr, *output = nullptr;
};
// Per calling thread: a network's passes run their layers in turn on one thread.
thread_local pooled_pair pooled_ahead;
} // namespace

void note_pooled_ahead(const float *input, const float *output)
{
    // Overwrites any earlier note; only the next forward_maxpool_layer on this thread reads it.
    pooled_ahead = {input, output};
}

void forward_maxpool_layer(layer l, network_state state)
{
    // The note is taken and cleared on every pass, so it covers one pass at most and a stale note
    // cannot match a later one.
    const pooled_pair ahead = pooled_ahead;
    pooled_ahead = {};
    // With the same buffers as noted, l.output already holds this pass's pooled values, so the
    // pass ends here, before any blur.
    if (ahead.input && ahead.input == state.input && ahead.output == l.output) return;
    if (l.maxpool_depth) {
        forward_maxpool_depth(l, state.input);
        return;
    }
    const size_t in_plane = (size_t)l.w * l.h, out_plane = (size_t)l.out_w * l.out_h;
    for_plane_ranges(l, [&](int first, int count) {
        const float *src = state.input + first * in_plane;
        float *dst = l.output + first * out_plane;
        int *indexes = l.indexes ? l.indexes + first * out_plane : nullptr;
        // Only inference with equal strides goes through the AVX dispatch. Each range is passed as
        // batch 1 with its planes counted as channels, which the kernels' layout treats the same
        // way.
        if (!state.train && l.stride_x == l.stride_y)
            forward_maxpool_cpu(src, dst, indexes, l.size, l.w, l.h, l.out_w, l.out_h, count, l.pad, l.stride, 1);
        else
            forward_maxpool_plain(src, dst, indexes, l.size, l.w, l.h, l.out_w, l.out_h, count, l.pad, l.stride_x,
                                  l.stride_y, 1);
        // The kernels count positions from the range's first plane; the indexes count from the input's.
        if (indexes && first)
            for (size_t i = 0; i < count * out_plane; ++i)
                if (indexes[i] >= 0) indexes[i] += (int)(first * in_plane);
    });
    // The blur runs once every range has finished, over the whole pooled output.
    if (l.antialiasing) apply_blur(l, state);
}

void backward_maxpool_layer(layer l, network_state state)
{
    // Nothing is passed back without an input gradient or without recorded indexes (inference).
    if (!state.delta || !l.indexes) return;
    auto add_back = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const int index = l.indexes[i];
            // Each output gradient goes to the one input position that won its window; index -1
            // passes nothing. Overlapping windows that share a winner add up there.
            if (index >= 0) state.delta[index] += l.delta[i];
        }
    };
    const size_t out_plane = (size_t)l.out_w * l.out_h;
    if (l.maxpool_depth) {
        // In depth mode all outputs are added in a single range.
        add_back(0, out_plane * l.out_c * l.batch);
        return;
    }
    // A spatial window's maximum lies in its own plane, so ranges of planes add into disjoint inputs.
    for_plane_ranges(l, [&](int first, int count) { add_back(first * out_plane, (first + count) * out_plane); });
}

void forward_local_avgpool_layer(layer l, network_state state)
{
    const int w_offset = -l.pad / 2;
    const int h_offset = -l.pad / 2;
    for (int b = 0; b < l.batch; ++b) {
        for (int k = 0; k < l.c; ++k) {
            for (int i = 0; i < l.out_h; ++i) {
                for (int j = 0; j < l.out_w; ++j) {
                    const int out_index = j + l.out_w * (i + l.out_h * (k + l.c * b));
                    float sum = 0;
                    // Only positions inside the input are counted, so an edge window averages
                    // fewer values: along a 3-wide row with size 2, pad 1 and stride 2, output 1
                    // covers columns 2 and 3, only column 2 lies inside, and output 1 equals input
                    // 2.
                    int counter = 0;
                    for (int n = 0; n < l.size; ++n) {
                        const int y = h_offset + i * l.stride_y + n;
                        if (y < 0 || y >= l.h) continue;
                        for (int m = 0; m < l.size; ++m) {
                            const int x = w_offset + j * l.stride_x + m;
                            if (x < 0 || x >= l.w) continue;
                            sum += state.input[x + l.w * (y + l.h * (k + b * l.c))];
                            ++counter;
                        }
                    }
                    // A window entirely outside the input averages nothing: 0 rather than 0/0.
                    l.output[out_index] = counter ? sum / counter : 0;
                }
            }
        }
    }
    // As after the maximum, the blur replaces the averaged output.
    if (l.antialiasing) apply_blur(l, state);
}

void backward_local_avgpool_layer(layer l, network_state state)
{
    if (!state.delta) return;
    // Every inside position gets its share of the full window, not of the inside count.
    const float window = (float)(l.size * l.size);
    const int w_offset = -l.pad / 2;
    const int h_offset = -l.pad / 2;
    for (int b = 0; b < l.batch; ++b) {
        for (int k = 0; k < l.c; ++k) {
            for (int i = 0; i < l.out_h; ++i) {
                for (int j = 0; j < l.out_w; ++j) {
                    const int out_index = j + l.out_w * (i + l.out_h * (k + l.c * b));
                    for (int n = 0; n < l.size; ++n) {
                        const int y = h_offset + i * l.stride_y + n;
                        if (y < 0 || y >= l.h) continue;
                        for (int m = 0; m < l.size; ++m) {
                            const int x = w_offset + j * l.stride_x + m;
                            if (x < 0 || x >= l.w) continue;
                            // Adds rather than writes, so overlapping windows accumulate; a 2 x 2
                            // window spreads a gradient of 1 as 0.25 to each inside position.
                            state.delta[x + l.w * (y + l.h * (k + b * l.c))] += l.delta[out_index] / window;
                        }
                    }
                }
            }
        }
    }
}

void free_maxpool_arrays(layer *l)
{
    // Only the index array is released here; it is set to null, so a second call frees nothing.
    free(l->indexes);
    l->indexes = nullptr;
}

