// The simulated device's cuDNN: the part of cuDNN 9's legacy interface that the library calls, with
// its names, enumerator values and signatures, answered by plain loops on the host under the
// simulated runtime's memory checks and streams (src/gpu/simulated/dnn/). Its own test hook is in
// gpu/simulated/dnn/sim_dnn.h.
#pragma once
#include <stddef.h>

// Declared again with the same tag and typedef as in cuda_runtime.h, so this header compiles
// without including the runtime header; C11 and C++ both accept a repeated typedef that names the
// same type, so including both is fine.
struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;

#if defined(__cplusplus)
extern "C" {
#endif

// cudnnContext is an incomplete type here, so callers can only hold, pass and compare the handle,
// never look inside it.
struct cudnnContext;
typedef struct cudnnContext *cudnnHandle_t;

// The status codes are widely spaced, not consecutive, so tables or switches must use the names
// rather than assume a dense range; only 0 means success.
typedef enum {
    CUDNN_STATUS_SUCCESS = 0,
    CUDNN_STATUS_NOT_INITIALIZED = 1001,
    CUDNN_STATUS_BAD_PARAM = 2000,
    CUDNN_STATUS_NOT_SUPPORTED = 3000,
    CUDNN_STATUS_INTERNAL_ERROR = 4000,
    CUDNN_STATUS_EXECUTION_FAILED = 5000,
} cudnnStatus_t;

// The result points to const char, so callers must not write through it.
const char *cudnnGetErrorString(cudnnStatus_t status);

// The new handle is written through the pointer. In cuDNN each later call takes the handle, and
// cudnnDestroy ends its use.
cudnnStatus_t cudnnCreate(cudnnHandle_t *handle);
cudnnStatus_t cudnnDestroy(cudnnHandle_t handle);
// In cuDNN, work issued through the handle after this call is ordered on the given stream, so
// memory it touches must be ready on that stream first.
cudnnStatus_t cudnnSetStream(cudnnHandle_t handle, cudaStream_t streamId);

// The values skip 5, 7 and 8 to keep cuDNN's numbering, so a value stored or passed as a plain int
// keeps its meaning across the two builds.
typedef enum {
    CUDNN_DATA_FLOAT = 0,
    CUDNN_DATA_DOUBLE = 1,
    CUDNN_DATA_HALF = 2,
    CUDNN_DATA_INT8 = 3,
    CUDNN_DATA_INT32 = 4,
    CUDNN_DATA_UINT8 = 6,
    CUDNN_DATA_BFLOAT16 = 9,
} cudnnDataType_t;

// Selects the arithmetic a convolution may use; the enumerators keep cuDNN's numbering.
typedef enum {
    CUDNN_DEFAULT_MATH = 0,
    CUDNN_TENSOR_OP_MATH = 1,
    CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION = 2,
    CUDNN_FMA_MATH = 3,
} cudnnMathType_t;

// Used by the pooling descriptor to say whether max pooling lets a NaN input through to the
// output.
typedef enum {
    CUDNN_NOT_PROPAGATE_NAN = 0,
    CUDNN_PROPAGATE_NAN = 1,
} cudnnNanPropagation_t;

// NCHW puts W innermost, NHWC puts C innermost; NCHW_VECT_C packs channels into vectors.
typedef enum {
    CUDNN_TENSOR_NCHW = 0,
    CUDNN_TENSOR_NHWC = 1,
    CUDNN_TENSOR_NCHW_VECT_C = 2,
} cudnnTensorFormat_t;

// CUDNN_CONVOLUTION flips the filter before sliding it, CUDNN_CROSS_CORRELATION slides it
// unflipped; with a symmetric filter both give the same result.
typedef enum { CUDNN_CONVOLUTION = 0, CUDNN_CROSS_CORRELATION = 1 } cudnnConvolutionMode_t;

// Reported per algorithm in the perf structs below, telling whether repeated runs give
// bit-identical results.
typedef enum {
    CUDNN_NON_DETERMINISTIC = 0,
    CUDNN_DETERMINISTIC = 1,
} cudnnDeterminism_t;

// ---------------------------------------------------------------- tensors and filters

typedef struct cudnnTensorStruct *cudnnTensorDescriptor_t;
// Like the tensor descriptor, an opaque pointer that must be created, set, and destroyed in that
// order.
typedef struct cudnnFilterStruct *cudnnFilterDescriptor_t;

// A descriptor is created empty and only describes data once a 4-D setter has filled it.
cudnnStatus_t cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t *tensorDesc);
// n, c, h and w are counts of images, channels, rows and columns, laid out as format says.
cudnnStatus_t cudnnSetTensor4dDescriptor(cudnnTensorDescriptor_t tensorDesc, cudnnTensorFormat_t format,
                                         cudnnDataType_t dataType, int n, int c, int h, int w);
