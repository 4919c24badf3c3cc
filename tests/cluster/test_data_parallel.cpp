// Training across processes without a launcher: the bucket plan, the parameter arrays every kind
// lists, processes emulated in one process (their gradients summed by hand) against one network
// with the combined batch, and the single-process steps as plain training.
#include "base/buckets.h"
#include "cluster/data_parallel_support.h"
#include "device_test_support.h"
#include "cluster/data_parallel.h"
#include "core/layer.h"
#include "core/learning_rate.h"
#include "core/network.h"
#include "core/parser.h"
#include "core/weights.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(Buckets, ArraysAreCutIntoBucketsOfTheCapacityInOrder)
{
    struct row {
        std::vector<size_t> counts;
        size_t capacity;
        // Each expected piece lists the array index, the first value taken from that array, how
        // many values it takes, and where they start in the bucket's buffer.
        std::vector<std::vector<bucket_piece>> expected;  // {array, offset, count, at} per bucket
    };
    // In the second row (capacity 4), array 0 (5 values) fills bucket 0 with 4 values. Its last
    // value opens bucket 1 at 0, array 1 adds nothing, and array 2's 3 values sit at 1, which
    // fills the bucket. Array 3's 10 values then split 4, 4, 2. The first row fits 3 + 2 in one
    // bucket of 8. The fourth row, with only empty arrays, has no buckets.
    const row rows[] = {
        {{3, 2}, 8, {{{0, 0, 3, 0}, {1, 0, 2, 3}}}},
        {{5, 0, 3, 10}, 4, {{{0, 0, 4, 0}}, {{0, 4, 1, 0}, {2, 0, 3, 1}}, {{3, 0, 4, 0}}, {{3, 4, 4, 0}}, {{3, 8, 2, 0}}}},
        {{4, 4}, 4, {{{0, 0, 4, 0}}, {{1, 0, 4, 0}}}},
        {{0, 0}, 4, {}},
    };
    for (const row &r : rows) {
        const std::vector<bucket> plan = plan_buckets(r.counts, r.capacity);
        ASSERT_EQ(plan.size(), r.expected.size());
        for (size_t b = 0; b < plan.size(); ++b) {
            ASSERT_EQ(plan[b].pieces.size(), r.expected[b].size()) << "bucket " << b;
            size_t total = 0;
            for (size_t p = 0; p < plan[b].pieces.size(); ++p) {
                const bucket_piece got = plan[b].pieces[p], want = r.expected[b][p];
                EXPECT_EQ(got.array, want.array);
                EXPECT_EQ(got.offset, want.offset);
                EXPECT_EQ(got.count, want.count);
                EXPECT_EQ(got.at, want.at);
                total += got.count;
            }
            // A bucket's count must equal the sum of its pieces, because callers size the bucket
            // buffer from it.
            EXPECT_EQ(plan[b].count, total);
        }
    }
}

TEST(Buckets, PackedAndUnpackedArraysComeBackBitForBit)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    // The counts include an array of one value, an empty array, and 33 values over a capacity of
    // 10. So arrays are split across buckets and buckets mix arrays.
    const std::vector<size_t> counts = {7, 1, 0, 33, 12};
    std::vector<std::vector<float>> source(counts.size()), target(counts.size());
    std::vector<float *> from, to;
    for (size_t a = 0; a < counts.size(); ++a) {
        for (size_t i = 0; i < counts[a]; ++i) source[a].push_back(u(rng));
        target[a].assign(counts[a], 0.f);
        from.push_back(source[a].data());
        to.push_back(target[a].data());
    }
    for (const bucket &b : plan_buckets(counts, 10)) {
        // The buffer holds exactly the bucket's count, so pack and unpack must touch only that
        // many values.
        std::vector<float> buffer(b.count);
        pack_bucket(b, from.data(), buffer.data());
        unpack_bucket(b, buffer.data(), to.data());
    }
    // An empty array has no storage to compare (memcmp must not see its null pointer).
    for (size_t a = 0; a < counts.size(); ++a)
        if (counts[a])
            EXPECT_EQ(0, memcmp(source[a].data(), target[a].data(), counts[a] * sizeof(float))) << "array " << a;
}

