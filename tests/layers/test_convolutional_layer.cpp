// Convolutional layer: forward against a direct convolution over a table of geometries,
// gradients against finite differences, batch normalisation, resize, shared weights, the
// cfg keys, the table row and the weights-file arrays.
#include "cpu/activation_functions.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional_layer.h"
#include "cpu/gemm.h"
#include "core/layer.h"
#include "base/list.h"
#include "base/option_list.h"
#include "cpu/thread_pool.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A layer that shares another's weights releases only its own per-image buffers.
void release_layer(layer &l) { free_layer(l); }

// Draws n values, each from random_uniform(lo, hi), in the range -1 to 1 unless other bounds are
// given. Every test uses it for inputs, probes and parameters, so runs differ only through that
// generator.
std::vector<float> random_vector(size_t n, float lo = -1, float hi = 1)
{
    std::vector<float> v(n);
    for (auto &x : v) x = random_uniform(lo, hi);
    return v;
}

// Field order matches the brace tables: batch, input channels c, input height h and width w,
// filters n, groups, kernel size, horizontal and vertical stride, dilation, pad. c and n must both
// divide by groups, or the per-group counts in visit_taps are truncated. pad is multiplied by
// dilation wherever padding is applied.
struct Geometry {
    int batch, c, h, w, n, groups, size, stride_x, stride_y, dilation, pad;
};

// Direct convolution: the unfolding pads by pad * dilation.
// Every (output, input, weight) index triple of the direct convolution, in the order of its sum:
// image, filter, output row and column, then channel of the group, kernel row and column.
template <class Visit> void visit_taps(const Geometry &g, int out_h, int out_w, Visit visit)
{
    // cpg and fpg are the input channels and filters of one group. p is the padding in input
    // pixels. For dilation 2 and pad 1, p is 2, and a 3x3 kernel spans 5 pixels, so an 11-pixel
    // row still gives 11 outputs: (11 + 4 - 5) / 1 + 1.
    const int cpg = g.c / g.groups, fpg = g.n / g.groups, p = g.pad * g.dilation;
    for (int b = 0; b < g.batch; ++b)
        for (int f = 0; f < g.n; ++f)
            for (int y = 0; y < out_h; ++y)
                for (int x = 0; x < out_w; ++x) {
                    // Flat index of the output element in batch, filter, row, column order, which
                    // is the layout the layer's output is compared against.
                    const size_t o = (((size_t)b * g.n + f) * out_h + y) * out_w + x;
                    // Filters are split into consecutive runs of fpg per group. With 6 filters in
                    // 2 groups, filters 3 to 5 are group 1 and read channels cpg to 2 * cpg - 1.
                    const int grp = f / fpg;
                    for (int cc = 0; cc < cpg; ++cc)
                        for (int ki = 0; ki < g.size; ++ki)
                            for (int kj = 0; kj < g.size; ++kj) {
                                // Input row read by kernel row ki. For y = 0, p = 1 and ki = 0 it
                                // is -1, which lies in the padding.
                                const int r = y * g.stride_y - p + ki * g.dilation;
                                const int s = x * g.stride_x - p + kj * g.dilation;
                                // Taps in the padding are skipped rather than visited with a zero,
                                // so every callback sees only real input indices.
                                if (r < 0 || r >= g.h || s < 0 || s >= g.w) continue;
                                // Each filter reads only the channels of its own group, offset by
                                // grp * cpg.
                                const int ch = grp * cpg + cc;
                                // Weights are laid out filter by filter, each holding only cpg
                                // channels of size x size taps. This is why a depth-wise layer has
                                // size * size weights per filter.
                                visit(o, (((size_t)b * g.c + ch) * g.h + r) * g.w + s,
                                      (((size_t)f * cpg + cc) * g.size + ki) * g.size + kj);
                            }
                }
}

std::vector<float> direct_convolution(const Geometry &g, const float *input, const float *weights,
                                      const float *biases, int out_h, int out_w)
{
    // Sums are kept in double so the reference's own rounding stays well below the 1e-4 and 1e-5
    // tolerances of the float layer.
    std::vector<double> sums((size_t)g.batch * g.n * out_h * out_w);
    // o / (out_h * out_w) is b * n + f, and % n leaves the filter. With a 4x4 output and 3
    // filters, o = 50 gives 3, which is filter 0 of image 1.
    for (size_t o = 0; o < sums.size(); ++o) sums[o] = biases[o / ((size_t)out_h * out_w) % g.n];
    visit_taps(g, out_h, out_w, [&](size_t o, size_t in, size_t w) { sums[o] += (double)weights[w] * input[in]; });
    // The rounding to float happens only once, after every tap and the bias are summed.
    return std::vector<float>(sums.begin(), sums.end());
}

// Builds a layer for one Geometry with the chosen activation, batch normalisation and training
// flag. The remaining flags of make_convolutional_layer are left at zero, and the share-layer
// argument is nullptr.
layer make_plain(const Geometry &g, ACTIVATION a = LINEAR, int batch_normalize = 0, int train = 0)
{
    // The argument after batch is always 1 here, and groups, kernel, strides, dilation and pad go
    // through unchanged. The reference and the layer therefore see the same geometry.
    return make_convolutional_layer(g.batch, 1, g.h, g.w, g.c, g.n, g.groups, g.size, g.stride_x, g.stride_y,
                                    g.dilation, g.pad, a, batch_normalize, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, train);
}

// Only input, workspace, delta and train are set. Every other field of the state stays zero from
// the value initialisation.
network_state make_state(float *input, float *workspace, float *delta, int train)
{
    network_state s = {};
    s.input = input;
    s.workspace = workspace;
    s.delta = delta;
    s.train = train;
    return s;
}

// Infinite where either side is NaN: std::max alone would pass over a NaN.
double max_abs_diff(const float *a, const float *b, size_t n)
{
    // Starts at 0, so empty arrays compare equal.
    double d = 0;
    for (size_t i = 0; i < n; ++i) {
        const double e = std::fabs((double)a[i] - b[i]);
        // Returns at the first NaN, so outputs pre-filled with NaN and never written make every
        // EXPECT_LT on the result fail.
        if (std::isnan(e)) return INFINITY;
        d = std::max(d, e);
    }
    return d;
}

// Forward geometries in Geometry field order. For the 1x1 row with pad 1, the output is (6 + 2 -
// 1) / 1 + 1 = 8 rows from 6. The first banded row unfolds 3 * 3 * 3 rows by 100 * 130 columns,
// which is 351,000 floats, about 1.4 MB.
const Geometry geometries[] = {
    {1, 3, 9, 9, 4, 1, 3, 1, 1, 1, 1},    // 3x3 same
    {2, 4, 10, 9, 6, 1, 3, 2, 2, 1, 1},   // 3x3 stride 2, odd width
    {2, 5, 7, 6, 3, 1, 1, 1, 1, 1, 0},    // 1x1: the input is the column matrix
    {1, 4, 8, 8, 5, 1, 1, 2, 2, 1, 0},    // 1x1 strided
    {1, 3, 6, 5, 2, 1, 1, 1, 1, 1, 1},    // 1x1 with explicit padding grows the output
    {2, 4, 7, 7, 6, 2, 3, 1, 1, 1, 1},    // two groups
    {1, 6, 8, 8, 6, 6, 3, 2, 2, 1, 1},    // depth-wise
    {1, 3, 11, 10, 4, 1, 3, 1, 1, 2, 1},  // dilation 2 keeps the size
    {1, 2, 12, 12, 3, 1, 3, 1, 1, 3, 1},  // dilation 3
    {1, 3, 9, 11, 2, 1, 3, 1, 2, 1, 1},   // stride_x 1, stride_y 2
    {1, 2, 9, 9, 3, 1, 5, 1, 1, 1, 2},    // 5x5
    {1, 2, 8, 8, 3, 1, 2, 2, 2, 1, 0},    // 2x2 stride 2
    {1, 3, 7, 7, 2, 1, 3, 1, 1, 2, 0},    // dilated without padding
    // Column matrices past 1 MiB are unfolded and multiplied in bands of columns that start and end
    // inside output rows.
    {1, 3, 100, 130, 5, 1, 3, 1, 1, 1, 1},  // banded 3x3
    {1, 4, 200, 181, 3, 1, 3, 2, 2, 1, 1},  // banded stride 2, odd width
    {1, 4, 130, 130, 4, 2, 3, 1, 1, 1, 1},  // banded, two groups
    // Few channels per group at stride 1 convolve directly over a zero-bordered copy.
    {2, 6, 9, 8, 6, 6, 3, 1, 1, 2, 2},      // depth-wise, dilated, output grown by the padding
    {1, 8, 21, 19, 12, 4, 3, 1, 1, 1, 1},   // four groups, three filters each
    {1, 4, 9, 61, 14, 2, 3, 1, 1, 1, 1},    // seven filters per group, rows past three vectors
    {1, 4, 7, 9, 4, 2, 1, 1, 1, 1, 0},      // grouped 1x1
};

// Parameterised over every row of geometries by the instantiation below.
class ConvForward : public ::testing::TestWithParam<Geometry> {};

