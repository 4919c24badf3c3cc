// Vector primitives: level-1 routines, per-channel statistics in the planar layout, the
// shortcut sum against a per-position reference, losses, softmax and the small vector helpers.
#include "cpu/vector_primitives.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<float> random_values(int n, float lo, float hi, unsigned seed)
{
    // A fixed seed gives the same values on every run with a given standard library.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    return v;
}

// Consecutive values from start: iota(3, 10) gives 10, 11, 12.
std::vector<float> iota(int n, float start)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = start + i;
    return v;
}

} // namespace

TEST(VectorLevel1, UnitStrideWithTails)
{
    // Lengths 0, 1, 7, 8 and 19 cover empty input, lengths below and at 8, and 19, two groups of 8
    // plus 3, so any code working in groups of 8 meets a remainder.
    for (int n : {0, 1, 7, 8, 19}) {
        std::vector<float> x = iota(n, 1), y = iota(n, 10);
        axpy_cpu(n, 0.5f, x.data(), 1, y.data(), 1);
        // Exact equality holds because every value is a small integer or a half: for i = 0, 10 +
        // 0.5 x 1 = 10.5.
        for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], 10 + i + 0.5f * (1 + i));
        // Each call works on the y the previous one left, so the expected values chain: for i = 0,
        // scal gives -21 and multiplying by x = 1 keeps -21.
        scal_cpu(n, -2, y.data(), 1);
        for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], -2 * (10 + i + 0.5f * (1 + i)));
        mul_cpu(n, x.data(), y.data());
        for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], -2 * (10 + i + 0.5f * (1 + i)) * (1 + i));
        copy_cpu(n, x.data(), y.data());
        EXPECT_EQ(y, x);
        fill_cpu(n, 3, y.data(), 1);
        EXPECT_EQ(y, std::vector<float>(n, 3));
    }
}

TEST(VectorLevel1, StridedTouchesOnlyItsElements)
{
    std::vector<float> x = {1, -1, 2, -1, 3, -1};
    std::vector<float> y = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    // x is read with stride 2 (1, 2, 3, skipping the -1s) and y written with stride 3 (indices 0,
    // 3, 6), giving 2, 4, 6 and leaving the other elements at 0.
    axpy_cpu(3, 2, x.data(), 2, y.data(), 3);
    EXPECT_EQ(y, (std::vector<float>{2, 0, 0, 4, 0, 0, 6, 0, 0}));
    scal_cpu(3, 0.5f, y.data(), 3);
    EXPECT_EQ(y, (std::vector<float>{1, 0, 0, 2, 0, 0, 3, 0, 0}));
    // Two elements from index 1 with stride 4 set indices 1 and 5 only.
    fill_cpu(2, 7, y.data() + 1, 4);
    EXPECT_EQ(y, (std::vector<float>{1, 7, 0, 2, 0, 7, 3, 0, 0}));
}

TEST(VectorLevel1, WeightedSum)
{
    const std::vector<float> a = {1, 2, 3}, b = {10, 20, 30}, s = {0, 0.5f, 1};
    std::vector<float> c(3);
    // Each output is s * a + (1 - s) * b: for i = 1, 0.5 x 2 + 0.5 x 20 = 11.
    weighted_sum_cpu(a.data(), b.data(), s.data(), 3, c.data());
    EXPECT_EQ(c, (std::vector<float>{10, 11, 3}));
    // With b null the second term is dropped, leaving s * a: 0, 1, 3.
    weighted_sum_cpu(a.data(), nullptr, s.data(), 3, c.data());
    EXPECT_EQ(c, (std::vector<float>{0, 1, 3}));
}

// batch 2, 2 channels, 3 values each: channel 0 holds 1,2,3 | 7,8,9; channel 1 holds 4,5,6 | 10,11,12.
class PlanarStatistics : public testing::Test {
protected:
    std::vector<float> x = iota(12, 1);
};

