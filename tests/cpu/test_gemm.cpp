// Matrix product: every path this processor has against a double-precision triple loop over awkward
// shapes, transposes, leading dimensions and ALPHA/BETA; BETA = 0 semantics; detection messages;
// the bit-packed product against a sign-valued float product; the finishing applied inside the product.
#include "cpu/gemm.h"
#include "cpu/thread_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// ldb_pad adds floats to B's row stride. With TB = 0, {9, 251, 40, 5} gives ldb = 251+5 = 256, and
// {14, 1024, 30, 0} gives ldb = 1024. These are the strides the comment above says take the packed
// form.
struct gemm_case {
    int M, N, K;
    int ldb_pad = 5;
};

// Takes the generator by reference, so every call advances it, and the order of calls fixes the
// data for every later case.
std::vector<float> random_vector(size_t n, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

// Returns the paths in plain, AVX2, AVX‑512 order, each kept only if gemm_path_available reports
// it.
std::vector<GEMM_PATH> available_paths()
{
    std::vector<GEMM_PATH> paths;
    for (GEMM_PATH p : {GEMM_PATH_PLAIN, GEMM_PATH_AVX2, GEMM_PATH_AVX512})
        if (gemm_path_available(p)) paths.push_back(p);
    return paths;
}

// Restores the path that gemm_select_path returned when the guard was built, once the loop
// iteration that made it ends.
struct path_guard {
    explicit path_guard(GEMM_PATH p) : previous(gemm_select_path(p)) {}
    ~path_guard() { gemm_select_path(previous); }
    GEMM_PATH previous;
};

} // namespace

// Sizes straddle the register tiles (6/12 rows, 16/32 columns) and the cache blocks (72/192 rows,
// 256/384 depth, 4096 columns); row strides of 256 and 1024 floats take the packed form of B.
const gemm_case gemm_cases[] = {{5, 20, 17},  {1, 1, 1},     {4, 16, 16},  {13, 37, 29}, {12, 32, 256},
                                {33, 70, 300}, {7, 4100, 3}, {130, 20, 5}, {200, 45, 20}, {3, 9, 600},
                                {9, 251, 40, 5}, {14, 1024, 30, 0}};

TEST(Gemm, PathsMatchReference)
{
    std::mt19937 rng(7);
    for (GEMM_PATH path : available_paths()) {
        path_guard guard(path);
        for (const gemm_case &g : gemm_cases)
            for (int TA = 0; TA < 2; ++TA)
                for (int TB = 0; TB < 2; ++TB)
                    for (float BETA : {0.0f, 1.0f, 0.5f}) {
                        // A negative ALPHA is paired with the transposed A, so non-unit scaling is
                        // covered together with both TB settings.
                        const float ALPHA = TA ? -0.7f : 1.0f;
                        // Stored shapes with leading dimensions wider than the rows they hold.
                        const int a_rows = TA ? g.K : g.M, a_cols = TA ? g.M : g.K;
                        const int b_rows = TB ? g.N : g.K, b_cols = TB ? g.K : g.N;
                        // Every stride is wider than the row it holds: lda by 3, ldb by ldb_pad,
                        // ldc by 2. This lets the check below catch writes past column N, and
                        // reads that assume dense rows give wrong sums.
                        const int lda = a_cols + 3, ldb = b_cols + g.ldb_pad, ldc = g.N + 2;
                        std::vector<float> A = random_vector((size_t)a_rows * lda, rng);
                        std::vector<float> B = random_vector((size_t)b_rows * ldb, rng);
                        std::vector<float> C = random_vector((size_t)g.M * ldc, rng);
                        // The untouched copy serves both as the BETA term of the reference and as
                        // the exact value that columns past N must keep.
                        const std::vector<float> C0 = C;
                        gemm_cpu(TA, TB, g.M, g.N, g.K, ALPHA, A.data(), lda, B.data(), ldb, BETA, C.data(), ldc);
                        for (int i = 0; i < g.M; ++i)
                            for (int j = 0; j < ldc; ++j) {
                                const float got = C[(size_t)i * ldc + j];
                                if (j >= g.N) {
                                    ASSERT_EQ(got, C0[(size_t)i * ldc + j]) << "wrote past N";
                                    continue;
                                }
                                // The sum is taken in double, and magnitude adds the absolute
                                // terms, so the tolerance grows with cancellation as well as with
                                // K.
                                double sum = 0, magnitude = 0;
                                for (int k = 0; k < g.K; ++k) {
                                    const double a = TA ? A[(size_t)k * lda + i] : A[(size_t)i * lda + k];
                                    const double b = TB ? B[(size_t)j * ldb + k] : B[(size_t)k * ldb + j];
                                    sum += ALPHA * a * b;
                                    magnitude += std::fabs(ALPHA * a * b);
                                }
                                // BETA·C is rounded to float before the double sum is added, which
                                // is how the product forms that term. BETA = 0 then gives exactly
                                // 0 for any finite C.
                                const double c0 = (float)(BETA * C0[(size_t)i * ldc + j]);
                                const double want = c0 + sum;
                                // For example, K = 17, magnitude 5 and |c0| = 0.5 give 1e-6·19·5.5
                                // + 1e-6 ≈ 1.06e-4.
                                const double tol = 1e-6 * (g.K + 2) * (magnitude + std::fabs(c0)) + 1e-6;
                                ASSERT_NEAR(got, want, tol) << "path " << path << " M=" << g.M << " N=" << g.N
                                                            << " K=" << g.K << " TA=" << TA << " TB=" << TB
                                                            << " BETA=" << BETA << " at " << i << "," << j;
                            }
                    }
    }
}