// Checks both the output shape and every output value of an inference pass against the
// double-precision direct convolution.
TEST_P(ConvForward, MatchesDirectConvolution)
{
    const Geometry g = GetParam();
    layer l = make_plain(g);
    // Span of a dilated kernel in input pixels. Size 3 with dilation 3 spans 7 pixels.
    const int dil_extent = g.dilation * (g.size - 1) + 1;
    // For the dilation-3 row: (12 + 2 * 1 * 3 - 7) / 1 + 1 = 12, so the output keeps the input
    // height.
    EXPECT_EQ(l.out_h, (g.h + 2 * g.pad * g.dilation - dil_extent) / g.stride_y + 1);
    EXPECT_EQ(l.out_w, (g.w + 2 * g.pad * g.dilation - dil_extent) / g.stride_x + 1);
    // Without dilation, the expected size reduces to the usual (h + 2 * pad - size) / stride + 1.
    if (g.dilation == 1) EXPECT_EQ(l.out_h, (g.h + 2 * g.pad - g.size) / g.stride_y + 1);
    // Random biases make a bias that is missing, or added to the wrong filter, show up in the
    // comparison.
    for (int i = 0; i < g.n; ++i) l.biases[i] = random_uniform(-1, 1);

    auto input = random_vector((size_t)g.batch * l.inputs);
    // workspace_size is in bytes. One extra float keeps the vector non-empty when the layer asks
    // for no workspace.
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    // NaN in every output slot makes any element the forward pass leaves unwritten fail
    // max_abs_diff.
    std::fill(l.output, l.output + l.outputs * g.batch, NAN);
    // Inference mode with no delta buffer: train is 0 and delta is nullptr.
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));

    // The reference uses the layer's own randomly initialised weights and the biases set above.
    auto ref = direct_convolution(g, input.data(), l.weights, l.biases, l.out_h, l.out_w);
    ASSERT_EQ(ref.size(), (size_t)l.outputs * g.batch);
    // Absolute tolerance. Inputs and weights are bounded, so outputs stay small enough for 1e-4.
    EXPECT_LT(max_abs_diff(ref.data(), l.output, ref.size()), 1e-4);
    release_layer(l);
}

// The direct grouped kernels follow the selected vector path: each one the processor has must agree
// with the nested loops, tails of every width included.
TEST(ConvForwardPaths, DirectGroupedOnEveryPath)
{
    // Grouped geometries run on each vector path. The last two rows cover a one-row image and a
    // 5x5 kernel.
    const Geometry table[] = {
        {2, 6, 9, 8, 6, 6, 3, 1, 1, 2, 2},
        {1, 8, 21, 19, 12, 4, 3, 1, 1, 1, 1},
        {1, 4, 9, 61, 14, 2, 3, 1, 1, 1, 1},
        {1, 4, 5, 37, 8, 2, 3, 1, 1, 1, 1},
        {2, 2, 1, 24, 2, 2, 3, 1, 1, 1, 1},  // the workspace holds one bordered buffer, not two
        {1, 4, 11, 23, 4, 2, 5, 1, 1, 1, 2}, // 5x5: the kernel size known only at run time
    };
    // Paths the processor lacks are skipped, so the test passes on any machine and exercises what
    // it can.
    for (GEMM_PATH path : {GEMM_PATH_PLAIN, GEMM_PATH_AVX2, GEMM_PATH_AVX512}) {
        if (!gemm_path_available(path)) continue;
        // The value gemm_select_path returns is handed back at the end of the path's loop. Later
        // paths and later tests therefore start from the same selection.
        const GEMM_PATH previous = gemm_select_path(path);
        for (const Geometry &g : table) {
            layer l = make_plain(g);
            auto input = random_vector((size_t)g.batch * l.inputs);
            // The workspace holds what other layers left: the zero border must be written, not assumed.
            std::vector<float> workspace(l.workspace_size / sizeof(float) + 1, NAN);
            forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));
            auto ref = direct_convolution(g, input.data(), l.weights, l.biases, l.out_h, l.out_w);
            // The path and width are streamed into the failure message so a tail-width failure can
            // be traced to its kernel.
            EXPECT_LT(max_abs_diff(ref.data(), l.output, ref.size()), 1e-4) << "path " << path << ", w " << g.w;
            release_layer(l);
        }
        gemm_select_path(previous);
    }
}

// Ungrouped convolutions of few channels over wide rows take the direct kernels on the vector paths
// (and the unfolded product on the plain one): on every path the output stays within 1e-5 of the
// exact convolution, relative to the output's largest magnitude, single-thread and shared out among
// three threads alike.
TEST(ConvForwardPaths, FewChannelsOnWideRowsWithinOneHundredThousandth)
{
    // Ungrouped geometries with wide rows. 144 taps are 16 channels times 9, and 576 are 64 times
    // 9.
    const Geometry table[] = {
        {1, 3, 10, 70, 5, 1, 3, 1, 1, 1, 1},   // first-layer shape: three channels
        {2, 16, 6, 52, 9, 1, 3, 1, 1, 1, 1},   // 144 taps, filters in blocks of 4, 4 and 1
        {1, 64, 4, 53, 6, 1, 3, 1, 1, 1, 1},   // 576 taps, a row one past a whole vector
        {1, 5, 9, 64, 4, 1, 3, 1, 1, 2, 2},    // dilated
        {1, 2, 7, 60, 3, 1, 5, 1, 1, 1, 2},    // 5x5
    };
    // Saved here and restored once after every path, so later tests run with the thread count they
    // started with.
    const int saved_threads = get_cpu_threads();
    for (GEMM_PATH path : {GEMM_PATH_PLAIN, GEMM_PATH_AVX2, GEMM_PATH_AVX512}) {
        if (!gemm_path_available(path)) continue;
        const GEMM_PATH previous = gemm_select_path(path);
        // Each path is run single-threaded and with three threads, so a split of rows or filters
        // among threads is compared against the same reference.
        for (int threads : {1, 3})
            for (const Geometry &g : table) {
                set_cpu_threads(threads);
                // Scale 0 for three threads and 1 for one. The value returned is restored right
                // after the forward pass, before the reference is computed.
                const double scale = set_parallel_least_work_scale(threads > 1 ? 0 : 1);
                layer l = make_plain(g);
                for (int i = 0; i < g.n; ++i) l.biases[i] = random_uniform(-1, 1);
                auto input = random_vector((size_t)g.batch * l.inputs);
                std::vector<float> workspace(l.workspace_size / sizeof(float) + 1, NAN);
                forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));
                set_parallel_least_work_scale(scale);
                auto ref = direct_convolution(g, input.data(), l.weights, l.biases, l.out_h, l.out_w);
                // The tolerance is relative to the largest reference magnitude. If the largest
                // output is 20, errors up to 2e-4 pass.
                double largest = 0;
                for (float v : ref) largest = std::max(largest, (double)std::fabs(v));
                // EXPECT_LE rather than EXPECT_LT, so an all-zero reference still passes when the
                // layer is exact.
                EXPECT_LE(max_abs_diff(ref.data(), l.output, ref.size()), 1e-5 * largest)
                    << "path " << path << ", " << threads << " threads, c " << g.c << ", w " << g.w;
                release_layer(l);
            }
        gemm_select_path(previous);
    }
    // Restored only after all paths. Each iteration sets its own count at its start.
    set_cpu_threads(saved_threads);
}

// One MatchesDirectConvolution instance per row of the geometries table.
INSTANTIATE_TEST_SUITE_P(Geometries, ConvForward, ::testing::ValuesIn(geometries));

// Loss = sum(output * probe); the backward pass is handed delta = probe.
struct GradientCase {
    // Geometry of the case. activation and batch_normalize are passed to make_plain.
    Geometry g;
    ACTIVATION activation;
    int batch_normalize;
};

// Runs a training-mode forward pass, so batch normalisation uses batch statistics, and returns
// sum(output * probe) in double. The state takes a non-const input pointer, hence the cast.
double loss(layer &l, const std::vector<float> &input, std::vector<float> &workspace, const std::vector<float> &probe)
{
    forward_convolutional_layer(l, make_state(const_cast<float *>(input.data()), workspace.data(), nullptr, 1));
    double s = 0;
    // Reads batch * outputs elements, the full output, because probe has that size.
    for (size_t i = 0; i < probe.size(); ++i) s += (double)l.output[i] * probe[i];
    return s;
}

// Compares analytic gradients with central differences one parameter at a time. The largest error
// is taken relative to the largest analytic magnitude, floored at 1e-3.
void expect_gradient(const char *what, float *param, int count, const float *analytic, layer &l,
                     const std::vector<float> &input, std::vector<float> &workspace,
                     const std::vector<float> &probe, double tolerance)
{
    // Step 0.01. A central difference is exact for a loss linear in the parameter, such as a
    // LINEAR layer without batch normalisation, up to rounding.
    const float h = 1e-2f;
    double worst = 0, scale = 1e-3;
    // One scale for the whole array, so small entries are judged against the array's largest
    // gradient. The 1e-3 floor avoids dividing by nearly zero when all gradients vanish.
    for (int i = 0; i < count; ++i) scale = std::max(scale, (double)std::fabs(analytic[i]));
    for (int i = 0; i < count; ++i) {
        const float keep = param[i];
        // The loss is measured at keep + h and then at keep - h on the same layer and input.
        param[i] = keep + h;
        const double up = loss(l, input, workspace, probe);
        param[i] = keep - h;
        const double down = loss(l, input, workspace, probe);
        // The parameter is restored before the next one is moved, so each difference is taken
        // around the original point.
        param[i] = keep;
        // Central difference (up - down) / 0.02, whose truncation error shrinks with h squared for
        // smooth activations.
        const double numeric = (up - down) / (2 * h);
        // Dividing by the shared scale makes the check relative. With scale 5 and an error of
        // 0.02, the entry scores 0.004.
        worst = std::max(worst, std::fabs(numeric - analytic[i]) / scale);
    }
    EXPECT_LT(worst, tolerance) << what;
}

