// Device vector kernels: level-1 routines, bias and normalisation steps, per-channel reductions,
// shortcut sums, losses, softmax, resampling, the routing layers' products, weight deformation
// and the small fused steps of the recurrent layers.
#include "gpu/kernels/blas_kernels.h"

#include "gpu/kernel_launch.cuh"
#include "base/utils.h"

#include <cstdio>
#include <cstdlib>

using namespace device_body;

// ---------------------------------------------------------------- level-1 routines

ELEMENT_KERNEL(axpy_kernel, (int N, float ALPHA, float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY), N,
               Y[OFFY + i * INCY] += ALPHA * X[OFFX + i * INCX])
ELEMENT_KERNEL(copy_kernel, (int N, float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY), N,
               Y[OFFY + i * INCY] = X[OFFX + i * INCX])
ELEMENT_KERNEL(simple_copy_kernel, (int size, float *src, float *dst), size, dst[i] = src[i])
ELEMENT_KERNEL(scal_kernel, (int N, float ALPHA, float *X, int INCX), N, X[i * INCX] *= ALPHA)
ELEMENT_KERNEL(scal_add_kernel, (int N, float ALPHA, float BETA, float *X, int INCX), N,
               X[i * INCX] = X[i * INCX] * ALPHA + BETA)
ELEMENT_KERNEL(fill_kernel, (int N, float ALPHA, float *X, int INCX), N, X[i * INCX] = ALPHA)
ELEMENT_KERNEL(const_kernel, (int N, float ALPHA, float *X, int INCX), N, X[i * INCX] = ALPHA)
ELEMENT_KERNEL(constrain_kernel, (int N, float ALPHA, float *X, int INCX), N,
               X[i * INCX] = fminf(ALPHA, fmaxf(-ALPHA, X[i * INCX])))
ELEMENT_KERNEL(constrain_min_max_kernel, (int N, float MIN, float MAX, float *X, int INCX), N,
               X[i * INCX] = fminf(MAX, fmaxf(MIN, X[i * INCX])))
ELEMENT_KERNEL(supp_kernel, (int N, float ALPHA, float *X, int INCX), N,
               if (X[i * INCX] * X[i * INCX] < ALPHA * ALPHA) X[i * INCX] = 0)
ELEMENT_KERNEL(pow_kernel, (int N, float ALPHA, float *X, int INCX, float *Y, int INCY), N,
               Y[i * INCY] = powf(X[i * INCX], ALPHA))
ELEMENT_KERNEL(mul_kernel, (int N, float *X, int INCX, float *Y, int INCY), N, Y[i * INCY] *= X[i * INCX])
ELEMENT_KERNEL(mask_kernel, (int n, float *x, float mask_num, float *mask), n, if (mask[i] == mask_num) x[i] = mask_num)
ELEMENT_KERNEL(mask_kernel_new_api, (int n, float *x, float mask_num, float *mask, float val), n,
               if (mask[i] == mask_num) x[i] = val)
ELEMENT_KERNEL(adam_kernel, (int N, float *x, float *m, float *v, float B1, float B2, float rate, float eps, int t), N,
               x[i] = adam_step(x[i], m[i], v[i], B1, B2, rate, eps, t))

void axpy_ongpu(int N, float ALPHA, float *X, int INCX, float *Y, int INCY)
{
    axpy_ongpu_offset(N, ALPHA, X, 0, INCX, Y, 0, INCY);
}

void axpy_ongpu_offset(int N, float ALPHA, float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY)
{
    LAUNCH_2D(axpy_kernel, N, N, ALPHA, X, OFFX, INCX, Y, OFFY, INCY);
}

void copy_ongpu(int N, float *X, int INCX, float *Y, int INCY) { copy_ongpu_offset(N, X, 0, INCX, Y, 0, INCY); }

void copy_ongpu_offset(int N, float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY)
{
    LAUNCH_2D(copy_kernel, N, N, X, OFFX, INCX, Y, OFFY, INCY);
}

void simple_copy_ongpu(int size, float *src, float *dst)
{
    LAUNCH(simple_copy_kernel, dim3(size > 0 ? size / BLOCK + 1 : 0), BLOCK, size, src, dst);
}

void memcpy_ongpu(void *dst, void *src, int size_bytes)
{
    CHECK_CUDA(cudaMemcpyAsync(dst, src, size_bytes, cudaMemcpyDefault, get_cuda_stream()));
}