TEST_F(PlanarStatistics, MeanAndUnbiasedVariance)
{
    std::vector<float> mean(2), variance(2);
    // Means pool batch and positions per channel: channel 0 averages 1, 2, 3, 7, 8, 9 to 5, and
    // channel 1 averages 4, 5, 6, 10, 11, 12 to 8.
    mean_cpu(x.data(), 2, 2, 3, mean.data());
    EXPECT_FLOAT_EQ(mean[0], 5.f);
    EXPECT_FLOAT_EQ(mean[1], 8.f);
    variance_cpu(x.data(), mean.data(), 2, 2, 3, variance.data());
    // squares about the mean: 16 + 9 + 4 + 4 + 9 + 16 = 58, over 6 - 1.
    EXPECT_FLOAT_EQ(variance[0], 58.f / 5);
    EXPECT_FLOAT_EQ(variance[1], 58.f / 5);
}

TEST_F(PlanarStatistics, SingleValuePerChannelHasZeroVariance)
{
    const float v[] = {3, -2};
    const float mean[] = {3, -2};
    // Prefilled with -1 to show the call writes; with one value per channel the divisor n - 1 is
    // 0, and the test requires a variance of exactly 0.
    float variance[2] = {-1, -1};
    variance_cpu(v, mean, 1, 2, 1, variance);
    EXPECT_EQ(variance[0], 0.f);
    EXPECT_EQ(variance[1], 0.f);
}

TEST_F(PlanarStatistics, Normalize)
{
    const float mean[] = {5, 8};
    const float variance[] = {4, 9};
    // The expected values put 0.00001 inside the root; x[5] is channel 1 of image 0 and x[8]
    // channel 0 of image 1, which checks the channel indexing across the batch.
    normalize_cpu(x.data(), mean, variance, 2, 2, 3);
    EXPECT_NEAR(x[0], (1 - 5) / std::sqrt(4.00001), 1e-6);
    EXPECT_NEAR(x[5], (6 - 8) / std::sqrt(9.00001), 1e-6);
    EXPECT_NEAR(x[8], (9 - 5) / std::sqrt(4.00001), 1e-6);
    EXPECT_NEAR(x[11], (12 - 8) / std::sqrt(9.00001), 1e-6);
}

TEST_F(PlanarStatistics, BiasAndScale)
{
    const float biases[] = {100, 200};
    // Channel 1 occupies positions 3 to 5 and 9 to 11, so those gain 200 and the rest 100.
    add_bias(x.data(), biases, 2, 2, 3);
    EXPECT_EQ(x, (std::vector<float>{101, 102, 103, 204, 205, 206, 107, 108, 109, 210, 211, 212}));
    const float scales[] = {1, -1};
    scale_bias(x.data(), scales, 2, 2, 3);
    EXPECT_EQ(x, (std::vector<float>{101, 102, 103, -204, -205, -206, 107, 108, 109, -210, -211, -212}));
}

TEST_F(PlanarStatistics, BiasAndScaleGradientsAccumulate)
{
    float bias_updates[] = {1, 2};
    // Bias gradients add the channel sums, 30 and 48, onto the 1 and 2 already present rather than
    // replacing them.
    backward_bias(bias_updates, x.data(), 2, 2, 3);
    EXPECT_EQ(bias_updates[0], 1 + 30.f);
    EXPECT_EQ(bias_updates[1], 2 + 48.f);
    const std::vector<float> delta(12, 2.f);
    float scale_updates[] = {-1, 0};
    // Scale gradients add the sum of x times delta per channel, 2 x 30 = 60 and 2 x 48 = 96, onto
    // -1 and 0.
    backward_scale_cpu(x.data(), delta.data(), 2, 2, 3, scale_updates);
    EXPECT_EQ(scale_updates[0], -1 + 60.f);
    EXPECT_EQ(scale_updates[1], 96.f);
}

