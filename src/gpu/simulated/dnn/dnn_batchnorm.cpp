// The simulated cuDNN's batch normalisation: training, inference and backward calls, checked as
// cuDNN documents them (matching data and parameter descriptors, pointers given in pairs) before
// the arithmetic is queued on the handle's stream.
#include "gpu/simulated/dnn/dnn_context.h"

using namespace quillon_sim::dnn;

namespace {

// x and its partners (y, or dy and dx) alike, float or half; parameters float, 1 x C x 1 x 1
// (spatial) or 1 x C x H x W (per activation).
cudnnStatus_t check_norm(const char *caller, cudnnBatchNormMode_t mode, const cudnnTensorStruct &x,
                         std::initializer_list<const cudnnTensorStruct *> partners, const cudnnTensorStruct &param,
                         double epsilon, norm_shape *s)
{
    // Checks run in a fixed order and the first failure decides the status: mode, matching
    // partners, data type, parameter type, parameter shape, epsilon. Any mode other than the three
    // listed is refused as a bad parameter.
    if (mode != CUDNN_BATCHNORM_PER_ACTIVATION && mode != CUDNN_BATCHNORM_SPATIAL &&
        mode != CUDNN_BATCHNORM_SPATIAL_PERSISTENT)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "mode %d", (int)mode);
    // Each partner must equal x in all four dimensions and in type. A float x with a half y is
    // therefore a bad parameter here, before the support test below is reached.
    for (const cudnnTensorStruct *p : partners)
        if (p->n != x.n || p->c != x.c || p->h != x.h || p->w != x.w || p->type != x.type)
            return refuse(CUDNN_STATUS_BAD_PARAM, caller,
                          "data tensors differ: %s %d x %d x %d x %d and %s %d x %d x %d x %d", type_name(x.type), x.n,
                          x.c, x.h, x.w, type_name(p->type), p->n, p->c, p->h, p->w);
    // Partners already match x, so testing x alone covers every data tensor; a matching pair of an
    // unsimulated type gets NOT_SUPPORTED rather than BAD_PARAM.
    if (x.type != CUDNN_DATA_FLOAT && x.type != CUDNN_DATA_HALF)
        return refuse(CUDNN_STATUS_NOT_SUPPORTED, caller, "%s data (only float and half are simulated)",
                      type_name(x.type));
    // Parameters stay float even when the data is half.
    if (param.type != CUDNN_DATA_FLOAT)
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s parameters with %s data: they must be float",
                      type_name(param.type), type_name(x.type));
    // SPATIAL_PERSISTENT counts as spatial. For x of 8 x 16 x 4 x 4, spatial modes require
    // parameters of 1 x 16 x 1 x 1 and per-activation requires 1 x 16 x 4 x 4.
    const bool spatial = mode != CUDNN_BATCHNORM_PER_ACTIVATION;
    if (param.n != 1 || param.c != x.c || param.h != (spatial ? 1 : x.h) || param.w != (spatial ? 1 : x.w))
        return refuse(CUDNN_STATUS_BAD_PARAM, caller,
                      "parameters %d x %d x %d x %d for %s normalisation of %d x %d x %d x %d", param.n, param.c,
                      param.h, param.w, spatial ? "spatial" : "per-activation", x.n, x.c, x.h, x.w);
    // Epsilon below the library's CUDNN_BN_MIN_EPSILON is refused; the shape is written to *s only
    // once every check has passed.
    if (epsilon < CUDNN_BN_MIN_EPSILON) return refuse(CUDNN_STATUS_BAD_PARAM, caller, "epsilon %g", epsilon);
    *s = {x.n, x.c, x.h, x.w, spatial};
    return CUDNN_STATUS_SUCCESS;
}

// True only when exactly one pointer is null; both null or both given are accepted by the callers.
bool one_of_pair_null(const void *a, const void *b) { return (a == nullptr) != (b == nullptr); }

} // namespace