struct temp_dir {
    // The process id in the name keeps concurrent test processes apart. The destructor removes the
    // directory with everything in it.
    fs::path path = fs::temp_directory_path() / ("quillon_data_parallel_" + std::to_string(getpid()));
    temp_dir() { fs::create_directories(path); }
    ~temp_dir() { fs::remove_all(path); }
    std::string write(const std::string &name, const std::string &text) const
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path / name) << text;
        return (path / name).string();
    }
};

// The recurrent kinds with their sub-layers.
std::string recurrent_cfg()
{
    return "[net]\nbatch=2\nsubdivisions=1\ninputs=6\ntime_steps=2\nlearning_rate=0.01\nmomentum=0.9\n"
           "max_batches=10\n\n"
           "[rnn]\noutput=4\nhidden=4\nactivation=leaky\n\n"
           "[gru]\noutput=4\n\n"
           "[lstm]\noutput=4\n\n"
           "[connected]\noutput=3\nactivation=linear\n";
}

TEST(ParameterArrays, TheListHoldsEveryValueTheWeightsFileHolds)
{
    temp_dir dir;
    // Both a plain network and one of recurrent kinds are checked.
    for (const std::string &text : {plain_cfg(2, 1), recurrent_cfg()}) {
        const std::string cfg = dir.write("net.cfg", text), weights = (dir.path / "net.weights").string();
        network net = parse_network_cfg_custom(cfg.c_str(), 0, 0);
        save_weights(net, weights.c_str());
        size_t values = 0;
        for (const parameter_array &a : network_parameter_arrays(net)) {
            values += a.count;
            // An array without an update array is exactly one flagged as a running statistic.
            EXPECT_EQ(a.updates == nullptr, a.running_statistic);
        }
        // The file: three version numbers, the images seen, then every array.
        EXPECT_EQ(fs::file_size(weights), 3 * sizeof(int) + sizeof(uint64_t) + values * sizeof(float)) << text;
        free_network(net);
    }
}

TEST(ParameterArrays, EveryKindWithAnUpdateListsItsArrays)
{
    // A kind has an update function exactly when it has a parameter_arrays function, checked both
    // ways for every kind number.
    for (int t = 0; t < LAYER_TYPE_COUNT; ++t) {
        const layer_kind &kind = kind_of((LAYER_TYPE)t);
        EXPECT_EQ(kind.update != nullptr, kind.parameter_arrays != nullptr) << "kind " << t;
    }
}