// Destroying a descriptor releases only the descriptor, never the data it described.
cudnnStatus_t cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t tensorDesc);

// The filter counterpart of the tensor descriptor, with the same create, set, destroy order.
cudnnStatus_t cudnnCreateFilterDescriptor(cudnnFilterDescriptor_t *filterDesc);
// Takes dataType before format, the reverse of the tensor setter; in C++ the two distinct enum
// types make a swap fail to compile, but in C they convert silently. k is the number of filters,
// each c by h by w.
cudnnStatus_t cudnnSetFilter4dDescriptor(cudnnFilterDescriptor_t filterDesc, cudnnDataType_t dataType,
                                         cudnnTensorFormat_t format, int k, int c, int h, int w);
// Releases the descriptor alone, not the filter data.
cudnnStatus_t cudnnDestroyFilterDescriptor(cudnnFilterDescriptor_t filterDesc);

// ---------------------------------------------------------------- convolution

typedef struct cudnnConvolutionStruct *cudnnConvolutionDescriptor_t;

// The COUNT entry is one past the last real algorithm, not an algorithm itself, so it serves as an
// array size or loop bound.
typedef enum {
    CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM = 0,
    CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM = 1,
    CUDNN_CONVOLUTION_FWD_ALGO_GEMM = 2,
    CUDNN_CONVOLUTION_FWD_ALGO_DIRECT = 3,
    CUDNN_CONVOLUTION_FWD_ALGO_FFT = 4,
    CUDNN_CONVOLUTION_FWD_ALGO_FFT_TILING = 5,
    CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD = 6,
    CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED = 7,
    // Eight algorithms, numbered 0 to 7.
    CUDNN_CONVOLUTION_FWD_ALGO_COUNT = 8
} cudnnConvolutionFwdAlgo_t;

// Holds 7 algorithms, 0 to 6, and FFT is 2 here, a different number from the forward FFT at 4, so
// values must not be mixed between enums.
typedef enum {
    CUDNN_CONVOLUTION_BWD_FILTER_ALGO_0 = 0,
    CUDNN_CONVOLUTION_BWD_FILTER_ALGO_1 = 1,
    CUDNN_CONVOLUTION_BWD_FILTER_ALGO_FFT = 2,
    CUDNN_CONVOLUTION_BWD_FILTER_ALGO_3 = 3,
    CUDNN_CONVOLUTION_BWD_FILTER_ALGO_WINOGRAD = 4,
    CUDNN_CONVOLUTION_BWD_FILTER_ALGO_WINOGRAD_NONFUSED = 5,
    CUDNN_CONVOLUTION_BWD_FILTER_ALGO_FFT_TILING = 6,
    // Sentinel for the 7 backward-filter algorithms, not one itself.
    CUDNN_CONVOLUTION_BWD_FILTER_ALGO_COUNT = 7
} cudnnConvolutionBwdFilterAlgo_t;

