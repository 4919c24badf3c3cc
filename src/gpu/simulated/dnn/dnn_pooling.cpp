// The simulated cuDNN's pooling: the output size a descriptor gives and the forward and backward
// calls. The library pools with its own kernels and only describes its pooling to cuDNN; these
// calls let a test check that the description matches what the kernels compute.
#include "gpu/simulated/dnn/dnn_context.h"

using namespace quillon_sim::dnn;

namespace {

// Builds the maths' pool_shape from a descriptor and the input tensor without checking anything.
// Both averaging modes map across by name, and every other mode value becomes max. NaN propagation
// is on only for CUDNN_PROPAGATE_NAN.
pool_shape shape_of(const cudnnPoolingStruct &p, const cudnnTensorStruct &x)
{
    const pool_mode mode = p.mode == CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING   ? pool_mode::average_include_padding
                           : p.mode == CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING ? pool_mode::average_exclude_padding
                                                                                   : pool_mode::max;
    return {x.n,     x.c,     x.h,        x.w,        p.win_h, p.win_w,
            p.pad_h, p.pad_w, p.stride_h, p.stride_w, mode,    p.nan == CUDNN_PROPAGATE_NAN};
}

// Compares only the four dimensions and the data type, which is all the backward call needs to
// pair y with dy and x with dx.
bool same_dims(const cudnnTensorStruct &a, const cudnnTensorStruct &b)
{
    return a.n == b.n && a.c == b.c && a.h == b.h && a.w == b.w && a.type == b.type;
}

// The pooling of x into y as the descriptor gives it: same data type (float or half), same images
// and channels, and y exactly the size the windows give (which cuDNN leaves to the caller).
cudnnStatus_t check_pooling(const char *caller, const cudnnPoolingStruct &p, const cudnnTensorStruct &x,
                            const cudnnTensorStruct &y, pool_shape *s)
{
    // A type mismatch is reported as BAD_PARAM before an unsimulated type is reported as
    // NOT_SUPPORTED, so a caller gets the more basic error first.
    if (x.type != y.type)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "x is %s, y %s", type_name(x.type), type_name(y.type));
    if (x.type != CUDNN_DATA_FLOAT && x.type != CUDNN_DATA_HALF)
        return refuse(CUDNN_STATUS_NOT_SUPPORTED, caller, "%s data (only float and half are simulated)",
                      type_name(x.type));
    if (x.n != y.n || x.c != y.c)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "x is %d x %d, y %d x %d images by channels", x.n, x.c, y.n, y.c);
    *s = shape_of(p, x);
    // This test must come before the size test. Integer division truncates toward zero, so with h
    // = 2, no padding, a 3-row window and stride 2, out_h() is 1 + (-1) / 2 = 1, and a y of height
    // 1 would otherwise pass.
    if (x.h + 2 * p.pad_h < p.win_h || x.w + 2 * p.pad_w < p.win_w)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "the %d x %d window is larger than the padded %d x %d input",
                      p.win_h, p.win_w, x.h, x.w);
    // y must have exactly the computed size. For example, h = 5, a 2-row window, no padding and
    // stride 2 give out_h() = 1 + 3 / 2 = 2, so a y of height 3 is refused.
    if (y.h != s->out_h() || y.w != s->out_w())
        return refuse(CUDNN_STATUS_BAD_PARAM, caller,
                      "y is %d x %d where a %d x %d window, padding %d,%d and strides %d,%d over %d x %d give %d x %d",
                      y.h, y.w, p.win_h, p.win_w, p.pad_h, p.pad_w, p.stride_h, p.stride_w, x.h, x.w, s->out_h(),
                      s->out_w());
    return CUDNN_STATUS_SUCCESS;
}

} // namespace