// Validates the handle, the three descriptors, the shape, the optional pairs, the factors and the
// buffers in that order, then queues the training arithmetic and returns success without waiting
// for it.
cudnnStatus_t cudnnBatchNormalizationForwardTraining(cudnnHandle_t handle, cudnnBatchNormMode_t mode, const void *alpha,
                                                     const void *beta, const cudnnTensorDescriptor_t xDesc,
                                                     const void *x, const cudnnTensorDescriptor_t yDesc, void *y,
                                                     const cudnnTensorDescriptor_t bnScaleBiasMeanVarDesc,
                                                     const void *bnScale, const void *bnBias,
                                                     double exponentialAverageFactor, void *resultRunningMean,
                                                     void *resultRunningVariance, double epsilon, void *resultSaveMean,
                                                     void *resultSaveInvVariance)
{
    // Every refusal message names this entry point.
    const char *caller = __func__;
    cudnnStatus_t status;
    // Each lookup runs only when the one before it succeeded, so a null pt means some step failed
    // and status holds the status that step set.
    cudnnContext *h = working_handle(handle, caller, &status);
    const cudnnTensorStruct *xt = h ? tensor_of(xDesc, caller, "xDesc", &status) : nullptr;
    const cudnnTensorStruct *yt = xt ? tensor_of(yDesc, caller, "yDesc", &status) : nullptr;
    const cudnnTensorStruct *pt =
        yt ? tensor_of(bnScaleBiasMeanVarDesc, caller, "bnScaleBiasMeanVarDesc", &status) : nullptr;
    if (!pt) return status;
    norm_shape s;
    // y is the only partner of x here.
    if ((status = check_norm(caller, mode, *xt, {yt}, *pt, epsilon, &s)) != CUDNN_STATUS_SUCCESS) return status;
    // The saved statistics are optional but must come as a pair, like the running statistics
    // below; a lone pointer is refused before any buffer is examined.
    if (one_of_pair_null(resultSaveMean, resultSaveInvVariance))
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "only one of resultSaveMean and resultSaveInvVariance is given");
    if (one_of_pair_null(resultRunningMean, resultRunningVariance))
        return refuse(CUDNN_STATUS_BAD_PARAM, caller,
                      "only one of resultRunningMean and resultRunningVariance is given");
    // param_bytes is the span every parameter array on the device must cover.
    const size_t params = norm_parameter_count(s), param_bytes = params * sizeof(float);
    float a, b;
    // Short-circuiting stops at the first factor or buffer that fails, so the status returned is
    // that check's status.
    if (!read_factor(alpha, caller, "alpha", &a, &status) || !read_factor(beta, caller, "beta", &b, &status) ||
        !require_data(x, extent_bytes(*xt), caller, "x", &status) ||
        !require_data(y, extent_bytes(*yt), caller, "y", &status) ||
        !require_data(bnScale, param_bytes, caller, "bnScale", &status) ||
        !require_data(bnBias, param_bytes, caller, "bnBias", &status))
        return status;
    // The four optional outputs are range-checked only when given.
    for (const void *p : {(const void *)resultRunningMean, (const void *)resultRunningVariance,
                          (const void *)resultSaveMean, (const void *)resultSaveInvVariance})
        if (p) require_device_range(p, param_bytes, caller);
    // The queued work captures these copies, so it sees the shapes as they were at this call even
    // if the descriptors change before it runs.
    const cudnnTensorStruct xd = *xt, yd = *yt;
    const double factor = exponentialAverageFactor;
    // The lambda captures everything by value and runs later on the handle; the pointers it holds
    // must still be valid then.
    run_on(*h, caller, [=] {
        const std::vector<float> in = load(xd, x), scale = load_floats(bnScale, params),
                                 bias = load_floats(bnBias, params);
        // With beta zero, y is never read and the result starts from zeros, so whatever y held
        // cannot enter the output; otherwise y is loaded to be blended in.
        std::vector<float> out = b == 0 ? std::vector<float>(element_count(yd)) : load(yd, y);
        // Saved mean and inverse variance are always computed into local buffers, even when the
        // caller asked for neither.
        std::vector<float> running_mean, running_var, saved_mean(params), saved_inv(params);
        // Checking the mean alone is enough, because the pair test above guarantees the variance
        // is given with it.
        if (resultRunningMean) {
            running_mean = load_floats(resultRunningMean, params);
            running_var = load_floats(resultRunningVariance, params);
        }
        // Null running pointers tell the arithmetic to leave running statistics alone; the factor
        // is passed whatever its value.
        batchnorm_forward_training(s, in.data(), out.data(), a, b, scale.data(), bias.data(), factor,
                                   resultRunningMean ? running_mean.data() : nullptr,
                                   resultRunningMean ? running_var.data() : nullptr, epsilon, saved_mean.data(),
                                   saved_inv.data());
        // y is always written, then each optional pair only when the caller gave it.
        store(yd, y, out);
        if (resultRunningMean) {
            store_floats(resultRunningMean, running_mean);
            store_floats(resultRunningVariance, running_var);
        }
        if (resultSaveMean) {
            store_floats(resultSaveMean, saved_mean);
            store_floats(resultSaveInvVariance, saved_inv);
        }
    });
    return CUDNN_STATUS_SUCCESS;
}

