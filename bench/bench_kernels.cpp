// Device kernels against the CPU routines they mirror, on the same sizes in the same run: the leaky
// activation and axpy (memory-bound), the unfolding of a 3 × 3 convolution input and 2 × 2 max
// pooling of a 64-channel 208 × 208 map. Each device iteration waits for its kernel. Without a
// device (or in a build without one) the device benchmarks skip with a message.
#include "cpu/activation_functions.h"
#include "cpu/image_to_column.h"
#include "layers/maxpool_layer.h"
#include "cpu/vector_primitives.h"

#ifdef QUILLON_GPU
#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/im2col_kernels.h"
#include "gpu/kernels/maxpool_layer_kernels.h"
#include "gpu/quillon_cuda.h"
#endif

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// 2^24 = 16,777,216 floats, 64 MiB per array, which is far larger than the caches, so these loops
// measure memory bandwidth.
constexpr int kValues = 1 << 24;
// The feature-map shape shared by the im2col and max-pooling benchmarks, CPU and device alike.
constexpr int C = 64, H = 208, W = 208;

std::vector<float> random_values(size_t n)
{
    std::mt19937 rng(3);
    // Values in [−1, 1) give the leaky activation both signs to handle.
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}

void BM_leaky_cpu(benchmark::State &state)
{
    std::vector<float> x = random_values(kValues);
    for (auto _ : state) activate_array(x.data(), kValues, LEAKY);
    // 8 bytes per element: each float is read once and written once, in place.
    state.SetBytesProcessed(state.iterations() * kValues * 8);
}
BENCHMARK(BM_leaky_cpu)->Unit(benchmark::kMillisecond);

void BM_axpy_cpu(benchmark::State &state)
{
    std::vector<float> x = random_values(kValues), y = random_values(kValues);
    for (auto _ : state) axpy_cpu(kValues, .5f, x.data(), 1, y.data(), 1);
    // 12 bytes per element: x and y are read and y is written.
    state.SetBytesProcessed(state.iterations() * kValues * 12);
}
BENCHMARK(BM_axpy_cpu)->Unit(benchmark::kMillisecond);

void BM_im2col_cpu(benchmark::State &state)
{
    // With size 3, stride 1 and padding 1 the output stays 208 × 208, so col holds C · 9 rows of H
    // · W columns: 64 · 9 · 43,264 = 24,920,064 floats.
    std::vector<float> im = random_values((size_t)C * H * W), col((size_t)C * 9 * H * W);
    for (auto _ : state) im2col_cpu(im.data(), C, H, W, 3, 1, 1, col.data());
}
BENCHMARK(BM_im2col_cpu)->Unit(benchmark::kMillisecond);

void BM_maxpool_cpu(benchmark::State &state)
{
    // A 2 × 2 window with stride 2 halves both sides to 104 × 104, so the output holds a quarter
    // of the input's values.
    std::vector<float> in = random_values((size_t)C * H * W), out((size_t)C * H * W / 4);
    std::vector<int> indexes(out.size());
    for (auto _ : state)
        forward_maxpool_plain(in.data(), out.data(), indexes.data(), 2, W, H, W / 2, H / 2, C, 0, 2, 2, 1);
}
BENCHMARK(BM_maxpool_cpu)->Unit(benchmark::kMillisecond);

#ifdef QUILLON_GPU

// Device copies of host arrays, released at the end of the benchmark.
struct device_arrays {
    // Owns every pointer that add returns. add copies the host vector to the device, and the
    // destructor frees every array when the benchmark function returns.
    std::vector<float *> p;
    float *add(const std::vector<float> &v) { return p.emplace_back(cuda_make_array((float *)v.data(), v.size())); }
    ~device_arrays()
    {
        for (float *x : p) cuda_free(x);
    }
};

// Kernel launches return before the kernel finishes. Waiting on the stream in each iteration makes
// the measured time include the kernel's work, not just its launch.
template <typename Launch> void run_on_device(benchmark::State &state, Launch launch)
{
    for (auto _ : state) {
        launch();
        CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
    }
}

// Expands in place at the top of a benchmark, so the skip and the return happen before any device
// memory is taken.
#define NEED_DEVICE(state)                                   \
    if (!cuda_device_usable()) {                             \
        state.SkipWithError("no usable CUDA device");        \
        return;                                              \
    }

void BM_leaky_gpu(benchmark::State &state)
{
    NEED_DEVICE(state);
    device_arrays d;
    float *x = d.add(random_values(kValues));
    run_on_device(state, [&] { activate_array_ongpu(x, kValues, LEAKY); });
    state.SetBytesProcessed(state.iterations() * kValues * 8);
}
BENCHMARK(BM_leaky_gpu)->Unit(benchmark::kMillisecond);

void BM_axpy_gpu(benchmark::State &state)
{
    NEED_DEVICE(state);
    device_arrays d;
    float *x = d.add(random_values(kValues)), *y = d.add(random_values(kValues));
    run_on_device(state, [&] { axpy_ongpu(kValues, .5f, x, 1, y, 1); });
    state.SetBytesProcessed(state.iterations() * kValues * 12);
}
BENCHMARK(BM_axpy_gpu)->Unit(benchmark::kMillisecond);

void BM_im2col_gpu(benchmark::State &state)
{
    NEED_DEVICE(state);
    device_arrays d;
    float *im = d.add(random_values((size_t)C * H * W)), *col = d.add(std::vector<float>((size_t)C * 9 * H * W));
    run_on_device(state, [&] { im2col_ongpu(im, C, H, W, 3, 1, 1, col); });
}
BENCHMARK(BM_im2col_gpu)->Unit(benchmark::kMillisecond);

void BM_maxpool_gpu(benchmark::State &state)
{
    NEED_DEVICE(state);
    device_arrays d;
    layer l = {};
    // Builds by hand a layer that matches the CPU call: a 2 × 2 window, stride 2 in both
    // directions, batch 1, and a 104 × 104 × 64 output.
    l.w = W, l.h = H, l.c = l.out_c = C, l.size = 2, l.stride = l.stride_x = l.stride_y = 2, l.batch = 1;
    l.out_w = W / 2, l.out_h = H / 2;
    float *in = d.add(random_values((size_t)C * H * W));
    l.output_gpu = d.add(std::vector<float>((size_t)C * H * W / 4));
    // The index array is allocated outside device_arrays, so it is freed on its own below.
    l.indexes_gpu = cuda_make_int_array((size_t)C * H * W / 4);
    // Only the input is set. Every other field of the state stays zeroed.
    network_state s = {};
    s.input = in;
    run_on_device(state, [&] { forward_maxpool_layer_gpu(l, s); });
    cuda_free(l.indexes_gpu);
}
BENCHMARK(BM_maxpool_gpu)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
