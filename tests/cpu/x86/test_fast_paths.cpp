// Every fast path in cpu/x86 against its plain twin, reached through the path selector as a host
// reaches it: each operation runs on random data over a table of shapes on the plain path and on
// each vector path the processor has (the others are skipped, naming the missing feature).
// Element-wise kernels must match bit for bit; the convolutions, whose vector paths fuse
// multiply-adds, within 1e-5 of the output's largest magnitude. (The matrix product's paths are
// compared in test_gemm, the maximum's fast path directly with its twin in test_pooling_layers.)
#include "cpu/activation_functions.h"
#include "cpu/convolutional_layer_winograd.h"
#include "cpu/convolutional_layer_winograd_steps.h"
#include "cpu/cpu_features.h"
#include "cpu/gemm.h"
#include "cpu/image_to_column.h"
#include "layers/convolutional_layer.h"
#include "layers/maxpool_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<float> random_values(size_t n, unsigned seed, float lo = -2, float hi = 2)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

struct path_guard {
    explicit path_guard(GEMM_PATH p) : previous(gemm_select_path(p)) {}
    ~path_guard() { gemm_select_path(previous); }
    GEMM_PATH previous;
};

// Runs f on the plain path, then on the path under test.
template <typename F> auto on_both(GEMM_PATH path, F f)
{
    auto plain = [&] {
        path_guard guard(GEMM_PATH_PLAIN);
        return f();
    }();
    path_guard guard(path);
    return std::make_pair(plain, f());
}

// Largest difference relative to the plain result's largest magnitude; infinite on a NaN.
double relative_difference(const std::vector<float> &plain, const std::vector<float> &fast)
{
    double worst = 0, largest = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        const double d = std::fabs((double)plain[i] - fast[i]);
        worst = std::isnan(d) ? INFINITY : std::max(worst, d);
        largest = std::max(largest, (double)std::fabs(plain[i]));
    }
    return largest > 0 ? worst / largest : worst;
}

class FastPath : public ::testing::TestWithParam<GEMM_PATH> {
protected:
    void SetUp() override
    {
        if (GetParam() == GEMM_PATH_AVX2 && !is_fma_avx2()) GTEST_SKIP() << "no FMA and AVX2 on this processor";
        if (GetParam() == GEMM_PATH_AVX512 && !is_avx512()) GTEST_SKIP() << "no AVX-512F on this processor";
    }
};

std::string path_name(const ::testing::TestParamInfo<GEMM_PATH> &info)
{
    return info.param == GEMM_PATH_AVX512 ? "avx512" : "avx2";
}

// Lengths around the 4-, 8- and 16-lane widths and the thread pool's blocks, so every tail runs.
const int lengths[] = {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 1037, 40000};

// leaky_avx and leaky_gradient_avx; the inputs include zeros, signed zeros and NaN, which decide
// how the select is built.
TEST_P(FastPath, LeakyActivationAndGradient)
{
    for (int n : lengths) {
        std::vector<float> x = random_values(n, n), y = random_values(n, n + 1), delta = random_values(n, n + 2);
        for (int i = 0; i < n; i += 5) x[i] = y[i] = i % 3 == 0 ? 0.f : i % 3 == 1 ? -0.f : NAN;
        const auto [plain, fast] = on_both(GetParam(), [&] {
            std::vector<float> a = x, d = delta;
            activate_array_cpu_custom(a.data(), n, LEAKY);
            gradient_array(y.data(), n, LEAKY, d.data());
            a.insert(a.end(), d.begin(), d.end());
            return a;
        });
        ASSERT_EQ(plain.size(), fast.size());
        EXPECT_EQ(0, memcmp(plain.data(), fast.data(), plain.size() * sizeof(float))) << "length " << n;
    }
}

// gather_even_avx2 / gather_even_avx512 under the stride-2 unfolding, with widths whose output rows
// end on and off the vector widths.
TEST_P(FastPath, StrideTwoUnfolding)
{
    struct shape {
        int c, h, w, ksize, pad;
    };
    const shape shapes[] = {{3, 11, 13, 3, 1}, {2, 9, 33, 3, 1}, {4, 8, 64, 1, 0},
                            {1, 6, 65, 2, 0},  {2, 5, 97, 3, 0}, {3, 7, 18, 5, 2}};
    for (const shape &s : shapes) {
        const int out_w = (s.w + 2 * s.pad - s.ksize) / 2 + 1, out_h = (s.h + 2 * s.pad - s.ksize) / 2 + 1;
        const std::vector<float> image = random_values((size_t)s.c * s.h * s.w, s.w);
        const auto [plain, fast] = on_both(GetParam(), [&] {
            std::vector<float> columns((size_t)s.c * s.ksize * s.ksize * out_w * out_h, NAN);
            im2col_cpu(image.data(), s.c, s.h, s.w, s.ksize, 2, s.pad, columns.data());
            return columns;
        });
        EXPECT_EQ(plain, fast) << s.c << "x" << s.h << "x" << s.w << " size " << s.ksize;
    }
}

