// Networks on devices. On the CPU: the per-layer timing tables (first measurement, smoothing,
// ranking, and a second, larger network that must not overrun them), the counters and the
// averaging of several copies, and whole multi-copy iterations on CPU networks. With a device
// (skipped without one): a whole network's device forward against its host forward, one training
// step's weights against the host step, graph replay, and two-device averaging.
#include "gpu/network_kernels.h"
#include "train/multi_device.h"

#include "train/data.h"
#include "core/layer.h"
#include "train/matrix.h"
#include "core/network.h"
#include "core/parser.h"
#include "base/utils.h"
#include "device_test_support.h"

#ifdef QUILLON_GPU
#include "gpu/quillon_cuda.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A cfg written to a file of this process that is removed with the object.
struct cfg_file {
    fs::path path;
    explicit cfg_file(const std::string &name, const std::string &text)
        : path(fs::temp_directory_path() / ("quillon_netk_" + name + "_" + std::to_string(getpid()) + ".cfg"))
    {
        std::ofstream(path) << text;
    }
    ~cfg_file() { fs::remove(path); }
    const char *c_str() const { return path.c_str(); }
};

// Convolution, a route, an upsample back over a shortcut and a connected regression with a cost:
// parameters of both averaged kinds.
const char *const regression_cfg = "[net]\nbatch=2\nsubdivisions=1\nwidth=4\nheight=4\nchannels=2\n"
                                   "learning_rate=0.01\nmomentum=0.9\ndecay=0.0005\nmax_batches=100\n\n"
                                   "[convolutional]\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
                                   "[route]\nlayers=-1\n\n"
                                   "[activation]\nactivation=logistic\n\n"
                                   "[shortcut]\nfrom=-3\nactivation=linear\n\n"
                                   "[connected]\noutput=3\nactivation=linear\n\n"
                                   "[cost]\ntype=sse\n";

// One batch of rows for a network: inputs and truths from a fixed seed.
data regression_data(const network &net, int rows, unsigned seed)
{
    srand(seed);
    data d = {};
    d.X = make_matrix(rows, net.w * net.h * net.c);
    d.y = make_matrix(rows, get_network_output_size(net));
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < d.X.cols; ++k) d.X.vals[r][k] = random_uniform(0, 1);
        for (int k = 0; k < d.y.cols; ++k) d.y.vals[r][k] = random_uniform(-1, 1);
    }
    return d;
}

// Two copies with the same starting weights, as the training loop builds them.
std::vector<network> identical_copies(const cfg_file &cfg, int n)
{
    std::vector<network> nets;
    for (int i = 0; i < n; ++i) {
        srand(7);
        nets.push_back(parse_network_cfg_custom(cfg.c_str(), 0, 0));
    }
    return nets;
}

std::vector<float> values(const float *p, size_t n) { return std::vector<float>(p, p + n); }

}  // namespace

TEST(LayerTiming, FirstMeasurementThenSmoothedAndRankedSlowestFirst)
{
    layer_timing_table t;
    prepare_timing_table(t, 3);
    EXPECT_FLOAT_EQ(record_layer_time(t, 0, CONVOLUTIONAL, 2.0), 2.0f);
    EXPECT_FLOAT_EQ(record_layer_time(t, 1, ROUTE, 5.0), 5.0f);
    EXPECT_FLOAT_EQ(record_layer_time(t, 2, VUMO, 1.0), 1.0f);
    // Later passes: 0.9 of the average and 0.1 of the new time.
    EXPECT_FLOAT_EQ(record_layer_time(t, 0, CONVOLUTIONAL, 12.0), (float)(2.0 * 0.9 + 12.0 * 0.1));
    rank_layer_times(t, 3);
    EXPECT_EQ(t.sorted[0].layer_index, 1);
    EXPECT_EQ(t.sorted[0].layer_type, ROUTE);
    EXPECT_EQ(t.sorted[1].layer_index, 0);
    EXPECT_EQ(t.sorted[2].layer_index, 2);
    EXPECT_EQ(sizeof(layer_time), 12u);
}

TEST(LayerTiming, ALargerSecondNetworkGrowsTheTablesAndKeepsEarlierAverages)
{
    layer_timing_table t;
    prepare_timing_table(t, 2);
    record_layer_time(t, 1, SHORTCUT, 3.0);
    prepare_timing_table(t, 40);  // a second network with 40 layers
    ASSERT_GE(t.entries.size(), 40u);
    ASSERT_GE(t.sorted.size(), 40u);
    EXPECT_FLOAT_EQ(t.entries[1].time, 3.0f);
    for (int i = 0; i < 40; ++i) record_layer_time(t, i, CONVOLUTIONAL, i + 1.0);
    rank_layer_times(t, 40);
    EXPECT_EQ(t.sorted[0].layer_index, 39);
    // A smaller network later neither shrinks nor disturbs them.
    prepare_timing_table(t, 5);
    EXPECT_GE(t.entries.size(), 40u);
}

