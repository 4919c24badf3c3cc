// The arithmetic of the simulated device's cuDNN, on host arrays: convolution by hand-worked cases,
// by the adjoint identities that tie its three directions together and with every method giving
// the same bits within exactly its workspace; pooling by hand cases and its backward pass as the
// adjoint (average) or derivative (max); batch normalisation by hand statistics and finite
// differences; the half-precision rounding.
#include "gpu/simulated/dnn/dnn_maths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace quillon_sim::dnn;

namespace {

std::vector<float> random_values(size_t n, unsigned seed, float lo = -1, float hi = 1)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = d(gen);
    return v;
}

double dot(const std::vector<float> &a, const std::vector<float> &b)
{
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += (double)a[i] * b[i];
    return s;
}

size_t input_count(const conv_shape &s) { return (size_t)s.n * s.c * s.h * s.w; }
size_t filter_count(const conv_shape &s) { return (size_t)s.k * s.group_c() * s.r * s.s; }
size_t output_count(const conv_shape &s) { return (size_t)s.n * s.k * s.out_h() * s.out_w(); }

std::string describe(const conv_shape &s)
{
    char b[200];
    snprintf(b, sizeof b, "n%d c%d %dx%d k%d filter %dx%d groups %d pad %d,%d stride %d,%d dilation %d,%d%s", s.n, s.c,
             s.h, s.w, s.k, s.r, s.s, s.groups, s.pad_h, s.pad_w, s.stride_h, s.stride_w, s.dil_h, s.dil_w,
             s.flip ? " flipped" : "");
    return b;
}

// Shapes that each exercise one part of the geometry, and their mixture.
const conv_shape shapes[] = {
    // n, c, h, w, k, r, s, groups, pad_h, pad_w, stride_h, stride_w, dil_h, dil_w, flip
    {1, 1, 5, 5, 1, 3, 3, 1, 0, 0, 1, 1, 1, 1, false}, // plain
    {2, 3, 6, 7, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, false}, // same-size border
    {2, 4, 9, 8, 6, 3, 2, 2, 1, 0, 2, 1, 1, 1, false}, // groups, unequal strides and filter sides
    {1, 2, 9, 9, 3, 3, 3, 1, 2, 2, 1, 1, 2, 2, false}, // dilation
    {2, 6, 5, 5, 6, 3, 3, 6, 1, 1, 1, 1, 1, 1, false}, // depthwise
    {1, 3, 7, 6, 2, 1, 1, 1, 0, 0, 2, 2, 1, 1, false}, // 1 x 1 with stride
    {2, 2, 6, 5, 3, 3, 2, 1, 1, 2, 2, 3, 2, 1, true},  // true convolution, everything uneven
    {1, 8, 1, 1, 5, 1, 1, 1, 0, 0, 1, 1, 1, 1, false}, // a dense layer as a 1 x 1 convolution
};

// A workspace of exactly `bytes` followed by a guard that no method may touch.
struct guarded_workspace {
    std::vector<unsigned char> bytes;
    size_t size;
    explicit guarded_workspace(size_t n) : bytes(n + 64, 0xA5), size(n) {}
    void *data() { return size ? bytes.data() : nullptr; }
    bool guard_intact() const
    {
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != 0xA5) return false;
        return true;
    }
};

} // namespace

// ---------------------------------------------------------------- convolution