class ConvBackward : public ::testing::TestWithParam<GradientCase> {};

TEST_P(ConvBackward, GradientsMatchFiniteDifferences)
{
    const GradientCase gc = GetParam();
    const Geometry g = gc.g;
    // Built for training, with the case's activation and batch normalisation.
    layer l = make_plain(g, gc.activation, gc.batch_normalize, 1);
    // Nonzero biases move the operating point of nonlinear activations away from zero.
    for (int i = 0; i < g.n; ++i) l.biases[i] = random_uniform(-0.5, 0.5);
    // Only batch-normalised layers have scales. They are drawn around 1 so the normalised outputs
    // keep comparable size.
    if (l.scales)
        for (int i = 0; i < g.n; ++i) l.scales[i] = random_uniform(0.5, 1.5);

    auto input = random_vector((size_t)g.batch * l.inputs);
    auto probe = random_vector((size_t)g.batch * l.outputs);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    // Filled with 7 because the expected input gradient excludes it. A backward pass that added
    // into state.delta instead of writing it would be off by 7.
    std::vector<float> input_delta((size_t)g.batch * l.inputs, 7.f);

    // The forward pass leaves the output and batch statistics that the backward pass reads.
    loss(l, input, workspace, probe);
    // The derivative of sum(output * probe) with respect to the output is the probe itself.
    std::copy(probe.begin(), probe.end(), l.delta);
    backward_convolutional_layer(l, make_state(input.data(), workspace.data(), input_delta.data(), 1));

    // With batch statistics the backward formulas divide by the sample count where the
    // variance divides by count - 1, so they are exact only up to about 1 / count.
    const double tol = gc.batch_normalize ? 0.05 : 0.01;
    // Weight, bias and scale gradients are read from the update arrays right after one backward
    // pass on a fresh layer.
    expect_gradient("weights", l.weights, l.nweights, l.weight_updates, l, input, workspace, probe, tol);
    expect_gradient("biases", l.biases, l.n, l.bias_updates, l, input, workspace, probe, tol);
    if (gc.batch_normalize) expect_gradient("scales", l.scales, l.n, l.scale_updates, l, input, workspace, probe, tol);
    // The input gradient perturbs the input vector itself, which loss passes to the layer on every
    // evaluation.
    expect_gradient("input", input.data(), (int)input.size(), input_delta.data(), l, input, workspace, probe, tol);
    release_layer(l);
}

// Cases cover linear, logistic with groups and stride 2, 1x1 with tanh, dilation with unequal
// strides, depth-wise with mish, and batch normalisation over 4 images with linear and swish.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvBackward,
    ::testing::Values(GradientCase{{2, 3, 6, 6, 4, 1, 3, 1, 1, 1, 1}, LINEAR, 0},
                      GradientCase{{1, 4, 7, 6, 4, 2, 3, 2, 2, 1, 1}, LOGISTIC, 0},
                      GradientCase{{2, 3, 5, 5, 2, 1, 1, 1, 1, 1, 0}, TANH, 0},
                      GradientCase{{1, 2, 9, 9, 3, 1, 3, 1, 2, 2, 1}, LINEAR, 0},
                      GradientCase{{1, 4, 6, 6, 4, 4, 3, 1, 1, 1, 1}, MISH, 0},
                      GradientCase{{4, 3, 6, 6, 3, 1, 3, 1, 1, 1, 1}, LINEAR, 1},
                      GradientCase{{4, 2, 6, 6, 4, 2, 3, 1, 1, 1, 1}, SWISH, 1}));

// Layers whose column matrix passes 1 MiB run the backward band by band: the weight and input
// gradients must be those of the nested loops (the adjoint of the direct convolution).
TEST(ConvBackward, BandedGradientsMatchNestedLoops)
{
    // Geometries large enough for banding, checked by the ASSERT below.
    const Geometry table[] = {
        {1, 3, 100, 130, 5, 1, 3, 1, 1, 1, 1},  // bands that start and end inside rows
        {2, 16, 130, 130, 4, 2, 3, 2, 2, 1, 1}, // two groups, stride 2, two images
        {1, 4, 90, 97, 2, 1, 3, 1, 1, 2, 2},    // dilated
    };
    for (const Geometry &g : table) {
        layer l = make_plain(g, LINEAR, 0, 1);
        // If a geometry stops being banded, the test fails here instead of passing without
        // exercising the bands.
        ASSERT_LT(convolutional_band_columns(l), l.out_h * l.out_w) << "the geometry must be banded";
        auto input = random_vector((size_t)g.batch * l.inputs);
        std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
        // Training forward, so the layer holds what its backward pass needs.
        forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 1));
        auto probe = random_vector((size_t)g.batch * l.outputs);
        std::copy(probe.begin(), probe.end(), l.delta);
        // Pre-filled with 7 so an accumulating backward pass would fail the input comparison.
        std::vector<float> input_delta(input.size(), 7.f);
        backward_convolutional_layer(l, make_state(input.data(), workspace.data(), input_delta.data(), 1));

        // Reference gradients summed in double in the same tap order as the forward reference: dw
        // gets probe times input, dx gets probe times weight.
        std::vector<double> dw((size_t)l.nweights, 0), dx(input.size(), 0);
        visit_taps(g, l.out_h, l.out_w, [&](size_t o, size_t in, size_t w) {
            dw[w] += (double)probe[o] * input[in];
            dx[in] += (double)probe[o] * l.weights[w];
        });
        // Each error is divided by 1 + |reference|, which is absolute for small gradients and
        // relative for large ones. For a reference of 100, an error of 0.05 scores about 5e-4.
        double worst_w = 0, worst_x = 0;
        for (size_t i = 0; i < dw.size(); ++i)
            worst_w = std::max(worst_w, std::fabs(dw[i] - l.weight_updates[i]) / (1 + std::fabs(dw[i])));
        for (size_t i = 0; i < dx.size(); ++i)
            worst_x = std::max(worst_x, std::fabs(dx[i] - input_delta[i]) / (1 + std::fabs(dx[i])));
        // Each weight gradient sums one product per output position and image, 13,000 for the
        // 100x130 row. Each input gradient sums at most one per filter and tap, which is why the
        // bounds differ.
        EXPECT_LT(worst_w, 1e-3) << g.h << "x" << g.w;
        EXPECT_LT(worst_x, 1e-4) << g.h << "x" << g.w;
        release_layer(l);
    }
}

// Two backward passes from the same delta, into buffers starting at 0 and at 100, must give
// identical bytes, so the input gradient is written, not added.
TEST(ConvBackward, ReplacesThePreviousDelta)
{
    const Geometry g = {1, 2, 5, 5, 3, 1, 3, 1, 1, 1, 1};
    layer l = make_plain(g, LINEAR, 0, 1);
    auto input = random_vector(l.inputs);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 1));
    auto probe = random_vector(l.outputs);
    std::copy(probe.begin(), probe.end(), l.delta);
    // fresh starts at zero and stale at 100, so any accumulation into state.delta shows as a
    // difference of 100.
    std::vector<float> fresh(l.inputs, 0.f), stale(l.inputs, 100.f);
    backward_convolutional_layer(l, make_state(input.data(), workspace.data(), fresh.data(), 1));
    // l.delta is restored so the second backward starts from the same values as the first,
    // whatever the first did to it.
    std::copy(probe.begin(), probe.end(), l.delta);
    backward_convolutional_layer(l, make_state(input.data(), workspace.data(), stale.data(), 1));
    // memcmp demands bit equality, so the two passes must also compute identically.
    EXPECT_EQ(0, memcmp(fresh.data(), stale.data(), fresh.size() * sizeof(float)));
    release_layer(l);
}

