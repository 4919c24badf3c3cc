// The simulated cuDNN's convolution: the algorithm queries with the workspace each algorithm needs,
// and the three convolution calls, which check their descriptors, the workspace they are handed
// and every pointer's extent before queueing the arithmetic on the handle's stream.
#include "gpu/simulated/dnn/dnn_context.h"

#include <algorithm>
#include <cstdio>
#include <string>

using namespace quillon_sim::dnn;

namespace {

// A convolution's descriptors, checked against one another. `x` is the image side (the input of
// the forward pass, or its gradient), `y` the output side.
struct convolution_call {
    // Implements the simulated cuDNN's convolution entry points: maximum algorithm counts, the _v7
    // heuristic listings, workspace-size queries, and the forward, backward-data and
    // backward-filter calls. Each descriptor-taking entry point first runs check_call, which
    // resolves the four descriptors and checks their types, channel and group counts and output
    // size, then builds a conv_shape. The queries report each algorithm's support, time and
    // workspace from convolution_algorithm. The computing calls go on to prepare, which checks the
    // handle, algorithm, workspace, scaling factors and data extents. Only when all of that passes
    // is the work queued with run_on: copies of the records and shape that load the device data
    // into float arrays, compute, and store back.
    const cudnnTensorStruct *x, *y;
    const cudnnFilterStruct *w;
    const cudnnConvolutionStruct *conv;
    // Filled by check_call only once the channel, group and batch checks pass; callers
    // zero-initialise the whole struct, so it is all zeros until then.
    conv_shape shape;
};

std::string describe(const conv_shape &s, cudnnDataType_t t)
{
    // Messages longer than the buffer are cut short by snprintf rather than overflowing.
    char b[256];
    snprintf(b, sizeof b,
             "%s %d x %d x %d x %d, %d filters %d x %d, groups %d, pad %d,%d, stride %d,%d, dilation %d,%d",
             type_name(t), s.n, s.c, s.h, s.w, s.k, s.r, s.s, s.groups, s.pad_h, s.pad_w, s.stride_h, s.stride_w,
             s.dil_h, s.dil_w);
    return b;
}

// Descriptors are resolved in the order x, w, conv, y and the chain stops at the first failure.
// Later pointers in c then stay as the caller left them, null with the callers' `= {}`, and status
// holds the refusal from the lookup that failed.
cudnnStatus_t check_call(const char *caller, cudnnTensorDescriptor_t xd, const char *xname, cudnnFilterDescriptor_t wd,
                         const char *wname, cudnnConvolutionDescriptor_t cd, cudnnTensorDescriptor_t yd,
                         const char *yname, convolution_call &c)
{
    cudnnStatus_t status = CUDNN_STATUS_SUCCESS;
    if (!(c.x = tensor_of(xd, caller, xname, &status)) || !(c.w = filter_of(wd, caller, wname, &status)) ||
        !(c.conv = convolution_of(cd, caller, &status)) || !(c.y = tensor_of(yd, caller, yname, &status)))
        return status;
    const cudnnTensorStruct &x = *c.x, &y = *c.y;
    const cudnnFilterStruct &w = *c.w;
    const cudnnConvolutionStruct &conv = *c.conv;
    // All three arrays must share the filter's data type; no call here converts between types.
    if (x.type != w.type || y.type != w.type)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "data types differ: %s %s, %s %s, %s %s", xname,
                      type_name(x.type), wname, type_name(w.type), yname, type_name(y.type));
    if (w.type != CUDNN_DATA_FLOAT && w.type != CUDNN_DATA_HALF)
        return refuse(CUDNN_STATUS_NOT_SUPPORTED, caller, "%s data (only float and half are simulated)",
                      type_name(w.type));
    // Float data computes in float; half data in float (pseudo half) or half.
    if (conv.compute != CUDNN_DATA_FLOAT && !(w.type == CUDNN_DATA_HALF && conv.compute == CUDNN_DATA_HALF))
        return refuse(CUDNN_STATUS_NOT_SUPPORTED, caller, "%s data with %s compute type", type_name(w.type),
                      type_name(conv.compute));
    // The image channels must equal per-group filter channels times groups. For example, x.c=6
    // passes with w.c=3 and groups 2, but w.c=2 is refused.
    if (x.c != w.c * conv.groups)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s has %d channels, %s %d per group with %d groups", xname, x.c,
                      wname, w.c, conv.groups);
    // Filters split evenly over groups: 8 filters and 2 groups give 4 per group, while 8 and 3 are
    // refused.
    if (w.k % conv.groups)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "%d filters do not divide into %d groups", w.k, conv.groups);
    if (y.n != x.n || y.c != w.k)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s is %d x %d, %s batch %d and %d filters", yname, y.n, y.c,
                      xname, x.n, w.k);
    // The last field is true for CUDNN_CONVOLUTION and false for cross-correlation.
    c.shape = {x.n,           x.c,           x.h,         x.w,        w.k,
               w.h,           w.w,           conv.groups, conv.pad_h, conv.pad_w,
               conv.stride_h, conv.stride_w, conv.dil_h,  conv.dil_w, conv.mode == CUDNN_CONVOLUTION};
    // The dilated filter spans (r - 1) * dil + 1 rows. A 3-row filter with dilation 2 spans 5, so
    // x.h=3 passes with pad 1 (3 + 2 = 5) and is refused with pad 0.
    if ((w.h - 1) * conv.dil_h + 1 > x.h + 2 * conv.pad_h || (w.w - 1) * conv.dil_w + 1 > x.w + 2 * conv.pad_w)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "the filter is larger than the padded image: %s",
                      describe(c.shape, w.type).c_str());
    // The output descriptor must match the size conv_shape computes exactly; neither a larger nor
    // a smaller y is accepted.
    if (y.h != c.shape.out_h() || y.w != c.shape.out_w())
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s is %d x %d where the convolution gives %d x %d: %s", yname,
                      y.h, y.w, c.shape.out_h(), c.shape.out_w(), describe(c.shape, w.type).c_str());
    // The half-precision refusal comes last, so shape and type errors are reported first, and a
    // NOT_SUPPORTED from here still leaves c.shape filled.
    if (w.type == CUDNN_DATA_HALF && half_refused())
        return refuse(CUDNN_STATUS_NOT_SUPPORTED, caller, "no half-precision kernel for %s",
                      describe(c.shape, w.type).c_str());
    return CUDNN_STATUS_SUCCESS;
}

