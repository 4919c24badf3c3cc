// Networks on devices. On the CPU: the per-layer timing tables (first measurement, smoothing,
// ranking, and a second, larger network that must not overrun them), the counters and the
// averaging of several copies, and whole multi-copy iterations on CPU networks. With a device
// (skipped without one): a whole network's device forward against its host forward, one training
// step's weights against the host step, graph replay (also of half-precision layers at a batch,
// of layers on auxiliary streams and of the reorganisations), convolutions cuDNN refuses in half
// precision, and two-device averaging; and what changes a network outside its passes: batch-norm
// folding and shortcut normalisation after loading, the evaluation copy of training (and a training
// run with mAP passes), a grown batch, and releasing the network whose graph is captured.
#include "gpu/network_kernels.h"
#include "train/multi_device.h"

#include "train/data.h"
#include "core/layer.h"
#include "train/matrix.h"
#include "core/network.h"
#include "core/parser.h"
#include "core/weights.h"
#include "base/utils.h"
#include "image/image.h"
#include "device_test_support.h"

#ifdef QUILLON_GPU
#include "gpu/quillon_cuda.h"
#endif
#ifdef QUILLON_DEVICE_SIM
#include "gpu/simulated/dnn/sim_dnn.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

// The cfg with more [net] keys.
std::string with_net_keys(const char *cfg, const std::string &keys)
{
    std::string text(cfg);
    const std::string after = "max_batches=100\n";
    text.insert(text.find(after) + after.size(), keys);
    return text;
}

// A network of the cfg at batch (0: the cfg's, for training), on the host or the device.
network build(const cfg_file &cfg, int batch, bool on_host, unsigned seed)
{
    const int selected = gpu_index;
    if (on_host) gpu_index = -1;
    srand(seed);
    network net = batch ? parse_network_cfg_custom(cfg.c_str(), batch, 1) : parse_network_cfg_custom(cfg.c_str(), 0, 0);
    gpu_index = selected;
    return net;
}

// New random weights, biases, batch-normalisation statistics and shortcut weights on the host,
// pushed to the device where the network has one: as a training step or a weights file leaves them.
void randomise_parameters(network &net)
{
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        if (l.type == CONVOLUTIONAL) {
            for (int k = 0; k < l.nweights; ++k) l.weights[k] = random_uniform(-.5f, .5f);
            for (int f = 0; f < l.n; ++f) l.biases[f] = random_uniform(-.5f, .5f);
            if (l.batch_normalize)
                for (int f = 0; f < l.n; ++f) {
                    l.scales[f] = random_uniform(.5f, 1.5f);
                    l.rolling_mean[f] = random_uniform(-.5f, .5f);
                    l.rolling_variance[f] = random_uniform(.5f, 2.f);
                }
        } else if (l.type == SHORTCUT) {
            // Positive: with every weight of a relu-normalised sum below its floor, folding and the
            // unfolded host pass disagree on the host already.
            for (int k = 0; k < l.nweights; ++k) l.weights[k] = random_uniform(.1f, 1);
        }
        const layer_kind &kind = kind_of(l.type);
        if (kind.push && holds_device_parameters(l)) kind.push(l);
    }
}

// The weights of a network written to a file of this process, removed with the object.
struct weights_of {
    fs::path path;
    explicit weights_of(const network &net, const std::string &name)
        : path(fs::temp_directory_path() / ("quillon_netk_" + name + "_" + std::to_string(getpid()) + ".weights"))
    {
        testing::internal::CaptureStdout();  // weighted shortcuts print their weights
        save_weights(net, path.c_str());
        testing::internal::GetCapturedStdout();
    }
    ~weights_of() { fs::remove(path); }
    const char *c_str() const { return path.c_str(); }
};

// The output of a host network of the cfg at batch 1 with the given weights.
std::vector<float> host_prediction(const cfg_file &cfg, const weights_of &weights, std::vector<float> &x)
{
    network host = build(cfg, 1, true, 1);
    load_weights(&host, weights.c_str());
    const std::vector<float> out = values(network_predict(host, x.data()), get_network_output_size(host));
    free_network(host);
    return out;
}

