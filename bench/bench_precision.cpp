// The forward pass of cfg/bench_detector.cfg (416 x 416, batch normalisation folded) in bfloat16 and
// 8-bit against single precision, at 1 and 2 threads in the same run: each iteration times the three
// precisions in turn on the same input, and the reported ratios are the medians of the iterations'
// ratios (this machine's speed drifts while others use it). The 8-bit network is calibrated on a few
// random inputs first. The 8-bit pass runs twice: with 8-bit tensors kept between layers (the
// default) and with every tensor in single precision, and the ratio of the two is reported too, as
// are the allocations of each pass (any thread). The processor's relevant flags are printed with the
// figures.
#include "core/layer.h"
#include "core/network.h"
#include "core/parser.h"
#include "core/precision.h"
#include "cpu/cpu_features.h"
#include "cpu/thread_pool.h"
#include "base/utils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "counted_allocations.h"

namespace {

const char *cfg_path = QUILLON_SOURCE_DIR "/cfg/bench_detector.cfg";

struct precision_nets {
    network nets[4];  // fp32, bf16, int8, int8 with single-precision tensors between layers: the same weights
    std::vector<float> input;
};

precision_nets &networks()
{
    static precision_nets p = [] {
        precision_nets r;
        for (network &n : r.nets) {
            fflush(stdout);
            n = parse_network_cfg_custom(cfg_path, 1, 1);
        }
        // One set of random weights for the three.
        for (int i = 0; i < r.nets[0].n; ++i) {
            const layer &from = r.nets[0].layers[i];
            for (int k = 1; k < 4; ++k) {
                layer &to = r.nets[k].layers[i];
                if (from.weights) std::copy(from.weights, from.weights + from.nweights, to.weights);
                if (from.biases) std::copy(from.biases, from.biases + from.n, to.biases);
                if (from.batch_normalize) {
                    std::copy(from.scales, from.scales + from.n, to.scales);
                    std::copy(from.rolling_mean, from.rolling_mean + from.n, to.rolling_mean);
                    std::copy(from.rolling_variance, from.rolling_variance + from.n, to.rolling_variance);
                }
            }
        }
        for (network &n : r.nets) fuse_conv_batchnorm(n);
        r.input.resize((size_t)r.nets[0].inputs);
        for (float &v : r.input) v = random_uniform(0, 1);
        calibration c;
        std::string error;
        measure_calibration(
            r.nets[2], 4,
            [&](int, float *x) {
                for (int i = 0; i < r.nets[2].inputs; ++i) x[i] = random_uniform(0, 1);
                return true;
            },
            c, error);
        if (!set_network_precision(r.nets[1], PRECISION_BF16, nullptr, error) ||
            !set_network_precision(r.nets[2], PRECISION_INT8, &c, error) ||
            !set_network_precision(r.nets[3], PRECISION_INT8, &c, error, false))
            fprintf(stderr, "bench_precision: %s\n", error.c_str());
        return r;
    }();
    return p;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Processor time of the whole process, every thread's.
double process_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Wall time of f; its processor time goes to cpu (on a shared machine the wall time counts the other
// tenants too, the processor time less so).
double wall_seconds_of(auto &&f, double &cpu)
{
    const double c0 = process_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = process_seconds() - c0;
    return wall;
}

void print_flags()
{
    printf("processor: avx2 %d, avx512 %d, avx512_vnni %d, avx_vnni %d, avx512_bf16 %d, amx_int8 %d, amx_bf16 %d; "
           "path %d, tiles used %d\n",
           is_fma_avx2(), is_avx512(), is_avx512_vnni(), is_avx_vnni(), is_avx512_bf16(), is_amx_int8(), is_amx_bf16(),
           (int)gemm_active_path(), cpu_allows(CPU_AMX_INT8) || cpu_allows(CPU_AMX_BF16));
}

// Threads as the argument; time is the single-precision pass, counters the ratios.
void BM_PrecisionForward(benchmark::State &state)
{
    precision_nets &p = networks();
    const int threads = (int)state.range(0);
    set_cpu_threads(threads);
    std::vector<double> fp32, fp32_cpu, bf16_ratio, int8_ratio, bf16_cpu_ratio, int8_cpu_ratio, kept_cpu_ratio;
    long allocated[4] = {0, 0, 0, 0};
    for (network &n : p.nets) network_predict(n, p.input.data());
    for (auto _ : state) {
        double t[4], cpu[4];
        for (int k = 0; k < 4; ++k) {
            allocations = 0;
            counting = true;
            t[k] = wall_seconds_of([&] { benchmark::DoNotOptimize(network_predict(p.nets[k], p.input.data())); },
                                   cpu[k]);
            counting = false;
            allocated[k] = std::max(allocated[k], allocations.load());
        }
        kept_cpu_ratio.push_back(cpu[2] / cpu[3]);
        fp32.push_back(t[0]);
        fp32_cpu.push_back(cpu[0]);
        bf16_ratio.push_back(t[1] / t[0]);
        int8_ratio.push_back(t[2] / t[0]);
        bf16_cpu_ratio.push_back(cpu[1] / cpu[0]);
        int8_cpu_ratio.push_back(cpu[2] / cpu[0]);
        state.SetIterationTime(t[0]);
    }
    state.counters["fp32_ms"] = median(fp32) * 1e3;
    state.counters["bf16/fp32"] = median(bf16_ratio);
    state.counters["int8/fp32"] = median(int8_ratio);
    state.counters["int8 kept/single"] = median(kept_cpu_ratio);
    printf("threads %d: fp32 %.2f ms wall (%.2f ms processor); wall ratios bf16/fp32 %.3f, int8/fp32 %.3f; processor "
           "time ratios bf16/fp32 %.3f, int8/fp32 %.3f (medians of %zu interleaved runs)\n",
           threads, median(fp32) * 1e3, median(fp32_cpu) * 1e3, median(bf16_ratio), median(int8_ratio),
           median(bf16_cpu_ratio), median(int8_cpu_ratio), fp32.size());
    printf("threads %d: 8-bit processor time with 8-bit tensors between layers / with single-precision ones %.3f; "
           "allocations per pass fp32 %ld, bf16 %ld, int8 %ld, int8 with single-precision tensors %ld\n",
           threads, median(kept_cpu_ratio), allocated[0], allocated[1], allocated[2], allocated[3]);
    set_cpu_threads(1);
}

// Each layer of the fp32, bf16 and int8 passes alone, one thread: processor time per layer, medians of
// the iterations, printed as a table (where the reduced-precision passes spend their time).
void BM_PrecisionLayers(benchmark::State &state)
{
    precision_nets &p = networks();
    set_cpu_threads(1);
    const int nets[3] = {0, 1, 2};
    const int n = p.nets[0].n;
    std::vector<std::vector<double>> cpu[3];
    for (auto &v : cpu) v.assign(n, {});
    for (int k : nets) network_predict(p.nets[k], p.input.data());
    for (auto _ : state) {
        double seconds = 0;
        for (int k = 0; k < 3; ++k) {
            network &net = p.nets[nets[k]];
            network_state s = {};
            s.net = net;
            s.input = p.input.data();
            s.workspace = net.workspace;
            for (int i = 0; i < n; ++i) {
                s.index = i;
                layer l = net.layers[i];
                double c = 0;
                seconds += wall_seconds_of(
                    [&] {
                        if (!forward_in_precision(net, i, s) && l.forward) l.forward(l, s);
                    },
                    c);
                cpu[k][i].push_back(c);
                s.input = l.output;
            }
        }
        state.SetIterationTime(seconds);
    }
    printf("per layer, one thread, processor ms (medians of %zu passes): fp32 | bf16 | int8\n", cpu[0][0].size());
    double total[3] = {};
    for (int i = 0; i < n; ++i) {
        const layer &l = p.nets[0].layers[i];
        double t[3];
        for (int k = 0; k < 3; ++k) total[k] += t[k] = median(cpu[k][i]) * 1e3;
        printf("%3d %-14s %4d x %3d x %3d -> %4d x %3d x %3d  %7.3f %7.3f %7.3f\n", i, kind_of(l.type).names[0], l.c, l.h,
               l.w, l.out_c, l.out_h, l.out_w, t[0], t[1], t[2]);
    }
    printf("total                                             %7.3f %7.3f %7.3f\n", total[0], total[1], total[2]);
}

} // namespace

BENCHMARK(BM_PrecisionLayers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_PrecisionForward)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

int main(int argc, char **argv)
{
    print_flags();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