void scal_ongpu(int N, float ALPHA, float *X, int INCX) { LAUNCH_2D(scal_kernel, N, N, ALPHA, X, INCX); }
void scal_add_ongpu(int N, float ALPHA, float BETA, float *X, int INCX)
{
    LAUNCH_2D(scal_add_kernel, N, N, ALPHA, BETA, X, INCX);
}
void fill_ongpu(int N, float ALPHA, float *X, int INCX) { LAUNCH_1D(fill_kernel, N, N, ALPHA, X, INCX); }
void const_ongpu(int N, float ALPHA, float *X, int INCX) { LAUNCH_2D(const_kernel, N, N, ALPHA, X, INCX); }
void constrain_ongpu(int N, float ALPHA, float *X, int INCX) { LAUNCH_2D(constrain_kernel, N, N, ALPHA, X, INCX); }
void constrain_min_max_ongpu(int N, float MIN, float MAX, float *X, int INCX)
{
    LAUNCH_2D(constrain_min_max_kernel, N, N, MIN, MAX, X, INCX);
}
void supp_ongpu(int N, float ALPHA, float *X, int INCX) { LAUNCH_2D(supp_kernel, N, N, ALPHA, X, INCX); }
void pow_ongpu(int N, float ALPHA, float *X, int INCX, float *Y, int INCY)
{
    LAUNCH_2D(pow_kernel, N, N, ALPHA, X, INCX, Y, INCY);
}
void mul_ongpu(int N, float *X, int INCX, float *Y, int INCY) { LAUNCH_2D(mul_kernel, N, N, X, INCX, Y, INCY); }
void mask_ongpu(int N, float *X, float mask_num, float *mask) { LAUNCH_2D(mask_kernel, N, N, X, mask_num, mask); }
void mask_gpu_new_api(int N, float *X, float mask_num, float *mask, float val)
{
    LAUNCH_2D(mask_kernel_new_api, N, N, X, mask_num, mask, val);
}
void adam_gpu(int n, float *x, float *m, float *v, float B1, float B2, float rate, float eps, int t)
{
    LAUNCH_2D(adam_kernel, n, n, x, m, v, B1, B2, rate, eps, t);
}

// Decay into the gradient, the two moments, the bias-corrected step, and the gradient cleared.
void adam_update_gpu(float *w, float *d, float *m, float *v, float B1, float B2, float eps, float decay, float rate,
                     int n, int batch, int t)
{
    scal_ongpu(n, B1, m, 1);
    scal_ongpu(n, B2, v, 1);
    axpy_ongpu(n, -decay * batch, w, 1, d, 1);
    axpy_ongpu(n, 1 - B1, d, 1, m, 1);
    mul_ongpu(n, d, 1, d, 1);
    axpy_ongpu(n, 1 - B2, d, 1, v, 1);
    adam_gpu(n, w, m, v, B1, B2, rate, eps, t);
    fill_ongpu(n, 0, d, 1);
}

// ---------------------------------------------------------------- bias, normalisation, statistics

ELEMENT_KERNEL(add_bias_kernel, (float *output, float *biases, int filters, int size, size_t total), total,
               output[i] += biases[(i / size) % filters])
ELEMENT_KERNEL(scale_bias_kernel, (float *output, float *scales, int filters, int size, size_t total), total,
               output[i] *= scales[(i / size) % filters])
ELEMENT_KERNEL(normalize_kernel, (size_t N, float *x, float *mean, float *variance, int filters, int spatial), N,
               x[i] = (x[i] - mean[(i / spatial) % filters]) / sqrtf(variance[(i / spatial) % filters] + .00001f))
ELEMENT_KERNEL(normalize_scale_bias_kernel,
               (size_t N, float *x, float *mean, float *variance, float *scales, float *biases, int filters,
                int spatial, int inverse_variance, float epsilon),
               N, normalize_scale_bias(i, x, mean, variance, scales, biases, filters, spatial, inverse_variance, epsilon))
ELEMENT_KERNEL(inverse_variance_kernel, (int size, float *src, float *dst, float epsilon), size,
               dst[i] = 1.f / sqrtf(src[i] + epsilon))
ELEMENT_KERNEL(mean_array_kernel, (float *src, int size, float alpha, float *avg), size,
               avg[i] = avg[i] * (1 - alpha) + src[i] * alpha)
ELEMENT_KERNEL(fix_nan_and_inf_kernel, (float *input, size_t size), size, input[i] = fixed_non_finite(input[i], i))
ELEMENT_KERNEL(reset_nan_and_inf_kernel, (float *input, size_t size), size,
               if (!isfinite(input[i])) input[i] = 0)
ELEMENT_KERNEL(replace_non_finite_kernel, (float *input, size_t size), size,
               input[i] = inverse_index_if_non_finite(input[i], i))