// forward_maxpool_avx (and on AVX-512 its sixteen-wide rows of 2 x 2 windows) through the dispatcher,
// with and without indexes; rows of whole, partial and several sixteen-output blocks.
TEST_P(FastPath, WindowedMaximum)
{
    struct shape {
        int size, stride, pad, w, h;
    };
    const shape shapes[] = {{2, 2, 1, 13, 11}, {2, 2, 0, 40, 7}, {3, 1, 2, 37, 6}, {2, 1, 1, 17, 4},
                            {5, 1, 4, 29, 8},  {2, 2, 1, 7, 3},  {2, 2, 0, 64, 3}, {2, 2, 1, 99, 5}};
    // Values rounded to whole numbers tie often: the first of equal maxima must be the one kept.
    for (const shape &s : shapes)
        for (const bool ties : {false, true}) {
            const int c = 3, batch = 2;
            const int out_w = (s.w + s.pad - s.size) / s.stride + 1, out_h = (s.h + s.pad - s.size) / s.stride + 1;
            std::vector<float> image = random_values((size_t)s.w * s.h * c * batch, s.w + s.size);
            if (ties)
                for (float &v : image) v = std::round(v);
            const auto [plain, fast] = on_both(GetParam(), [&] {
                const size_t n = (size_t)out_w * out_h * c * batch;
                std::vector<float> out(n), bare(n);
                std::vector<int> at(n);
                forward_maxpool_cpu(image.data(), out.data(), at.data(), s.size, s.w, s.h, out_w, out_h, c, s.pad,
                                    s.stride, batch);
                forward_maxpool_cpu(image.data(), bare.data(), nullptr, s.size, s.w, s.h, out_w, out_h, c, s.pad,
                                    s.stride, batch);
                out.insert(out.end(), bare.begin(), bare.end());
                for (int i : at) out.push_back((float)i);
                return out;
            });
            EXPECT_EQ(plain, fast) << "size " << s.size << " stride " << s.stride << " w " << s.w << " ties " << ties;
        }
}

// bin_mean_rows_popcnt: the population-count instruction counts what the plain loop counts.
TEST_P(FastPath, BitPackedProduct)
{
    if (!is_popcnt()) GTEST_SKIP() << "no POPCNT on this processor";
    for (int K : {1, 63, 256, 257, 700}) {
        const int M = 5, N = 7, ld = (K + 255) / 256 * 256;
        std::mt19937 rng(K);
        std::vector<unsigned char> A((size_t)M * ld / 8), B((size_t)N * ld / 8);
        // Random bits, the padding past K cleared as the packing leaves it.
        auto fill = [&](std::vector<unsigned char> &m, int rows) {
            for (int r = 0; r < rows; ++r)
                for (int k = 0; k < ld; ++k)
                    if (k < K && rng() % 2) m[(size_t)r * ld / 8 + k / 8] |= (unsigned char)(1 << (k % 8));
        };
        fill(A, M);
        fill(B, N);
        const std::vector<float> mean = random_values(M, K);
        const auto [plain, fast] = on_both(GetParam(), [&] {
            std::vector<float> C((size_t)M * N, NAN);
            gemm_nn_custom_bin_mean_transposed(M, N, K, A.data(), ld, B.data(), ld, C.data(), N, mean.data());
            return C;
        });
        EXPECT_EQ(plain, fast) << "K " << K;
    }
}