// Holds 6 algorithms; FFT_TILING is 3 here but 5 in the forward enum.
typedef enum {
    CUDNN_CONVOLUTION_BWD_DATA_ALGO_0 = 0,
    CUDNN_CONVOLUTION_BWD_DATA_ALGO_1 = 1,
    CUDNN_CONVOLUTION_BWD_DATA_ALGO_FFT = 2,
    CUDNN_CONVOLUTION_BWD_DATA_ALGO_FFT_TILING = 3,
    CUDNN_CONVOLUTION_BWD_DATA_ALGO_WINOGRAD = 4,
    CUDNN_CONVOLUTION_BWD_DATA_ALGO_WINOGRAD_NONFUSED = 5,
    // Sentinel for the 6 backward-data algorithms, not one itself.
    CUDNN_CONVOLUTION_BWD_DATA_ALGO_COUNT = 6
} cudnnConvolutionBwdDataAlgo_t;

// One ranked candidate from a _v7 query: algo is only worth using if status is success, and memory
// is a size_t workspace requirement in bytes.
typedef struct cudnnConvolutionFwdAlgoPerfStruct {
    cudnnConvolutionFwdAlgo_t algo;
    cudnnStatus_t status;
    float time;
    size_t memory;
    cudnnDeterminism_t determinism;
    cudnnMathType_t mathType;
    // Padding that keeps the struct's size and layout equal to cuDNN's, so arrays of it can be
    // sized and indexed the same way.
    int reserved[3];
} cudnnConvolutionFwdAlgoPerf_t;

typedef struct cudnnConvolutionBwdDataAlgoPerfStruct {
    cudnnConvolutionBwdDataAlgo_t algo;
    cudnnStatus_t status;
    float time;
    size_t memory;
    cudnnDeterminism_t determinism;
    cudnnMathType_t mathType;
    int reserved[3];
} cudnnConvolutionBwdDataAlgoPerf_t;

typedef struct cudnnConvolutionBwdFilterAlgoPerfStruct {
    cudnnConvolutionBwdFilterAlgo_t algo;
    cudnnStatus_t status;
    float time;
    size_t memory;
    cudnnDeterminism_t determinism;
    cudnnMathType_t mathType;
    int reserved[3];
} cudnnConvolutionBwdFilterAlgoPerf_t;

// A convolution descriptor describes the operation, not the data, and is paired with tensor and
// filter descriptors at each call.
cudnnStatus_t cudnnCreateConvolutionDescriptor(cudnnConvolutionDescriptor_t *convDesc);
// u and v are the vertical and horizontal strides. With input height 32, pad_h 1, filter height 3,
// u 1 and dilation 1, cuDNN gives output height 1 + (32 + 2 - 3) / 1 = 32.
cudnnStatus_t cudnnSetConvolution2dDescriptor(cudnnConvolutionDescriptor_t convDesc, int pad_h, int pad_w, int u,
                                              int v, int dilation_h, int dilation_w, cudnnConvolutionMode_t mode,
                                              cudnnDataType_t computeType);
// With g groups, cuDNN splits the input and output channels into g equal parts, each convolved
// only with its own part.
cudnnStatus_t cudnnSetConvolutionGroupCount(cudnnConvolutionDescriptor_t convDesc, int groupCount);
cudnnStatus_t cudnnSetConvolutionMathType(cudnnConvolutionDescriptor_t convDesc, cudnnMathType_t mathType);
cudnnStatus_t cudnnDestroyConvolutionDescriptor(cudnnConvolutionDescriptor_t convDesc);

// The count sizes the perfResults array for the matching _v7 query.
cudnnStatus_t cudnnGetConvolutionForwardAlgorithmMaxCount(cudnnHandle_t handle, int *count);
// requestedAlgoCount is the capacity of perfResults; returnedAlgoCount receives how many entries
// were written, which may be fewer.
cudnnStatus_t cudnnGetConvolutionForwardAlgorithm_v7(cudnnHandle_t handle, const cudnnTensorDescriptor_t srcDesc,
                                                     const cudnnFilterDescriptor_t filterDesc,
                                                     const cudnnConvolutionDescriptor_t convDesc,
                                                     const cudnnTensorDescriptor_t destDesc,
                                                     const int requestedAlgoCount, int *returnedAlgoCount,
                                                     cudnnConvolutionFwdAlgoPerf_t *perfResults);
