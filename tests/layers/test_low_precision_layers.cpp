// The reduced-precision passes of the convolutional and connected layers against a direct sum in
// double precision, within what the scales allow (8-bit: half an input step times each weight plus
// half a weight step times each input; bfloat16: the rounding of both operands), over a table of
// kinds and shapes with odd channel counts and sizes; the same bits on the plain path as on the
// processor's, and at 1, 2 and 3 threads. The 8-bit word images between layers: a convolution reading
// and writing them, max pooling and upsampling on them, give the bytes of quantising the
// single-precision passes.
#include "cpu/activation_functions.h"
#include "cpu/cpu_features.h"
#include "cpu/low_precision.h"
#include "cpu/thread_pool.h"
#include "layers/connected_layer.h"
#include "layers/convolutional_layer.h"
#include "layers/low_precision_layers.h"
#include "layers/maxpool_layer.h"
#include "layers/upsample_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct layer_case {
    const char *name;
    bool connected;
    int batch, c, h, w, n, size, stride, pad, groups, dilation;
    ACTIVATION activation;
    bool normalize;
};

// Connected cases use c as inputs and n as outputs.
const layer_case cases[] = {
    {"3x3 leaky", false, 1, 16, 13, 11, 32, 3, 1, 1, 1, 1, LEAKY, false},
    {"3x3 odd channels", false, 1, 7, 9, 17, 13, 3, 1, 1, 1, 1, LEAKY, true},
    {"3x3 stride 2", false, 2, 5, 12, 9, 9, 3, 2, 1, 1, 1, LINEAR, false},
    {"1x1 linear", false, 1, 33, 7, 5, 21, 1, 1, 0, 1, 1, LINEAR, false},
    {"1x1 wide", false, 1, 8, 30, 31, 17, 1, 1, 0, 1, 1, RELU, false},
    {"grouped", false, 1, 12, 8, 8, 18, 3, 1, 1, 3, 1, LEAKY, false},
    {"depthwise", false, 1, 6, 10, 7, 6, 3, 1, 1, 6, 1, LEAKY, false},
    {"dilated", false, 1, 4, 11, 11, 5, 3, 1, 2, 1, 2, LOGISTIC, false},
    {"2x2 stride 2", false, 1, 3, 8, 10, 11, 2, 2, 0, 1, 1, MISH, true},
    // Rows wide enough for the tiles' spread rows (at depths of 144 and 288 bytes in 8 bits).
    {"3x3 wide rows", false, 2, 16, 7, 52, 32, 3, 1, 1, 1, 1, LEAKY, false},
    {"3x3 wide grouped", false, 1, 64, 5, 28, 40, 3, 1, 1, 2, 1, LINEAR, true},
    {"connected", true, 1, 75, 1, 1, 19, 1, 1, 0, 1, 1, LEAKY, false},
    {"connected batch", true, 3, 130, 1, 1, 41, 1, 1, 0, 1, 1, LINEAR, true},
};

struct built {
    layer l;
    std::vector<float> input;
    float lo, hi;
};

built build(const layer_case &k, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    built b;
    if (k.connected)
        b.l = make_connected_layer(k.batch, 1, k.c, k.n, k.activation, k.normalize);
    else
        b.l = make_convolutional_layer(k.batch, 1, k.h, k.w, k.c, k.n, k.groups, k.size, k.stride, k.stride,
                                       k.dilation, k.pad, k.activation, k.normalize, 0, 0, 0, 0, 0, 0, nullptr, 0, 0,
                                       0);
    layer &l = b.l;
    for (int i = 0; i < l.nweights; ++i) l.weights[i] = u(rng) * 0.3f;
    for (int i = 0; i < l.n; ++i) l.biases[i] = u(rng);
    if (k.normalize)
        for (int i = 0; i < l.n; ++i) {
            l.scales[i] = 1 + 0.5f * u(rng);
            l.rolling_mean[i] = u(rng);
            l.rolling_variance[i] = 1.5f + u(rng);
        }
    // Inputs as a leaky layer gives them: mostly positive, some small negatives.
    b.lo = -0.4f, b.hi = 3;
    b.input.resize((size_t)l.inputs * l.batch);
    for (float &x : b.input) x = u(rng) > -0.6f ? 1.5f * (u(rng) + 1) : 0.4f * u(rng);
    return b;
}

