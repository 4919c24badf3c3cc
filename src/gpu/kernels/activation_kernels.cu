// Device activation kernels: a specialised kernel for the common kinds, the general one with the
// kind as argument, the kinds that keep an extra buffer, and the channel-normalising kinds (one
// thread per position).
#include "gpu/kernels/activation_kernels.h"

#include "gpu/kernel_launch.cuh"

using namespace device_body;

#define ACTIVATE_KERNEL(name, fn) ELEMENT_KERNEL(name, (float *x, int n), n, x[i] = fn(x[i]))
ACTIVATE_KERNEL(activate_array_logistic_kernel, logistic)
ACTIVATE_KERNEL(activate_array_tanh_kernel, tanh_exp)
ACTIVATE_KERNEL(activate_array_hardtan_kernel, hardtan)
ACTIVATE_KERNEL(activate_array_relu_kernel, relu)
ACTIVATE_KERNEL(activate_array_relu6_kernel, relu6)
ACTIVATE_KERNEL(activate_array_selu_kernel, selu)
ACTIVATE_KERNEL(activate_array_gelu_kernel, gelu)
ACTIVATE_KERNEL(activate_array_leaky_kernel, leaky)
ELEMENT_KERNEL(activate_array_kernel, (float *x, int n, ACTIVATION a), n, x[i] = activate(x[i], a))

#define GRADIENT_KERNEL(name, fn) ELEMENT_KERNEL(name, (float *x, int n, float *delta), n, delta[i] *= fn(x[i]))
GRADIENT_KERNEL(gradient_array_leaky_kernel, leaky_gradient)
GRADIENT_KERNEL(gradient_array_revleaky_kernel, leaky_gradient)
GRADIENT_KERNEL(gradient_array_logistic_kernel, logistic_gradient)
GRADIENT_KERNEL(gradient_array_tanh_kernel, tanh_gradient)
GRADIENT_KERNEL(gradient_array_hardtan_kernel, hardtan_gradient)
GRADIENT_KERNEL(gradient_array_relu_kernel, relu_gradient)
GRADIENT_KERNEL(gradient_array_relu6_kernel, relu6_gradient)
GRADIENT_KERNEL(gradient_array_selu_kernel, selu_gradient)
GRADIENT_KERNEL(gradient_array_gelu_kernel, gelu_gradient)
ELEMENT_KERNEL(gradient_array_kernel, (float *x, int n, ACTIVATION a, float *delta), n, delta[i] *= gradient(x[i], a))

ELEMENT_KERNEL(activate_array_swish_kernel, (float *x, int n, float *sigmoid, float *out), n,
               (sigmoid[i] = logistic(x[i]), out[i] = x[i] * sigmoid[i]))
ELEMENT_KERNEL(activate_array_mish_kernel, (float *x, int n, float *input, float *out), n,
               (input[i] = x[i], out[i] = mish(input[i])))
ELEMENT_KERNEL(activate_array_hard_mish_kernel, (float *x, int n, float *input, float *out), n,
               (input[i] = x[i], out[i] = hard_mish(input[i])))
ELEMENT_KERNEL(gradient_array_swish_kernel, (float *x, int n, float *sigmoid, float *delta), n,
               delta[i] *= x[i] + sigmoid[i] * (1 - x[i]))
ELEMENT_KERNEL(gradient_array_mish_kernel, (int n, float *input, float *delta), n, delta[i] *= mish_gradient(input[i]))
ELEMENT_KERNEL(gradient_array_hard_mish_kernel, (int n, float *input, float *delta), n,
               delta[i] *= hard_mish_gradient(input[i]))

ELEMENT_KERNEL(activate_array_normalize_channels_kernel, (float *x, int positions, int channels, int wh_step, float *out),
               positions, normalize_channels((int)i, x, channels, wh_step, out))
ELEMENT_KERNEL(activate_array_normalize_channels_softmax_kernel,
               (float *x, int positions, int channels, int wh_step, float *out, int use_max_val), positions,
               normalize_channels_softmax((int)i, x, channels, wh_step, out, use_max_val))
ELEMENT_KERNEL(gradient_array_normalize_channels_kernel,
               (float *x, int positions, int channels, int wh_step, float *delta), positions,
               normalize_channels_gradient((int)i, x, channels, wh_step, delta, true))
ELEMENT_KERNEL(gradient_array_normalize_channels_softmax_kernel,
               (float *x, int positions, int channels, int wh_step, float *delta), positions,
               normalize_channels_gradient((int)i, x, channels, wh_step, delta, false))