// Gives the workspace bytes the chosen algo needs for these exact descriptors, so it must be asked
// again whenever a shape or algo changes.
cudnnStatus_t cudnnGetConvolutionForwardWorkspaceSize(cudnnHandle_t handle, const cudnnTensorDescriptor_t xDesc,
                                                      const cudnnFilterDescriptor_t wDesc,
                                                      const cudnnConvolutionDescriptor_t convDesc,
                                                      const cudnnTensorDescriptor_t yDesc,
                                                      cudnnConvolutionFwdAlgo_t algo, size_t *sizeInBytes);
// In cuDNN the result is y = alpha·conv(x, w) + beta·y, with alpha and beta read through host
// pointers; workSpaceSizeInBytes must be at least what the size query returned for this algo.
cudnnStatus_t cudnnConvolutionForward(cudnnHandle_t handle, const void *alpha, const cudnnTensorDescriptor_t xDesc,
                                      const void *x, const cudnnFilterDescriptor_t wDesc, const void *w,
                                      const cudnnConvolutionDescriptor_t convDesc, cudnnConvolutionFwdAlgo_t algo,
                                      void *workSpace, size_t workSpaceSizeInBytes, const void *beta,
                                      const cudnnTensorDescriptor_t yDesc, void *y);

// Sizes the perfResults array for the backward-data query.
cudnnStatus_t cudnnGetConvolutionBackwardDataAlgorithmMaxCount(cudnnHandle_t handle, int *count);
// Here the filter comes first, then dy (diffDesc), then dx (gradDesc), an order unlike the forward
// query.
cudnnStatus_t cudnnGetConvolutionBackwardDataAlgorithm_v7(cudnnHandle_t handle,
                                                          const cudnnFilterDescriptor_t filterDesc,
                                                          const cudnnTensorDescriptor_t diffDesc,
                                                          const cudnnConvolutionDescriptor_t convDesc,
                                                          const cudnnTensorDescriptor_t gradDesc,
                                                          const int requestedAlgoCount, int *returnedAlgoCount,
                                                          cudnnConvolutionBwdDataAlgoPerf_t *perfResults);
// Workspace size for computing dx with the given algo; ask again when any descriptor or algo
// changes.
cudnnStatus_t cudnnGetConvolutionBackwardDataWorkspaceSize(cudnnHandle_t handle, const cudnnFilterDescriptor_t wDesc,
                                                           const cudnnTensorDescriptor_t dyDesc,
                                                           const cudnnConvolutionDescriptor_t convDesc,
                                                           const cudnnTensorDescriptor_t dxDesc,
                                                           cudnnConvolutionBwdDataAlgo_t algo, size_t *sizeInBytes);
// Produces dx, the gradient with respect to the input, from w and dy; in cuDNN dx = alpha·result +
// beta·dx, so beta 1 accumulates into an existing gradient.
cudnnStatus_t cudnnConvolutionBackwardData(cudnnHandle_t handle, const void *alpha,
                                           const cudnnFilterDescriptor_t wDesc, const void *w,
                                           const cudnnTensorDescriptor_t dyDesc, const void *dy,
                                           const cudnnConvolutionDescriptor_t convDesc,
                                           cudnnConvolutionBwdDataAlgo_t algo, void *workSpace,
                                           size_t workSpaceSizeInBytes, const void *beta,
                                           const cudnnTensorDescriptor_t dxDesc, void *dx);