// A block-wide sum of one value per thread (blockDim.x = BLOCK).
__device__ float block_sum(float v)
{
    __shared__ float part[BLOCK];
    part[threadIdx.x] = v;
    __syncthreads();
    for (int s = BLOCK / 2; s > 0; s /= 2) {
        if ((int)threadIdx.x < s) part[threadIdx.x] += part[threadIdx.x + s];
        __syncthreads();
    }
    return part[0];
}

// One block per channel: its threads stride over the batch × spatial values of the channel.
__global__ void backward_bias_kernel(float *bias_updates, float *delta, int batch, int n, int size)
{
    const int f = blockIdx.x;
    float sum = 0;
    for (int k = threadIdx.x; k < batch * size; k += blockDim.x)
        sum += delta[((size_t)(k / size) * n + f) * size + k % size];
    sum = block_sum(sum);
    if (threadIdx.x == 0) bias_updates[f] += sum;
}

__global__ void fast_mean_kernel(float *x, int batch, int filters, int spatial, float *mean)
{
    const int f = blockIdx.x;
    float sum = 0;
    for (int k = threadIdx.x; k < batch * spatial; k += blockDim.x)
        sum += x[((size_t)(k / spatial) * filters + f) * spatial + k % spatial];
    sum = block_sum(sum);
    if (threadIdx.x == 0) mean[f] = sum / (batch * spatial);
}

// The second moment of each channel, and the variance it gives with the channel mean.
__global__ void fast_v_cbn_kernel(float *x, float *mean, int batch, int filters, int spatial, float *v_avg,
                                  float *variance)
{
    const int f = blockIdx.x;
    float sum = 0;
    for (int k = threadIdx.x; k < batch * spatial; k += blockDim.x) {
        const float v = x[((size_t)(k / spatial) * filters + f) * spatial + k % spatial];
        sum += v * v;
    }
    sum = block_sum(sum);
    if (threadIdx.x == 0) {
        v_avg[f] = sum / (batch * spatial);
        variance[f] = fmaxf(v_avg[f] - mean[f] * mean[f], 0.f);
    }
}

void add_bias_gpu(float *output, float *biases, int batch, int n, int size)
{
    const size_t total = (size_t)batch * n * size;
    LAUNCH_1D(add_bias_kernel, total, output, biases, n, size, total);
}

void scale_bias_gpu(float *output, float *scales, int batch, int n, int size)
{
    const size_t total = (size_t)batch * n * size;
    LAUNCH_1D(scale_bias_kernel, total, output, scales, n, size, total);
}

void backward_bias_gpu(float *bias_updates, float *delta, int batch, int n, int size)
{
    LAUNCH(backward_bias_kernel, dim3(n), BLOCK, bias_updates, delta, batch, n, size);
}

void normalize_gpu(float *x, float *mean, float *variance, int batch, int filters, int spatial)
{
    const size_t N = (size_t)batch * filters * spatial;
    LAUNCH_1D(normalize_kernel, N, N, x, mean, variance, filters, spatial);
}

void normalize_scale_bias_gpu(float *x, float *mean, float *variance, float *scales, float *biases, int batch,
                              int filters, int spatial, int inverse_variance, float epsilon)
{
    const size_t N = (size_t)batch * filters * spatial;
    LAUNCH_1D(normalize_scale_bias_kernel, N, N, x, mean, variance, scales, biases, filters, spatial, inverse_variance,
              epsilon);
}

void fast_mean_gpu(float *x, int batch, int filters, int spatial, float *mean)
{
    LAUNCH(fast_mean_kernel, dim3(filters), BLOCK, x, batch, filters, spatial, mean);
}

void fast_v_cbn_gpu(float *x, float *mean, int batch, int filters, int spatial, float *v_avg, float *variance)
{
    LAUNCH(fast_v_cbn_kernel, dim3(filters), BLOCK, x, mean, batch, filters, spatial, v_avg, variance);
}

void inverse_variance_ongpu(int size, float *src, float *dst, float epsilon)
{
    LAUNCH(inverse_variance_kernel, dim3(size > 0 ? size / BLOCK + 1 : 0), BLOCK, size, src, dst, epsilon);
}

void mean_array_gpu(float *src, int size, float alpha, float *avg)
{
    LAUNCH_1D(mean_array_kernel, size, src, size, alpha, avg);
}

