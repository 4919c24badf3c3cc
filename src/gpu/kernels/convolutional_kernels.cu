// Device kernels around the convolution: binarised inputs and weights (the fast weight path sums
// filter magnitudes with atomics), assisted excitation, and half-precision conversion.
#include "gpu/kernels/convolutional_kernels.h"

#include "gpu/kernel_launch.cuh"

#include <cuda_fp16.h>

using namespace device_body;

ELEMENT_KERNEL(binarize_kernel, (float *x, int n, float *binary), n, binary[i] = x[i] > 0 ? 1.f : -1.f)
ELEMENT_KERNEL(binarize_weights_kernel, (float *weights, int n, int size, float *binary), n,
               binarize_filter((int)i, weights, size, binary))
ELEMENT_KERNEL(set_zero_kernel, (float *src, int size), size, src[i] = 0)
ELEMENT_KERNEL(reduce_kernel, (float *weights, size_t total, int size, float *mean_arr), total,
               atomicAdd(&mean_arr[i / size], fabsf(weights[i])))
ELEMENT_KERNEL(binarize_weights_mean_kernel, (float *weights, size_t total, int size, float *binary, float *mean_arr),
               total, binarize_with_mean(i, weights, size, binary, mean_arr))
ELEMENT_KERNEL(calc_avg_activation_kernel, (float *src, float *dst, int size, int channels, int n), n,
               calc_avg_activation((int)i, src, dst, size, channels))
ELEMENT_KERNEL(assisted_activation_kernel, (float alpha, float *output, float *gt, float *a_avg, int size,
                                            int channels, int n),
               n, assisted_activation((int)i, alpha, output, gt, a_avg, size, channels))
ELEMENT_KERNEL(cuda_f32_to_f16, (float *input_f32, size_t size, half *output_f16), size,
               output_f16[i] = __float2half(input_f32[i]))
ELEMENT_KERNEL(cuda_f16_to_f32, (half *input_f16, size_t size, float *output_f32), size,
               output_f32[i] = __half2float(input_f16[i]))

void binarize_gpu(float *x, int n, float *binary) { LAUNCH_2D(binarize_kernel, n, x, n, binary); }

void binarize_weights_gpu(float *weights, int n, int size, float *binary)
{
    LAUNCH_2D(binarize_weights_kernel, n, weights, n, size, binary);
}

void fast_binarize_weights_gpu(float *weights, int n, int size, float *binary, float *mean_arr_gpu)
{
    if (size % 32 != 0) {
        binarize_weights_gpu(weights, n, size, binary);
        return;
    }
    const size_t total = (size_t)n * size;
    LAUNCH_1D(set_zero_kernel, n, mean_arr_gpu, n);
    LAUNCH_1D(reduce_kernel, total, weights, total, size, mean_arr_gpu);
    LAUNCH_1D(binarize_weights_mean_kernel, total, weights, total, size, binary, mean_arr_gpu);
}

void calc_avg_activation_gpu(float *src, float *dst, int size, int channels, int batches)
{
    const int n = size * batches;
    LAUNCH_1D(calc_avg_activation_kernel, n, src, dst, size, channels, n);
}

void assisted_activation_gpu(float alpha, float *output, float *gt_gpu, float *a_avg_gpu, int size, int channels,
                             int batches)
{
    const int n = size * batches;
    LAUNCH_1D(assisted_activation_kernel, n, alpha, output, gt_gpu, a_avg_gpu, size, channels, n);
}

void cuda_convert_f32_to_f16(float *input_f32, size_t size, float *output_f16)
{
    LAUNCH_1D(cuda_f32_to_f16, size, input_f32, size, (half *)output_f16);
}

void cuda_convert_f16_to_f32(float *input_f16, size_t size, float *output_f32)
{
    LAUNCH_1D(cuda_f16_to_f32, size, (half *)input_f16, size, output_f32);
}
