// Winograd route of 3 x 3 stride-1 convolutions: against the exact convolution over a table of
// shapes (within 1e-5 of the output's magnitude), bit for bit the same at 1, 2 and 3 threads,
// chosen by the layer only where it applies, and following every change of the weights. (Its
// finishing is checked against the separate passes in test_convolutional_layer.)
#include "cpu/activation_functions.h"
#include "layers/convolutional_layer.h"
#include "cpu/convolutional_layer_winograd.h"
#include "cpu/gemm.h"
#include "core/layer.h"
#include "cpu/thread_pool.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

struct Shape {
    int batch, c, h, w, n, pad;
};

layer make_layer(const Shape &s, ACTIVATION a = LINEAR, int batch_normalize = 0, int train = 0)
{
    return make_convolutional_layer(s.batch, 1, s.h, s.w, s.c, s.n, 1, 3, 1, 1, 1, s.pad, a, batch_normalize, 0, 0, 0,
                                    0, 0, 0, nullptr, 0, 0, train);
}

// What a detector's layer sees: leaky-activated values around 1 (and the layer's own random filters).
std::vector<float> activations(size_t n)
{
    std::vector<float> v(n);
    for (float &x : v) {
        const float r = random_uniform(-1, 2);
        x = r > 0 ? r : .1f * r;
    }
    return v;
}

// The exact convolution in double precision, without bias.
std::vector<double> exact(const layer &l, const float *input)
{
    std::vector<double> out((size_t)l.batch * l.outputs, 0.0);
    for (int b = 0; b < l.batch; ++b)
        for (int f = 0; f < l.n; ++f)
            for (int c = 0; c < l.c; ++c)
                for (int ki = 0; ki < 3; ++ki)
                    for (int kj = 0; kj < 3; ++kj) {
                        const double w = l.weights[((size_t)f * l.c + c) * 9 + ki * 3 + kj];
                        const float *plane = input + ((size_t)b * l.c + c) * l.h * l.w;
                        double *o = out.data() + ((size_t)b * l.n + f) * l.out_h * l.out_w;
                        for (int y = 0; y < l.out_h; ++y) {
                            const int r = y - l.pad + ki;
                            if (r < 0 || r >= l.h) continue;
                            for (int x = 0; x < l.out_w; ++x) {
                                const int s = x - l.pad + kj;
                                if (s >= 0 && s < l.w) o[(size_t)y * l.out_w + x] += w * plane[(size_t)r * l.w + s];
                            }
                        }
                    }
    return out;
}

// Largest error relative to the output's largest magnitude.
double relative_error(const std::vector<double> &ref, const float *out)
{
    double worst = 0, largest = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        worst = std::max(worst, std::fabs(ref[i] - out[i]));
        largest = std::max(largest, std::fabs(ref[i]));
    }
    return worst / largest;
}

network_state state_of(float *input, float *workspace, int train)
{
    network_state s = {};
    s.input = input;
    s.workspace = workspace;
    s.train = train;
    return s;
}

const Shape shapes[] = {
    {1, 32, 13, 13, 64, 1},   // odd size: the last tiles stick out of the image
    {2, 67, 9, 11, 65, 1},    // two images; channels and filters off the multiples of 8
    {1, 40, 10, 7, 36, 0},    // no padding: the output shrinks by two
    {1, 48, 8, 9, 40, 2},     // padding 2 grows the output
    {1, 64, 30, 29, 72, 1},   // more tiles than one band holds
    {1, 256, 13, 13, 64, 1},  // deep: long sums over channels
    {1, 512, 13, 13, 16, 1},
    {1, 70, 13, 13, 256, 1},  // few tiles, many filters: on AVX-512 the product runs with filters across the lanes
};

} // namespace