void fix_nan_and_inf(float *input, size_t size) { LAUNCH_1D(fix_nan_and_inf_kernel, size, input, size); }
void reset_nan_and_inf(float *input, size_t size) { LAUNCH_1D(reset_nan_and_inf_kernel, size, input, size); }
void replace_non_finite_gpu(float *input, size_t size) { LAUNCH_1D(replace_non_finite_kernel, size, input, size); }

// ---------------------------------------------------------------- shortcut sums

ELEMENT_KERNEL(shortcut_singlelayer_simple_kernel,
               (size_t size, int src_outputs, int add_outputs, float *in, float *add, float *out), size,
               out[i] = in[i] + ((int)(i % src_outputs) < add_outputs
                                     ? add[(i / src_outputs) * add_outputs + i % src_outputs]
                                     : 0.f))
ELEMENT_KERNEL(shortcut_multilayer_kernel,
               (size_t size, int src_outputs, int n, int *outputs_of_layers, float **layers_output, float *out,
                float *in, float *weights, int nweights, WEIGHTS_NORMALIZATION_T mode),
               size,
               shortcut_multilayer((int)i, src_outputs, n, outputs_of_layers, layers_output, out, in, weights,
                                   nweights, mode))
ELEMENT_KERNEL(backward_shortcut_multilayer_kernel,
               (size_t size, int src_outputs, int n, int *outputs_of_layers, float **layers_delta, float *delta_out,
                float *delta_in, float *weights, float *weight_updates, int nweights, float *in,
                float **layers_output, WEIGHTS_NORMALIZATION_T mode),
               size,
               backward_shortcut_multilayer((int)i, src_outputs, n, outputs_of_layers, layers_delta, delta_out,
                                            delta_in, weights, weight_updates, nweights, in, layers_output, mode))

void shortcut_multilayer_gpu(int src_outputs, int batch, int n, int *outputs_of_layers_gpu, float **layers_output_gpu,
                             float *out, float *in, float *weights_gpu, int nweights,
                             WEIGHTS_NORMALIZATION_T weights_normalization)
{
    const size_t size = (size_t)src_outputs * batch;
    if (n == 1 && nweights == 0) {
        // The one added layer's size and output are read on the host side of the call, on the work
        // stream: the tables may just have been copied there and not have arrived yet.
        int add_outputs = 0;
        float *add = nullptr;
        const cudaStream_t stream = get_cuda_stream();
        CHECK_CUDA(cudaMemcpyAsync(&add_outputs, outputs_of_layers_gpu, sizeof(int), cudaMemcpyDefault, stream));
        CHECK_CUDA(cudaMemcpyAsync(&add, layers_output_gpu, sizeof(float *), cudaMemcpyDefault, stream));
        CHECK_CUDA(cudaStreamSynchronize(stream));
        LAUNCH_2D(shortcut_singlelayer_simple_kernel, size, size, src_outputs, add_outputs, in, add, out);
        return;
    }
    LAUNCH_2D(shortcut_multilayer_kernel, size, size, src_outputs, n, outputs_of_layers_gpu, layers_output_gpu, out,
              in, weights_gpu, nweights, weights_normalization);
}

void backward_shortcut_multilayer_gpu(int src_outputs, int batch, int n, int *outputs_of_layers_gpu,
                                      float **layers_delta_gpu, float *delta_out, float *delta_in, float *weights_gpu,
                                      float *weight_updates_gpu, int nweights, float *in, float **layers_output_gpu,
                                      WEIGHTS_NORMALIZATION_T weights_normalization)
{
    const size_t size = (size_t)src_outputs * batch;
    LAUNCH_2D(backward_shortcut_multilayer_kernel, size, size, src_outputs, n, outputs_of_layers_gpu, layers_delta_gpu,
              delta_out, delta_in, weights_gpu, weight_updates_gpu, nweights, in, layers_output_gpu,
              weights_normalization);
}

// ---------------------------------------------------------------- losses and softmax

ELEMENT_KERNEL(smooth_l1_kernel, (int n, float *pred, float *truth, float *delta, float *error), n, {
    const float diff = truth[i] - pred[i];
    const float abs_val = fabsf(diff);
    error[i] = abs_val < 1 ? diff * diff : 2 * abs_val - 1;
    delta[i] = abs_val < 1 ? diff : (diff > 0 ? 1.f : -1.f);
})
ELEMENT_KERNEL(l2_kernel, (int n, float *pred, float *truth, float *delta, float *error), n, {
    const float diff = truth[i] - pred[i];
    error[i] = diff * diff;
    delta[i] = diff;
})
ELEMENT_KERNEL(softmax_x_ent_kernel, (int n, float *pred, float *truth, float *delta, float *error), n, {
    error[i] = truth[i] ? -logf(pred[i]) : 0;
    delta[i] = truth[i] - pred[i];
})
ELEMENT_KERNEL(softmax_kernel, (int n, int offset, int batch, float *input, float temp, float *output), batch,
               softmax_run(input + i * offset, n, temp, 1, output + i * offset))
