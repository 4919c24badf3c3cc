// Per-element bodies of the device kernels around the convolution: binarisation of inputs and
// weights, assisted excitation, precision conversion; and their launchers (the cuDNN passes build
// on them).
#pragma once
#include "quillon_cuda.h"

#include <math.h>

namespace device_body {

// Filter f: every weight becomes ± the mean magnitude of its filter.
QUILLON_HD inline void binarize_filter(int f, const float *weights, int size, float *binary)
{
    float mean = 0;
    for (int i = 0; i < size; ++i) mean += fabsf(weights[(size_t)f * size + i]);
    mean = mean / size;
    for (int i = 0; i < size; ++i) binary[(size_t)f * size + i] = weights[(size_t)f * size + i] > 0 ? mean : -mean;
}

// Weight i of the fast path, given the summed magnitudes of the filters.
QUILLON_HD inline void binarize_with_mean(size_t i, const float *weights, int size, float *binary, const float *mean)
{
    const float m = mean[i / size] / size;
    binary[i] = weights[i] > 0 ? m : -m;
}

// Position p of image b (index b · size + p): the mean activation over the channels.
QUILLON_HD inline void calc_avg_activation(int index, const float *src, float *dst, int size, int channels)
{
    const int p = index % size, b = index / size;
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += src[((size_t)b * channels + c) * size + p];
    dst[index] = sum / channels;
}

QUILLON_HD inline void assisted_activation(int index, float alpha, float *output, const float *gt,
                                           const float *a_avg, int size, int channels)
{
    const int p = index % size, b = index / size;
    for (int c = 0; c < channels; ++c) output[((size_t)b * channels + c) * size + p] += alpha * gt[index] * a_avg[index];
}

}  // namespace device_body

#ifdef QUILLON_GPU
void binarize_gpu(float *x, int n, float *binary);
void binarize_weights_gpu(float *weights, int n, int size, float *binary);
void fast_binarize_weights_gpu(float *weights, int n, int size, float *binary, float *mean_arr_gpu);
void calc_avg_activation_gpu(float *src, float *dst, int size, int channels, int batches);
void assisted_activation_gpu(float alpha, float *output, float *gt_gpu, float *a_avg_gpu, int size, int channels,
                             int batches);
void cuda_convert_f32_to_f16(float *input_f32, size_t size, float *output_f16);
void cuda_convert_f16_to_f32(float *input_f16, size_t size, float *output_f32);
#endif