// The largest difference over the largest reference magnitude.
double norm_relative_error(const float *expected, const std::vector<float> &got)
{
    double diff = 0, scale = 1e-12;
    for (size_t i = 0; i < got.size(); ++i) {
        const double d = std::fabs((double)got[i] - expected[i]);
        diff = std::isnan(d) ? INFINITY : std::max(diff, d);
        scale = std::max(scale, (double)std::fabs(expected[i]));
    }
    return diff / scale;
}

std::vector<float> random_input(size_t n, unsigned seed)
{
    srand(seed);
    std::vector<float> x(n);
    for (float &v : x) v = random_uniform(0, 1);
    return x;
}

// Two weighted shortcuts (softmax- and relu-normalised) between batch-normalised convolutions.
const char *const fused_cfg = "[net]\nbatch=1\nsubdivisions=1\nwidth=32\nheight=32\nchannels=3\nmax_batches=100\n\n"
                              "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\nstride=2\npad=1\nactivation=leaky\n\n"
                              "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\nstride=1\npad=1\nactivation=mish\n\n"
                              "[shortcut]\nfrom=-2\nweights_type=per_channel\nweights_normalization=softmax\n"
                              "activation=linear\n\n"
                              "[shortcut]\nfrom=-3\nweights_type=per_feature\nweights_normalization=relu\n"
                              "activation=linear\n\n"
                              "[convolutional]\nbatch_normalize=1\nfilters=14\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
                              "[vumo]\nmask=0,1\nanchors=8,8,16,16\nclasses=2\nnum=2\n";

}  // namespace

TEST(DeviceNetwork, FusedInferenceAgreesWithTheUnfusedHostPass)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    cfg_file cfg("fused", fused_cfg);
    network host = build(cfg, 1, true, 21);
    srand(21);  // the head's builder seeds from the clock
    randomise_parameters(host);
    const weights_of weights(host, "fused");
    testing::internal::CaptureStdout();
    network *device = load_network_custom(cfg.c_str(), weights.c_str(), 0, 1);  // folds after loading
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(device->layers[0].batch_normalize, 0) << "folded";
    EXPECT_EQ(device->layers[2].weights_normalization, NO_NORMALIZATION) << "normalised";

    std::vector<float> x = random_input(32 * 32 * 3, 4);
    const size_t outputs = get_network_output_size(host);
    const std::vector<float> expected = values(network_predict(host, x.data()), outputs);
    testing::internal::CaptureStdout();
    const std::vector<float> got = values(network_predict(*device, x.data()), outputs);
    testing::internal::GetCapturedStdout();
    // The first convolution runs in single precision. The second, 8 channels to 8 filters, runs in
    // half precision from the half copy of its weights, within 2 % as a half-precision convolution
    // on its own; so does what follows it.
    for (int i : {0, 1, 2, 3, 4}) {
        const layer &h = host.layers[i], &d = device->layers[i];
        std::vector<float> pulled((size_t)d.outputs);
        cuda_pull_array(d.output_gpu, pulled.data(), pulled.size());
        EXPECT_LE(norm_relative_error(h.output, pulled), i == 0 ? 1e-5 : 2e-2) << "layer " << i;
    }
    EXPECT_LE(norm_relative_error(expected.data(), got), 2e-2);
    // The shortcuts' weights are the normalised ones, a softmax per channel over the two inputs.
    const layer &s = device->layers[2];
    for (int c = 0; c < s.nweights / 2; ++c) EXPECT_NEAR(s.weights[c] + s.weights[s.nweights / 2 + c], 1, 1e-3) << c;
    free_network_ptr(device);
    free(device);
    free_network(host);
}