ELEMENT_KERNEL(softmax_kernel_new_api,
               (float *input, int n, int batch, int batch_offset, int groups, int group_offset, int stride, float temp,
                float *output),
               batch * groups, softmax_new_api((int)i, input, n, groups, batch_offset, group_offset, stride, temp, output))
ELEMENT_KERNEL(softmax_tree_kernel,
               (float *input, int spatial, int batch, int stride, float temp, float *output, int groups,
                int *group_size, int *group_offset),
               spatial * batch * groups,
               softmax_tree((int)i, input, spatial, batch, stride, temp, output, groups, group_size, group_offset))

void smooth_l1_gpu(int n, float *pred, float *truth, float *delta, float *error)
{
    LAUNCH_2D(smooth_l1_kernel, n, n, pred, truth, delta, error);
}
void l2_gpu(int n, float *pred, float *truth, float *delta, float *error)
{
    LAUNCH_2D(l2_kernel, n, n, pred, truth, delta, error);
}
void softmax_x_ent_gpu(int n, float *pred, float *truth, float *delta, float *error)
{
    LAUNCH_2D(softmax_x_ent_kernel, n, n, pred, truth, delta, error);
}

// groups runs of n values, offset apart.
void softmax_gpu(float *input, int n, int offset, int groups, float temp, float *output)
{
    LAUNCH_2D(softmax_kernel, groups, n, offset, groups, input, temp, output);
}

void softmax_gpu_new_api(float *input, int n, int batch, int batch_offset, int groups, int group_offset, int stride,
                         float temp, float *output)
{
    LAUNCH_2D(softmax_kernel_new_api, (size_t)batch * groups, input, n, batch, batch_offset, groups, group_offset,
              stride, temp, output);
}

void softmax_tree_gpu(float *input, int spatial, int batch, int stride, float temp, float *output, tree hier)
{
    int *group_size = cuda_make_int_array_new_api(hier.group_size, hier.groups);
    int *group_offset = cuda_make_int_array_new_api(hier.group_offset, hier.groups);
    softmax_tree_groups_gpu(input, spatial, batch, stride, temp, output, hier.groups, group_size, group_offset);
    cuda_free(group_size);
    cuda_free(group_offset);
}

void softmax_tree_groups_gpu(float *input, int spatial, int batch, int stride, float temp, float *output, int groups,
                             int *group_size_gpu, int *group_offset_gpu)
{
    LAUNCH_2D(softmax_tree_kernel, (size_t)spatial * batch * groups, input, spatial, batch, stride, temp, output, groups,
              group_size_gpu, group_offset_gpu);
}

// ---------------------------------------------------------------- resampling and layout

ELEMENT_KERNEL(reorg_kernel, (size_t N, float *x, int w, int h, int c, int stride, int forward, float *out), N,
               reorg(i, x, w, h, c, stride, forward, out))
ELEMENT_KERNEL(flatten_kernel, (size_t N, float *x, int spatial, int layers, int forward, float *out), N,
               flatten(i, x, spatial, layers, forward, out))
ELEMENT_KERNEL(upsample_kernel, (size_t N, float *in, int w, int h, int c, int stride, int forward, float scale,
                                 float *out),
               N, upsample(i, in, w, h, c, stride, forward, scale, out))
ELEMENT_KERNEL(downsample_kernel,
               (size_t N, float *in, int w, int h, int out_w, int out_h, int stride, float scale, float *out), N,
               downsample(i, in, w, h, out_w, out_h, stride, scale, out))
ELEMENT_KERNEL(backward_downsample_kernel,
               (size_t N, float *delta_in, int w, int h, int out_w, int out_h, int stride, float scale,
                float *delta_out),
               N, backward_downsample(i, delta_in, w, h, out_w, out_h, stride, scale, delta_out))

void reorg_ongpu(float *x, int w, int h, int c, int batch, int stride, int forward, float *out)
{
    const size_t N = (size_t)w * h * c * batch;
    LAUNCH_2D(reorg_kernel, N, N, x, w, h, c, stride, forward, out);
}

void flatten_ongpu(float *x, int spatial, int layers, int batch, int forward, float *out)
{
    const size_t N = (size_t)spatial * layers * batch;
    LAUNCH_2D(flatten_kernel, N, N, x, spatial, layers, forward, out);
}

