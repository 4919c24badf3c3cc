// Sums of device arrays across processes in the GPU build: with NCCL (a GPU build with MPI where the
// toolkit carries it) the arrays are packed into a few device buffers on the work stream and summed
// there; without it the build has no device sums and gradients travel through the host.
#include "core/device.h"

#ifdef QUILLON_GPU
#include "base/buckets.h"
#include "base/utils.h"
#include "gpu/quillon_cuda.h"

#ifdef QUILLON_NCCL
#include <nccl.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

ncclComm_t communicator = nullptr;
float *bucket_buffer = nullptr;  // device buffer of bucket_capacity values
size_t bucket_capacity = 0;

void check_nccl(ncclResult_t status, const char *what)
{
    if (status != ncclSuccess) fatal_message(stderr, 1, "%s: %s\n", what, ncclGetErrorString(status));
}

}  // namespace

size_t device_sum_id_size() { return sizeof(ncclUniqueId); }

void device_sum_make_id(void *id) { check_nccl(ncclGetUniqueId((ncclUniqueId *)id), "ncclGetUniqueId"); }

void device_sum_join(const void *id, int rank, int ranks)
{
    ncclUniqueId unique;
    memcpy(&unique, id, sizeof unique);
    check_nccl(ncclCommInitRank(&communicator, ranks, unique, rank), "ncclCommInitRank");
}

void device_sum_arrays(float *const *arrays, const size_t *counts, size_t n, size_t capacity)
{
    if (!communicator) quillon_error("device sums used before joining them");
    const cudaStream_t stream = get_cuda_stream();
    const std::vector<bucket> buckets = plan_buckets(std::vector<size_t>(counts, counts + n), capacity);
    size_t largest = 0;
    for (const bucket &b : buckets) largest = std::max(largest, b.count);
    if (largest > bucket_capacity) {
        if (bucket_buffer) cuda_free(bucket_buffer);
        bucket_buffer = cuda_make_array(nullptr, largest);
        bucket_capacity = largest;
    }
    // One stream orders the packing, the sum and the unpacking; only the last waits for the host.
    for (const bucket &b : buckets) {
        for (const bucket_piece &p : b.pieces)
            CHECK_CUDA(cudaMemcpyAsync(bucket_buffer + p.at, arrays[p.array] + p.offset, p.count * sizeof(float),
                                       cudaMemcpyDeviceToDevice, stream));
        check_nccl(ncclAllReduce(bucket_buffer, bucket_buffer, b.count, ncclFloat, ncclSum, communicator, stream),
                   "ncclAllReduce");
        for (const bucket_piece &p : b.pieces)
            CHECK_CUDA(cudaMemcpyAsync(arrays[p.array] + p.offset, bucket_buffer + p.at, p.count * sizeof(float),
                                       cudaMemcpyDeviceToDevice, stream));
    }
    CHECK_CUDA(cudaStreamSynchronize(stream));
}

void device_sum_leave()
{
    if (communicator) ncclCommDestroy(communicator);
    communicator = nullptr;
    if (bucket_buffer) cuda_free(bucket_buffer);
    bucket_buffer = nullptr;
    bucket_capacity = 0;
}

#else

size_t device_sum_id_size() { return 0; }
void device_sum_make_id(void *) { quillon_error("This build has no device sums across processes"); }
void device_sum_join(const void *, int, int) { quillon_error("This build has no device sums across processes"); }
void device_sum_arrays(float *const *, const size_t *, size_t, size_t)
{
    quillon_error("This build has no device sums across processes");
}
void device_sum_leave() {}

#endif
#endif