namespace {

// A kind between a convolution (whose update follows the kind's input gradient) and a connected
// regression with its cost, over sequences of three steps.
// A height of 0 makes the image square.
std::string kind_cfg(const std::string &sections, int width, int height = 0)
{
    return "[net]\nbatch=6\nsubdivisions=1\nwidth=" + std::to_string(width) +
           "\nheight=" + std::to_string(height ? height : width) +
           "\nchannels=2\ntime_steps=3\nlearning_rate=0.05\nmomentum=0.9\ndecay=0.0005\nmax_batches=100\n\n"
           "[convolutional]\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n" +
           sections + "[connected]\noutput=3\nactivation=linear\n\n[cost]\ntype=sse\n";
}

// Every value of two weights files, the second within tolerance of the first (relative to 1 or more).
void expect_same_weights(const weights_of &want, const weights_of &got, double tolerance)
{
    auto read = [](const weights_of &w) {
        std::ifstream in(w.path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes;
    };
    const std::vector<char> a = read(want), b = read(got);
    ASSERT_EQ(a.size(), b.size());
    // The header (version and the seen counter) is compared as bytes, the arrays as floats.
    const size_t header = 3 * sizeof(int32_t) + sizeof(uint64_t);
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + header, b.begin()));
    const size_t n = (a.size() - header) / sizeof(float);
    std::vector<float> fa(n), fb(n);
    memcpy(fa.data(), a.data() + header, n * sizeof(float));
    memcpy(fb.data(), b.data() + header, n * sizeof(float));
    expect_relative(fa.data(), fb.data(), n, tolerance);
}

}  // namespace