void upsample_gpu(float *in, int w, int h, int c, int batch, int stride, int forward, float scale, float *out)
{
    const size_t N = (size_t)w * h * c * batch * stride * stride;
    LAUNCH_2D(upsample_kernel, N, N, in, w, h, c, stride, forward, scale, out);
}

void downsample_gpu(float *in, int w, int h, int c, int batch, int stride, float scale, float *out)
{
    const int out_w = w / stride, out_h = h / stride;
    const size_t N = (size_t)out_w * out_h * c * batch;
    LAUNCH_2D(downsample_kernel, N, N, in, w, h, out_w, out_h, stride, scale, out);
}

void backward_downsample_gpu(float *delta_in, int w, int h, int c, int batch, int stride, float scale,
                             float *delta_out)
{
    const size_t N = (size_t)w * h * c * batch;
    LAUNCH_2D(backward_downsample_kernel, N, N, delta_in, w, h, w / stride, h / stride, stride, scale, delta_out);
}

// ---------------------------------------------------------------- routing products and mixes

ELEMENT_KERNEL(weighted_sum_kernel, (int n, float *a, float *b, float *s, float *c), n,
               c[i] = s[i] * a[i] + (1 - s[i]) * (b ? b[i] : 0))
ELEMENT_KERNEL(weighted_delta_kernel, (int n, float *a, float *b, float *s, float *da, float *db, float *ds, float *dc),
               n, {
                   if (da) da[i] += dc[i] * s[i];
                   if (db) db[i] += dc[i] * (1 - s[i]);
                   ds[i] += dc[i] * (a[i] - (b ? b[i] : 0));
               })
ELEMENT_KERNEL(mult_add_into_kernel, (int n, float *a, float *b, float *c), n, c[i] += a[i] * b[i])
ELEMENT_KERNEL(scale_channels_kernel,
               (int size, int channel_size, int batch_size, int scale_wh, float *in_w_h_c, float *scales_c, float *out),
               size, out[i] = in_w_h_c[i] * scales_c[scale_channels_factor((int)i, channel_size, batch_size, scale_wh)])
ELEMENT_KERNEL(backward_scale_channels_kernel,
               (int size, int channel_size, int batch_size, int scale_wh, float *delta, float *input, float *from_output,
                float *state_delta, float *from_delta),
               size,
               backward_scale_channels((int)i, delta, channel_size, batch_size, scale_wh, input, from_output,
                                       state_delta, from_delta))
ELEMENT_KERNEL(sam_kernel, (int size, float *in_w_h_c, float *scales_c, float *out), size,
               out[i] = in_w_h_c[i] * scales_c[i])
ELEMENT_KERNEL(backward_sam_kernel, (int size, float *delta, float *input, float *from_output, float *state_delta,
                                     float *from_delta),
               size, {
                   if (state_delta) state_delta[i] += delta[i] * from_output[i];
                   if (from_delta) from_delta[i] = input[i] * delta[i];
               })
ELEMENT_KERNEL(forward_implicit_kernel, (size_t size, int nweights, float *weights, float *output), size,
               output[i] = weights[i % nweights])
// One thread per weight sums its gradient over the batch: no two threads write one value.
ELEMENT_KERNEL(backward_implicit_kernel, (int nweights, int batch, float *weight_updates, float *delta), nweights, {
    float sum = 0;
    for (int b = 0; b < batch; ++b) sum += delta[(size_t)b * nweights + i];
    weight_updates[i] += sum;
})

void weighted_sum_gpu(float *a, float *b, float *s, int num, float *c)
{
    LAUNCH_2D(weighted_sum_kernel, num, num, a, b, s, c);
}
void weighted_delta_gpu(float *a, float *b, float *s, float *da, float *db, float *ds, int num, float *dc)
{
    LAUNCH_2D(weighted_delta_kernel, num, num, a, b, s, da, db, ds, dc);
}
void mult_add_into_gpu(int num, float *a, float *b, float *c) { LAUNCH_2D(mult_add_into_kernel, num, num, a, b, c); }

void scale_channels_gpu(float *in_w_h_c, int size, int channel_size, int batch_size, int scale_wh, float *scales_c,
                        float *out)
{
    LAUNCH_1D(scale_channels_kernel, size, size, channel_size, batch_size, scale_wh, in_w_h_c, scales_c, out);
}

