// The device matrix product against gemm_cpu over every transpose variant, padded leading
// dimensions and scaling factors; BETA = 0 overwriting what C held; the product running on the
// stream the layer works on; a refused product ending the process. Without a device every test skips.
#include "cpu/gemm.h"
#include "layer_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef QUILLON_GPU
#include "gpu/kernels/gemm_kernels.h"
#include "gpu/quillon_cuda.h"

namespace {

std::vector<float> pull(const float *d, size_t n)
{
    std::vector<float> v(n);
    cuda_pull_array((float *)d, v.data(), n);
    return v;
}

float *to_device(std::vector<float> &v) { return cuda_make_array(v.data(), v.size()); }

struct gemm_case {
    int TA, TB, M, N, K;
    int pad;  // extra columns of every stored row
    float ALPHA, BETA;
};

// Row-major operands stored as gemm_cpu reads them: A is M x K (K x M when TA), B is K x N (N x K when TB).
struct operands {
    int lda, ldb, ldc;
    std::vector<float> A, B, C;
    explicit operands(const gemm_case &k)
    {
        lda = (k.TA ? k.M : k.K) + k.pad;
        ldb = (k.TB ? k.K : k.N) + k.pad;
        ldc = k.N + k.pad;
        A = random_vector((size_t)(k.TA ? k.K : k.M) * lda + 1);
        B = random_vector((size_t)(k.TB ? k.N : k.K) * ldb + 1);
        C = random_vector((size_t)k.M * ldc + 1);
    }
};

#define SKIP_WITHOUT_DEVICE() \
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device"

} // namespace

TEST(GemmOnDevice, MatchesTheCpuProductForEveryLayout)
{
    SKIP_WITHOUT_DEVICE();
    const gemm_case cases[] = {
        {0, 0, 5, 20, 17, 0, 1, 1},    {1, 0, 5, 20, 17, 0, 1, 1},   {0, 1, 5, 20, 17, 0, 1, 1},
        {1, 1, 5, 20, 17, 0, 1, 1},    {0, 0, 7, 3, 9, 4, .5f, .25f}, {1, 0, 8, 16, 32, 3, -2, 1},
        {0, 1, 13, 1, 40, 2, 1, 0},    {1, 1, 1, 33, 6, 5, 1.5f, -1}, {0, 0, 1, 1, 1, 0, 1, 1},
        {0, 1, 4, 6, 0, 1, 1, .5f},  // no depth: C = BETA · C
    };
    for (const gemm_case &k : cases) {
        SCOPED_TRACE(testing::Message() << "TA " << k.TA << " TB " << k.TB << " M " << k.M << " N " << k.N << " K "
                                        << k.K << " pad " << k.pad << " ALPHA " << k.ALPHA << " BETA " << k.BETA);
        operands o(k);
        float *a = to_device(o.A), *b = to_device(o.B), *c = to_device(o.C);
        gemm_ongpu(k.TA, k.TB, k.M, k.N, k.K, k.ALPHA, a, o.lda, b, o.ldb, k.BETA, c, o.ldc);
        gemm_cpu(k.TA, k.TB, k.M, k.N, k.K, k.ALPHA, o.A.data(), o.lda, o.B.data(), o.ldb, k.BETA, o.C.data(), o.ldc);
        const std::vector<float> got = pull(c, o.C.size());
        double diff = 0, scale = 1e-12;
        for (size_t i = 0; i < got.size(); ++i) {
            diff = std::max(diff, (double)std::fabs(got[i] - o.C[i]));
            scale = std::max(scale, (double)std::fabs(o.C[i]));
        }
        // Values outside the M x N window (the padding) stay as they were on both sides.
        EXPECT_LE(diff / scale, 1e-5);
        for (float *p : {a, b, c}) cuda_free(p);
    }
}

TEST(GemmOnDevice, BetaZeroOverwritesWhatCHeld)
{
    SKIP_WITHOUT_DEVICE();
    const gemm_case k = {0, 1, 6, 5, 4, 0, 1, 0};
    operands o(k);
    std::vector<float> nan_c(o.C.size(), NAN);
    float *a = to_device(o.A), *b = to_device(o.B), *c = to_device(nan_c);
    gemm_ongpu(k.TA, k.TB, k.M, k.N, k.K, k.ALPHA, a, o.lda, b, o.ldb, 0, c, o.ldc);
    std::fill(o.C.begin(), o.C.end(), 0.f);
    gemm_cpu(k.TA, k.TB, k.M, k.N, k.K, k.ALPHA, o.A.data(), o.lda, o.B.data(), o.ldb, 0, o.C.data(), o.ldc);
    const std::vector<float> got = pull(c, o.C.size());
    for (int i = 0; i < k.M * k.N; ++i) EXPECT_NEAR(got[i], o.C[i], 1e-5) << i;
    for (float *p : {a, b, c}) cuda_free(p);
}

// A layer switched onto an auxiliary stream reads its product on that stream: the product must be
// queued there, not on the stream the library's handle was given first.
TEST(GemmOnDevice, RunsOnTheStreamTheLayerWorksOn)
{
    SKIP_WITHOUT_DEVICE();
    get_cuda_stream();
    const gemm_case k = {0, 0, 3, 4, 5, 0, 1, 0};
    operands o(k);
    float *a = to_device(o.A), *b = to_device(o.B), *c = to_device(o.C);
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));  // the copies in ran on the first stream
    switch_stream(3);
    gemm_ongpu(k.TA, k.TB, k.M, k.N, k.K, 1, a, o.lda, b, o.ldb, 0, c, o.ldc);
    const std::vector<float> got = pull(c, o.C.size());  // waits for stream 3 only
    std::fill(o.C.begin(), o.C.end(), 0.f);
    gemm_cpu(k.TA, k.TB, k.M, k.N, k.K, 1, o.A.data(), o.lda, o.B.data(), o.ldb, 0, o.C.data(), o.ldc);
    for (int i = 0; i < k.M * k.N; ++i) EXPECT_NEAR(got[i], o.C[i], 1e-5) << i;
    for (float *p : {a, b, c}) cuda_free(p);
}

TEST(GemmOnDeviceDeathTest, ARefusedProductEndsTheProcessWithTheLibraryStatus)
{
    SKIP_WITHOUT_DEVICE();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<float> v(64, 1.f);
            float *d = cuda_make_array(v.data(), v.size());
            // A leading dimension of C shorter than its rows (N = 8 columns in row-major storage).
            gemm_ongpu(0, 0, 4, 8, 2, 1, d, 2, d, 8, 0, d, 4);
            cuda_pull_array(d, v.data(), v.size());
        },
        testing::ExitedWithCode(1), "CUBLAS_STATUS_INVALID_VALUE");
}

#ifdef QUILLON_DEVICE_SIM
TEST(GemmOnDeviceDeathTest, AProductPastTheEndOfItsArrayIsRefusedNamingTheCall)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::vector<float> v(16, 1.f);
            float *d = cuda_make_array(v.data(), v.size());
            gemm_ongpu(0, 0, 4, 8, 2, 1, d, 2, d, 8, 0, d, 8);  // C needs 32 values, the array holds 16
        },
        "cublasSgemm_v2: .*past the end");
}
#endif

#else
TEST(GemmOnDevice, NeedsTheGpuBuild) { GTEST_SKIP() << "built without QUILLON_GPU"; }
#endif
