// Element-wise non-linearities on the CPU. Derivatives are expressed through the activated
// output wherever the kind allows it, so layers need not keep their pre-activation values; the
// kinds that cannot (swish, mish, hard-mish) keep an extra buffer, and the channel-normalising
// kinds work on all channels of one position at once.
#include "cpu/activation_functions.h"

#include "cpu/cpu_features.h"
#include "cpu/thread_pool.h"
#include "cpu/x86/fast_paths.h"
#include "base/utils.h"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Pairs each activation kind with its cfg name; both lookups below scan the table in order and
// stop at the first match.
struct activation_name {
    ACTIVATION kind;
    const char *name;
};

constexpr activation_name kActivationNames[] = {
    {LOGISTIC, "logistic"},
    {RELU, "relu"},
    {RELU6, "relu6"},
    {RELIE, "relie"},
    {LINEAR, "linear"},
    {RAMP, "ramp"},
    {TANH, "tanh"},
    {PLSE, "plse"},
    {REVLEAKY, "revleaky"},
    {LEAKY, "leaky"},
    {ELU, "elu"},
    {LOGGY, "loggy"},
    {STAIR, "stair"},
    {HARDTAN, "hardtan"},
    {LHTAN, "lhtan"},
    {SELU, "selu"},
    {GELU, "gelu"},
    {SWISH, "swish"},
    {MISH, "mish"},
    {HARD_MISH, "hard_mish"},
    {NORM_CHAN, "normalize_channels"},
    {NORM_CHAN_SOFTMAX, "normalize_channels_softmax"},
    {NORM_CHAN_SOFTMAX_MAXVAL, "normalize_channels_softmax_maxval"},
};
// The count must equal NORM_CHAN_SOFTMAX_MAXVAL + 1, so adding a kind up to that value without a
// table entry stops the build.
static_assert(sizeof(kActivationNames) / sizeof(kActivationNames[0]) == NORM_CHAN_SOFTMAX_MAXVAL + 1,
              "every activation kind needs a cfg name");

inline float logistic_activate(float x) { return 1.f / (1.f + expf(-x)); }

// A staircase whose odd steps rise with slope 1. For x = 3.5, n = 3 is odd, giving 0.5 +
// floor(1.75) = 1.5. For x = 2.5, n = 2 is even, giving floor(1.25) = 1.
float stair_activate(float x)
{
    // The parity is taken on the float floor so that values beyond the int range stay defined.
    const float n = floorf(x);
    if (fmodf(n, 2) == 0) return floorf(x / 2);
    return (x - n) + floorf(x / 2);
}

// Piecewise linear and continuous. At x = 4 the middle piece gives .125·4 + .5 = 1, matching the
// upper piece. At x = -4 it gives 0, matching the lower piece.
float plse_activate(float x)
{
    if (x < -4) return .01f * (x + 4);
    if (x > 4) return .01f * (x - 4) + 1;
    return .125f * x + .5f;
}

float hardtan_activate(float x)
{
    if (x < -1) return -1;
    if (x > 1) return 1;
    return x;
}

// Identity on [0, 1], with slope .001 outside that range.
float lhtan_activate(float x)
{
    if (x < 0) return .001f * x;
    if (x > 1) return .001f * (x - 1) + 1;
    return x;
}

// The tanh approximation of GELU, computed in double and rounded to float once at the end.
float gelu_activate(float x)
{
    const double xd = x;
    return static_cast<float>(0.5 * xd * (1 + tanh(0.797885 * xd + 0.035677 * pow(xd, 3))));
}

// Above threshold, log(1 + e^x) equals x to float precision. Below -threshold, it equals e^x.
// Either branch skips the log, and the upper one keeps expf from overflowing for large x.
float softplus(float x, float threshold)
{
    if (x > threshold) return x;
    if (x < -threshold) return expf(x);
    return logf(expf(x) + 1);
}

// tanh(x) written as 2·σ(2x) − 1, which needs only one expf.
inline float tanh_via_exp(float x) { return 2.f / (1.f + expf(-2.f * x)) - 1; }

constexpr float kSoftplusThreshold = 20;

float mish_activate(float x) { return x * tanh_via_exp(softplus(x, kSoftplusThreshold)); }

// Continuous at both joins. At 0 both pieces give 0, and at −2 the middle piece gives 4/2 − 2 = 0.
float hard_mish_activate(float x)
{
    if (x > 0) return x;
    if (x > -2) return x * x / 2 + x;
    return 0;
}

