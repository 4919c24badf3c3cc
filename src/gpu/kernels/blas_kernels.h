// Per-element bodies of the device vector kernels (compiled for the device by src/blas_kernels.cu
// and for the host by the tests that compare them with the CPU routines), and their launchers.
// Bodies take the flat index i of the element, position or group they compute.
#pragma once
#include "gpu/kernels/activation_kernels.h"
#include "gpu/quillon_cuda.h"
#include "layers/heads/contrastive_layer.h"

#include <float.h>
#include <math.h>

namespace device_body {

// Shortcut weights of the inputs at weight offset g, normalised like the CPU sum: w0 for the layer's
// own input, then one per added layer (layer_step apart).
QUILLON_HD inline float shortcut_weight(const float *weights, int g, int layer_step, int n, int k,
                                        WEIGHTS_NORMALIZATION_T mode)
{
    // Each group g has n + 1 weights, one per input, spaced layer_step apart. Example, RELU mode
    // with weights 2, -1, 3 (n = 2): sum = .0001 + 2 + 0 + 3, so input 0 gets about 2 / 5.0001 ≈
    // .4.
    const float w = weights[g + k * layer_step];
    if (mode == NO_NORMALIZATION) return w;
    float max_val = -FLT_MAX;
    // In softmax mode the largest weight of the group is subtracted before expf to keep the
    // exponentials finite.
    if (mode == SOFTMAX_NORMALIZATION)
        for (int j = 0; j <= n; ++j) max_val = fmaxf(max_val, weights[g + j * layer_step]);
    float sum = .0001f;
    for (int j = 0; j <= n; ++j) {
        const float v = weights[g + j * layer_step];
        sum += mode == RELU_NORMALIZATION ? fmaxf(v, 0) : expf(v - max_val);
    }
    return mode == RELU_NORMALIZATION ? fmaxf(w, 0) / sum : expf(w - max_val) / sum;
}

// One output value of the shortcut sum (id below batch · src_outputs).
QUILLON_HD inline void shortcut_multilayer(int id, int src_outputs, int n, const int *outputs_of_layers,
                                           float **layers_output, float *out, const float *in, const float *weights,
                                           int nweights, WEIGHTS_NORMALIZATION_T mode)
{
    // The id splits into the sample b and the value src_i within one sample.
    const int src_i = id % src_outputs;
    const int b = id / src_outputs;
    // Without weights the values are added plainly. An added layer contributes only where src_i
    // lies within its own output count, so a smaller layer reaches only the first values of each
    // sample.
    if (nweights == 0) {
        float sum = in[id];
        for (int k = 0; k < n; ++k)
            if (src_i < outputs_of_layers[k]) sum += layers_output[k][b * outputs_of_layers[k] + src_i];
        out[id] = sum;
        return;
    }
    // layer_step is the number of weights per input, and step is the number of values sharing one
    // weight. Example: n = 1, nweights = 128 and src_outputs = 10816 give layer_step 64 and step
    // 169, so each run of 169 values shares a weight. With layer_step 1, g is always 0.
    const int layer_step = nweights / (n + 1);
    const int step = src_outputs / layer_step;
    const int g = src_i / step;
    float sum = in[id] * shortcut_weight(weights, g, layer_step, n, 0, mode);
    for (int k = 0; k < n; ++k)
        if (src_i < outputs_of_layers[k])
            sum += layers_output[k][b * outputs_of_layers[k] + src_i] * shortcut_weight(weights, g, layer_step, n, k + 1, mode);
    out[id] = sum;
}

QUILLON_HD inline void backward_shortcut_multilayer(int id, int src_outputs, int n, const int *outputs_of_layers,
                                                    float **layers_delta, float *delta_out, const float *delta_in,
                                                    const float *weights, float *weight_updates, int nweights,
                                                    const float *in, float **layers_output,
                                                    WEIGHTS_NORMALIZATION_T mode)
{
    const int src_i = id % src_outputs;
    const int b = id / src_outputs;
    const float d = delta_in[id];
    if (nweights == 0) {
        // The deltas are added, not written, so the gradients reaching the same layer along other
        // paths are kept.
        delta_out[id] += d;
        for (int k = 0; k < n; ++k)
            if (src_i < outputs_of_layers[k]) layers_delta[k][b * outputs_of_layers[k] + src_i] += d;
        return;
    }
    const int layer_step = nweights / (n + 1);
    const int step = src_outputs / layer_step;
    const int g = src_i / step;
    delta_out[id] += d * shortcut_weight(weights, g, layer_step, n, 0, mode);
    // Every value of a group adds to the same weight_updates entry, so the additions are atomic.
    ATOMIC_ADD(&weight_updates[g], in[id] * d);
    for (int k = 0; k < n; ++k)
        if (src_i < outputs_of_layers[k]) {
            const int add = b * outputs_of_layers[k] + src_i;
            layers_delta[k][add] += d * shortcut_weight(weights, g, layer_step, n, k + 1, mode);
            ATOMIC_ADD(&weight_updates[g + (k + 1) * layer_step], layers_output[k][add] * d);
        }
}

// Softmax of one run of n values, stride apart.
QUILLON_HD inline void softmax_run(const float *input, int n, float temp, int stride, float *output)
{
    // Both the largest value and each input are divided by temp before the difference is
    // exponentiated. The largest term is therefore e^0 = 1 and no term overflows.
    float largest = -INFINITY;
    for (int i = 0; i < n; ++i) largest = fmaxf(largest, input[i * stride]);
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        const float e = (float)exp((double)(input[i * stride] / temp - largest / temp));
        sum += e;
        output[i * stride] = e;
    }
    for (int i = 0; i < n; ++i) output[i * stride] /= sum;
}

