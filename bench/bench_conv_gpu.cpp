// The device convolution on the shapes of the CPU convolution benchmark: the layer's forward pass
// and its forward + backward + update, each timed against the bare library calls of the same
// shape in the same iterations (interleaved, device events), in single and half precision.
// Counters: TFLOP/s of the layer pass and bare_ratio = bare time / layer time (1 means no
// overhead around the library). Needs a device; without one it reports that and times nothing.
#include "gpu/kernels/convolutional_kernels.h"
#include "layers/convolutional_layer.h"
#include "gpu/cudnn_choice.h"
#include "core/layer.h"
#include "gpu/quillon_cuda.h"
#include "base/utils.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Square input of side hw with c channels, and n filters of size x size at the given stride, split
// into groups.
struct Shape {
    int hw, c, n, size, stride, groups;
};

// The shapes of bench_convolutional.cpp.
const Shape shapes[] = {
    {416, 16, 32, 3, 2, 1}, {208, 32, 64, 3, 1, 1}, {52, 128, 256, 3, 1, 1}, {26, 256, 512, 3, 1, 1},
    {26, 256, 512, 3, 2, 1}, {52, 256, 128, 1, 1, 1}, {26, 512, 256, 1, 1, 1}, {104, 64, 64, 3, 1, 32},
};
// Every case runs a batch of four images.
constexpr int batch = 4;

// Holds one layer with its device twins, device buffers for input, input gradient and workspace,
// the half-precision buffers the layer grows through pointers handed out by state(), and the
// timing events.
struct device_run {
    layer l;
    float *input = nullptr, *prev_delta = nullptr, *workspace = nullptr;
    float *input16 = nullptr, *output16 = nullptr;
    size_t input16_size = 0, output16_size = 0;
    int iteration = 1000000;
    // iteration and seen are handed to the network by address in state(), so they outlive each
    // returned copy.
    uint64_t seen = 0;
    cudaEvent_t start, stop;

    device_run(const Shape &s, int train)
    {
        l = make_convolutional_layer(batch, 1, s.hw, s.hw, s.c, s.n, s.groups, s.size, s.stride, s.stride, 1,
                                     s.size / 2, LEAKY, 0, 0, 0, 0, 0, 1, 0, nullptr, 0, 0, train);
        make_device_twins(l);
        input = cuda_make_array(nullptr, (size_t)batch * l.inputs);
        prev_delta = cuda_make_array(nullptr, (size_t)batch * l.inputs);
        // The +1 keeps the allocation non-empty when the layer needs no workspace; the division
        // rounds bytes down to floats.
        workspace = cuda_make_array(nullptr, l.workspace_size / sizeof(float) + 1);
        cuda_random(input, (size_t)batch * l.inputs);
        CHECK_CUDA(cudaEventCreate(&start));
        CHECK_CUDA(cudaEventCreate(&stop));
    }
    // Frees only the buffers that were allocated, the half buffers included, then the events and
    // the layer.
    ~device_run()
    {
        for (float *p : {input, prev_delta, workspace, input16, output16})
            if (p) cuda_free(p);
        cudaEventDestroy(start);
        cudaEventDestroy(stop);
        free_layer(l);
    }
    // Rebuilt on each call; the pointers into this object let the layer's changes to the half
    // buffers, their sizes and the counters outlast the returned copy.
    network_state state(int train, bool half)
    {
        network_state s = {};
        s.input = input;
        s.delta = train ? prev_delta : nullptr;
        s.workspace = workspace;
        s.train = train;
        s.index = 1;
        s.net.cudnn_half = half;
        // Half-precision training uses a loss scale of 128, the same value handed to the update in
        // the layer pass.
        s.net.loss_scale = half && train ? 128 : 1;
        s.net.cur_iteration = &iteration;
        s.net.seen = &seen;
        s.net.batch = batch;
        s.net.subdivisions = 1;
        s.net.input16_gpu = &input16;
        s.net.output16_gpu = &output16;
        s.net.max_input16_size = &input16_size;
        s.net.max_output16_size = &output16_size;
        return s;
    }
    template <typename F> double time_ms(F f)
    {
        // Both events go on the layer's stream, so the elapsed time covers the work f queues
        // between them; waiting on stop makes the time readable.
        CHECK_CUDA(cudaEventRecord(start, get_cuda_stream()));
        f();
        CHECK_CUDA(cudaEventRecord(stop, get_cuda_stream()));
        CHECK_CUDA(cudaEventSynchronize(stop));
        float ms = 0;
        CHECK_CUDA(cudaEventElapsedTime(&ms, start, stop));
        return ms;
    }
    // The library calls alone, on the descriptors and algorithms the layer chose.
    void bare(bool train, bool half)
    {
        // Reuses the layer's descriptors and algorithm choices, so any gap to the layer pass is
        // work the layer does around the library.
        const layer_cudnn &d = *l.cudnn;
        const float one = 1, zero = 0;
        cudnnHandle_t h = cudnn_handle();
        float *in = half ? input16 : input, *out = half ? output16 : l.output_gpu;
        float *w = half ? l.weights_gpu16 : l.weights_gpu;
        // With alpha 1 and beta 0, the output is overwritten.
        CHECK_CUDNN(cudnnConvolutionForward(
            h, &one, half ? d.input_desc16 : d.input_desc, in, half ? d.filter_desc16 : d.filter_desc, w,
            half ? d.conv_desc16 : d.conv_desc, (cudnnConvolutionFwdAlgo_t)(half ? d.fwd_algo16 : d.fwd_algo),
            workspace, l.workspace_size, &zero, half ? d.output_desc16 : d.output_desc, out));
        if (!train) return;
        // The output buffer serves as the output gradient, and beta 1 adds the filter gradient
        // onto the weight updates.
        CHECK_CUDNN(cudnnConvolutionBackwardFilter(
            h, &one, half ? d.input_desc16 : d.input_desc, in, half ? d.output_grad_desc16 : d.output_grad_desc, out,
            half ? d.conv_desc16 : d.conv_desc,
            (cudnnConvolutionBwdFilterAlgo_t)(half ? d.bwd_filter_algo16 : d.bwd_filter_algo), workspace,
            l.workspace_size, &one, half ? d.filter_grad_desc16 : d.filter_grad_desc,
            half ? l.weight_updates_gpu16 : l.weight_updates_gpu));
        CHECK_CUDNN(cudnnConvolutionBackwardData(
            h, &one, half ? d.filter_desc16 : d.filter_desc, w, half ? d.output_grad_desc16 : d.output_grad_desc, out,
            half ? d.conv_desc16 : d.conv_desc,
            (cudnnConvolutionBwdDataAlgo_t)(half ? d.bwd_data_algo16 : d.bwd_data_algo), workspace, l.workspace_size,
            half ? &zero : &one, half ? d.input_grad_desc16 : d.input_grad_desc, half ? input16 : prev_delta));
    }
};