// The folded weights and biases (as the pass folds them) and a direct sum in double precision of
// output o of image b, with the sum of |w|·|x| and of |w| and |x| for the bounds.
struct direct {
    double y, wx, w, x;
};

direct direct_sum(const layer &l, const lowp_product &p, const float *input, int b, int o)
{
    direct d = {p.biases[o], 0, 0, 0};
    for (int i = 0; i < l.inputs; ++i) {
        const double w = p.weights[(size_t)o * p.depth + i], x = input[(size_t)b * l.inputs + i];
        d.y += w * x, d.wx += std::fabs(w * x), d.w += std::fabs(w), d.x += std::fabs(x);
    }
    return d;
}

double activated(double y, ACTIVATION a)
{
    float v = (float)y, kept;
    if (a == MISH)
        activate_array_mish(&v, 1, &kept, &v);
    else
        v = activate(v, a);
    return v;
}

// Runs the pass in a precision; on the given path and thread count.
std::vector<float> run(layer &l, const lowp_layer &q, const std::vector<float> &input, GEMM_PATH path, int threads)
{
    const GEMM_PATH previous = gemm_select_path(path);
    set_cpu_threads(threads);
    const double scale = set_parallel_least_work_scale(threads > 1 ? 0 : 1);
    lowp_scratch s;
    std::fill(l.output, l.output + (size_t)l.outputs * l.batch, NAN);
    if (l.type == CONNECTED)
        forward_connected_lowp(l, q, input.data(), s);
    else
        forward_convolutional_lowp(l, q, input.data(), s);
    set_parallel_least_work_scale(scale);
    set_cpu_threads(1);
    gemm_select_path(previous);
    return std::vector<float>(l.output, l.output + (size_t)l.outputs * l.batch);
}

// Output (b, f, oy, ox) of a convolution by direct summation; also the bound terms.
direct conv_sum(const layer &l, const lowp_product &p, const float *input, int b, int f, int oy, int ox)
{
    direct d = {p.biases[f], 0, 0, 0};
    const int cg = l.c / l.groups, g = f / p.rows;
    for (int c = 0; c < cg; ++c)
        for (int ky = 0; ky < l.size; ++ky)
            for (int kx = 0; kx < l.size; ++kx) {
                const int y = oy * l.stride_y - l.pad * l.dilation + ky * l.dilation;
                const int x = ox * l.stride_x - l.pad * l.dilation + kx * l.dilation;
                const double w = p.weights[(size_t)f * p.depth + (c * l.size + ky) * l.size + kx];
                const bool inside = y >= 0 && y < l.h && x >= 0 && x < l.w;
                const double v = inside ? input[(((size_t)b * l.c + g * cg + c) * l.h + y) * l.w + x] : 0;
                d.y += w * v, d.wx += std::fabs(w * v), d.w += std::fabs(w), d.x += std::fabs(v);
            }
    return d;
}

TEST(LowPrecisionLayers, PassesStayWithinWhatTheScalesAllow)
{
    for (const layer_case &k : cases) {
        SCOPED_TRACE(k.name);
        built b = build(k, 17);
        layer &l = b.l;
        lowp_product p;
        ASSERT_TRUE((k.connected ? describe_connected_product : describe_convolutional_product)(l, &p));
        const std::vector<float> weight_scales = weight_scales_of(p);
        for (PRECISION precision : {PRECISION_INT8, PRECISION_BF16}) {
            SCOPED_TRACE(precision_name(precision));
            const lowp_layer q = make_lowp_layer(p, precision, l.activation, weight_scales, b.lo, b.hi);
            const std::vector<float> got = run(l, q, b.input, GEMM_PATH_AUTO, 1);
            const int spatial = l.out_h * l.out_w;
            for (int img = 0; img < l.batch; ++img)
                for (int f = 0; f < l.n; ++f)
                    for (int i = 0; i < spatial; ++i) {
                        const direct d = k.connected ? direct_sum(l, p, b.input.data(), img, f)
                                                     : conv_sum(l, p, b.input.data(), img, f, i / l.out_w, i % l.out_w);
                        double bound;
                        if (precision == PRECISION_INT8)
                            bound = d.w * q.input_scale / 2 + (d.x + d.w * q.input_scale) * weight_scales[f] / 2;
                        else
                            bound = d.wx * (2.0 / 256 + 1e-6 * p.depth);
                        // The activations here change a difference by at most its size (mish by 1.1 times).
                        bound = bound * 1.1 + 1e-5 * (1 + std::fabs(d.y));
                        const float y = got[((size_t)img * l.n + f) * spatial + i];
                        ASSERT_NEAR(y, activated(d.y, l.activation), bound) << "image " << img << " output " << f
                                                                            << " at " << i;
                    }
        }
        free_layer(l);
    }
}

