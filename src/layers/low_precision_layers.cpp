// Reduced-precision passes of the convolutional and connected layers: the inputs quantised (8-bit)
// or rounded (bfloat16) and packed into panels, the product with the finishing (bias, leaky)
// inside, other activations after it. Each output is computed by one thread from the same operands
// whatever the thread count, so the results do not depend on it.
#include "layers/low_precision_layers.h"
#include "cpu/activation_functions.h"
#include "cpu/low_precision.h"
#include "cpu/thread_pool.h"
#include "cpu/vector_primitives.h"
#include "cpu/word_images.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// Multiply-adds below which a product stays on one thread (as the single-precision convolution).
constexpr double least_product_work = 1 << 21;
// Panels packed and multiplied together, so that they are still in the second-level cache.
constexpr size_t panel_chunk_bytes = 192 * 1024;

// Activations the pass applies after the product; the others keep the layer in single precision.
bool element_wise(ACTIVATION a)
{
    return a != NORM_CHAN && a != NORM_CHAN_SOFTMAX && a != NORM_CHAN_SOFTMAX_MAXVAL;
}

void activate_after(const layer &l, const lowp_layer &q, float *x, int count)
{
    if (q.leaky || l.activation == LINEAR) return;
    switch (l.activation) {
    case SWISH: activate_array_swish(x, count, l.activation_input, x); break;
    case MISH: activate_array_mish(x, count, l.activation_input, x); break;
    case HARD_MISH: activate_array_hard_mish(x, count, l.activation_input, x); break;
    default: activate_array_cpu_custom(x, count, l.activation); break;
    }
}

// Weights and biases with the normalisation folded in, as fuse_convolutional_batchnorm folds it.
void fold_normalisation(const layer &l, int filters, int depth, lowp_product &p)
{
    p.weights.assign(l.weights, l.weights + (size_t)filters * depth);
    p.biases.assign(l.biases, l.biases + filters);
    if (!l.batch_normalize) return;
    for (int f = 0; f < filters; ++f) {
        const double root = sqrt((double)l.rolling_variance[f] + .00001);
        p.biases[f] = (float)(l.biases[f] - (double)l.scales[f] * l.rolling_mean[f] / root);
        const double factor = l.scales[f] / root;
        for (int k = 0; k < depth; ++k) p.weights[(size_t)f * depth + k] = (float)(p.weights[(size_t)f * depth + k] * factor);
    }
}

lowp_finish finish_of(const lowp_layer &q, int group)
{
    const size_t r = (size_t)group * q.rows;
    if (q.precision == PRECISION_INT8)
        return {q.sums.data() + r, q.scales.data() + r, q.biases.data() + r, q.zero_point, q.leaky};
    return {nullptr, nullptr, q.biases.data() + r, 0, q.leaky};
}

template <typename T> T *grown(std::vector<T> &v, size_t n)
{
    if (v.size() < n) v.resize(n);
    return v.data();
}

} // namespace

bool precision_from_text(const char *text, PRECISION *precision)
{
    for (PRECISION p : {PRECISION_FP32, PRECISION_BF16, PRECISION_INT8})
        if (text && !strcmp(text, precision_name(p))) {
            *precision = p;
            return true;
        }
    return false;
}

const char *precision_name(PRECISION precision)
{
    return precision == PRECISION_INT8 ? "int8" : precision == PRECISION_BF16 ? "bf16" : "fp32";
}

void input_quantization(float lo, float hi, float *scale, int *zero_point)
{
    lo = std::min(lo, 0.f);
    hi = std::max(hi, 0.f);
    if (!(hi - lo > 1e-30f)) hi = lo + 1;
    *scale = (hi - lo) / 255;
    *zero_point = std::clamp((int)lrintf(-lo / *scale), 0, 255);
}

std::vector<float> weight_scales_of(const lowp_product &p)
{
    std::vector<float> scales((size_t)p.groups * p.rows);
    for (size_t r = 0; r < scales.size(); ++r) {
        float largest = 0;
        for (int k = 0; k < p.depth; ++k) largest = std::max(largest, std::fabs(p.weights[r * p.depth + k]));
        scales[r] = largest > 0 ? largest / 127 : 1;
    }
    return scales;
}