// Sizes the perfResults array for the backward-filter query.
cudnnStatus_t cudnnGetConvolutionBackwardFilterAlgorithmMaxCount(cudnnHandle_t handle, int *count);
// srcDesc describes x and diffDesc describes dy; the filter descriptor comes last because the
// filter is the output here.
cudnnStatus_t cudnnGetConvolutionBackwardFilterAlgorithm_v7(cudnnHandle_t handle,
                                                            const cudnnTensorDescriptor_t srcDesc,
                                                            const cudnnTensorDescriptor_t diffDesc,
                                                            const cudnnConvolutionDescriptor_t convDesc,
                                                            const cudnnFilterDescriptor_t gradDesc,
                                                            const int requestedAlgoCount, int *returnedAlgoCount,
                                                            cudnnConvolutionBwdFilterAlgoPerf_t *perfResults);
// Workspace size for computing dw with the given algo and these descriptors.
cudnnStatus_t cudnnGetConvolutionBackwardFilterWorkspaceSize(cudnnHandle_t handle,
                                                             const cudnnTensorDescriptor_t xDesc,
                                                             const cudnnTensorDescriptor_t dyDesc,
                                                             const cudnnConvolutionDescriptor_t convDesc,
                                                             const cudnnFilterDescriptor_t gradDesc,
                                                             cudnnConvolutionBwdFilterAlgo_t algo, size_t *sizeInBytes);
// Produces dw from x and dy; under cuDNN's alpha and beta blending, beta 1 adds to gradients
// already in dw.
cudnnStatus_t cudnnConvolutionBackwardFilter(cudnnHandle_t handle, const void *alpha,
                                             const cudnnTensorDescriptor_t xDesc, const void *x,
                                             const cudnnTensorDescriptor_t dyDesc, const void *dy,
                                             const cudnnConvolutionDescriptor_t convDesc,
                                             cudnnConvolutionBwdFilterAlgo_t algo, void *workSpace,
                                             size_t workSpaceSizeInBytes, const void *beta,
                                             const cudnnFilterDescriptor_t dwDesc, void *dw);

// ---------------------------------------------------------------- pooling

typedef struct cudnnPoolingStruct *cudnnPoolingDescriptor_t;

// The two average modes differ in the divisor: INCLUDE_PADDING always divides by the full window
// area, EXCLUDE_PADDING only by the cells that fall inside the input.
typedef enum {
    CUDNN_POOLING_MAX = 0,
    CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING = 1,
    CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING = 2,
    CUDNN_POOLING_MAX_DETERMINISTIC = 3
} cudnnPoolingMode_t;

// Holds a pooling window setting to be reused across calls; set it before any query or pass.
cudnnStatus_t cudnnCreatePoolingDescriptor(cudnnPoolingDescriptor_t *poolingDesc);
// The window, padding and stride are each given as vertical then horizontal.
cudnnStatus_t cudnnSetPooling2dDescriptor(cudnnPoolingDescriptor_t poolingDesc, cudnnPoolingMode_t mode,
                                          cudnnNanPropagation_t maxpoolingNanOpt, int windowHeight, int windowWidth,
                                          int verticalPadding, int horizontalPadding, int verticalStride,
                                          int horizontalStride);
// In cuDNN each spatial size is 1 + (in + 2·pad − window) / stride: input 32, window 2, pad 0,
// stride 2 gives 1 + 30 / 2 = 16; n and c pass through unchanged.
cudnnStatus_t cudnnGetPooling2dForwardOutputDim(const cudnnPoolingDescriptor_t poolingDesc,
                                                const cudnnTensorDescriptor_t inputTensorDesc, int *n, int *c, int *h,
                                                int *w);
// Releases the descriptor only.
cudnnStatus_t cudnnDestroyPoolingDescriptor(cudnnPoolingDescriptor_t poolingDesc);
// y must be shaped as the output-dim query reports for this descriptor and x.
cudnnStatus_t cudnnPoolingForward(cudnnHandle_t handle, const cudnnPoolingDescriptor_t poolingDesc, const void *alpha,
                                  const cudnnTensorDescriptor_t xDesc, const void *x, const void *beta,
                                  const cudnnTensorDescriptor_t yDesc, void *y);
