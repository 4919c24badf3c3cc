// What the device passes of the heads share. Compiled in every build; used only in the GPU build.
#include "gpu/kernels/head_kernels.h"

#ifdef QUILLON_GPU
#include "gpu/quillon_cuda.h"

head_host_copies::head_host_copies(const network_state &s, float *device_values, size_t n, size_t truth_values)
    : state(s)
{
    state.input = nullptr;
    state.truth = nullptr;
    if (device_values && n) {
        input.resize(n);
        cuda_pull_array(device_values, input.data(), n);
        state.input = input.data();
    }
    if (s.truth && truth_values) {
        truth.resize(truth_values);
        cuda_pull_array(s.truth, truth.data(), truth_values);
        state.truth = truth.data();
    }
}

bool stream_records_graph()
{
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    CHECK_CUDA(cudaStreamIsCapturing(get_cuda_stream(), &capture));
    return capture != cudaStreamCaptureStatusNone;
}
#endif
