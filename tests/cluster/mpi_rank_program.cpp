// The program each rank of the MPI tests runs (started by mpirun, N processes):
//   mpi_rank_program equal <rank cfg> <reference cfg> <iterations> <work dir>
// trains the rank cfg on its share of a fixed set of rows for the given iterations across the ranks,
// then rank 0 trains the reference cfg (the combined batch, the same mini-batch) alone from the same
// starting parameters on every row and compares. Rank 0 prints "worst relative difference <x> over
// <n> values" (the largest difference of a layer's trained values relative to
// the layer's largest) and fails above 1e-5; every other rank fails unless its parameters are rank 0's bit for
// bit; each rank fails unless the statistics it saves are the ranks' average.
#include "cluster/data_parallel.h"
#include "cluster/data_parallel_support.h"
#include "cluster/process_group.h"
#include "device_test_support.h"
#include "core/layer.h"
#include "core/network.h"
#include "core/parser.h"
#include "core/weights.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The trained values (each rank keeps its own running statistics until a save).
uint64_t values_hash(const network &net)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const parameter_array &a : network_parameter_arrays(net)) {
        if (a.running_statistic) continue;
        const unsigned char *bytes = (const unsigned char *)a.values;
        for (size_t i = 0; i < a.count * sizeof(float); ++i) h = (h ^ bytes[i]) * 0x100000001b3ULL;
    }
    return h;
}

std::vector<float> statistics_of(const network &net)
{
    std::vector<float> s;
    for (const parameter_array &a : network_parameter_arrays(net))
        if (a.running_statistic) s.insert(s.end(), a.values, a.values + a.count);
    return s;
}

int equal(const char *rank_cfg, const char *reference_cfg, int iterations, const std::string &dir)
{
    const int ranks = cluster_join();
    const int rank = cluster_rank();
    // Different random starting weights on every rank: the broadcast must make them rank 0's.
    srand(1000 + 17 * rank);
    network net = parse_network_cfg_custom(rank_cfg, 0, 0);
    cluster_start_network(net);
    const uint64_t start_hash = values_hash(net);
    const std::string start = dir + "/start.weights";
    if (rank == 0) save_weights(net, start.c_str());

    const int share = net.batch * net.subdivisions;
    rows data_rows(share * ranks, net.inputs, get_network_output_size(net));
    data mine = data_rows.batch(rank * share, share);
    for (int i = 0; i < iterations; ++i) cluster_train_iteration(net, mine);
    free_data(mine);
    // On a device the trained values are read from there.
    pull_network_parameters(net);

    int failed = 0;
    // Every rank holds the same parameters.
    uint64_t hash = values_hash(net), first = hash;
    cluster_broadcast(&first, sizeof first);
    if (hash != first) {
        fprintf(stderr, "rank %d: parameters differ from rank 0's after %d iterations\n", rank, iterations);
        failed = 1;
    }
    // The statistics saved are the ranks' average (checked against rank 0's and this rank's own).
    const std::vector<float> own = statistics_of(net);
    std::vector<float> rank_0 = own;
    cluster_broadcast(rank_0.data(), rank_0.size() * sizeof(float));
    std::vector<float> sum = own;
    group_sum(sum.data(), sum.size());
    cluster_prepare_save(net);
    const std::vector<float> saved = statistics_of(net);
    for (size_t i = 0; i < saved.size(); ++i) {
        const float expected = sum[i] / ranks;
        if (std::fabs(saved[i] - expected) > 1e-6f * std::max(1.f, std::fabs(expected))) {
            fprintf(stderr, "rank %d: saved statistic %zu is %g, the ranks' average %g\n", rank, i, saved[i], expected);
            failed = 1;
            break;
        }
    }
    if (ranks == 2 && rank == 1 && !saved.empty() && rank_0 == own) {
        fprintf(stderr, "rank 1: its statistics equal rank 0's before the average; the check would prove nothing\n");
        failed = 1;
    }

    if (rank == 0) {
        network reference = parse_network_cfg_custom(reference_cfg, 0, 0);
        load_weights(&reference, start.c_str());
        if (reference.batch != net.batch || reference.subdivisions != net.subdivisions * ranks) {
            fprintf(stderr, "the reference cfg must have the ranks' mini-batch and their subdivisions combined\n");
            return 2;
        }
        data all = data_rows.batch(0, share * ranks);
        for (int i = 0; i < iterations; ++i) train_network(reference, all);
        free_data(all);
        pull_network_parameters(reference);
        size_t values = 0;
        for (const parameter_array &a : network_parameter_arrays(net)) values += a.running_statistic ? 0 : a.count;
        const double worst = worst_relative_difference(net, reference);
        const bool moved = values_hash(net) != start_hash;
        printf("worst relative difference %g over %zu values; seen %llu and %llu; iteration %d and %d\n", worst, values,
               (unsigned long long)*net.seen, (unsigned long long)*reference.seen, *net.cur_iteration,
               *reference.cur_iteration);
        if (!moved) fprintf(stderr, "the parameters did not move\n");
        if (worst > 1e-5 || !moved || *reference.seen != *net.seen || *reference.cur_iteration != *net.cur_iteration)
            failed = 1;
        free_network(reference);
    }
    free_network(net);
    const std::vector<int> all = group_gather(failed);
    cluster_leave();
    return std::count(all.begin(), all.end(), 1) ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    set_verbosity(0);
    if (argc == 6 && !strcmp(argv[1], "equal")) return equal(argv[2], argv[3], atoi(argv[4]), argv[5]);
    fprintf(stderr, "usage: mpi_rank_program equal <rank cfg> <reference cfg> <iterations> <work dir>\n");
    return 2;
}