const char *direction_name(conv_direction d)
{
    return d == conv_direction::forward         ? "forward"
           : d == conv_direction::backward_data ? "backward-data"
                                                : "backward-filter";
}

// cuDNN marks these as not deterministic (they add with atomics on a device).
bool deterministic(conv_direction d, int algo)
{
    // For backward data only algorithm 0 is not deterministic; for backward filter it is 0 and 3.
    // Every forward algorithm is reported deterministic.
    if (d == conv_direction::backward_data) return algo != 0;
    if (d == conv_direction::backward_filter) return algo != 0 && algo != 3;
    return true;
}

// The heuristic's list: every algorithm of the direction, the supported ones fastest first, then
// the refused ones with time -1. A configuration no algorithm takes lists every one as refused.
template <typename Perf, typename Algo>
cudnnStatus_t list_algorithms(conv_direction d, const char *caller, cudnnHandle_t handle, cudnnStatus_t checked,
                              const convolution_call &c, int requested, int *returned, Perf *perf)
{
    cudnnStatus_t status;
    if (!handle_of(handle, caller, &status)) return status;
    // A NOT_SUPPORTED configuration still gets a list in which every entry is refused. Any other
    // check failure is returned as it is, after the handle check so a bad handle takes precedence.
    if (checked != CUDNN_STATUS_SUCCESS && checked != CUDNN_STATUS_NOT_SUPPORTED) return checked;
    if (!returned || !perf) return refuse(CUDNN_STATUS_BAD_PARAM, caller, "a result pointer is null");
    if (requested <= 0) return refuse(CUDNN_STATUS_BAD_PARAM, caller, "requested %d algorithms", requested);
    std::vector<Perf> all;
    for (int a = 0; a < convolution_algorithm_count(d); ++a) {
        // Unless the check passed, c.shape may be partial, so it is not consulted and a refused
        // entry with time -1 is made instead.
        const conv_algorithm alg = checked == CUDNN_STATUS_SUCCESS
                                       ? convolution_algorithm(d, a, c.shape)
                                       : conv_algorithm{false, conv_method::direct, 0, -1.f};
        Perf p = {};
        p.algo = (Algo)a;
        p.status = alg.supported ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_NOT_SUPPORTED;
        p.time = alg.time;
        p.memory = alg.workspace;
        p.determinism = deterministic(d, a) ? CUDNN_DETERMINISTIC : CUDNN_NON_DETERMINISTIC;
        // Guarded because check_call may have stopped before setting c.conv.
        p.mathType = c.conv ? c.conv->math : CUDNN_DEFAULT_MATH;
        all.push_back(p);
    }
    // Supported entries come before refused ones and are ordered by time; refused entries compare
    // equal, so the stable sort keeps them in index order. Times 3, 1, refused, 2 for algorithms 0
    // to 3 list them as 1, 3, 0, 2.
    std::stable_sort(all.begin(), all.end(), [](const Perf &a, const Perf &b) {
        const bool sa = a.status == CUDNN_STATUS_SUCCESS, sb = b.status == CUDNN_STATUS_SUCCESS;
        return sa != sb ? sa : (sa && a.time < b.time);
    });
    *returned = std::min(requested, (int)all.size());
    std::copy(all.begin(), all.begin() + *returned, perf);
    return CUDNN_STATUS_SUCCESS;
}

