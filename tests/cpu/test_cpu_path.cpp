// The one CPU-path selector: what each selection lets the fast paths use, QUILLON_CPU read at the
// first question, and every vector kernel outside the matrix product (activations, pooling,
// unfolding) run on each path this processor has against the plain one, on random data.
#include "cpu/activation_functions.h"
#include "cpu/cpu_features.h"
#include "cpu/image_to_column.h"
#include "layers/maxpool_layer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

// The fixed seed gives the same values on every call, so each path in run_kernels gets identical
// inputs, and exact comparison of the outputs is possible. The range −2..2 gives both signs, so
// both branches of the leaky activation are exercised.
std::vector<float> random_values(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2, 2);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

// Stores what gemm_select_path returns and passes it back to gemm_select_path when the scope ends,
// so a test's selection does not carry over into the next block or test.
struct path_guard {
    explicit path_guard(GEMM_PATH p) : previous(gemm_select_path(p)) {}
    ~path_guard() { gemm_select_path(previous); }
    GEMM_PATH previous;
};

// What the kernels below produce on the selected path.
struct kernel_results {
    std::vector<float> leaky, leaky_gradient, pooled, columns;
    std::vector<int> pooled_at;
};

// Runs the leaky activation, its gradient, max pooling at two strides and one unfolding under the
// given path, and gathers every output. The seeds are fixed, so two calls differ only in the path
// used.
kernel_results run_kernels(GEMM_PATH path)
{
    path_guard guard(path);
    kernel_results r;
    // Lengths off the vector widths so that the tails run too.
    r.leaky = random_values(1037, 1);
    activate_array_cpu_custom(r.leaky.data(), (int)r.leaky.size(), LEAKY);
    // y and the incoming gradient come from different seeds, so the gradient does not depend on
    // values that match the activation input.
    const std::vector<float> y = random_values(1037, 2);
    r.leaky_gradient = random_values(1037, 3);
    gradient_array(y.data(), (int)y.size(), LEAKY, r.leaky_gradient.data());

    const int w = 13, h = 11, c = 5, batch = 2;
    const std::vector<float> image = random_values((size_t)w * h * c * batch, 4);
    for (int stride : {1, 2}) {
        // With size 2 and pad 1, stride 1 gives out_w = (13+1−2)/1+1 = 13 and out_h = 11. Stride 2
        // gives (13+1−2)/2+1 = 7 by (11+1−2)/2+1 = 6, which is 7·6·5·2 = 420 outputs.
        const int size = 2, pad = size - 1;
        const int out_w = (w + pad - size) / stride + 1, out_h = (h + pad - size) / stride + 1;
        std::vector<float> out((size_t)out_w * out_h * c * batch);
        std::vector<int> at(out.size());
        forward_maxpool_cpu(image.data(), out.data(), at.data(), size, w, h, out_w, out_h, c, pad, stride, batch);
        // Both strides are appended into one vector, so a single comparison in the matching test
        // covers both of them.
        r.pooled.insert(r.pooled.end(), out.begin(), out.end());
        r.pooled_at.insert(r.pooled_at.end(), at.begin(), at.end());
    }
    // Stride 2 unfolds through the even-lane gather.
    const int ksize = 3, stride = 2, pad = 1;
    // Worked through: out_w = (13+2−3)/2+1 = 7 and out_h = (11+2−3)/2+1 = 6, so the column matrix
    // holds 5·3·3 rows of 42, which is 1890 floats.
    const int out_w = (w + 2 * pad - ksize) / stride + 1, out_h = (h + 2 * pad - ksize) / stride + 1;
    r.columns.resize((size_t)c * ksize * ksize * out_w * out_h);
    im2col_cpu(image.data(), c, h, w, ksize, stride, pad, r.columns.data());
    return r;
}

}  // namespace

// Each explicit selection caps what cpu_allows reports. Plain allows no feature, AVX2 allows AVX
// and FMA/AVX2 but neither AVX‑512 nor the tile features, and AVX‑512 excludes the tiles. AUTO
// lets every answer follow detection exactly.
TEST(CpuPath, SelectionBoundsWhatFastPathsMayUse)
{
    {
        // The braces end each guard's scope, so the earlier path is back in place before the next
        // block selects another.
        path_guard guard(GEMM_PATH_PLAIN);
        EXPECT_EQ(gemm_active_path(), GEMM_PATH_PLAIN);
        for (CPU_FEATURE f : {CPU_AVX, CPU_FMA_AVX2, CPU_AVX512, CPU_POPCNT, CPU_AMX_INT8, CPU_AMX_BF16})
            EXPECT_FALSE(cpu_allows(f)) << f;
    }
    // Paths the processor lacks are skipped, so on such a machine only the plain and AUTO blocks
    // run.
    if (gemm_path_available(GEMM_PATH_AVX2)) {
        path_guard guard(GEMM_PATH_AVX2);
        EXPECT_EQ(gemm_active_path(), GEMM_PATH_AVX2);
        EXPECT_TRUE(cpu_allows(CPU_AVX));
        EXPECT_TRUE(cpu_allows(CPU_FMA_AVX2));
        EXPECT_FALSE(cpu_allows(CPU_AVX512));
        EXPECT_FALSE(cpu_allows(CPU_AMX_INT8) || cpu_allows(CPU_AMX_BF16));
    }
    if (gemm_path_available(GEMM_PATH_AVX512)) {
        path_guard guard(GEMM_PATH_AVX512);
        EXPECT_EQ(gemm_active_path(), GEMM_PATH_AVX512);
        EXPECT_TRUE(cpu_allows(CPU_AVX512));
        EXPECT_FALSE(cpu_allows(CPU_AMX_INT8) || cpu_allows(CPU_AMX_BF16));
    }
    {
        path_guard guard(GEMM_PATH_AUTO);
        EXPECT_EQ(cpu_allows(CPU_AVX), is_avx());
        EXPECT_EQ(cpu_allows(CPU_FMA_AVX2), is_fma_avx2());
        EXPECT_EQ(cpu_allows(CPU_AVX512), is_avx512());
        EXPECT_EQ(cpu_allows(CPU_POPCNT), is_popcnt());
        EXPECT_EQ(cpu_allows(CPU_AMX_INT8), is_amx_int8());
        EXPECT_EQ(cpu_allows(CPU_AMX_BF16), is_amx_bf16());
    }
}

