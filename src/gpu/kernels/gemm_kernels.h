// The matrix product on the device, through the matrix library. Same arguments as gemm_cpu
// (row-major, TA/TB = 1 when the stored matrix is the transpose), with device pointers.
#pragma once

#ifdef QUILLON_GPU
// C = ALPHA · op(A) · op(B) + BETA · C on the current stream. Unlike gemm_cpu, BETA = 0 does not read
// C. A failed product ends the process: every later pass would read its garbage.
void gemm_ongpu(int TA, int TB, int M, int N, int K, float ALPHA, float *A_gpu, int lda, float *B_gpu, int ldb,
                float BETA, float *C_gpu, int ldc);
// The name of a matrix-library status ("CUBLAS_STATUS_INVALID_VALUE").
const char *cublas_status_name(int status);
#endif