lowp_layer make_lowp_layer(const lowp_product &p, PRECISION precision, ACTIVATION activation,
                           const std::vector<float> &weight_scales, float lo, float hi)
{
    lowp_layer q;
    q.precision = precision;
    q.groups = p.groups;
    q.rows = p.rows;
    q.depth = p.depth;
    q.biases = p.biases;
    q.leaky = activation == LEAKY;
    const size_t rows = (size_t)p.groups * p.rows;
    const int per = precision == PRECISION_INT8 ? 4 : 2, channels = p.depth / p.taps;
    const int blocks = (channels + per - 1) / per;
    q.packed_depth = p.taps * blocks * per;
    const size_t d = q.packed_depth;
    auto packed = [&](int k) { return window_depth_index(k / p.taps, k % p.taps, blocks, per); };
    if (precision == PRECISION_BF16) {
        q.weights16.assign(rows * d, 0);
        for (size_t r = 0; r < rows; ++r)
            for (int k = 0; k < p.depth; ++k) q.weights16[r * d + packed(k)] = float_to_bf16(p.weights[r * p.depth + k]);
        return q;
    }
    input_quantization(lo, hi, &q.input_scale, &q.zero_point);
    q.weight_scales = weight_scales;
    q.weights8.assign(rows * d, 0);
    q.sums.assign(rows, 0);
    q.scales.resize(rows);
    for (size_t r = 0; r < rows; ++r) {
        const float inverse = 1 / weight_scales[r];
        for (int k = 0; k < p.depth; ++k) {
            const float v = std::clamp(nearbyintf(p.weights[r * p.depth + k] * inverse), -127.f, 127.f);
            q.weights8[r * d + packed(k)] = (int8_t)v;
            q.sums[r] += (int8_t)v;
        }
        q.scales[r] = q.input_scale * weight_scales[r];
    }
    return q;
}

// ---------------------------------------------------------------- convolutional

bool describe_convolutional_product(const layer &l, lowp_product *p)
{
    // Binarised, deformable, shared-weight and anti-aliased layers and the excitation of training
    // keep their own single-precision passes.
    if (l.xnor || l.binary || l.deform || l.share_layer || l.antialiasing || l.assisted_excitation ||
        !element_wise(l.activation) || l.steps > 1)
        return false;
    if (!p) return true;
    p->groups = l.groups;
    p->rows = l.n / l.groups;
    p->depth = l.size * l.size * l.c / l.groups;
    p->channels = l.c;
    p->taps = l.size * l.size;
    fold_normalisation(l, l.n, p->depth, *p);
    return true;
}

void forward_convolutional_lowp(const layer &l, const lowp_layer &q, const float *input, lowp_scratch &s)
{
    forward_convolutional_lowp(l, q, input, s, lowp_words_io{});
}

