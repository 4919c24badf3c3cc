// The simulated device's cuDNN through its entry points (simulated-device build only): each
// offered algorithm within exactly its reported workspace gives the arithmetic's result on float
// and half tensors; a smaller workspace, a workspace that is not really there, and inconsistent or
// dead descriptors are refused with the status and message cuDNN's documentation leads one to
// expect; batch normalisation on half data with float parameters; the pooling layers' descriptors
// describe what their kernels compute; a handle computes only with its own device current.
#include <gtest/gtest.h>

#ifdef QUILLON_DEVICE_SIM
#include <cuda_runtime.h>
#include <cudnn.h>

#include "core/device.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "gpu/quillon_cuda.h"
#include "gpu/simulated/dnn/dnn_maths.h"
#include "gpu/simulated/dnn/sim_dnn.h"
#include "layers/maxpool_layer.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace quillon_sim::dnn;

namespace {

// Draws n values uniformly from [-1, 1) with a Mersenne Twister seeded by `seed`, so the same seed
// always gives the same vector and a failing case reproduces exactly.
std::vector<float> random_values(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(n);
    for (float &x : v) x = d(gen);
    return v;
}

// Device memory holding a host array (floats, or halves when `half`).
struct device_array {
    // Device pointer from cudaMalloc, owned by this object and freed in the destructor.
    void *p = nullptr;
    // Element count, not bytes; bytes() derives the byte size from it and `half`.
    size_t n = 0;
    // When set, the device holds 16-bit halves: uploads round each float to half and downloads
    // widen them back.
    bool half = false;
    // Allocates bytes() and uploads `v`. A failed allocation is only a non-fatal expectation, so
    // the test goes on and reports every later mismatch too.
    device_array(const std::vector<float> &v, bool as_half) : n(v.size()), half(as_half)
    {
        EXPECT_EQ(cudaMalloc(&p, bytes()), cudaSuccess);
        upload(v);
    }
    // Frees the one allocation; copying is deleted below so no two objects free the same pointer.
    ~device_array() { cudaFree(p); }
    device_array(const device_array &) = delete;
    // Two bytes per element for half, four for float: 10 elements take 20 or 40 bytes.
    size_t bytes() const { return n * (half ? 2 : 4); }
    // Copies n elements from `v`. The float path copies straight from `v`; the half path first
    // converts into a temporary of 16-bit values.
    void upload(const std::vector<float> &v)
    {
        if (!half) {
            EXPECT_EQ(cudaMemcpy(p, v.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
            return;
        }
        // Each float is rounded to the nearest half here, so what the device holds may differ from
        // `v`. The tests compare against rounded_to_half of the same input for that reason.
        std::vector<uint16_t> h(n);
        for (size_t i = 0; i < n; ++i) h[i] = float_to_half(v[i]);
        EXPECT_EQ(cudaMemcpy(p, h.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Returns the device contents as floats, widening halves back, so results of either type
    // compare against float reference vectors.
    std::vector<float> download() const
    {
        // Waits for all work on the device first, so results of kernels still running on other
        // streams are included in the copy.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<float> v(n);
        if (!half) {
            EXPECT_EQ(cudaMemcpy(v.data(), p, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
            return v;
        }
        std::vector<uint16_t> h(n);
        EXPECT_EQ(cudaMemcpy(h.data(), p, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
        for (size_t i = 0; i < n; ++i) v[i] = half_to_float(h[i]);
        return v;
    }
};

// A workspace of exactly `bytes` (none for 0).
struct device_workspace {
    void *p = nullptr;
    explicit device_workspace(size_t bytes)
    {
        // A zero size leaves p null. Algorithms that report no workspace are then called with
        // nullptr and 0, as cuDNN allows.
        if (bytes) {
            EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
        }
    }
    // Frees only what was allocated, so a zero-size workspace frees nothing.
    ~device_workspace()
    {
        if (p) cudaFree(p);
    }
};

// Round-trips every value through half, giving the exact values a half tensor holds. Values
// already representable in half, such as 0.5, come back unchanged. Taking the vector by value
// leaves the caller's copy untouched.
std::vector<float> rounded_to_half(std::vector<float> v)
{
    for (float &x : v) x = half_to_float(float_to_half(x));
    return v;
}

// One convolution's descriptors, set as the library sets its layers' (NCHW, cross-correlation,
// float computation, group count and math type on the finished descriptor).
struct convolution {
    // Shape the descriptors are built from, and that the reference arithmetic in dnn_maths is
    // given as well.
    conv_shape s;
    // Data type of x, y and w alike. The convolution descriptor computes in float whichever this
    // is.
    cudnnDataType_t type;
    cudnnHandle_t handle = nullptr;
    cudnnTensorDescriptor_t x = nullptr, y = nullptr;
    cudnnFilterDescriptor_t w = nullptr;
    cudnnConvolutionDescriptor_t conv = nullptr;
    // Creates a handle and four descriptors and sets them. y's sizes come from s.out_h() and
    // s.out_w(), so the output descriptor always fits the convolution. The filter's second
    // dimension is s.group_c(), the per-group channel count. Group count and math type are set
    // after cudnnSetConvolution2dDescriptor, on the finished descriptor. Failures are non-fatal
    // expectations, so a case reports every refused step.
    convolution(const conv_shape &shape, cudnnDataType_t t) : s(shape), type(t)
    {
        EXPECT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnCreateTensorDescriptor(&x), CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnCreateTensorDescriptor(&y), CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnCreateFilterDescriptor(&w), CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnCreateConvolutionDescriptor(&conv), CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnSetTensor4dDescriptor(x, CUDNN_TENSOR_NCHW, t, s.n, s.c, s.h, s.w), CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnSetTensor4dDescriptor(y, CUDNN_TENSOR_NCHW, t, s.n, s.k, s.out_h(), s.out_w()),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnSetFilter4dDescriptor(w, t, CUDNN_TENSOR_NCHW, s.k, s.group_c(), s.r, s.s),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnSetConvolution2dDescriptor(conv, s.pad_h, s.pad_w, s.stride_h, s.stride_w, s.dil_h, s.dil_w,
                                                  CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnSetConvolutionGroupCount(conv, s.groups), CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnSetConvolutionMathType(conv, CUDNN_TENSOR_OP_MATH), CUDNN_STATUS_SUCCESS);
    }
    // Destroys the descriptors before the handle they were used with.
    ~convolution()
    {
        cudnnDestroyTensorDescriptor(x);
        cudnnDestroyTensorDescriptor(y);
        cudnnDestroyFilterDescriptor(w);
        cudnnDestroyConvolutionDescriptor(conv);
        cudnnDestroy(handle);
    }
    // Element count of x. Casting the first factor to size_t makes the whole product size_t rather
    // than int.
    size_t inputs() const { return (size_t)s.n * s.c * s.h * s.w; }
    // Element count of y, from the same output sizes the y descriptor was given.
    size_t outputs() const { return (size_t)s.n * s.k * s.out_h() * s.out_w(); }
    // Element count of w: k filters of group_c() channels each, r by s.
    size_t weights() const { return (size_t)s.k * s.group_c() * s.r * s.s; }
};

// Scale factors that cuDNN takes by pointer. `one` and `zero` are the usual alpha and beta;
// `half_one` serves as a non-zero beta in the batch-normalisation refusals.
const float one = 1, zero = 0, half_one = .5f;

} // namespace

// Every algorithm the queries list as supported runs within exactly the workspace they report and
// gives the arithmetic's result: bit for bit on float tensors, the float result rounded once on
// half tensors; the beta-blended backward passes add to what is there.
TEST(SimulatedCudnn, EveryListedAlgorithmComputesWithinItsWorkspace)
{
    // Three shapes, each run in float and half. The comment on the second one notes that it brings
    // in the Winograd algorithms.
    const conv_shape shapes[] = {
        {2, 4, 7, 6, 6, 3, 3, 2, 1, 1, 1, 1, 1, 1, false},
        {1, 3, 9, 9, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, false}, // takes the Winograd algorithms
        {2, 3, 8, 7, 5, 3, 3, 1, 2, 2, 2, 1, 2, 2, false},
    };
    // Incremented for every random array, so no two arrays in any case share values.
    unsigned seed = 1;
    for (const conv_shape &s : shapes)
        for (cudnnDataType_t t : {CUDNN_DATA_FLOAT, CUDNN_DATA_HALF}) {
            const bool half = t == CUDNN_DATA_HALF;
            SCOPED_TRACE(std::string(half ? "half " : "float ") + std::to_string(s.c) + " channels " +
                         std::to_string(s.r) + "x" + std::to_string(s.s));
            // Fresh handle and descriptors for each shape and type; nothing carries over between
            // iterations.
            convolution c(s, t);
            // prior_dw is the starting content of the filter gradient, which the backward-filter
            // pass blends into with beta 1.
            const auto x = random_values(c.inputs(), seed++), w = random_values(c.weights(), seed++),
                       dy = random_values(c.outputs(), seed++), prior_dw = random_values(c.weights(), seed++);
            // The arithmetic on what the device holds.
            const auto hx = half ? rounded_to_half(x) : x, hw = half ? rounded_to_half(w) : w,
                       hdy = half ? rounded_to_half(dy) : dy, hdw = half ? rounded_to_half(prior_dw) : prior_dw;
            // dw_ref starts from the half-rounded prior gradient because the reference filter pass
            // also adds to what is there.
            std::vector<float> y_ref(c.outputs()), dx_ref(c.inputs()), dw_ref = hdw;
            // Reference results by the direct method on the values the device holds. The numeric
            // arguments mirror the device calls' alpha and beta: 1 and 0, and 1 and 1 for the
            // filter gradient.
            convolution_forward(s, conv_method::direct, hx.data(), hw.data(), y_ref.data(), 1, 0, nullptr);
            convolution_backward_data(s, conv_method::direct, hw.data(), hdy.data(), dx_ref.data(), 1, 0, nullptr);
            convolution_backward_filter(s, conv_method::direct, hx.data(), hdy.data(), dw_ref.data(), 1, 1, nullptr);
            // The float reference is rounded to half once, so half results must match a single
            // rounding of the exact float result.
            if (half)
                y_ref = rounded_to_half(y_ref), dx_ref = rounded_to_half(dx_ref), dw_ref = rounded_to_half(dw_ref);

            // dx_dev holds the input x. y_dev and dxo_dev start zeroed and are overwritten with
            // beta 0; dw_dev starts as prior_dw.
            device_array dx_dev(x, half), w_dev(w, half), dy_dev(dy, half),
                y_dev(std::vector<float>(c.outputs()), half), dxo_dev(std::vector<float>(c.inputs()), half),
                dw_dev(prior_dw, half);
            // Reused for all three algorithm queries; each query resets both values.
            int max = 0, returned = 0;
            ASSERT_EQ(cudnnGetConvolutionForwardAlgorithmMaxCount(c.handle, &max), CUDNN_STATUS_SUCCESS);
            // Sized to the maximum count, so the v7 query can list every algorithm, refused ones
            // included.
            std::vector<cudnnConvolutionFwdAlgoPerf_t> fwd(max);
            ASSERT_EQ(
                cudnnGetConvolutionForwardAlgorithm_v7(c.handle, c.x, c.w, c.conv, c.y, max, &returned, fwd.data()),
                CUDNN_STATUS_SUCCESS);
            // Counts the forward algorithms reported as supported; refused entries are listed but
            // skipped.
            int offered = 0;
            for (int i = 0; i < returned; ++i) {
                if (fwd[i].status != CUDNN_STATUS_SUCCESS) continue;
                ++offered;
                size_t need = 0;
                ASSERT_EQ(cudnnGetConvolutionForwardWorkspaceSize(c.handle, c.x, c.w, c.conv, c.y, fwd[i].algo, &need),
                          CUDNN_STATUS_SUCCESS);
                // The workspace-size query must agree with the memory field the heuristic reported
                // for the same algorithm.
                EXPECT_EQ(need, fwd[i].memory);
                // Exactly `need` bytes with no slack, so an algorithm using more than it reported
                // would overrun its allocation.
                device_workspace ws(need);
                ASSERT_EQ(cudnnConvolutionForward(c.handle, &one, c.x, dx_dev.p, c.w, w_dev.p, c.conv, fwd[i].algo,
                                                  ws.p, need, &zero, c.y, y_dev.p),
                          CUDNN_STATUS_SUCCESS);
                // Exact vector equality: every supported algorithm must give the reference bit for
                // bit, with no tolerance.
                EXPECT_EQ(y_dev.download(), y_ref) << "forward algorithm " << fwd[i].algo;
            }
            // Each shape and type must offer at least three working forward algorithms.
            EXPECT_GE(offered, 3);

            ASSERT_EQ(cudnnGetConvolutionBackwardDataAlgorithmMaxCount(c.handle, &max), CUDNN_STATUS_SUCCESS);
            std::vector<cudnnConvolutionBwdDataAlgoPerf_t> bwd_data(max);
            ASSERT_EQ(cudnnGetConvolutionBackwardDataAlgorithm_v7(c.handle, c.w, c.y, c.conv, c.x, max, &returned,
                                                                  bwd_data.data()),
                      CUDNN_STATUS_SUCCESS);
            // Beta 0 overwrites dxo_dev, so whatever the previous algorithm left there does not
            // affect the check.
            for (int i = 0; i < returned; ++i) {
                if (bwd_data[i].status != CUDNN_STATUS_SUCCESS) continue;
                size_t need = 0;
                ASSERT_EQ(cudnnGetConvolutionBackwardDataWorkspaceSize(c.handle, c.w, c.y, c.conv, c.x,
                                                                       bwd_data[i].algo, &need),
                          CUDNN_STATUS_SUCCESS);
                device_workspace ws(need);
                ASSERT_EQ(cudnnConvolutionBackwardData(c.handle, &one, c.w, w_dev.p, c.y, dy_dev.p, c.conv,
                                                       bwd_data[i].algo, ws.p, need, &zero, c.x, dxo_dev.p),
                          CUDNN_STATUS_SUCCESS);
                EXPECT_EQ(dxo_dev.download(), dx_ref) << "backward-data algorithm " << bwd_data[i].algo;
            }

            ASSERT_EQ(cudnnGetConvolutionBackwardFilterAlgorithmMaxCount(c.handle, &max), CUDNN_STATUS_SUCCESS);
            std::vector<cudnnConvolutionBwdFilterAlgoPerf_t> bwd_filter(max);
            ASSERT_EQ(cudnnGetConvolutionBackwardFilterAlgorithm_v7(c.handle, c.x, c.y, c.conv, c.w, max, &returned,
                                                                    bwd_filter.data()),
                      CUDNN_STATUS_SUCCESS);
            for (int i = 0; i < returned; ++i) {
                if (bwd_filter[i].status != CUDNN_STATUS_SUCCESS) continue;
                size_t need = 0;
                ASSERT_EQ(cudnnGetConvolutionBackwardFilterWorkspaceSize(c.handle, c.x, c.y, c.conv, c.w,
                                                                         bwd_filter[i].algo, &need),
                          CUDNN_STATUS_SUCCESS);
                device_workspace ws(need);
                // Restores the starting gradient before each algorithm. With beta 1 the pass adds
                // to dw_dev, so without this the second algorithm would add onto the first one's
                // result and miss dw_ref.
                dw_dev.upload(prior_dw);
                ASSERT_EQ(cudnnConvolutionBackwardFilter(c.handle, &one, c.x, dx_dev.p, c.y, dy_dev.p, c.conv,
                                                         bwd_filter[i].algo, ws.p, need, &one, c.w, dw_dev.p),
                          CUDNN_STATUS_SUCCESS);
                EXPECT_EQ(dw_dev.download(), dw_ref) << "backward-filter algorithm " << bwd_filter[i].algo;
            }
        }
}

// The heuristic lists the supported algorithms fastest first and the refused ones after them with
// time -1; asking for fewer returns the first ones. A refused configuration lists none as supported.
TEST(SimulatedCudnn, AlgorithmQueries)
{
    // A float 3 by 3 case whose fastest listed algorithm is checked below.
    convolution c({1, 4, 8, 8, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, false}, CUDNN_DATA_FLOAT);
    cudnnConvolutionFwdAlgoPerf_t perf[8];
    int returned = 0;
    ASSERT_EQ(cudnnGetConvolutionForwardAlgorithm_v7(c.handle, c.x, c.w, c.conv, c.y, 8, &returned, perf),
              CUDNN_STATUS_SUCCESS);
    // Asking for eight must return eight entries: supported and refused algorithms alike.
    ASSERT_EQ(returned, 8);
    bool refused_seen = false;
    // Checks the list's order: supported entries in non-decreasing time, then refused entries with
    // time -1, and never a supported one after a refused one.
    for (int i = 0; i < returned; ++i) {
        if (perf[i].status != CUDNN_STATUS_SUCCESS) {
            refused_seen = true;
            EXPECT_EQ(perf[i].time, -1.f);
            continue;
        }
        EXPECT_FALSE(refused_seen) << "a supported algorithm after a refused one";
        if (i > 0) {
            // Compares each supported entry with the one before it. If the previous entry had been
            // refused, the check above would already have failed.
            EXPECT_LE(perf[i - 1].time, perf[i].time);
        }
    }
    EXPECT_EQ(perf[0].algo, CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED); // fastest for 3 x 3
    // The top algorithm needs a workspace, so the exact-size checks elsewhere are not trivially
    // met with zero.
    EXPECT_GT(perf[0].memory, 0u);
    // Asking for two must return the first two of the same ordering, checked through the second
    // entry.
    cudnnConvolutionFwdAlgoPerf_t two[2];
    ASSERT_EQ(cudnnGetConvolutionForwardAlgorithm_v7(c.handle, c.x, c.w, c.conv, c.y, 2, &returned, two),
              CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(two[1].algo, perf[1].algo);
    // A requested count of zero is a bad parameter rather than an empty list.
    EXPECT_EQ(cudnnGetConvolutionForwardAlgorithm_v7(c.handle, c.x, c.w, c.conv, c.y, 0, &returned, two),
              CUDNN_STATUS_BAD_PARAM);

    size_t size = 0;
    // FFT is a known algorithm refused for this configuration (NOT_SUPPORTED); the cast value
    // below is refused as a bad parameter instead.
    EXPECT_EQ(
        cudnnGetConvolutionForwardWorkspaceSize(c.handle, c.x, c.w, c.conv, c.y, CUDNN_CONVOLUTION_FWD_ALGO_FFT, &size),
        CUDNN_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(
        cudnnGetConvolutionForwardWorkspaceSize(c.handle, c.x, c.w, c.conv, c.y, (cudnnConvolutionFwdAlgo_t)8, &size),
        CUDNN_STATUS_BAD_PARAM);

    // Half precision refused: every algorithm listed as not supported, sizes and calls refused.
    convolution h({1, 8, 8, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, false}, CUDNN_DATA_HALF);
    // Switches on refusal of half precision. The query itself still succeeds, but each entry it
    // returns is marked NOT_SUPPORTED.
    refuse_half_precision(true);
    ASSERT_EQ(cudnnGetConvolutionForwardAlgorithm_v7(h.handle, h.x, h.w, h.conv, h.y, 8, &returned, perf),
              CUDNN_STATUS_SUCCESS);
    for (int i = 0; i < returned; ++i) EXPECT_EQ(perf[i].status, CUDNN_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(cudnnGetConvolutionForwardWorkspaceSize(h.handle, h.x, h.w, h.conv, h.y,
                                                      CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM, &size),
              CUDNN_STATUS_NOT_SUPPORTED);
    // Switched off again, so the same size query succeeds below and later tests see half precision
    // accepted.
    refuse_half_precision(false);
    EXPECT_EQ(cudnnGetConvolutionForwardWorkspaceSize(h.handle, h.x, h.w, h.conv, h.y,
                                                      CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM, &size),
              CUDNN_STATUS_SUCCESS);
}

// A workspace smaller than the algorithm needs for the shape is refused with BAD_PARAM and a message
// that gives both sizes; one that is claimed but not allocated ends the process naming the call.
TEST(SimulatedCudnn, WorkspaceIsChecked)
{
    // A small float convolution used for both the workspace and the output-size checks.
    const conv_shape s = {1, 3, 6, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, false};
    convolution c(s, CUDNN_DATA_FLOAT);
    device_array x(random_values(c.inputs(), 1), false), w(random_values(c.weights(), 2), false),
        y(std::vector<float>(c.outputs()), false);
    size_t need = 0;
    ASSERT_EQ(cudnnGetConvolutionForwardWorkspaceSize(c.handle, c.x, c.w, c.conv, c.y, CUDNN_CONVOLUTION_FWD_ALGO_GEMM,
                                                      &need),
              CUDNN_STATUS_SUCCESS);
    // Guarantees that need - 4 is a positive size, so the short workspace is really allocated.
    ASSERT_GT(need, 4u);
    // Allocated exactly four bytes short, so both the declared-size check and the allocation check
    // have something to catch.
    device_workspace short_ws(need - 4);
    // Stderr is captured so the refusal message can be checked for the call name and both sizes.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cudnnConvolutionForward(c.handle, &one, c.x, x.p, c.w, w.p, c.conv, CUDNN_CONVOLUTION_FWD_ALGO_GEMM,
                                      short_ws.p, need - 4, &zero, c.y, y.p),
              CUDNN_STATUS_BAD_PARAM);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cudnnConvolutionForward"), std::string::npos) << said;
    // With need = 100 the message must contain "96 bytes is smaller than the 100".
    EXPECT_NE(said.find(std::to_string(need - 4) + " bytes is smaller than the " + std::to_string(need)),
              std::string::npos)
        << said;
    // The size handed over is enough, but the allocation behind the pointer is not.
    EXPECT_DEATH(cudnnConvolutionForward(c.handle, &one, c.x, x.p, c.w, w.p, c.conv, CUDNN_CONVOLUTION_FWD_ALGO_GEMM,
                                         short_ws.p, need, &zero, c.y, y.p),
                 "cudnnConvolutionForward");
    // An output array smaller than its descriptor says.
    device_array small_y(std::vector<float>(c.outputs() - 1), false);
    // Implicit GEMM with no workspace, so only the output check can fire: small_y holds one
    // element fewer than y's descriptor describes.
    EXPECT_DEATH(cudnnConvolutionForward(c.handle, &one, c.x, x.p, c.w, w.p, c.conv,
                                         CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM, nullptr, 0, &zero, c.y, small_y.p),
                 "cudnnConvolutionForward");
}

// Descriptors that do not fit together, or are not alive, are refused before anything runs.
TEST(SimulatedCudnn, InconsistentDescriptorsAreRefused)
{
    // Descriptors built from this shape are consistent, as the first case confirms. Each later
    // case breaks one thing on a fresh copy.
    const conv_shape s = {2, 4, 6, 6, 4, 3, 3, 2, 1, 1, 1, 1, 1, 1, false};
    // Output of the size query, whose value the cases do not check; only the status matters.
    size_t size;
    // Every case is judged by the same forward workspace query with implicit GEMM, which validates
    // the descriptors without running anything.
    const auto query = [&](convolution &c) {
        return cudnnGetConvolutionForwardWorkspaceSize(c.handle, c.x, c.w, c.conv, c.y,
                                                       CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM, &size);
    };
    // `spoil` changes the already-built descriptors; `expected` is the status the query must then
    // return.
    struct Case {
        const char *what;
        std::function<void(convolution &)> spoil;
        cudnnStatus_t expected;
    } cases[] = {
        {"consistent", [](convolution &) {}, CUDNN_STATUS_SUCCESS},
        {"output of the wrong size",
         [](convolution &c) { cudnnSetTensor4dDescriptor(c.y, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 2, 4, 5, 6); },
         CUDNN_STATUS_BAD_PARAM},
        {"filter channels not the input's per group",
         [](convolution &c) { cudnnSetFilter4dDescriptor(c.w, CUDNN_DATA_FLOAT, CUDNN_TENSOR_NCHW, 4, 4, 3, 3); },
         CUDNN_STATUS_BAD_PARAM},
        {"filters not dividing into the groups",
         [](convolution &c) {
             // The output channels are changed to 3 to match the new filter count, so only the
             // split of filters into groups is wrong.
             cudnnSetFilter4dDescriptor(c.w, CUDNN_DATA_FLOAT, CUDNN_TENSOR_NCHW, 3, 2, 3, 3);
             cudnnSetTensor4dDescriptor(c.y, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 2, 3, 6, 6);
         },
         CUDNN_STATUS_BAD_PARAM},
        {"mixed data types",
         [](convolution &c) { cudnnSetTensor4dDescriptor(c.y, CUDNN_TENSOR_NCHW, CUDNN_DATA_HALF, 2, 4, 6, 6); },
         CUDNN_STATUS_BAD_PARAM},
        {"float data computed in half",
         [](convolution &c) {
             // Float data with a half compute type is not a malformed request but an unsupported
             // one, hence NOT_SUPPORTED rather than BAD_PARAM.
             cudnnSetConvolution2dDescriptor(c.conv, 1, 1, 1, 1, 1, 1, CUDNN_CROSS_CORRELATION, CUDNN_DATA_HALF);
         },
         CUDNN_STATUS_NOT_SUPPORTED},
        {"destroyed filter", [](convolution &c) { cudnnDestroyFilterDescriptor(c.w); }, CUDNN_STATUS_BAD_PARAM},
        {"filter never set",
         [](convolution &c) {
             // Destroyed and recreated: the handle is alive again but was never set, which must
             // also be refused.
             cudnnDestroyFilterDescriptor(c.w);
             cudnnCreateFilterDescriptor(&c.w);
         },
         CUDNN_STATUS_BAD_PARAM},
    };
    // Each case builds its own convolution, so spoils never accumulate across cases.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        convolution c(s, CUDNN_DATA_FLOAT);
        k.spoil(c);
        EXPECT_EQ(query(c), k.expected);
    }
    // A null descriptor is a bad parameter rather than a crash.
    EXPECT_EQ(cudnnSetTensor4dDescriptor(nullptr, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 1, 1, 1),
              CUDNN_STATUS_BAD_PARAM);
    cudnnTensorDescriptor_t t;
    ASSERT_EQ(cudnnCreateTensorDescriptor(&t), CUDNN_STATUS_SUCCESS);
    // A zero dimension is refused when the descriptor is set, not only when it is later used.
    EXPECT_EQ(cudnnSetTensor4dDescriptor(t, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 0, 1, 1), CUDNN_STATUS_BAD_PARAM);
    EXPECT_EQ(cudnnDestroyTensorDescriptor(t), CUDNN_STATUS_SUCCESS);
    // Destroying the same descriptor twice is refused, so the simulated device tracks which
    // descriptors are alive.
    EXPECT_EQ(cudnnDestroyTensorDescriptor(t), CUDNN_STATUS_BAD_PARAM);
    // The error string is the status enumerator's own name.
    EXPECT_STREQ(cudnnGetErrorString(CUDNN_STATUS_NOT_SUPPORTED), "CUDNN_STATUS_NOT_SUPPORTED");
}

// Training normalisation on half data with float parameters, as the library's half path runs it:
// y and the statistics as the arithmetic gives them on the half values; the backward pass with the
// saved statistics adds its parameter gradients (beta 1).
TEST(SimulatedCudnn, BatchnormOnHalfData)
{
    // Twelve elements per channel across batch and space, for three channels.
    const int n = 2, c = 3, h = 2, w = 2;
    cudnnHandle_t handle;
    ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    cudnnTensorDescriptor_t data, param;
    ASSERT_EQ(cudnnCreateTensorDescriptor(&data), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnCreateTensorDescriptor(&param), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnSetTensor4dDescriptor(data, CUDNN_TENSOR_NCHW, CUDNN_DATA_HALF, n, c, h, w), CUDNN_STATUS_SUCCESS);
    // One float per channel: the layout for scale, bias, and running and saved statistics in
    // spatial mode.
    ASSERT_EQ(cudnnSetTensor4dDescriptor(param, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, c, 1, 1), CUDNN_STATUS_SUCCESS);
    const size_t count = (size_t)n * c * h * w;
    const auto x = random_values(count, 5), dy = random_values(count, 6);
    // Different scale and bias per channel, so a mix-up between channels would show.
    const std::vector<float> scale = {1, 2, .5f}, bias = {0, .1f, -.2f};
    device_array x_dev(x, true), y_dev(std::vector<float>(count), true), dy_dev(dy, true),
        dx_dev(std::vector<float>(count), true);
    // Running mean starts at 0 and variance at 1. dscale and dbias start at 1 because the backward
    // pass adds to them with beta 1, giving 1 plus the gradient.
    device_array scale_dev(scale, false), bias_dev(bias, false), rm(std::vector<float>(c, 0), false),
        rv(std::vector<float>(c, 1), false), sm(std::vector<float>(c), false), sv(std::vector<float>(c), false),
        dscale(std::vector<float>(c, 1), false), dbias(std::vector<float>(c, 1), false);
    // Factor .01 blends the running statistics: from a running mean of 0, a batch mean m gives .01
    // * m. Epsilon is 1e-5.
    ASSERT_EQ(cudnnBatchNormalizationForwardTraining(handle, CUDNN_BATCHNORM_SPATIAL, &one, &zero, data, x_dev.p, data,
                                                     y_dev.p, param, scale_dev.p, bias_dev.p, .01, rm.p, rv.p, 1e-5,
                                                     sm.p, sv.p),
              CUDNN_STATUS_SUCCESS);
    const norm_shape s = {n, c, h, w, true};
    const auto hx = rounded_to_half(x), hdy = rounded_to_half(dy);
    std::vector<float> y_ref(count), rm_ref(c, 0), rv_ref(c, 1), sm_ref(c), sv_ref(c);
    // The reference runs on the half-rounded input with the same factor, epsilon and starting
    // statistics as the device call.
    batchnorm_forward_training(s, hx.data(), y_ref.data(), 1, 0, scale.data(), bias.data(), .01, rm_ref.data(),
                               rv_ref.data(), 1e-5, sm_ref.data(), sv_ref.data());
    // Only y is half and compared after one rounding; the float statistics must match the
    // reference exactly.
    EXPECT_EQ(y_dev.download(), rounded_to_half(y_ref));
    EXPECT_EQ(rm.download(), rm_ref);
    EXPECT_EQ(rv.download(), rv_ref);
    EXPECT_EQ(sm.download(), sm_ref);
    EXPECT_EQ(sv.download(), sv_ref);

    // Data scaling is alpha 1 and beta 0, so dx is overwritten. Parameter scaling is 1 and 1, so
    // the gradients add to dscale and dbias. The saved mean and variance from the forward pass are
    // reused.
    ASSERT_EQ(cudnnBatchNormalizationBackward(handle, CUDNN_BATCHNORM_SPATIAL, &one, &zero, &one, &one, data, x_dev.p,
                                              data, dy_dev.p, data, dx_dev.p, param, scale_dev.p, dscale.p, dbias.p,
                                              1e-5, sm.p, sv.p),
              CUDNN_STATUS_SUCCESS);
    std::vector<float> dx_ref(count), dscale_ref(c, 1), dbias_ref(c, 1);
    // The reference backward pass uses the reference forward pass's saved statistics, just as the
    // device call uses the device's.
    batchnorm_backward(s, hx.data(), hdy.data(), dx_ref.data(), 1, 0, 1, 1, scale.data(), dscale_ref.data(),
                       dbias_ref.data(), 1e-5, sm_ref.data(), sv_ref.data());
    EXPECT_EQ(dx_dev.download(), rounded_to_half(dx_ref));
    EXPECT_EQ(dscale.download(), dscale_ref);
    EXPECT_EQ(dbias.download(), dbias_ref);

    // Saved statistics come in pairs; parameters are float; epsilon is not negative.
    EXPECT_EQ(cudnnBatchNormalizationBackward(handle, CUDNN_BATCHNORM_SPATIAL, &one, &zero, &one, &one, data, x_dev.p,
                                              data, dy_dev.p, data, dx_dev.p, param, scale_dev.p, dscale.p, dbias.p,
                                              1e-5, sm.p, nullptr),
              CUDNN_STATUS_BAD_PARAM);
    // The parameter descriptor is replaced with the half data descriptor, so the parameters are no
    // longer float and the call is refused.
    EXPECT_EQ(cudnnBatchNormalizationForwardTraining(handle, CUDNN_BATCHNORM_SPATIAL, &one, &zero, data, x_dev.p, data,
                                                     y_dev.p, data, scale_dev.p, bias_dev.p, .01, rm.p, rv.p, 1e-5,
                                                     sm.p, sv.p),
              CUDNN_STATUS_BAD_PARAM);
    // A negative epsilon is refused even with otherwise valid arguments.
    EXPECT_EQ(cudnnBatchNormalizationForwardTraining(handle, CUDNN_BATCHNORM_SPATIAL, &one, &half_one, data, x_dev.p,
                                                     data, y_dev.p, param, scale_dev.p, bias_dev.p, .01, rm.p, rv.p, -1,
                                                     sm.p, sv.p),
              CUDNN_STATUS_BAD_PARAM);
    // Released here because no wrapper owns this handle and these descriptors.
    cudnnDestroyTensorDescriptor(data);
    cudnnDestroyTensorDescriptor(param);
    cudnnDestroy(handle);
}

// The pooling layers run their own kernels but describe their pooling to cuDNN: cuDNN's pooling over
// those descriptors gives what the kernels give, for the shapes a symmetric border can describe.
TEST(SimulatedCudnn, PoolingDescriptorsDescribeTheLayersPooling)
{
    // Max or average pooling with a square window, separate x and y strides, and a padding,
    // covering the shapes a symmetric border can describe.
    struct Case {
        bool average;
        int size, stride_x, stride_y, padding;
    } cases[] = {
        {false, 2, 2, 2, 0}, {false, 3, 1, 1, 2}, {false, 3, 2, 1, 2}, {false, 5, 2, 2, 4},
        {true, 3, 1, 1, 2},  {true, 2, 2, 2, 0},  {true, 3, 2, 2, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << (k.average ? "average" : "max") << " size " << k.size << " stride "
                                        << k.stride_x << "x" << k.stride_y << " padding " << k.padding);
        // A max-pool layer whose `average` flag selects average pooling; the other arguments are
        // held fixed for every case.
        layer l = make_maxpool_layer(2, 9, 8, 3, k.size, k.stride_x, k.stride_y, k.padding, 0, 0, 0, k.average, 0);
        make_device_twins(l);
        // One random input for the whole batch; the same seed is used for every case.
        const std::vector<float> input = random_values((size_t)l.batch * l.inputs, 11);
        device_array x(input, false), y(std::vector<float>((size_t)l.batch * l.outputs), false);
        // Zeroed state; only the input pointer is set for the forward pass.
        network_state state = {};
        state.input = (float *)x.p;
        // The layer's own kernels write the reference into l.output_gpu.
        l.forward_gpu(l, state);
        // The descriptors the layer built, which cuDNN's pooling must interpret to the same result
        // as the kernels.
        const layer_cudnn &d = *l.cudnn;
        // cuDNN's pooling on the same input, with alpha 1 and beta 0, writes into the separate
        // array y.
        ASSERT_EQ(cudnnPoolingForward(cudnn_handle(), d.pooling_desc, &one, d.input_desc, x.p, &zero, d.output_desc,
                                      y.p),
                  CUDNN_STATUS_SUCCESS);
        std::vector<float> kernels(y.n);
        // The layer works on the device's own stream, which the copy below does not wait for.
        CHECK_CUDA(cudaDeviceSynchronize());
        CHECK_CUDA(cudaMemcpy(kernels.data(), l.output_gpu, kernels.size() * sizeof(float), cudaMemcpyDeviceToHost));
        const std::vector<float> described = y.download();
        // EXPECT_FLOAT_EQ allows a difference of up to four units in the last place, so this check
        // is not bit equality.
        for (size_t i = 0; i < kernels.size(); ++i) EXPECT_FLOAT_EQ(described[i], kernels[i]) << i;
        // Frees the layer before the next case builds another one.
        free_layer(l);
    }
}

// A handle belongs to the device current at its creation: a call made with another device current
// fails, as work launched in another device's context does.
TEST(SimulatedCudnn, AHandleComputesOnlyOnItsOwnDevice)
{
    int devices = 0;
    ASSERT_EQ(cudaGetDeviceCount(&devices), cudaSuccess);
    // Needs a second device to make current; with one device the test is skipped.
    if (devices < 2) GTEST_SKIP() << "one simulated device";
    // The handle is created inside `convolution` while device 0 is current, which ties it to
    // device 0.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    convolution c({1, 2, 4, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, false}, CUDNN_DATA_FLOAT);
    // Device 1 is made current before anything is allocated or run.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    {
        // These arrays are allocated with device 1 current.
        device_array x(random_values(c.inputs(), 1), false), w(random_values(c.weights(), 2), false),
            y(std::vector<float>(c.outputs()), false);
        testing::internal::CaptureStderr();
        // The call fails with EXECUTION_FAILED, not BAD_PARAM, as work launched in another
        // device's context does.
        EXPECT_EQ(cudnnConvolutionForward(c.handle, &one, c.x, x.p, c.w, w.p, c.conv,
                                          CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM, nullptr, 0, &zero, c.y, y.p),
                  CUDNN_STATUS_EXECUTION_FAILED);
        // The message names the handle's device and the current one.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("created on device 0, device 1 is current"),
                  std::string::npos);
    }
    // Device 0 is made current again, so later tests run where they expect.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

#else

// Stands in for the suite in other builds, so the run reports a skip instead of showing no
// simulated tests at all.
TEST(SimulatedCudnn, NeedsTheSimulatedDevice) { GTEST_SKIP() << "built without QUILLON_DEVICE_SIM"; }

#endif
