// The reduced-precision products alone, one thread, on the shapes of the detector's convolutions:
// every path this processor has, on the same operands in the same run, in billions of multiply-adds
// per second of processor time. The processor's relevant flags are printed with the figures.
#include "cpu/cpu_features.h"
#include "cpu/low_precision.h"
#include "cpu/x86/fast_paths.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

// Filters, depth (channels times taps) and output pixels of a convolution.
struct product_shape {
    int rows, depth, columns;
};
// Each depth is nine taps times the input channels (144 = 16 · 9 up to 4608 = 512 · 9). From one
// shape to the next the output side halves and the filters at least double.
const product_shape shapes[] = {{32, 144, 104 * 104}, {128, 576, 52 * 52}, {256, 2304, 26 * 26}, {512, 4608, 13 * 13}};

using int8_kernel = void (*)(int, int, int, int, int, int, const int8_t *, const uint8_t *, float *, int,
                             const lowp_finish &);
using bf16_kernel = void (*)(int, int, int, int, int, int, const uint16_t *, const uint16_t *, float *, int,
                             const lowp_finish &);
// Each entry fills exactly one of int8 and bf16 and leaves the other null; the benchmark runs the
// int8 branch when int8 is set. has reports whether this processor can run the entry.
struct path {
    const char *name;
    int (*has)();
    int8_kernel int8;
    bf16_kernel bf16;
};
// The benchmark's second argument picks one of these four entries.
const path paths[] = {{"avx512", is_avx512_vnni, gemm_int8_panels_avx512_vnni, nullptr},
                      {"avx512", is_avx512_bf16, nullptr, gemm_bf16_panels_avx512_bf16},
                      {"amx", is_amx_int8, gemm_int8_panels_amx, nullptr},
                      {"amx", is_amx_bf16, nullptr, gemm_bf16_panels_amx}};

// Arguments: shape index, path index.
void BM_LowPrecisionProduct(benchmark::State &state)
{
    const product_shape s = shapes[state.range(0)];
    const path &p = paths[state.range(1)];
    if (!p.has()) {
        state.SkipWithError("the processor lacks this path");
        return;
    }
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> byte(0, 255);
    // The B operand is stored as panels of lowp_panel columns each. It is sized from the panel
    // count, not from the column count.
    const int panels = lowp_panels(s.columns);
    std::vector<int32_t> sums(s.rows, 0);
    std::vector<float> scales(s.rows, 1e-3f), biases(s.rows, 0.5f), c((size_t)s.rows * s.columns);
    const lowp_finish f = {sums.data(), scales.data(), biases.data(), 7, true};
    if (p.int8) {
        const int depth4 = lowp_depth4(s.depth);
        std::vector<int8_t> a((size_t)s.rows * depth4);
        std::vector<uint8_t> b((size_t)panels * depth4 * lowp_panel);
        // A is signed, from −128 to 127; B is unsigned, from 0 to 255.
        for (auto &v : a) v = (int8_t)(byte(rng) - 128);
        for (auto &v : b) v = (uint8_t)byte(rng);
        // Each iteration computes the whole product: rows 0 to s.rows against panels 0 to panels.
        for (auto _ : state) p.int8(0, s.rows, 0, panels, s.columns, depth4, a.data(), b.data(), c.data(), s.columns, f);
    } else {
        const int depth2 = lowp_depth2(s.depth);
        std::vector<uint16_t> a((size_t)s.rows * depth2), b((size_t)panels * depth2 * lowp_panel);
        std::uniform_real_distribution<float> u(-1, 1);
        for (auto &v : a) v = float_to_bf16(u(rng));
        for (auto &v : b) v = float_to_bf16(u(rng));
        for (auto _ : state) p.bf16(0, s.rows, 0, panels, s.columns, depth2, a.data(), b.data(), c.data(), s.columns, f);
    }
    benchmark::DoNotOptimize(c.data());
    state.SetLabel(std::string(p.name) + (p.int8 ? " int8 " : " bf16 ") + std::to_string(s.rows) + "x" +
                   std::to_string(s.depth) + "x" + std::to_string(s.columns));
    // Multiply-adds per iteration are rows × depth × columns, for example 32 · 144 · 10,816 =
    // 49,840,128 for the first shape. kIsRate divides the total by the measured time.
    state.counters["GMAC/s"] = benchmark::Counter((double)s.rows * s.depth * s.columns * state.iterations() * 1e-9,
                                                  benchmark::Counter::kIsRate);
}

} // namespace

// 4 shapes × 4 paths gives 16 runs. Runs on paths this processor lacks end with an error message
// instead of figures.
BENCHMARK(BM_LowPrecisionProduct)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Printed before the runs, so the output shows which of the paths could run.
    printf("processor: avx512_vnni %d, avx512_bf16 %d, amx_int8 %d, amx_bf16 %d\n", is_avx512_vnni(),
           is_avx512_bf16(), is_amx_int8(), is_amx_bf16());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