// Derivative of the GELU approximation above, taken with respect to its argument x.
float gelu_gradient(float x)
{
    const float x3 = powf(x, 3);
    const float b = 0.0356774f * x3 + 0.797885f * x;
    const float sech = 2.f / (expf(-b) + expf(b));
    return 0.5f * tanhf(b) + (0.0535161f * x3 + 0.398942f * x) * sech * sech + 0.5f;
}

// With t = tanh(softplus(x)) and g = 1 − e^(−softplus) = σ(x), the derivative is t + x·(1 −
// t²)·σ(x). It is evaluated in double.
float mish_gradient(float x)
{
    const float sp = softplus(x, kSoftplusThreshold);
    const double t = tanh(static_cast<double>(sp));
    const double g = 1 - exp(-static_cast<double>(sp));
    return static_cast<float>((1 - t * t) * g * x + t);
}

float hard_mish_gradient(float x)
{
    if (x > 0) return 1;
    if (x > -2) return x + 1;
    return 0;
}

// Runs fn over every position; fn receives the first channel value's index.
template <typename Fn> void for_each_position(int n, int channels, int wh_step, Fn fn)
{
    // Assumes the layout batch → channel → spatial, with wh_step values per channel plane. Take
    // wh_step = 4, channels = 3 and p = 5. Then wh = 1, b = 1 and base = 1 + 12 = 13, so channel k
    // sits at 13 + 4k.
    const int positions = n / channels;
    for (int p = 0; p < positions; ++p) {
        const int wh = p % wh_step;
        const int b = p / wh_step;
        fn(wh + b * wh_step * channels);
    }
}

// Baseline x86-64 vectors: the compiler will not if-convert the select at its cheapest setting.
void leaky_run(float *x, int n)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128 scale = _mm_set1_ps(.1f);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        const __m128 positive = _mm_cmpgt_ps(v, zero);
        // The compare mask keeps v in lanes where it is positive and takes 0.1·v in the rest, with
        // no branch.
        _mm_storeu_ps(x + i, _mm_or_ps(_mm_and_ps(positive, v), _mm_andnot_ps(positive, _mm_mul_ps(v, scale))));
    }
    // The 0–3 values left over after the four-wide loop.
    for (; i < n; ++i) x[i] = leaky_activate(x[i]);
}

} // namespace

// An unknown name prints a message and yields RELU, so a cfg typo does not stop parsing.
ACTIVATION activation_from_string(const char *s)
{
    for (const activation_name &a : kActivationNames)
        if (strcmp(s, a.name) == 0) return a.kind;
    fprintf(stderr, "Couldn't find activation function %s, going with ReLU\n", s);
    return RELU;
}

// A kind with no table entry reads back as "relu".
const char *get_activation_string(ACTIVATION a)
{
    for (const activation_name &entry : kActivationNames)
        if (entry.kind == a) return entry.name;
    return "relu";
}

// Swish, mish, hard-mish and the channel-normalising kinds are not handled here and come out as 0.
// They have their own array functions below.
float activate(float x, ACTIVATION a)
{
    switch (a) {
    case LOGISTIC: return logistic_activate(x);
    case RELU: return x * (x > 0);
    case RELU6: return fminf(fmaxf(x, 0), 6);
    case RELIE: return x > 0 ? x : .01f * x;
    case LINEAR: return x;
    case RAMP: return x * (x > 0) + .1f * x;
    case TANH: return 2.f / (1.f + expf(-2 * x)) - 1;
    case PLSE: return plse_activate(x);
    case REVLEAKY:
    case LEAKY: return leaky_activate(x);
    case ELU: return (x >= 0) * x + (x < 0) * (expf(x) - 1);
    case LOGGY: return 2.f / (1.f + expf(-x)) - 1;
    case STAIR: return stair_activate(x);
    case HARDTAN: return hardtan_activate(x);
    case LHTAN: return lhtan_activate(x);
    // The SELU scale (1.0507) and alpha (1.6732).
    case SELU: return (x >= 0) * 1.0507f * x + (x < 0) * 1.0507f * 1.6732f * (expf(x) - 1);
    case GELU: return gelu_activate(x);
    default: return 0;
    }
}