// Each kind's device passes against its host passes in a whole network: three training iterations
// (forward over every step, backward through time, update), every parameter afterwards (sub-layers
// included), then two predictions that carry the recurrent state from one pass to the next.
TEST(DeviceNetwork, EveryKindTrainsAndPredictsAsOnTheHost)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    struct kind_case {
        const char *name;
        std::string sections;
        int width;
        int height = 0;  // square
    } const cases[] = {
        {"rnn", "[rnn]\noutput=6\nhidden=5\nactivation=leaky\n\n", 4},
        {"rnn_shortcut_loggy", "[rnn]\noutput=6\nhidden=5\nactivation=tanh\nlogistic=2\nshortcut=1\n\n", 4},
        {"gru", "[gru]\noutput=5\n\n", 4},
        {"lstm", "[lstm]\noutput=5\n\n", 4},
        {"crnn", "[crnn]\nsize=3\npad=1\nhidden=3\noutput=2\nactivation=leaky\n\n", 4},
        {"crnn_shortcut", "[crnn]\nsize=3\npad=1\nhidden=3\noutput=2\nactivation=logistic\nshortcut=1\n\n", 4},
        {"conv_lstm", "[conv_lstm]\nsize=3\npad=1\noutput=3\n\n", 4},
        {"conv_lstm_peephole", "[conv_lstm]\nsize=3\npad=1\noutput=3\npeephole=1\nstate_constrain=1\n\n", 4},
        {"conv_lstm_logistic", "[conv_lstm]\nsize=1\noutput=2\nlstm_activation=logistic\ntime_normalizer=0.5\n\n", 4},
        {"history", "[history]\nhistory_size=2\n\n", 4},
        {"history_long", "[history]\nhistory_size=4\n\n", 3},
        {"normalization", "[lrn]\nsize=3\nalpha=0.1\nbeta=0.75\nkappa=2\n\n", 4},
        {"normalization_wide", "[lrn]\nsize=5\nalpha=0.2\nbeta=0.5\nkappa=1\n\n", 4},
        // The shortcuts' inputs are connected layers, whose other consumer adds to their gradient on
        // both sides (a convolution stores its input gradient on the CPU and adds it on the device).
        {"shortcut_per_channel", "[connected]\noutput=8\nactivation=leaky\n\n"
                                 "[connected]\noutput=8\nactivation=logistic\n\n"
                                 "[shortcut]\nfrom=-2\nweights_type=per_channel\nweights_normalization=softmax\n"
                                 "activation=leaky\n\n", 4},
        {"shortcut_two_inputs", "[connected]\noutput=8\nactivation=leaky\n\n"
                                "[connected]\noutput=8\nactivation=logistic\n\n"
                                "[connected]\noutput=8\nactivation=linear\n\n"
                                "[shortcut]\nfrom=-2,-3\nweights_type=per_feature\nweights_normalization=relu\n"
                                "activation=linear\n\n", 4},
        {"shortcut_smaller_input", "[connected]\noutput=5\nactivation=leaky\n\n"
                                   "[connected]\noutput=8\nactivation=logistic\n\n"
                                   "[shortcut]\nfrom=-2\nweights_type=per_feature\nactivation=linear\n\n", 4},
        {"local", "[local]\nfilters=3\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n", 4},
        {"local_strided", "[local]\nfilters=2\nsize=2\nstride=2\npad=0\nactivation=logistic\n\n", 5},
        // Followed by a convolution, which stores its input gradient on the CPU: the host pass clears a
        // layer's gradient before its forward step only when the layer carries a train flag, which
        // upsampling does not, so an adding layer after it would carry gradients over on the host.
        {"downsample", "[upsample]\nstride=-2\nscale=0.5\n\n"
                       "[convolutional]\nfilters=3\nsize=1\nstride=1\npad=0\nactivation=linear\n\n", 5},
        {"downsample_even", "[upsample]\nstride=-2\n\n"
                            "[convolutional]\nfilters=3\nsize=1\nstride=1\npad=0\nactivation=linear\n\n", 4},
        // The older reorganisation permutes over its input geometry. Images wider than high (and the
        // reverse) tell width from height; a convolution follows for the reason given above.
        {"reorg", "[reorg]\nstride=2\n\n"
                  "[convolutional]\nfilters=3\nsize=1\nstride=1\npad=0\nactivation=linear\n\n", 6, 4},
        {"reorg_tall", "[reorg]\nstride=2\n\n"
                       "[convolutional]\nfilters=3\nsize=1\nstride=1\npad=0\nactivation=linear\n\n", 2, 6},
        {"reorg_stride3", "[convolutional]\nfilters=9\nsize=1\nstride=1\npad=0\nactivation=leaky\n\n"
                          "[reorg]\nstride=3\n\n"
                          "[convolutional]\nfilters=3\nsize=1\nstride=1\npad=0\nactivation=linear\n\n", 6, 3},
        // Reversed, odd sizes are allowed: 5 x 3 x 4 becomes 10 x 6 x 1.
        {"reorg_reverse_odd", "[reorg]\nstride=2\nreverse=1\n\n"
                              "[convolutional]\nfilters=3\nsize=1\nstride=1\npad=0\nactivation=linear\n\n", 5, 3},
        {"reorg_reverse_stride3", "[convolutional]\nfilters=18\nsize=1\nstride=1\npad=0\nactivation=leaky\n\n"
                                  "[reorg]\nstride=3\nreverse=1\n\n"
                                  "[convolutional]\nfilters=3\nsize=1\nstride=1\npad=0\nactivation=linear\n\n",
         3, 2},
    };
    for (const kind_case &k : cases) {
        SCOPED_TRACE(k.name);
        cfg_file cfg(k.name, kind_cfg(k.sections, k.width, k.height));
        srand(31);
        network device = parse_network_cfg_custom(cfg.c_str(), 0, 0);
        srand(31);
        network host = parse_network_cfg_on_cpu(cfg.c_str(), 0, 0);
        ASSERT_TRUE(network_on_device(device));
        ASSERT_FALSE(network_on_device(host));
        // Weighted sums start from other weights than 1, the same on both sides.
        for (network *net : {&host, &device}) {
            srand(17);
            for (int i = 0; i < net->n; ++i)
                if (net->layers[i].type == SHORTCUT)
                    for (int w = 0; w < net->layers[i].nweights; ++w)
                        net->layers[i].weights[w] = random_uniform(.2f, 1.5f);
            push_network_parameters(*net);
        }
        for (int iteration = 0; iteration < 3; ++iteration) {
            data d = regression_data(host, host.batch, 40 + iteration);
            const float host_loss = train_network(host, d);
            const float device_loss = train_network(device, d);
            EXPECT_NEAR(device_loss, host_loss, 1e-4 * std::max(1.f, std::fabs(host_loss))) << iteration;
            free_data(d);
        }
        {
            const weights_of want(host, std::string(k.name) + "_host"), got(device, std::string(k.name) + "_device");
            expect_same_weights(want, got, 1e-4);
        }
        // The row's kind: the last layer that is not one of the convolutions, connected layers or the cost
        // around it.
        int kind_index = device.n - 1;
        while (kind_index > 0 && (device.layers[kind_index].type == CONVOLUTIONAL ||
                                  device.layers[kind_index].type == CONNECTED || device.layers[kind_index].type == COST))
            --kind_index;
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<float> x = random_input((size_t)host.batch * host.w * host.h * host.c, 50 + pass);
            const size_t outputs = (size_t)get_network_output_size(host) * host.batch;
            const std::vector<float> want = values(network_predict(host, x.data()), outputs);
            const std::vector<float> got = values(network_predict(device, x.data()), outputs);
            expect_relative(want.data(), got.data(), outputs, 1e-4);
            // The kind's own output over every step and image.
            const layer &h = host.layers[kind_index], &g = device.layers[kind_index];
            const std::vector<float> kind_out = [&] {
                std::vector<float> v((size_t)g.outputs * device.batch);
                cuda_pull_array(g.output_gpu, v.data(), v.size());
                return v;
            }();
            expect_relative(h.output, kind_out.data(), kind_out.size(), 1e-4);
        }
        // Neither the host bridge nor host work inside the pass.
        const layer &g = device.layers[kind_index];
        EXPECT_NE(g.forward_gpu, forward_layer_on_host);
        EXPECT_NE(g.backward_gpu, backward_layer_on_host);
        EXPECT_NE(g.update_gpu, update_layer_on_host);
        const layer_host_work_fn host_work = kind_of(g.type).hands_work_to_host;
        EXPECT_FALSE(host_work && host_work(g, device));
        free_network(device);
        free_network(host);
    }
}

