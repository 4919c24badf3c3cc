// Per-element bodies of the device activation kernels, compiled for the device by the kernels and
// for the host by the tests that compare them with the CPU activation routines; and the launchers.
#pragma once
#include "gpu/quillon_cuda.h"

#include <math.h>

namespace device_body {

// Every body is marked QUILLON_HD so the same arithmetic runs in the device kernels and in the
// host tests. The host copy therefore has to match the CPU activation routines value for value.
QUILLON_HD inline float logistic(float x) { return 1.f / (1.f + expf(-x)); }
QUILLON_HD inline float leaky(float x) { return x > 0 ? x : .1f * x; }
// This equals tanh(x) by the identity tanh(x) = 2 / (1 + e^(-2x)) - 1. For a large negative x,
// expf overflows to infinity, 2 / inf is 0 and the result settles at -1.
QUILLON_HD inline float tanh_exp(float x) { return 2.f / (1.f + expf(-2.f * x)) - 1; }
QUILLON_HD inline float hardtan(float x) { return x < -1 ? -1.f : (x > 1 ? 1.f : x); }
QUILLON_HD inline float relu(float x) { return x * (x > 0); }
QUILLON_HD inline float relu6(float x) { return fminf(fmaxf(x, 0), 6); }
// The comparisons act as 0/1 factors. For x ≥ 0 they keep the linear term and for x < 0 the scaled
// exponential term, so the body has no branch.
QUILLON_HD inline float selu(float x) { return (x >= 0) * 1.0507f * x + (x < 0) * 1.0507f * 1.6732f * (expf(x) - 1); }
QUILLON_HD inline float gelu(float x)
{
    // The tanh form is evaluated in double and narrowed to float only at the end.
    const double xd = x;
    return (float)(0.5 * xd * (1 + tanh(0.797885 * xd + 0.035677 * xd * xd * xd)));
}
QUILLON_HD inline float softplus(float x, float threshold)
{
    // Both thresholds avoid evaluating log(1 + e^x) where it reduces to a simpler term. Above
    // threshold the result is x itself, and below -threshold it is e^x. For example, with
    // threshold 20, x = 25 returns 25.
    if (x > threshold) return x;
    if (x < -threshold) return expf(x);
    return logf(expf(x) + 1);
}
QUILLON_HD inline float mish(float x) { return x * tanh_exp(softplus(x, 20)); }
// The pieces meet without a jump. At x = -2, x² / 2 + x = 2 - 2 = 0, and at x = 0 both sides give
// 0.
QUILLON_HD inline float hard_mish(float x) { return x > 0 ? x : (x > -2 ? x * x / 2 + x : 0.f); }

// Any kind not listed in the switch returns 0.
QUILLON_HD inline float activate(float x, ACTIVATION a)
{
    switch (a) {
    case LOGISTIC: return logistic(x);
    case RELU: return relu(x);
    case RELU6: return relu6(x);
    case RELIE: return x > 0 ? x : .01f * x;
    case LINEAR: return x;
    // The slope is 1.1 above zero and 0.1 below.
    case RAMP: return x * (x > 0) + .1f * x;
    case TANH: return tanh_exp(x);
    // The slope is .125 between -4 and 4, which maps that range onto (0, 1). The outer pieces have
    // slope .01.
    case PLSE: return x < -4 ? .01f * (x + 4) : (x > 4 ? .01f * (x - 4) + 1 : .125f * x + .5f);
    case REVLEAKY:
    case LEAKY: return leaky(x);
    case ELU: return (x >= 0) * x + (x < 0) * (expf(x) - 1);
    case LOGGY: return 2.f / (1.f + expf(-x)) - 1;
    // Example: x = 2.5 has an even floor 2 and gives floor(1.25) = 1. x = 3.5 has an odd floor 3
    // and gives 0.5 + floor(1.75) = 1.5. Even units are therefore flat steps and odd units ramp.
    case STAIR: {
        const float n = floorf(x);
        return fmodf(n, 2) == 0 ? floorf(x / 2) : (x - n) + floorf(x / 2);
    }
    case HARDTAN: return hardtan(x);
    case LHTAN: return x < 0 ? .001f * x : (x > 1 ? .001f * (x - 1) + 1 : x);
    case SELU: return selu(x);
    case GELU: return gelu(x);
    default: return 0;
    }
}

// b repeats the forward's tanh argument, and sech is 2 / (e^-b + e^b). The second factor is half
// of x · db/dx: 0.0535161 = 1.5 · 0.0356774 and 0.398942 = 0.797885 / 2.
QUILLON_HD inline float gelu_gradient(float x)
{
    const float x3 = x * x * x;
    const float b = 0.0356774f * x3 + 0.797885f * x;
    const float sech = 2.f / (expf(-b) + expf(b));
    return 0.5f * tanhf(b) + (0.0535161f * x3 + 0.398942f * x) * sech * sech + 0.5f;
}
QUILLON_HD inline float leaky_gradient(float y) { return y > 0 ? 1.f : .1f; }
// The gradients below are functions of the activated value y. For the logistic, σ' = σ(1 - σ) =
// y(1 - y).
QUILLON_HD inline float logistic_gradient(float y) { return (1 - y) * y; }
QUILLON_HD inline float tanh_gradient(float y) { return 1 - y * y; }
QUILLON_HD inline float hardtan_gradient(float y) { return (y > -1 && y < 1) ? 1.f : 0.f; }
QUILLON_HD inline float relu_gradient(float y) { return (float)(y > 0); }
QUILLON_HD inline float relu6_gradient(float y) { return (float)(y > 0 && y < 6); }
// On the negative branch y equals the product of the two constants times (e^x - 1). The derivative
// is that product times e^x, which is y plus the product.
QUILLON_HD inline float selu_gradient(float y) { return (y < 0) * (y + 1.0507f * 1.6732f) + (y >= 0) * 1.0507f; }

// Derivative at the activated value y (the kinds with extra buffers have their own kernels).
QUILLON_HD inline float gradient(float y, ACTIVATION a)
{
    switch (a) {
    case LOGISTIC: return logistic_gradient(y);
    case RELU: return relu_gradient(y);
    case RELU6: return relu6_gradient(y);
    case RELIE: return y > 0 ? 1.f : .01f;
    case LINEAR: return 1;
    case RAMP: return (y > 0) + .1f;
    case TANH: return tanh_gradient(y);
    // The forward's middle piece yields values in (0, 1), so any y outside [0, 1] came from an
    // outer piece with slope .01.
    case PLSE: return (y < 0 || y > 1) ? .01f : .125f;
    case REVLEAKY:
    case LEAKY: return leaky_gradient(y);
    // Below zero, y = e^x - 1, so the derivative e^x is y + 1.
    case ELU: return (y < 0) * (y + 1) + (y >= 0);
    case LOGGY: {
        // The forward is 2σ(x) - 1, so z recovers σ(x) and the derivative is 2σ(1 - σ).
        const float z = (y + 1) / 2;
        return 2 * (1 - z) * z;
    }
    // Outputs exactly on an integer step get zero gradient, and all others get 1.
    case STAIR: return floorf(y) == y ? 0.f : 1.f;
    case HARDTAN: return hardtan_gradient(y);
    case LHTAN: return (y > 0 && y < 1) ? 1.f : .001f;
    case SELU: return selu_gradient(y);
    case GELU: return gelu_gradient(y);
    default: return 0;
    }
}

// This is computed from the pre-activation x. With sp = log(1 + e^x), g = 1 - e^(-sp) equals σ(x).
// The result tanh(sp) + x · sech²(sp) · σ(x) is mish's derivative, with sech² written as 1 - t².
QUILLON_HD inline float mish_gradient(float x)
{
    const float sp = softplus(x, 20);
    const double t = tanh((double)sp);
    const double g = 1 - exp(-(double)sp);
    return (float)((1 - t * t) * g * x + t);
}
QUILLON_HD inline float hard_mish_gradient(float x) { return x > 0 ? 1.f : (x > -2 ? x + 1 : 0.f); }

// Channel-normalising kinds: one body per position p (n / channels of them); the position's values
// lie wh_step apart.
QUILLON_HD inline int channel_position_base(int p, int channels, int wh_step)
{
    // The base is the position's channel-0 element in NCHW. Example: wh_step = 4, channels = 3, p
    // = 5 gives 1 + 1 · 12 = 13, which is spatial index 1 of batch item 1.
    return p % wh_step + (p / wh_step) * wh_step * channels;
}

QUILLON_HD inline void normalize_channels(int p, const float *x, int channels, int wh_step, float *out)
{
    const int base = channel_position_base(p, channels, wh_step);
    // Starting at .0001 keeps the division finite when every value is ≤ 0. In that case all
    // outputs are 0.
    float sum = .0001f;
    for (int k = 0; k < channels; ++k) {
        const float v = x[base + k * wh_step];
        if (v > 0) sum += v;
    }
    for (int k = 0; k < channels; ++k) {
        const float v = x[base + k * wh_step];
        out[base + k * wh_step] = v > 0 ? v / sum : 0;
    }
}

QUILLON_HD inline void normalize_channels_softmax(int p, const float *x, int channels, int wh_step, float *out,
                                                  int use_max_val)
{
    const int base = channel_position_base(p, channels, wh_step);
    float max_val = 0;
    // With use_max_val, the largest value is subtracted before expf so the exponentials cannot
    // overflow. Without it, max_val stays 0.
    if (use_max_val) {
        max_val = x[base];
        for (int k = 1; k < channels; ++k) max_val = fmaxf(max_val, x[base + k * wh_step]);
    }
    // Because of the .0001 start, the outputs sum to slightly less than 1.
    float sum = .0001f;
    for (int k = 0; k < channels; ++k) sum += expf(x[base + k * wh_step] - max_val);
    for (int k = 0; k < channels; ++k) out[base + k * wh_step] = expf(x[base + k * wh_step] - max_val) / sum;
}

QUILLON_HD inline void normalize_channels_gradient(int p, const float *x, int channels, int wh_step, float *delta,
                                                   bool only_positive)
{
    const int base = channel_position_base(p, channels, wh_step);
    float grad = 0;
    // grad is the dot product of the position's outputs and deltas over all channels. Each delta
    // is then multiplied by this one scalar.
    for (int k = 0; k < channels; ++k) grad += x[base + k * wh_step] * delta[base + k * wh_step];
    for (int k = 0; k < channels; ++k) {
        const int i = base + k * wh_step;
        // With only_positive, deltas at outputs ≤ 0 are left unchanged.
        if (!only_positive || x[i] > 0) delta[i] *= grad;
    }
}

}  // namespace device_body

