// Batch normalisation of the simulated cuDNN as plain loops (see dnn_maths.h). Statistics are
// summed in double; the per-element results are float.
#include "gpu/simulated/dnn/dnn_maths.h"

#include <cmath>
#include <vector>

namespace quillon_sim::dnn {

// Computes batch normalisation over dense N x C x H x W float arrays, one normalisation parameter
// at a time: training forward, inference forward and backward. norm_parameter_count gives the
// number of parameters: one per channel in spatial mode, otherwise one per (c, h, w) position.
// slices_of and for_each_value list the array indices a parameter covers, and statistics reduces
// them to a mean and biased variance. Training can update running averages and save the mean and
// inverse deviation, which backward reuses when both are given. Every output is mixed with its
// prior value by blend.
size_t norm_parameter_count(const norm_shape &s) { return s.spatial ? (size_t)s.c : (size_t)s.c * s.h * s.w; }

namespace {

// The values one statistic covers: for parameter q, `outer` runs of `inner` consecutive values,
// run b starting at b * stride + first.
struct norm_slices {
    // outer is the batch size n, inner is one H x W plane in spatial mode and 1 otherwise, and
    // stride is one sample's C x H x W values.
    size_t outer, inner, stride;
    size_t count() const { return outer * inner; }
    // With n=2, c=3, h=w=2 in spatial mode, inner is 4 and stride 12, so q=1 covers indices 4..7
    // and 16..19. In the other mode q=5 covers 5 and 17.
    size_t first(const norm_shape &s, size_t q) const { return s.spatial ? q * inner : q; }
};

norm_slices slices_of(const norm_shape &s)
{
    const size_t plane = (size_t)s.h * s.w;
    return {(size_t)s.n, s.spatial ? plane : 1, (size_t)s.c * plane};
}

template <typename F> void for_each_value(const norm_shape &s, const norm_slices &sl, size_t q, F f)
{
    const size_t start = sl.first(s, q);
    for (size_t b = 0; b < sl.outer; ++b)
        for (size_t i = 0; i < sl.inner; ++i) f(start + b * sl.stride + i);
}

// Mean and biased variance of the values of parameter q.
void statistics(const norm_shape &s, const norm_slices &sl, size_t q, const float *x, double &mean, double &variance)
{
    double sum = 0;
    for_each_value(s, sl, q, [&](size_t i) { sum += x[i]; });
    mean = sum / sl.count();
    // Squared deviations are summed in a second pass after the mean is known, so the variance is a
    // sum of squares and cannot come out negative.
    double squares = 0;
    for_each_value(s, sl, q, [&](size_t i) { squares += (x[i] - mean) * (x[i] - mean); });
    variance = squares / sl.count();
}

float blend(float result, float alpha, float beta, float prior)
{
    // With beta 0 the prior value is never read into the result, so a NaN or uninitialised output
    // cannot leak in through 0 * prior.
    return beta == 0 ? alpha * result : alpha * result + beta * prior;
}

} // namespace

void batchnorm_forward_training(const norm_shape &s, const float *x, float *y, float alpha, float beta,
                                const float *scale, const float *bias, double factor, float *running_mean,
                                float *running_variance, double epsilon, float *saved_mean, float *saved_inv_variance)
{
    const norm_slices sl = slices_of(s);
    const size_t m = sl.count();
    for (size_t q = 0; q < norm_parameter_count(s); ++q) {
        double mean, variance;
        statistics(s, sl, q, x, mean, variance);
        const double inv = 1 / std::sqrt(variance + epsilon);
        for_each_value(s, sl, q, [&](size_t i) {
            const float normalised = (float)((x[i] - mean) * inv);
            y[i] = blend(scale[q] * normalised + bias[q], alpha, beta, y[i]);
        });
        // Running averages are updated only when both arrays are given; one alone is ignored.
        if (running_mean && running_variance) {
            // The running variance takes the unbiased estimate: m=4 and a biased variance of 2
            // give 2 * 4 / 3, about 2.67. When m is 1 the biased value is kept, avoiding division
            // by zero.
            const double unbiased = m > 1 ? variance * m / (m - 1) : variance;
            // Exponential average: factor 1 replaces the running value with this batch's, and
            // factor 0 leaves it unchanged.
            running_mean[q] = (float)((1 - factor) * running_mean[q] + factor * mean);
            running_variance[q] = (float)((1 - factor) * running_variance[q] + factor * unbiased);
        }
        if (saved_mean && saved_inv_variance) {
            saved_mean[q] = (float)mean;
            saved_inv_variance[q] = (float)inv;
        }
    }
}

void batchnorm_forward_inference(const norm_shape &s, const float *x, float *y, float alpha, float beta,
                                 const float *scale, const float *bias, const float *mean, const float *variance,
                                 double epsilon)
{
    const norm_slices sl = slices_of(s);
    for (size_t q = 0; q < norm_parameter_count(s); ++q) {
        // Inference uses the given mean and variance rather than batch statistics, so each
        // parameter is independent of the batch size.
        const double inv = 1 / std::sqrt((double)variance[q] + epsilon);
        for_each_value(s, sl, q, [&](size_t i) {
            const float normalised = (float)((x[i] - (double)mean[q]) * inv);
            y[i] = blend(scale[q] * normalised + bias[q], alpha, beta, y[i]);
        });
    }
}

void batchnorm_backward(const norm_shape &s, const float *x, const float *dy, float *dx, float alpha_data,
                        float beta_data, float alpha_param, float beta_param, const float *scale, float *dscale,
                        float *dbias, double epsilon, const float *saved_mean, const float *saved_inv_variance)
{
    const norm_slices sl = slices_of(s);
    const double m = (double)sl.count();
    for (size_t q = 0; q < norm_parameter_count(s); ++q) {
        double mean, inv;
        // Saved values from a training pass skip recomputation. epsilon is then unused, because
        // the saved inverse already includes it.
        if (saved_mean && saved_inv_variance) {
            mean = saved_mean[q];
            inv = saved_inv_variance[q];
        } else {
            double variance;
            statistics(s, sl, q, x, mean, variance);
            inv = 1 / std::sqrt(variance + epsilon);
        }
        // With x_hat = (x - mean) inv and y = scale x_hat + bias over the batch statistics:
        // dx = scale inv / m (m dy - sum dy - x_hat sum(dy x_hat)).
        double sum_dy = 0, sum_dy_xhat = 0;
        for_each_value(s, sl, q, [&](size_t i) {
            sum_dy += dy[i];
            sum_dy_xhat += dy[i] * (x[i] - mean) * inv;
        });
        // For m=4, scale 2 and inv 0.5, k is 0.25 and each dx is 0.25 * (4 dy - sum_dy - xhat *
        // sum_dy_xhat).
        const double k = scale[q] * inv / m;
        for_each_value(s, sl, q, [&](size_t i) {
            const double xhat = (x[i] - mean) * inv;
            dx[i] = blend((float)(k * (m * dy[i] - sum_dy - xhat * sum_dy_xhat)), alpha_data, beta_data, dx[i]);
        });
        // The parameter gradients are the two sums already gathered, blended with the parameter
        // factors rather than the data factors.
        dscale[q] = blend((float)sum_dy_xhat, alpha_param, beta_param, dscale[q]);
        dbias[q] = blend((float)sum_dy, alpha_param, beta_param, dbias[q]);
    }
}

} // namespace quillon_sim::dnn