void backward_scale_channels_gpu(float *in_w_h_c_delta, int size, int channel_size, int batch_size, int scale_wh,
                                 float *in_scales_c, float *out_from_delta, float *in_from_output,
                                 float *out_state_delta)
{
    LAUNCH_1D(backward_scale_channels_kernel, size, size, channel_size, batch_size, scale_wh, in_w_h_c_delta,
              in_scales_c, in_from_output, out_state_delta, out_from_delta);
}

void sam_gpu(float *in_w_h_c, int size, int channel_size, float *scales_c, float *out)
{
    LAUNCH_1D(sam_kernel, size, size, in_w_h_c, scales_c, out);
}

void backward_sam_gpu(float *in_w_h_c_delta, int size, int channel_size, float *in_scales_c, float *out_from_delta,
                      float *in_from_output, float *out_state_delta)
{
    LAUNCH_1D(backward_sam_kernel, size, size, in_w_h_c_delta, in_scales_c, in_from_output, out_state_delta,
              out_from_delta);
}

void forward_implicit_gpu(int batch, int nweights, float *weights_gpu, float *output_gpu)
{
    const size_t size = (size_t)batch * nweights;
    LAUNCH_2D(forward_implicit_kernel, size, size, nweights, weights_gpu, output_gpu);
}

void backward_implicit_gpu(int batch, int nweights, float *weight_updates_gpu, float *delta_gpu)
{
    LAUNCH_2D(backward_implicit_kernel, nweights, nweights, batch, weight_updates_gpu, delta_gpu);
}

// ---------------------------------------------------------------- convolution helpers

// The last two channels of every image take the column and row coordinates in [-1, 1] (type 0), or
// lose their gradient (type 1).
ELEMENT_KERNEL(coord_conv_kernel, (float *src, int w, int h, int chan, int b, int type), (size_t)w * h * b, {
    const int x = (int)(i % w);
    const int y = (int)((i / w) % h);
    const int img = (int)(i / ((size_t)w * h));
    float *plane = src + (size_t)img * chan * w * h;
    plane[(size_t)(chan - 2) * w * h + y * w + x] = type == 0 ? (w > 1 ? 2.f * x / (w - 1) - 1 : 0.f) : 0.f;
    plane[(size_t)(chan - 1) * w * h + y * w + x] = type == 0 ? (h > 1 ? 2.f * y / (h - 1) - 1 : 0.f) : 0.f;
})
// One thread per filter: its weights lose their mean.
ELEMENT_KERNEL(gradient_centralization_kernel, (int filters, int f_size, float *in), filters, {
    float *w = in + i * f_size;
    float mean = 0;
    for (int k = 0; k < f_size; ++k) mean += w[k];
    mean /= f_size;
    for (int k = 0; k < f_size; ++k) w[k] -= mean;
})
ELEMENT_KERNEL(expand_array_kernel, (float *src, float *dst, int size, int groups), size,
               for (int g = 0; g < groups; ++g) dst[(size_t)g * size + i] = src[i])
ELEMENT_KERNEL(reduce_and_expand_array_kernel, (float *src, float *dst, int size, int groups), size, {
    float sum = 0;
    for (int g = 0; g < groups; ++g) sum += src[(size_t)g * size + i];
    for (int g = 0; g < groups; ++g) dst[(size_t)g * size + i] = sum / groups;
})
ELEMENT_KERNEL(mult_inverse_array_kernel, (float *src, float *dst, int size, float eps, float divider, float clip,
                                           float abs_add),
               size, dst[i] = mult_inverse(src[i], eps, divider, clip, abs_add))
#define DEFORM_KERNEL(name, kind)                                                                       \
    ELEMENT_KERNEL(name, (float *src, float *dst, int nweights, int size, float angle, int reverse), nweights, \
                   deform_weights(i, kind, src, dst, nweights, size, angle, reverse))
DEFORM_KERNEL(rotate_weights_kernel, DEFORM_ROTATE)
DEFORM_KERNEL(sway_and_flip_weights_kernel, DEFORM_SWAY)
DEFORM_KERNEL(stretch_weights_kernel, DEFORM_STRETCH)
DEFORM_KERNEL(stretch_sway_flip_weights_kernel, DEFORM_STRETCH_SWAY)

void coord_conv_gpu(float *src, int size, int w, int h, int chan, int b, int type)
{
    LAUNCH_1D(coord_conv_kernel, (size_t)w * h * b, src, w, h, chan, b, type);
}

void gradient_centralization_gpu(int w, int h, int c, int f, float *in)
{
    LAUNCH_1D(gradient_centralization_kernel, f, f, w * h * c, in);
}

void expand_array_gpu(float *src_gpu, float *dst_gpu, int size, int groups)
{
    LAUNCH_1D(expand_array_kernel, size, src_gpu, dst_gpu, size, groups);
}