TEST(SimulatedDnnConvolution, HandWorkedCases)
{
    // 1 x 1 x 3 x 3 input 1..9, one 2 x 2 filter.
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9}, w = {1, 2, 3, 4};
    struct Case {
        const char *what;
        conv_shape s;
        std::vector<float> y;
    } cases[] = {
        // 1*a + 2*b + 3*d + 4*e over each 2 x 2 window.
        {"cross-correlation", {1, 1, 3, 3, 1, 2, 2, 1, 0, 0, 1, 1, 1, 1, false}, {37, 47, 67, 77}},
        // The filter turned half a turn: 4*a + 3*b + 2*d + 1*e.
        {"convolution", {1, 1, 3, 3, 1, 2, 2, 1, 0, 0, 1, 1, 1, 1, true}, {23, 33, 53, 63}},
        // A zero border of one and stride 2: windows from rows and columns -1 and 1.
        {"border and stride",
         {1, 1, 3, 3, 1, 2, 2, 1, 1, 1, 2, 2, 1, 1, false},
         {4 * 1, 3 * 2 + 4 * 3, 2 * 4 + 4 * 7, 1 * 5 + 2 * 6 + 3 * 8 + 4 * 9}},
        // Dilation 2 over the 3 x 3 image: the corners only.
        {"dilation", {1, 1, 3, 3, 1, 2, 2, 1, 0, 0, 1, 1, 2, 2, false}, {1 * 1 + 2 * 3 + 3 * 7 + 4 * 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(output_count(c.s), c.y.size());
        std::vector<float> y(c.y.size(), -7.f);
        convolution_forward(c.s, conv_method::direct, x.data(), w.data(), y.data(), 1, 0, nullptr);
        EXPECT_EQ(y, c.y);
    }

    // Two groups: channel 0 feeds filter 0, channel 1 feeds filter 1 (1 x 1 filters 2 and 10).
    const conv_shape g = {1, 2, 1, 2, 2, 1, 1, 2, 0, 0, 1, 1, 1, 1, false};
    const std::vector<float> gx = {1, 2, 3, 4}, gw = {2, 10};
    std::vector<float> gy(4);
    convolution_forward(g, conv_method::direct, gx.data(), gw.data(), gy.data(), 1, 0, nullptr);
    EXPECT_EQ(gy, (std::vector<float>{2, 4, 30, 40}));
}

// The three directions are one bilinear form: <dy, fwd(x, w)> = <bwd_data(dy, w), x> = <bwd_filter(x, dy), w>.
TEST(SimulatedDnnConvolution, BackwardDirectionsAreTheAdjointsOfForward)
{
    unsigned seed = 1;
    for (const conv_shape &s : shapes) {
        SCOPED_TRACE(describe(s));
        const auto x = random_values(input_count(s), seed++), w = random_values(filter_count(s), seed++),
                   dy = random_values(output_count(s), seed++);
        std::vector<float> y(output_count(s)), dx(input_count(s)), dw(filter_count(s));
        convolution_forward(s, conv_method::direct, x.data(), w.data(), y.data(), 1, 0, nullptr);
        convolution_backward_data(s, conv_method::direct, w.data(), dy.data(), dx.data(), 1, 0, nullptr);
        convolution_backward_filter(s, conv_method::direct, x.data(), dy.data(), dw.data(), 1, 0, nullptr);
        const double form = dot(dy, y);
        const double scale = 1e-5 * (1 + std::fabs(form)) * std::sqrt((double)filter_count(s));
        EXPECT_NEAR(dot(dx, x), form, scale);
        EXPECT_NEAR(dot(dw, w), form, scale);
        EXPECT_GT(std::fabs(form), 1e-3); // the identity says something
    }
}

// Every method within exactly the workspace it reports gives the bits of the direct loops, in all
// three directions, and blends with alpha and beta as documented (beta 0: the output is not read).
TEST(SimulatedDnnConvolution, MethodsAgreeBitForBitWithinTheirWorkspace)
{
    unsigned seed = 100;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const conv_shape &s : shapes) {
        SCOPED_TRACE(describe(s));
        const auto x = random_values(input_count(s), seed++), w = random_values(filter_count(s), seed++),
                   dy = random_values(output_count(s), seed++);
        const auto prior_y = random_values(output_count(s), seed++), prior_dx = random_values(input_count(s), seed++),
                   prior_dw = random_values(filter_count(s), seed++);
        struct Result {
            std::vector<float> y, dx, dw;
        };
        auto run = [&](conv_method m, float alpha, float beta, bool nan_prior) {
            Result r{prior_y, prior_dx, prior_dw};
            if (nan_prior) {
                std::fill(r.y.begin(), r.y.end(), nan);
                std::fill(r.dx.begin(), r.dx.end(), nan);
                std::fill(r.dw.begin(), r.dw.end(), nan);
            }
            guarded_workspace ws(convolution_workspace(m, s));
            convolution_forward(s, m, x.data(), w.data(), r.y.data(), alpha, beta, ws.data());
            convolution_backward_data(s, m, w.data(), dy.data(), r.dx.data(), alpha, beta, ws.data());
            convolution_backward_filter(s, m, x.data(), dy.data(), r.dw.data(), alpha, beta, ws.data());
            EXPECT_TRUE(ws.guard_intact()) << "method " << (int)m << " wrote past its workspace";
            return r;
        };
        const Result plain = run(conv_method::direct, 1, 0, true);
        for (conv_method m : {conv_method::direct, conv_method::offsets, conv_method::columns}) {
            SCOPED_TRACE("method " + std::to_string((int)m));
            const Result r = run(m, 1, 0, true);
            EXPECT_EQ(r.y, plain.y);
            EXPECT_EQ(r.dx, plain.dx);
            EXPECT_EQ(r.dw, plain.dw);
            const Result blended = run(m, 2, .5f, false);
            for (size_t i = 0; i < r.y.size(); ++i) EXPECT_FLOAT_EQ(blended.y[i], 2 * plain.y[i] + .5f * prior_y[i]);
            for (size_t i = 0; i < r.dx.size(); ++i)
                EXPECT_FLOAT_EQ(blended.dx[i], 2 * plain.dx[i] + .5f * prior_dx[i]);
            for (size_t i = 0; i < r.dw.size(); ++i)
                EXPECT_FLOAT_EQ(blended.dw[i], 2 * plain.dw[i] + .5f * prior_dw[i]);
        }
    }
}