// The kinds with device state of their own follow a resize of the network: the states, the
// normalisation's sums and the shortcut's tables of its inputs are made again at the new size. Only
// training passes run: the CPU's inference takes the Winograd route for 3 x 3 convolutions, whose
// rounding the recurrent states would carry into the next training pass.
TEST(DeviceNetwork, KindsWithDeviceStateFollowAResize)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    const std::string text =
        "[net]\nbatch=6\nsubdivisions=1\nwidth=4\nheight=4\nchannels=2\ntime_steps=3\nlearning_rate=0.05\n"
        "momentum=0.9\ndecay=0.0005\nmax_batches=100\n\n"
        "[convolutional]\nfilters=3\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
        "[crnn]\nsize=3\npad=1\nhidden=3\noutput=2\nactivation=leaky\n\n"
        "[conv_lstm]\nsize=3\npad=1\noutput=3\npeephole=1\n\n"
        "[lrn]\nsize=3\nalpha=0.1\nbeta=0.75\nkappa=2\n\n"
        // The pooling adds to its input gradient on both sides, as the shortcut does.
        "[maxpool]\nsize=1\nstride=1\n\n"
        "[shortcut]\nfrom=-2\nweights_type=per_channel\nweights_normalization=softmax\nactivation=linear\n\n"
        "[maxpool]\nsize=2\nstride=2\n\n[cost]\ntype=sse\n";
    cfg_file cfg("resize_kinds", text);
    srand(37);
    network device = parse_network_cfg_custom(cfg.c_str(), 0, 0);
    srand(37);
    network host = parse_network_cfg_on_cpu(cfg.c_str(), 0, 0);
    for (int size : {4, 6, 3}) {
        SCOPED_TRACE(size);
        if (size != host.w) {
            resize_network(&host, size, size);
            testing::internal::CaptureStdout();
            resize_network(&device, size, size);
            testing::internal::GetCapturedStdout();
        }
        for (int iteration = 0; iteration < 2; ++iteration) {
            data d = regression_data(host, host.batch, 70 + size + iteration);
            const float host_loss = train_network(host, d);
            const float device_loss = train_network(device, d);
            EXPECT_NEAR(device_loss, host_loss, 1e-4 * std::max(1.f, std::fabs(host_loss))) << iteration;
            free_data(d);
        }
    }
    const weights_of want(host, "resize_kinds_host"), got(device, "resize_kinds_device");
    expect_same_weights(want, got, 1e-4);
    free_network(device);
    free_network(host);
}

