// Convolution layers of the shapes a 416 x 416 detector runs: the layer's forward pass (and a
// training forward + backward) next to the bare matrix product of the same shape, so the cost
// of unfolding, normalisation and activation shows as the gap between the two GFLOP/s figures.
#include "layers/convolutional_layer.h"
#include "cpu/convolutional_layer_winograd.h"
#include "cpu/gemm.h"
#include "core/layer.h"
#include "base/utils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Shape {
    int hw, c, n, size, stride, groups;
};

const Shape shapes[] = {
    {416, 16, 32, 3, 2, 1},   // early strided 3x3
    {208, 32, 64, 3, 1, 1},   // 3x3
    {52, 128, 256, 3, 1, 1},  // 3x3, mid network
    {26, 256, 512, 3, 1, 1},  // 3x3, deep
    {26, 256, 512, 3, 2, 1},  // strided 3x3, deep
    {52, 256, 128, 1, 1, 1},  // 1x1
    {26, 512, 256, 1, 1, 1},  // 1x1
    {104, 64, 64, 3, 1, 32},  // grouped 3x3
};

layer make_bench_layer(const Shape &s, int train)
{
    // The constructor's table row would interleave with the benchmark report.
    fflush(stderr);
    FILE *keep = stderr;
    stderr = fopen("/dev/null", "w");
    layer l = make_convolutional_layer(1, 1, s.hw, s.hw, s.c, s.n, s.groups, s.size, s.stride, s.stride, 1,
                                       s.size / 2, LEAKY, 1, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, train);
    fclose(stderr);
    stderr = keep;
    for (int f = 0; f < s.n; ++f) l.rolling_variance[f] = 1;
    return l;
}

void release(layer &l)
{
    free_layer(l);
}

double layer_flops(const layer &l)
{
    return 2.0 * l.nweights * l.out_h * l.out_w;
}

void label(benchmark::State &state, const Shape &s)
{
    char text[96];
    snprintf(text, sizeof text, "%dx%dx%d -> %d %dx%d/%d g%d", s.hw, s.hw, s.c, s.n, s.size, s.size, s.stride,
             s.groups);
    state.SetLabel(text);
}