void reduce_and_expand_array_gpu(float *src_gpu, float *dst_gpu, int size, int groups)
{
    LAUNCH_1D(reduce_and_expand_array_kernel, size, src_gpu, dst_gpu, size, groups);
}

void mult_inverse_array_gpu(float *src_gpu, float *dst_gpu, int size, float eps, float divider, float clip,
                            float abs_add)
{
    LAUNCH_1D(mult_inverse_array_kernel, size, src_gpu, dst_gpu, size, eps, divider, clip, abs_add);
}

void rotate_weights_gpu(float *src_weight_gpu, float *weight_deform_gpu, int nweights, int n, int size, int reverse)
{
    LAUNCH_1D(rotate_weights_kernel, nweights, src_weight_gpu, weight_deform_gpu, nweights, size, 0.f, reverse);
}

void sway_and_flip_weights_gpu(float *src_weight_gpu, float *weight_deform_gpu, int nweights, int n, int size,
                               int angle, int reverse)
{
    LAUNCH_1D(sway_and_flip_weights_kernel, nweights, src_weight_gpu, weight_deform_gpu, nweights, size, (float)angle,
              reverse);
}

void stretch_weights_gpu(float *src_weight_gpu, float *weight_deform_gpu, int nweights, int n, int size, float scale,
                         int reverse)
{
    LAUNCH_1D(stretch_weights_kernel, nweights, src_weight_gpu, weight_deform_gpu, nweights, size, scale, reverse);
}

void stretch_sway_flip_weights_gpu(float *src_weight_gpu, float *weight_deform_gpu, int nweights, int n, int size,
                                   float angle, int reverse)
{
    LAUNCH_1D(stretch_sway_flip_weights_kernel, nweights, src_weight_gpu, weight_deform_gpu, nweights, size, angle,
              reverse);
}

// ---------------------------------------------------------------- contrastive and recurrent steps

ELEMENT_KERNEL(P_constrastive_f_det_kernel, (contrastive_params *contrast_p, int size, float temperature), size,
               pair_probability((int)i, contrast_p, size, temperature))
ELEMENT_KERNEL(sum_of_mults_kernel, (float *a1, float *a2, float *b1, float *b2, size_t size, float *dst), size,
               dst[i] = a1[i] * a2[i] + b1[i] * b2[i])
ELEMENT_KERNEL(activate_and_mult_kernel, (float *a1, float *a2, size_t size, ACTIVATION a, float *dst), size,
               dst[i] = activate(a1[i], a) * a2[i])
ELEMENT_KERNEL(add_3_arrays_activate_kernel, (float *a1, float *a2, float *a3, size_t size, ACTIVATION a, float *dst),
               size, dst[i] = activate(a1[i] + a2[i] + (a3 ? a3[i] : 0.f), a))

void P_constrastive_f_det_gpu(contrastive_params *contrast_p, int contrast_p_size, float temperature)
{
    LAUNCH_1D(P_constrastive_f_det_kernel, contrast_p_size, contrast_p, contrast_p_size, temperature);
}

void sum_of_mults_gpu(float *a1, float *a2, float *b1, float *b2, size_t size, float *dst)
{
    LAUNCH_1D(sum_of_mults_kernel, size, a1, a2, b1, b2, size, dst);
}

// These two steps take only the activations the recurrent layers use; they do not test the launch.
// Another activation ends the process through the library's fatal path (the host's handler, no
// static destructors run while other threads may hold their locks).
void activat_and_mult(float *a1, float *a2, size_t size, ACTIVATION a, float *dst)
{
    if (a != LINEAR && a != TANH && a != LEAKY) {
        fatal_message(stdout, 1, " activat_and_mult() doesn't support activation %d, it supports only TANH \n", a);
    }
    if (size == 0) return;
    enqueue_kernel(activate_and_mult_kernel, grid_1d(size), BLOCK, __FILE__, __func__, __LINE__, a1, a2, size, a, dst);
}

void add_3_arrays_activate(float *a1, float *a2, float *a3, size_t size, ACTIVATION a, float *dst)
{
    if (a != LOGISTIC && a != LINEAR && a != TANH && a != LEAKY) {
        fatal_message(stdout, 1,
                      " add_3_arrays_activate() doesn't support activation %d, it supports only LOGISTIC and TANH \n",
                      a);
    }
    if (size == 0) return;
    enqueue_kernel(add_3_arrays_activate_kernel, grid_1d(size), BLOCK, __FILE__, __func__, __LINE__, a1, a2, a3, size, a,
                   dst);
}