// finish_run_avx (AVX2 path) and finish_run_avx512 (AVX-512 path) against the separate
// normalisation, bias and activation passes, over widths that leave every tail.
TEST_P(FastPath, BandFinishing)
{
    const int filters = 3;
    std::vector<float> biases = random_values(filters, 1), scales = random_values(filters, 2, .5f, 2),
                       mean = random_values(filters, 3, -.5f, .5f), variance = random_values(filters, 4, .2f, 3);
    for (ACTIVATION a : {LEAKY, LINEAR})
        for (int bn = 0; bn < 2; ++bn)
            for (int width : {1, 7, 8, 15, 16, 17, 40, 53}) {
                layer l = {};
                l.activation = a;
                l.batch_normalize = bn;
                l.biases = biases.data();
                l.scales = scales.data();
                l.rolling_mean = mean.data();
                l.rolling_variance = variance.data();
                const int N = width + 5;
                const std::vector<float> raw = random_values((size_t)filters * N, width);
                const auto [plain, fast] = on_both(GetParam(), [&] {
                    std::vector<float> c = raw;
                    finish_band(l, 0, filters, c.data(), N, width);
                    return c;
                });
                EXPECT_EQ(0, memcmp(plain.data(), fast.data(), plain.size() * sizeof(float)))
                    << (a == LEAKY ? "leaky" : "linear") << ", batch norm " << bn << ", width " << width;
            }
}

struct conv_shape {
    int batch, c, h, w, n, groups, size, dilation, pad;
};

layer make_conv(const conv_shape &s, ACTIVATION a, int batch_normalize)
{
    layer l = make_convolutional_layer(s.batch, 1, s.h, s.w, s.c, s.n, s.groups, s.size, 1, 1, s.dilation, s.pad, a,
                                       batch_normalize, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0);
    // The layer's own random weights would differ between the two runs.
    const std::vector<float> weights = random_values(l.nweights, l.nweights, -.5f, .5f);
    std::copy(weights.begin(), weights.end(), l.weights);
    for (int f = 0; f < s.n; ++f) {
        l.biases[f] = random_values(1, f)[0];
        if (!batch_normalize) continue;
        l.scales[f] = random_values(1, f + 100, .5f, 2)[0];
        l.rolling_mean[f] = random_values(1, f + 200, -.5f, .5f)[0];
        l.rolling_variance[f] = random_values(1, f + 300, .2f, 3)[0];
    }
    return l;
}

// direct_group_avx2 / direct_group_avx512 against the plain kernel: grouped convolutions of few
// channels per group take the direct kernels on every path. Widths leave tails of each vector
// width, filter counts blocks of four, two and one; leaky with batch norm finishes in the kernel.
TEST_P(FastPath, DirectConvolution)
{
    const conv_shape shapes[] = {
        {2, 6, 9, 8, 6, 6, 3, 2, 2},     // depth-wise, dilated
        {1, 8, 21, 19, 12, 4, 3, 1, 1},  // three filters per group
        {1, 4, 9, 61, 14, 2, 3, 1, 1},   // seven filters per group
        {1, 4, 5, 37, 8, 2, 3, 1, 1},    // rows past two vectors
        {1, 4, 11, 23, 4, 2, 5, 1, 2},   // 5x5
        {1, 6, 40, 70, 6, 3, 3, 1, 1},   // enough rows to share out by rows
    };
    for (const conv_shape &s : shapes)
        for (int bn = 0; bn < 2; ++bn) {
            const std::vector<float> input = random_values((size_t)s.batch * s.c * s.h * s.w, s.w, -1, 1);
            const auto [plain, fast] = on_both(GetParam(), [&] {
                layer l = make_conv(s, bn ? LEAKY : LINEAR, bn);
                std::vector<float> workspace(l.workspace_size / sizeof(float) + 1, NAN);
                network_state state = {};
                state.input = const_cast<float *>(input.data());
                state.workspace = workspace.data();
                forward_convolutional_layer(l, state);
                std::vector<float> out(l.output, l.output + (size_t)l.outputs * s.batch);
                free_layer(l);
                return out;
            });
            EXPECT_LE(relative_difference(plain, fast), 1e-5) << s.c << " channels in " << s.groups << " groups, w "
                                                                << s.w << ", batch norm " << bn;
        }
}