// Inference has no optional pairs: the estimated mean and variance are required buffers, checked
// alongside scale and bias.
cudnnStatus_t cudnnBatchNormalizationForwardInference(
    cudnnHandle_t handle, cudnnBatchNormMode_t mode, const void *alpha, const void *beta,
    const cudnnTensorDescriptor_t xDesc, const void *x, const cudnnTensorDescriptor_t yDesc, void *y,
    const cudnnTensorDescriptor_t bnScaleBiasMeanVarDesc, const void *bnScale, const void *bnBias,
    const void *estimatedMean, const void *estimatedVariance, double epsilon)
{
    const char *caller = __func__;
    cudnnStatus_t status;
    cudnnContext *h = working_handle(handle, caller, &status);
    const cudnnTensorStruct *xt = h ? tensor_of(xDesc, caller, "xDesc", &status) : nullptr;
    const cudnnTensorStruct *yt = xt ? tensor_of(yDesc, caller, "yDesc", &status) : nullptr;
    const cudnnTensorStruct *pt =
        yt ? tensor_of(bnScaleBiasMeanVarDesc, caller, "bnScaleBiasMeanVarDesc", &status) : nullptr;
    if (!pt) return status;
    norm_shape s;
    // As in training, y is the sole partner and the parameters share one descriptor.
    if ((status = check_norm(caller, mode, *xt, {yt}, *pt, epsilon, &s)) != CUDNN_STATUS_SUCCESS) return status;
    const size_t params = norm_parameter_count(s), param_bytes = params * sizeof(float);
    float a, b;
    // The estimated statistics are checked last, after alpha, beta, x, y, scale and bias.
    if (!read_factor(alpha, caller, "alpha", &a, &status) || !read_factor(beta, caller, "beta", &b, &status) ||
        !require_data(x, extent_bytes(*xt), caller, "x", &status) ||
        !require_data(y, extent_bytes(*yt), caller, "y", &status) ||
        !require_data(bnScale, param_bytes, caller, "bnScale", &status) ||
        !require_data(bnBias, param_bytes, caller, "bnBias", &status) ||
        !require_data(estimatedMean, param_bytes, caller, "estimatedMean", &status) ||
        !require_data(estimatedVariance, param_bytes, caller, "estimatedVariance", &status))
        return status;
    const cudnnTensorStruct xd = *xt, yd = *yt;
    run_on(*h, caller, [=] {
        const std::vector<float> in = load(xd, x), scale = load_floats(bnScale, params),
                                 bias = load_floats(bnBias, params), mean = load_floats(estimatedMean, params),
                                 var = load_floats(estimatedVariance, params);
        // Beta zero again starts from zeros instead of reading y.
        std::vector<float> out = b == 0 ? std::vector<float>(element_count(yd)) : load(yd, y);
        batchnorm_forward_inference(s, in.data(), out.data(), a, b, scale.data(), bias.data(), mean.data(), var.data(),
                                    epsilon);
        store(yd, y, out);
    });
    return CUDNN_STATUS_SUCCESS;
}