void forward_convolutional_lowp(const layer &l, const lowp_layer &q, const float *input, lowp_scratch &s,
                                const lowp_words_io &io)
{
    const bool int8 = q.precision == PRECISION_INT8;
    const int per = int8 ? 4 : 2, channels = l.c / l.groups, blocks = (channels + per - 1) / per;
    const int N = l.out_h * l.out_w, panels = lowp_panels(N);
    const lowp_window win = {blocks, l.h, l.w, l.size, l.stride_x, l.stride_y, l.pad * l.dilation, l.dilation,
                             l.out_h, l.out_w};
    const size_t pixels = (size_t)l.h * l.w, panel_words = (size_t)(q.packed_depth / per) * lowp_panel;
    const bool words_in = int8 && io.input, words_out = int8 && io.output;
    uint32_t *image = words_in ? nullptr : grown(s.image, (size_t)blocks * pixels);
    // At stride 1 on the tiles the columns are read from spread image rows instead of panels.
    const int tile_step = window_tile_step(win, int8);
    uint32_t *panel_space = tile_step ? nullptr : grown(s.panels, panels * panel_words);
    const uint32_t outside = int8 ? 0x01010101u * (uint32_t)q.zero_point : 0;
    const int chunk = std::max<int>(1, (int)(panel_chunk_bytes / (panel_words * 4)));
    const int parts = parts_for((double)q.rows * q.depth * N, least_product_work);
    // The output words are made from each chunk's outputs while they are in the cache when the
    // finishing does the whole activation and the words do not straddle groups; else (or for a
    // small image) from the whole single-precision output after the activation.
    const bool words_in_chunks = words_out && l.groups == 1 && (q.leaky || l.activation == LINEAR);
    const int out_blocks = word_blocks(l.n);
    const size_t chunk_floats = (size_t)q.rows * chunk * lowp_panel;
    float *chunk_space = words_in_chunks && !tile_step ? grown(s.columns, (size_t)parts * chunk_floats) : nullptr;
    for (int b = 0; b < l.batch; ++b) {
        uint32_t *words = words_out ? io.output + (size_t)b * out_blocks * N : nullptr;
        bool words_after = words_out && !words_in_chunks;
        for (int g = 0; g < l.groups; ++g) {
            const float *x = input + ((size_t)b * l.groups + g) * channels * pixels;
            if (words_in) {
                image = (uint32_t *)io.input + ((size_t)b * word_blocks(l.c) + (size_t)g * blocks) * pixels;
            } else {
                parallel_channels(blocks, (double)per * pixels, [&](int k) {
                    const int n = std::min(per, channels - k * per);
                    if (int8)
                        quantize_words(x + (size_t)k * per * pixels, n, pixels, 1 / q.input_scale, q.zero_point,
                                          image + k * pixels);
                    else
                        bf16_words(x + (size_t)k * per * pixels, n, pixels, image + k * pixels);
                });
            }
            float *out = l.output + ((size_t)b * l.groups + g) * q.rows * N;
            const lowp_finish f = finish_of(q, g);
            auto pack = [&](int p0, int p1) { pack_window_words(image, win, p0, p1, outside, panel_space); };
            auto multiply = [&](int m0, int m1, int p0, int p1) {
                const size_t first = (size_t)g * q.rows * q.packed_depth;
                if (int8)
                    gemm_int8_panels(m0, m1, p0, p1, N, q.packed_depth, q.weights8.data() + first,
                                     (const uint8_t *)panel_space, out, N, f);
                else
                    gemm_bf16_panels(m0, m1, p0, p1, N, q.packed_depth, q.weights16.data() + first,
                                     (const uint16_t *)panel_space, out, N, f);
            };
            if (tile_step) {
                // Bands of output rows, claimed in turn by the parts: each spreads the band's image rows
                // (about a panel chunk of them) and multiplies them while they are in the cache.
                const size_t y_words = (size_t)l.size * blocks * window_line_words(win);
                const int band = std::max(1, (int)(panel_chunk_bytes / (y_words * 4 * l.stride_y)));
                const int band_parts = std::min(parts, (l.out_h + band - 1) / band);
                const size_t band_words = ((size_t)(band - 1) * l.stride_y + l.size) * y_words;
                uint32_t *line_space = grown(s.panels, band_parts * band_words);
                const size_t first = (size_t)g * q.rows * q.packed_depth;
                const void *a = int8 ? (const void *)(q.weights8.data() + first)
                                     : (const void *)(q.weights16.data() + first);
                const int depth_bytes = int8 ? q.packed_depth : q.packed_depth * 2;
                std::atomic<int> next{0};
                parallel_parts(band_parts, [&](int part) {
                    uint32_t *lines = line_space + part * band_words;
                    for (int oy0; (oy0 = next.fetch_add(band, std::memory_order_relaxed)) < l.out_h;) {
                        const int oy1 = std::min(oy0 + band, l.out_h), y0 = oy0 * l.stride_y - win.pad;
                        spread_window_rows(image, win, y0, y0 + (oy1 - oy0 - 1) * l.stride_y + l.size, outside, lines);
                        // Writing words, they come straight from the finished sums.
                        const int n0 = oy0 * l.out_w;
                        const lowp_words_out to = {words ? words + n0 : nullptr, (size_t)N, io.inverse_scale,
                                                   io.zero_point};
                        multiply_window_rows(int8, q.rows, depth_bytes, a, lines, win, oy0, oy1, out + n0, N, f,
                                             words_in_chunks ? &to : nullptr);
                    }
                });
                continue;
            }
            if (words_in_chunks && panels >= 2 * parts) {
                // Each part claims chunks of panels in turn and finishes them into its own buffer, whose
                // words go out while they are in the cache; the single-precision output is not written.
                std::atomic<int> next{0};
                parallel_parts(parts, [&](int part) {
                    float *buffer = chunk_space + (size_t)part * chunk_floats;
                    for (int c0; (c0 = next.fetch_add(chunk, std::memory_order_relaxed)) < panels;) {
                        const int c1 = std::min(c0 + chunk, panels);
                        const int n0 = c0 * lowp_panel, count = std::min(c1 * lowp_panel, N) - n0;
                        pack(c0, c1);
                        gemm_int8_panels(0, q.rows, 0, c1 - c0, count, q.packed_depth, q.weights8.data(),
                                         (const uint8_t *)(panel_space + (size_t)c0 * panel_words), buffer, count,
                                         f);
                        for (int k = 0; k < out_blocks; ++k)
                            quantize_words(buffer + (size_t)k * 4 * count, std::min(4, l.n - 4 * k), count,
                                              io.inverse_scale, io.zero_point, words + (size_t)k * N + n0);
                    }
                });
                continue;
            }
            if (panels >= 2 * parts) {
                // Enough columns: each thread packs and multiplies its own panels, chunk by chunk.
                parallel_ranges(panels, parts, 1, [&](size_t p0, size_t p1) {
                    for (int c0 = (int)p0; c0 < (int)p1; c0 += chunk) {
                        const int c1 = std::min<int>(c0 + chunk, (int)p1);
                        pack(c0, c1);
                        multiply(0, q.rows, c0, c1);
                    }
                });
                continue;
            }
            // A small image: packed once, the rows shared out.
            pack(0, panels);
            parallel_ranges(q.rows, parts, 8, [&](size_t m0, size_t m1) { multiply((int)m0, (int)m1, 0, panels); });
            words_after = words_out;
        }
        float *y = l.output + (size_t)b * l.outputs;
        activate_after(l, q, y, l.outputs);
        if (words_after)
            parallel_channels(out_blocks, 4.0 * N, [&](int k) {
                quantize_words(y + (size_t)k * 4 * N, std::min(4, l.n - 4 * k), N, io.inverse_scale,
                                  io.zero_point, words + (size_t)k * N);
            });
    }
}