#ifdef QUILLON_GPU
void activate_array_ongpu(float *x, int n, ACTIVATION a);
void activate_array_swish_ongpu(float *x, int n, float *output_sigmoid_gpu, float *output_gpu);
void activate_array_mish_ongpu(float *x, int n, float *activation_input_gpu, float *output_gpu);
void activate_array_hard_mish_ongpu(float *x, int n, float *activation_input_gpu, float *output_gpu);
void activate_array_normalize_channels_ongpu(float *x, int n, int batch, int channels, int wh_step, float *output_gpu);
void activate_array_normalize_channels_softmax_ongpu(float *x, int n, int batch, int channels, int wh_step,
                                                     float *output_gpu, int use_max_val);
void gradient_array_ongpu(float *x, int n, ACTIVATION a, float *delta);
void gradient_array_swish_ongpu(float *x, int n, float *sigmoid_gpu, float *delta);
// The mish and hard-mish gradient bodies take x rather than the activated value, so these
// launchers receive the pre-activation buffer instead of the output.
void gradient_array_mish_ongpu(int n, float *activation_input_gpu, float *delta);
void gradient_array_hard_mish_ongpu(int n, float *activation_input_gpu, float *delta);
void gradient_array_normalize_channels_ongpu(float *output_gpu, int n, int batch, int channels, int wh_step,
                                             float *delta_gpu);
void gradient_array_normalize_channels_softmax_ongpu(float *output_gpu, int n, int batch, int channels, int wh_step,
                                                     float *delta_gpu);
#endif