// The Winograd steps compiled for AVX2 and FMA against their plain copy, on tiles of 2 and 4, with
// image sides that leave partial tiles and more tiles per row than one transformed chunk.
TEST_P(FastPath, WinogradSteps)
{
    const conv_shape shapes[] = {
        {1, 8, 9, 9, 12, 1, 3, 1, 1},
        {2, 5, 14, 17, 6, 1, 3, 1, 0},
        {1, 16, 7, 70, 9, 1, 3, 1, 1},
        {1, 3, 30, 29, 4, 1, 3, 1, 1},
    };
    for (const conv_shape &s : shapes)
        for (int m : {2, 4})
            for (int finish = 0; finish < 2; ++finish) {
                layer l = make_conv(s, LEAKY, 0);
                ASSERT_TRUE(winograd_fits(l));
                const std::vector<float> input = random_values((size_t)s.batch * l.inputs, s.w, -1, 1);
                const std::vector<float> filters = winograd_filters(m, l);
                std::vector<float> workspace(winograd_workspace_size_tiles(m, l) / sizeof(float) + 1);
                const auto [plain, fast] = on_both(GetParam(), [&] {
                    std::fill(l.output, l.output + (size_t)l.outputs * s.batch, NAN);
                    forward_winograd_tiles(m, l, filters.data(), input.data(), workspace.data(), finish);
                    return std::vector<float>(l.output, l.output + (size_t)l.outputs * s.batch);
                });
                EXPECT_LE(relative_difference(plain, fast), 1e-5)
                    << "tiles of " << m << ", " << s.h << "x" << s.w << ", finished " << finish;
                free_layer(l);
            }
}

// The AVX-512 steps on tiles of 2 against the plain ones, bit for bit (both only add and subtract):
// widths below, at and past 16 and 32 tiles, partial last tiles, no padding, bands that start
// inside the image and ranges of channels and filters that start past the first.
TEST(WinogradAvx512, StepsSameBitsAsPlain)
{
    if (!is_avx512()) GTEST_SKIP() << "no AVX-512F on this processor";
    const conv_shape shapes[] = {
        {1, 3, 9, 9, 5, 1, 3, 1, 1},   {1, 4, 13, 13, 7, 1, 3, 1, 1}, {1, 2, 26, 26, 3, 1, 3, 1, 1},
        {1, 3, 17, 70, 4, 1, 3, 1, 1}, {1, 2, 14, 33, 3, 1, 3, 1, 0}, {1, 2, 6, 3, 2, 1, 3, 1, 1},
    };
    for (const conv_shape &s : shapes)
        for (int band_rows : {1, 3, 64})
            for (int finish = 0; finish < 2; ++finish) {
                layer l = make_conv(s, LEAKY, 0);
                band_layout b;
                b.m = 2;
                b.alpha = 4;
                b.tiles_x = (l.out_w + 1) / 2;
                b.tiles_y = (l.out_h + 1) / 2;
                b.band_rows = std::min(band_rows, b.tiles_y);
                b.tiles = (size_t)b.band_rows * b.tiles_x;
                b.across = false;
                const size_t v_size = 16 * l.c * b.tiles, m_size = 16 * l.n * b.tiles;
                const std::vector<float> image = random_values((size_t)l.inputs, s.w + band_rows);
                const std::vector<float> products = random_values(m_size, s.h + band_rows);
                const size_t outputs = (size_t)l.outputs;
                std::vector<float> v[2], out[2];
                for (int path = 0; path < 2; ++path) {
                    v[path].assign(v_size, NAN);
                    out[path].assign(outputs, NAN);
                    std::vector<float> m = products;
                    b.v = v[path].data();
                    b.out = m.data();
                    for (int r0 = 0; r0 < b.tiles_y; r0 += b.band_rows) {
                        const int r1 = std::min(b.tiles_y, r0 + b.band_rows);
                        // Channels and filters in two ranges, as two threads would take them.
                        for (auto [c0, c1] : {std::pair{0, l.c / 2}, std::pair{l.c / 2, l.c}}) {
                            if (path) winograd_input_avx512(l, b, image.data(), r0, r1, c0, c1);
                            else winograd_input_plain<2>(l, b, image.data(), r0, r1, c0, c1);
                        }
                        for (auto [f0, f1] : {std::pair{0, 1}, std::pair{1, l.n}}) {
                            if (path) winograd_output_avx512(l, b, out[path].data(), r0, r1, f0, f1, finish);
                            else winograd_output_plain<2>(l, b, out[path].data(), r0, r1, f0, f1, finish);
                        }
                    }
                }
                const std::string where = std::to_string(s.h) + "x" + std::to_string(s.w) + ", pad " +
                                          std::to_string(s.pad) + ", band rows " + std::to_string(band_rows) +
                                          ", finished " + std::to_string(finish);
                EXPECT_EQ(0, memcmp(v[0].data(), v[1].data(), v_size * sizeof(float))) << "input step, " << where;
                EXPECT_EQ(0, memcmp(out[0].data(), out[1].data(), outputs * sizeof(float))) << "output step, " << where;
                free_layer(l);
            }
}

INSTANTIATE_TEST_SUITE_P(VectorPaths, FastPath, ::testing::Values(GEMM_PATH_AVX2, GEMM_PATH_AVX512), path_name);

} // namespace