TEST(LowPrecisionLayers, SameBitsOnEveryPathAndThreadCount)
{
    for (const layer_case &k : cases) {
        SCOPED_TRACE(k.name);
        built b = build(k, 23);
        layer &l = b.l;
        lowp_product p;
        (k.connected ? describe_connected_product : describe_convolutional_product)(l, &p);
        for (PRECISION precision : {PRECISION_INT8, PRECISION_BF16}) {
            const lowp_layer q = make_lowp_layer(p, precision, l.activation, weight_scales_of(p), b.lo, b.hi);
            const std::vector<float> plain = run(l, q, b.input, GEMM_PATH_PLAIN, 1);
            for (GEMM_PATH path : {GEMM_PATH_AVX2, GEMM_PATH_AVX512, GEMM_PATH_AUTO}) {
                // The tiles' bfloat16 sums round their own way (within the bounds of the test above):
                // there only the thread count must not change the bits.
                const GEMM_PATH previous = gemm_select_path(path);
                const bool own_rounding = precision == PRECISION_BF16 && cpu_allows(CPU_AMX_BF16);
                gemm_select_path(previous);
                const std::vector<float> want = own_rounding ? run(l, q, b.input, path, 1) : plain;
                for (int threads : {1, 2, 3}) {
                    const std::vector<float> got = run(l, q, b.input, path, threads);
                    ASSERT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float)))
                        << precision_name(precision) << " path " << path << " threads " << threads;
                }
            }
        }
        free_layer(l);
    }
}

// The word image of a single-precision tensor of `channels` planes, image after image.
std::vector<uint32_t> words_of(const float *x, int batch, int channels, size_t pixels, float inverse, int zero_point)
{
    const int blocks = word_blocks(channels);
    std::vector<uint32_t> w((size_t)batch * blocks * pixels);
    for (int b = 0; b < batch; ++b)
        for (int k = 0; k < blocks; ++k)
            quantize_u8_words(x + ((size_t)b * channels + 4 * k) * pixels, std::min(4, channels - 4 * k), pixels, inverse,
                              zero_point, w.data() + ((size_t)b * blocks + k) * pixels);
    return w;
}