// With BETA = 0, C is multiplied by zero rather than replaced, so a NaN already in C stays NaN.
// C[4] becomes 0·2 plus 17 products of 1·1, which is 17.
TEST(Gemm, BetaZeroScalesInsteadOfOverwriting)
{
    for (GEMM_PATH path : available_paths()) {
        path_guard guard(path);
        const int M = 5, N = 20, K = 17;
        std::vector<float> A(M * K, 1.0f), B(K * N, 1.0f), C(M * N, 2.0f);
        C[3] = NAN;
        gemm_cpu(0, 0, M, N, K, 1, A.data(), K, B.data(), N, 0, C.data(), N);
        EXPECT_TRUE(std::isnan(C[3])) << "path " << path;
        EXPECT_EQ(C[4], 17.0f) << "path " << path;
    }
}

// Storing the product must equal accumulating it onto a cleared C, whatever C held, on every path,
// and leave the columns past N alone.
TEST(Gemm, OverwriteEqualsAccumulateOntoZero)
{
    std::mt19937 rng(11);
    for (GEMM_PATH path : available_paths()) {
        path_guard guard(path);
        for (const gemm_case &g : gemm_cases)
            for (int TA = 0; TA < 2; ++TA)
                for (int TB = 0; TB < 2; ++TB) {
                    // Here the negative ALPHA goes with the transposed B instead, pairing each
                    // scaling with the other operand's transpose.
                    const float ALPHA = TB ? -1.3f : 1.0f;
                    const int lda = (TA ? g.M : g.K) + 1, ldb = (TB ? g.K : g.N) + g.ldb_pad, ldc = g.N + 3;
                    std::vector<float> A = random_vector((size_t)(TA ? g.K : g.M) * lda, rng);
                    std::vector<float> B = random_vector((size_t)(TB ? g.N : g.K) * ldb, rng);
                    // stored starts as NaN, so any element the overwrite skips stays visible, and
                    // the columns past N must still be NaN afterwards. added starts at zero, so
                    // BETA = 1 adds the product onto a cleared C.
                    std::vector<float> stored((size_t)g.M * ldc, NAN), added((size_t)g.M * ldc, 0.0f);
                    gemm_cpu_overwrite(TA, TB, g.M, g.N, g.K, ALPHA, A.data(), lda, B.data(), ldb, stored.data(),
                                       ldc);
                    gemm_cpu(TA, TB, g.M, g.N, g.K, ALPHA, A.data(), lda, B.data(), ldb, 1, added.data(), ldc);
                    for (int i = 0; i < g.M; ++i)
                        for (int j = 0; j < ldc; ++j) {
                            const float got = stored[(size_t)i * ldc + j];
                            // The comparison is exact, so storing must give the same rounding as
                            // adding onto zero.
                            if (j >= g.N) ASSERT_TRUE(std::isnan(got)) << "wrote past N";
                            else
                                ASSERT_EQ(got, added[(size_t)i * ldc + j])
                                    << "path " << path << " M=" << g.M << " N=" << g.N << " K=" << g.K
                                    << " TA=" << TA << " TB=" << TB << " at " << i << "," << j;
                        }
                }
    }
    std::vector<float> C = {NAN, 2, 3, NAN};
    // With depth 0 and null A and B, the overwrite still stores zeros over all M·N elements,
    // including the NaNs, without reading either operand.
    gemm_cpu_overwrite(0, 0, 2, 2, 0, 1, nullptr, 1, nullptr, 2, C.data(), 2);
    EXPECT_EQ(C, (std::vector<float>{0, 0, 0, 0})) << "zero depth stores zeros";
}