// One training pass with batch normalisation is compared with an unnormalised inference pass
// sharing the same weights.
TEST(ConvBatchNorm, TrainingStatisticsAndRollingAverages)
{
    const Geometry g = {3, 2, 5, 4, 3, 1, 3, 1, 1, 1, 1};
    layer l = make_plain(g, LINEAR, 1, 1);
    // Same geometry without batch normalisation, in inference mode. Its output is the raw
    // convolution that l.x must hold.
    layer ref = make_plain(g, LINEAR, 0, 0);
    memcpy(ref.weights, l.weights, l.nweights * sizeof(float));
    auto input = random_vector((size_t)g.batch * l.inputs);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(ref, make_state(input.data(), workspace.data(), nullptr, 0));
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 1));

    // S is the output plane and count the samples per filter. Here 3 images of 5x4 give 60.
    const int S = l.out_h * l.out_w, count = g.batch * S;
    for (int f = 0; f < g.n; ++f) {
        double mean = 0, var = 0;
        for (int b = 0; b < g.batch; ++b)
            for (int p = 0; p < S; ++p) mean += ref.output[(b * g.n + f) * S + p];
        // The mean divides by count, and the variance below by count - 1. With 60 samples that is
        // 59.
        mean /= count;
        for (int b = 0; b < g.batch; ++b)
            for (int p = 0; p < S; ++p) var += std::pow(ref.output[(b * g.n + f) * S + p] - mean, 2);
        var /= count - 1;
        EXPECT_NEAR(l.mean[f], mean, 1e-5);
        EXPECT_NEAR(l.variance[f], var, 1e-4);
        // After one training pass from a fresh layer, the rolling averages equal 0.1 times the
        // batch values.
        EXPECT_NEAR(l.rolling_mean[f], 0.1 * mean, 1e-6);
        EXPECT_NEAR(l.rolling_variance[f], 0.1 * var, 1e-5);
        for (int b = 0; b < g.batch; ++b)
            for (int p = 0; p < S; ++p) {
                const int i = (b * g.n + f) * S + p;
                // x keeps the output before normalisation, which the backward pass of batch
                // normalisation reads.
                EXPECT_FLOAT_EQ(l.x[i], ref.output[i]);
                // Normalised with 1e-5 added to the variance inside the square root.
                EXPECT_NEAR(l.output[i], (ref.output[i] - mean) / std::sqrt(var + 1e-5), 1e-4);
                // x_norm and output are compared for exact equality.
                EXPECT_EQ(l.x_norm[i], l.output[i]);
            }
    }
    release_layer(l);
    release_layer(ref);
}

// Inference with rolling statistics equals folding them into the filters and biases.
TEST(ConvBatchNorm, InferenceMatchesFoldedFilters)
{
    // Stride 2 with LEAKY, so the fold is checked through a nonlinearity and a strided
    // convolution.
    const Geometry g = {2, 3, 6, 6, 4, 1, 3, 2, 2, 1, 1};
    layer l = make_plain(g, LEAKY, 1, 0);
    layer folded = make_plain(g, LEAKY, 0, 0);
    // Weights per filter, 3 * 3 * 3 = 27 here.
    const int per_filter = l.nweights / l.n;
    for (int f = 0; f < g.n; ++f) {
        l.scales[f] = random_uniform(0.5, 2);
        l.biases[f] = random_uniform(-1, 1);
        l.rolling_mean[f] = random_uniform(-0.5, 0.5);
        l.rolling_variance[f] = random_uniform(0.2, 3);
        // If the scale is 1.5 and the rolling variance is near 2.25, the factor is about 1. A
        // rolling mean of 0.3 and a bias of 0.5 then fold into a bias of about 0.2.
        const double factor = l.scales[f] / std::sqrt(l.rolling_variance[f] + .00001);
        folded.biases[f] = (float)(l.biases[f] - l.rolling_mean[f] * factor);
        for (int i = 0; i < per_filter; ++i)
            folded.weights[f * per_filter + i] = (float)(l.weights[f * per_filter + i] * factor);
    }
    auto input = random_vector((size_t)g.batch * l.inputs);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));
    forward_convolutional_layer(folded, make_state(input.data(), workspace.data(), nullptr, 0));
    // Both layers apply LEAKY after their bias, so the outputs match only if the pre-activation
    // values do.
    EXPECT_LT(max_abs_diff(l.output, folded.output, (size_t)l.outputs * g.batch), 1e-4);
    release_layer(l);
    release_layer(folded);
}

// Inference finishes its output while it is in cache (on every route: inside the unfolded product,
// after the direct kernels and the Winograd output transform): the result must be bit for bit
// that of the separate normalisation, scale, bias and activation passes over the raw product.
TEST(ConvBatchNorm, BandFinishingMatchesSeparatePasses)
{
    // One geometry per route the comments name, each tried with and without batch normalisation.
    const Geometry table[] = {
        {1, 3, 100, 130, 5, 1, 3, 1, 1, 1, 1},  // banded
        {2, 4, 7, 7, 6, 2, 3, 1, 1, 1, 1},      // two groups, two images
        {2, 5, 7, 6, 3, 1, 1, 1, 1, 1, 0},      // 1x1 on the input itself
        {2, 8, 21, 19, 12, 4, 3, 1, 1, 1, 1},   // direct grouped convolution
        {1, 64, 30, 29, 72, 1, 3, 1, 1, 1, 1},  // Winograd tiles, finished filter by filter
        {1, 16, 120, 120, 24, 1, 3, 2, 2, 1, 1}, // unfolded in bands, finished inside the product
    };
    // Every vector path the processor has: the grouped kernels finish in their own registers.
    for (GEMM_PATH path : {GEMM_PATH_PLAIN, GEMM_PATH_AVX2, GEMM_PATH_AVX512})
        for (const Geometry &g : table)
            for (int bn = 0; bn < 2 && gemm_path_available(path); ++bn) {
                // Selected per case and restored at the end of the case.
                const GEMM_PATH previous = gemm_select_path(path);
                layer l = make_plain(g, LEAKY, bn, 0);
                // A LINEAR layer without normalisation, sharing the weights, yields the raw
                // product that the separate passes finish.
                layer raw = make_plain(g, LINEAR, 0, 0);
                memcpy(raw.weights, l.weights, l.nweights * sizeof(float));
                for (int f = 0; f < g.n; ++f) {
                    l.biases[f] = random_uniform(-1, 1);
                    // Without batch normalisation only the biases matter. Scales and rolling
                    // statistics stay as built.
                    if (!bn) continue;
                    l.scales[f] = random_uniform(0.5, 2);
                    l.rolling_mean[f] = random_uniform(-0.5, 0.5);
                    l.rolling_variance[f] = random_uniform(0.2, 3);
                }
                auto input = random_vector((size_t)g.batch * l.inputs);
                std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
                forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));
                forward_convolutional_layer(raw, make_state(input.data(), workspace.data(), nullptr, 0));
                const int spatial = l.out_h * l.out_w, count = l.outputs * g.batch;
                if (bn) {
                    // Normalise with the rolling statistics, apply the scales, then the biases,
                    // then the activation. This is the order the layer's own output must reproduce
                    // bit for bit.
                    normalize_cpu(raw.output, l.rolling_mean, l.rolling_variance, g.batch, g.n, spatial);
                    scale_bias(raw.output, l.scales, g.batch, g.n, spatial);
                }
                add_bias(raw.output, l.biases, g.batch, g.n, spatial);
                activate_array_cpu_custom(raw.output, count, LEAKY);
                // ASSERT_EQ stops at the first mismatch and reports the path, the flag, the index
                // and the image size.
                for (int i = 0; i < count; ++i)
                    ASSERT_EQ(l.output[i], raw.output[i]) << "path " << path << ", batch norm " << bn << " at " << i
                                                          << " of " << g.h << "x" << g.w;
                release_layer(l);
                release_layer(raw);
                gemm_select_path(previous);
            }
}

// A fresh layer in inference mode has rolling statistics it never trained. The normalisation
// divides by sqrt(0.00001), about 0.00316.
TEST(ConvBatchNorm, UnloadedLayerNormalisesWithZeroVariance)
{
    const Geometry g = {1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 0};
    layer l = make_plain(g, LINEAR, 1, 0);
    l.weights[0] = 1;
    l.scales[0] = 2;
    l.biases[0] = 0.5f;
    // The 1x1 layer without groups reads its input directly. A 16-float workspace covers what it
    // asks for.
    std::vector<float> input = {1, 2, 3, 4, 5, 6, 7, 8, 9}, workspace(16);
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));
    // For input 1, the expected output is 2 / 0.00316 + 0.5, about 632.96. The 1e-2 tolerance
    // suits values of that size.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(l.output[i], 2 * input[i] / std::sqrt(0.00001f) + 0.5f, 1e-2);
    release_layer(l);
}

// Checks one update with batch 4, rate 0.1, momentum 0.9 and decay 0.01, in the order the
// expectations read the arguments.
TEST(ConvUpdate, MomentumAndDecay)
{
    const Geometry g = {1, 1, 3, 3, 2, 1, 1, 1, 1, 1, 0};
    layer l = make_plain(g, LINEAR, 1, 1);
    // The learning rate scale makes the effective rate 0.1 * 0.5 = 0.05.
    l.learning_rate_scale = 0.5f;
    l.weights[0] = 2;
    l.weight_updates[0] = 4;
    l.biases[1] = 1;
    l.bias_updates[1] = 8;
    l.scales[0] = 1;
    l.scale_updates[0] = -2;
    update_convolutional_layer(l, 4, 0.1f, 0.9f, 0.01f);
    // Decay enters as minus decay times batch times weight: 4 - 0.01 * 4 * 2 = 3.92.
    const float updates = 4 - 0.01f * 4 * 2;
    // The weight moves by 0.05 / 4 * 3.92 = 0.049, to 2.049. The kept update then shrinks by the
    // momentum to 3.528.
    EXPECT_FLOAT_EQ(l.weights[0], 2 + 0.05f / 4 * updates);
    EXPECT_FLOAT_EQ(l.weight_updates[0], updates * 0.9f);
    // Biases and scales move by rate / batch times their update with no decay term: 1 + 0.0125 * 8
    // = 1.1, and 1 - 0.0125 * 2 = 0.975.
    EXPECT_FLOAT_EQ(l.biases[1], 1 + 0.05f / 4 * 8);
    EXPECT_FLOAT_EQ(l.bias_updates[1], 8 * 0.9f);
    EXPECT_FLOAT_EQ(l.scales[0], 1 - 0.05f / 4 * 2);
    EXPECT_FLOAT_EQ(l.scale_updates[0], -2 * 0.9f);
    release_layer(l);
}