namespace {

// Three predictions of a network captured as a graph, each against the host network's: the inputs
// (from input_seed) go first, second, first again. The outputs of the device network land in got.
void replays_against_host(const cfg_file &cfg, int batch, int time_steps, unsigned seed, unsigned input_seed,
                          std::vector<std::vector<float>> &got)
{
    testing::internal::CaptureStderr();
    srand(seed);
    network device = parse_network_cfg_custom(cfg.c_str(), batch, time_steps);
    srand(seed);
    network host = parse_network_cfg_on_cpu(cfg.c_str(), batch, time_steps);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(network_runs_on_device(device));
    const size_t outputs = (size_t)get_network_output_size(host) * host.batch;
    for (int pass = 0; pass < 3 && network_runs_on_device(device); ++pass) {
        std::vector<float> x = random_input((size_t)host.batch * host.w * host.h * host.c, input_seed + pass % 2);
        const std::vector<float> want = values(network_predict(host, x.data()), outputs);
        testing::internal::CaptureStdout();
        got.push_back(values(network_predict(device, x.data()), outputs));
        const std::string out = testing::internal::GetCapturedStdout();
        if (pass == 0) EXPECT_NE(out.find(" graph is captured... \n"), std::string::npos);
        EXPECT_EQ(*device.cuda_graph_ready, 1) << pass;
        expect_relative(want.data(), got.back().data(), outputs, 1e-4);
    }
    free_network(device);
    free_network(host);
}

}  // namespace

// Recurrent kinds run wholly on the device, so their network is captured as a graph; every replay
// carries the states on from the pass before, as the host passes do.
TEST(DeviceNetwork, GraphReplayCarriesTheRecurrentStatesOn)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    const std::string text = "[net]\nbatch=3\nwidth=3\nheight=3\nchannels=2\ntime_steps=3\nuse_cuda_graph=1\n\n"
                             "[convolutional]\nfilters=3\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
                             "[conv_lstm]\nsize=3\npad=1\noutput=2\npeephole=1\n\n"
                             "[gru]\noutput=4\n\n[history]\nhistory_size=2\n\n[lstm]\noutput=3\n\n"
                             "[rnn]\noutput=3\nhidden=4\nactivation=tanh\n\n[connected]\noutput=2\nactivation=linear\n";
    cfg_file cfg("graph_recurrent", text);
    std::vector<std::vector<float>> got;
    replays_against_host(cfg, 3, 3, 23, 60, got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0], got[2]) << "the same input meets another state";
}

// Both reorganisations run on the device, so a network holding them in either direction is captured
// as a graph, and its replays follow the input as the host passes do.
TEST(DeviceNetwork, GraphCaptureTakesInTheReorganisations)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    const std::string text = "[net]\nbatch=2\nwidth=6\nheight=4\nchannels=2\nuse_cuda_graph=1\n\n"
                             "[convolutional]\nfilters=8\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
                             "[reorg]\nstride=2\n\n[reorg]\nstride=2\nreverse=1\n\n[reorg3d]\nstride=2\n\n"
                             "[connected]\noutput=5\nactivation=linear\n";
    cfg_file cfg("graph_reorg", text);
    std::vector<std::vector<float>> got;
    replays_against_host(cfg, 2, 1, 29, 70, got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0], got[1]);
    EXPECT_EQ(got[0], got[2]);
}

TEST(DeviceNetwork, EvaluationCopyComputesWithItsOwnBuffersAcrossTrainingResizes)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    // The evaluation network replays a captured graph; the training network it copies from runs
    // at batch 2 and is resized between the copies, which releases its buffers.
    cfg_file cfg("evaluation", with_net_keys(detector_cfg, "use_cuda_graph=1\n"));
    network train = build(cfg, 0, false, 31);
    network eval = build(cfg, 1, false, 32);
    ASSERT_EQ(train.batch, 2);
    std::vector<float> x = random_input(64 * 64 * 3, 6);
    const size_t outputs = get_network_output_size(eval);
    std::vector<float> previous;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        srand(40 + round);
        randomise_parameters(train);
        const weights_of weights(train, "evaluation");
        copy_weights_net(train, &eval);
        EXPECT_EQ(eval.layers[0].batch, 1);
        testing::internal::CaptureStdout();
        const std::vector<float> got = values(network_predict(eval, x.data()), outputs);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(*eval.cuda_graph_ready, 1);
        const std::vector<float> expected = host_prediction(cfg, weights, x);
        expect_relative(expected.data(), got.data(), outputs, 1e-4);
        EXPECT_NE(got, previous);
        previous = got;
        testing::internal::CaptureStdout();
        resize_network(&train, 96, 96);
        resize_network(&train, 64, 64);
        testing::internal::GetCapturedStdout();
    }
    free_network(eval);
    free_network(train);
}

