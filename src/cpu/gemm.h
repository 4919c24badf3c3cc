// Single-precision matrix product C = ALPHA·op(A)·op(B) + BETA·C on row-major matrices with explicit
// leading dimensions, its processor-dependent fast paths (chosen through cpu/cpu_features.h), and
// the bit-packed (XNOR) product.
#pragma once
#include "cpu/cpu_features.h"
#include "quillon.h"

#include <cstdint>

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

// Bit-packed product: A holds M rows and B holds N rows of K sign bits (value > 0 ↦ 1, bit k of byte k/8),
// with row strides lda and ldb in bits (multiples of 8, covering K rounded up to 256 bits, padding bits 0).
// C[i·ldc + j] = (2·equal_bits − K) · mean_arr[i].
void gemm_nn_custom_bin_mean_transposed(int M, int N, int K, const unsigned char *A, int lda,
                                        const unsigned char *B, int ldb, float *C, int ldc, const float *mean_arr);