cudnnStatus_t cudnnGetPooling2dForwardOutputDim(const cudnnPoolingDescriptor_t poolingDesc,
                                                const cudnnTensorDescriptor_t inputTensorDesc, int *n, int *c, int *h,
                                                int *w)
{
    cudnnStatus_t status;
    const cudnnPoolingStruct *p = pooling_of(poolingDesc, __func__, &status);
    // Each lookup runs only when the previous one succeeded, so status holds the first failure and
    // a null x means "return it".
    const cudnnTensorStruct *x = p ? tensor_of(inputTensorDesc, __func__, "inputTensorDesc", &status) : nullptr;
    if (!x) return status;
    // The output pointers are checked only after both descriptors are valid, so descriptor errors
    // are reported first.
    if (!n || !c || !h || !w) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "an output pointer is null");
    // Unlike the forward and backward calls, this query gives the size without the
    // window-fits-input test of check_pooling.
    const pool_shape s = shape_of(*p, *x);
    *n = x->n, *c = x->c, *h = s.out_h(), *w = s.out_w();
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnPoolingForward(cudnnHandle_t handle, const cudnnPoolingDescriptor_t poolingDesc, const void *alpha,
                                  const cudnnTensorDescriptor_t xDesc, const void *x, const void *beta,
                                  const cudnnTensorDescriptor_t yDesc, void *y)
{
    cudnnStatus_t status;
    cudnnContext *h = working_handle(handle, __func__, &status);
    // The handle, the pooling descriptor and the tensors are checked in a chain. The first one
    // that fails sets status, and each later lookup is skipped.
    const cudnnPoolingStruct *p = h ? pooling_of(poolingDesc, __func__, &status) : nullptr;
    const cudnnTensorStruct *xt = p ? tensor_of(xDesc, __func__, "xDesc", &status) : nullptr;
    const cudnnTensorStruct *yt = xt ? tensor_of(yDesc, __func__, "yDesc", &status) : nullptr;
    if (!yt) return status;
    pool_shape s;
    // check_pooling fills s only on the way to success; s is used only after it returns
    // CUDNN_STATUS_SUCCESS.
    if ((status = check_pooling(__func__, *p, *xt, *yt, &s)) != CUDNN_STATUS_SUCCESS) return status;
    float a, b;
    // The scale factors are read first, then x and y are required to hold each tensor's full
    // extent in bytes. The || chain stops at the first failure, leaving its status.
    if (!read_factor(alpha, __func__, "alpha", &a, &status) || !read_factor(beta, __func__, "beta", &b, &status) ||
        !require_data(x, extent_bytes(*xt), __func__, "x", &status) ||
        !require_data(y, extent_bytes(*yt), __func__, "y", &status))
        return status;
    // The descriptors are copied so the lambda captures them by value, together with s, a, b and
    // the data pointers. The work therefore does not read the caller's descriptor objects when it
    // runs.
    const cudnnTensorStruct xd = *xt, yd = *yt;
    run_on(*h, __func__, [=] {
        const std::vector<float> in = load(xd, x);
        // y is loaded only when beta is nonzero, the only case in which pooling_forward reads it.
        // Otherwise a zeroed buffer of y's element count takes its place.
        std::vector<float> out = b == 0 ? std::vector<float>(element_count(yd)) : load(yd, y);
        pooling_forward(s, in.data(), out.data(), a, b);
        store(yd, y, out);
    });
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnPoolingBackward(cudnnHandle_t handle, const cudnnPoolingDescriptor_t poolingDesc, const void *alpha,
                                   const cudnnTensorDescriptor_t yDesc, const void *y,
                                   const cudnnTensorDescriptor_t dyDesc, const void *dy,
                                   const cudnnTensorDescriptor_t xDesc, const void *x, const void *beta,
                                   const cudnnTensorDescriptor_t dxDesc, void *dx)
{
    cudnnStatus_t status;
    cudnnContext *h = working_handle(handle, __func__, &status);
    const cudnnPoolingStruct *p = h ? pooling_of(poolingDesc, __func__, &status) : nullptr;
    const cudnnTensorStruct *yt = p ? tensor_of(yDesc, __func__, "yDesc", &status) : nullptr;
    const cudnnTensorStruct *dyt = yt ? tensor_of(dyDesc, __func__, "dyDesc", &status) : nullptr;
    const cudnnTensorStruct *xt = dyt ? tensor_of(xDesc, __func__, "xDesc", &status) : nullptr;
    const cudnnTensorStruct *dxt = xt ? tensor_of(dxDesc, __func__, "dxDesc", &status) : nullptr;
    if (!dxt) return status;
    // x and dx, and y and dy, must agree. check_pooling then ties x to y, so all four tensors
    // share a data type and images by channels.
    if (!same_dims(*yt, *dyt) || !same_dims(*xt, *dxt))
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "y and dy, or x and dx, differ in size or data type");
    pool_shape s;
    if ((status = check_pooling(__func__, *p, *xt, *yt, &s)) != CUDNN_STATUS_SUCCESS) return status;
    float a, b;
    if (!read_factor(alpha, __func__, "alpha", &a, &status) || !read_factor(beta, __func__, "beta", &b, &status) ||
        !require_data(y, extent_bytes(*yt), __func__, "y", &status) ||
        !require_data(dy, extent_bytes(*dyt), __func__, "dy", &status) ||
        !require_data(x, extent_bytes(*xt), __func__, "x", &status) ||
        !require_data(dx, extent_bytes(*dxt), __func__, "dx", &status))
        return status;
    // y's descriptor is not copied: the work reads only x, dy and dx.
    const cudnnTensorStruct dyd = *dyt, xd = *xt, dxd = *dxt;
    run_on(*h, __func__, [=] {
        // The maximum's place comes from x; y is the forward result and is not needed again.
        const std::vector<float> in = load(xd, x), grad = load(dyd, dy);
        // As in the forward call, dx is read only when beta is nonzero, the only case in which
        // pooling_backward blends into it.
        std::vector<float> out = b == 0 ? std::vector<float>(element_count(dxd)) : load(dxd, dx);
        pooling_backward(s, in.data(), grad.data(), out.data(), a, b);
        store(dxd, dx, out);
    });
    return CUDNN_STATUS_SUCCESS;
}