// One channel of four values with a given variance of 4: the normalisation deltas by hand.
TEST(NormalizationDeltas, HandComputed)
{
    const float x[] = {1, 2, 3, 4};
    const float mean[] = {2.5f};
    const float variance[] = {4};
    std::vector<float> delta = {1, 0, -1, 2};
    float mean_delta[] = {99}, variance_delta[] = {99};
    // The sum of the deltas, 2, times -1 / sqrt(4.00001), about -1, replacing the 99 prefill.
    mean_delta_cpu(delta.data(), variance, 1, 1, 4, mean_delta);
    EXPECT_NEAR(mean_delta[0], -2 / std::sqrt(4.00001), 1e-6);
    variance_delta_cpu(x, delta.data(), mean, variance, 1, 1, 4, variance_delta);
    // sum of delta * (x - mean) = 1, times -0.5 * 4^-1.5.
    EXPECT_NEAR(variance_delta[0], -0.0625, 1e-6);
    // md and vd are given by hand, md rounded to -1; each value is delta / (sqrt(variance) +
    // epsilon) + vd x 2(x - mean) / 4 + md / 4, so the first is 0.5 + 0.046875 - 0.25 = 0.296875.
    const float md[] = {-1}, vd[] = {-0.0625f};
    normalize_delta_cpu(x, mean, variance, md, vd, 1, 1, 4, delta.data());
    const float expected[] = {0.296875f, -0.234375f, -0.765625f, 0.703125f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(delta[i], expected[i], 1e-5) << i;
}

TEST(NormalizationDeltas, EpsilonOutsideTheRootInNormalizeDelta)
{
    const float x[] = {1, 1}, mean[] = {1}, variance[] = {0}, zero[] = {0};
    std::vector<float> delta = {1, -2};
    // With variance 0 and zero mean and variance deltas only delta / (sqrt(0) + epsilon) remains,
    // so 1 becomes 100000: the epsilon 0.00001 is added after the root.
    normalize_delta_cpu(x, mean, variance, zero, zero, 1, 1, 2, delta.data());
    EXPECT_FLOAT_EQ(delta[0], 100000.f);
    EXPECT_FLOAT_EQ(delta[1], -200000.f);
    float mean_delta[1];
    const float ones[] = {1, 1};
    // mean_delta_cpu keeps the epsilon inside the root instead, giving -2 / sqrt(0.00001), about
    // -632.5, hence the looser tolerance.
    mean_delta_cpu(ones, variance, 1, 1, 2, mean_delta);
    EXPECT_NEAR(mean_delta[0], -2 / std::sqrt(0.00001), 1e-2);
}

TEST(NormalizationDeltas, PlanarLayoutAcrossBatch)
{
    // Channel 1 of both images only: deltas of channel 0 must not leak in.
    const std::vector<float> delta = {5, 5, 1, 2, 5, 5, 3, 4};
    const float variance[] = {0, 3};
    float mean_delta[2];
    // Each image stores channel 0's two values and then channel 1's: channel 1 holds 1, 2 and 3,
    // 4, summing to 10, and channel 0 four 5s, summing to 20.
    mean_delta_cpu(delta.data(), variance, 2, 2, 2, mean_delta);
    EXPECT_NEAR(mean_delta[1], -10 / std::sqrt(3.00001), 1e-5);
    // Channel 0 has variance 0, so its result is near -6325 and the tolerance grows with it.
    EXPECT_NEAR(mean_delta[0], -20 / std::sqrt(0.00001), 1e-1);
}

namespace {

// The shortcut sum written per output position, straight from its definition.
float norm_weight(const std::vector<float> &w, int layer_step, int n, int wi0, int wi, WEIGHTS_NORMALIZATION_T mode)
{
    // The weights of one position across the input and n other layers lie layer_step apart from
    // wi0; the sum starts at 0.0001, and softmax subtracts the largest weight before exp.
    if (mode == NO_NORMALIZATION) return w[wi];
    float max_val = -FLT_MAX, sum = 0.0001f;
    for (int k = 0; k <= n; ++k) max_val = std::max(max_val, w[wi0 + k * layer_step]);
    for (int k = 0; k <= n; ++k) {
        const float v = w[wi0 + k * layer_step];
        sum += mode == RELU_NORMALIZATION ? std::max(v, 0.f) : std::exp(v - max_val);
    }
    return mode == RELU_NORMALIZATION ? std::max(w[wi], 0.f) / sum : std::exp(w[wi] - max_val) / sum;
}

// others holds the outputs per image of each added layer, which may be fewer or more than
// src_outputs; n + 1 layers of layer_step weights give the weight count.
struct shortcut_case {
    int batch, src_outputs;
    std::vector<int> others;
    int layer_step; // 0: no weights
    WEIGHTS_NORMALIZATION_T mode;
};

struct shortcut_data {
    int size;
    std::vector<float> in, weights, delta_in;
    std::vector<std::vector<float>> outputs;
    std::vector<float *> output_ptrs;
};

shortcut_data make_shortcut_data(const shortcut_case &c, unsigned seed)
{
    shortcut_data d;
    const int n = static_cast<int>(c.others.size());
    d.size = c.batch * c.src_outputs;
    d.in = random_values(d.size, -2, 2, seed);
    d.delta_in = random_values(d.size, -1, 1, seed + 1);
    // layer_step 0 gives an empty weight vector, the unweighted case.
    d.weights = random_values((n + 1) * c.layer_step, -1.5f, 1.5f, seed + 2);
    for (int k = 0; k < n; ++k) d.outputs.push_back(random_values(c.others[k] * c.batch, -2, 2, seed + 3 + k));
    for (auto &o : d.outputs) d.output_ptrs.push_back(o.data());
    return d;
}

} // namespace

TEST(Shortcut, MatchesPerPositionReference)
{
    // Cases cover no weights, one weight per layer (layer_step 1) and weights per group of
    // positions (4 and 9) under each normalisation, with added layers equal to, smaller than (8,
    // 12, 5) and larger than (30, 40) the input.
    const shortcut_case cases[] = {
        {2, 24, {24}, 0, NO_NORMALIZATION},
        {2, 24, {24, 8, 40}, 0, NO_NORMALIZATION},
        {3, 24, {24, 12}, 1, NO_NORMALIZATION},
        {3, 24, {24, 12}, 1, RELU_NORMALIZATION},
        {3, 24, {24, 12}, 1, SOFTMAX_NORMALIZATION},
        {2, 24, {30, 5}, 4, NO_NORMALIZATION},
        {2, 24, {30, 5}, 4, RELU_NORMALIZATION},
        {2, 24, {30, 5}, 4, SOFTMAX_NORMALIZATION},
        {1, 36, {36, 36, 36}, 9, SOFTMAX_NORMALIZATION},
    };
    unsigned seed = 1;
    for (const shortcut_case &c : cases) {
        const int n = static_cast<int>(c.others.size());
        shortcut_data d = make_shortcut_data(c, seed += 10);
        const int nweights = (n + 1) * c.layer_step;
        // step is positions per weight: with 24 outputs and layer_step 4, positions 0 to 5 use
        // weight 0, 6 to 11 weight 1, and so on.
        const int step = c.layer_step ? c.src_outputs / c.layer_step : 0;

        // The expected buffers start from the same 0.5, 0.25 and -0.5 as the buffers handed to the
        // backward pass, so the comparison checks that it adds to them.
        std::vector<float> expected(d.size), expected_delta_out(d.size, 0.5f), expected_wu(nweights, 0.25f);
        std::vector<std::vector<float>> expected_layers_delta;
        for (int k = 0; k < n; ++k) expected_layers_delta.emplace_back(c.others[k] * c.batch, -0.5f);
        for (int id = 0; id < d.size; ++id) {
            // Position within the image and image index: id 30 with 24 outputs is position 6 of
            // image 1.
            const int src_i = id % c.src_outputs, src_b = id / c.src_outputs;
            const int wi0 = step ? src_i / step : 0;
            auto norm = [&](int k) { return norm_weight(d.weights, c.layer_step, n, wi0, wi0 + k * c.layer_step, c.mode); };
            expected[id] = nweights ? d.in[id] * norm(0) : d.in[id];
            expected_delta_out[id] += nweights ? norm(0) * d.delta_in[id] : d.delta_in[id];
            if (nweights) expected_wu[wi0] += d.in[id] * d.delta_in[id];
            for (int k = 1; k <= n; ++k) {
                const int other = c.others[k - 1];
                // A smaller added layer contributes only to positions below its size; a larger one
                // is read at its own stride, so id 30 against 30 outputs reads index 30 x 1 + 6 =
                // 36.
                if (src_i >= other) continue;
                const int add_index = other * src_b + src_i;
                const float add = d.outputs[k - 1][add_index];
                expected[id] += nweights ? add * norm(k) : add;
                expected_layers_delta[k - 1][add_index] += nweights ? norm(k) * d.delta_in[id] : d.delta_in[id];
                if (nweights) expected_wu[wi0 + k * c.layer_step] += add * d.delta_in[id];
            }
        }

        // Prefilled with 123 so any position the call leaves unwritten shows up.
        std::vector<float> out(d.size, 123.f);
        shortcut_multilayer_cpu(d.size, c.src_outputs, n, c.others.data(), d.output_ptrs.data(), out.data(),
                                d.in.data(), d.weights.data(), nweights, c.mode);
        for (int i = 0; i < d.size; ++i) ASSERT_NEAR(out[i], expected[i], 1e-5) << "case " << seed << " at " << i;

        std::vector<float> delta_out(d.size, 0.5f), wu(nweights, 0.25f);
        std::vector<std::vector<float>> layers_delta;
        std::vector<float *> layers_delta_ptrs;
        for (int k = 0; k < n; ++k) layers_delta.emplace_back(c.others[k] * c.batch, -0.5f);
        for (auto &l : layers_delta) layers_delta_ptrs.push_back(l.data());
        backward_shortcut_multilayer_cpu(d.size, c.src_outputs, n, c.others.data(), layers_delta_ptrs.data(),
                                         delta_out.data(), d.delta_in.data(), d.weights.data(), wu.data(), nweights,
                                         d.in.data(), d.output_ptrs.data(), c.mode);
        for (int i = 0; i < d.size; ++i) ASSERT_NEAR(delta_out[i], expected_delta_out[i], 1e-5) << i;
        // Weight updates sum over many positions, so their tolerance is looser.
        for (int i = 0; i < nweights; ++i) ASSERT_NEAR(wu[i], expected_wu[i], 1e-4) << i;
        for (int k = 0; k < n; ++k)
            for (size_t i = 0; i < layers_delta[k].size(); ++i)
                ASSERT_NEAR(layers_delta[k][i], expected_layers_delta[k][i], 1e-5) << k << " " << i;
    }
}

TEST(Shortcut, SmallerLayerAddsOnlyToLeadingPositions)
{
    // A 1 x 1 x 64 layer added to a 13 x 13 x 64 one, batch 2.
    const int src_outputs = 13 * 13 * 64, other = 64, size = 2 * src_outputs;
    std::vector<float> in(size, 1.f), small(2 * other), out(size);
    for (int i = 0; i < 2 * other; ++i) small[i] = 10.f + i;
    float *layers[] = {small.data()};
    const int outputs_of_layers[] = {other};
    // No weights are passed: a null pointer and a count of 0.
    shortcut_multilayer_cpu(size, src_outputs, 1, outputs_of_layers, layers, out.data(), in.data(), nullptr, 0,
                            NO_NORMALIZATION);
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < src_outputs; ++i)
            ASSERT_EQ(out[b * src_outputs + i], i < other ? 11.f + b * other + i : 1.f) << b << " " << i;
}

