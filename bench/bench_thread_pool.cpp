// What handing work to the worker pool costs, and from what size an elementwise pass and a matrix
// product gain from a second thread: the measurements behind the size thresholds (64 K values per
// thread for elementwise and per-channel passes, about a million multiply-adds per thread for a
// product, two million for a convolution's bands).
#include "cpu/gemm.h"
#include "cpu/thread_pool.h"
#include "cpu/vector_primitives.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// One job of `threads` empty parts: the hand-over and the wait for its end.
void BM_EmptyJob(benchmark::State &state)
{
    set_cpu_threads((int)state.range(0));
    volatile int sink = 0;
    for (auto _ : state) parallel_parts((int)state.range(0), [&](int i) { sink = i; });
    set_cpu_threads(1);
}

// y += a·x over n values, split as the library splits it once the threshold is lowered to nothing.
void BM_AxpySplit(benchmark::State &state)
{
    const int n = (int)state.range(0);
    set_cpu_threads((int)state.range(1));
    const double scale = set_parallel_least_work_scale(0);
    std::vector<float> x(n, 1.f), y(n, 0.f);
    for (auto _ : state) {
        axpy_cpu(n, 1e-7f, x.data(), 1, y.data(), 1);
        benchmark::ClobberMemory();
    }
    set_parallel_least_work_scale(scale);
    set_cpu_threads(1);
    state.SetBytesProcessed(state.iterations() * 12LL * n);
}

// A square product of side n, split by blocks of its output.
void BM_ProductSplit(benchmark::State &state)
{
    const int n = (int)state.range(0);
    set_cpu_threads((int)state.range(1));
    const double scale = set_parallel_least_work_scale(0);
    std::vector<float> a((size_t)n * n, .5f), b((size_t)n * n, .25f), c((size_t)n * n);
    for (auto _ : state) {
        gemm_cpu_overwrite(0, 0, n, n, n, 1, a.data(), n, b.data(), n, c.data(), n);
        benchmark::ClobberMemory();
    }
    set_parallel_least_work_scale(scale);
    set_cpu_threads(1);
    state.counters["mult_adds"] = (double)n * n * n;
}

} // namespace

BENCHMARK(BM_EmptyJob)->Arg(2)->UseRealTime();
BENCHMARK(BM_AxpySplit)->ArgsProduct({{8192, 32768, 131072, 524288}, {1, 2}})->UseRealTime();
BENCHMARK(BM_ProductSplit)->ArgsProduct({{32, 64, 100, 128, 192}, {1, 2}})->UseRealTime();

BENCHMARK_MAIN();