// Each accepted word gives the named path or, where the processor lacks it, the next narrower one
// it has. "amx" gives AUTO only when a tile feature is present, and otherwise falls down the same
// ladder as "avx512".
TEST(CpuPath, WordsNameAPathNeverAboveTheProcessor)
{
    GEMM_PATH path = GEMM_PATH_AUTO;
    ASSERT_TRUE(cpu_path_from_text("plain", &path));
    EXPECT_EQ(path, GEMM_PATH_PLAIN);
    ASSERT_TRUE(cpu_path_from_text("avx2", &path));
    EXPECT_EQ(path, is_fma_avx2() ? GEMM_PATH_AVX2 : GEMM_PATH_PLAIN);
    ASSERT_TRUE(cpu_path_from_text("avx512", &path));
    EXPECT_EQ(path, is_avx512() ? GEMM_PATH_AVX512 : is_fma_avx2() ? GEMM_PATH_AVX2 : GEMM_PATH_PLAIN);
    ASSERT_TRUE(cpu_path_from_text("amx", &path));
    EXPECT_EQ(path, is_amx_int8() || is_amx_bf16() ? GEMM_PATH_AUTO
                    : is_avx512()                  ? GEMM_PATH_AVX512
                    : is_fma_avx2()                ? GEMM_PATH_AVX2
                                                   : GEMM_PATH_PLAIN);
    // Matching is exact, so upper case, a prefix of a name, the empty string and unknown words are
    // all rejected.
    for (const char *other : {"AVX2", "avx", "", "sse"}) EXPECT_FALSE(cpu_path_from_text(other, &path)) << other;
    EXPECT_FALSE(cpu_path_from_text(nullptr, &path));
}

// EXPECT_EQ on float vectors needs every fast path to reproduce the plain results bit for bit, not
// just within a tolerance.
TEST(CpuPath, EveryFastPathMatchesThePlainOne)
{
    const kernel_results plain = run_kernels(GEMM_PATH_PLAIN);
    for (GEMM_PATH path : {GEMM_PATH_AVX2, GEMM_PATH_AVX512}) {
        if (!gemm_path_available(path)) continue;
        // SCOPED_TRACE adds the path to any failure reported inside this iteration.
        SCOPED_TRACE(path);
        const kernel_results fast = run_kernels(path);
        EXPECT_EQ(fast.leaky, plain.leaky);
        EXPECT_EQ(fast.leaky_gradient, plain.leaky_gradient);
        EXPECT_EQ(fast.pooled, plain.pooled);
        EXPECT_EQ(fast.pooled_at, plain.pooled_at);
        EXPECT_EQ(fast.columns, plain.columns);
    }
}

// Each child starts afresh, so the environment is read at its first question.
TEST(CpuPathDeathTest, EnvironmentForcesThePath)
{
    // The "threadsafe" style runs each death test in a fresh run of the test binary, so the path
    // is not yet decided when the child sets QUILLON_CPU and asks for the first time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QUILLON_CPU", "plain", 1);
            exit(gemm_active_path() == GEMM_PATH_PLAIN && !cpu_allows(CPU_AVX) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("QUILLON_CPU", "avx2", 1);
            const GEMM_PATH want = is_fma_avx2() ? GEMM_PATH_AVX2 : GEMM_PATH_PLAIN;
            exit(gemm_active_path() == want && !cpu_allows(CPU_AVX512) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Asking for avx512 never enables the tile features, and its path equals gemm_auto_path, which
    // the file's other test shows is the widest of plain, AVX2 and AVX‑512.
    EXPECT_EXIT(
        {
            setenv("QUILLON_CPU", "avx512", 1);
            exit(gemm_active_path() == gemm_auto_path() && !cpu_allows(CPU_AMX_INT8) && !cpu_allows(CPU_AMX_BF16) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The tiles ride on AVX-512: amx is the widest selection, AVX-512 where they are missing.
    EXPECT_EXIT(
        {
            setenv("QUILLON_CPU", "amx", 1);
            exit(gemm_active_path() == gemm_auto_path() && cpu_allows(CPU_AMX_INT8) == is_amx_int8() &&
                         cpu_allows(CPU_AMX_BF16) == is_amx_bf16() && cpu_allows(CPU_AVX512) == is_avx512()
                     ? 0
                     : 1);
        },
        testing::ExitedWithCode(0), "");
    // An unknown word falls back to the automatic path, and the message that names the accepted
    // words must appear on the child's standard error.
    EXPECT_EXIT(
        {
            setenv("QUILLON_CPU", "fastest", 1);
            exit(gemm_active_path() == gemm_auto_path() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "QUILLON_CPU=fastest is not plain, avx2, avx512 or amx");
}