TEST(Shortcut, ReluNormalizedWeights)
{
    // Per-layer weights (-1 for the input, 3 for the other layer): ReLU normalisation gives 0 and 3 / 3.0001.
    const float in[] = {1, 2}, other_out[] = {10, 20}, weights[] = {-1, 3};
    float other[2];
    std::copy(other_out, other_out + 2, other);
    float *layers[] = {other};
    const int outputs_of_layers[] = {2};
    float out[2];
    // The input's weight -1 clamps to 0, dropping in entirely, and the other layer's 3 is divided
    // by 0 + 3 + 0.0001.
    shortcut_multilayer_cpu(2, 2, 1, outputs_of_layers, layers, out, in, weights, 2, RELU_NORMALIZATION);
    EXPECT_FLOAT_EQ(out[0], 10 * 3 / 3.0001f);
    EXPECT_FLOAT_EQ(out[1], 20 * 3 / 3.0001f);
}

TEST(Losses, SmoothL1Branches)
{
    const float pred[] = {0, 0, 0, 0.5f, 3};
    const float truth[] = {1, 0.5f, -2, 0.5f, 0};
    float delta[5], error[5];
    // With d = truth - pred, |d| < 1 gives error d squared and delta d, otherwise error 2|d| - 1
    // and delta the sign of d: d = -2 gives 3 and -1, and at d = 1 both rules give 1 and 1.
    smooth_l1_cpu(5, pred, truth, delta, error);
    const float expected_error[] = {1, 0.25f, 3, 0, 5};
    const float expected_delta[] = {1, 0.5f, -1, 0, -1};
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(error[i], expected_error[i]) << i;
        EXPECT_FLOAT_EQ(delta[i], expected_delta[i]) << i;
    }
}