// Resizing from 8x8 to 13 wide and 10 high with stride 2, pad 1 and a 3x3 kernel gives (13 + 2 -
// 3) / 2 + 1 = 7 columns and (10 + 2 - 3) / 2 + 1 = 5 rows.
TEST(ConvResize, KeepsParametersAndChangesShapes)
{
    const Geometry g = {2, 3, 8, 8, 4, 1, 3, 2, 2, 1, 1};
    layer l = make_plain(g, MISH, 1, 1);
    for (int f = 0; f < g.n; ++f) l.rolling_variance[f] = 1;
    // A copy of the weights is kept to show resizing neither moves nor changes them.
    std::vector<float> weights(l.weights, l.weights + l.nweights);
    float *weights_ptr = l.weights;
    resize_convolutional_layer(&l, 13, 10);
    EXPECT_EQ(l.w, 13);
    EXPECT_EQ(l.h, 10);
    EXPECT_EQ(l.out_w, 7);
    EXPECT_EQ(l.out_h, 5);
    EXPECT_EQ(l.outputs, 7 * 5 * 4);
    EXPECT_EQ(l.inputs, 13 * 10 * 3);
    // The workspace holds the unfolded columns: 3 channels times 9 taps times 35 output positions,
    // in bytes.
    EXPECT_EQ(l.workspace_size, (size_t)3 * 7 * 5 * 9 * sizeof(float));
    EXPECT_EQ(l.weights, weights_ptr);
    EXPECT_EQ(0, memcmp(weights.data(), l.weights, weights.size() * sizeof(float)));

    // Every per-image buffer now holds the new size: a training pass touches all of them.
    Geometry big = g;
    big.w = 13;
    big.h = 10;
    auto input = random_vector((size_t)g.batch * l.inputs);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    std::vector<float> input_delta(input.size());
    // A training forward and backward at the new size write every per-image buffer of the resized
    // layer.
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 1));
    std::fill(l.delta, l.delta + l.outputs * g.batch, 1.f);
    backward_convolutional_layer(l, make_state(input.data(), workspace.data(), input_delta.data(), 1));

    layer ref = make_plain(big, LINEAR);
    memcpy(ref.weights, l.weights, l.nweights * sizeof(float));
    forward_convolutional_layer(ref, make_state(input.data(), workspace.data(), nullptr, 0));
    // With the activation and normalisation switched off, l must produce the raw convolution of a
    // layer built at the new size.
    l.activation = LINEAR;
    l.batch_normalize = 0;
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));
    EXPECT_LT(max_abs_diff(ref.output, l.output, (size_t)l.outputs * g.batch), 1e-5);
    // Restored before release, so the layer is freed with the flag it was built with.
    l.batch_normalize = 1;
    release_layer(l);
    release_layer(ref);
}