// The workspace an algorithm needs for the checked call, refusing an algorithm out of range or one
// that does not take the configuration.
cudnnStatus_t algorithm_for(conv_direction d, const char *caller, const convolution_call &c, int algo,
                            conv_algorithm *out)
{
    if (algo < 0 || algo >= convolution_algorithm_count(d))
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s algorithm %d does not exist", direction_name(d), algo);
    *out = convolution_algorithm(d, algo, c.shape);
    if (!out->supported)
        return refuse(CUDNN_STATUS_NOT_SUPPORTED, caller, "%s algorithm %d does not take %s", direction_name(d), algo,
                      describe(c.shape, c.w->type).c_str());
    return CUDNN_STATUS_SUCCESS;
}

// Unlike the listing, any check failure, NOT_SUPPORTED included, is returned, since a size needs a
// complete, accepted shape.
cudnnStatus_t workspace_size(conv_direction d, const char *caller, cudnnHandle_t handle, cudnnStatus_t checked,
                             const convolution_call &c, int algo, size_t *size)
{
    cudnnStatus_t status;
    if (!handle_of(handle, caller, &status)) return status;
    if (checked != CUDNN_STATUS_SUCCESS) return checked;
    if (!size) return refuse(CUDNN_STATUS_BAD_PARAM, caller, "sizeInBytes is null");
    conv_algorithm alg;
    if ((status = algorithm_for(d, caller, c, algo, &alg)) != CUDNN_STATUS_SUCCESS) return status;
    *size = alg.workspace;
    return CUDNN_STATUS_SUCCESS;
}

// What every convolution call checks before its work is queued: the handle, the algorithm, a
// workspace at least as large as the algorithm needs for this shape (and really that large), the
// scaling factors and the three arrays over the extents their descriptors give. `x`, `w` and `y`
// are the image-side, filter and output-side arrays in the roles of convolution_call.
cudnnStatus_t prepare(conv_direction d, const char *caller, cudnnHandle_t handle, const convolution_call &c, int algo,
                      void *workspace, size_t workspace_bytes, const void *alpha, const void *beta, const void *x,
                      const void *w, const void *y, const char *names[3], float *a, float *b, cudnnContext **h,
                      conv_method *method)
{
    cudnnStatus_t status;
    // working_handle also requires the handle's own device to be current, which the queries'
    // handle_of does not.
    if (!(*h = working_handle(handle, caller, &status))) return status;
    conv_algorithm alg;
    if ((status = algorithm_for(d, caller, c, algo, &alg)) != CUDNN_STATUS_SUCCESS) return status;
    // A larger workspace than needed is accepted. An algorithm needing 4096 bytes with 1024 given
    // is refused before any pointer is examined.
    if (workspace_bytes < alg.workspace)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller,
                      "a workspace of %zu bytes is smaller than the %zu bytes %s algorithm %d needs for %s",
                      workspace_bytes, alg.workspace, direction_name(d), algo, describe(c.shape, c.w->type).c_str());
    // An algorithm needing no workspace accepts a null pointer, and nothing about the workspace is
    // then checked.
    if (alg.workspace) {
        if (!workspace)
            return refuse(CUDNN_STATUS_BAD_PARAM, caller, "the workspace is null where %zu bytes are needed",
                          alg.workspace);
        // The needed byte count, not workSpaceSizeInBytes, is what is checked against a device
        // allocation.
        quillon_sim::require_range(workspace, alg.workspace, quillon_sim::memory_kind::device, caller);
    }
    // The factors are read from host memory now, before the work is queued, so the caller may
    // reuse that memory once the call returns.
    if (!read_factor(alpha, caller, "alpha", a, &status) || !read_factor(beta, caller, "beta", b, &status))
        return status;
    // names[i] labels the ith checked array in messages; the backward calls pass dx or dw in the
    // image or filter role, so the message names the caller's own argument.
    if (!require_data(x, extent_bytes(*c.x), caller, names[0], &status) ||
        !require_data(w, extent_bytes(*c.w), caller, names[1], &status) ||
        !require_data(y, extent_bytes(*c.y), caller, names[2], &status))
        return status;
    *method = alg.method;
    return CUDNN_STATUS_SUCCESS;
}

} // namespace