TEST(DeviceNetwork, TrainingWithMapPassesRunsOnTheDevice)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    // Two iterations with a change of input size, then the mAP pass of the last one, whose
    // network replays a captured graph.
    const fs::path dir = fs::temp_directory_path() / ("quillon_netk_map_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "backup");
    auto write = [](const fs::path &p, const std::string &text) { std::ofstream(p) << text; };
    std::string list;
    for (int i = 0; i < 4; ++i) {
        image im = make_image(32, 32, 3);
        for (int k = 0; k < 32 * 32 * 3; ++k) im.data[k] = (float)((k * 7 + i * 13) % 97) / 97;
        const std::string stem = (dir / ("img" + std::to_string(i))).string();
        save_image_options(im, stem.c_str());
        free_image(im);
        write(stem + ".txt", "0 0.5 0.5 0.4 0.4\n1 0.25 0.25 0.2 0.3\n");
        list += stem + ".jpg\n";
    }
    write(dir / "train.txt", list);
    write(dir / "names.txt", "a\nb\n");
    write(dir / "tiny.data", "train=" + (dir / "train.txt").string() + "\nvalid=" + (dir / "train.txt").string() +
                                 "\nnames=" + (dir / "names.txt").string() + "\nbackup=" + (dir / "backup").string() +
                                 "\n");
    write(dir / "tiny.cfg", "[net]\nbatch=2\nsubdivisions=1\nwidth=32\nheight=32\nchannels=3\nlearning_rate=0.001\n"
                            "momentum=0.9\ndecay=0.0005\nmax_batches=2\npolicy=constant\nuse_cuda_graph=1\n\n"
                            "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\nstride=2\npad=1\nactivation=leaky\n\n"
                            "[convolutional]\nfilters=14\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
                            "[vumo]\nmask=0,1\nanchors=8,8,16,16\nclasses=2\nnum=2\njitter=0\nrandom=1\n");
    int gpu = 0;
    testing::internal::CaptureStdout();
    train_detector((dir / "tiny.data").c_str(), (dir / "tiny.cfg").c_str(), nullptr, &gpu, 1, 0, 1, 1, .25f, .5f, 0,
                   0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("mean_average_precision (mAP@0.50) = "), std::string::npos) << out;
    EXPECT_NE(out.find(" graph is captured... \n"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "backup" / "tiny_best.weights"));
    EXPECT_TRUE(fs::exists(dir / "backup" / "tiny_final.weights"));
    fs::remove_all(dir);
}

TEST(DeviceNetwork, AGrownBatchForwardsAsTheHostNetworkBuiltForIt)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    cfg_file cfg("grow", detector_cfg);
    network device = build(cfg, 1, false, 11);
    network host = build(cfg, 3, true, 11);
    {
        // The same weights whatever the clock-seeded builder of the heads drew after them.
        const weights_of weights(device, "grow");
        load_weights(&host, weights.c_str());
    }
    testing::internal::CaptureStdout();
    set_batch_network(&device, 3);
    testing::internal::GetCapturedStdout();
    std::vector<float> x = random_input(3 * 64 * 64 * 3, 8);
    const size_t outputs = (size_t)get_network_output_size(host) * 3;
    const std::vector<float> expected = values(network_predict(host, x.data()), outputs);
    const float *got = network_predict(device, x.data());
    expect_relative(expected.data(), got, outputs, 1e-4);
    const layer &h1 = host.layers[5], &d1 = device.layers[5];
    expect_relative(h1.output, d1.output, (size_t)h1.outputs * 3, 1e-4);
    free_network(device);
    free_network(host);
}