TEST(MultiDevice, EveryCopyTakesAContiguousShareOfTheRowsAndTogetherAll)
{
    for (int rows : {1, 4, 7, 64}) {
        for (int copies : {1, 2, 3, 4}) {
            data d = {};
            d.X = make_matrix(rows, 1);
            d.y = make_matrix(rows, 1);
            int next = 0;
            for (int i = 0; i < copies; ++i) {
                data part = slice_data_rows(d, i, copies);
                // Shares differ by at most one row and follow each other.
                EXPECT_GE(part.X.rows, rows / copies) << rows << " " << copies;
                EXPECT_LE(part.X.rows, rows / copies + 1) << rows << " " << copies;
                for (int r = 0; r < part.X.rows; ++r) {
                    EXPECT_EQ(part.X.vals[r], d.X.vals[next]);
                    EXPECT_EQ(part.y.vals[r], d.y.vals[next]);
                    ++next;
                }
                free_data(part);
            }
            EXPECT_EQ(next, rows);
            free_data(d);
        }
    }
}

TEST(MultiDevice, CountersFollowTheFirstCopy)
{
    cfg_file cfg("counters", regression_cfg);
    std::vector<network> nets = identical_copies(cfg, 3);
    for (network &n : nets) n.subdivisions = 2;
    // Each copy advanced its own counter by one iteration.
    for (network &n : nets) *n.cur_iteration = 5;
    count_multi_device_iteration(nets.data(), 3);
    EXPECT_EQ(*nets[0].cur_iteration, 7);
    EXPECT_EQ(*nets[0].seen, 2u * 2 * 7);
    EXPECT_EQ(*nets[1].cur_iteration, 5);
    // Averaging every 4 iterations: the others start 4 x 2 copies' images ahead, which their own
    // steps until the next averaging make up.
    share_seen_counter(nets.data(), 3, 4);
    for (const network &n : nets) EXPECT_EQ(*n.seen, 2u * 2 * 7 + 4u * 2 * 2 * 2);
    for (network &n : nets) free_network(n);
}

TEST(MultiDevice, AveragingLeavesEveryCopyWithTheMeanOfConvolutionAndConnectedParameters)
{
    cfg_file cfg("average", regression_cfg);
    std::vector<network> nets = identical_copies(cfg, 2);
    const layer &conv0 = nets[0].layers[0], &conv1 = nets[1].layers[0];
    const layer &conn0 = nets[0].layers[4], &conn1 = nets[1].layers[4];
    for (int k = 0; k < conv0.nweights; ++k) conv0.weights[k] = 1, conv1.weights[k] = 3;
    for (int k = 0; k < conv0.n; ++k) conv0.biases[k] = -1, conv1.biases[k] = 0;
    for (int k = 0; k < conn0.outputs * conn0.inputs; ++k) conn0.weights[k] = k, conn1.weights[k] = -k + 2;
    for (const network &n : nets) push_network_parameters(n);
    testing::internal::CaptureStdout();
    sync_multi_gpu(nets.data(), 2, 4);
    testing::internal::GetCapturedStdout();
    // What each copy trains with next.
    for (const network &n : nets) pull_network_parameters(n);
    for (int k = 0; k < conv0.nweights; ++k) ASSERT_FLOAT_EQ(conv1.weights[k], 2) << k;
    EXPECT_EQ(values(conv0.weights, conv0.nweights), values(conv1.weights, conv1.nweights));
    for (int k = 0; k < conv0.n; ++k) EXPECT_FLOAT_EQ(conv0.biases[k], -0.5f);
    for (int k = 0; k < conn0.outputs * conn0.inputs; ++k) ASSERT_FLOAT_EQ(conn1.weights[k], 1) << k;
    for (network &n : nets) free_network(n);
}

