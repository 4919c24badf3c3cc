// The simulated device's matrix-library handle and random-number generator. The generator's
// numbers are written by work on its stream: until that stream runs, the array holds what it held.
#include "gpu/simulated/sim_internal.h"

#include <cublas_v2.h>
#include <curand.h>

#include <cstdint>
#include <mutex>
#include <set>

namespace {

struct blas_rec {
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
    auto *h = new blas_rec;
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
