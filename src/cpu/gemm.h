// Single-precision matrix product C = ALPHA·op(A)·op(B) + BETA·C on row-major matrices with explicit
// leading dimensions, its processor-dependent fast paths, the processor-feature flags that select
// them, and the bit-packed (XNOR) product.
#pragma once
#include "quillon.h"

#include <cstdint>

// Processor features, detected once on first use; the first detection prints its message. Fast
// paths ask cpu_allows below, which also honours the selected path.
int is_avx();
int is_fma_avx2();
// AVX-512F with the wide register state enabled by the operating system (no message).
int is_avx512();

// TA/TB = 1: the stored matrix is the transpose (A stored K × M, B stored N × K).
void gemm(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
          float BETA, float *C, int ldc);
void gemm_cpu(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
              float BETA, float *C, int ldc);
// C = ALPHA·op(A)·op(B) whatever C held: the product is stored, not added, so C need not be cleared
// first (and a NaN there does not survive, unlike BETA = 0 above).
void gemm_cpu_overwrite(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                        int ldb, float *C, int ldc);

// Finishing of a product's rows while they are in cache: apply(context, row, c, cols) is called on
// every stretch of cols finished values of row `row` (counted from the first row of the product),
// as soon as the stretch holds its full sum: on the vector paths once per register tile, still in
// the first-level cache. Each value is finished once; the stretches of a row may come in any order.
struct gemm_finish {
    void (*apply)(const void *context, int row, float *c, int cols);
    const void *context;
};
// C = A·B stored (as gemm_cpu_overwrite with ALPHA 1, neither transposed), then finished.
void gemm_cpu_overwrite_finished(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C,
                                 int ldc, const gemm_finish &finish);

// Plain row kernels: C += ALPHA·op(A)·op(B) for the M rows of C. They define the result.
void gemm_nn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc);
void gemm_nt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc);
void gemm_tn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc);
void gemm_tt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc);

// The first 64-byte boundary at or after p.
inline float *gemm_align64(void *p)
{
    return (float *)(((uintptr_t)p + 63) & ~(uintptr_t)63);
}

// Packing space for the vector paths, one per thread: room for the largest block of any path, taken
// on the thread's first product and kept for its life. The pool's workers take theirs as they start,
// so a forward pass allocates nothing whichever thread a part lands on.
constexpr size_t gemm_pack_floats = (size_t)384 * 4096;
float *gemm_pack_buffer();

// Cache-blocked products over packed panels: C += ALPHA·op(A)·op(B), or C = ALPHA·op(A)·op(B) with
// overwrite set (K > 0). Callers check the processor.
// finish (or null) is applied to every tile of C once it holds its full sum, rows counted from row0.
void gemm_fast_avx2(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                    int ldb, float *C, int ldc, bool overwrite = false, const gemm_finish *finish = nullptr,
                    int row0 = 0);
void gemm_fast_avx512(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                      int ldb, float *C, int ldc, bool overwrite = false, const gemm_finish *finish = nullptr,
                      int row0 = 0);
// The untransposed FMA/AVX2 product.
void gemm_nn_fast(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                  int ldc);

// Which path gemm_cpu takes. AUTO picks the widest the processor has; the others exist so tests and
// benchmarks can compare the paths on one machine.
enum GEMM_PATH { GEMM_PATH_AUTO = 0, GEMM_PATH_PLAIN = 1, GEMM_PATH_AVX2 = 2, GEMM_PATH_AVX512 = 3 };
int gemm_path_available(GEMM_PATH path);
// Returns the previous selection; an unavailable path falls back to AUTO.
GEMM_PATH gemm_select_path(GEMM_PATH path);
// The path AUTO resolves to on this processor.
GEMM_PATH gemm_auto_path();
// The path in use now: the selection, or what AUTO resolves to. Every vector kernel follows it.
// The selection starts as QUILLON_CPU=plain|avx2|avx512 says (read once, at the first question;
// a path the processor lacks gives the widest one below it), AUTO when unset.
GEMM_PATH gemm_active_path();

// The one question every fast path asks: may it use this processor feature? Only when the
// processor has it and the selected path allows it: AUTO allows all, PLAIN none, AVX2 all but
// AVX-512.
enum CPU_FEATURE { CPU_AVX, CPU_FMA_AVX2, CPU_AVX512 };
int cpu_allows(CPU_FEATURE feature);
// The path a QUILLON_CPU word names, lowered to what the processor has; 0 for another word.
int cpu_path_from_text(const char *text, GEMM_PATH *path);

// Bit-packed product: A holds M rows and B holds N rows of K sign bits (value > 0 ↦ 1, bit k of byte k/8),
// with row strides lda and ldb in bits (multiples of 8, covering K rounded up to 256 bits, padding bits 0).
// C[i·ldc + j] = (2·equal_bits − K) · mean_arr[i].
void gemm_nn_custom_bin_mean_transposed(int M, int N, int K, const unsigned char *A, int lda,
                                        const unsigned char *B, int ldb, float *C, int ldc, const float *mean_arr);