// The loss deltas are the negative half-gradients of the errors with respect to the prediction.
TEST(Losses, DeltasAreHalfNegativeGradients)
{
    using loss_fn = void (*)(int, const float *, const float *, float *, float *);
    const std::vector<float> truth = random_values(40, -3, 3, 7);
    std::vector<float> pred = random_values(40, -3, 3, 8);
    const double h = 1e-3;
    for (loss_fn loss : {smooth_l1_cpu, l2_cpu}) {
        std::vector<float> delta(40), error(40), ep(40), em(40), tmp(40);
        loss(40, pred.data(), truth.data(), delta.data(), error.data());
        for (int i = 0; i < 40; ++i) {
            // Values with |truth - pred| within 2h of 1, where smooth L1 switches formula, are
            // skipped so no difference spans both formulas.
            if (std::fabs(std::fabs(truth[i] - pred[i]) - 1) < 2 * h) continue;
            float p = pred[i] + static_cast<float>(h), m = pred[i] - static_cast<float>(h);
            // Single-element calls give the error at pred + h and pred - h; their deltas go to tmp
            // and are not used.
            loss(1, &p, &truth[i], &tmp[0], &ep[i]);
            loss(1, &m, &truth[i], &tmp[0], &em[i]);
            // Dividing by p - m, the step as actually rounded in float, rather than by 2h keeps
            // that rounding out of the estimate.
            const double numeric = (ep[i] - em[i]) / (p - m);
            EXPECT_NEAR(delta[i], -0.5 * numeric, 2e-3) << i;
        }
    }
}