// Tiles of 2 stay within 1e-5 of the exact convolution, relative to the output's magnitude, on
// every shape; tiles of 4 are measured beside them (printed) to show why they are not used.
TEST(Winograd, WithinOneHundredThousandthOfTheExactConvolution)
{
    if (!gemm_path_available(GEMM_PATH_AVX2)) GTEST_SKIP() << "the route needs FMA and AVX2";
    for (const Shape &s : shapes) {
        layer l = make_layer(s);
        auto input = activations((size_t)s.batch * l.inputs);
        std::vector<float> workspace(
            std::max(winograd_workspace_size_tiles(2, l), winograd_workspace_size_tiles(4, l)) / sizeof(float) + 16);
        const auto ref = exact(l, input.data());
        double error[5] = {};
        for (int m : {2, 4}) {
            std::fill(l.output, l.output + (size_t)l.batch * l.outputs, NAN);
            forward_winograd_tiles(m, l, winograd_filters(m, l).data(), input.data(), workspace.data(), false);
            error[m] = relative_error(ref, l.output);
        }
        printf("c %d, n %d, %dx%d: relative error with tiles of 2 %.2e, of 4 %.2e\n", s.c, s.n, s.h, s.w, error[2],
               error[4]);
        EXPECT_LE(error[winograd_tile], 1e-5) << "c " << s.c << ", n " << s.n;
        free_layer(l);
    }
}

// Through the layer on every vector path at 1, 2 and 3 threads (every split forced): the same
// output bit for bit, that of the route with its filters laid out as winograd_filters makes them (so
// the layer chose it, and its products with the filters across the lanes, where it takes them, sum
// the same way), within 1e-5 of the exact convolution plus bias.
TEST(Winograd, LayerForwardSameForEveryThreadCount)
{
    const int saved = get_cpu_threads();
    for (GEMM_PATH path : {GEMM_PATH_AVX2, GEMM_PATH_AVX512}) {
        if (!gemm_path_available(path)) continue;
        const GEMM_PATH previous = gemm_select_path(path);
        for (const Shape &s : {shapes[1], shapes[4], shapes[5], shapes[7]}) {
            layer l = make_layer(s);
            ASSERT_TRUE(l.winograd);
            for (int f = 0; f < l.n; ++f) l.biases[f] = random_uniform(-1, 1);
            auto input = activations((size_t)s.batch * l.inputs);
            std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
            auto ref = exact(l, input.data());
            for (size_t i = 0; i < ref.size(); ++i) ref[i] += l.biases[i / (l.out_h * l.out_w) % l.n];
            std::vector<float> first;
            for (int threads : {1, 2, 3}) {
                set_cpu_threads(threads);
                const double scale = set_parallel_least_work_scale(threads > 1 ? 0 : 1);
                forward_convolutional_layer(l, state_of(input.data(), workspace.data(), 0));
                set_parallel_least_work_scale(scale);
                const float *out = l.output;
                if (first.empty()) {
                    first.assign(out, out + ref.size());
                    EXPECT_LE(relative_error(ref, out), 1e-5) << "path " << path << ", c " << s.c;
                    forward_winograd_tiles(winograd_tile, l, winograd_filters(winograd_tile, l).data(), input.data(),
                                           workspace.data(), true);
                }
                EXPECT_EQ(0, memcmp(first.data(), out, first.size() * sizeof(float)))
                    << "path " << path << ", " << threads << " threads, c " << s.c;
            }
            free_layer(l);
        }
        gemm_select_path(previous);
    }
    set_cpu_threads(saved);
}

// Only 3 x 3 kernels at stride 1, without dilation or groups, from 64 channels and filters up, keep
// transformed filters.
TEST(Winograd, OnlyThreeByThreeStrideOneUngrouped)
{
    struct Case {
        int size, stride, dilation, groups, xnor;
        bool fits;
    } cases[] = {{3, 1, 1, 1, 0, true}, {3, 2, 1, 1, 0, false}, {3, 1, 2, 1, 0, false},
                 {3, 1, 1, 2, 0, false}, {1, 1, 1, 1, 0, false}, {5, 1, 1, 1, 0, false}, {3, 1, 1, 1, 1, false}};
    for (int channels : {63, 64})
        for (int filters : {63, 64}) {
            layer l = make_layer({1, channels, 9, 9, filters, 1});
            EXPECT_EQ(channels == 64 && filters == 64, l.winograd != nullptr) << channels << " x " << filters;
            free_layer(l);
        }
    for (const Case &k : cases) {
        layer l = make_convolutional_layer(1, 1, 12, 12, 64, 64, k.groups, k.size, k.stride, k.stride, k.dilation, 1,
                                           LINEAR, 0, 0, k.xnor, 0, 0, 0, 0, nullptr, 0, 0, 0);
        EXPECT_EQ(k.fits, l.winograd != nullptr) << "size " << k.size << ", stride " << k.stride;
        free_layer(l);
    }
}

