// Device image-to-column transforms and the bit-packing steps of the XNOR convolution: sign
// packing, channel-group repacking, word and bit transposes, and the bit-packed product.
#include "gpu/kernels/im2col_kernels.h"

#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernel_launch.cuh"

using namespace device_body;

ELEMENT_KERNEL(im2col_gpu_kernel, (int n, float *im, int height, int width, int ksize, int pad, int stride, int out_h,
                                   int out_w, float *col),
               n, im2col((int)i, im, height, width, ksize, pad, stride, out_h, out_w, (size_t)out_h * out_w, col))
ELEMENT_KERNEL(im2col_align_gpu_kernel, (int n, float *im, int height, int width, int ksize, int pad, int stride,
                                         int out_h, int out_w, float *col, int bit_align),
               n, im2col((int)i, im, height, width, ksize, pad, stride, out_h, out_w, (size_t)bit_align, col))
ELEMENT_KERNEL(float_to_bit_gpu_kernel, (float *src, unsigned char *dst, size_t size), (size + 7) / 8,
               float_to_bit(i, src, dst, size))
ELEMENT_KERNEL(repack_input_kernel_bin, (int n, float *input, uint32_t *packed, int w, int h, int c), n,
               repack_input_bin((int)i, input, packed, w, h, c))
ELEMENT_KERNEL(transpose_uint32_kernel, (int n, uint32_t *src, uint32_t *dst, int src_h, int src_align, int dst_align),
               n, transpose_uint32((int)i, src, dst, src_h, src_align, dst_align))
ELEMENT_KERNEL(transpose_bin_gpu_kernel_32, (int count, uint32_t *A, uint32_t *B, int n, int lda, int ldb), count,
               transpose_bin((int)i, A, B, n, lda, ldb))
// One thread per output value, then the fused bias, leaky activation and shortcut add of the
// inference path.
ELEMENT_KERNEL(gemm_nn_custom_bin_mean_transposed_tensor_kernel,
               (int M, int N, int K, unsigned char *A, int lda, unsigned char *B, int ldb, float *C, int ldc,
                float *mean_arr, float *bias, int leaky_activation, float *shortcut_in, float *shortcut_out),
               (size_t)M * N, {
                   bin_mean_product((int)i, N, K, A, lda, B, ldb, C, ldc, mean_arr);
                   const size_t c_index = (i / N) * ldc + i % N;
                   float v = C[c_index] + (bias ? bias[i / N] : 0.f);
                   if (leaky_activation) v = leaky(v);
                   C[c_index] = v;
                   if (shortcut_in && shortcut_out) shortcut_out[c_index] = v + shortcut_in[c_index];
               })

void im2col_ongpu(float *im, int channels, int height, int width, int ksize, int stride, int pad, float *data_col)
{
    const int out_h = unfolded_extent(height, ksize, pad, stride), out_w = unfolded_extent(width, ksize, pad, stride);
    const int k = channels * out_h * out_w;
    LAUNCH(im2col_gpu_kernel, dim3(k > 0 ? (k + BLOCK - 1) / BLOCK : 0), BLOCK, k, im, height, width, ksize, pad,
           stride, out_h, out_w, data_col);
}

void im2col_align_ongpu(float *im, int channels, int height, int width, int ksize, int stride, int pad,
                        float *data_col, int bit_align)
{
    const int out_h = unfolded_extent(height, ksize, pad, stride), out_w = unfolded_extent(width, ksize, pad, stride);
    const int k = channels * out_h * out_w;
    LAUNCH(im2col_align_gpu_kernel, dim3(k > 0 ? (k + BLOCK - 1) / BLOCK : 0), BLOCK, k, im, height, width, ksize,
           pad, stride, out_h, out_w, data_col, bit_align);
}

void float_to_bit_gpu(float *src, unsigned char *dst, size_t size)
{
    LAUNCH(float_to_bit_gpu_kernel, grid_1d((size + 7) / 8, 1024), 1024, src, dst, size);
}

void repack_input_gpu_bin(float *input, uint32_t *re_packed_input_bin, int w, int h, int c)
{
    const int n = w * h * (c / 32);
    LAUNCH_1D(repack_input_kernel_bin, n, n, input, re_packed_input_bin, w, h, c);
}

// Every destination word, padding included (rows × aligned columns rounded up to whole blocks).
void transpose_uint32_gpu(uint32_t *src, uint32_t *dst, int src_h, int src_w, int src_align, int dst_align)
{
    const int n = src_w * dst_align;
    LAUNCH_1D(transpose_uint32_kernel, n, n, src, dst, src_h, src_align, dst_align);
}

void transpose_bin_gpu(unsigned char *A, unsigned char *B, const int n, const int m, const int lda, const int ldb,
                       const int block_size)
{
    const int count = m * (ldb / 32);
    LAUNCH(transpose_bin_gpu_kernel_32, grid_1d(count, 256), 256, count, (uint32_t *)A, (uint32_t *)B, n, lda, ldb);
}

void gemm_nn_custom_bin_mean_transposed_gpu(int M, int N, int K, unsigned char *A, int lda, unsigned char *B, int ldb,
                                            float *C, int ldc, float *mean_arr, float *bias, int leaky_activation,
                                            float *shortcut_in_gpu, float *shortcut_out_gpu)
{
    LAUNCH_1D(gemm_nn_custom_bin_mean_transposed_tensor_kernel, (size_t)M * N, M, N, K, A, lda, B, ldb, C, ldc,
              mean_arr, bias, leaky_activation, shortcut_in_gpu, shortcut_out_gpu);
}