TEST(MultiDevice, OneIterationOverTwoCopiesTrainsEachOnItsHalfAndSyncs)
{
    cfg_file cfg("iteration", regression_cfg);
    std::vector<network> nets = identical_copies(cfg, 2);
    // The same halves trained one by one on separate networks give the expected losses.
    std::vector<network> alone = identical_copies(cfg, 2);
    data d = regression_data(nets[0], 4, 3);
    float expected = 0;
    for (int i = 0; i < 2; ++i) {
        data part = slice_data_rows(d, i, 2);
        expected += train_network(alone[i], part) / 2;
        free_data(part);
    }
    testing::internal::CaptureStdout();
    const float loss = train_multi_gpu(nets.data(), 2, d, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(loss, expected, 1e-5 * std::fabs(expected) + 1e-7);
    EXPECT_EQ(*nets[0].cur_iteration, 2);
    // 2 iterations of batch 2, then the averaging's look-ahead of one copy over 2 iterations.
    EXPECT_EQ(*nets[0].seen, 2u * 1 * 2 + 2u * 1 * 2);
    // Iteration 2 is a multiple of the interval: the copies were averaged.
    EXPECT_NE(out.find("Syncing... Done!\n"), std::string::npos) << out;
    for (const network &n : nets) pull_network_parameters(n);
    for (const network &n : alone) pull_network_parameters(n);
    const layer &a = nets[0].layers[0], &b = nets[1].layers[0];
    EXPECT_EQ(values(a.weights, a.nweights), values(b.weights, b.nweights));
    EXPECT_EQ(*nets[1].seen, *nets[0].seen);
    // The average of the two separately trained copies.
    const layer &a1 = alone[0].layers[0], &b1 = alone[1].layers[0];
    for (int k = 0; k < a.nweights; ++k) ASSERT_NEAR(a.weights[k], (a1.weights[k] + b1.weights[k]) / 2, 1e-6) << k;
    free_data(d);
    for (network &n : nets) free_network(n);
    for (network &n : alone) free_network(n);
}

#ifdef QUILLON_GPU
TEST(DeviceNetwork, EveryKindACfgNamesHasItsDeviceStepsOrTheHostBridge)
{
    // Convolution, pooling, batch normalisation and the dense layer bring their own; until they do,
    // the network runs them through the host bridge as well.
    const LAYER_TYPE own_library_kinds[] = {CONVOLUTIONAL, CONNECTED, MAXPOOL, LOCAL_AVGPOOL, AVGPOOL, BATCHNORM};
    for (int t = 0; t < LAYER_TYPE_COUNT; ++t) {
        const layer_kind &k = kind_of((LAYER_TYPE)t);
        if (!k.parse || std::find(std::begin(own_library_kinds), std::end(own_library_kinds), k.type) !=
                            std::end(own_library_kinds))
            continue;
        EXPECT_NE(k.forward_gpu, nullptr) << t;
        if (k.backward) EXPECT_NE(k.backward_gpu, nullptr) << t;
        if (k.update) EXPECT_NE(k.update_gpu, nullptr) << t;
    }
}

// ---------------------------------------------------------------- with a device

namespace {

// A network built for the device and its host twin with the same weights: with the process-wide
// device index negative the builder makes a host network.
struct device_and_host {
    network device, host;
    explicit device_and_host(const cfg_file &cfg, int batch)
    {
        srand(11);
        device = parse_network_cfg_custom(cfg.c_str(), batch, 1);
        srand(11);
        host = parse_network_cfg_on_cpu(cfg.c_str(), batch, 1);
    }
    ~device_and_host()
    {
        free_network(device);
        free_network(host);
    }
};

void expect_relative(const float *expected, const float *actual, size_t n, double tol)
{
    for (size_t i = 0; i < n; ++i) {
        const double scale = std::max(1.0, (double)std::fabs(expected[i]));
        ASSERT_LE(std::fabs((double)expected[i] - actual[i]) / scale, tol) << i;
    }
}

const char *const detector_cfg = "[net]\nbatch=2\nsubdivisions=1\nwidth=64\nheight=64\nchannels=3\n"
                                 "learning_rate=0.001\nmomentum=0.9\ndecay=0.0005\nmax_batches=100\n\n"
                                 "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\nstride=2\npad=1\nactivation=leaky\n\n"
                                 "[maxpool]\nsize=2\nstride=2\n\n"
                                 "[convolutional]\nfilters=8\nsize=1\nstride=1\npad=0\nactivation=mish\n\n"
                                 "[shortcut]\nfrom=-2\nactivation=linear\n\n"
                                 "[convolutional]\nfilters=14\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
                                 "[vumo]\nmask=0,1\nanchors=8,8,16,16\nclasses=2\nnum=2\n\n"
                                 "[route]\nlayers=-3\n\n"
                                 "[upsample]\nstride=2\n\n"
                                 "[convolutional]\nfilters=14\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
                                 "[vumo]\nmask=0,1\nanchors=8,8,16,16\nclasses=2\nnum=2\n";

}  // namespace

TEST(DeviceNetwork, ForwardAgreesWithTheHostForward)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    cfg_file cfg("forward", detector_cfg);
    device_and_host nets(cfg, 2);
    srand(5);
    std::vector<float> x(2 * 64 * 64 * 3);
    for (float &v : x) v = random_uniform(0, 1);
    const float *host = network_predict(nets.host, x.data());
    const std::vector<float> host_out = values(host, get_network_output_size(nets.host) * 2);
    const float *device = network_predict(nets.device, x.data());
    expect_relative(host_out.data(), device, host_out.size(), 1e-4);
    // Every head's host output agrees, not only the last.
    const layer &h1 = nets.host.layers[5], &d1 = nets.device.layers[5];
    expect_relative(h1.output, d1.output, (size_t)h1.outputs * h1.batch, 1e-4);
}

