// Device column-to-image fold of the convolution's backward pass: one thread per image value
// gathers the column entries that read it.
#include "gpu/kernels/im2col_kernels.h"

#include "gpu/kernel_launch.cuh"

using namespace device_body;

ELEMENT_KERNEL(col2im_gpu_kernel, (int n, float *col, int height, int width, int ksize, int pad, int stride, int out_h,
                                   int out_w, float *im),
               n, col2im((int)i, col, height, width, ksize, pad, stride, out_h, out_w, im))

void col2im_ongpu(float *data_col, int channels, int height, int width, int ksize, int stride, int pad,
                  float *data_im)
{
    const int out_h = unfolded_extent(height, ksize, pad, stride), out_w = unfolded_extent(width, ksize, pad, stride);
    const int k = channels * height * width;
    LAUNCH(col2im_gpu_kernel, dim3(k > 0 ? (k + BLOCK - 1) / BLOCK : 0), BLOCK, k, data_col, height, width, ksize,
           pad, stride, out_h, out_w, data_im);
}