void BM_conv_forward(benchmark::State &state)
{
    const Shape &s = shapes[state.range(0)];
    layer l = make_bench_layer(s, 0);
    std::vector<float> input(l.inputs), workspace(l.workspace_size / sizeof(float) + 1);
    for (auto &v : input) v = random_uniform(-1, 1);
    network_state ns = {};
    ns.input = input.data();
    ns.workspace = workspace.data();
    for (auto _ : state) {
        forward_convolutional_layer(l, ns);
        benchmark::DoNotOptimize(l.output[0]);
    }
    state.counters["GFLOP/s"] = benchmark::Counter(layer_flops(l) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    label(state, s);
    release(l);
}

// The products alone, as the forward pass runs them: one per group and band of columns, each band's
// column matrix already in place.
void BM_conv_gemm_only(benchmark::State &state)
{
    const Shape &s = shapes[state.range(0)];
    layer l = make_bench_layer(s, 0);
    const int m = l.n / l.groups, k = l.size * l.size * l.c / l.groups, N = l.out_h * l.out_w;
    const int band = convolutional_band_columns(l);
    std::vector<float> columns((size_t)k * N);
    for (auto &v : columns) v = random_uniform(-1, 1);
    for (auto _ : state) {
        for (int j = 0; j < l.groups; ++j)
            for (int begin = 0; begin < N; begin += band) {
                const int width = std::min(band, N - begin);
                gemm_cpu_overwrite(0, 0, m, width, k, 1, l.weights + j * l.nweights / l.groups, k,
                                   columns.data() + (size_t)k * begin, width, l.output + (size_t)j * m * N + begin,
                                   N);
            }
        benchmark::DoNotOptimize(l.output[0]);
    }
    state.counters["GFLOP/s"] = benchmark::Counter(layer_flops(l) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    label(state, s);
    release(l);
}

// Training step of one layer: forward with batch statistics, backward with the input gradient.
// Three products per pass, so the rate counts three times the forward operations.
void BM_conv_train(benchmark::State &state)
{
    const Shape &s = shapes[state.range(0)];
    layer l = make_bench_layer(s, 1);
    std::vector<float> input((size_t)2 * l.inputs), input_delta(input.size()),
        workspace(l.workspace_size / sizeof(float) + 1);
    for (auto &v : input) v = random_uniform(-1, 1);
    network_state ns = {};
    ns.input = input.data();
    ns.workspace = workspace.data();
    ns.train = 1;
    for (auto _ : state) {
        forward_convolutional_layer(l, ns);
        for (int i = 0; i < l.outputs * l.batch; ++i) l.delta[i] = 0.01f;
        ns.delta = input_delta.data();
        backward_convolutional_layer(l, ns);
        ns.delta = nullptr;
        benchmark::DoNotOptimize(input_delta[0]);
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(3 * layer_flops(l) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    label(state, s);
    release(l);
}

// The 3 x 3 stride-1 layers of the benchmark detector (and smaller ones) on each route: the unfolded
// product, Winograd tiles of 2 and of 4, all finished alike (inference, leaky). The basis of the
// route choice: Winograd where it is faster than the unfolded product.
const Shape route_shapes[] = {
    {104, 32, 64, 3, 1, 1}, {52, 64, 128, 3, 1, 1},  {26, 128, 256, 3, 1, 1}, {26, 128, 128, 3, 1, 1},
    {26, 384, 256, 3, 1, 1}, {13, 256, 512, 3, 1, 1}, {26, 32, 32, 3, 1, 1},   {13, 32, 64, 3, 1, 1},
    {52, 16, 32, 3, 1, 1},  {13, 16, 16, 3, 1, 1},
};

void BM_conv_route(benchmark::State &state)
{
    const Shape &s = route_shapes[state.range(0)];
    const int route = (int)state.range(1);
    layer l = make_bench_layer(s, 0);
    const size_t need = std::max({l.workspace_size, winograd_workspace_size_tiles(2, l), winograd_workspace_size_tiles(4, l)});
    std::vector<float> input(l.inputs), workspace(need / sizeof(float) + 1);
    for (auto &v : input) v = random_uniform(-1, 1);
    network_state ns = {};
    ns.input = input.data();
    ns.workspace = workspace.data();
    layer unfolded = l;
    unfolded.winograd = nullptr;  // the selector then unfolds
    const std::vector<float> filters = route ? winograd_filters(2 * route, l) : std::vector<float>();
    for (auto _ : state) {
        if (route)
            forward_winograd_tiles(2 * route, l, filters.data(), input.data(), workspace.data(), true);
        else
            forward_convolutional_layer(unfolded, ns);
        benchmark::DoNotOptimize(l.output[0]);
    }
    state.counters["GFLOP/s"] = benchmark::Counter(layer_flops(l) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(route == 0 ? "unfold " : route == 1 ? "F(2,3) " : "F(4,3) ") +
                   std::to_string(s.hw) + "x" + std::to_string(s.hw) + "x" + std::to_string(s.c) + " -> " +
                   std::to_string(s.n));
    release(l);
}

void route_shapes_by_route(benchmark::internal::Benchmark *b)
{
    for (int i = 0; i < (int)(sizeof route_shapes / sizeof route_shapes[0]); ++i)
        for (int r = 0; r < 3; ++r) b->Args({i, r});
    b->Unit(benchmark::kMillisecond)->MinTime(0.2);
}

void all_shapes(benchmark::internal::Benchmark *b)
{
    for (int i = 0; i < (int)(sizeof shapes / sizeof shapes[0]); ++i) b->Arg(i);
    b->Unit(benchmark::kMillisecond)->MinTime(0.2);
}

void train_shapes(benchmark::internal::Benchmark *b)
{
    b->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->MinTime(0.2);
}

BENCHMARK(BM_conv_forward)->Apply(all_shapes);
BENCHMARK(BM_conv_gemm_only)->Apply(all_shapes);
BENCHMARK(BM_conv_train)->Apply(train_shapes);
BENCHMARK(BM_conv_route)->Apply(route_shapes_by_route);

} // namespace

BENCHMARK_MAIN();