TEST(DeviceNetwork, OneTrainingStepUpdatesTheWeightsAsTheHostStep)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    cfg_file cfg("train", regression_cfg);
    device_and_host nets(cfg, 0);
    data d = regression_data(nets.host, 2, 9);
    train_network(nets.host, d);
    train_network(nets.device, d);
    for (int i : {0, 4}) {
        const layer &h = nets.host.layers[i], &g = nets.device.layers[i];
        const layer_kind &kind = kind_of(g.type);
        if (kind.pull) kind.pull(g);
        expect_relative(h.weights, g.weights, h.nweights, 1e-4);
        expect_relative(h.biases, g.biases, i == 0 ? h.n : h.outputs, 1e-4);
    }
    EXPECT_EQ(*nets.device.seen, *nets.host.seen);
    free_data(d);
}

TEST(DeviceNetwork, GraphReplayRepeatsForTheSameInputAndFollowsANewOne)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    cfg_file cfg("graph", std::string(detector_cfg).replace(std::string(detector_cfg).find("max_batches=100"), 15,
                                                            "max_batches=100\nuse_cuda_graph=1"));
    srand(3);
    network net = parse_network_cfg_custom(cfg.c_str(), 1, 1);
    std::vector<float> a(64 * 64 * 3), b(64 * 64 * 3);
    for (float &v : a) v = random_uniform(0, 1);
    for (float &v : b) v = random_uniform(0, 1);
    const size_t outputs = get_network_output_size(net);
    testing::internal::CaptureStdout();
    const std::vector<float> first = values(network_predict(net, a.data()), outputs);
    const std::string capture = testing::internal::GetCapturedStdout();
    EXPECT_NE(capture.find("Try to capture graph... \n"), std::string::npos);
    EXPECT_NE(capture.find(" graph is captured... \n"), std::string::npos);
    EXPECT_EQ(*net.cuda_graph_ready, 1);
    testing::internal::CaptureStdout();
    const std::vector<float> again = values(network_predict(net, a.data()), outputs);
    const std::vector<float> other = values(network_predict(net, b.data()), outputs);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("capture"), std::string::npos);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    free_network(net);
}

// A cfg of the [net] section alone builds a network without layers, whose device input still has
// room for a whole batch of the inputs the section gives.
TEST(DeviceNetwork, ANetworkWithoutLayersTakesItsInputOnTheDevice)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    cfg_file cfg("empty", "[net]\nbatch=2\nsubdivisions=1\nwidth=4\nheight=3\nchannels=2\n");
    network net = parse_network_cfg_custom(cfg.c_str(), 0, 0);
    ASSERT_EQ(net.n, 0);
    ASSERT_TRUE(network_on_device(net));
    std::vector<float> input(2 * 4 * 3 * 2), back(input.size());
    for (size_t i = 0; i < input.size(); ++i) input[i] = (float)i;
    cuda_push_array(net.input_state_gpu, input.data(), input.size());
    cuda_pull_array(net.input_state_gpu, back.data(), back.size());
    EXPECT_EQ(back, input);
    free_network(net);
}

TEST(DeviceNetwork, TwoDeviceAveragingLeavesIdenticalConvolutionWeights)
{
    if (!cuda_device_usable() || get_device_count() < 2) GTEST_SKIP() << "fewer than 2 devices";
    cfg_file cfg("two", regression_cfg);
    std::vector<network> nets(2);
    for (int i = 0; i < 2; ++i) {
        srand(7 + i);  // different starting weights
        cuda_set_device(i);
        nets[i] = parse_network_cfg_custom(cfg.c_str(), 0, 0);
    }
    data d = regression_data(nets[0], 4, 13);
    testing::internal::CaptureStdout();
    for (int k = 0; k < 4; ++k) train_multi_gpu(nets.data(), 2, d, 4);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Syncing... Done!\n"), std::string::npos);
    std::vector<float> w[2];
    for (int i = 0; i < 2; ++i) {
        cuda_set_device(i);
        const layer &l = nets[i].layers[0];
        w[i].resize(l.nweights);
        cuda_pull_array(l.weights_gpu, w[i].data(), l.nweights);
    }
    EXPECT_EQ(w[0], w[1]);
    free_data(d);
    for (int i = 0; i < 2; ++i) {
        cuda_set_device(i);
        free_network(nets[i]);
    }
}
#endif