// The finishing inside the product sees every value of C exactly once, after its full sum: the
// result equals the stored product finished afterwards, bit for bit, on every path, at one thread
// and with the product shared out among three (rows and columns alike).
TEST(Gemm, FinishingInsideTheProductEqualsFinishingAfter)
{
    // visits counts how often the callback touches each element of inside. ldc and c0 let the
    // callback turn the pointer it receives back into a row index.
    struct tally {
        std::vector<int> visits;
        int ldc;
        const float *c0;
    };
    // A row-dependent affine map and a leaky cut: the row index must be the product's own.
    struct map {
        // The result depends on the row, so a wrong row argument changes it. For row 2, v = 1
        // gives 1·1.5 − 0.5 = 1.0, while v = 0 gives −0.5, which the leaky cut turns into −0.05.
        static float finish(float v, int row)
        {
            v = v * (1 + .25f * row) - .5f;
            return v > 0 ? v : .1f * v;
        }
    };
    // The context is left null here. Each case copies this gemm_finish and points the copy at its
    // own tally, so no tally outlives its case.
    const gemm_finish counted = {
        [](const void *context, int row, float *c, int cols) {
            tally &t = *(tally *)context;
            const size_t at = (size_t)(c - t.c0);
            // The offset from the start of C, divided by ldc, is the row the pointer lies in, and
            // it must equal the row the product passes in. For example, offset 3·ldc + 4 must
            // arrive with row 3.
            EXPECT_EQ((size_t)row, at / t.ldc);
            for (int j = 0; j < cols; ++j) {
                ++t.visits[at + j];
                c[j] = map::finish(c[j], row);
            }
        },
        nullptr};
    const int saved = get_cpu_threads();
    std::mt19937 rng(13);
    for (GEMM_PATH path : available_paths()) {
        path_guard guard(path);
        for (int threads : {1, 3})
            for (const gemm_case &g : gemm_cases) {
                set_cpu_threads(threads);
                // The previous scale is kept and put back once both products have run. The scale
                // is 0 when three threads are set and 1 for one thread.
                const double scale = set_parallel_least_work_scale(threads > 1 ? 0 : 1);
                const int lda = g.K + 1, ldb = g.N + g.ldb_pad, ldc = g.N + 3;
                std::vector<float> A = random_vector((size_t)g.M * lda, rng), B = random_vector((size_t)g.K * ldb, rng);
                // Both outputs start as NaN, so an element the finished product never stores
                // cannot match the reference by chance.
                std::vector<float> inside((size_t)g.M * ldc, NAN), after((size_t)g.M * ldc, NAN);
                tally t = {std::vector<int>(inside.size(), 0), ldc, inside.data()};
                gemm_finish f = counted;
                f.context = &t;
                gemm_cpu_overwrite_finished(g.M, g.N, g.K, A.data(), lda, B.data(), ldb, inside.data(), ldc, f);
                // The reference is the plain stored product, finished element by element in the
                // check below.
                gemm_cpu_overwrite(0, 0, g.M, g.N, g.K, 1, A.data(), lda, B.data(), ldb, after.data(), ldc);
                set_parallel_least_work_scale(scale);
                for (int i = 0; i < g.M; ++i)
                    for (int j = 0; j < g.N; ++j) {
                        const size_t at = (size_t)i * ldc + j;
                        // Each element inside M×N must be finished exactly once, whether rows or
                        // columns are split among the threads.
                        ASSERT_EQ(1, t.visits[at]) << "path " << path << ", " << threads << " threads, M=" << g.M
                                                   << " N=" << g.N << " at " << i << "," << j;
                        ASSERT_EQ(map::finish(after[at], i), inside[at])
                            << "path " << path << ", " << threads << " threads, M=" << g.M << " N=" << g.N
                            << " K=" << g.K << " at " << i << "," << j;
                    }
            }
    }
    // Restores the thread count read before the loops.
    set_cpu_threads(saved);
}

