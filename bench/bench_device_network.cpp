// Whole networks on a device against the CPU, in the same run: training images per second of the
// shapes demo detector (examples/shapes/shapes.cfg, one iteration = batch x subdivisions images,
// the loader left out: the batch is built once in memory), and batch-1 inference of the 416 x 416
// tiny detector (cfg/quillon-tiny.cfg) in milliseconds per image with and without graph replay.
// Inference times are per iteration (one image). Without a device (or in a build without device
// support) the device cases report an error.
#include "train/matrix.h"
#include "core/network.h"
#include "core/parser.h"
#include "base/utils.h"

#ifdef QUILLON_GPU
#include "gpu/quillon_cuda.h"
#endif

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The cfg files under the source tree, or under QUILLON_CFG_ROOT where the binary was carried.
std::string cfg_path(const char *relative)
{
    const char *root = getenv("QUILLON_CFG_ROOT");
    return std::string(root ? root : QUILLON_SOURCE_DIR) + "/" + relative;
}

bool device_present()
{
#ifdef QUILLON_GPU
    return cuda_device_usable();
#else
    return false;
#endif
}

// A network on the device, or on the host (the builder makes a host network while the process-wide
// device index is negative).
network build(const char *cfg, int batch, bool on_device)
{
    set_verbosity(0);
#ifdef QUILLON_GPU
    const int selected = gpu_index;
    if (!on_device) gpu_index = -1;
    network net = parse_network_cfg_custom(cfg, batch, 1);
    gpu_index = selected;
#else
    network net = parse_network_cfg_custom(cfg, batch, 1);
#endif
    set_verbosity(1);
    return net;
}

void train_shapes(benchmark::State &state, bool on_device)
{
    if (on_device && !device_present()) {
        state.SkipWithError("no usable device");
        return;
    }
    network net = build(cfg_path("examples/shapes/shapes.cfg").c_str(), 0, on_device);
    const int rows = net.batch * net.subdivisions;
    data d = {};
    d.X = make_matrix(rows, net.w * net.h * net.c);
    d.y = make_matrix(rows, net.layers[net.n - 1].truths);
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < d.X.cols; ++k) d.X.vals[r][k] = random_uniform(0, 1);
    set_verbosity(0);
    train_network(net, d);  // first allocations and handles
    for (auto _ : state) benchmark::DoNotOptimize(train_network(net, d));
    set_verbosity(1);
    state.counters["images/s"] = benchmark::Counter((double)rows, benchmark::Counter::kIsIterationInvariantRate);
    free_data(d);
    free_network(net);
}

void infer_tiny(benchmark::State &state, bool graph)
{
    if (!device_present()) {
        state.SkipWithError("no usable device");
        return;
    }
    network net = build(cfg_path("cfg/quillon-tiny.cfg").c_str(), 1, true);
    net.use_cuda_graph = graph ? 1 : 0;
    std::vector<float> input((size_t)net.w * net.h * net.c);
    for (float &v : input) v = random_uniform(0, 1);
    set_verbosity(0);
    network_predict(net, input.data());  // the capture, with graph replay
    for (auto _ : state) benchmark::DoNotOptimize(network_predict(net, input.data()));
    set_verbosity(1);
    free_network(net);
}

}  // namespace

BENCHMARK_CAPTURE(train_shapes, cpu, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(train_shapes, device, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(infer_tiny, plain, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(infer_tiny, graph_replay, true)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