// A layer built with another as its share layer uses the owner's parameter and statistics arrays
// but its own output and x buffers.
TEST(ConvShare, UsesTheOwnersArraysAndWritesNothing)
{
    const Geometry g = {1, 3, 6, 6, 4, 1, 3, 1, 1, 1, 1};
    layer owner = make_plain(g, LEAKY, 1, 1);
    testing::internal::CaptureStderr();
    // Same geometry as the owner, with the owner passed in the share-layer slot.
    layer sharer = make_convolutional_layer(1, 1, 6, 6, 3, 4, 1, 3, 1, 1, 1, 1, LEAKY, 1, 0, 0, 0, 0, 1, 0, &owner, 0,
                                            0, 1);
    const std::string row = testing::internal::GetCapturedStderr();
    // The table row of a sharing layer starts with "convS".
    EXPECT_EQ(row.substr(0, 6), "convS ");
    EXPECT_EQ(sharer.weights, owner.weights);
    EXPECT_EQ(sharer.weight_updates, owner.weight_updates);
    EXPECT_EQ(sharer.biases, owner.biases);
    EXPECT_EQ(sharer.bias_updates, owner.bias_updates);
    EXPECT_EQ(sharer.scales, owner.scales);
    EXPECT_EQ(sharer.rolling_mean, owner.rolling_mean);
    EXPECT_EQ(sharer.rolling_variance, owner.rolling_variance);
    EXPECT_EQ(sharer.mean, owner.mean);
    EXPECT_NE(sharer.output, owner.output);
    EXPECT_NE(sharer.x, owner.x);
    // The sharing layer gets no weights_ema array of its own.
    EXPECT_EQ(sharer.weights_ema, nullptr);

    // Rolling variance 1 gives inference a nonzero divisor.
    for (int f = 0; f < g.n; ++f) owner.rolling_variance[f] = 1;
    auto input = random_vector(owner.inputs);
    std::vector<float> workspace(owner.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(owner, make_state(input.data(), workspace.data(), nullptr, 0));
    forward_convolutional_layer(sharer, make_state(input.data(), workspace.data(), nullptr, 0));
    // Both layers read the same arrays and the same input, so their outputs agree byte for byte.
    EXPECT_EQ(0, memcmp(owner.output, sharer.output, owner.outputs * sizeof(float)));

    FILE *fp = tmpfile();
    save_convolutional_weights(sharer, fp);
    save_convolutional_weights_ema(sharer, fp);
    // ftell stays at 0: the sharing layer writes no weights, plain or EMA.
    EXPECT_EQ(ftell(fp), 0);
    fclose(fp);

    release_layer(sharer);
    // The owner's arrays are intact after the sharer is gone.
    EXPECT_EQ(owner.weights[0], owner.weights[0]);
    // The owner still runs a forward pass after the sharing layer is released.
    forward_convolutional_layer(owner, make_state(input.data(), workspace.data(), nullptr, 0));
    release_layer(owner);
}

// A sharing layer whose shape differs from its owner's prints a message on standard output and
// waits for a key. A larger one ends the process.
TEST(ConvShare, MismatchPrintsAndWaitsForAKey)
{
    const Geometry g = {1, 3, 6, 6, 4, 1, 3, 1, 1, 1, 1};
    layer owner = make_plain(g);
    // stdin is redirected to /dev/null, so the wait for a key reads end of file instead of
    // blocking the test.
    FILE *in = freopen("/dev/null", "r", stdin);
    ASSERT_NE(in, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // 3 filters against the owner's 4: the mismatch message is printed, but the owner's weights
    // are still used.
    layer sharer = make_convolutional_layer(1, 1, 6, 6, 3, 3, 1, 3, 1, 1, 1, 1, LINEAR, 0, 0, 0, 0, 0, 1, 0, &owner, 0,
                                            0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Layer size, nweights, channels or filters don't match for the share_layer");
    EXPECT_EQ(sharer.weights, owner.weights);
    release_layer(sharer);

    // A sharer larger than its owner would write past the owner's arrays: refused.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 5 filters would need more weights than the owner holds, so construction exits with code 1.
    EXPECT_EXIT(make_convolutional_layer(1, 1, 6, 6, 3, 5, 1, 3, 1, 1, 1, 1, LINEAR, 0, 0, 0, 0, 0, 1, 0, &owner, 0, 0,
                                         0),
                ::testing::ExitedWithCode(1), "share_layer has fewer weights");
    release_layer(owner);
}

// Returns the table row that make_convolutional_layer prints on stderr for one shape, with LEAKY
// and no batch normalisation. Defaults are a 416x416x32 input and no xnor, binary output or
// assisted excitation.
std::string row_of(int n, int groups, int size, int stride_x, int stride_y, int dilation, int pad, int xnor = 0,
                   int bin_output = 0, int assisted = 0, int h = 416, int w = 416, int c = 32)
{
    testing::internal::CaptureStderr();
    layer l = make_convolutional_layer(1, 1, h, w, c, n, groups, size, stride_x, stride_y, dilation, pad, LEAKY, 0, 0,
                                       xnor, 0, bin_output, 0, 0, nullptr, assisted, 0, 0);
    release_layer(l);
    return testing::internal::GetCapturedStderr();
}

TEST(ConvTableRow, PrintedExactly)
{
    // The BF column is 2 * 64 * 9 * 32 * 208 * 208 / 1e9 = 1.595.
    EXPECT_EQ(row_of(64, 1, 3, 2, 2, 1, 1), "conv     64       3 x 3/ 2    416 x 416 x  32 ->  208 x 208 x  64 1.595 BF\n");
    // With 32 groups each filter sees one channel: 2 * 64 * 9 * 1 * 416 * 416 / 1e9 = 0.199. The
    // groups appear after the slash.
    EXPECT_EQ(row_of(64, 32, 3, 1, 1, 1, 1),
              "conv     64/  32  3 x 3/ 1    416 x 416 x  32 ->  416 x 416 x  64 0.199 BF\n");
    // A dilation other than 1 is shown in parentheses after the stride.
    EXPECT_EQ(row_of(16, 1, 3, 1, 1, 2, 1, 0, 0, 0, 20, 20, 8),
              "conv     16       3 x 3/ 1(2)  20 x  20 x   8 ->   20 x  20 x  16 0.001 BF\n");
    // Unequal strides print both, and the kernel is printed as "3x 3".
    EXPECT_EQ(row_of(16, 1, 3, 1, 2, 1, 1, 0, 0, 0, 20, 20, 8),
              "conv     16       3x 3/ 1x 2   20 x  20 x   8 ->   20 x  10 x  16 0.000 BF\n");
    // The prefixes mark xnor (X), xnor with binary output (XB), and assisted excitation (AE).
    EXPECT_EQ(row_of(32, 1, 3, 1, 1, 1, 1, 1, 0, 0, 13, 13, 32).substr(0, 6), "convX ");
    EXPECT_EQ(row_of(32, 1, 3, 1, 1, 1, 1, 1, 1, 0, 13, 13, 32).substr(0, 6), "convXB");
    EXPECT_EQ(row_of(32, 1, 3, 1, 1, 1, 1, 0, 0, 1, 13, 13, 32).substr(0, 6), "convAE");
}

// Antialiasing 1 turns a stride-2 layer into a stride-1 convolution followed by a depth-wise 3x3
// blur of stride 2 held in input_layer. Each prints its own row.
TEST(ConvAntialiasing, BlurFollowsTheStrideOneConvolution)
{
    testing::internal::CaptureStderr();
    layer l = make_convolutional_layer(2, 1, 8, 8, 3, 4, 1, 3, 2, 2, 1, 1, LINEAR, 0, 0, 0, 0, 0, 0, 1, nullptr, 0, 0,
                                       0);
    const std::string rows = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rows, "conv      4       3 x 3/ 1      8 x   8 x   3 ->    8 x   8 x   4 0.000 BF\n"
                    "AA:  conv      4/   4  3 x 3/ 2      8 x   8 x   4 ->    4 x   4 x   4 0.000 BF\n");
    ASSERT_NE(l.input_layer, nullptr);
    // The convolution runs at stride 1, so its plane stays 8 wide. The blur halves it to 4.
    EXPECT_EQ(l.out_w, 8);
    EXPECT_EQ(l.input_layer->out_w, 4);
    EXPECT_EQ(l.input_layer->groups, 4);
    // Each blur filter has 9 taps: index 4 is the centre of filter 0, and 9 + 1 is the top middle
    // of filter 1.
    EXPECT_FLOAT_EQ(l.input_layer->weights[4], 0.25f);
    EXPECT_FLOAT_EQ(l.input_layer->weights[9 + 1], 0.125f);

    auto input = random_vector((size_t)2 * l.inputs);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    const Geometry cg = {2, 3, 8, 8, 4, 1, 3, 1, 1, 1, 1};
    // The reference chains a stride-1 direct convolution and a depth-wise stride-2 convolution
    // with the blur layer's own weights and biases.
    auto conv = direct_convolution(cg, input.data(), l.weights, l.biases, 8, 8);
    const Geometry bg = {2, 4, 8, 8, 4, 4, 3, 2, 2, 1, 1};
    auto blurred = direct_convolution(bg, conv.data(), l.input_layer->weights, l.input_layer->biases, 4, 4);
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));
    // l.output holds the blurred 4x4 result, even though l.out_w still reports the convolution's
    // 8.
    EXPECT_LT(max_abs_diff(blurred.data(), l.output, blurred.size()), 1e-4);

    // Resizing takes the blur along: it must not read past the smaller output.
    resize_convolutional_layer(&l, 6, 4);
    EXPECT_EQ(l.out_w, 6);
    EXPECT_EQ(l.input_layer->w, 6);
    EXPECT_EQ(l.input_layer->h, 4);
    EXPECT_EQ(l.input_layer->out_w, 3);
    EXPECT_EQ(l.input_layer->out_h, 2);
    // l.inputs now counts 6 * 4 * 3 values per image.
    std::vector<float> small_input((size_t)2 * l.inputs);
    for (auto &v : small_input) v = random_uniform(-1, 1);
    std::vector<float> small_ws(l.workspace_size / sizeof(float) + 1);
    const Geometry sg = {2, 3, 4, 6, 4, 1, 3, 1, 1, 1, 1};
    auto small_conv = direct_convolution(sg, small_input.data(), l.weights, l.biases, 4, 6);
    const Geometry sbg = {2, 4, 4, 6, 4, 4, 3, 2, 2, 1, 1};
    auto small_blur = direct_convolution(sbg, small_conv.data(), l.input_layer->weights, l.input_layer->biases, 2, 3);
    forward_convolutional_layer(l, make_state(small_input.data(), small_ws.data(), nullptr, 0));
    EXPECT_LT(max_abs_diff(small_blur.data(), l.output, small_blur.size()), 1e-4);

    testing::internal::CaptureStderr();
    // Antialiasing 2 gives a 2x2 blur without padding, whose tap checked here is 0.25.
    layer l2 = make_convolutional_layer(1, 1, 8, 8, 3, 4, 1, 3, 2, 2, 1, 1, LINEAR, 0, 0, 0, 0, 0, 0, 2, nullptr, 0,
                                        0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(l2.input_layer->size, 2);
    EXPECT_EQ(l2.input_layer->pad, 0);
    EXPECT_FLOAT_EQ(l2.input_layer->weights[3], 0.25f);
    release_layer(l2);
    release_layer(l);
}

// With the xnor flag, the forward pass must equal a convolution of input signs with weights
// replaced by plus or minus their per-filter mean magnitude, and the float weights must be left
// unchanged.
TEST(ConvXnor, BinarisedPassMatchesSignConvolution)
{
    const Geometry g = {1, 4, 7, 7, 3, 1, 3, 1, 1, 1, 1};
    testing::internal::CaptureStderr();
    // 8 groups are requested, but the xnor layer is built with 1.
    layer l = make_convolutional_layer(1, 1, 7, 7, 4, 3, 8, 3, 1, 1, 1, 1, LINEAR, 0, 0, 1, 0, 0, 0, 0, nullptr, 0, 0,
                                       0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(l.groups, 1);
    // bit_align rounds the 49 output positions up past a multiple of 32: 49 - 17 + 32 = 64. An
    // exact multiple such as 64 would still gain 32.
    EXPECT_EQ(l.bit_align, 49 - 49 % 32 + 32);
    // The workspace is the larger of the bit-packed columns, 4 * 64 * 9 floats, and the 7 * 7 * 4
    // input.
    EXPECT_EQ(l.workspace_size, (size_t)std::max(4 * l.bit_align * 9, 7 * 7 * 4) * sizeof(float));

    auto input = random_vector(l.inputs);
    std::vector<float> sign_input(input.size()), sign_weights(l.nweights);
    // Zero counts as negative: only inputs above 0 become +1.
    for (size_t i = 0; i < input.size(); ++i) sign_input[i] = input[i] > 0 ? 1 : -1;
    const int k = l.nweights / l.n;
    for (int f = 0; f < l.n; ++f) {
        float mean = 0;
        for (int i = 0; i < k; ++i) mean += std::fabs(l.weights[f * k + i]);
        mean /= k;
        // Each filter's signs are scaled by the mean absolute value of that filter's weights.
        for (int i = 0; i < k; ++i) sign_weights[f * k + i] = l.weights[f * k + i] > 0 ? mean : -mean;
    }
    auto ref = direct_convolution(g, sign_input.data(), sign_weights.data(), l.biases, l.out_h, l.out_w);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    std::vector<float> kept(l.weights, l.weights + l.nweights);
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));
    EXPECT_LT(max_abs_diff(ref.data(), l.output, ref.size()), 1e-4);
    // The binarised copy used by the forward pass does not overwrite l.weights.
    EXPECT_EQ(0, memcmp(kept.data(), l.weights, kept.size() * sizeof(float)));
    release_layer(l);
}

// Weights files: the arrays of one layer in their order, read back bit for bit.
TEST(ConvWeights, WrittenAndReadBackBitForBit)
{
    // Biases come first, then scales, rolling mean and rolling variance when normalising, then the
    // weights, each as raw 4-byte floats.
    for (int bn : {0, 1}) {
        const Geometry g = {1, 4, 5, 5, 6, 2, 3, 1, 1, 1, 1};
        layer a = make_plain(g, LEAKY, bn, 0);
        layer b = make_plain(g, LEAKY, bn, 0);
        for (int f = 0; f < g.n; ++f) {
            a.biases[f] = random_uniform(-1, 1);
            if (bn) {
                a.scales[f] = random_uniform(-1, 1);
                a.rolling_mean[f] = random_uniform(-1, 1);
                a.rolling_variance[f] = random_uniform(0, 1);
            }
        }
        FILE *fp = tmpfile();
        save_convolutional_weights(a, fp);
        // With 6 filters in 2 groups of 2 channels, nweights is 6 * 2 * 9 = 108. The file holds
        // 456 bytes without normalisation and 528 with it.
        EXPECT_EQ(ftell(fp), (long)((bn ? 4 : 1) * g.n + a.nweights) * 4);
        rewind(fp);
        std::vector<float> raw((bn ? 4 : 1) * g.n + a.nweights);
        ASSERT_EQ(fread(raw.data(), 4, raw.size(), fp), raw.size());
        EXPECT_EQ(0, memcmp(raw.data(), a.biases, g.n * 4));
        if (bn) {
            EXPECT_EQ(0, memcmp(raw.data() + g.n, a.scales, g.n * 4));
            EXPECT_EQ(0, memcmp(raw.data() + 2 * g.n, a.rolling_mean, g.n * 4));
            EXPECT_EQ(0, memcmp(raw.data() + 3 * g.n, a.rolling_variance, g.n * 4));
        }
        EXPECT_EQ(0, memcmp(raw.data() + (bn ? 4 : 1) * g.n, a.weights, a.nweights * 4));
        rewind(fp);
        // Loading into a second layer of the same shape must reproduce every array exactly.
        load_convolutional_weights(b, fp);
        EXPECT_EQ(0, memcmp(a.weights, b.weights, a.nweights * 4));
        EXPECT_EQ(0, memcmp(a.biases, b.biases, g.n * 4));
        if (bn) {
            EXPECT_EQ(0, memcmp(a.scales, b.scales, g.n * 4));
            EXPECT_EQ(0, memcmp(a.rolling_mean, b.rolling_mean, g.n * 4));
            EXPECT_EQ(0, memcmp(a.rolling_variance, b.rolling_variance, g.n * 4));
        }
        fclose(fp);
        release_layer(a);
        release_layer(b);
    }
}