// Takes the forward x and y as well as dy, because max pooling must find which input held each
// maximum to route the gradient back to it.
cudnnStatus_t cudnnPoolingBackward(cudnnHandle_t handle, const cudnnPoolingDescriptor_t poolingDesc,
                                   const void *alpha, const cudnnTensorDescriptor_t yDesc, const void *y,
                                   const cudnnTensorDescriptor_t dyDesc, const void *dy,
                                   const cudnnTensorDescriptor_t xDesc, const void *x, const void *beta,
                                   const cudnnTensorDescriptor_t dxDesc, void *dx);

// ---------------------------------------------------------------- batch normalisation

typedef enum {
    // PER_ACTIVATION keeps separate statistics for every c, h, w position, using a 1×C×H×W
    // parameter tensor; the SPATIAL modes share one mean and variance per channel over N, H and W,
    // using 1×C×1×1.
    CUDNN_BATCHNORM_PER_ACTIVATION = 0,
    CUDNN_BATCHNORM_SPATIAL = 1,
    CUDNN_BATCHNORM_SPATIAL_PERSISTENT = 2,
} cudnnBatchNormMode_t;

// A double, 0.0 here; a positive epsilon still keeps 1/sqrt(var + eps) finite when a channel's
// variance is zero.
#define CUDNN_BN_MIN_EPSILON 0.0

// In cuDNN each running value becomes (1 − f)·running + f·batch: with f 0.1, a running mean of 2
// and a batch mean of 4 give 2.2, and f 1 replaces it outright; the saved mean and inverse
// variance feed the backward call.
cudnnStatus_t cudnnBatchNormalizationForwardTraining(
    cudnnHandle_t handle, cudnnBatchNormMode_t mode, const void *alpha, const void *beta,
    const cudnnTensorDescriptor_t xDesc, const void *x, const cudnnTensorDescriptor_t yDesc, void *y,
    const cudnnTensorDescriptor_t bnScaleBiasMeanVarDesc, const void *bnScale, const void *bnBias,
    double exponentialAverageFactor, void *resultRunningMean, void *resultRunningVariance, double epsilon,
    void *resultSaveMean, void *resultSaveInvVariance);
// Uses the supplied estimates instead of batch statistics: y = scale·(x − mean) / sqrt(var + eps)
// + bias, blended into y by alpha and beta.
cudnnStatus_t cudnnBatchNormalizationForwardInference(cudnnHandle_t handle, cudnnBatchNormMode_t mode,
                                                      const void *alpha, const void *beta,
                                                      const cudnnTensorDescriptor_t xDesc, const void *x,
                                                      const cudnnTensorDescriptor_t yDesc, void *y,
                                                      const cudnnTensorDescriptor_t bnScaleBiasMeanVarDesc,
                                                      const void *bnScale, const void *bnBias,
                                                      const void *estimatedMean, const void *estimatedVariance,
                                                      double epsilon);
// Takes two alpha and beta pairs, one blending dx and one blending the scale and bias gradients;
// savedMean and savedInvVariance come from the training call, which should use the same epsilon.
cudnnStatus_t cudnnBatchNormalizationBackward(cudnnHandle_t handle, cudnnBatchNormMode_t mode,
                                              const void *alphaDataDiff, const void *betaDataDiff,
                                              const void *alphaParamDiff, const void *betaParamDiff,
                                              const cudnnTensorDescriptor_t xDesc, const void *x,
                                              const cudnnTensorDescriptor_t dyDesc, const void *dy,
                                              const cudnnTensorDescriptor_t dxDesc, void *dx,
                                              const cudnnTensorDescriptor_t dBnScaleBiasDesc, const void *bnScale,
                                              void *dBnScaleResult, void *dBnBiasResult, double epsilon,
                                              const void *savedMean, const void *savedInvVariance);

#if defined(__cplusplus)
}
#endif