// Run id of batch × groups runs.
QUILLON_HD inline void softmax_new_api(int id, const float *input, int n, int groups, int batch_offset,
                                       int group_offset, int stride, float temp, float *output)
{
    // Run id covers group g of sample b. The run's first value sits b · batch_offset + g ·
    // group_offset in.
    const int b = id / groups, g = id % groups;
    const int offset = b * batch_offset + g * group_offset;
    softmax_run(input + offset, n, temp, stride, output + offset);
}

// Hierarchical softmax: run id of spatial × batch × groups, each group of the tree normalised alone.
QUILLON_HD inline void softmax_tree(int id, const float *input, int spatial, int batch, int stride, float temp,
                                    float *output, int groups, const int *group_size, const int *group_offset)
{
    // The id order is spatial position fastest, then batch, then group. A group's values start
    // group_offset[g] channels in and lie spatial apart.
    const int s = id % spatial;
    const int b = (id / spatial) % batch;
    const int g = id / (spatial * batch);
    const int offset = b * stride + group_offset[g] * spatial + s;
    softmax_run(input + offset, group_size[g], temp, spatial, output + offset);
}

QUILLON_HD inline void reorg(size_t i, const float *x, int w, int h, int c, int stride, int forward, float *out)
{
    // i is decomposed as a w × h × c × batch index of the input. Each input channel goes to output
    // channel in_c % out_c, at a sub-position picked by in_c / out_c. Example: stride 2, c = 8
    // gives out_c = 2. in_c = 5 then gives c2 = 1 and offset 2, so w2 = 2·in_w and h2 = 2·in_h +
    // 1.
    const int in_w = (int)(i % w);
    size_t r = i / w;
    const int in_h = (int)(r % h);
    r /= h;
    const int in_c = (int)(r % c);
    const int b = (int)(r / c);
    const int out_c = c / (stride * stride);
    const int c2 = in_c % out_c;
    const int offset = in_c / out_c;
    const int w2 = in_w * stride + offset % stride;
    const int h2 = in_h * stride + offset / stride;
    // The output layout is (w · stride) × (h · stride) × out_c per sample. Backward reads through
    // the same index instead of writing, so the two directions are inverse maps.
    const size_t out_index = w2 + (size_t)w * stride * (h2 + (size_t)h * stride * (c2 + (size_t)out_c * b));
    if (forward) out[out_index] = x[i];
    else out[i] = x[out_index];
}

// Output index i of the upsampled (or, backwards, the accumulated input) image.
QUILLON_HD inline void upsample(size_t i, float *in, int w, int h, int c, int stride, int forward, float scale,
                                float *out)
{
    // Each output pixel copies its input pixel (x / stride, y / stride) scaled by scale. With
    // stride 2, four outputs share one input, so the backward adds are atomic.
    const int out_w = w * stride, out_h = h * stride;
    const int x = (int)(i % out_w);
    size_t r = i / out_w;
    const int y = (int)(r % out_h);
    r /= out_h;
    const int k = (int)(r % c);
    const int b = (int)(r / c);
    const size_t in_index = (size_t)b * w * h * c + (size_t)k * w * h + (size_t)(y / stride) * w + x / stride;
    if (forward) out[i] = scale * in[in_index];
    else ATOMIC_ADD(&in[in_index], scale * out[i]);
}

