// Activation functions: cfg names, derivatives against finite differences, the array routines
// against their scalar definitions, the buffered kinds and the channel-normalising kinds.
#include "cpu/activation_functions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Pairs each activation kind with the fixed integer it must have and the name used for it in
// configuration text.
struct named_kind {
    int value;
    ACTIVATION kind;
    const char *name;
};

// Every kind in enumeration order; the array test relies on this order and skips each entry from
// SWISH on.
const named_kind kNames[] = {
    {0, LOGISTIC, "logistic"},
    {1, RELU, "relu"},
    {2, RELU6, "relu6"},
    {3, RELIE, "relie"},
    {4, LINEAR, "linear"},
    {5, RAMP, "ramp"},
    {6, TANH, "tanh"},
    {7, PLSE, "plse"},
    {8, REVLEAKY, "revleaky"},
    {9, LEAKY, "leaky"},
    {10, ELU, "elu"},
    {11, LOGGY, "loggy"},
    {12, STAIR, "stair"},
    {13, HARDTAN, "hardtan"},
    {14, LHTAN, "lhtan"},
    {15, SELU, "selu"},
    {16, GELU, "gelu"},
    {17, SWISH, "swish"},
    {18, MISH, "mish"},
    {19, HARD_MISH, "hard_mish"},
    {20, NORM_CHAN, "normalize_channels"},
    {21, NORM_CHAN_SOFTMAX, "normalize_channels_softmax"},
    {22, NORM_CHAN_SOFTMAX_MAXVAL, "normalize_channels_softmax_maxval"},
};

// Uniform values in [lo, hi) from a seeded generator, so each test run sees the same inputs; n of
// 0 gives an empty vector.
std::vector<float> random_values(int n, float lo, float hi, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    return v;
}

} // namespace