TEST(SimulatedDnnConvolution, AlgorithmCatalogue)
{
    const conv_shape three = {1, 4, 8, 8, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, false};
    const conv_shape strided = {1, 4, 8, 8, 4, 3, 3, 1, 1, 1, 2, 2, 1, 1, false};
    const conv_shape grouped = {1, 4, 8, 8, 4, 3, 3, 2, 1, 1, 1, 1, 1, 1, false};
    for (const conv_shape &s : {three, strided, grouped}) {
        SCOPED_TRACE(describe(s));
        for (conv_direction d :
             {conv_direction::forward, conv_direction::backward_data, conv_direction::backward_filter}) {
            bool without_workspace = false, with_workspace = false;
            for (int a = 0; a < convolution_algorithm_count(d); ++a) {
                const conv_algorithm alg = convolution_algorithm(d, a, s);
                if (!alg.supported) {
                    EXPECT_EQ(alg.time, -1.f);
                    continue;
                }
                EXPECT_GE(alg.workspace, convolution_workspace(alg.method, s)) << "algorithm " << a;
                EXPECT_GT(alg.time, 0.f);
                (alg.workspace ? with_workspace : without_workspace) = true;
            }
            // A choice limited to no workspace always finds one, and a free choice has more.
            EXPECT_TRUE(without_workspace);
            EXPECT_TRUE(with_workspace);
        }
    }
    // Winograd takes only unit-stride ungrouped 3 x 3 (and, with transformed filters, 5 x 5).
    struct Case {
        const conv_shape &s;
        bool winograd, nonfused;
    } winograd[] = {{three, true, true}, {strided, false, false}, {grouped, false, false}};
    for (const Case &c : winograd) {
        EXPECT_EQ(convolution_algorithm(conv_direction::forward, 6, c.s).supported, c.winograd);
        EXPECT_EQ(convolution_algorithm(conv_direction::forward, 7, c.s).supported, c.nonfused);
    }
    // Direct and the FFT algorithms are never offered; the forward algorithm count is cuDNN's.
    for (int a : {3, 4, 5}) EXPECT_FALSE(convolution_algorithm(conv_direction::forward, a, three).supported);
    EXPECT_EQ(convolution_algorithm_count(conv_direction::forward), 8);
    EXPECT_EQ(convolution_algorithm_count(conv_direction::backward_data), 6);
    EXPECT_EQ(convolution_algorithm_count(conv_direction::backward_filter), 7);
}

// ---------------------------------------------------------------- pooling