// With a softmax in front and a one-hot truth, truth - pred is the negative gradient of the
// cross-entropy with respect to the logits.
TEST(Losses, SoftmaxCrossEntropyGradient)
{
    const int n = 6;
    const std::vector<float> logits = random_values(n, -2, 2, 9);
    std::vector<float> truth(n, 0.f);
    truth[2] = 1;
    std::vector<float> pred(n), delta(n), error(n);
    softmax(logits.data(), n, 1, pred.data());
    softmax_x_ent_cpu(n, pred.data(), truth.data(), delta.data(), error.data());
    // Only the position where truth is 1 carries an error, minus the log of its probability.
    EXPECT_FLOAT_EQ(error[2], -std::log(pred[2]));
    for (int i = 0; i < n; ++i)
        if (i != 2) EXPECT_EQ(error[i], 0.f);
    auto cost = [&](const std::vector<float> &z) {
        std::vector<float> p(n), d(n), e(n);
        softmax(z.data(), n, 1, p.data());
        softmax_x_ent_cpu(n, p.data(), truth.data(), d.data(), e.data());
        double sum = 0;
        for (float v : e) sum += v;
        return sum;
    };
    const float h = 1e-2f;
    for (int i = 0; i < n; ++i) {
        std::vector<float> zp = logits, zm = logits;
        zp[i] += h;
        zm[i] -= h;
        // Central difference of the summed cost along each logit; delta must match its negative.
        EXPECT_NEAR(delta[i], -(cost(zp) - cost(zm)) / (2 * h), 1e-3) << i;
    }
}