QUILLON_HD inline void flatten(size_t i, const float *x, int spatial, int layers, int forward, float *out)
{
    const int s = (int)(i % spatial);
    const int k = (int)((i / spatial) % layers);
    const size_t b = i / ((size_t)spatial * layers);
    // The planar index keeps each channel's spatial values together. The interleaved index puts
    // all channels of one position together. Forward converts planar to interleaved and backward
    // converts back.
    const size_t planar = b * layers * spatial + (size_t)k * spatial + s;
    const size_t interleaved = b * layers * spatial + (size_t)s * layers + k;
    if (forward) out[interleaved] = x[planar];
    else out[planar] = x[interleaved];
}

QUILLON_HD inline int scale_channels_factor(int i, int channel_size, int batch_size, int scale_wh)
{
    // batch_size is the number of values per sample. With scale_wh the factor index is b ·
    // channel_size + spatial position, a spatial map per sample; otherwise it is the sample's
    // channel index. Example: channel_size 4, batch_size 12, i = 17 gives 5 with scale_wh and 4
    // without.
    return scale_wh ? channel_size * (i / batch_size) + i % channel_size : i / channel_size;
}

QUILLON_HD inline void backward_scale_channels(int i, const float *delta, int channel_size, int batch_size,
                                               int scale_wh, const float *input, const float *from_output,
                                               float *state_delta, float *from_delta)
{
    const int f = scale_channels_factor(i, channel_size, batch_size, scale_wh);
    // Many values share one factor, so their gradient contributions to it are added atomically.
    if (state_delta) ATOMIC_ADD(&state_delta[f], delta[i] * from_output[i]);
    if (from_delta) from_delta[i] += delta[i] * input[f];
}

// Per-channel reductions; the device kernels split them over a block, the host runs them whole.
QUILLON_HD inline float channel_sum(const float *x, int f, int batch, int filters, int spatial)
{
    float sum = 0;
    for (int b = 0; b < batch; ++b)
        for (int s = 0; s < spatial; ++s) sum += x[((size_t)b * filters + f) * spatial + s];
    return sum;
}

QUILLON_HD inline float channel_square_sum(const float *x, float shift, int f, int batch, int filters, int spatial)
{
    float sum = 0;
    for (int b = 0; b < batch; ++b)
        for (int s = 0; s < spatial; ++s) {
            // Squared deviations are taken from shift rather than from zero.
            const float d = x[((size_t)b * filters + f) * spatial + s] - shift;
            sum += d * d;
        }
    return sum;
}

QUILLON_HD inline void normalize_scale_bias(size_t i, float *x, const float *mean, const float *variance,
                                            const float *scales, const float *biases, int filters, int spatial,
                                            int inverse_variance, float epsilon)
{
    const int f = (int)((i / spatial) % filters);
    // With inverse_variance, variance already holds 1 / sqrt(variance + epsilon) and is multiplied
    // in. Otherwise epsilon is added before the square root.
    const float normalised = inverse_variance ? (x[i] - mean[f]) * variance[f]
                                              : (x[i] - mean[f]) / sqrtf(variance[f] + epsilon);
    // A null scales or biases array skips that step.
    const float scaled = scales ? normalised * scales[f] : normalised;
    x[i] = biases ? scaled + biases[f] : scaled;
}

// Adam step of one parameter with the bias-corrected moments.
QUILLON_HD inline float adam_step(float x, float m, float v, float B1, float B2, float rate, float eps, int t)
{
    // Dividing by 1 - B^t undoes the moments' bias toward zero in early steps. Example: t = 1, B1
    // = .9 gives mhat = m / .1 = 10m.
    const float mhat = m / (1.f - powf(B1, (float)t));
    const float vhat = v / (1.f - powf(B2, (float)t));
    return x + rate * mhat / (sqrtf(vhat) + eps);
}

// Example: a non-finite value at index 0 becomes 1, and one at index 3 becomes .25.
QUILLON_HD inline float fixed_non_finite(float v, size_t i) { return isfinite(v) ? v : 1.f / (i + 1); }
// The convolutional LSTM's rule for a diverged state value at index i: 1 / i, and 1 at index 0.
QUILLON_HD inline float inverse_index_if_non_finite(float v, size_t i)
{
    return isfinite(v) ? v : (i ? 1.f / (float)i : 1.f);
}