TEST(SimulatedDnnPooling, HandWorkedCases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1 x 1 x 4 x 4, values 0..15.
    std::vector<float> x(16);
    for (int i = 0; i < 16; ++i) x[i] = (float)i;
    struct Case {
        const char *what;
        pool_shape s;
        std::vector<float> y;
    } cases[] = {
        {"max 2x2 stride 2", {1, 1, 4, 4, 2, 2, 0, 0, 2, 2, pool_mode::max, false}, {5, 7, 13, 15}},
        // 3 x 3 windows from -1: the corner window holds 0, 1, 4, 5.
        {"average counting the border",
         {1, 1, 4, 4, 3, 3, 1, 1, 2, 2, pool_mode::average_include_padding, false},
         {10.f / 9, (1 + 2 + 3 + 5 + 6 + 7) / 9.f, (4 + 5 + 8 + 9 + 12 + 13) / 9.f,
          (5 + 6 + 7 + 9 + 10 + 11 + 13 + 14 + 15) / 9.f}},
        {"average without the border",
         {1, 1, 4, 4, 3, 3, 1, 1, 2, 2, pool_mode::average_exclude_padding, false},
         {10.f / 4, (1 + 2 + 3 + 5 + 6 + 7) / 6.f, (4 + 5 + 8 + 9 + 12 + 13) / 6.f,
          (5 + 6 + 7 + 9 + 10 + 11 + 13 + 14 + 15) / 9.f}},
        // Overlapping windows over the first six values as a 2 x 3 image.
        {"max overlapping", {1, 1, 2, 3, 2, 2, 0, 0, 1, 1, pool_mode::max, false}, {4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ((size_t)c.s.n * c.s.c * c.s.out_h() * c.s.out_w(), c.y.size());
        std::vector<float> y(c.y.size(), nan);
        pooling_forward(c.s, x.data(), y.data(), 1, 0);
        for (size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], c.y[i]) << i;
    }

    // NaN in a max window: skipped unless it propagates.
    const std::vector<float> with_nan = {1, nan, 3, 2};
    pool_shape s = {1, 1, 2, 2, 2, 2, 0, 0, 2, 2, pool_mode::max, false};
    float y = 0;
    pooling_forward(s, with_nan.data(), &y, 1, 0);
    EXPECT_EQ(y, 3.f);
    s.propagate_nan = true;
    pooling_forward(s, with_nan.data(), &y, 1, 0);
    EXPECT_TRUE(std::isnan(y));

    // Backward max: a tie goes to the first maximum in row order; alpha and beta blend.
    const std::vector<float> tie = {7, 1, 7, 7};
    s.propagate_nan = false;
    std::vector<float> dx = {10, 10, 10, 10};
    const float dy = 3;
    pooling_backward(s, tie.data(), &dy, dx.data(), 2, .5f);
    EXPECT_EQ(dx, (std::vector<float>{2 * 3 + 5, 5, 5, 5}));
}

// Average pooling is linear: its backward pass is the adjoint. Max pooling's backward pass is its
// derivative, checked against finite differences on distinct values.
TEST(SimulatedDnnPooling, BackwardIsAdjointOrDerivative)
{
    const pool_shape shapes[] = {
        {2, 3, 7, 6, 3, 3, 1, 1, 2, 2, pool_mode::average_include_padding, false},
        {2, 3, 7, 6, 3, 2, 1, 0, 1, 2, pool_mode::average_exclude_padding, false},
        {1, 2, 5, 5, 2, 2, 0, 0, 1, 1, pool_mode::average_exclude_padding, false},
        {2, 2, 7, 6, 3, 3, 1, 1, 2, 2, pool_mode::max, false},
        {1, 2, 6, 6, 2, 3, 1, 1, 1, 2, pool_mode::max, false},
    };
    unsigned seed = 7;
    for (const pool_shape &s : shapes) {
        SCOPED_TRACE("mode " + std::to_string((int)s.mode) + " window " + std::to_string(s.win_h) + "x" +
                     std::to_string(s.win_w));
        const size_t in = (size_t)s.n * s.c * s.h * s.w, out = (size_t)s.n * s.c * s.out_h() * s.out_w();
        // Distinct values well apart, so that small steps keep every window's maximum where it is.
        std::vector<float> x(in);
        for (size_t i = 0; i < in; ++i) x[i] = (float)((i * 37) % in) * .25f;
        const auto dy = random_values(out, seed++);
        std::vector<float> y(out), dx(in);
        pooling_forward(s, x.data(), y.data(), 1, 0);
        pooling_backward(s, x.data(), dy.data(), dx.data(), 1, 0);
        if (s.mode != pool_mode::max) {
            EXPECT_NEAR(dot(dx, x), dot(dy, y), 1e-4 * (1 + std::fabs(dot(dy, y))));
            continue;
        }
        for (size_t i = 0; i < in; ++i) {
            const float h = .05f;
            std::vector<float> plus = x, minus = x, yp(out), ym(out);
            plus[i] += h;
            minus[i] -= h;
            pooling_forward(s, plus.data(), yp.data(), 1, 0);
            pooling_forward(s, minus.data(), ym.data(), 1, 0);
            EXPECT_NEAR((dot(dy, yp) - dot(dy, ym)) / (2 * h), dx[i], 1e-3) << "input " << i;
        }
    }
}

// ---------------------------------------------------------------- batch normalisation

TEST(SimulatedDnnBatchnorm, TrainingStatisticsByHand)
{
    // Spatial, 2 images x 2 channels x 1 x 2: channel 0 holds 1, 2, 3, 4; channel 1 holds 5, 5, 5, 5.
    const norm_shape s = {2, 2, 1, 2, true};
    const std::vector<float> x = {1, 2, 5, 5, 3, 4, 5, 5};
    const std::vector<float> scale = {2, 3}, bias = {.5f, -1};
    std::vector<float> y(8), running_mean = {1, 1}, running_var = {1, 1}, saved_mean(2), saved_inv(2);
    const double eps = 1e-5, factor = .01;
    batchnorm_forward_training(s, x.data(), y.data(), 1, 0, scale.data(), bias.data(), factor, running_mean.data(),
                               running_var.data(), eps, saved_mean.data(), saved_inv.data());
    // Channel 0: mean 2.5, biased variance 1.25, unbiased 5/3.
    const double inv0 = 1 / std::sqrt(1.25 + eps), inv1 = 1 / std::sqrt(0 + eps);
    EXPECT_FLOAT_EQ(saved_mean[0], 2.5f);
    EXPECT_FLOAT_EQ(saved_inv[0], (float)inv0);
    EXPECT_FLOAT_EQ(saved_mean[1], 5.f);
    EXPECT_FLOAT_EQ(saved_inv[1], (float)inv1);
    EXPECT_FLOAT_EQ(running_mean[0], (float)(.99 * 1 + .01 * 2.5));
    EXPECT_FLOAT_EQ(running_var[0], (float)(.99 * 1 + .01 * 5.0 / 3));
    EXPECT_FLOAT_EQ(running_mean[1], (float)(.99 * 1 + .01 * 5));
    EXPECT_FLOAT_EQ(running_var[1], .99f);
    const float expect[] = {(float)(2 * (1 - 2.5) * inv0 + .5), (float)(2 * (2 - 2.5) * inv0 + .5), -1, -1,
                            (float)(2 * (3 - 2.5) * inv0 + .5), (float)(2 * (4 - 2.5) * inv0 + .5), -1, -1};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(y[i], expect[i]) << i;

    // Inference with the same statistics as given values gives the same output; beta blends.
    std::vector<float> yi(8, 1.f);
    const std::vector<float> mean = {2.5f, 5}, var = {1.25f, 0};
    batchnorm_forward_inference(s, x.data(), yi.data(), 1, 1, scale.data(), bias.data(), mean.data(), var.data(), eps);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(yi[i], expect[i] + 1, 1e-5) << i;

    // Without running or saved arrays only y is written; a factor of 1 replaces the averages.
    std::vector<float> rm = {9, 9}, rv = {9, 9};
    batchnorm_forward_training(s, x.data(), y.data(), 1, 0, scale.data(), bias.data(), 1, rm.data(), rv.data(), eps,
                               nullptr, nullptr);
    EXPECT_FLOAT_EQ(rm[0], 2.5f);
    EXPECT_FLOAT_EQ(rv[0], 5.f / 3);
}

// The backward pass against central differences of L = sum(dy * y) through the training forward
// pass, for x, scale and bias, spatial and per activation; recomputed statistics give the same
// result as saved ones, and the parameter gradients accumulate with beta 1.
TEST(SimulatedDnnBatchnorm, BackwardMatchesFiniteDifferences)
{
    const norm_shape shapes[] = {{3, 2, 2, 3, true}, {4, 2, 2, 1, false}};
    unsigned seed = 40;
    for (const norm_shape &s : shapes) {
        SCOPED_TRACE(s.spatial ? "spatial" : "per activation");
        const size_t count = (size_t)s.n * s.c * s.h * s.w, params = norm_parameter_count(s);
        auto x = random_values(count, seed++, -2, 2), scale = random_values(params, seed++, .5f, 1.5f),
             bias = random_values(params, seed++);
        const auto dy = random_values(count, seed++);
        const double eps = 1e-5;
        auto loss = [&](const std::vector<float> &xs, const std::vector<float> &sc, const std::vector<float> &bi) {
            std::vector<float> y(count);
            batchnorm_forward_training(s, xs.data(), y.data(), 1, 0, sc.data(), bi.data(), 0, nullptr, nullptr, eps,
                                       nullptr, nullptr);
            return dot(dy, y);
        };
        std::vector<float> y(count), saved_mean(params), saved_inv(params);
        batchnorm_forward_training(s, x.data(), y.data(), 1, 0, scale.data(), bias.data(), 0, nullptr, nullptr, eps,
                                   saved_mean.data(), saved_inv.data());
        std::vector<float> dx(count), dscale(params, 0), dbias(params, 0);
        batchnorm_backward(s, x.data(), dy.data(), dx.data(), 1, 0, 1, 1, scale.data(), dscale.data(), dbias.data(),
                           eps, saved_mean.data(), saved_inv.data());
        const float h = 1e-2f;
        auto central = [&](std::vector<float> &v, size_t i) {
            const float keep = v[i];
            v[i] = keep + h;
            const double up = loss(x, scale, bias);
            v[i] = keep - h;
            const double down = loss(x, scale, bias);
            v[i] = keep;
            return (up - down) / (2 * h);
        };
        for (size_t i = 0; i < count; ++i) EXPECT_NEAR(dx[i], central(x, i), 2e-3) << "x " << i;
        for (size_t q = 0; q < params; ++q) {
            EXPECT_NEAR(dscale[q], central(scale, q), 2e-3) << "scale " << q;
            EXPECT_NEAR(dbias[q], central(bias, q), 2e-3) << "bias " << q;
        }

        // Statistics recomputed from x; parameter gradients added to what is there (beta 1),
        // the data gradient replaced (beta 0) even over NaN.
        std::vector<float> dx2(count, std::numeric_limits<float>::quiet_NaN()), dscale2 = dscale, dbias2 = dbias;
        batchnorm_backward(s, x.data(), dy.data(), dx2.data(), 1, 0, 1, 1, scale.data(), dscale2.data(), dbias2.data(),
                           eps, nullptr, nullptr);
        for (size_t i = 0; i < count; ++i) EXPECT_NEAR(dx2[i], dx[i], 1e-5) << i;
        for (size_t q = 0; q < params; ++q) {
            EXPECT_NEAR(dscale2[q], 2 * dscale[q], 1e-5);
            EXPECT_NEAR(dbias2[q], 2 * dbias[q], 1e-5);
        }
    }
}

// ---------------------------------------------------------------- half precision

TEST(SimulatedDnnHalf, RoundsToNearestEven)
{
    struct Case {
        float f;
        uint16_t h;
    } cases[] = {
        {0.f, 0x0000},
        {-0.f, 0x8000},
        {1.f, 0x3c00},
        {-2.f, 0xc000},
        {65504.f, 0x7bff}, // the largest half
        {65519.f, 0x7bff}, // below the midpoint to infinity
        {65520.f, 0x7c00}, // the midpoint rounds to even: infinity
        {1e9f, 0x7c00},
        {std::ldexp(1.f, -24), 0x0001},       // the smallest subnormal
        {std::ldexp(1.f, -25), 0x0000},       // half of it ties to even zero
        {std::ldexp(3.f, -25), 0x0002},       // one and a half ties to even two
        {std::ldexp(1.f, -14), 0x0400},       // the smallest normal
        {std::ldexp(1023.5f, -24), 0x0400},   // the largest subnormal's upper midpoint rounds up into the normals
        {1.f + std::ldexp(1.f, -11), 0x3c00}, // midpoint between 1 and the next half: to even
        {1.f + std::ldexp(3.f, -11), 0x3c02}, // midpoint between odd and even: to even
        {1.f + std::ldexp(1.f, -11) + std::ldexp(1.f, -20), 0x3c01}, // just above a midpoint
        {.1f, 0x2e66},
        {std::numeric_limits<float>::infinity(), 0x7c00},
    };
    for (const Case &c : cases) EXPECT_EQ(float_to_half(c.f), c.h) << c.f;
    struct Back {
        uint16_t h;
        float f;
    } back[] = {{0x3c00, 1.f},
                {0xc000, -2.f},
                {0x0001, std::ldexp(1.f, -24)},
                {0x8001, -std::ldexp(1.f, -24)},
                {0x7bff, 65504.f},
                {0x2e66, 0.0999755859375f},
                {0x7c00, std::numeric_limits<float>::infinity()}};
    for (const Back &b : back) EXPECT_EQ(half_to_float(b.h), b.f) << std::hex << b.h;
    EXPECT_TRUE(std::isnan(half_to_float(float_to_half(std::numeric_limits<float>::quiet_NaN()))));
    // Every half that is a number comes back unchanged through float.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) continue;
        ASSERT_EQ(float_to_half(half_to_float((uint16_t)h)), h) << std::hex << h;
    }
}