// Takes the activated output y, not the input. Each case rewrites the derivative in terms of y;
// for example, logistic gives σ′ = y(1 − y).
float gradient(float y, ACTIVATION a)
{
    switch (a) {
    case LOGISTIC: return (1 - y) * y;
    case RELU: return y > 0;
    case RELU6: return y > 0 && y < 6;
    case RELIE: return y > 0 ? 1 : .01f;
    case LINEAR: return 1;
    case RAMP: return (y > 0) + .1f;
    case TANH: return 1 - y * y;
    case PLSE: return (y < 0 || y > 1) ? .01f : .125f;
    case REVLEAKY:
    case LEAKY: return y > 0 ? 1 : .1f;
    // For negative outputs y = e^x − 1, so y + 1 is the derivative e^x.
    case ELU: return (y < 0) * (y + 1) + (y >= 0);
    case LOGGY: {
        // Loggy is y = 2σ(x) − 1, so z recovers σ(x) and the derivative is 2σ(1 − σ).
        const float z = (y + 1) / 2;
        return 2 * (1 - z) * z;
    }
    case STAIR: return floorf(y) == y ? 0 : 1;
    case HARDTAN: return (y > -1 && y < 1) ? 1 : 0;
    case LHTAN: return (y > 0 && y < 1) ? 1 : .001f;
    // For negative outputs y = λα(e^x − 1), so y + λα equals the derivative λα·e^x.
    case SELU: return (y < 0) * (y + 1.0507f * 1.6732f) + (y >= 0) * 1.0507f;
    case GELU: return gelu_gradient(y);
    case NORM_CHAN:
    case NORM_CHAN_SOFTMAX:
    case NORM_CHAN_SOFTMAX_MAXVAL:
        // These kinds mix all channels of a position, so one value cannot give their gradient. The
        // normalize_channels gradient functions below must be used instead.
        fatal_message(stdout, 0, " Error: should be used custom NORM_CHAN or NORM_CHAN_SOFTMAX-function for gradient \n");
    default: return 0;
    }
}

namespace {

void activate_array_part(float *x, int n, ACTIVATION a)
{
    if (a == LINEAR) return;
    if (a == LEAKY) {
        leaky_run(x, n);
        return;
    }
    if (a == LOGISTIC) {
        for (int i = 0; i < n; ++i) x[i] = logistic_activate(x[i]);
        return;
    }
    for (int i = 0; i < n; ++i) x[i] = activate(x[i], a);
}

// Unlike activate_array_part, this takes the AVX leaky path when the CPU allows it, and it sends
// logistic through the general switch.
void activate_array_cpu_custom_part(float *x, int n, ACTIVATION a)
{
    if (a == LINEAR) return;
    if (a == LEAKY) {
        if (cpu_allows(CPU_AVX)) {
            leaky_avx(x, n);
            return;
        }
        leaky_run(x, n);
        return;
    }
    for (int i = 0; i < n; ++i) x[i] = activate(x[i], a);
}

} // namespace

// Element by element, so the values can be shared out among the threads in any blocks.
void activate_array(float *x, int n, ACTIVATION a)
{
    // parallel_elements hands each worker a half-open block [b, e), and the block's offset is
    // applied to x.
    if (a == LINEAR) return;
    parallel_elements(n, [&](size_t b, size_t e) { activate_array_part(x + b, (int)(e - b), a); });
}

void activate_array_cpu_custom(float *x, int n, ACTIVATION a)
{
    if (a == LINEAR) return;
    parallel_elements(n, [&](size_t b, size_t e) { activate_array_cpu_custom_part(x + b, (int)(e - b), a); });
}

// delta ×= (y > 0 ? 1 : 0.1): the leaky gradient, four values at a time (eight on the AVX path).
void leaky_gradient_run(const float *y, int n, float *delta)
{
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.f), tenth = _mm_set1_ps(.1f);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 positive = _mm_cmpgt_ps(_mm_loadu_ps(y + i), zero);
        // g is 1 in lanes where y > 0 and 0.1 elsewhere, selected by the mask.
        const __m128 g = _mm_or_ps(_mm_and_ps(positive, one), _mm_andnot_ps(positive, tenth));
        _mm_storeu_ps(delta + i, _mm_mul_ps(_mm_loadu_ps(delta + i), g));
    }
    for (; i < n; ++i) delta[i] *= y[i] > 0 ? 1.f : .1f;
}

namespace {

void gradient_array_part(const float *y, int n, ACTIVATION a, float *delta)
{
    // The common kinds get loops of their own, free of the per-value dispatch.
    switch (a) {
    case LINEAR: return;
    case LEAKY:
    // Reverse leaky shares the leaky gradient, matching gradient().
    case REVLEAKY:
        if (cpu_allows(CPU_AVX))
            leaky_gradient_avx(y, n, delta);
        else
            leaky_gradient_run(y, n, delta);
        return;
    case RELU:
        for (int i = 0; i < n; ++i) delta[i] *= (float)(y[i] > 0);
        return;
    case LOGISTIC:
        for (int i = 0; i < n; ++i) delta[i] *= (1 - y[i]) * y[i];
        return;
    default:
        for (int i = 0; i < n; ++i) delta[i] *= gradient(y[i], a);
    }
}

} // namespace

