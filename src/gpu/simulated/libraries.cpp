// The simulated device's matrix-library handle with its product, and the random-number generator.
// The product and the generator's numbers are written by work on their stream: until that stream
// runs, the arrays hold what they held.
#include "gpu/simulated/sim_internal.h"

#include <cublas_v2.h>
#include <curand.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>

namespace {

struct blas_rec {
    int device;  // the device current when the handle was made, which it stays bound to
    cudaStream_t stream = nullptr;
};

struct generator_rec {
    uint64_t seed = 0;
    uint64_t offset = 0;  // numbers handed out so far
    cudaStream_t stream = nullptr;
};

// A comparison of this file's own, so the container's code stays inside the library.
struct address_order {
    bool operator()(const void *a, const void *b) const { return a < b; }
};

std::mutex handles_mutex;
std::set<void *, address_order> &live_handles()
{
    static std::set<void *, address_order> s;
    return s;
}

bool live(void *h)
{
    std::lock_guard<std::mutex> hold(handles_mutex);
    return h && live_handles().count(h);
}

void add(void *h)
{
    std::lock_guard<std::mutex> hold(handles_mutex);
    live_handles().insert(h);
}

bool remove(void *h)
{
    std::lock_guard<std::mutex> hold(handles_mutex);
    return live_handles().erase(h) > 0;
}

// Says why a product is refused before the library's status check sees the status.
cublasStatus_t refuse(cublasStatus_t status, const char *what)
{
    fprintf(stderr, "simulated cuBLAS: cublasSgemm_v2: %s\n", what);
    return status;
}

// Bytes from the first element of a column-major rows x cols matrix with leading dimension ld to
// the end of its last one.
size_t matrix_bytes(int rows, int cols, int ld) { return ((size_t)ld * (cols - 1) + rows) * sizeof(float); }

uint64_t mix(uint64_t z)
{
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

extern "C" {

cublasStatus_t cublasCreate_v2(cublasHandle_t *handle)
{
    auto *h = new blas_rec{quillon_sim::current_device()};
    add(h);
    *handle = (cublasHandle_t)h;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle)
{
    if (!remove(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    delete (blas_rec *)handle;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream)
{
    if (!live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    ((blas_rec *)handle)->stream = stream;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t *stream)
{
    if (!live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    *stream = ((blas_rec *)handle)->stream;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const float *alpha, const float *A, int lda, const float *B, int ldb,
                              const float *beta, float *C, int ldc)
{
    static const char caller[] = "cublasSgemm_v2";
    if (!live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    const blas_rec &h = *(const blas_rec *)handle;
    if (h.device != quillon_sim::current_device())
        return refuse(CUBLAS_STATUS_EXECUTION_FAILED, "the handle belongs to another device than the current one");
    for (cublasOperation_t op : {transa, transb})
        if (op != CUBLAS_OP_N && op != CUBLAS_OP_T && op != CUBLAS_OP_C)
            return refuse(CUBLAS_STATUS_INVALID_VALUE, "an operation other than N, T or C");
    if (m < 0 || n < 0 || k < 0) return refuse(CUBLAS_STATUS_INVALID_VALUE, "a negative dimension");
    // Stored shapes: op(A) is m x k, op(B) k x n; a transposed operand is stored the other way round.
    const bool ta = transa != CUBLAS_OP_N, tb = transb != CUBLAS_OP_N;
    const int a_rows = ta ? k : m, a_cols = ta ? m : k;
    const int b_rows = tb ? n : k, b_cols = tb ? k : n;
    if (lda < std::max(1, a_rows) || ldb < std::max(1, b_rows) || ldc < std::max(1, m))
        return refuse(CUBLAS_STATUS_INVALID_VALUE, "a leading dimension shorter than its matrix's rows");
    if (!alpha || !beta) return refuse(CUBLAS_STATUS_INVALID_VALUE, "alpha or beta is null");
    if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
    using quillon_sim::memory_kind;
    quillon_sim::require_range(C, matrix_bytes(m, n, ldc), memory_kind::device, caller);
    if (k > 0) {
        quillon_sim::require_range(A, matrix_bytes(a_rows, a_cols, lda), memory_kind::device, caller);
        quillon_sim::require_range(B, matrix_bytes(b_rows, b_cols, ldb), memory_kind::device, caller);
    }
    const float a = *alpha, b = *beta;
    quillon_sim::enqueue(
        h.stream,
        [=] {
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < m; ++i) {
                    float sum = 0;
                    for (int p = 0; p < k; ++p)
                        sum += (ta ? A[p + (size_t)i * lda] : A[i + (size_t)p * lda]) *
                               (tb ? B[j + (size_t)p * ldb] : B[p + (size_t)j * ldb]);
                    float &c = C[i + (size_t)j * ldc];
                    // With beta 0 the library never reads C: what it held, NaN included, is gone.
                    c = b == 0 ? a * sum : a * sum + b * c;
                }
        },
        caller);
    return CUBLAS_STATUS_SUCCESS;
}

curandStatus_t curandCreateGenerator(curandGenerator_t *generator, curandRngType_t type)
{
    if (type != CURAND_RNG_PSEUDO_DEFAULT && type != CURAND_RNG_PSEUDO_XORWOW) return CURAND_STATUS_TYPE_ERROR;
    auto *g = new generator_rec;
    add(g);
    *generator = (curandGenerator_t)g;
    return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandDestroyGenerator(curandGenerator_t generator)
{
    if (!remove(generator)) return CURAND_STATUS_NOT_INITIALIZED;
    delete (generator_rec *)generator;
    return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t generator, unsigned long long seed)
{
    if (!live(generator)) return CURAND_STATUS_NOT_INITIALIZED;
    auto *g = (generator_rec *)generator;
    g->seed = seed;
    g->offset = 0;
    return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandSetStream(curandGenerator_t generator, cudaStream_t stream)
{
    if (!live(generator)) return CURAND_STATUS_NOT_INITIALIZED;
    ((generator_rec *)generator)->stream = stream;
    return CURAND_STATUS_SUCCESS;
}

// Uniform in (0, 1]: the position in the generator's sequence is taken now, the numbers are written
// when the generator's stream reaches them.
curandStatus_t curandGenerateUniform(curandGenerator_t generator, float *output, size_t n)
{
    if (!live(generator)) return CURAND_STATUS_NOT_INITIALIZED;
    auto *g = (generator_rec *)generator;
    if (n == 0) return CURAND_STATUS_SUCCESS;
    quillon_sim::require_range(output, n * sizeof(float), quillon_sim::memory_kind::device, "curandGenerateUniform");
    const uint64_t seed = g->seed, offset = g->offset;
    g->offset += n;
    quillon_sim::enqueue(
        g->stream,
        [=] {
            for (size_t i = 0; i < n; ++i) {
                const uint64_t bits = mix(seed * 0x100000001b3ull ^ mix(offset + i)) >> 40;  // 24 bits
                output[i] = (float)(bits + 1) / 16777216.f;
            }
        },
        "curandGenerateUniform");
    return CURAND_STATUS_SUCCESS;
}

}  // extern "C"
