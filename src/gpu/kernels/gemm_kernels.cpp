// The row-major product of gemm_cpu on the device. The library works column-major, and a row-major
// matrix read column-major is its transpose: C^T = op(B)^T · op(A)^T is asked for by swapping the
// operands (and M with N), which leaves C row-major without a copy.
#include "gpu/kernels/gemm_kernels.h"

#ifdef QUILLON_GPU
#include "gpu/quillon_cuda.h"

const char *cublas_status_name(int status)
{
    switch ((cublasStatus_t)status) {
#define NAME(s) \
    case s: return #s;
        NAME(CUBLAS_STATUS_SUCCESS)
        NAME(CUBLAS_STATUS_NOT_INITIALIZED)
        NAME(CUBLAS_STATUS_ALLOC_FAILED)
        NAME(CUBLAS_STATUS_INVALID_VALUE)
        NAME(CUBLAS_STATUS_EXECUTION_FAILED)
        NAME(CUBLAS_STATUS_INTERNAL_ERROR)
        NAME(CUBLAS_STATUS_NOT_SUPPORTED)
#undef NAME
    default: break;
    }
    return "unknown cuBLAS status";
}

void gemm_ongpu(int TA, int TB, int M, int N, int K, float ALPHA, float *A_gpu, int lda, float *B_gpu, int ldb,
                float BETA, float *C_gpu, int ldc)
{
    cublasHandle_t handle = blas_handle();
    // The handle keeps the stream it was given last; the layer's work may have switched streams since.
    CHECK_CUBLAS(cublasSetStream(handle, get_cuda_stream()));
    const cublasStatus_t status =
        cublasSgemm(handle, TB ? CUBLAS_OP_T : CUBLAS_OP_N, TA ? CUBLAS_OP_T : CUBLAS_OP_N, N, M, K, &ALPHA, B_gpu,
                    ldb, A_gpu, lda, &BETA, C_gpu, ldc);
    if (status != CUBLAS_STATUS_SUCCESS) {
        CHECK_CUBLAS(status);
        end_on_device_error("cuBLAS Error", cublas_status_name(status), "gemm_ongpu", __LINE__);
    }
}
#endif