TEST(Losses, CrossEntropyIgnoresTruthMagnitude)
{
    const float pred[] = {0.25f, 0.5f}, truth[] = {0.5f, 0};
    float delta[2], error[2];
    // A truth of 0.5 still gives error -log(0.25), unscaled by truth, while the delta is truth -
    // pred: 0.25 and -0.5.
    softmax_x_ent_cpu(2, pred, truth, delta, error);
    EXPECT_FLOAT_EQ(error[0], -std::log(0.25f));
    EXPECT_EQ(error[1], 0.f);
    EXPECT_FLOAT_EQ(delta[0], 0.25f);
    EXPECT_FLOAT_EQ(delta[1], -0.5f);
}

TEST(Softmax, TemperatureAndSum)
{
    const float in[] = {0, 2};
    float out[2];
    // Temperature 2 halves the inputs to 0 and 1, so out[1] = e / (1 + e), about 0.7311.
    softmax(in, 2, 2, out);
    EXPECT_NEAR(out[0], 0.2689, 1e-4);
    EXPECT_NEAR(out[1], 0.7311, 1e-4);
    const std::vector<float> big = {1000, 1001, -1000, 999};
    std::vector<float> p(4);
    // Inputs near 1000 would overflow exp if used directly; the expected values are those of the
    // inputs shifted by the largest, where exp(-2001) underflows, so p[2] is exactly 0.
    softmax(big.data(), 4, 1, p.data());
    EXPECT_NEAR(p[0] + p[1] + p[2] + p[3], 1.0, 1e-6);
    EXPECT_NEAR(p[1], 1 / (1 + std::exp(-1.0) + std::exp(-2.0)), 1e-6);
    EXPECT_EQ(p[2], 0.f);
}

TEST(Softmax, BatchAndGroupOffsets)
{
    // Two images of 10 values, two groups of 3 starting at 0 and 5 in each; other values untouched.
    std::vector<float> in = random_values(20, -3, 3, 4), out(20, -7.f);
    softmax_cpu(in.data(), 3, 2, 10, 2, 5, 1, out.data());
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g) {
            const int o = b * 10 + g * 5;
            double sum = 0;
            for (int i = 0; i < 3; ++i) sum += out[o + i];
            EXPECT_NEAR(sum, 1.0, 1e-6);
            float ref[3];
            softmax(in.data() + o, 3, 1, ref);
            // Each group must match the scalar softmax of the same three values bit for bit.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(out[o + i], ref[i]);
        }
    // Positions 3, 4, 8 and 9 of each image lie outside both groups and keep the -7 prefill.
    for (int i : {3, 4, 8, 9, 13, 14, 18, 19}) EXPECT_EQ(out[i], -7.f) << i;
}

TEST(Vectors, EmbeddingGathersAcrossChannels)
{
    // batch 2, 6 channels of 3 x 2 (w x h), embeddings of size 3 (two anchors per cell).
    const int w = 3, h = 2, c = 6;
    std::vector<float> src(2 * c * h * w);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
    float dst[3];
    get_embedding(src.data(), w, h, c, 3, 2, 1, 1, 1, dst);
    // image 1 starts at 36; anchor 1 at channel 3; position (x 2, y 1) = 5 within a plane of 6.
    EXPECT_EQ(dst[0], 36 + 18 + 5.f);
    EXPECT_EQ(dst[1], 36 + 24 + 5.f);
    EXPECT_EQ(dst[2], 36 + 30 + 5.f);
}

TEST(Vectors, LengthAndCosine)
{
    const float a[] = {3, 4}, b[] = {6, 8}, c[] = {-4, 3}, zero[] = {0, 0};
    // A 3-4-5 triangle; b is a multiple of a, and c is a turned a right angle.
    EXPECT_FLOAT_EQ(math_vector_length(a, 2), 5);
    EXPECT_FLOAT_EQ(cosine_similarity(a, b, 2), 1);
    EXPECT_FLOAT_EQ(cosine_similarity(a, c, 2), 0);
    // A zero vector yields 0 rather than the NaN of 0 / 0.
    EXPECT_EQ(cosine_similarity(a, zero, 2), 0);
    EXPECT_EQ(cosine_similarity(zero, zero, 2), 0);
}
