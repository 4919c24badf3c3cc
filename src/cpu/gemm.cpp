// The matrix product: processor-feature detection, the plain row kernels that define the result,
// the one place that chooses a fast path, and the bit-packed product of the XNOR convolution.
#include "cpu/gemm.h"
#include "base/utils.h"

#include "cpu/thread_pool.h"

#include <algorithm>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// -1 until detected. Concurrent first calls may both detect and print; they agree.
int avx_flag = -1;
int fma_avx2_flag = -1;
int avx512_flag = -1;

void cpuid(unsigned leaf, unsigned subleaf, unsigned regs[4])
{
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    if (__get_cpuid_max(0, nullptr) < leaf) return;
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

} // namespace

int is_avx()
{
    if (avx_flag < 0) {
        unsigned r[4];
        cpuid(1, 0, r);
        avx_flag = (r[2] >> 28) & 1;
        info_print(stdout, avx_flag ? " Used AVX \n" : " Not used AVX \n");
    }
    return avx_flag;
}

int is_fma_avx2()
{
    if (fma_avx2_flag < 0) {
        unsigned r1[4], r7[4];
        cpuid(1, 0, r1);
        cpuid(7, 0, r7);
        fma_avx2_flag = ((r1[2] >> 12) & 1) && ((r7[1] >> 5) & 1);
        info_print(stdout, fma_avx2_flag ? " Used FMA & AVX2 \n" : " Not used FMA & AVX2 \n");
    }
    return fma_avx2_flag;
}

int is_avx512()
{
    if (avx512_flag < 0) {
        unsigned r1[4], r7[4];
        cpuid(1, 0, r1);
        cpuid(7, 0, r7);
        int ok = ((r1[2] >> 27) & 1) && ((r1[2] >> 12) & 1) && ((r7[1] >> 16) & 1) && ((r7[1] >> 5) & 1);
        if (ok) {
            // The 512-bit path would fault where the operating system keeps the wide state disabled:
            // XMM, YMM, opmask and both halves of the ZMM registers must all be enabled.
            unsigned lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            ok = (lo & 0xE6) == 0xE6;
        }
        avx512_flag = ok;
    }
    return avx512_flag;
}

extern "C" QUILLON_API void init_cpu(void)
{
    is_avx();
    is_fma_avx2();
}

namespace {

// The widest available path not above the one asked for.
GEMM_PATH clamp_to_processor(GEMM_PATH path)
{
    if (path == GEMM_PATH_AVX512 && !is_avx512()) path = GEMM_PATH_AVX2;
    if (path == GEMM_PATH_AVX2 && !is_fma_avx2()) path = GEMM_PATH_PLAIN;
    return path;
}

// QUILLON_CPU=plain|avx2|avx512 forces a path from the start; unset, the widest one is used.
GEMM_PATH path_from_environment()
{
    const char *text = getenv("QUILLON_CPU");
    if (!text || !*text) return GEMM_PATH_AUTO;
    GEMM_PATH path;
    if (cpu_path_from_text(text, &path)) return path;
    fprintf(stderr, " QUILLON_CPU=%s is not plain, avx2 or avx512: the widest path is used \n", text);
    return GEMM_PATH_AUTO;
}

// The selection, read from the environment on first use.
GEMM_PATH &selected_path()
{
    static GEMM_PATH path = path_from_environment();
    return path;
}

} // namespace

int cpu_path_from_text(const char *text, GEMM_PATH *path)
{
    const struct {
        const char *name;
        GEMM_PATH path;
    } names[] = {{"plain", GEMM_PATH_PLAIN}, {"avx2", GEMM_PATH_AVX2}, {"avx512", GEMM_PATH_AVX512}};
    for (const auto &n : names)
        if (text && !strcmp(text, n.name)) {
            *path = clamp_to_processor(n.path);
            return 1;
        }
    return 0;
}

int cpu_allows(CPU_FEATURE feature)
{
    // The processor is asked first, so its messages come when they always did.
    const int has = feature == CPU_AVX ? is_avx() : feature == CPU_FMA_AVX2 ? is_fma_avx2() : is_avx512();
    if (!has) return 0;
    switch (selected_path()) {
    case GEMM_PATH_PLAIN: return 0;
    case GEMM_PATH_AVX2: return feature != CPU_AVX512;
    case GEMM_PATH_AUTO:
    case GEMM_PATH_AVX512: break;
    }
    return 1;
}

int gemm_path_available(GEMM_PATH path)
{
    init_cpu();
    switch (path) {
    case GEMM_PATH_AUTO:
    case GEMM_PATH_PLAIN: return 1;
    case GEMM_PATH_AVX2: return is_fma_avx2();
    case GEMM_PATH_AVX512: return is_avx512();
    }
    return 0;
}

GEMM_PATH gemm_select_path(GEMM_PATH path)
{
    const GEMM_PATH previous = selected_path();
    selected_path() = gemm_path_available(path) ? path : GEMM_PATH_AUTO;
    return previous;
}

GEMM_PATH gemm_auto_path()
{
    if (is_avx512()) return GEMM_PATH_AVX512;
    if (is_fma_avx2()) return GEMM_PATH_AVX2;
    return GEMM_PATH_PLAIN;
}

GEMM_PATH gemm_active_path()
{
    const GEMM_PATH path = selected_path();
    return path == GEMM_PATH_AUTO ? gemm_auto_path() : path;
}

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

namespace {

// Equal bits of two rows over whole 256-bit blocks; the bits past K are zero in both rows.
__attribute__((always_inline)) inline void bin_mean_rows(int M, int N, int K, const unsigned char *A, int lda,
                                                         const unsigned char *B, int ldb, float *C, int ldc,
                                                         const float *mean_arr)
{
    const int words = (K + 255) / 256 * 4;
    const int padding = K % 256 ? 256 - K % 256 : 0;
    for (int i = 0; i < M; ++i) {
        const unsigned char *a = A + (size_t)i * (lda / 8);
        for (int j = 0; j < N; ++j) {
            const unsigned char *b = B + (size_t)j * (ldb / 8);
            int count = 0;
            for (int w = 0; w < words; ++w) {
                uint64_t x, y;
                memcpy(&x, a + 8 * w, 8);
                memcpy(&y, b + 8 * w, 8);
                count += __builtin_popcountll(~(x ^ y));
            }
            count -= padding;
            C[(size_t)i * ldc + j] = (2 * count - K) * mean_arr[i];
        }
    }
}

__attribute__((target("popcnt"))) void bin_mean_rows_popcnt(int M, int N, int K, const unsigned char *A, int lda,
                                                            const unsigned char *B, int ldb, float *C, int ldc,
                                                            const float *mean_arr)
{
    bin_mean_rows(M, N, K, A, lda, B, ldb, C, ldc, mean_arr);
}

} // namespace

void gemm_nn_custom_bin_mean_transposed(int M, int N, int K, const unsigned char *A, int lda,
                                        const unsigned char *B, int ldb, float *C, int ldc, const float *mean_arr)
{
    if (__builtin_cpu_supports("popcnt")) bin_mean_rows_popcnt(M, N, K, A, lda, B, ldb, C, ldc, mean_arr);
    else bin_mean_rows(M, N, K, A, lda, B, ldb, C, ldc, mean_arr);
}