// For every kind: its numeric value, its printed name, and parsing that name back to the same kind
// without writing anything to standard error.
TEST(ActivationNames, RoundTripAndFixedNumbers)
{
    for (const named_kind &k : kNames) {
        EXPECT_EQ(static_cast<int>(k.kind), k.value) << k.name;
        EXPECT_STREQ(get_activation_string(k.kind), k.name);
        // Captured so that any warning from parsing a known name shows up as a non-empty string.
        testing::internal::CaptureStderr();
        EXPECT_EQ(activation_from_string(k.name), k.kind) << k.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(ActivationNames, UnknownNameFallsBackToRelu)
{
    // Matching is exact: a capital letter or a trailing space is enough to miss, and each miss
    // returns RELU and names the rejected text in its message.
    for (const char *name : {"Leaky", "relu ", "", "softmax"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(activation_from_string(name), RELU);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Couldn't find activation function ") + name + ", going with ReLU\n");
    }
}

// Each scalar kind's derivative, evaluated the way layers evaluate it, against a central
// difference of the forward formula, away from the kinks listed for the kind.
TEST(ActivationGradient, MatchesFiniteDifference)
{
    // Kinks are the points where the forward formula bends or jumps; a central difference across
    // them does not measure the derivative.
    struct gradient_case {
        ACTIVATION kind;
        std::vector<float> kinks;
        bool from_input; // the derivative formula takes the pre-activation value
    };
    std::vector<float> integers;
    for (int i = -6; i <= 6; ++i) integers.push_back(static_cast<float>(i));
    const gradient_case cases[] = {
        {LOGISTIC, {}, false},   {RELU, {0}, false},       {RELU6, {0, 6}, false},   {RELIE, {0}, false},
        {LINEAR, {}, false},     {RAMP, {0}, false},       {TANH, {}, false},        {PLSE, {-4, 4}, false},
        {REVLEAKY, {0}, false},  {LEAKY, {0}, false},      {ELU, {0}, false},        {LOGGY, {}, false},
        {STAIR, integers, false}, {HARDTAN, {-1, 1}, false}, {LHTAN, {0, 1}, false}, {SELU, {0}, false},
        {GELU, {}, true},
    };
    // The central difference's error shrinks with h squared, while a smaller h would lose more to
    // float rounding of the forward values.
    const double h = 1e-2;
    for (const gradient_case &c : cases) {
        // The grid starts at -7.05 and steps by 0.1, so its points lie 0.05 from every integer.
        for (double x = -7.05; x < 7.5; x += 0.1) {
            bool near_kink = false;
            // A point within 2h of a kink is skipped, so x - h and x + h lie on the same side of
            // it.
            for (float k : c.kinks) near_kink |= std::fabs(x - k) < 2 * h;
            if (near_kink) continue;
            const float xf = static_cast<float>(x);
            const double numeric =
                (activate(static_cast<float>(x + h), c.kind) - activate(static_cast<float>(x - h), c.kind)) / (2 * h);
            // Layers hand the stored output to gradient for most kinds, so the forward value is
            // passed; for LOGISTIC at x = 0 that is 0.5, and the result must match the slope 0.25.
            const float at = c.from_input ? xf : activate(xf, c.kind);
            const double analytic = gradient(at, c.kind);
            // Absolute 2e-3 plus 1 % of the slope: a numeric slope of 1.0 allows 0.012.
            EXPECT_NEAR(analytic, numeric, 2e-3 + 1e-2 * std::fabs(numeric))
                << get_activation_string(c.kind) << " at x = " << x;
        }
    }
}

TEST(ActivationForward, EdgeValues)
{
    // RELU6 clamps to [0, 6], and an output of 6 has zero slope.
    EXPECT_EQ(activate(7, RELU6), 6);
    EXPECT_EQ(activate(-1, RELU6), 0);
    EXPECT_EQ(gradient(6, RELU6), 0);
    EXPECT_EQ(gradient(3, RELU6), 1);
    // These values fit floor(x/2) where floor(x) is even (2.5 gives 1) and x - floor(x) +
    // floor(x/2) where it is odd (3.5 gives 0.5 + 1, -2.5 gives 0.5 - 2).
    EXPECT_FLOAT_EQ(activate(3.5f, STAIR), 1.5f);
    EXPECT_FLOAT_EQ(activate(2.5f, STAIR), 1.f);
    EXPECT_FLOAT_EQ(activate(-1.5f, STAIR), -1.f);
    EXPECT_FLOAT_EQ(activate(-2.5f, STAIR), -1.5f);
    // Beyond ±4 PLSE continues with slope 0.01: -5 gives 0.01 * (-5 + 4), and 5 gives 1 + 0.01 *
    // (5 - 4).
    EXPECT_FLOAT_EQ(activate(-5, PLSE), -0.01f);
    EXPECT_FLOAT_EQ(activate(5, PLSE), 1.01f);
    EXPECT_FLOAT_EQ(activate(-2, LHTAN), -0.002f);
    EXPECT_FLOAT_EQ(activate(-2, RELIE), -0.02f);
    // RAMP adds 0.1x on both sides of zero: 2 gives 2.2, and -2 gives -0.2.
    EXPECT_FLOAT_EQ(activate(-2, RAMP), -0.2f);
    EXPECT_FLOAT_EQ(activate(2, RAMP), 2.2f);
    EXPECT_FLOAT_EQ(activate(-1, SELU), 1.0507f * 1.6732f * (std::exp(-1.f) - 1));
    // The slope of the negative branch equals the output plus the product of the two constants
    // (about 1.758), so an output of -0.5 gives -0.5 + 1.7580311.
    EXPECT_FLOAT_EQ(gradient(-0.5f, SELU), -0.5f + 1.7580311f);
    EXPECT_NEAR(activate(1, GELU), 0.8412, 1e-4);
    // Values of this size are beyond the int range; the parity is still decided.
    EXPECT_FLOAT_EQ(activate(3e9f, STAIR), 1.5e9f);
    // The buffered and channel kinds have their own array routines; the scalar entry points give 0
    // for them.
    for (ACTIVATION a : {SWISH, MISH, HARD_MISH, NORM_CHAN, NORM_CHAN_SOFTMAX, NORM_CHAN_SOFTMAX_MAXVAL})
        EXPECT_EQ(activate(1.5f, a), 0);
    for (ACTIVATION a : {SWISH, MISH, HARD_MISH}) EXPECT_EQ(gradient(1.5f, a), 0);
}

// For the channel kinds the scalar gradient prints its message and ends the process with status 0
// instead of returning.
TEST(ActivationGradientDeathTest, ChannelKindsExitWithMessage)
{
    for (ACTIVATION a : {NORM_CHAN, NORM_CHAN_SOFTMAX, NORM_CHAN_SOFTMAX_MAXVAL})
        EXPECT_EXIT(
            {
                // The message goes to standard output; route it where the death test can see it.
                dup2(STDERR_FILENO, STDOUT_FILENO);
                gradient(0.5f, a);
            },
            testing::ExitedWithCode(0), "Error: should be used custom NORM_CHAN or NORM_CHAN_SOFTMAX-function");
}

// The array routines must give exactly the scalar definitions, including the vector paths'
// tails and signed zeros.
TEST(ActivationArray, MatchesScalarDefinition)
{
    // Sizes around 8 put elements both in full vector steps and in the remainder; a different seed
    // for each size.
    for (int n : {0, 1, 7, 8, 9, 37}) {
        std::vector<float> base = random_values(n, -8, 8, 11 + n);
        // Places a negative and a positive zero at the front when there is room.
        if (n > 2) {
            base[0] = -0.f;
            base[1] = 0.f;
        }
        for (const named_kind &k : kNames) {
            if (k.kind >= SWISH) continue;
            std::vector<float> a = base, b = base, expected(n), delta(n, 1.5f), expected_delta(n);
            for (int i = 0; i < n; ++i) {
                // For LINEAR the array routines must leave each value exactly as it was.
                expected[i] = k.kind == LINEAR ? base[i] : activate(base[i], k.kind);
                // Deltas start at 1.5, so gradient_array must multiply the existing delta rather
                // than overwrite it.
                expected_delta[i] = 1.5f * gradient(expected[i], k.kind);
            }
            activate_array(a.data(), n, k.kind);
            activate_array_cpu_custom(b.data(), n, k.kind);
            // Given the outputs, as a layer passes them.
            gradient_array(expected.data(), n, k.kind, delta.data());
            for (int i = 0; i < n; ++i) {
                // EXPECT_FLOAT_EQ counts -0 and +0 as equal, so the sign is compared on its own.
                EXPECT_EQ(std::signbit(a[i]), std::signbit(expected[i])) << k.name << " " << i;
                EXPECT_FLOAT_EQ(a[i], expected[i]) << k.name << " " << i;
                EXPECT_EQ(std::signbit(b[i]), std::signbit(expected[i])) << k.name << " " << i;
                EXPECT_FLOAT_EQ(b[i], expected[i]) << k.name << " " << i;
                EXPECT_FLOAT_EQ(delta[i], expected_delta[i]) << k.name << " " << i;
            }
        }
    }
}

TEST(ActivationArray, LinearLeavesNaNAlone)
{
    // A NaN passes through both LINEAR array routines, and 1 is left exactly as it was.
    std::vector<float> v = {NAN, 1.f};
    activate_array(v.data(), 2, LINEAR);
    activate_array_cpu_custom(v.data(), 2, LINEAR);
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(v[1], 1.f);
}

TEST(ActivationBuffered, ForwardKeepsWhatBackwardNeeds)
{
    // Includes 25 and -30 to reach both saturated ends.
    const std::vector<float> x = {-3.f, -1.f, -0.25f, 0.f, 0.5f, 2.f, 25.f, -30.f};
    const int n = static_cast<int>(x.size());
    std::vector<float> keep(n), out(n);
    // Swish keeps the sigmoid of each input in keep and writes the input times that sigmoid.
    activate_array_swish(x.data(), n, keep.data(), out.data());
    for (int i = 0; i < n; ++i) {
        const float s = 1.f / (1.f + std::exp(-x[i]));
        EXPECT_FLOAT_EQ(keep[i], s);
        EXPECT_FLOAT_EQ(out[i], x[i] * s);
    }
    activate_array_mish(x.data(), n, keep.data(), out.data());
    // Mish and hard mish keep the inputs themselves, which their backward routines use.
    EXPECT_EQ(keep, x);
    // At 25 tanh of the softplus rounds to 1.
    EXPECT_FLOAT_EQ(out[6], 25.f * std::tanh(25.f));
    // softplus(-30) = e^-30 is too small for the exponential form of tanh: the product rounds to zero.
    EXPECT_NEAR(out[7], -30.f * std::exp(-30.f), 1e-11);
    EXPECT_FLOAT_EQ(out[4], 0.5f * std::tanh(std::log1p(std::exp(0.5f))));
    activate_array_hard_mish(x.data(), n, keep.data(), out.data());
    EXPECT_EQ(keep, x);
    // Zero at or below -2, x(x + 2)/2 between -2 and 0 (-0.25 gives -0.21875), and x from 0 up.
    const std::vector<float> hard = {0.f, -0.5f, -0.25f + 0.03125f, 0.f, 0.5f, 2.f, 25.f, 0.f};
    for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], hard[i]) << i;
}

TEST(ActivationBuffered, InPlaceForward)
{
    std::vector<float> v = {-1.f, 0.5f, 3.f}, keep(3);
    // Output aliases the input, yet keep still holds the original values.
    activate_array_mish(v.data(), 3, keep.data(), v.data());
    EXPECT_EQ(keep, (std::vector<float>{-1.f, 0.5f, 3.f}));
    EXPECT_FLOAT_EQ(v[2], 3.f * std::tanh(std::log1p(std::exp(3.f))));
}

TEST(ActivationBuffered, GradientsMatchFiniteDifference)
{
    enum { swish, mish, hard_mish };
    auto forward = [](int kind, float x) {
        float keep, out;
        if (kind == swish) activate_array_swish(&x, 1, &keep, &out);
        if (kind == mish) activate_array_mish(&x, 1, &keep, &out);
        if (kind == hard_mish) activate_array_hard_mish(&x, 1, &keep, &out);
        return out;
    };
    // Delta starts at 1, so the returned delta is the derivative itself; swish's backward also
    // reads the output, the others only what keep holds.
    auto backward = [](int kind, float x) {
        float keep, out, delta = 1;
        if (kind == swish) {
            activate_array_swish(&x, 1, &keep, &out);
            gradient_array_swish(&out, 1, &keep, &delta);
        }
        if (kind == mish) {
            activate_array_mish(&x, 1, &keep, &out);
            gradient_array_mish(1, &keep, &delta);
        }
        if (kind == hard_mish) {
            activate_array_hard_mish(&x, 1, &keep, &out);
            gradient_array_hard_mish(1, &keep, &delta);
        }
        return delta;
    };
    const double h = 1e-2;
    for (int kind : {swish, mish, hard_mish})
        for (double x = -24.05; x < 24; x += 0.1) {
            // Hard mish's kinks at 0 and -2 are skipped the same way as in the scalar test.
            if (kind == hard_mish && (std::fabs(x) < 2 * h || std::fabs(x + 2) < 2 * h)) continue;
            const double numeric =
                (forward(kind, static_cast<float>(x + h)) - forward(kind, static_cast<float>(x - h))) / (2 * h);
            EXPECT_NEAR(backward(kind, static_cast<float>(x)), numeric, 2e-3 + 1e-2 * std::fabs(numeric))
                << "kind " << kind << " at x = " << x;
        }
}

// Channel kinds: batch 2, 3 channels, 2 positions per channel, so a position's channel values
// lie wh_step apart inside their image.
TEST(ActivationChannels, NormalizeChannelsForward)
{
    // Two images of 3 channels and 2 positions give 12 values.
    const int channels = 3, wh_step = 2, n = 12;
    const std::vector<float> x = {-1, 0.5f, 1, 0.5f, 3, 0.5f, /* image 1 */ 2, -2, 2, -2, -1, -2};
    // Prefilled with 99 so that any element left unwritten fails the check.
    std::vector<float> out(n, 99.f);
    activate_array_normalize_channels(x.data(), n, channels, wh_step, out.data());
    // Negatives become 0, and the others are divided by the sum of their position's positive
    // channel values plus 0.0001: channels -1, 1, 3 give 0, 1/4.0001, 3/4.0001, and a position
    // with all channels negative gives zeros.
    const std::vector<float> expected = {0,         0.5f / 1.5001f, 1 / 4.0001f, 0.5f / 1.5001f, 3 / 4.0001f,
                                         0.5f / 1.5001f, 2 / 4.0001f, 0,         2 / 4.0001f, 0,
                                         0,         0};
    for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
}

TEST(ActivationChannels, SoftmaxForwardSumsToOne)
{
    // One image holds channels * wh_step = 12 values, hence the b * 12 offsets below.
    const int channels = 4, wh_step = 3, n = channels * wh_step * 2;
    std::vector<float> x = random_values(n, -4, 4, 5);
    // Both with and without use_max the result must match the plain softmax.
    for (int use_max : {0, 1}) {
        std::vector<float> out(n);
        activate_array_normalize_channels_softmax(x.data(), n, channels, wh_step, out.data(), use_max);
        for (int b = 0; b < 2; ++b)
            for (int p = 0; p < wh_step; ++p) {
                double sum = 0, exp_sum = 0;
                for (int k = 0; k < channels; ++k) exp_sum += std::exp(x[b * 12 + k * wh_step + p]);
                for (int k = 0; k < channels; ++k) {
                    const int i = b * 12 + k * wh_step + p;
                    sum += out[i];
                    EXPECT_NEAR(out[i], std::exp(x[i]) / exp_sum, 1e-4);
                }
                EXPECT_NEAR(sum, 1.0, 1e-3);
            }
    }
    // Subtracting the largest value keeps large inputs finite.
    std::vector<float> big = {1000, 999, 0, 1000}, out(4);
    // One position, four channels: against the largest value the exponentials are 1, e^-1, about 0
    // and 1.
    activate_array_normalize_channels_softmax(big.data(), 4, 4, 1, out.data(), 1);
    EXPECT_NEAR(out[0], 1 / (2 + std::exp(-1.0)), 1e-4);
    EXPECT_NEAR(out[1], std::exp(-1.0) / (2 + std::exp(-1.0)), 1e-4);
    // In place is allowed.
    std::vector<float> v = {0, 0};
    activate_array_normalize_channels_softmax(v.data(), 2, 2, 1, v.data(), 0);
    // Two equal channels give 1/2.0001, not one half.
    EXPECT_FLOAT_EQ(v[0], 1 / 2.0001f);
}

TEST(ActivationChannels, BackwardUsesChannelDotProduct)
{
    // One position, three channels: g = sum of output * delta.
    const std::vector<float> y = {0, 0.25f, 0.75f};
    std::vector<float> delta = {2, 4, -1};
    // 0 + 1 - 0.75 = 0.25.
    const float g = 0 * 2 + 0.25f * 4 + 0.75f * -1;
    gradient_array_normalize_channels(y.data(), 3, 3, 1, delta.data());
    // The channel whose output is 0 keeps its delta of 2 here, while the softmax variant below
    // scales every channel.
    EXPECT_EQ(delta, (std::vector<float>{2, 4 * g, -1 * g}));
    delta = {2, 4, -1};
    gradient_array_normalize_channels_softmax(y.data(), 3, 3, 1, delta.data());
    EXPECT_EQ(delta, (std::vector<float>{2 * g, 4 * g, -1 * g}));

    // Two images, two positions: each position uses only its own channels.
    const std::vector<float> y2 = {1, 2, 3, 4, /* image 1 */ 5, 6, 7, 8};
    std::vector<float> d2(8, 1.f);
    gradient_array_normalize_channels_softmax(y2.data(), 8, 2, 2, d2.data());
    // With every delta at 1 each becomes its position's sum: image 0 gives 1 + 3 = 4 and 2 + 4 =
    // 6, and image 1 gives 12 and 14.
    EXPECT_EQ(d2, (std::vector<float>{4, 6, 4, 6, 12, 14, 12, 14}));
}

namespace {

// Runs in the child process, where any output on standard output is sent to standard error for the
// death test to match.
[[noreturn]] void leaky_with_detection_on_stderr()
{
    // Flushed before the redirection so that earlier buffered output does not join the message.
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // Nine values cover the vector steps and their remainder; the status is 0 only if -1 and -5
    // come out as -0.1 and -0.5.
    float v[9] = {-1, 1, -2, 2, -3, 3, -4, 4, -5};
    activate_array_cpu_custom(v, 9, LEAKY);
    fflush(stdout);
    exit(v[0] == -0.1f && v[8] == -0.5f ? 0 : 1);
}

} // namespace

TEST(ActivationArrayDeathTest, FirstLeakyCallReportsProcessorDetection)
{
    // A re-executed child starts with the detection not yet done.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole captured text must be this one line, in either form, so the detection is reported
    // once and nothing else is printed.
    EXPECT_EXIT(leaky_with_detection_on_stderr(), testing::ExitedWithCode(0), "^ (Not u|U)sed AVX \n$");
}