// The filters are transformed again after every change of the weights: an update, a weights
// file read over them, batch normalisation folded into them.
TEST(Winograd, FollowsEveryChangeOfTheWeights)
{
    if (!gemm_path_available(GEMM_PATH_AVX2)) GTEST_SKIP() << "the route needs FMA and AVX2";
    const Shape s = shapes[5];
    layer l = make_layer(s, LINEAR, 0, 1);
    layer normalised = make_layer(s, LINEAR, 1, 0);
    for (int f = 0; f < s.n; ++f) {
        normalised.scales[f] = random_uniform(0.5, 2);
        normalised.rolling_mean[f] = random_uniform(-0.5, 0.5);
        normalised.rolling_variance[f] = random_uniform(0.2, 3);
    }
    auto input = activations(l.inputs);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    auto check = [&](layer &k, const char *after) {
        forward_convolutional_layer(k, state_of(input.data(), workspace.data(), 0));
        auto ref = exact(k, input.data());
        for (size_t i = 0; i < ref.size(); ++i) ref[i] += k.biases[i / (k.out_h * k.out_w)];
        EXPECT_LE(relative_error(ref, k.output), 1e-5) << "after " << after;
    };
    check(l, "the first pass");
    for (int i = 0; i < l.nweights; ++i) l.weight_updates[i] = random_uniform(-1, 1);
    update_convolutional_layer(l, 1, 0.5f, 0, 0);
    check(l, "an update");

    char path[] = "/tmp/quillon_winograd_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *fp = fdopen(fd, "w+b");
    std::vector<float> values((size_t)l.n + l.nweights);
    for (float &v : values) v = random_uniform(-.1f, .1f);
    fwrite(values.data(), sizeof(float), values.size(), fp);
    rewind(fp);
    load_convolutional_weights(l, fp);
    fclose(fp);
    remove(path);
    EXPECT_EQ(values.back(), l.weights[l.nweights - 1]);
    check(l, "reading a weights file");

    forward_convolutional_layer(normalised, state_of(input.data(), workspace.data(), 0));
    fuse_convolutional_batchnorm(normalised, 0);
    check(normalised, "folding the normalisation");
    free_layer(l);
    free_layer(normalised);
}

// A layer that shares another's weights shares its transformed filters, follows their changes,
// and leaves their release to the owner.
TEST(Winograd, SharedWeightsShareTheTransformedFilters)
{
    if (!gemm_path_available(GEMM_PATH_AVX2)) GTEST_SKIP() << "the route needs FMA and AVX2";
    const Shape s = shapes[5];
    layer owner = make_layer(s, LINEAR, 0, 1);
    layer sharer = make_convolutional_layer(s.batch, 1, s.h, s.w, s.c, s.n, 1, 3, 1, 1, 1, s.pad, LINEAR, 0, 0, 0, 0,
                                            0, 0, 0, &owner, 0, 0, 0);
    EXPECT_EQ(owner.winograd, sharer.winograd);
    auto input = activations(owner.inputs);
    std::vector<float> workspace(owner.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(owner, state_of(input.data(), workspace.data(), 0));
    for (int i = 0; i < owner.nweights; ++i) owner.weight_updates[i] = random_uniform(-1, 1);
    update_convolutional_layer(owner, 1, 0.5f, 0, 0);
    forward_convolutional_layer(sharer, state_of(input.data(), workspace.data(), 0));
    EXPECT_LE(relative_error(exact(owner, input.data()), sharer.output), 1e-5);
    forward_convolutional_layer(owner, state_of(input.data(), workspace.data(), 0));
    EXPECT_EQ(0, memcmp(owner.output, sharer.output, owner.outputs * sizeof(float)));
    free_layer(sharer);
    free_layer(owner);
}