// Output value i of shrinking by block sums: scale times the sum of its stride x stride block of the
// w x h input, rows then columns, each plane read in its own geometry (surplus rows and columns of the
// input are left out).
QUILLON_HD inline void downsample(size_t i, const float *in, int w, int h, int out_w, int out_h, int stride,
                                  float scale, float *out)
{
    // Example: w = 5, stride 2 and out_w = 2 read columns 0 to 3 only, so column 4 is never
    // summed. Each term is scaled before it is added.
    const int x = (int)(i % out_w);
    const size_t r = i / out_w;
    const int y = (int)(r % out_h);
    const size_t plane = r / out_h;
    const float *block = in + plane * w * h + (size_t)y * stride * w + (size_t)x * stride;
    float sum = 0;
    for (int dy = 0; dy < stride; ++dy)
        for (int dx = 0; dx < stride; ++dx) sum += scale * block[dy * w + dx];
    out[i] = sum;
}

// Input gradient value i of shrinking: scale times its block's gradient; inputs outside every block
// keep theirs.
QUILLON_HD inline void backward_downsample(size_t i, float *delta_in, int w, int h, int out_w, int out_h, int stride,
                                           float scale, const float *delta_out)
{
    const int x = (int)(i % w);
    const size_t r = i / w;
    const int y = (int)(r % h);
    const size_t plane = r / h;
    // Example: w = 5, stride 2 and out_w = 2 return at x = 4, so that input keeps its previous
    // gradient.
    if (x >= out_w * stride || y >= out_h * stride) return;
    delta_in[i] = scale * delta_out[plane * out_w * out_h + (size_t)(y / stride) * out_w + x / stride];
}

// The magnitude transform of the reversed update: sign(x) · eps / (|x| / divider + abs_add), limited to
// ±clip when clip > 0.
QUILLON_HD inline float mult_inverse(float x, float eps, float divider, float clip, float abs_add)
{
    // Example: eps 1, divider 1, abs_add 1 and x = -3 give v = 1 / (3 + 1) = .25 and a result of
    // -.25. x = 0 counts as positive.
    const float sign = x < 0 ? -1.f : 1.f;
    float v = eps / (fabsf(x) / divider + abs_add);
    if (clip > 0 && v > clip) v = clip;
    return sign * v;
}

// Weight deformation: the weights are four groups (quarters) of n / 4 filters; group r holds the
// base filters transformed by the r-th transform. The kernel-position map of a transform sends the
// output tap (y, x) of a size × size kernel to the source tap it reads, or -1 outside the kernel.
enum deform_kind { DEFORM_ROTATE, DEFORM_SWAY, DEFORM_STRETCH, DEFORM_STRETCH_SWAY };

QUILLON_HD inline int deform_source_tap(deform_kind kind, int r, int y, int x, int size, float angle, int reverse)
{
    // Offsets are measured from the kernel centre. Example: size 3 gives c = 1 and offsets -1, 0
    // and 1.
    const float c = (size - 1) / 2.f;
    float dy = y - c, dx = x - c;
    float rad = 0, scale = 1;
    bool flip = false;
    switch (kind) {
    // Group r is turned by r quarter turns, so groups 0 to 3 cover all four orientations.
    case DEFORM_ROTATE: rad = r * 1.5707963f; break;
    case DEFORM_SWAY: rad = r == 1 ? angle : (r == 2 ? -angle : 0); flip = r == 3; break;
    case DEFORM_STRETCH: scale = r == 1 ? 1 + angle : (r == 2 ? 1 - angle : 1); flip = r == 3; break;
    case DEFORM_STRETCH_SWAY:
        rad = r == 1 ? angle : (r == 2 ? -angle : 0);
        scale = r == 3 ? 1 + angle : 1;
        break;
    }
    if (kind != DEFORM_ROTATE) rad *= 3.14159265f / 180.f;  // the other kinds take degrees
    // Reverse applies the inverse angle and scale, mapping a deformed kernel back toward the base
    // filters.
    if (reverse) {
        rad = -rad;
        scale = 1 / scale;
    }
    if (flip) dx = -dx;
    // The output offset is rotated by rad and divided by scale, then rounded to the nearest tap.
    // Example: rotate, r = 1, size 3, tap (0, 1) gives sy ≈ 0 and sx = 1, so tap (1, 2), which is
    // 5.
    const float sy = (dy * cosf(rad) + dx * sinf(rad)) / scale;
    const float sx = (dx * cosf(rad) - dy * sinf(rad)) / scale;
    const int ty = (int)floorf(sy + c + .5f), tx = (int)floorf(sx + c + .5f);
    if (ty < 0 || ty >= size || tx < 0 || tx >= size) return -1;
    return ty * size + tx;
}