// ---------------------------------------------------------------- between 8-bit layers

bool maxpool_has_words_pass(const layer &l)
{
    return l.type == MAXPOOL && !l.avgpool && !l.maxpool_depth && !l.antialiasing && l.out_c == l.c;
}

bool upsample_has_words_pass(const layer &l)
{
    return l.type == UPSAMPLE && !l.reverse && l.scale == 1.f && l.out_c == l.c;
}

// As the single-precision pass: the window from -pad / 2, places outside the image left out (the
// smallest byte stands for the smallest value).
void forward_maxpool_words(const layer &l, const uint32_t *input, uint32_t *output)
{
    const size_t in_plane = (size_t)l.w * l.h, out_plane = (size_t)l.out_w * l.out_h;
    parallel_channels(l.batch * word_blocks(l.c), (double)out_plane * l.size * l.size, [&](int p) {
        max_pool_words(input + p * in_plane, l.h, l.w, l.size, l.stride_x, l.stride_y, -l.pad / 2, l.out_h, l.out_w,
                       output + p * out_plane);
    });
}

void forward_upsample_words(const layer &l, const uint32_t *input, uint32_t *output)
{
    const int s = l.stride, out_w = l.w * s;
    const size_t in_plane = (size_t)l.w * l.h, out_plane = in_plane * s * s;
    parallel_channels(l.batch * word_blocks(l.c), (double)out_plane, [&](int p) {
        const uint32_t *from = input + p * in_plane;
        uint32_t *to = output + p * out_plane;
        for (int y = 0; y < l.h; ++y) {
            uint32_t *first = to + (size_t)y * s * out_w;
            for (int x = 0; x < l.w; ++x) std::fill(first + x * s, first + x * s + s, from[(size_t)y * l.w + x]);
            for (int r = 1; r < s; ++r) std::copy(first, first + out_w, first + (size_t)r * out_w);
        }
    });
}

// ---------------------------------------------------------------- connected

bool describe_connected_product(const layer &l, lowp_product *p)
{
    if (!element_wise(l.activation) || l.steps > 1) return false;
    if (!p) return true;
    p->groups = 1;
    p->rows = l.outputs;
    p->depth = l.inputs;
    p->channels = l.inputs;
    fold_normalisation(l, l.outputs, l.inputs, *p);
    return true;
}

// The outputs are rows of the product and the images its columns; the result is turned to the
// layer's image-major order after.
void forward_connected_lowp(const layer &l, const lowp_layer &q, const float *input, lowp_scratch &s)
{
    const bool int8 = q.precision == PRECISION_INT8;
    const int columns = l.batch, panels = lowp_panels(columns);
    const int depth = q.packed_depth;
    float *product = grown(s.columns, (size_t)q.rows * columns);
    const lowp_finish f = finish_of(q, 0);
    uint32_t *panel_space = grown(s.panels, (size_t)panels * depth / (int8 ? 4 : 2) * lowp_panel);
    if (int8) {
        uint8_t *x = grown(s.vector8, (size_t)l.inputs * columns);
        quantize_u8_run(input, (size_t)l.inputs * columns, 1 / q.input_scale, q.zero_point, x);
        pack_vectors_u8(x, l.inputs, l.inputs, columns, (uint8_t *)panel_space);
    } else {
        pack_vectors_bf16(input, l.inputs, l.inputs, columns, (uint16_t *)panel_space);
    }
    const int parts = parts_for((double)q.rows * q.depth * columns, least_product_work);
    parallel_ranges(q.rows, parts, 8, [&](size_t m0, size_t m1) {
        if (int8)
            gemm_int8_panels((int)m0, (int)m1, 0, panels, columns, depth, q.weights8.data(),
                             (const uint8_t *)panel_space, product, columns, f);
        else
            gemm_bf16_panels((int)m0, (int)m1, 0, panels, columns, depth, q.weights16.data(),
                             (const uint16_t *)panel_space, product, columns, f);
    });
    for (int b = 0; b < columns; ++b)
        for (int o = 0; o < q.rows; ++o) l.output[(size_t)b * l.outputs + o] = product[(size_t)o * columns + b];
    if (!q.leaky) activate_array(l.output, l.outputs * l.batch, l.activation);
}