// The count depends only on the direction, so no descriptors are needed, only a live handle and a
// non-null count; the two calls that follow work the same way.
cudnnStatus_t cudnnGetConvolutionForwardAlgorithmMaxCount(cudnnHandle_t handle, int *count)
{
    cudnnStatus_t status;
    if (!handle_of(handle, __func__, &status)) return status;
    if (!count) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "count is null");
    *count = convolution_algorithm_count(conv_direction::forward);
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetConvolutionBackwardDataAlgorithmMaxCount(cudnnHandle_t handle, int *count)
{
    cudnnStatus_t status;
    if (!handle_of(handle, __func__, &status)) return status;
    if (!count) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "count is null");
    *count = convolution_algorithm_count(conv_direction::backward_data);
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetConvolutionBackwardFilterAlgorithmMaxCount(cudnnHandle_t handle, int *count)
{
    cudnnStatus_t status;
    if (!handle_of(handle, __func__, &status)) return status;
    if (!count) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "count is null");
    *count = convolution_algorithm_count(conv_direction::backward_filter);
    return CUDNN_STATUS_SUCCESS;
}

// The check result is passed on rather than returned, so list_algorithms can still answer a
// configuration no algorithm takes.
cudnnStatus_t cudnnGetConvolutionForwardAlgorithm_v7(cudnnHandle_t handle, const cudnnTensorDescriptor_t srcDesc,
                                                     const cudnnFilterDescriptor_t filterDesc,
                                                     const cudnnConvolutionDescriptor_t convDesc,
                                                     const cudnnTensorDescriptor_t destDesc,
                                                     const int requestedAlgoCount, int *returnedAlgoCount,
                                                     cudnnConvolutionFwdAlgoPerf_t *perfResults)
{
    convolution_call c = {};
    const cudnnStatus_t checked =
        check_call(__func__, srcDesc, "srcDesc", filterDesc, "filterDesc", convDesc, destDesc, "destDesc", c);
    return list_algorithms<cudnnConvolutionFwdAlgoPerf_t, cudnnConvolutionFwdAlgo_t>(
        conv_direction::forward, __func__, handle, checked, c, requestedAlgoCount, returnedAlgoCount, perfResults);
}

// gradDesc, the data gradient, plays the image-side x role and diffDesc the output-side y role, so
// check_call's argument order differs from this call's parameter order.
cudnnStatus_t cudnnGetConvolutionBackwardDataAlgorithm_v7(
    cudnnHandle_t handle, const cudnnFilterDescriptor_t filterDesc, const cudnnTensorDescriptor_t diffDesc,
    const cudnnConvolutionDescriptor_t convDesc, const cudnnTensorDescriptor_t gradDesc, const int requestedAlgoCount,
    int *returnedAlgoCount, cudnnConvolutionBwdDataAlgoPerf_t *perfResults)
{
    convolution_call c = {};
    const cudnnStatus_t checked =
        check_call(__func__, gradDesc, "gradDesc", filterDesc, "filterDesc", convDesc, diffDesc, "diffDesc", c);
    return list_algorithms<cudnnConvolutionBwdDataAlgoPerf_t, cudnnConvolutionBwdDataAlgo_t>(
        conv_direction::backward_data, __func__, handle, checked, c, requestedAlgoCount, returnedAlgoCount,
        perfResults);
}

