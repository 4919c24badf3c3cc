// The matrix product: the plain row kernels that define the result, the one place that chooses
// its fast path, and the bit-packed product of the XNOR convolution.
#include "cpu/gemm.h"
#include "base/utils.h"

#include "cpu/gemm_bit_rows.h"
#include "cpu/thread_pool.h"
#include "cpu/x86/fast_paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void gemm_nn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc)
{
    for (int i = 0; i < M; ++i)
        for (int k = 0; k < K; ++k) {
            const float a = ALPHA * A[(size_t)i * lda + k];
            const float *b = B + (size_t)k * ldb;
            float *c = C + (size_t)i * ldc;
            for (int j = 0; j < N; ++j) c[j] += a * b[j];
        }
}

void gemm_nt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc)
{
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            float sum = 0;
            for (int k = 0; k < K; ++k) sum += ALPHA * A[(size_t)i * lda + k] * B[(size_t)j * ldb + k];
            C[(size_t)i * ldc + j] += sum;
        }
}

void gemm_tn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc)
{
    for (int i = 0; i < M; ++i)
        for (int k = 0; k < K; ++k) {
            const float a = ALPHA * A[(size_t)k * lda + i];
            const float *b = B + (size_t)k * ldb;
            float *c = C + (size_t)i * ldc;
            for (int j = 0; j < N; ++j) c[j] += a * b[j];
        }
}

void gemm_tt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc)
{
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            float sum = 0;
            for (int k = 0; k < K; ++k) sum += ALPHA * A[i + (size_t)k * lda] * B[k + (size_t)j * ldb];
            C[(size_t)i * ldc + j] += sum;
        }
}

namespace {

struct pack_space {
    void *raw = nullptr;
    float *b = nullptr;
    ~pack_space() { free(raw); }
};

} // namespace

float *gemm_pack_buffer()
{
    thread_local pack_space space;
    if (!space.b) {
        space.raw = xmalloc(gemm_pack_floats * sizeof(float) + 64);
        space.b = gemm_align64(space.raw);
    }
    return space.b;
}

void gemm(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
          float BETA, float *C, int ldc)
{
    gemm_cpu(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, BETA, C, ldc);
}

namespace {

// C += ALPHA·op(A)·op(B) on the chosen path; overwrite stores the product instead (K > 0).
// With finish, every row is finished once it holds its sums (rows counted from row0).
void product_on_one_thread(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
             float *C, int ldc, bool overwrite, const gemm_finish *finish, int row0)
{
    const GEMM_PATH path = gemm_active_path();
    // Every transpose variant goes through the packed panels: packing absorbs the transposition.
    if (path == GEMM_PATH_AVX512) {
        gemm_fast_avx512(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, C, ldc, overwrite, finish, row0);
        return;
    }
    if (path == GEMM_PATH_AVX2) {
        gemm_fast_avx2(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, C, ldc, overwrite, finish, row0);
        return;
    }
    if (overwrite)
        for (int i = 0; i < M; ++i) std::fill(C + (size_t)i * ldc, C + (size_t)i * ldc + N, 0.f);
    if (!TA && !TB) gemm_nn(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    else if (TA && !TB) gemm_tn(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    else if (!TA && TB) gemm_nt(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    else gemm_tt(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    for (int i = 0; finish && i < M; ++i) finish->apply(finish->context, row0 + i, C + (size_t)i * ldc, N);
}

// Below about a million multiply-adds per thread, waking the workers costs more than it saves.
constexpr double product_least_work = 1 << 20;

// The same, its output shared out among the threads in blocks of whole columns (or, for a few wide
// rows, whole rows). Every block sums each of its elements over the full depth in the same order as
// a single product would, so the result does not depend on the thread count.
void product(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
             float *C, int ldc, bool overwrite, const gemm_finish *finish = nullptr)
{
    const int parts = parts_for((double)M * N * K, product_least_work);
    // Column blocks of whole register panels, each packing only its own part of B, when there are
    // columns enough; otherwise row blocks of whole register tiles, each reading only its own rows of
    // A (the larger operand when the columns are few, as in the convolutions of small images), then
    // narrower column blocks.
    const bool many_columns = N >= parts * 256 || (M < parts * 24 && N >= parts * 64);
    auto by_columns = [&] {
        parallel_ranges(N, parts, 32, [&](size_t begin, size_t end) {
            product_on_one_thread(TA, TB, M, (int)(end - begin), K, ALPHA, A, lda, TB ? B + begin * ldb : B + begin,
                                  ldb, C + begin, ldc, overwrite, finish, 0);
        });
    };
    if (parts > 1 && many_columns) {
        by_columns();
        return;
    }
    if (parts > 1 && M >= parts * 8) {
        parallel_ranges(M, parts, 12, [&](size_t begin, size_t end) {
            product_on_one_thread(TA, TB, (int)(end - begin), N, K, ALPHA, TA ? A + begin : A + begin * lda, lda, B,
                                  ldb, C + begin * ldc, ldc, overwrite, finish, (int)begin);
        });
        return;
    }
    if (parts > 1 && N >= parts * 32) {
        by_columns();
        return;
    }
    product_on_one_thread(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, C, ldc, overwrite, finish, 0);
}

} // namespace

void gemm_cpu(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
              float BETA, float *C, int ldc)
{
    // BETA = 0 scales rather than overwrites: a NaN already in C stays NaN.
    if (BETA != 1) {
        for (int i = 0; i < M; ++i) {
            float *c = C + (size_t)i * ldc;
            for (int j = 0; j < N; ++j) c[j] *= BETA;
        }
    }
    init_cpu();
    if (M <= 0 || N <= 0 || K <= 0) return;
    product(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, C, ldc, false);
}

void gemm_cpu_overwrite(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                        int ldb, float *C, int ldc)
{
    init_cpu();
    if (M <= 0 || N <= 0) return;
    if (K <= 0) {
        for (int i = 0; i < M; ++i) std::fill(C + (size_t)i * ldc, C + (size_t)i * ldc + N, 0.f);
        return;
    }
    product(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, C, ldc, true);
}

void gemm_cpu_overwrite_finished(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C,
                                 int ldc, const gemm_finish &finish)
{
    if (K > 0) {
        init_cpu();
        if (M > 0 && N > 0) product(0, 0, M, N, K, 1, A, lda, B, ldb, C, ldc, true, &finish);
        return;
    }
    gemm_cpu_overwrite(0, 0, M, N, K, 1, A, lda, B, ldb, C, ldc);
    for (int i = 0; N > 0 && i < M; ++i) finish.apply(finish.context, i, C + (size_t)i * ldc, N);
}

void gemm_nn_custom_bin_mean_transposed(int M, int N, int K, const unsigned char *A, int lda,
                                        const unsigned char *B, int ldb, float *C, int ldc, const float *mean_arr)
{
    if (cpu_allows(CPU_POPCNT)) bin_mean_rows_popcnt(M, N, K, A, lda, B, ldb, C, ldc, mean_arr);
    else bin_mean_rows(M, N, K, A, lda, B, ldb, C, ldc, mean_arr);
}