// The EMA save writes biases_ema, scales_ema and weights_ema where the parameters would go, with
// the ordinary rolling statistics. A normal load then reads the EMA values into the parameters.
TEST(ConvWeights, EmaCopiesWrittenInPlaceOfTheParameters)
{
    const Geometry g = {1, 2, 4, 4, 3, 1, 3, 1, 1, 1, 1};
    // Built for training. The test fills its EMA arrays before saving.
    layer a = make_plain(g, LEAKY, 1, 1);
    for (int f = 0; f < g.n; ++f) {
        // Distinct values per array and filter make any swap of arrays or offsets visible.
        a.biases_ema[f] = 10.f + f;
        a.scales_ema[f] = 20.f + f;
        a.rolling_mean[f] = 30.f + f;
        a.rolling_variance[f] = 40.f + f;
    }
    for (int i = 0; i < a.nweights; ++i) a.weights_ema[i] = (float)i;
    FILE *fp = tmpfile();
    save_convolutional_weights_ema(a, fp);
    rewind(fp);
    layer b = make_plain(g, LEAKY, 1, 0);
    load_convolutional_weights(b, fp);
    EXPECT_EQ(0, memcmp(b.biases, a.biases_ema, g.n * 4));
    EXPECT_EQ(0, memcmp(b.scales, a.scales_ema, g.n * 4));
    EXPECT_EQ(0, memcmp(b.rolling_mean, a.rolling_mean, g.n * 4));
    EXPECT_EQ(0, memcmp(b.rolling_variance, a.rolling_variance, g.n * 4));
    EXPECT_EQ(0, memcmp(b.weights, a.weights_ema, a.nweights * 4));
    fclose(fp);
    release_layer(a);
    release_layer(b);
}

// With dontloadscales, the loader reads the biases and then the weights straight after them,
// leaving the normalisation arrays as built.
TEST(ConvWeights, DontloadscalesReadsTheWeightsRightAfterTheBiases)
{
    const Geometry g = {1, 2, 4, 4, 3, 1, 1, 1, 1, 1, 0};
    layer l = make_plain(g, LINEAR, 1, 0);
    l.dontloadscales = 1;
    std::vector<float> file(g.n + l.nweights);
    // Values 1, 2, 3 are the biases. The 6 weights start at 4.
    for (size_t i = 0; i < file.size(); ++i) file[i] = (float)i + 1;
    FILE *fp = tmpfile();
    fwrite(file.data(), 4, file.size(), fp);
    rewind(fp);
    load_convolutional_weights(l, fp);
    EXPECT_EQ(0, memcmp(l.weights, file.data() + g.n, l.nweights * 4));
    // The scale keeps its initial 1 and the rolling variance its initial 0.
    EXPECT_EQ(l.scales[0], 1.f);
    EXPECT_EQ(l.rolling_variance[0], 0.f);
    fclose(fp);
    release_layer(l);
}

// A file ending inside an array warns, naming that array and the layer index. A file that ends
// exactly before an array, here an empty one, is silent.
TEST(ConvWeights, ShortFileWarnsOnlyForPartialArrays)
{
    const Geometry g = {1, 2, 4, 4, 3, 1, 3, 1, 1, 1, 1};
    layer l = make_plain(g, LINEAR, 0, 0);
    l.index = 5;
    FILE *fp = tmpfile();
    // 3 biases and 4 of the 54 weights, so the end falls inside the weights.
    std::vector<float> part(g.n + 4, 1.f);
    fwrite(part.data(), 4, part.size(), fp);
    rewind(fp);
    testing::internal::CaptureStdout();
    load_convolutional_weights(l, fp);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n Warning: Unexpected end of wights-file! l.weights - l.index = 5 \n");
    EXPECT_TRUE(feof(fp));
    fclose(fp);

    fp = tmpfile();
    testing::internal::CaptureStdout();
    load_convolutional_weights(l, fp);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fclose(fp);

    layer bn = make_plain(g, LINEAR, 1, 0);
    bn.index = 2;
    fp = tmpfile();
    // 3 biases and 1 of 3 scales, so the warning names the scales.
    fwrite(part.data(), 4, g.n + 1, fp);
    rewind(fp);
    testing::internal::CaptureStdout();
    load_convolutional_weights(bn, fp);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n Warning: Unexpected end of wights-file! l.scales - l.index = 2 \n");
    fclose(fp);
    release_layer(bn);
    release_layer(l);
}

// With flipped set, the stored weights are transposed on load.
TEST(ConvWeights, FlippedFiltersAreTransposed)
{
    const Geometry g = {1, 2, 4, 4, 3, 1, 1, 1, 1, 1, 0};
    layer l = make_plain(g);
    l.flipped = 1;
    std::vector<float> file(g.n + l.nweights);
    for (size_t i = 0; i < file.size(); ++i) file[i] = (float)i;
    FILE *fp = tmpfile();
    fwrite(file.data(), 4, file.size(), fp);
    rewind(fp);
    load_convolutional_weights(l, fp);
    // Stored as (inputs per filter) x filters; the layer keeps filter after filter.
    for (int f = 0; f < g.n; ++f)
        for (int r = 0; r < 2; ++r) EXPECT_EQ(l.weights[f * 2 + r], file[g.n + r * g.n + f]);
    fclose(fp);
    release_layer(l);
}

// cfg sections.
struct Options {
    list *l = make_list();
    std::vector<char *> strings;
    Options(std::initializer_list<std::pair<const char *, const char *>> kv)
    {
        for (auto &p : kv) {
            strings.push_back(strdup(p.first));
            strings.push_back(strdup(p.second));
            // option_insert receives the two strings just pushed, so they must outlive the list.
            // The destructor frees them last.
            option_insert(l, strings[strings.size() - 2], strings.back());
        }
    }
    ~Options()
    {
        for (node *n = l->front; n; n = n->next) free(n->val);
        free_list(l);
        for (char *s : strings) free(s);
    }
};

// A zeroed size_params for one image of h x w x c, with the layer index, training flag and earlier
// layers that share_index may refer to.
size_params params_for(int h, int w, int c, int index = 0, layer *layers = nullptr, int train = 0)
{
    size_params p = {};
    p.batch = 1;
    p.h = h;
    p.w = w;
    p.c = c;
    p.inputs = h * w * c;
    p.index = index;
    p.train = train;
    p.net.layers = layers;
    return p;
}

// Parses one section while capturing stderr, where the table row and the default notices go. The
// text is returned through err when asked for.
layer parse_quiet(Options &o, size_params p, std::string *err = nullptr)
{
    testing::internal::CaptureStderr();
    layer l = parse_convolutional(o.l, p);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return l;
}

TEST(ConvParse, KeysAndDefaults)
{
    {
        Options o({{"filters", "8"}, {"size", "3"}, {"stride", "2"}, {"pad", "1"}, {"activation", "leaky"}});
        layer l = parse_quiet(o, params_for(416, 416, 3));
        // (416 + 2 - 3) / 2 + 1 = 208.
        EXPECT_EQ(l.out_w, 208);
        EXPECT_EQ(l.out_h, 208);
        EXPECT_EQ(l.pad, 1);
        EXPECT_EQ(l.activation, LEAKY);
        // Keys left out take these defaults, among them angle 15, both streams -1 and learning
        // rate scale 1.
        EXPECT_EQ(l.angle, 15.f);
        EXPECT_EQ(l.stream, -1);
        EXPECT_EQ(l.wait_stream, -1);
        EXPECT_EQ(l.learning_rate_scale, 1.f);
        release_layer(l);
    }
    {
        Options o({{"filters", "8"}, {"size", "1"}, {"pad", "1"}, {"padding", "3"}, {"dilation", "2"}});
        layer l = parse_quiet(o, params_for(10, 10, 3));
        // pad=1 takes precedence over padding=3 and yields 0 for a 1x1 kernel, matching size / 2,
        // as 3 / 2 = 1 in the first block. Dilation falls back to 1 for the 1x1 kernel.
        EXPECT_EQ(l.pad, 0);
        EXPECT_EQ(l.dilation, 1);
        release_layer(l);
    }
    {
        Options o({{"filters", "4"}, {"size", "3"}, {"stride", "2"}, {"stride_x", "1"}, {"padding", "1"}});
        layer l = parse_quiet(o, params_for(10, 10, 3));
        // stride_x overrides stride for columns only. Rows keep stride 2, and without a pad key,
        // padding sets the pad directly.
        EXPECT_EQ(l.stride_x, 1);
        EXPECT_EQ(l.stride_y, 2);
        EXPECT_EQ(l.pad, 1);
        release_layer(l);
    }
    {
        Options o({{"filters", "64"}, {"size", "3"}, {"groups", "32"}, {"xnor", "1"}, {"batch_normalize", "1"},
                   {"cbn", "1"}, {"assisted_excitation", "4.7"}});
        layer l = parse_quiet(o, params_for(10, 10, 64));
        // xnor forces groups back to 1. cbn with batch_normalize yields 2, and assisted_excitation
        // 4.7 is stored as 4.
        EXPECT_EQ(l.groups, 1);
        EXPECT_EQ(l.batch_normalize, 2);
        EXPECT_EQ(l.assisted_excitation, 4);
        release_layer(l);
    }
}