// With depth 0, only BETA acts: each of 1, 2, 3, 4 is multiplied by 3.
TEST(Gemm, ZeroDepthOnlyScales)
{
    std::vector<float> C = {1, 2, 3, 4};
    gemm_cpu(0, 0, 2, 2, 0, 1, nullptr, 1, nullptr, 2, 3, C.data(), 2);
    EXPECT_EQ(C, (std::vector<float>{3, 6, 9, 12}));
}

TEST(Gemm, AutoPathIsTheWidestAvailable)
{
    const GEMM_PATH want = gemm_path_available(GEMM_PATH_AVX512) ? GEMM_PATH_AVX512
                           : gemm_path_available(GEMM_PATH_AVX2) ? GEMM_PATH_AVX2
                                                                 : GEMM_PATH_PLAIN;
    EXPECT_EQ(gemm_auto_path(), want);
    // is_fma_avx2 reports 1 only when both fma and avx2 are present, matching how the automatic
    // path ranks AVX2.
    EXPECT_EQ(is_fma_avx2(), __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2") ? 1 : 0);
    EXPECT_EQ(is_avx(), __builtin_cpu_supports("avx") ? 1 : 0);
}

TEST(GemmDeathTest, InitCpuPrintsBothDetections)
{
    // The threadsafe style gives the child a fresh process, so init_cpu detects for the first time
    // there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string avx = __builtin_cpu_supports("avx") ? " Used AVX " : " Not used AVX ";
    const std::string fma = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2") ? " Used FMA & AVX2 "
                                                                                            : " Not used FMA & AVX2 ";
    // The child starts afresh, so its first call detects; its standard output is relayed to stderr.
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            init_cpu();
            init_cpu();
            const std::string out = testing::internal::GetCapturedStdout();
            fprintf(stderr, "[%s]", out.c_str());
            exit(out == avx + "\n" + fma + "\n" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Packs signs into bits and checks the bit product against an integer ±1 dot product scaled by
// each row's mean, compared exactly.
TEST(Gemm, BinaryProductMatchesSignProduct)
{
    std::mt19937 rng(3);
    for (int K : {17, 256, 300, 576}) {
        const int M = 5, N = 37;
        // ld rounds K up past the next multiple of 256: 17 → 256, 256 → 512, 300 → 512, 576 → 768.
        // Every row then starts on a byte boundary, and the bits from K to ld stay zero in both A
        // and B.
        const int ld = (K - K % 256 + 256);
        std::vector<float> a = random_vector((size_t)M * K, rng), b = random_vector((size_t)N * K, rng);
        std::vector<float> mean = random_vector(M, rng);
        std::vector<unsigned char> A((size_t)M * ld / 8 + 1, 0), B((size_t)N * ld / 8 + 1, 0);
        for (int i = 0; i < M; ++i)
            for (int k = 0; k < K; ++k)
                if (a[(size_t)i * K + k] > 0) A[((size_t)i * ld + k) / 8] |= 1 << (k % 8);
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < K; ++k)
                if (b[(size_t)j * K + k] > 0) B[((size_t)j * ld + k) / 8] |= 1 << (k % 8);
        std::vector<float> C((size_t)M * (N + 1), -5);
        gemm_nn_custom_bin_mean_transposed(M, N, K, A.data(), ld, B.data(), ld, C.data(), N + 1, mean.data());
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < N; ++j) {
                int dot = 0;
                for (int k = 0; k < K; ++k)
                    dot += (a[(size_t)i * K + k] > 0 ? 1 : -1) * (b[(size_t)j * K + k] > 0 ? 1 : -1);
                // For example, with K = 17 and 12 matching signs, dot = 12 − 5 = 7 and C must
                // equal 7·mean[i].
                ASSERT_EQ(C[(size_t)i * (N + 1) + j], dot * mean[i]) << "K=" << K << " at " << i << "," << j;
            }
    }
}
