// Per-element bodies of the device image-to-column transforms and of the bit-packing steps of the
// XNOR convolution (compiled for the device by src/im2col_kernels.cu and src/col2im_kernels.cu, and
// for the host by the tests that compare them with the CPU transforms), and their launchers.
#pragma once
#include "gpu/quillon_cuda.h"

#include <stdint.h>

#if defined(__CUDA_ARCH__)
#define POPCOUNT32(x) __popc(x)
#else
#define POPCOUNT32(x) __builtin_popcount(x)
#endif

namespace device_body {

QUILLON_HD inline int unfolded_extent(int size, int ksize, int pad, int stride) { return (size + 2 * pad - ksize) / stride + 1; }

// Column entries of one (channel, output row, output column): row (c·ksize + ki)·ksize + kj of a
// matrix whose rows are row_stride apart.
QUILLON_HD inline void im2col(int index, const float *im, int height, int width, int ksize, int pad, int stride,
                              int out_h, int out_w, size_t row_stride, float *col)
{
    const int w_out = index % out_w;
    const int h_out = (index / out_w) % out_h;
    const int c = index / (out_w * out_h);
    for (int ki = 0; ki < ksize; ++ki)
        for (int kj = 0; kj < ksize; ++kj) {
            const int y = h_out * stride - pad + ki;
            const int x = w_out * stride - pad + kj;
            const size_t row = ((size_t)c * ksize + ki) * ksize + kj;
            col[row * row_stride + (size_t)h_out * out_w + w_out] =
                (y >= 0 && y < height && x >= 0 && x < width) ? im[((size_t)c * height + y) * width + x] : 0.f;
        }
}

// Image value index (channel, y, x) gathers every column entry that reads it (added to what is there).
QUILLON_HD inline void col2im(int index, const float *col, int height, int width, int ksize, int pad, int stride,
                              int out_h, int out_w, float *im)
{
    const int x = index % width;
    const int y = (index / width) % height;
    const int c = index / (width * height);
    float sum = 0;
    for (int ki = 0; ki < ksize; ++ki) {
        const int ty = y + pad - ki;
        if (ty < 0 || ty % stride || ty / stride >= out_h) continue;
        for (int kj = 0; kj < ksize; ++kj) {
            const int tx = x + pad - kj;
            if (tx < 0 || tx % stride || tx / stride >= out_w) continue;
            const size_t row = ((size_t)c * ksize + ki) * ksize + kj;
            sum += col[row * out_h * out_w + (size_t)(ty / stride) * out_w + tx / stride];
        }
    }
    im[index] += sum;
}

// Byte k of the packed array: bit b is src[8k + b] > 0 (bits past n are 0).
QUILLON_HD inline void float_to_bit(size_t k, const float *src, unsigned char *dst, size_t n)
{
    unsigned bits = 0;
    for (int b = 0; b < 8 && k * 8 + b < n; ++b) bits |= (unsigned)(src[k * 8 + b] > 0) << b;
    dst[k] = (unsigned char)bits;
}

// Word of position i of channel group chan/32: bit k is the sign of channel chan + k.
QUILLON_HD inline void repack_input_bin(int index, const float *input, uint32_t *packed, int w, int h, int c)
{
    const int plane = w * h;
    const int i = index % plane;
    const int group = index / plane;
    uint32_t word = 0;
    for (int k = 0; k < 32; ++k) word |= (uint32_t)(input[(size_t)(group * 32 + k) * plane + i] > 0) << k;
    packed[(size_t)group * plane + i] = word;
}

// Word (j, i) of the transposed matrix; the words past src_h are 0.
QUILLON_HD inline void transpose_uint32(int index, const uint32_t *src, uint32_t *dst, int src_h, int src_align,
                                        int dst_align)
{
    const int i = index % dst_align;
    const int j = index / dst_align;
    dst[(size_t)j * dst_align + i] = i < src_h ? src[(size_t)i * src_align + j] : 0u;
}

// Word wd of row j of the m × n bit transpose B of A (n × m bits): bit k is A(wd·32 + k, j).
QUILLON_HD inline void transpose_bin(int index, const uint32_t *A, uint32_t *B, int n, int lda, int ldb)
{
    const int b_words = ldb / 32, a_words = lda / 32;
    const int wd = index % b_words;
    const int j = index / b_words;
    uint32_t word = 0;
    for (int k = 0; k < 32; ++k) {
        const int row = wd * 32 + k;
        if (row < n) word |= ((A[(size_t)row * a_words + j / 32] >> (j % 32)) & 1u) << k;
    }
    B[(size_t)j * b_words + wd] = word;
}

// C(i, j) = (2 · equal bits of A row i and B row j over K bits − K) · mean_arr[i].
QUILLON_HD inline void bin_mean_product(int index, int N, int K, const unsigned char *A, int lda,
                                        const unsigned char *B, int ldb, float *C, int ldc, const float *mean_arr)
{
    const int i = index / N, j = index % N;
    const uint32_t *a = (const uint32_t *)(A + (size_t)i * lda / 8);
    const uint32_t *b = (const uint32_t *)(B + (size_t)j * ldb / 8);
    int equal = 0;
    for (int k = 0; k < K; k += 32) {
        const int bits = K - k < 32 ? K - k : 32;
        const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
        equal += POPCOUNT32(~(a[k / 32] ^ b[k / 32]) & mask);
    }
    C[(size_t)i * ldc + j] = (2.f * equal - K) * mean_arr[i];
}

}  // namespace device_body

#ifdef QUILLON_GPU
void im2col_ongpu(float *im, int channels, int height, int width, int ksize, int stride, int pad, float *data_col);
void im2col_align_ongpu(float *im, int channels, int height, int width, int ksize, int stride, int pad,
                        float *data_col, int bit_align);
void col2im_ongpu(float *data_col, int channels, int height, int width, int ksize, int stride, int pad,
                  float *data_im);
void float_to_bit_gpu(float *src, unsigned char *dst, size_t size);
void repack_input_gpu_bin(float *input, uint32_t *re_packed_input_bin, int w, int h, int c);
void transpose_uint32_gpu(uint32_t *src, uint32_t *dst, int src_h, int src_w, int src_align, int dst_align);
void transpose_bin_gpu(unsigned char *A, unsigned char *B, const int n, const int m, const int lda, const int ldb,
                       const int block_size);
void gemm_nn_custom_bin_mean_transposed_gpu(int M, int N, int K, unsigned char *A, int lda, unsigned char *B, int ldb,
                                            float *C, int ldc, float *mean_arr, float *bias, int leaky_activation,
                                            float *shortcut_in_gpu, float *shortcut_out_gpu);
#endif
