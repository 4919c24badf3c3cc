// Forward pass of a detector-shaped network (cfg/bench_detector.cfg) against the matrix products
// that dominate it: the same run times every convolution's products as the forward pass runs them,
// and the forward rate is reported as a ratio to that GEMM rate. The forward pass and one training
// step (batch 8) run at 1 and 2 threads in the same run, reported as speed-ups, and the forward pass
// without the Winograd route beside the full one. A counting allocator
// checks that the forward pass allocates nothing, on any thread.
#include "layers/convolutional_layer.h"
#include "cpu/gemm.h"
#include "core/layer.h"
#include "core/learning_rate.h"
#include "core/network.h"
#include "core/parser.h"
#include "cpu/thread_pool.h"
#include "base/utils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <unistd.h>
#include <regex>
#include <sstream>
#include <vector>

#include "counted_allocations.h"

namespace {

const char *cfg_path = QUILLON_SOURCE_DIR "/cfg/bench_detector.cfg";

struct bench_net {
    network net;
    std::vector<float> input;
    double bflops = 0;
};

bench_net &detector()
{
    static bench_net b = [] {
        bench_net r;
        fflush(stdout);
        r.net = parse_network_cfg_custom(cfg_path, 1, 1);
        // As a detector runs it: batch normalisation folded into the convolutions.
        fuse_conv_batchnorm(r.net);
        r.input.resize((size_t)r.net.layers[0].inputs);
        for (float &v : r.input) v = random_uniform(0, 1);
        for (int i = 0; i < r.net.n; ++i)
            if (r.net.layers[i].bflops > 0) r.bflops += r.net.layers[i].bflops;
        return r;
    }();
    return b;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Thread CPU time: both measurements are single-threaded, and on a shared machine wall time mostly
// measures the other tenants.
double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double seconds_of(auto &&f)
{
    const double t0 = thread_seconds();
    f();
    return thread_seconds() - t0;
}

// Processor time of the whole process, every thread's.
double process_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Wall time, for the passes that run on several threads; the process's processor time over the
// same pass is added to cpu (on a shared machine the wall time counts the other tenants too).
double wall_seconds_of(auto &&f, std::vector<double> &cpu)
{
    const double c0 = process_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu.push_back(process_seconds() - c0);
    return wall;
}

double forward_median_s = 0, gemm_median_s = 0, unrouted_median_s = 0;
long forward_allocations = -1;

// The forward pass with the Winograd route withheld (the layers' transformed filters hidden from
// the selector): the route's gain on the whole network, measured beside the full pass.
void BM_NetworkForwardWithoutWinograd(benchmark::State &state)
{
    bench_net &b = detector();
    std::vector<winograd_weights *> kept(b.net.n);
    for (int i = 0; i < b.net.n; ++i) std::swap(kept[i], b.net.layers[i].winograd);
    std::vector<double> times;
    for (auto _ : state) {
        const double t = seconds_of([&] { benchmark::DoNotOptimize(network_predict(b.net, b.input.data())); });
        times.push_back(t);
        state.SetIterationTime(t);
    }
    for (int i = 0; i < b.net.n; ++i) std::swap(kept[i], b.net.layers[i].winograd);
    unrouted_median_s = median(times);
    state.counters["ms_per_image"] = unrouted_median_s * 1e3;
}

void BM_NetworkForward(benchmark::State &state)
{
    bench_net &b = detector();
    network_predict(b.net, b.input.data());
    std::vector<double> times;
    for (auto _ : state) {
        allocations = 0;
        counting = true;
        const double t = seconds_of([&] { benchmark::DoNotOptimize(network_predict(b.net, b.input.data())); });
        counting = false;
        forward_allocations = std::max(forward_allocations, allocations.load());
        times.push_back(t);
        state.SetIterationTime(t);
    }
    forward_median_s = median(times);
    state.counters["ms_per_image"] = forward_median_s * 1e3;
    state.counters["GFLOPS"] = b.bflops / forward_median_s;
    state.counters["allocations"] = (double)forward_allocations;
}

// One pass at 1 thread, then at 2 threads, in turn: the machine's speed drifts between runs (other
// tenants, clock changes), so each speed-up compares two passes taken side by side, and the median
// of those pairs is reported beside the medians of each count. `run` times one pass (wall seconds)
// and adds its processor time to the given list. With `warm` set an untimed pass precedes each
// timed one, as in a host that runs pass after pass: a worker idle through the other count's pass
// would otherwise start from cold caches and a sleeping processor.
struct scaling {
    std::vector<double> wall[3], cpu[3], speedups;
};

template <class Run> void pairs_of_passes(benchmark::State &state, scaling &s, bool warm, Run run)
{
    // Room for every measurement beforehand: the passes are counted, not the bookkeeping.
    for (auto *list : {&s.wall[1], &s.wall[2], &s.cpu[1], &s.cpu[2], &s.speedups})
        list->reserve(list->size() + state.max_iterations);
    int pair = 0;
    for (auto _ : state) {
        double pair_seconds = 0, wall[3] = {};
        // The order alternates, so that a drift within a pair favours neither count.
        for (int step = 0; step < 2; ++step) {
            const int threads = pair % 2 ? 2 - step : 1 + step;
            set_cpu_threads(threads);
            if (warm) {
                std::vector<double> unused;
                unused.reserve(1);  // the pass's processor time lands here without allocating
                run(unused);
            }
            wall[threads] = run(s.cpu[threads]);
            s.wall[threads].push_back(wall[threads]);
            pair_seconds += wall[threads];
        }
        s.speedups.push_back(wall[1] / wall[2]);
        state.SetIterationTime(pair_seconds);
        ++pair;
    }
    set_cpu_threads(1);
}

// The forward pass at 1 and 2 threads by the clock on the wall; allocations counted on every thread
// after a first pass at each count.
scaling forward_scaling, training_scaling;

void BM_NetworkForwardScaling(benchmark::State &state)
{
    bench_net &b = detector();
    for (int threads = 1; threads <= 2; ++threads) {
        set_cpu_threads(threads);
        network_predict(b.net, b.input.data());
    }
    pairs_of_passes(state, forward_scaling, true, [&](std::vector<double> &cpu) {
        allocations = 0;
        counting = true;
        const double t =
            wall_seconds_of([&] { benchmark::DoNotOptimize(network_predict(b.net, b.input.data())); }, cpu);
        counting = false;
        forward_allocations = std::max(forward_allocations, allocations.load());
        return t;
    });
    state.counters["ms_1_thread"] = median(forward_scaling.wall[1]) * 1e3;
    state.counters["ms_2_threads"] = median(forward_scaling.wall[2]) * 1e3;
    state.counters["speedup"] = median(forward_scaling.speedups);
    state.counters["allocations"] = (double)forward_allocations;
}

// The benchmark network built for training with 8 images per batch.
struct training_net {
    network net;
    std::vector<float> input;
    std::vector<int> heads;  // layers whose output no later layer reads: their gradient is given
};

training_net &trainer()
{
    static training_net t = [] {
        training_net r;
        std::ifstream in(cfg_path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string cfg = std::regex_replace(text.str(), std::regex("(^|\n)batch=[0-9]+"), "$1batch=8");
        const std::string path = "/tmp/quillon_bench_training_" + std::to_string(getpid()) + ".cfg";
        std::ofstream(path) << cfg;
        fflush(stdout);
        r.net = parse_network_cfg_custom(path.c_str(), 0, 1);
        remove(path.c_str());
        r.input.resize((size_t)r.net.layers[0].inputs * r.net.batch);
        for (float &v : r.input) v = random_uniform(0, 1);
        std::vector<bool> read(r.net.n, false);
        for (int i = 0; i < r.net.n; ++i) {
            const layer &l = r.net.layers[i];
            if (i > 0 && l.type != ROUTE) read[i - 1] = true;
            for (int k = 0; (l.type == ROUTE || l.type == SHORTCUT) && k < l.n; ++k) read[l.input_layers[k]] = true;
        }
        for (int i = 0; i < r.net.n; ++i)
            if (!read[i]) r.heads.push_back(i);
        return r;
    }();
    return t;
}

// One training step: forward with batch statistics, a given gradient at the heads, backward, update.
void training_step(training_net &t)
{
    network_state s = {};
    s.net = t.net;
    s.input = t.input.data();
    s.train = 1;
    forward_network(t.net, s);
    for (int h : t.heads) {
        layer &l = t.net.layers[h];
        for (size_t i = 0; i < (size_t)l.outputs * l.batch; ++i) l.delta[i] = .01f * (l.output[i] > 0 ? 1 : -1);
    }
    backward_network(t.net, s);
    ++*t.net.cur_iteration;
    update_network(t.net);
}

void BM_TrainingStepScaling(benchmark::State &state)
{
    training_net &t = trainer();
    training_step(t);
    pairs_of_passes(state, training_scaling, false,
                    [&](std::vector<double> &cpu) { return wall_seconds_of([&] { training_step(t); }, cpu); });
    state.counters["ms_1_thread"] = median(training_scaling.wall[1]) * 1e3;
    state.counters["ms_2_threads"] = median(training_scaling.wall[2]) * 1e3;
    state.counters["speedup"] = median(training_scaling.speedups);
}

// The products of every convolution of the network, as its forward pass runs them: per group and
// band of columns, storing into the output.
void BM_GemmOfTheConvolutions(benchmark::State &state)
{
    bench_net &b = detector();
    struct shape {
        int m, n, k, groups, band;
    };
    std::vector<shape> shapes;
    size_t largest = 0;
    for (int i = 0; i < b.net.n; ++i) {
        const layer &l = b.net.layers[i];
        if (l.type != CONVOLUTIONAL) continue;
        const shape s = {l.n / l.groups, l.out_h * l.out_w, l.size * l.size * l.c / l.groups, l.groups,
                         convolutional_band_columns(l)};
        shapes.push_back(s);
        largest = std::max(largest, (size_t)s.m * s.k + (size_t)s.k * s.n + (size_t)s.m * s.n);
    }
    std::vector<float> buffer(largest);
    for (float &v : buffer) v = random_uniform(-1, 1);
    std::vector<double> times;
    for (auto _ : state) {
        const double t = seconds_of([&] {
            for (const shape &s : shapes) {
                float *a = buffer.data(), *bm = a + (size_t)s.m * s.k, *c = bm + (size_t)s.k * s.n;
                for (int g = 0; g < s.groups; ++g)
                    for (int begin = 0; begin < s.n; begin += s.band) {
                        const int width = std::min(s.band, s.n - begin);
                        gemm_cpu_overwrite(0, 0, s.m, width, s.k, 1, a, s.k, bm + (size_t)s.k * begin, width,
                                           c + begin, s.n);
                    }
            }
        });
        times.push_back(t);
        state.SetIterationTime(t);
    }
    gemm_median_s = median(times);
    state.counters["GFLOPS"] = b.bflops / gemm_median_s;
}

// The forward pass layer by layer, at 1 and 2 threads in turn: per layer the median wall and
// processor time of the passes, to see where the time goes and how each layer scales. The layers
// run as forward_network runs them, each timed alone.
struct layer_times {
    std::vector<double> wall[3], cpu[3];
};
std::vector<layer_times> per_layer;

void BM_NetworkLayers(benchmark::State &state)
{
    bench_net &b = detector();
    per_layer.assign(b.net.n, {});
    for (auto &t : per_layer)
        for (int c = 1; c <= 2; ++c) {
            t.wall[c].reserve(state.max_iterations);
            t.cpu[c].reserve(state.max_iterations);
        }
    for (int threads = 1; threads <= 2; ++threads) {
        set_cpu_threads(threads);
        network_predict(b.net, b.input.data());
    }
    int pass = 0;
    for (auto _ : state) {
        double seconds = 0;
        for (int step = 0; step < 2; ++step) {
            const int threads = pass % 2 ? 2 - step : 1 + step;
            set_cpu_threads(threads);
            network_state s = {};
            s.net = b.net;
            s.input = b.input.data();
            s.workspace = b.net.workspace;
            for (int i = 0; i < b.net.n; ++i) {
                s.index = i;
                layer l = b.net.layers[i];
                std::vector<double> &cpu = per_layer[i].cpu[threads];
                const double wall = wall_seconds_of([&] { l.forward(l, s); }, cpu);
                per_layer[i].wall[threads].push_back(wall);
                seconds += wall;
                s.input = l.output;
            }
        }
        state.SetIterationTime(seconds);
        ++pass;
    }
    set_cpu_threads(1);
}

} // namespace

BENCHMARK(BM_NetworkForward)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NetworkForwardWithoutWinograd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GemmOfTheConvolutions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NetworkForwardScaling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(61);
BENCHMARK(BM_TrainingStepScaling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NetworkLayers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1) cfg_path = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    if (forward_median_s > 0 && gemm_median_s > 0) {
        const double bflops = detector().bflops;
        printf("network forward: %.1f ms per image, %.2f GFLOP/s (%.3f BFLOPs); convolution GEMMs: %.2f GFLOP/s; "
               "ratio %.3f; allocations during forward: %ld\n",
               forward_median_s * 1e3, bflops / forward_median_s, bflops, bflops / gemm_median_s,
               gemm_median_s / forward_median_s, forward_allocations);
    }
    if (forward_median_s > 0 && unrouted_median_s > 0)
        printf("network forward without the Winograd route: %.1f ms per image; with it %.1f ms (%.2fx)\n",
               unrouted_median_s * 1e3, forward_median_s * 1e3, unrouted_median_s / forward_median_s);
    const auto report = [](const char *what, const scaling &s, const char *unit_format) {
        if (s.speedups.empty()) return;
        char w1[32], w2[32], c1[32], c2[32];
        snprintf(w1, sizeof w1, unit_format, median(s.wall[1]) * 1e3);
        snprintf(w2, sizeof w2, unit_format, median(s.wall[2]) * 1e3);
        snprintf(c1, sizeof c1, unit_format, median(s.cpu[1]) * 1e3);
        snprintf(c2, sizeof c2, unit_format, median(s.cpu[2]) * 1e3);
        printf("%s: 1 thread %s ms, 2 threads %s ms, speed-up %.2fx (median of %zu side-by-side pairs; "
               "processor time %s and %s ms)\n",
               what, w1, w2, median(s.speedups), s.speedups.size(), c1, c2);
    };
    if (!per_layer.empty() && !per_layer[0].wall[1].empty()) {
        printf("per layer, medians of %zu passes at each thread count (ms): 1 thread processor | 2 threads wall, "
               "processor\n",
               per_layer[0].wall[1].size());
        double total[3] = {};
        const network &net = detector().net;
        for (int i = 0; i < net.n; ++i) {
            const layer &l = net.layers[i];
            const layer_times &t = per_layer[i];
            const double c1 = median(t.cpu[1]) * 1e3, w2 = median(t.wall[2]) * 1e3, c2 = median(t.cpu[2]) * 1e3;
            total[0] += c1;
            total[1] += w2;
            total[2] += c2;
            printf("%3d %-16s %4d x%4d x%4d -> %4d  %7.3f | %7.3f %7.3f\n", i, kind_of(l.type).names[0], l.w, l.h,
                   l.c, l.out_c, c1, w2, c2);
        }
        printf("sum of the medians: %.2f | %.2f %.2f\n", total[0], total[1], total[2]);
    }
    report("network forward by the wall clock", forward_scaling, "%.2f");
    report("training step, batch 8", training_scaling, "%.0f");
    benchmark::Shutdown();
    return 0;
}