// The filter-gradient descriptor stands in the filter role, so its shape and type are checked
// exactly like a forward filter.
cudnnStatus_t cudnnGetConvolutionBackwardFilterAlgorithm_v7(cudnnHandle_t handle, const cudnnTensorDescriptor_t srcDesc,
                                                            const cudnnTensorDescriptor_t diffDesc,
                                                            const cudnnConvolutionDescriptor_t convDesc,
                                                            const cudnnFilterDescriptor_t gradDesc,
                                                            const int requestedAlgoCount, int *returnedAlgoCount,
                                                            cudnnConvolutionBwdFilterAlgoPerf_t *perfResults)
{
    convolution_call c = {};
    const cudnnStatus_t checked =
        check_call(__func__, srcDesc, "srcDesc", gradDesc, "gradDesc", convDesc, diffDesc, "diffDesc", c);
    return list_algorithms<cudnnConvolutionBwdFilterAlgoPerf_t, cudnnConvolutionBwdFilterAlgo_t>(
        conv_direction::backward_filter, __func__, handle, checked, c, requestedAlgoCount, returnedAlgoCount,
        perfResults);
}

cudnnStatus_t cudnnGetConvolutionForwardWorkspaceSize(cudnnHandle_t handle, const cudnnTensorDescriptor_t xDesc,
                                                      const cudnnFilterDescriptor_t wDesc,
                                                      const cudnnConvolutionDescriptor_t convDesc,
                                                      const cudnnTensorDescriptor_t yDesc,
                                                      cudnnConvolutionFwdAlgo_t algo, size_t *sizeInBytes)
{
    convolution_call c = {};
    const cudnnStatus_t checked = check_call(__func__, xDesc, "xDesc", wDesc, "wDesc", convDesc, yDesc, "yDesc", c);
    return workspace_size(conv_direction::forward, __func__, handle, checked, c, algo, sizeInBytes);
}

cudnnStatus_t cudnnGetConvolutionBackwardDataWorkspaceSize(cudnnHandle_t handle, const cudnnFilterDescriptor_t wDesc,
                                                           const cudnnTensorDescriptor_t dyDesc,
                                                           const cudnnConvolutionDescriptor_t convDesc,
                                                           const cudnnTensorDescriptor_t dxDesc,
                                                           cudnnConvolutionBwdDataAlgo_t algo, size_t *sizeInBytes)
{
    convolution_call c = {};
    // As in the backward-data listing, dxDesc is the image side and dyDesc the output side.
    const cudnnStatus_t checked = check_call(__func__, dxDesc, "dxDesc", wDesc, "wDesc", convDesc, dyDesc, "dyDesc", c);
    return workspace_size(conv_direction::backward_data, __func__, handle, checked, c, algo, sizeInBytes);
}

cudnnStatus_t cudnnGetConvolutionBackwardFilterWorkspaceSize(cudnnHandle_t handle, const cudnnTensorDescriptor_t xDesc,
                                                             const cudnnTensorDescriptor_t dyDesc,
                                                             const cudnnConvolutionDescriptor_t convDesc,
                                                             const cudnnFilterDescriptor_t gradDesc,
                                                             cudnnConvolutionBwdFilterAlgo_t algo, size_t *sizeInBytes)
{
    convolution_call c = {};
    const cudnnStatus_t checked =
        check_call(__func__, xDesc, "xDesc", gradDesc, "gradDesc", convDesc, dyDesc, "dyDesc", c);
    return workspace_size(conv_direction::backward_filter, __func__, handle, checked, c, algo, sizeInBytes);
}