void gradient_array(const float *y, int n, ACTIVATION a, float *delta)
{
    if (a == LINEAR) return;
    parallel_elements(n, [&](size_t b, size_t e) { gradient_array_part(y + b, (int)(e - b), a, delta + b); });
}

// x cannot be recovered from x·σ(x), so σ(x) is kept in sigmoid_out for gradient_array_swish.
void activate_array_swish(const float *x, int n, float *sigmoid_out, float *out)
{
    for (int i = 0; i < n; ++i) {
        const float v = x[i];
        const float s = logistic_activate(v);
        sigmoid_out[i] = s;
        out[i] = v * s;
    }
}

// Keeps the raw input, since mish_gradient needs x rather than the output.
void activate_array_mish(const float *x, int n, float *input_out, float *out)
{
    for (int i = 0; i < n; ++i) {
        const float v = x[i];
        input_out[i] = v;
        out[i] = mish_activate(v);
    }
}

void activate_array_hard_mish(const float *x, int n, float *input_out, float *out)
{
    for (int i = 0; i < n; ++i) {
        const float v = x[i];
        input_out[i] = v;
        out[i] = hard_mish_activate(v);
    }
}

void gradient_array_swish(const float *y, int n, const float *sigmoid, float *delta)
{
    // d(xσ)/dx = σ + xσ(1 − σ), which rearranges to y + σ(1 − y) with y = xσ.
    for (int i = 0; i < n; ++i) delta[i] *= y[i] + sigmoid[i] * (1 - y[i]);
}

void gradient_array_mish(int n, const float *input, float *delta)
{
    for (int i = 0; i < n; ++i) delta[i] *= mish_gradient(input[i]);
}

void gradient_array_hard_mish(int n, const float *input, float *delta)
{
    for (int i = 0; i < n; ++i) delta[i] *= hard_mish_gradient(input[i]);
}

// Positive values are divided by the sum of the positives at that position, and the rest become 0.
// The .0001 keeps the division finite when no value is positive. For values 2, −1, 2 the sum is
// 4.0001, giving about 0.49999, 0 and 0.49999.
void activate_array_normalize_channels(const float *x, int n, int channels, int wh_step, float *out)
{
    for_each_position(n, channels, wh_step, [&](int base) {
        float sum = .0001f;
        for (int k = 0; k < channels; ++k) {
            const float v = x[base + k * wh_step];
            if (v > 0) sum += v;
        }
        for (int k = 0; k < channels; ++k) {
            const int i = base + k * wh_step;
            const float v = x[i];
            out[i] = v > 0 ? v / sum : 0;
        }
    });
}

// With use_max_val, the position's largest value is subtracted before expf so large inputs do not
// overflow. The .0001 added to the sum makes the outputs total slightly under 1.
void activate_array_normalize_channels_softmax(const float *x, int n, int channels, int wh_step, float *out,
                                               int use_max_val)
{
    for_each_position(n, channels, wh_step, [&](int base) {
        float max_val = 0;
        if (use_max_val) {
            max_val = x[base];
            for (int k = 1; k < channels; ++k) {
                const float v = x[base + k * wh_step];
                if (v > max_val) max_val = v;
            }
        }
        float sum = .0001f;
        for (int k = 0; k < channels; ++k) sum += expf(x[base + k * wh_step] - max_val);
        for (int k = 0; k < channels; ++k) {
            const int i = base + k * wh_step;
            out[i] = expf(x[i] - max_val) / sum;
        }
    });
}

// grad is the dot product of x and delta over the position's channels. Only channels where x is
// positive have their delta scaled by it; the others keep their delta.
void gradient_array_normalize_channels(const float *x, int n, int channels, int wh_step, float *delta)
{
    for_each_position(n, channels, wh_step, [&](int base) {
        float grad = 0;
        for (int k = 0; k < channels; ++k) {
            const int i = base + k * wh_step;
            grad += x[i] * delta[i];
        }
        for (int k = 0; k < channels; ++k) {
            const int i = base + k * wh_step;
            if (x[i] > 0) delta[i] *= grad;
        }
    });
}

// The same dot product as above, but every channel's delta is scaled by it.
void gradient_array_normalize_channels_softmax(const float *x, int n, int channels, int wh_step, float *delta)
{
    for_each_position(n, channels, wh_step, [&](int base) {
        float grad = 0;
        for (int k = 0; k < channels; ++k) {
            const int i = base + k * wh_step;
            grad += x[i] * delta[i];
        }
        for (int k = 0; k < channels; ++k) delta[base + k * wh_step] *= grad;
    });
}