QUILLON_HD inline void deform_weights(size_t i, deform_kind kind, const float *src, float *dst, int nweights, int size,
                                      float angle, int reverse)
{
    // The group r comes from which quarter of all nweights the index falls in. The source tap is
    // read from the same size × size kernel as i, and taps mapped outside the kernel become 0.
    const int quarter = nweights / 4;
    const int r = (int)(i / quarter);
    const int kernel_area = size * size;
    const size_t kernel_start = i - i % kernel_area;
    const int tap = (int)(i % kernel_area);
    const int source = deform_source_tap(kind, r, tap / size, tap % size, size, angle, reverse);
    dst[i] = source < 0 ? 0.f : src[kernel_start + source];
}

}  // namespace device_body

#ifdef QUILLON_GPU
void axpy_ongpu(int N, float ALPHA, float *X, int INCX, float *Y, int INCY);
void axpy_ongpu_offset(int N, float ALPHA, float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY);
void copy_ongpu(int N, float *X, int INCX, float *Y, int INCY);
void copy_ongpu_offset(int N, float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY);
void simple_copy_ongpu(int size, float *src, float *dst);
void memcpy_ongpu(void *dst, void *src, int size_bytes);
void scal_ongpu(int N, float ALPHA, float *X, int INCX);
void scal_add_ongpu(int N, float ALPHA, float BETA, float *X, int INCX);
void fill_ongpu(int N, float ALPHA, float *X, int INCX);
void const_ongpu(int N, float ALPHA, float *X, int INCX);
void constrain_ongpu(int N, float ALPHA, float *X, int INCX);
void constrain_min_max_ongpu(int N, float MIN, float MAX, float *X, int INCX);
void supp_ongpu(int N, float ALPHA, float *X, int INCX);
void pow_ongpu(int N, float ALPHA, float *X, int INCX, float *Y, int INCY);
void mul_ongpu(int N, float *X, int INCX, float *Y, int INCY);
void mask_ongpu(int N, float *X, float mask_num, float *mask);
void mask_gpu_new_api(int N, float *X, float mask_num, float *mask, float val);
void adam_gpu(int n, float *x, float *m, float *v, float B1, float B2, float rate, float eps, int t);
void adam_update_gpu(float *w, float *d, float *m, float *v, float B1, float B2, float eps, float decay, float rate,
                     int n, int batch, int t);
void add_bias_gpu(float *output, float *biases, int batch, int n, int size);
void scale_bias_gpu(float *output, float *scales, int batch, int n, int size);
void backward_bias_gpu(float *bias_updates, float *delta, int batch, int n, int size);
void normalize_gpu(float *x, float *mean, float *variance, int batch, int filters, int spatial);
void normalize_scale_bias_gpu(float *x, float *mean, float *variance, float *scales, float *biases, int batch,
                              int filters, int spatial, int inverse_variance, float epsilon);
void fast_mean_gpu(float *x, int batch, int filters, int spatial, float *mean);
void fast_v_cbn_gpu(float *x, float *mean, int batch, int filters, int spatial, float *v_avg, float *variance);
void inverse_variance_ongpu(int size, float *src, float *dst, float epsilon);
void mean_array_gpu(float *src, int size, float alpha, float *avg);
void fix_nan_and_inf(float *input, size_t size);
void reset_nan_and_inf(float *input, size_t size);
void replace_non_finite_gpu(float *input, size_t size);
void shortcut_multilayer_gpu(int src_outputs, int batch, int n, int *outputs_of_layers_gpu, float **layers_output_gpu,
                             float *out, float *in, float *weights_gpu, int nweights,
                             WEIGHTS_NORMALIZATION_T weights_normalization);
void backward_shortcut_multilayer_gpu(int src_outputs, int batch, int n, int *outputs_of_layers_gpu,
                                      float **layers_delta_gpu, float *delta_out, float *delta_in, float *weights_gpu,
                                      float *weight_updates_gpu, int nweights, float *in, float **layers_output_gpu,
                                      WEIGHTS_NORMALIZATION_T weights_normalization);