// Three processes emulated in one: each trains its share, their gradient arrays are summed as the
// collective would, each updates, and only the first keeps the momentum. They must train as one
// network whose batch is the three shares together (same mini-batch, three times the subdivisions).
// On the CPU, where the test can add the arrays itself.
TEST(DataParallel, EmulatedProcessesTrainAsOneNetworkWithTheCombinedBatch)
{
    temp_dir dir;
    constexpr int processes = 3, iterations = 10;
    // A share of 8 over 2 subdivisions, three times over, gives 24 over 6. Each mini-batch is 4 in
    // both configs, so only the subdivision count grows.
    const std::string share_cfg = dir.write("share.cfg", plain_cfg(8, 2));
    const std::string whole_cfg = dir.write("whole.cfg", plain_cfg(24, 6));
    const std::string start = (dir.path / "start.weights").string();
    std::vector<network> nets;
    for (int p = 0; p < processes; ++p) {
        nets.push_back(parse_network_cfg_on_cpu(share_cfg.c_str(), 0, 0));
        nets[p].ranks = processes;
        // The first network's starting weights go to the other two and to the whole network, so
        // all four start identical.
        if (p == 0) save_weights(nets[0], start.c_str());
        else load_weights(&nets[p], start.c_str());
    }
    network whole = parse_network_cfg_on_cpu(whole_cfg.c_str(), 0, 0);
    load_weights(&whole, start.c_str());

    // Process p takes rows p*share to (p+1)*share-1 of the same table. The whole network later
    // takes all 3*share rows in that order.
    const int share = nets[0].batch * nets[0].subdivisions;
    rows data_rows(share * processes, nets[0].inputs, get_network_output_size(nets[0]));
    for (int it = 0; it < iterations; ++it) {
        for (int p = 0; p < processes; ++p) {
            data d = data_rows.batch(p * share, share);
            train_network_gradients(nets[p], d);
            free_data(d);
        }
        std::vector<gradient_arrays> g;
        for (const network &n : nets) g.push_back(network_gradient_arrays(n));
        // Each value of each array is summed over the three processes and the sum written back
        // into every one, as an all-reduce would leave it.
        for (size_t a = 0; a < g[0].arrays.size(); ++a)
            for (size_t i = 0; i < g[0].counts[a]; ++i) {
                float sum = 0;
                for (int p = 0; p < processes; ++p) sum += g[p].arrays[a][i];
                for (int p = 0; p < processes; ++p) g[p].arrays[a][i] = sum;
            }
        for (int p = 0; p < processes; ++p) apply_network_update(nets[p]);
        // After the update, only process 0 keeps its arrays. Left in all three, the carried values
        // would be added three times by the next sum.
        for (int p = 1; p < processes; ++p)
            for (size_t a = 0; a < g[p].arrays.size(); ++a) memset(g[p].arrays[a], 0, g[p].counts[a] * sizeof(float));

        data all = data_rows.batch(0, share * processes);
        train_network(whole, all);
        free_data(all);
        // The counters and the learning rate must agree exactly after every iteration, not only at
        // the end.
        EXPECT_EQ(*nets[0].seen, *whole.seen);
        EXPECT_EQ(get_current_batch(nets[0]), get_current_batch(whole));
        EXPECT_EQ(get_current_rate(nets[0]), get_current_rate(whole)) << "iteration " << it;
    }
    const double worst = worst_relative_difference(nets[0], whole);
    std::printf("worst relative difference after %d iterations: %g\n", iterations, worst);
    // The weights are compared with a small relative tolerance, not exact equality, against the
    // whole network.
    EXPECT_LT(worst, 1e-5);
    // Processes 0 and 2 applied the same summed arrays to the same weights, so they must match
    // exactly.
    EXPECT_EQ(worst_relative_difference(nets[0], nets[2]), 0.0);
    for (network &n : nets) free_network(n);
    free_network(whole);
}

// Started without a launcher the job is this process: its steps are plain training, bit for bit.
TEST(DataParallel, AloneTheStepsArePlainTraining)
{
    temp_dir dir;
    // Alone, the job counts one process, and this process is rank 0.
    ASSERT_EQ(cluster_join(), 1);
    EXPECT_EQ(cluster_rank(), 0);
    const std::string cfg = dir.write("net.cfg", plain_cfg(4, 2));
    cluster_check_same_files({{"cfg", cfg.c_str()}});  // nothing to compare with: returns
    network a = parse_network_cfg_custom(cfg.c_str(), 0, 0);
    const std::string start = (dir.path / "start.weights").string();
    save_weights(a, start.c_str());
    network b = parse_network_cfg_custom(cfg.c_str(), 0, 0);
    load_weights(&b, start.c_str());
    // Starting the network leaves it with one rank.
    cluster_start_network(a);
    EXPECT_EQ(a.ranks, 1);
    rows data_rows(8, a.inputs, get_network_output_size(a));
    for (int it = 0; it < 3; ++it) {
        data d = data_rows.batch(0, 8);
        // Each iteration's returned loss must equal plain training's exactly.
        EXPECT_EQ(cluster_train_iteration(a, d), train_network(b, d));
        free_data(d);
    }
    cluster_prepare_save(a);
    pull_network_parameters(a);
    pull_network_parameters(b);
    // After three iterations the parameters must be identical, not merely close.
    EXPECT_EQ(worst_relative_difference(a, b), 0.0);
    cluster_leave();
    free_network(a);
    free_network(b);
}

}  // namespace