// Two factor pairs apply: the data pair blends into dx and the parameter pair blends into the
// scale and bias gradients.
cudnnStatus_t cudnnBatchNormalizationBackward(
    cudnnHandle_t handle, cudnnBatchNormMode_t mode, const void *alphaDataDiff, const void *betaDataDiff,
    const void *alphaParamDiff, const void *betaParamDiff, const cudnnTensorDescriptor_t xDesc, const void *x,
    const cudnnTensorDescriptor_t dyDesc, const void *dy, const cudnnTensorDescriptor_t dxDesc, void *dx,
    const cudnnTensorDescriptor_t dBnScaleBiasDesc, const void *bnScale, void *dBnScaleResult, void *dBnBiasResult,
    double epsilon, const void *savedMean, const void *savedInvVariance)
{
    const char *caller = __func__;
    cudnnStatus_t status;
    cudnnContext *h = working_handle(handle, caller, &status);
    const cudnnTensorStruct *xt = h ? tensor_of(xDesc, caller, "xDesc", &status) : nullptr;
    const cudnnTensorStruct *dyt = xt ? tensor_of(dyDesc, caller, "dyDesc", &status) : nullptr;
    const cudnnTensorStruct *dxt = dyt ? tensor_of(dxDesc, caller, "dxDesc", &status) : nullptr;
    const cudnnTensorStruct *pt = dxt ? tensor_of(dBnScaleBiasDesc, caller, "dBnScaleBiasDesc", &status) : nullptr;
    if (!pt) return status;
    norm_shape s;
    // Both dy and dx must match x exactly.
    if ((status = check_norm(caller, mode, *xt, {dyt, dxt}, *pt, epsilon, &s)) != CUDNN_STATUS_SUCCESS) return status;
    // The saved statistics may both be omitted but not just one; when omitted, null pointers reach
    // the arithmetic.
    if (one_of_pair_null(savedMean, savedInvVariance))
        return refuse(CUDNN_STATUS_BAD_PARAM, caller, "only one of savedMean and savedInvVariance is given");
    const size_t params = norm_parameter_count(s), param_bytes = params * sizeof(float);
    float ad, bd, ap, bp;
    // Four factors are read before any buffer is checked; the scale and bias gradient buffers are
    // required even though they are outputs.
    if (!read_factor(alphaDataDiff, caller, "alphaDataDiff", &ad, &status) ||
        !read_factor(betaDataDiff, caller, "betaDataDiff", &bd, &status) ||
        !read_factor(alphaParamDiff, caller, "alphaParamDiff", &ap, &status) ||
        !read_factor(betaParamDiff, caller, "betaParamDiff", &bp, &status) ||
        !require_data(x, extent_bytes(*xt), caller, "x", &status) ||
        !require_data(dy, extent_bytes(*dyt), caller, "dy", &status) ||
        !require_data(dx, extent_bytes(*dxt), caller, "dx", &status) ||
        !require_data(bnScale, param_bytes, caller, "bnScale", &status) ||
        !require_data(dBnScaleResult, param_bytes, caller, "dBnScaleResult", &status) ||
        !require_data(dBnBiasResult, param_bytes, caller, "dBnBiasResult", &status))
        return status;
    // The pair test guarantees the inverse variance is present whenever the mean is.
    if (savedMean) {
        require_device_range(savedMean, param_bytes, caller);
        require_device_range(savedInvVariance, param_bytes, caller);
    }
    const cudnnTensorStruct xd = *xt, dyd = *dyt, dxd = *dxt;
    run_on(*h, caller, [=] {
        const std::vector<float> in = load(xd, x), grad = load(dyd, dy), scale = load_floats(bnScale, params);
        // betaDataDiff zero starts dx from zeros; otherwise its current contents are loaded for
        // blending.
        std::vector<float> out = bd == 0 ? std::vector<float>(element_count(dxd)) : load(dxd, dx);
        // Both gradient buffers are loaded whatever betaParamDiff is, so the arithmetic can blend
        // into their existing values.
        std::vector<float> dscale = load_floats(dBnScaleResult, params), dbias = load_floats(dBnBiasResult, params);
        std::vector<float> mean, inv;
        if (savedMean) {
            mean = load_floats(savedMean, params);
            inv = load_floats(savedInvVariance, params);
        }
        batchnorm_backward(s, in.data(), grad.data(), out.data(), ad, bd, ap, bp, scale.data(), dscale.data(),
                           dbias.data(), epsilon, savedMean ? mean.data() : nullptr, savedMean ? inv.data() : nullptr);
        // dx and both parameter gradients are always written back, and nothing is written to the
        // saved statistics.
        store(dxd, dx, out);
        store_floats(dBnScaleResult, dscale);
        store_floats(dBnBiasResult, dbias);
    });
    return CUDNN_STATUS_SUCCESS;
}
