// The bit-packed product's rows with the population-count instruction: the plain loop of
// cpu/gemm_bit_rows.h compiled for it, so the counts are the same.
#include "cpu/gemm_bit_rows.h"
#include "cpu/x86/fast_paths.h"

__attribute__((target("popcnt"))) void bin_mean_rows_popcnt(int M, int N, int K, const unsigned char *A, int lda,
                                                            const unsigned char *B, int ldb, float *C, int ldc,
                                                            const float *mean_arr)
{
    bin_mean_rows(M, N, K, A, lda, B, ldb, C, ldc, mean_arr);
}