void activate_array_ongpu(float *x, int n, ACTIVATION a)
{
    switch (a) {
    case LINEAR: return;
    case LEAKY: LAUNCH_1D(activate_array_leaky_kernel, n, x, n); return;
    case LOGISTIC: LAUNCH_1D(activate_array_logistic_kernel, n, x, n); return;
    case TANH: LAUNCH_1D(activate_array_tanh_kernel, n, x, n); return;
    case HARDTAN: LAUNCH_1D(activate_array_hardtan_kernel, n, x, n); return;
    case RELU: LAUNCH_1D(activate_array_relu_kernel, n, x, n); return;
    case RELU6: LAUNCH_1D(activate_array_relu6_kernel, n, x, n); return;
    case SELU: LAUNCH_1D(activate_array_selu_kernel, n, x, n); return;
    case GELU: LAUNCH_1D(activate_array_gelu_kernel, n, x, n); return;
    default: LAUNCH_2D(activate_array_kernel, n, x, n, a);
    }
}

void gradient_array_ongpu(float *x, int n, ACTIVATION a, float *delta)
{
    switch (a) {
    case LINEAR: return;
    case LEAKY: LAUNCH_1D(gradient_array_leaky_kernel, n, x, n, delta); return;
    case REVLEAKY: LAUNCH_1D(gradient_array_revleaky_kernel, n, x, n, delta); return;
    case LOGISTIC: LAUNCH_1D(gradient_array_logistic_kernel, n, x, n, delta); return;
    case TANH: LAUNCH_1D(gradient_array_tanh_kernel, n, x, n, delta); return;
    case HARDTAN: LAUNCH_1D(gradient_array_hardtan_kernel, n, x, n, delta); return;
    case RELU: LAUNCH_1D(gradient_array_relu_kernel, n, x, n, delta); return;
    case RELU6: LAUNCH_1D(gradient_array_relu6_kernel, n, x, n, delta); return;
    case SELU: LAUNCH_1D(gradient_array_selu_kernel, n, x, n, delta); return;
    case GELU: LAUNCH_1D(gradient_array_gelu_kernel, n, x, n, delta); return;
    default: LAUNCH_2D(gradient_array_kernel, n, x, n, a, delta);
    }
}

void activate_array_swish_ongpu(float *x, int n, float *output_sigmoid_gpu, float *output_gpu)
{
    LAUNCH_2D(activate_array_swish_kernel, n, x, n, output_sigmoid_gpu, output_gpu);
}

void activate_array_mish_ongpu(float *x, int n, float *activation_input_gpu, float *output_gpu)
{
    LAUNCH_2D(activate_array_mish_kernel, n, x, n, activation_input_gpu, output_gpu);
}

void activate_array_hard_mish_ongpu(float *x, int n, float *activation_input_gpu, float *output_gpu)
{
    LAUNCH_2D(activate_array_hard_mish_kernel, n, x, n, activation_input_gpu, output_gpu);
}

void gradient_array_swish_ongpu(float *x, int n, float *sigmoid_gpu, float *delta)
{
    LAUNCH_2D(gradient_array_swish_kernel, n, x, n, sigmoid_gpu, delta);
}

void gradient_array_mish_ongpu(int n, float *activation_input_gpu, float *delta)
{
    LAUNCH_2D(gradient_array_mish_kernel, n, n, activation_input_gpu, delta);
}

void gradient_array_hard_mish_ongpu(int n, float *activation_input_gpu, float *delta)
{
    LAUNCH_2D(gradient_array_hard_mish_kernel, n, n, activation_input_gpu, delta);
}

// n counts every value; each thread handles the channels of one position.
void activate_array_normalize_channels_ongpu(float *x, int n, int batch, int channels, int wh_step, float *output_gpu)
{
    const int positions = n / channels;
    LAUNCH_1D(activate_array_normalize_channels_kernel, positions, x, positions, channels, wh_step, output_gpu);
}

void activate_array_normalize_channels_softmax_ongpu(float *x, int n, int batch, int channels, int wh_step,
                                                     float *output_gpu, int use_max_val)
{
    const int positions = n / channels;
    LAUNCH_1D(activate_array_normalize_channels_softmax_kernel, positions, x, positions, channels, wh_step, output_gpu,
              use_max_val);
}

void gradient_array_normalize_channels_ongpu(float *output_gpu, int n, int batch, int channels, int wh_step,
                                             float *delta_gpu)
{
    const int positions = n / channels;
    LAUNCH_1D(gradient_array_normalize_channels_kernel, positions, output_gpu, positions, channels, wh_step, delta_gpu);
}

void gradient_array_normalize_channels_softmax_ongpu(float *output_gpu, int n, int batch, int channels, int wh_step,
                                                     float *delta_gpu)
{
    const int positions = n / channels;
    LAUNCH_1D(gradient_array_normalize_channels_softmax_kernel, positions, output_gpu, positions, channels, wh_step,
              delta_gpu);
}