cudnnStatus_t cudnnConvolutionForward(cudnnHandle_t handle, const void *alpha, const cudnnTensorDescriptor_t xDesc,
                                      const void *x, const cudnnFilterDescriptor_t wDesc, const void *w,
                                      const cudnnConvolutionDescriptor_t convDesc, cudnnConvolutionFwdAlgo_t algo,
                                      void *workSpace, size_t workSpaceSizeInBytes, const void *beta,
                                      const cudnnTensorDescriptor_t yDesc, void *y)
{
    convolution_call c = {};
    // Descriptors are checked before the handle, so a bad descriptor is reported even when the
    // handle is also bad.
    cudnnStatus_t status = check_call(__func__, xDesc, "xDesc", wDesc, "wDesc", convDesc, yDesc, "yDesc", c);
    if (status != CUDNN_STATUS_SUCCESS) return status;
    const char *names[3] = {"x", "w", "y"};
    float a, b;
    cudnnContext *h;
    conv_method m;
    status = prepare(conv_direction::forward, __func__, handle, c, algo, workSpace, workSpaceSizeInBytes, alpha, beta,
                     x, w, y, names, &a, &b, &h, &m);
    if (status != CUDNN_STATUS_SUCCESS) return status;
    // The records and shape are copied into the queued lambda so changing or destroying the
    // descriptors after this call returns cannot affect the work.
    const cudnnTensorStruct xt = *c.x, yt = *c.y;
    const cudnnFilterStruct wt = *c.w;
    const conv_shape s = c.shape;
    run_on(*h, __func__, [=] {
        const std::vector<float> in = load(xt, x), filters = load(wt, w);
        // With beta 0 the output starts as zeros and y is never read, matching blend's ignoring of
        // the prior value. Otherwise the current y is loaded for blending.
        std::vector<float> out = b == 0 ? std::vector<float>(element_count(yt)) : load(yt, y);
        convolution_forward(s, m, in.data(), filters.data(), out.data(), a, b, workSpace);
        // Writes back through yt's strides and data type, so half-precision outputs are converted
        // from the float results.
        store(yt, y, out);
    });
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnConvolutionBackwardData(cudnnHandle_t handle, const void *alpha, const cudnnFilterDescriptor_t wDesc,
                                           const void *w, const cudnnTensorDescriptor_t dyDesc, const void *dy,
                                           const cudnnConvolutionDescriptor_t convDesc,
                                           cudnnConvolutionBwdDataAlgo_t algo, void *workSpace,
                                           size_t workSpaceSizeInBytes, const void *beta,
                                           const cudnnTensorDescriptor_t dxDesc, void *dx)
{
    convolution_call c = {};
    cudnnStatus_t status = check_call(__func__, dxDesc, "dxDesc", wDesc, "wDesc", convDesc, dyDesc, "dyDesc", c);
    if (status != CUDNN_STATUS_SUCCESS) return status;
    const char *names[3] = {"dx", "w", "dy"};
    float a, b;
    cudnnContext *h;
    conv_method m;
    status = prepare(conv_direction::backward_data, __func__, handle, c, algo, workSpace, workSpaceSizeInBytes, alpha,
                     beta, dx, w, dy, names, &a, &b, &h, &m);
    if (status != CUDNN_STATUS_SUCCESS) return status;
    // Here xt describes dx, the array being written, and yt describes dy, which is only read.
    const cudnnTensorStruct xt = *c.x, yt = *c.y;
    const cudnnFilterStruct wt = *c.w;
    const conv_shape s = c.shape;
    run_on(*h, __func__, [=] {
        const std::vector<float> filters = load(wt, w), grad = load(yt, dy);
        // Same beta rule as the forward call, applied to dx.
        std::vector<float> out = b == 0 ? std::vector<float>(element_count(xt)) : load(xt, dx);
        convolution_backward_data(s, m, filters.data(), grad.data(), out.data(), a, b, workSpace);
        store(xt, dx, out);
    });
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnConvolutionBackwardFilter(cudnnHandle_t handle, const void *alpha,
                                             const cudnnTensorDescriptor_t xDesc, const void *x,
                                             const cudnnTensorDescriptor_t dyDesc, const void *dy,
                                             const cudnnConvolutionDescriptor_t convDesc,
                                             cudnnConvolutionBwdFilterAlgo_t algo, void *workSpace,
                                             size_t workSpaceSizeInBytes, const void *beta,
                                             const cudnnFilterDescriptor_t dwDesc, void *dw)
{
    convolution_call c = {};
    cudnnStatus_t status = check_call(__func__, xDesc, "xDesc", dwDesc, "dwDesc", convDesc, dyDesc, "dyDesc", c);
    if (status != CUDNN_STATUS_SUCCESS) return status;
    const char *names[3] = {"x", "dw", "dy"};
    float a, b;
    cudnnContext *h;
    conv_method m;
    status = prepare(conv_direction::backward_filter, __func__, handle, c, algo, workSpace, workSpaceSizeInBytes, alpha,
                     beta, x, dw, dy, names, &a, &b, &h, &m);
    if (status != CUDNN_STATUS_SUCCESS) return status;
    const cudnnTensorStruct xt = *c.x, yt = *c.y;
    const cudnnFilterStruct wt = *c.w;
    const conv_shape s = c.shape;
    run_on(*h, __func__, [=] {
        const std::vector<float> in = load(xt, x), grad = load(yt, dy);
        // The fresh filter gradient is dense, with k * c * h * w values; with beta non-zero the
        // existing dw is loaded instead.
        std::vector<float> out = b == 0 ? std::vector<float>((size_t)wt.k * wt.c * wt.h * wt.w) : load(wt, dw);
        convolution_backward_filter(s, m, in.data(), grad.data(), out.data(), a, b, workSpace);
        store(wt, dw, out);
    });
    return CUDNN_STATUS_SUCCESS;
}