// A convolution given its input as words and asked for its output as words writes the words of
// quantising its single-precision output from its single-precision input: in the chunks of the
// product (1 group, leaky or linear, enough columns; the single-precision output then unwritten) or
// after the activation (with that output), on one thread or several, on each path.
TEST(LowPrecisionLayers, ConvolutionsReadAndWriteTheWordsOfTheirTensors)
{
    const float out_scale = 0.021f;
    const int out_zero = 17;
    int unwritten = 0;
    for (const layer_case &k : cases) {
        if (k.connected) continue;
        SCOPED_TRACE(k.name);
        built b = build(k, 31);
        layer &l = b.l;
        lowp_product p;
        describe_convolutional_product(l, &p);
        const lowp_layer q = make_lowp_layer(p, PRECISION_INT8, l.activation, weight_scales_of(p), b.lo, b.hi);
        const std::vector<float> want = run(l, q, b.input, GEMM_PATH_PLAIN, 1);
        const size_t out_pixels = (size_t)l.out_w * l.out_h;
        const std::vector<uint32_t> want_words =
            words_of(want.data(), l.batch, l.n, out_pixels, 1 / out_scale, out_zero);
        // Whole words per group are needed to read words.
        const bool reads = l.groups == 1 || (l.c / l.groups) % 4 == 0;
        const std::vector<uint32_t> input_words =
            words_of(b.input.data(), l.batch, l.c, (size_t)l.w * l.h, 1 / q.input_scale, q.zero_point);
        for (GEMM_PATH path : {GEMM_PATH_PLAIN, GEMM_PATH_AUTO})
            for (int threads : {1, 2, 3})
                for (bool words_in : {false, true}) {
                    if (words_in && !reads) continue;
                    const GEMM_PATH previous = gemm_select_path(path);
                    set_cpu_threads(threads);
                    const double scale = set_parallel_least_work_scale(threads > 1 ? 0 : 1);
                    std::vector<uint32_t> got_words(want_words.size(), 0xdeadbeef);
                    lowp_words_io io;
                    io.input = words_in ? input_words.data() : nullptr;
                    io.output = got_words.data();
                    io.inverse_scale = 1 / out_scale;
                    io.zero_point = out_zero;
                    lowp_scratch s;
                    std::fill(l.output, l.output + (size_t)l.outputs * l.batch, NAN);
                    // Garbage where the words are read from instead.
                    std::vector<float> input = b.input;
                    if (words_in) std::fill(input.begin(), input.end(), NAN);
                    forward_convolutional_lowp(l, q, input.data(), s, io);
                    set_parallel_least_work_scale(scale);
                    set_cpu_threads(1);
                    gemm_select_path(previous);
                    const std::string what = "path " + std::to_string(path) + " threads " + std::to_string(threads) +
                                             (words_in ? " words in" : " floats in");
                    // The single-precision output is written whole or not at all.
                    if (std::isnan(l.output[0]))
                        ASSERT_TRUE(std::all_of(l.output, l.output + want.size(), [](float v) { return std::isnan(v); }))
                            << what;
                    else
                        ASSERT_EQ(0, memcmp(want.data(), l.output, want.size() * sizeof(float))) << what;
                    unwritten += std::isnan(l.output[0]);
                    ASSERT_EQ(want_words, got_words) << what;
                }
        free_layer(l);
    }
    EXPECT_GT(unwritten, 0) << "no case made its words inside the product";
}