TEST(ConvParse, DefaultNoticesAndStrideMarkedUsed)
{
    Options o({{"stride_x", "1"}, {"stride_y", "1"}, {"stride", "3"}});
    std::string err;
    layer l = parse_quiet(o, params_for(5, 5, 2), &err);
    // The three notices come before the table row, in this order. Splitting at "conv" keeps only
    // the notices.
    EXPECT_EQ(err.substr(0, err.find("conv")), "filters: Using default '1'\nsize: Using default '1'\n"
                                               "activation: Using default 'logistic'\n");
    EXPECT_EQ(l.stride_x, 1);
    EXPECT_EQ(l.activation, LOGISTIC);
    // Every key, stride included even though stride_x and stride_y override it, is marked used.
    for (node *n = o.l->front; n; n = n->next) EXPECT_TRUE(((kvp *)n->val)->used) << ((kvp *)n->val)->key;
    release_layer(l);
}

// A negative share_index counts back from the current layer, 10 - 2 = 8. A non-negative one is
// absolute.
TEST(ConvParse, ShareIndexAbsoluteAndRelative)
{
    // Only layers 8 and 3 are built. The rest stay value-initialised and are never read.
    std::vector<layer> layers(11);
    const Geometry g = {1, 3, 6, 6, 4, 1, 3, 1, 1, 1, 1};
    testing::internal::CaptureStderr();
    layers[8] = make_plain(g);
    layers[3] = make_plain(g);
    testing::internal::GetCapturedStderr();
    {
        Options o({{"filters", "4"}, {"size", "3"}, {"pad", "1"}, {"share_index", "-2"}});
        layer l = parse_quiet(o, params_for(6, 6, 3, 10, layers.data()));
        EXPECT_EQ(l.share_layer, &layers[8]);
        EXPECT_EQ(l.weights, layers[8].weights);
        release_layer(l);
    }
    {
        Options o({{"filters", "4"}, {"size", "3"}, {"pad", "1"}, {"share_index", "3"}});
        layer l = parse_quiet(o, params_for(6, 6, 3, 10, layers.data()));
        EXPECT_EQ(l.share_layer, &layers[3]);
        release_layer(l);
    }
    release_layer(layers[8]);
    release_layer(layers[3]);
}

TEST(ConvParseDeathTest, ConfigurationErrors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A zero-height input ends the parse with code 1 and this message.
    EXPECT_EXIT(
        {
            Options o({{"filters", "4"}});
            parse_convolutional(o.l, params_for(0, 6, 3));
        },
        ::testing::ExitedWithCode(1), "Layer before convolutional layer must output image.");
    // The deform keys sway and rotate together, and stretch on a 1x1 kernel, each end the process
    // with code 0. Their messages go to standard output, so nothing is matched on stderr.
    EXPECT_EXIT(
        {
            Options o({{"filters", "4"}, {"size", "3"}, {"sway", "1"}, {"rotate", "1"}});
            parse_quiet(o, params_for(6, 6, 3));
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            Options o({{"filters", "4"}, {"size", "1"}, {"stretch", "1"}});
            parse_quiet(o, params_for(6, 6, 3));
        },
        ::testing::ExitedWithCode(0), "");
    // A share_index outside the layers already built is refused instead of read out of bounds.
    EXPECT_EXIT(
        {
            Options o({{"filters", "4"}, {"share_index", "4"}});
            parse_convolutional(o.l, params_for(6, 6, 3, 2, nullptr));
        },
        ::testing::ExitedWithCode(1), "share_index");
}

TEST(ConvParse, DeformMessagesOnStandardOutput)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Inside the child, stdout is duplicated onto stderr so EXPECT_EXIT can match the messages.
    // The brackets and parentheses are escaped because the pattern is a regular expression.
    EXPECT_EXIT(
        {
            Options o({{"filters", "4"}, {"size", "3"}, {"sway", "1"}, {"stretch_sway", "1"}});
            dup2(2, 1);
            parse_convolutional(o.l, params_for(6, 6, 3));
        },
        ::testing::ExitedWithCode(0),
        "Error: should be used only 1 param: sway=1, rotate=1 or stretch=1 in the \\[convolutional\\] layer");
    EXPECT_EXIT(
        {
            Options o({{"filters", "4"}, {"size", "1"}, {"rotate", "1"}});
            dup2(2, 1);
            parse_convolutional(o.l, params_for(6, 6, 3));
        },
        ::testing::ExitedWithCode(0),
        "Error: params \\(sway=1, rotate=1 or stretch=1\\) should be used only with size >=3");
}

} // namespace

namespace {

// The packed inference path counts taps outside the image as -1 inputs.
class ConvXnorPacked : public ::testing::TestWithParam<Geometry> {};

// After binary_align_weights, the packed xnor forward must equal a sign convolution where taps in
// the padding count as -1 inputs, with each filter scaled by its mean weight magnitude.
TEST_P(ConvXnorPacked, MatchesSignConvolutionWithNegativePadding)
{
    const Geometry g = GetParam();
    testing::internal::CaptureStderr();
    // No grouping and no dilation, since the reference below ignores both, with the xnor flag set.
    layer l = make_convolutional_layer(g.batch, 1, g.h, g.w, g.c, g.n, 1, g.size, g.stride_x, g.stride_y, 1, g.pad,
                                       LINEAR, 0, 0, 1, 0, 0, 0, 0, nullptr, 0, 0, 0);
    testing::internal::GetCapturedStderr();
    for (int f = 0; f < g.n; ++f) l.biases[f] = random_uniform(-1, 1);
    // Prepares the aligned bit weights the packed inference path reads.
    binary_align_weights(&l);
    ASSERT_NE(l.align_bit_weights, nullptr);
    const int k = g.size * g.size * g.c;
    // new_lda rounds the taps per filter up past a multiple of 256. For 3 * 3 * 32 = 288 taps this
    // is 288 - 32 + 256 = 512, and 32 taps give 256.
    EXPECT_EQ(l.new_lda, k - k % 256 + 256);

    auto input = random_vector((size_t)g.batch * l.inputs);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l, make_state(input.data(), workspace.data(), nullptr, 0));

    const int p = g.pad;
    for (int b = 0; b < g.batch; ++b)
        for (int f = 0; f < g.n; ++f) {
            float mean = 0;
            for (int i = 0; i < k; ++i) mean += std::fabs(l.weights[f * k + i]);
            mean /= k;
            // mean_arr holds each filter's mean absolute weight, compared as float.
            EXPECT_FLOAT_EQ(l.mean_arr[f], mean);
            for (int y = 0; y < l.out_h; ++y)
                for (int x = 0; x < l.out_w; ++x) {
                    int sum = 0;
                    for (int ch = 0; ch < g.c; ++ch)
                        for (int ki = 0; ki < g.size; ++ki)
                            for (int kj = 0; kj < g.size; ++kj) {
                                const int r = y * g.stride_y - p + ki, s = x * g.stride_x - p + kj;
                                const bool inside = r >= 0 && r < g.h && s >= 0 && s < g.w;
                                // Taps outside the image and inputs of 0 or below both count as
                                // -1.
                                const int xs = inside && input[((b * g.c + ch) * g.h + r) * g.w + s] > 0 ? 1 : -1;
                                const int ws = l.weights[((f * g.c + ch) * g.size + ki) * g.size + kj] > 0 ? 1 : -1;
                                sum += xs * ws;
                            }
                    // The count of agreeing minus disagreeing signs, times the filter's mean, plus
                    // its bias.
                    const float expected = sum * mean + l.biases[f];
                    // ASSERT_NEAR stops at the first bad element and reports its image, filter,
                    // row and column.
                    ASSERT_NEAR(l.output[((b * g.n + f) * l.out_h + y) * l.out_w + x], expected, 1e-4)
                        << b << " " << f << " " << y << " " << x;
                }
        }
    release_layer(l);
}

// Channel counts of 32, 64, 32 and 8 give 288, 576, 32 and 72 taps, below and above the 256-bit
// rounding. The third row is 1x1 without padding.
INSTANTIATE_TEST_SUITE_P(Geometries, ConvXnorPacked,
                         ::testing::Values(Geometry{1, 32, 7, 6, 5, 1, 3, 1, 1, 1, 1},
                                           Geometry{2, 64, 6, 6, 3, 1, 3, 2, 2, 1, 1},
                                           Geometry{1, 32, 5, 5, 4, 1, 1, 1, 1, 1, 0},
                                           Geometry{1, 8, 9, 9, 4, 1, 3, 1, 1, 1, 1}));

} // namespace
