// The arithmetic of the simulated cuDNN: convolution in its three directions, pooling and batch
// normalisation as plain loops over dense NCHW float arrays on the host, with the output blending
// y = alpha * result + beta * y of the cuDNN calls, and the catalogue of convolution algorithms
// (which shapes each one takes and the workspace it needs). Nothing here knows about devices,
// descriptors or streams, so the maths is tested on its own in every build.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quillon_sim::dnn {

// ---------------------------------------------------------------- half precision

// IEEE binary16 storage, rounded to nearest even; computation always goes through float.
uint16_t float_to_half(float f);
float half_to_float(uint16_t h);

// ---------------------------------------------------------------- convolution

// One 2-D convolution: input n x c x h x w, filters k x (c / groups) x r x s, output
// n x k x out_h() x out_w(). Filter tap (i, j) of output (oy, ox) reads input row
// oy * stride_h - pad_h + i * dil_h (columns likewise); with `flip` (true convolution rather than
// cross-correlation) tap (i, j) uses filter element (r - 1 - i, s - 1 - j).
struct conv_shape {
    int n, c, h, w;
    int k, r, s;
    int groups;
    int pad_h, pad_w, stride_h, stride_w, dil_h, dil_w;
    bool flip;
    int out_h() const;
    int out_w() const;
    int group_c() const { return c / groups; }
    int group_k() const { return k / groups; }
};
// 1 + (in + 2 pad - ((filter - 1) dilation + 1)) / stride, the size cuDNN gives an output.
int convolution_output_size(int in, int pad, int filter, int stride, int dilation);

// How an algorithm computes; every method sums each output in the same order, so all give the
// same bits on finite data.
enum class conv_method {
    direct,  // loops straight over the taps; no workspace
    offsets, // the taps' input offsets precomputed into the workspace first
    columns, // one image of one group unfolded into the workspace (image to column), then products
};
enum class conv_direction { forward, backward_data, backward_filter };

// Workspace bytes a method needs for a shape.
size_t convolution_workspace(conv_method m, const conv_shape &s);

// y = alpha * conv(x, w) + beta * y; y is not read when beta is 0. `workspace` holds at least
// convolution_workspace(m, s) bytes.
void convolution_forward(const conv_shape &s, conv_method m, const float *x, const float *w, float *y, float alpha,
                         float beta, void *workspace);
// dx = alpha * (the adjoint of the forward pass with filters w, applied to dy) + beta * dx.
void convolution_backward_data(const conv_shape &s, conv_method m, const float *w, const float *dy, float *dx,
                               float alpha, float beta, void *workspace);
// dw = alpha * (the gradient of <dy, conv(x, w)> with respect to w) + beta * dw.
void convolution_backward_filter(const conv_shape &s, conv_method m, const float *x, const float *dy, float *dw,
                                 float alpha, float beta, void *workspace);

// The algorithm catalogue. An algorithm is one of cuDNN's numbered algorithms of a direction; the
// simulated library offers a few with different workspace needs (so an algorithm choice matters)
// and answers "not supported" for the rest.
struct conv_algorithm {
    bool supported;
    conv_method method;
    size_t workspace; // bytes
    float time;       // the heuristic's relative time (smaller is faster); -1 when not supported
};
// The number of algorithm values of a direction (cuDNN's ..._ALGO_COUNT).
int convolution_algorithm_count(conv_direction d);
conv_algorithm convolution_algorithm(conv_direction d, int algo, const conv_shape &s);

// ---------------------------------------------------------------- pooling

enum class pool_mode { max, average_include_padding, average_exclude_padding };

// Input n x c x h x w, windows win_h x win_w placed every stride from -pad; output
// n x c x out_h() x out_w().
struct pool_shape {
    int n, c, h, w;
    int win_h, win_w, pad_h, pad_w, stride_h, stride_w;
    pool_mode mode;
    bool propagate_nan;
    int out_h() const;
    int out_w() const;
};
// 1 + (in + 2 pad - window) / stride.
int pooling_output_size(int in, int pad, int window, int stride);

// y = alpha * pool(x) + beta * y. Max takes the window's largest value (padding takes no part);
// the averages divide by the whole window or by the cells inside the input.
void pooling_forward(const pool_shape &s, const float *x, float *y, float alpha, float beta);
// dx = alpha * (dy routed back through the pooling) + beta * dx: to the first largest cell of each
// window for max, spread over the window for the averages.
void pooling_backward(const pool_shape &s, const float *x, const float *dy, float *dx, float alpha, float beta);

// ---------------------------------------------------------------- batch normalisation

// x is n x c x h x w. Spatial: one statistic per channel over n, h, w (parameters 1 x c x 1 x 1);
// otherwise one per activation over n (parameters 1 x c x h x w).
struct norm_shape {
    int n, c, h, w;
    bool spatial;
};
size_t norm_parameter_count(const norm_shape &s);

// Batch statistics: mean, biased variance; y = alpha * (scale (x - mean) / sqrt(var + eps) + bias)
// + beta * y. Running averages (when given) become (1 - factor) old + factor new, the variance
// with the unbiased estimate; the saved values (when given) are the mean and 1 / sqrt(var + eps).
void batchnorm_forward_training(const norm_shape &s, const float *x, float *y, float alpha, float beta,
                                const float *scale, const float *bias, double factor, float *running_mean,
                                float *running_variance, double epsilon, float *saved_mean, float *saved_inv_variance);
// y = alpha * (scale (x - mean) / sqrt(variance + eps) + bias) + beta * y with given statistics.
void batchnorm_forward_inference(const norm_shape &s, const float *x, float *y, float alpha, float beta,
                                 const float *scale, const float *bias, const float *mean, const float *variance,
                                 double epsilon);
// The gradients of the training forward pass (y = scale x_hat + bias with batch statistics):
// dx = alpha_data * dx + beta_data * dx, and likewise dscale, dbias with the parameter factors.
// The statistics are recomputed from x when saved_mean and saved_inv_variance are null.
void batchnorm_backward(const norm_shape &s, const float *x, const float *dy, float *dx, float alpha_data,
                        float beta_data, float alpha_param, float beta_param, const float *scale, float *dscale,
                        float *dbias, double epsilon, const float *saved_mean, const float *saved_inv_variance);

} // namespace quillon_sim::dnn