TEST(DeviceNetwork, ReleasingTheNetworkThatOwnsTheGraphLeavesTheOtherFreeToCapture)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    cfg_file cfg("release", with_net_keys(detector_cfg, "use_cuda_graph=1\n"));
    network a = build(cfg, 1, false, 3), b = build(cfg, 1, false, 3);
    std::vector<float> x = random_input(64 * 64 * 3, 9);
    const size_t outputs = get_network_output_size(a);
    testing::internal::CaptureStdout();
    const std::vector<float> first = values(network_predict(a, x.data()), outputs);
    const std::vector<float> replayed = values(network_predict(a, x.data()), outputs);
    values(network_predict(b, x.data()), outputs);  // takes the graph over
    EXPECT_EQ(*a.cuda_graph_ready, 0);
    EXPECT_EQ(*b.cuda_graph_ready, 1);
    free_network(b);
    const std::vector<float> recaptured = values(network_predict(a, x.data()), outputs);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(*a.cuda_graph_ready, 1);
    EXPECT_EQ(first, replayed);
    EXPECT_EQ(first, recaptured);
    free_network(a);
}

namespace {

// Three 3 x 3 convolutions over 16 x 16 x 3; filters gives the count of each (8: the later two take
// the half-precision path on a device with Tensor Cores).
std::string convolutions_cfg(int filters, const std::string &net_extra, const std::string &second_extra)
{
    const std::string conv = "[convolutional]\nfilters=" + std::to_string(filters) + "\nsize=3\nstride=1\npad=1\n";
    return "[net]\nbatch=2\nsubdivisions=1\nwidth=16\nheight=16\nchannels=3\n" + net_extra + "\n" + conv +
           "activation=leaky\n\n" + conv + second_extra + "activation=leaky\n\n" + conv + "activation=linear\n";
}

// The device network's predictions for two inputs against the host's.
void expect_predictions_match(device_and_host &nets, int batch, double tolerance)
{
    const size_t outputs = (size_t)get_network_output_size(nets.host) * batch;
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "input " << seed);
        srand(seed);
        std::vector<float> x((size_t)batch * 16 * 16 * 3);
        for (float &v : x) v = random_uniform(0, 1);
        const std::vector<float> host = values(network_predict(nets.host, x.data()), outputs);
        expect_relative(host.data(), network_predict(nets.device, x.data()), outputs, tolerance);
    }
}

}  // namespace

// A captured graph records the whole forward pass and replay gives the host's outputs, for the
// captured input and a new one: with half-precision layers at a batch of two (their buffers, made
// for one image, grow before the capture, which forbids allocation) and with layers on auxiliary
// streams, the last of them ending the pass away from the capturing stream (the capture takes them
// in and joins them back).
TEST(DeviceNetwork, GraphReplayHoldsHalfPrecisionLayersAndAuxiliaryStreams)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    struct graph_case {
        const char *name;
        std::string cfg;
        double tolerance;
    };
    const graph_case cases[] = {
        {"half precision", convolutions_cfg(8, "use_cuda_graph=1\n", ""), 2e-2},
        {"auxiliary streams", convolutions_cfg(6, "use_cuda_graph=1\n", "stream=1\nwait_stream=0\n"), 1e-4},
    };
    for (const graph_case &k : cases) {
        SCOPED_TRACE(k.name);
        cfg_file cfg("graph_case", k.cfg);
        device_and_host nets(cfg, 2);
        expect_predictions_match(nets, 2, k.tolerance);
        EXPECT_EQ(*nets.device.cuda_graph_ready, 1);
    }
}

#ifdef QUILLON_DEVICE_SIM
// cuDNN has no half-precision kernel for some shapes: the build must not end on asking, and the
// layer runs in single precision. Run on a device with Tensor Cores (the network's cudnn_half set)
// and, as its own test entry, on one without (nothing then asks for the half algorithms at all).
TEST(DeviceNetwork, AConvolutionRefusedInHalfPrecisionRunsInSinglePrecision)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    struct refusal {
        refusal() { quillon_sim::dnn::refuse_half_precision(true); }
        ~refusal() { quillon_sim::dnn::refuse_half_precision(false); }
    } refused;
    cfg_file cfg("refused_half", convolutions_cfg(8, "", ""));
    device_and_host nets(cfg, 2);
    SCOPED_TRACE(testing::Message() << "cudnn_half " << nets.device.cudnn_half);
    expect_predictions_match(nets, 2, 1e-4);
}
#endif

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
