// Training across processes: images per second of the shapes detector (examples/shapes/shapes.cfg,
// batch 16 per process, one thread each) with 1 and with 2 processes started by mpirun, in the same
// run, and the speed-up. The program is its own worker: started by mpirun it trains and rank 0
// prints its rate; started plainly it runs the benchmark, which starts the workers. Needs MPI in the
// build (QUILLON_MPI) and mpirun on the path (the jobs are allowed to run as root: they stay on this machine).
#include "cluster/data_parallel.h"
#include "core/network.h"
#include "core/parser.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int timed_iterations = 6;
constexpr int images_per_rank = 16;  // the shapes cfg's batch

// One rank: a warm-up iteration, then timed iterations between two collectives that align the ranks.
int worker()
{
    set_verbosity(0);
    set_cpu_threads(1);
    const int ranks = cluster_join();
    network net = parse_network_cfg_custom(QUILLON_SOURCE_DIR "/examples/shapes/shapes.cfg", 0, 0);
    cluster_start_network(net);
    const int rows = net.batch * net.subdivisions;
    const int x_cols = net.inputs, y_cols = (int)(net.layers[net.n - 1].truths);
    std::mt19937 rng(1 + cluster_rank());
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<float> x((size_t)rows * x_cols), y((size_t)rows * y_cols, 0.f);
    for (float &v : x) v = u(rng);
    data d{};
    d.shallow = 1;
    d.X = {rows, x_cols, (float **)calloc(rows, sizeof(float *))};
    d.y = {rows, y_cols, (float **)calloc(rows, sizeof(float *))};
    for (int i = 0; i < rows; ++i) {
        d.X.vals[i] = x.data() + (size_t)i * x_cols;
        d.y.vals[i] = y.data() + (size_t)i * y_cols;
    }
    cluster_train_iteration(net, d);
    cluster_mean(0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < timed_iterations; ++i) cluster_train_iteration(net, d);
    cluster_mean(0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cluster_rank() == 0) printf("images_per_second %f\n", (double)rows * ranks * timed_iterations / seconds);
    free_data(d);
    free_network(net);
    cluster_leave();
    return 0;
}

std::string self_path()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? (size_t)n : 0);
}

// Images per second that rank 0 of an n-rank job reports; 0 when the job fails.
double images_per_second(int ranks)
{
    const std::string command = "mpirun --oversubscribe --bind-to none --mca btl self,vader "
                                "--mca btl_vader_single_copy_mechanism none -np " +
                                std::to_string(ranks) + " " + self_path();
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    FILE *p = popen(command.c_str(), "r");
    if (!p) return 0;
    double rate = 0;
    char line[256];
    while (fgets(line, sizeof line, p)) sscanf(line, "images_per_second %lf", &rate);
    return pclose(p) == 0 ? rate : 0;
}

void BM_data_parallel_training(benchmark::State &state)
{
    double one = 0, two = 0;
    for (auto _ : state) {
        one = images_per_second(1);
        two = images_per_second(2);
        if (one <= 0 || two <= 0) {
            state.SkipWithError("an mpirun job failed (MPI in the build, mpirun, root permission?)");
            return;
        }
        // The images of both jobs over their rates: the time of the timed iterations alone.
        state.SetIterationTime(images_per_rank * timed_iterations * (1 / one + 2 / two));
    }
    state.counters["images_per_second_1_rank"] = one;
    state.counters["images_per_second_2_ranks"] = two;
    state.counters["speed_up"] = two / one;
}
BENCHMARK(BM_data_parallel_training)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv)
{
    if (getenv("OMPI_COMM_WORLD_SIZE") || getenv("PMIX_RANK")) return worker();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