void smooth_l1_gpu(int n, float *pred, float *truth, float *delta, float *error);
void l2_gpu(int n, float *pred, float *truth, float *delta, float *error);
void softmax_x_ent_gpu(int n, float *pred, float *truth, float *delta, float *error);
void weighted_sum_gpu(float *a, float *b, float *s, int num, float *c);
void weighted_delta_gpu(float *a, float *b, float *s, float *da, float *db, float *ds, int num, float *dc);
void mult_add_into_gpu(int num, float *a, float *b, float *c);
void reorg_ongpu(float *x, int w, int h, int c, int batch, int stride, int forward, float *out);
void flatten_ongpu(float *x, int spatial, int layers, int batch, int forward, float *out);
void upsample_gpu(float *in, int w, int h, int c, int batch, int stride, int forward, float scale, float *out);
// Shrinking a w x h image by block sums into its (w / stride) x (h / stride) output, and the gradient
// back (set, not added, where a block covers the input).
void downsample_gpu(float *in, int w, int h, int c, int batch, int stride, float scale, float *out);
void backward_downsample_gpu(float *delta_in, int w, int h, int c, int batch, int stride, float scale,
                             float *delta_out);
void softmax_gpu(float *input, int n, int offset, int groups, float temp, float *output);
void softmax_gpu_new_api(float *input, int n, int batch, int batch_offset, int groups, int group_offset, int stride,
                         float temp, float *output);
void softmax_tree_gpu(float *input, int spatial, int batch, int stride, float temp, float *output, tree hier);
// The same with the hierarchy's group sizes and offsets already on the device: nothing is allocated,
// so a captured graph can hold it.
void softmax_tree_groups_gpu(float *input, int spatial, int batch, int stride, float temp, float *output, int groups,
                             int *group_size_gpu, int *group_offset_gpu);
void scale_channels_gpu(float *in_w_h_c, int size, int channel_size, int batch_size, int scale_wh, float *scales_c,
                        float *out);
void backward_scale_channels_gpu(float *in_w_h_c_delta, int size, int channel_size, int batch_size, int scale_wh,
                                 float *in_scales_c, float *out_from_delta, float *in_from_output,
                                 float *out_state_delta);
void sam_gpu(float *in_w_h_c, int size, int channel_size, float *scales_c, float *out);
void backward_sam_gpu(float *in_w_h_c_delta, int size, int channel_size, float *in_scales_c, float *out_from_delta,
                      float *in_from_output, float *out_state_delta);
void forward_implicit_gpu(int batch, int nweights, float *weights_gpu, float *output_gpu);
void backward_implicit_gpu(int batch, int nweights, float *weight_updates_gpu, float *delta_gpu);
void coord_conv_gpu(float *src, int size, int w, int h, int chan, int b, int type);
void gradient_centralization_gpu(int w, int h, int c, int f, float *in);
void expand_array_gpu(float *src_gpu, float *dst_gpu, int size, int groups);
void reduce_and_expand_array_gpu(float *src_gpu, float *dst_gpu, int size, int groups);
void mult_inverse_array_gpu(float *src_gpu, float *dst_gpu, int size, float eps, float divider, float clip,
                            float abs_add);
void rotate_weights_gpu(float *src_weight_gpu, float *weight_deform_gpu, int nweights, int n, int size, int reverse);
void sway_and_flip_weights_gpu(float *src_weight_gpu, float *weight_deform_gpu, int nweights, int n, int size,
                               int angle, int reverse);
void stretch_weights_gpu(float *src_weight_gpu, float *weight_deform_gpu, int nweights, int n, int size, float scale,
                         int reverse);
void stretch_sway_flip_weights_gpu(float *src_weight_gpu, float *weight_deform_gpu, int nweights, int n, int size,
                                   float angle, int reverse);
void P_constrastive_f_det_gpu(contrastive_params *contrast_p, int contrast_p_size, float temperature);
void sum_of_mults_gpu(float *a1, float *a2, float *b1, float *b2, size_t size, float *dst);
void activat_and_mult(float *a1, float *a2, size_t size, ACTIVATION a, float *dst);
void add_3_arrays_activate(float *a1, float *a2, float *a3, size_t size, ACTIVATION a, float *dst);
#endif