// range(0): shape, range(1): 1 for forward + backward + update, range(2): 1 for half precision.
void BM_conv_gpu(benchmark::State &state)
{
    // Cases are skipped with an error, not failed, when no device is usable.
    if (!cuda_device_usable()) {
        state.SkipWithError("no usable CUDA device");
        return;
    }
    const Shape &s = shapes[state.range(0)];
    const int train = (int)state.range(1);
    const bool half = state.range(2) != 0;
    device_run run(s, train);
    // A half case is skipped when the layer would not take the half path for this shape, so its
    // numbers never show single-precision work.
    if (half && !runs_half_precision(run.l, run.state(train, half))) {
        state.SkipWithError("the layer does not take the half-precision path");
        return;
    }
    auto layer_pass = [&] {
        forward_convolutional_layer_gpu(run.l, run.state(train, half));
        if (!train) return;
        backward_convolutional_layer_gpu(run.l, run.state(train, half));
        update_convolution_gpu(run.l, batch, .001f, .9f, .0005f, half ? 128 : 1);
    };
    // bare() reads input16 and output16, so this untimed pass must come before the loop.
    layer_pass();  // grows the half buffers and warms the algorithms
    double layer_ms = 0, bare_ms = 0;
    // Each iteration times the layer pass and then the bare calls, back to back on the same data.
    for (auto _ : state) {
        const double ms = run.time_ms(layer_pass);
        layer_ms += ms;
        bare_ms += run.time_ms([&] { run.bare(train, half); });
        // Manual time reports only the layer pass; the bare time feeds bare_ratio alone.
        state.SetIterationTime(ms / 1000);
    }
    // A forward product costs 2 operations per weight, per output pixel, per image; training adds
    // the weight and input gradients, hence 3. For 52x52x128 -> 256 at 3x3, if nweights is
    // 256·128·9 = 294,912, the forward pass is 2·294,912·2,704·4 ≈ 6.38 GFLOP.
    const double flops = 2.0 * run.l.nweights * run.l.out_h * run.l.out_w * batch * (train ? 3 : 1);
    // The total operations over all iterations, divided by the summed layer time in seconds.
    state.counters["TFLOP/s"] = benchmark::Counter(flops / 1e12 * state.iterations() / (layer_ms / 1000));
    // For example, 0.8 means the library calls alone take 80% of the layer pass.
    state.counters["bare_ratio"] = bare_ms / layer_ms;
}

// 8 shapes × forward or training × single or half gives 32 cases, each as {shape, train, half}.
void all_cases(benchmark::internal::Benchmark *b)
{
    for (int i = 0; i < (int)(sizeof shapes / sizeof shapes[0]); ++i)
        for (int train : {0, 1})
            for (int half : {0, 1}) b->Args({i, train, half});
}

// Manual time makes the reported time the device-event time of the layer pass rather than the host
// clock.
BENCHMARK(BM_conv_gpu)->Apply(all_cases)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Lowers the library's verbosity so its messages stay out of the report.
    set_verbosity(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