// Max pooling and upsampling on words give the bytes of quantising the single-precision pass's
// output: windows partly outside the image, odd sizes and strides, channels that leave a partial
// last word, values beyond the quantised range (clamped), at 1 and 3 threads.
TEST(LowPrecisionLayers, PoolingAndUpsamplingOnWordsGiveTheQuantisedBytes)
{
    const struct {
        const char *name;
        bool upsample;
        int batch, c, h, w, size, stride_x, stride_y, pad;
    } shapes[] = {
        {"2x2 stride 2", false, 1, 8, 12, 10, 2, 2, 2, 1},
        {"odd image and channels", false, 2, 7, 9, 13, 2, 2, 2, 1},
        {"3x3 stride 1 padded", false, 1, 5, 7, 6, 3, 1, 1, 2},
        {"5x5 stride 1", false, 1, 12, 11, 9, 5, 1, 1, 4},
        {"unequal strides", false, 1, 3, 8, 11, 3, 2, 1, 2},
        {"wide rows", false, 1, 4, 6, 37, 2, 2, 2, 0},
        {"3x3 stride 2 wide", false, 1, 9, 7, 41, 3, 2, 2, 2},
        {"3x3 stride 3", false, 1, 2, 10, 29, 3, 3, 3, 1},
        {"upsample 2", true, 2, 6, 5, 7, 0, 2, 2, 0},
        {"upsample 3", true, 1, 9, 4, 3, 0, 3, 3, 0},
    };
    const float inverse = 1 / 0.013f;
    const int zero = 40;
    for (const auto &k : shapes) {
        SCOPED_TRACE(k.name);
        layer l = k.upsample ? make_upsample_layer(k.batch, k.w, k.h, k.c, k.stride_x)
                             : make_maxpool_layer(k.batch, k.h, k.w, k.c, k.size, k.stride_x, k.stride_y, k.pad, 0,
                                                  k.c, 0, 0, 0);
        ASSERT_TRUE(k.upsample ? upsample_has_words_pass(l) : maxpool_has_words_pass(l));
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-1, 4);
        std::vector<float> input((size_t)l.inputs * l.batch);
        for (float &x : input) x = u(rng);
        network_state state = {};
        state.input = input.data();
        l.forward(l, state);
        const size_t in_pixels = (size_t)l.w * l.h, out_pixels = (size_t)l.out_w * l.out_h;
        const std::vector<uint32_t> want = words_of(l.output, l.batch, l.c, out_pixels, inverse, zero);
        const std::vector<uint32_t> in = words_of(input.data(), l.batch, l.c, in_pixels, inverse, zero);
        for (int threads : {1, 3}) {
            set_cpu_threads(threads);
            const double scale = set_parallel_least_work_scale(threads > 1 ? 0 : 1);
            std::vector<uint32_t> got(want.size(), 0xdeadbeef);
            if (k.upsample)
                forward_upsample_words(l, in.data(), got.data());
            else
                forward_maxpool_words(l, in.data(), got.data());
            set_parallel_least_work_scale(scale);
            set_cpu_threads(1);
            EXPECT_EQ(want, got) << "threads " << threads;
        }
        free_layer(l);
    }
    // What has no exact form on words keeps single precision.
    layer pool = make_maxpool_layer(1, 8, 8, 4, 2, 2, 2, 1, 0, 4, 1, 0, 0);
    EXPECT_FALSE(maxpool_has_words_pass(pool)) << "anti-aliased";
    free_layer(pool);
    layer depth = make_maxpool_layer(1, 8, 8, 4, 2, 2, 2, 1, 1, 2, 0, 0, 0);
    EXPECT_FALSE(maxpool_has_words_pass(depth)) << "across channels";
    free_layer(depth);
    layer up = make_upsample_layer(1, 4, 4, 4, 2);
    up.scale = 2;
    EXPECT_FALSE(upsample_has_words_pass(up)) << "scaled";
    free_layer(up);
}

TEST(LowPrecisionLayers, KindsWithOwnPassesAreLeftInSinglePrecision)
{
    const layer_case k = {"3x3", false, 1, 4, 6, 6, 4, 3, 1, 1, 1, 1, LEAKY, false};
    const struct {
        const char *name;
        void (*change)(layer &);
    } refusals[] = {{"xnor", [](layer &l) { l.xnor = 1; }},
                    {"antialiasing", [](layer &l) { l.antialiasing = 1; }},
                    {"channel normalisation", [](layer &l) { l.activation = NORM_CHAN; }},
                    {"deformable", [](layer &l) { l.deform = 1; }}};
    for (const auto &r : refusals) {
        built b = build(k, 5);
        EXPECT_TRUE(describe_convolutional_product(b.l, nullptr));
        layer changed = b.l;
        r.change(changed);
        EXPECT_FALSE(describe_convolutional_product(changed, nullptr)) << r.name;
        free_layer(b.l);
    }
}

TEST(LowPrecisionLayers, InputRangesKeepZeroExact)
{
    const struct {
        float lo, hi;
    } ranges[] = {{-1, 3}, {0, 5}, {0.5f, 2}, {-4, -1}, {0, 0}, {-2e-3f, 7}};
    for (const auto &r : ranges) {
        float scale;
        int zp;
        input_quantization(r.lo, r.hi, &scale, &zp);
        EXPECT_GT(scale, 0);
        EXPECT_GE(zp, 0);
        EXPECT_LE(zp, 255);
        // Zero maps to the zero point, and both ends of the range (widened to hold zero) are held.
        EXPECT_EQ(quantize_u8(0, 1 / scale, zp), zp);
        EXPECT_NEAR((quantize_u8(std::min(r.lo, 0.f), 1 / scale, zp) - zp) * scale, std::min(r.lo, 0.f), scale);
        EXPECT_NEAR((quantize_u8(std::max(r.hi, 0.f), 1 / scale, zp) - zp) * scale, std::max(r.hi, 0.f), scale);
    }
}

} // namespace
