// The exported ONNX models against our own forward pass: every exportable kind in a table of small
// networks with random parameters, and the bundled shapes detector, each run by an independent
// runtime (ONNX Runtime under Node.js, tests/export/run_onnx.mjs); decoded boxes after the runtime's
// suppression against the detector's; refusals that name the layer.
#include "core/network.h"
#include "core/weights.h"
#include "layer_test_support.h"
#include "quillon.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The helper script that loads an exported model in ONNX Runtime under Node.js; run_runtime passes
// it the model, an input file, a shape and a folder, and reads what it prints.
const std::string runtime_script = QUILLON_SOURCE_DIR "/tests/export/run_onnx.mjs";

// The runtime is a test-only download from npm that the bootstrap installs. Where it could not (no
// way to the registry), the comparisons are skipped and say why, unless the run requires them (CI does).
const char *runtime_missing()
{
    // Static, so the installed runtime is looked for once per process and every test after the
    // first reuses that answer.
    static const bool missing = !fs::exists(QUILLON_SOURCE_DIR "/tests/export/runtime/node_modules/onnxruntime-node");
    return missing ? "ONNX Runtime is not installed: scripts/bootstrap.sh could not fetch onnxruntime-node" : nullptr;
}

// Wrapped in do/while(0) so the macro is one statement after an if. FAIL() and GTEST_SKIP() both
// return from the enclosing function, so it belongs at the top of a test body, before any file is
// written. Any value of QUILLON_REQUIRE_TEST_RUNTIMES, even an empty one, turns the skip into a
// failure, because only whether getenv finds the variable is tested.
#define SKIP_WITHOUT_RUNTIME()                                                  \
    do {                                                                        \
        if (const char *why = runtime_missing()) {                              \
            if (getenv("QUILLON_REQUIRE_TEST_RUNTIMES")) FAIL() << why;         \
            GTEST_SKIP() << why;                                                \
        }                                                                       \
    } while (0)
// The bundled detector that three tests export. Its cfg is read as is, while the small cases write
// their own cfg into a work folder.
const std::string shapes_cfg = QUILLON_SOURCE_DIR "/examples/shapes/shapes.cfg";
const std::string shapes_weights = QUILLON_SOURCE_DIR "/examples/shapes/shapes.weights";

// The outputs of one run of the runtime: values by output name (integers widened to double).
struct runtime_outputs {
    // Filled from the files the script writes. Float32 outputs and int64 outputs such as the
    // suppression's selected indices share one double vector, so callers compare both kinds the
    // same way.
    std::map<std::string, std::vector<double>> values;
    // Each output's shape as printed by the script, for example {1, 3, 12, 12} for a head, kept
    // beside its values so batch and channel counts can be checked.
    std::map<std::string, std::vector<int64_t>> dims;
};

// Each test gets its own folder under the build tree. It is emptied first, so nothing from an
// earlier run (an old net.onnx, stale output .bin files) can pass for this run's results. The
// refused-kinds test depends on this when it expects no model file.
fs::path work_folder(const std::string &name)
{
    const fs::path folder = fs::path(QUILLON_BINARY_DIR) / "onnx_export_tests" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void write_floats(const fs::path &path, const std::vector<float> &values)
{
    // Raw float32 in the machine's own byte order with no header. The script is told the shape
    // separately, so the byte count alone must match it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(values.data()), (std::streamsize)(values.size() * sizeof(float)));
}

// Runs the model in the runtime; fails the test (with the runtime's own words) when it cannot.
runtime_outputs run_runtime(const fs::path &model, const std::vector<float> &input, const std::vector<int> &dims)
{
    const fs::path folder = model.parent_path();
    write_floats(folder / "input.bin", input);
    std::string shape;
    // Joins the dimensions with commas and no spaces so they form one command-line word: {2, 3,
    // 10, 12} becomes "2,3,10,12".
    for (size_t i = 0; i < dims.size(); ++i) shape += (i ? "," : "") + std::to_string(dims[i]);
    // The runtime's stderr goes to runtime.log in the same folder. Only stdout comes back through
    // the pipe, so the log is read only when the run fails.
    const std::string command = "node " + runtime_script + " " + model.string() + " " + (folder / "input.bin").string() +
                                " " + shape + " " + folder.string() + " 2>" + (folder / "runtime.log").string();
    // popen runs the command through the shell, so the paths are assumed to hold no spaces or
    // shell characters. They are built only from the source and build directories and the case
    // names.
    FILE *pipe = popen(command.c_str(), "r");
    runtime_outputs out;
    if (!pipe) {
        ADD_FAILURE() << "cannot start " << command;
        return out;
    }
    std::string text;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    // pclose returns the shell's wait status, and any nonzero value counts as failure. The
    // script's stdout and its logged stderr are then both shown, and an empty result is returned
    // so that the caller's count checks fail rather than crash.
    const int status = pclose(pipe);
    if (status != 0) {
        std::ifstream log(folder / "runtime.log");
        const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "the runtime failed (the bootstrap installs it: scripts/bootstrap.sh):\n" << text << said;
        return out;
    }
    std::istringstream lines(text);
    std::string name, type, dims_text;
    // Each line of stdout is "name type dims", for instance "head_0 float32 1,14,8,8". The loop
    // stops at the first line that does not give all three words. The values themselves are read
    // from name.bin in the folder.
    while (lines >> name >> type >> dims_text) {
        std::vector<int64_t> &d = out.dims[name];
        std::istringstream parts(dims_text);
        for (std::string p; std::getline(parts, p, ',');) d.push_back(std::stoll(p));
        std::ifstream in(folder / (name + ".bin"), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<double> &v = out.values[name];
        if (type == "float32") {
            const float *f = reinterpret_cast<const float *>(bytes.data());
            // Integer division drops a trailing partial element, so a truncated file gives fewer
            // values. The size checks in the callers then report it.
            v.assign(f, f + bytes.size() / sizeof(float));
        } else if (type == "int64") {
            const int64_t *k = reinterpret_cast<const int64_t *>(bytes.data());
            v.assign(k, k + bytes.size() / sizeof(int64_t));
        } else {
            // The output is still recorded, with its dims and an empty value vector, so later
            // lookups by name find it, and the test fails on its size.
            ADD_FAILURE() << "unexpected output type " << type;
        }
    }
    return out;
}

// The largest difference over the largest reference magnitude: one bound for a whole tensor, so
// values near zero are held to the tensor's scale rather than to their own.
double relative_error(const std::vector<double> &got, const float *expected, size_t count)
{
    // Starting the largest magnitude at 1e-12 avoids dividing by zero when the reference is all
    // zeros. With a largest |expected| of 2.0 and a worst difference of 1e-4, the result is 5e-5,
    // under the 1e-4 bound the callers use.
    double largest = 1e-12, difference = 0;
    for (size_t i = 0; i < count; ++i) {
        largest = std::max(largest, (double)std::fabs(expected[i]));
        difference = std::max(difference, std::fabs(got[i] - expected[i]));
        // A NaN or infinity from the runtime gives an error of infinity whatever the other values
        // are, so it always exceeds the bound. std::max alone would let a NaN difference pass
        // unnoticed.
        if (!std::isfinite(got[i])) return INFINITY;
    }
    return difference / largest;
}

// Random biases and batch-normalisation statistics (the builder leaves them at 0 and 1), saved so the
// export reads them from a weights file as a user's would.
void randomise_parameters(network &net, unsigned seed)
{
    // A fixed seed, so every run exports and compares the same parameters and a failure can be
    // reproduced.
    std::mt19937 generator(seed);
    // Scales and variances come from 0.5..1.5, so a variance is never zero or negative and
    // normalisation never divides by zero. Everything else is centred on zero so that both signs
    // are exercised.
    std::uniform_real_distribution<float> centred(-.5f, .5f), positive(.5f, 1.5f);
    // A null array is skipped by the loop condition, so layers that lack, for example,
    // batch-normalisation arrays need no separate test.
    auto fill = [&](float *a, int n, bool above_zero) {
        for (int i = 0; a && i < n; ++i) a[i] = above_zero ? positive(generator) : centred(generator);
    };
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        // The per-channel count differs by kind: a connected layer has one bias per output, a
        // batchnorm layer one per output channel, and a convolution one per filter (l.n).
        const int channels = l.type == CONNECTED ? l.outputs : l.type == BATCHNORM ? l.out_c : l.n;
        if (l.type == CONVOLUTIONAL || l.type == CONNECTED || l.type == BATCHNORM) {
            fill(l.biases, channels, false);
            if (l.batch_normalize || l.type == BATCHNORM) {
                fill(l.scales, channels, true);
                fill(l.rolling_mean, channels, false);
                fill(l.rolling_variance, channels, true);
            }
        }
        // Shortcut and implicit layers keep their learned values in weights, not biases, and the
        // full nweights count is filled.
        if (l.type == SHORTCUT || l.type == IMPLICIT) fill(l.weights, l.nweights, false);
    }
}

std::string net_section(int w, int h, int c) 
{
    // Always a batch of 1 in the cfg. compare_case and the other tests choose the real batch when
    // they load the network with load_network_custom.
    return "[net]\nbatch=1\nwidth=" + std::to_string(w) + "\nheight=" + std::to_string(h) + "\nchannels=" +
           std::to_string(c) + "\n\n";
}

struct export_case {
    const char *name;
    // Sections separated by blank lines, with no [net], which net_section adds in front.
    const char *layers;  // the cfg after [net]
    int w, h, c;
    // The defaults give pictures in 0..1. Cases whose pieces switch at negative inputs or above 1,
    // such as relu6 or hard_mish, widen the range so that every piece is reached.
    float low = 0, high = 1;  // range of the input values
};

// Builds the case's network with random parameters, exports it and compares the runtime's outputs
// (the raw head outputs, or the network output) with ours on a batch of `batch` random pictures.
void compare_case(const export_case &e, int batch = 1, bool dynamic = false)
{
    SCOPED_TRACE(e.name);
    // The folder name joins the case name, "_dynamic" for a free batch and the batch count, so
    // "conv_batchnorm" with batch 3 and a free batch uses conv_batchnorm_dynamic3.
    const fs::path folder = work_folder(std::string(e.name) + (dynamic ? "_dynamic" : "") + std::to_string(batch));
    const fs::path cfg = folder / "net.cfg", weights = folder / "net.weights", model = folder / "net.onnx";
    std::ofstream(cfg) << net_section(e.w, e.h, e.c) << e.layers;
    // Built for training: the statistics of batch normalisation are kept, not folded.
    network *built = load_network(cfg.c_str(), nullptr, 0);
    // Seed 7 for the parameters and seed 11 for the input, below, keep the two random streams
    // apart.
    randomise_parameters(*built, 7);
    // Written to a weights file so that the export reads the randomised values the same way the
    // reloaded network does, through the weights reader.
    save_weights(*built, weights.c_str());
    // The network is freed and then its own allocation, since load_network returns a heap pointer.
    // The same pair ends every loaded network in this file.
    free_network_ptr(built);
    free(built);

    onnx_export_options options = {};
    options.batch = batch;
    // With a free batch the model is still exported for batch but declares that dimension free,
    // and the runtime is then given the real batch in the shape.
    options.dynamic_batch = dynamic;
    char message[512] = "";
    // A nonzero return fails at once and shows the exporter's message. Nothing below may run
    // against a model that was not written.
    ASSERT_EQ(export_onnx(cfg.c_str(), weights.c_str(), model.c_str(), &options, message, sizeof message), 0) << message;

    // Reloaded with the saved weights and the case's batch, so our forward pass uses exactly the
    // parameters the export saw.
    network *net = load_network_custom(cfg.c_str(), weights.c_str(), 0, batch);
    std::vector<float> input = seeded_random_vector((size_t)batch * e.w * e.h * e.c, 11, e.low, e.high);
    network_predict(*net, input.data());
    // The runtime is told NCHW, that is batch, channels, height, width, the same planar order the
    // input vector holds.
    const runtime_outputs got = run_runtime(model, input, {batch, e.c, e.h, e.w});

    std::vector<int> heads;
    for (int i = 0; i < net->n; ++i)
        if (net->layers[i].type == VUMO || net->layers[i].type == GAUSSIAN_VUMO) heads.push_back(i);
    auto check = [&](const std::string &name, const layer &l) {
        ASSERT_EQ(got.values.count(name), 1u) << "no output " << name;
        const std::vector<double> &v = got.values.at(name);
        // An anti-aliased layer's output is its blur's.
        const int outputs = l.antialiasing && l.input_layer ? l.input_layer->outputs : l.outputs;
        ASSERT_EQ(v.size(), (size_t)batch * outputs) << name;
        // The reference is l.output, which holds the whole batch after network_predict.
        EXPECT_LE(relative_error(v, l.output, v.size()), 1e-4) << name;
        // The first dimension must be the batch for both a fixed and a free batch, which checks
        // that the exported input shape was honoured.
        EXPECT_EQ(got.dims.at(name)[0], batch) << name;
    };
    if (heads.empty()) {
        int last = net->n - 1;
        while (last > 0 && net->layers[last].type == COST) --last;
        check("output", net->layers[last]);
    }
    for (size_t k = 0; k < heads.size(); ++k) check("head_" + std::to_string(k), net->layers[heads[k]]);
    free_network_ptr(net);
    free(net);
}

const char *const conv3 = "[convolutional]\nfilters=6\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n";

// Each entry gives the name, the layers after [net], the width, height and channels, and
// optionally the input range. Odd sizes such as 13x11 check rounding at borders and strides.
const export_case kind_cases[] = {
    {"conv_batchnorm", "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\nstride=1\npad=1\nactivation=leaky\n", 12, 10, 3},
    {"conv_groups_dilation_stride", "[convolutional]\nfilters=6\nsize=3\nstride=2\npad=1\ngroups=3\ndilation=2\nactivation=mish\n", 13, 11, 6},
    {"conv_stride_xy", "[convolutional]\nfilters=4\nsize=5\nstride_x=2\nstride_y=1\npad=1\nactivation=swish\n", 14, 9, 3},
    {"conv_padding_no_pad", "[convolutional]\nfilters=4\nsize=3\nstride=1\npadding=2\nactivation=hard_mish\n", 9, 9, 2, -3, 3},
    {"conv_depthwise", "[convolutional]\nbatch_normalize=1\nfilters=4\nsize=3\nstride=1\npad=1\ngroups=4\nactivation=relu6\n", 8, 8, 4, -2, 8},
    {"conv_norm_channels", "[convolutional]\nfilters=5\nsize=1\nactivation=normalize_channels\n", 7, 6, 3, -1, 1},
    {"conv_norm_channels_softmax", "[convolutional]\nfilters=5\nsize=1\nactivation=normalize_channels_softmax\n", 7, 6, 3, -1, 1},
    {"conv_norm_channels_softmax_maxval", "[convolutional]\nfilters=5\nsize=1\nactivation=normalize_channels_softmax_maxval\n", 7, 6, 3, -1, 1},
    {"conv_antialiasing", "[convolutional]\nfilters=4\nsize=3\nstride=2\npad=1\nantialiasing=1\nactivation=leaky\n", 12, 12, 3},
    {"maxpool_2_2", "[maxpool]\nsize=2\nstride=2\n", 12, 10, 3},
    {"maxpool_odd_input", "[maxpool]\nsize=2\nstride=2\n", 13, 11, 3},
    {"maxpool_3_1", "[maxpool]\nsize=3\nstride=1\n", 9, 9, 2},
    {"maxpool_5_1", "[maxpool]\nsize=5\nstride=1\n", 9, 9, 2},
    {"maxpool_stride_xy", "[maxpool]\nsize=3\nstride_x=2\nstride_y=1\n", 10, 9, 2},
    {"maxpool_wide_padding", "[maxpool]\nsize=2\nstride=1\npadding=4\n", 6, 6, 2, -1, 0},
    {"maxpool_depth", "[maxpool]\nmaxpool_depth=1\nout_channels=3\nsize=1\nstride=1\n", 6, 5, 8},
    {"maxpool_antialiasing", "[maxpool]\nsize=2\nstride=2\nantialiasing=1\n", 12, 12, 3},
    {"local_avgpool", "[local_avgpool]\nsize=3\nstride=2\n", 11, 9, 3},
    {"avgpool", "[convolutional]\nfilters=5\nsize=3\npad=1\nactivation=linear\n\n[avgpool]\n", 8, 7, 3},
    {"route_concat", "[convolutional]\nfilters=4\nsize=1\nactivation=linear\n\n[convolutional]\nfilters=3\nsize=3\npad=1\nactivation=leaky\n\n[route]\nlayers=-1,-2\n", 8, 8, 3},
    {"route_groups", "[convolutional]\nfilters=8\nsize=1\nactivation=linear\n\n[route]\nlayers=-1\ngroups=2\ngroup_id=1\n", 8, 8, 3},
    {"shortcut", "[convolutional]\nfilters=3\nsize=1\nactivation=linear\n\n[convolutional]\nfilters=3\nsize=3\npad=1\nactivation=leaky\n\n[shortcut]\nfrom=-2\nactivation=linear\n", 8, 8, 3},
    {"shortcut_mish", "[convolutional]\nfilters=3\nsize=1\nactivation=linear\n\n[convolutional]\nfilters=3\nsize=3\npad=1\nactivation=leaky\n\n[shortcut]\nfrom=-2\nactivation=mish\n", 8, 8, 3},
    {"shortcut_weighted_channels_softmax", "[convolutional]\nfilters=3\nsize=1\nactivation=linear\n\n[convolutional]\nfilters=3\nsize=3\npad=1\nactivation=leaky\n\n[shortcut]\nfrom=-2\nweights_type=per_channel\nweights_normalization=softmax\nactivation=linear\n", 8, 8, 3},
    {"shortcut_weighted_feature_relu", "[convolutional]\nfilters=3\nsize=1\nactivation=linear\n\n[convolutional]\nfilters=3\nsize=3\npad=1\nactivation=leaky\n\n[convolutional]\nfilters=3\nsize=1\nactivation=linear\n\n[shortcut]\nfrom=-2,-3\nweights_type=per_feature\nweights_normalization=relu\nactivation=logistic\n", 8, 8, 3},
    {"shortcut_fewer_channels", "[convolutional]\nfilters=2\nsize=1\nactivation=leaky\n\n[convolutional]\nfilters=5\nsize=3\npad=1\nactivation=leaky\n\n[shortcut]\nfrom=-2\nactivation=linear\n", 6, 6, 3},
    {"scale_channels", "[convolutional]\nfilters=6\nsize=3\npad=1\nactivation=leaky\n\n[avgpool]\n\n[convolutional]\nfilters=6\nsize=1\nactivation=logistic\n\n[scale_channels]\nfrom=-3\nactivation=linear\n", 8, 8, 3},
    {"scale_channels_wh", "[convolutional]\nfilters=6\nsize=3\npad=1\nactivation=leaky\n\n[convolutional]\nfilters=1\nsize=1\nactivation=logistic\n\n[scale_channels]\nfrom=-2\nscale_wh=1\nactivation=leaky\n", 8, 8, 3},
    {"sam", "[convolutional]\nfilters=4\nsize=3\npad=1\nactivation=leaky\n\n[convolutional]\nfilters=4\nsize=1\nactivation=logistic\n\n[sam]\nfrom=-2\n", 8, 8, 3},
    {"upsample", "[convolutional]\nfilters=3\nsize=1\nactivation=leaky\n\n[upsample]\nstride=2\n", 5, 4, 3},
    {"upsample_scaled", "[upsample]\nstride=3\nscale=0.5\n", 4, 5, 2},
    {"downsample", "[upsample]\nstride=-2\n", 9, 8, 2},
    {"reorg", "[reorg3d]\nstride=2\n", 8, 6, 3},
    {"reorg_reverse", "[reorg3d]\nstride=2\nreverse=1\n", 3, 2, 16},
    {"reorg_old", "[reorg]\nstride=2\n", 6, 4, 4},
    {"reorg_old_reverse", "[reorg]\nstride=2\nreverse=1\n", 3, 2, 8},
    {"connected_batchnorm", "[convolutional]\nfilters=4\nsize=3\nstride=2\npad=1\nactivation=leaky\n\n[connected]\noutput=10\nbatch_normalize=1\nactivation=tanh\n", 8, 6, 3},
    {"softmax_groups", "[connected]\noutput=12\nactivation=linear\n\n[softmax]\ngroups=3\n", 4, 4, 2},
    {"softmax_temperature", "[connected]\noutput=7\nactivation=linear\n\n[softmax]\ntemperature=2.5\n", 4, 4, 2},
    {"dropout_batchnorm_cost", "[convolutional]\nfilters=4\nsize=3\npad=1\nactivation=leaky\n\n[dropout]\nprobability=.3\n\n[batchnorm]\n\n[cost]\n", 6, 6, 3},
    {"implicit", "[implicit]\nfilters=5\n", 4, 4, 3},
    {"empty", "[convolutional]\nfilters=3\nsize=1\nactivation=linear\n\n[empty]\n\n[convolutional]\nfilters=3\nsize=1\nactivation=elu\n", 5, 5, 3, -2, 2},
    {"vumo_head",
     "[convolutional]\nfilters=14\nsize=1\nactivation=linear\n\n[vumo]\nmask=0,1\nanchors=4,5, 8,9, 12,12\nclasses=2\nnum=3\n",
     8, 8, 3, -1, 1},
    {"vumo_head_scaled",
     "[convolutional]\nfilters=14\nsize=1\nactivation=linear\n\n[vumo]\nmask=1,2\nanchors=4,5, 8,9, 12,12\nclasses=2\nnum=3\nscale_x_y=1.1\n",
     8, 8, 3, -1, 1},
    {"vumo_head_new_coords",
     "[convolutional]\nfilters=14\nsize=1\nactivation=logistic\n\n[vumo]\nmask=0,1\nanchors=4,5, 8,9, 12,12\nclasses=2\nnum=3\nnew_coords=1\nscale_x_y=2\n",
     8, 8, 3, -1, 1},
    {"gaussian_vumo_head",
     "[convolutional]\nfilters=22\nsize=1\nactivation=linear\n\n[Gaussian_vumo]\nmask=0,1\nanchors=4,5, 8,9, 12,12\nclasses=2\nnum=3\nscale_x_y=1.2\n",
     8, 8, 3, -1, 1},
};

// An empty fixture, so that each entry of kind_cases can run as its own parameterised test.
class EveryKind : public testing::TestWithParam<export_case> {};

TEST_P(EveryKind, TheRuntimeComputesWhatWeCompute)
{
    SKIP_WITHOUT_RUNTIME();
    compare_case(GetParam());
}

// Tests are named after the case, so every name must be unique and contain only letters, digits
// and underscores, as the entries do.
INSTANTIATE_TEST_SUITE_P(OnnxExport, EveryKind, testing::ValuesIn(kind_cases),
                         [](const testing::TestParamInfo<export_case> &info) { return std::string(info.param.name); });

// Every activation the element-wise routine computes, over a range that reaches each of its pieces.
const char *const element_wise_activations[] = {"logistic", "relu", "relu6", "relie", "linear", "ramp", "tanh",
                                                "plse", "revleaky", "leaky", "elu", "loggy", "stair", "hardtan",
                                                "lhtan", "selu", "gelu"};

// One test over all activations, each compared through its own [activation] layer. A failure is
// labelled by the scoped trace with the case name.
TEST(OnnxExport, EveryElementWiseActivation)
{
    SKIP_WITHOUT_RUNTIME();
    for (const char *a : element_wise_activations) {
        const std::string layers = std::string("[activation]\nactivation=") + a + "\n";
        const std::string name = std::string("activation_") + a;
        // The range -6..6 reaches each activation's pieces. The name and layers strings outlive
        // the call, so the case's pointers remain valid while compare_case runs.
        compare_case({name.c_str(), layers.c_str(), 7, 5, 3, -6, 6});
    }
}

TEST(OnnxExport, ShapesDetectorWithFixedAndFreeBatch)
{
    SKIP_WITHOUT_RUNTIME();
    char message[512] = "";
    // Batch 1 and batch 3, each with a fixed and then a free batch. The four model folders are
    // named apart, so each run leaves its own files.
    for (const auto &[batch, dynamic] : std::vector<std::pair<int, bool>>{{1, false}, {3, false}, {1, true}, {3, true}}) {
        SCOPED_TRACE(std::to_string(batch) + (dynamic ? " pictures, free batch" : " pictures, fixed batch"));
        const fs::path folder = work_folder("shapes_" + std::to_string(batch) + (dynamic ? "_dynamic" : ""));
        const fs::path model = folder / "shapes.onnx";
        onnx_export_options options = {};
        // For a free batch the exported batch is 0, which leaves it to the runtime. The network
        // itself is still loaded for the real batch so that outputs can be compared.
        options.batch = dynamic ? 0 : batch;
        options.dynamic_batch = dynamic;
        ASSERT_EQ(export_onnx(shapes_cfg.c_str(), shapes_weights.c_str(), model.c_str(), &options, message, sizeof message), 0)
            << message;
        network *net = load_network_custom(shapes_cfg.c_str(), shapes_weights.c_str(), 0, batch);
        // Seed 5, with values in 0..1 sized from the loaded network's own width, height and
        // channels.
        std::vector<float> input = seeded_random_vector((size_t)batch * net->w * net->h * net->c, 5, 0, 1);
        network_predict(*net, input.data());
        const runtime_outputs got = run_runtime(model, input, {batch, net->c, net->h, net->w});
        // The comparison assumes the detector's last layer is its only head, hence the single name
        // head_0.
        const layer &head = net->layers[net->n - 1];
        ASSERT_EQ(got.values.count("head_0"), 1u);
        ASSERT_EQ(got.values.at("head_0").size(), (size_t)batch * head.outputs);
        EXPECT_LE(relative_error(got.values.at("head_0"), head.output, (size_t)batch * head.outputs), 1e-4);
        // The full head shape is checked, not only the batch: batch, channels, height, width of
        // the head layer.
        EXPECT_EQ(got.dims.at("head_0"), (std::vector<int64_t>{batch, head.out_c, head.out_h, head.out_w}));
        free_network_ptr(net);
        free(net);
    }
}

// A picture the shapes detector finds objects in: a filled disc and a filled square on grey.
std::vector<float> shapes_picture(int w, int h)
{
    // Planar RGB filled with grey 0.5. Red, green and blue sit in three consecutive w*h planes,
    // which is why put adds h and 2*h rows to y.
    std::vector<float> p((size_t)3 * w * h, .5f);
    auto put = [&](int x, int y, float r, float g, float b) {
        p[x + w * y] = r;
        p[x + w * (y + h)] = g;
        p[x + w * (y + 2 * h)] = b;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A disc of radius 16 centred at (28, 30) and a 30 by 30 square from (55, 50) to (84,
            // 79). Both fit inside the detector's 96x96 input.
            if ((x - 28) * (x - 28) + (y - 30) * (y - 30) <= 16 * 16) put(x, y, .9f, .1f, .1f);
            if (x >= 55 && x < 85 && y >= 50 && y < 80) put(x, y, .1f, .2f, .9f);
        }
    return p;
}

struct found_box {
    int class_id;
    // Pixel units, so the network's fractional boxes and the decoded model's boxes are compared on
    // one scale.
    double x, y, w, h;  // centre and size in pixels of the network input
};

TEST(OnnxExport, DecodedBoxesAfterSuppressionAreTheDetectorBoxes)
{
    SKIP_WITHOUT_RUNTIME();
    const fs::path folder = work_folder("shapes_decoded");
    const fs::path model = folder / "shapes.onnx";
    onnx_export_options options = {};
    // The model decodes boxes and runs suppression itself. Its outputs are boxes, scores and
    // selected in place of the raw heads.
    options.decode = 1;
    options.nms = 1;
    char message[512] = "";
    ASSERT_EQ(export_onnx(shapes_cfg.c_str(), shapes_weights.c_str(), model.c_str(), &options, message, sizeof message), 0)
        << message;

    network *net = load_network_custom(shapes_cfg.c_str(), shapes_weights.c_str(), 0, 1);
    std::vector<float> picture = shapes_picture(net->w, net->h);
    network_predict(*net, picture.data());
    // As the detector does it: candidates above 0.25, suppression at 0.4, each survivor's best class.
    int count = 0;
    // Candidates are kept above 0.25, at the network's own input size.
    detection *dets = get_network_boxes(net, net->w, net->h, .25f, 0, nullptr, 1, &count, 0);
    const int classes = net->layers[net->n - 1].classes;
    do_nms_sort(dets, count, classes, .4f);
    std::vector<found_box> ours;
    for (int i = 0; i < count; ++i) {
        const int best = (int)(std::max_element(dets[i].prob, dets[i].prob + classes) - dets[i].prob);
        // Written as a negated comparison so that a NaN probability is also dropped, as well as
        // any best score that is not above 0.25.
        if (!(dets[i].prob[best] > .25f)) continue;
        const box &b = dets[i].bbox;
        // bbox is a fraction of the input, so it is scaled by the network's width and height into
        // pixels.
        ours.push_back({best, b.x * net->w, b.y * net->h, b.w * net->w, b.h * net->h});
    }
    free_detections(dets, count);
    // Without this check an empty picture result would make both lists empty and the test would
    // prove nothing.
    ASSERT_FALSE(ours.empty()) << "the shapes detector finds nothing in the test picture";

    const runtime_outputs got = run_runtime(model, picture, {1, net->c, net->h, net->w});
    ASSERT_EQ(got.values.count("selected"), 1u);
    const std::vector<double> &boxes = got.values.at("boxes"), &scores = got.values.at("scores"),
                              &selected = got.values.at("selected");
    // The number of candidate boxes, used to index scores laid out class by class: scores[c *
    // total + b].
    const int64_t total = got.dims.at("boxes")[1];
    // Each selected box with the best of the classes it was selected for.
    std::map<int64_t, int64_t> best_class;
    // selected holds triples of batch index, class index and box index. The batch index is ignored
    // because there is a single picture.
    for (size_t r = 0; r + 2 < selected.size(); r += 3) {
        const int64_t c = (int64_t)selected[r + 1], b = (int64_t)selected[r + 2];
        auto it = best_class.find(b);
        // A box selected for several classes keeps the one it scores best on: box 5 selected for
        // class 0 at 0.6 and class 2 at 0.8 ends as class 2, matching our best class per survivor.
        if (it == best_class.end() || scores[c * total + b] > scores[it->second * total + b]) best_class[b] = c;
    }
    std::vector<found_box> theirs;
    for (const auto &[b, c] : best_class)
        theirs.push_back({(int)c, boxes[4 * b], boxes[4 * b + 1], boxes[4 * b + 2], boxes[4 * b + 3]});
    // Equal counts together with each of ours finding a match pair the two lists up, unless two of
    // ours match the same box of theirs.
    ASSERT_EQ(theirs.size(), ours.size());
    for (const found_box &o : ours) {
        bool matched = false;
        // Boxes are matched by class and by centre and size to within 1e-3 pixels, in any order.
        for (const found_box &t : theirs)
            matched |= t.class_id == o.class_id && std::fabs(t.x - o.x) < 1e-3 && std::fabs(t.y - o.y) < 1e-3 &&
                       std::fabs(t.w - o.w) < 1e-3 && std::fabs(t.h - o.h) < 1e-3;
        EXPECT_TRUE(matched) << "class " << o.class_id << " box " << o.x << "," << o.y << " " << o.w << "x" << o.h;
    }
    free_network_ptr(net);
    free(net);
}

// The model read back: its opset, producer, input and the metadata a user decodes the heads with.
TEST(OnnxExport, TheModelDescribesItsInputAndHeads)
{
    const fs::path folder = work_folder("metadata");
    const fs::path model = folder / "shapes.onnx", names = folder / "shapes.names";
    // Three names, one per line, for the detector's three classes. The metadata is expected to
    // hold them joined without the last newline.
    std::ofstream(names) << "circle\nsquare\ntriangle\n";
    onnx_export_options options = {};
    options.names = names.c_str();
    char message[512] = "";
    ASSERT_EQ(export_onnx(shapes_cfg.c_str(), shapes_weights.c_str(), model.c_str(), &options, message, sizeof message), 0)
        << message;
    onnx::ModelProto read;
    std::ifstream in(model, std::ios::binary);
    // Reads the written file with the ONNX protobuf classes, independent of the exporter's own
    // code and of the runtime, so this test does not skip without it.
    ASSERT_TRUE(read.ParseFromIstream(&in));
    EXPECT_EQ(read.producer_name(), "quillon");
    EXPECT_EQ(read.producer_version(), quillon_version());
    ASSERT_EQ(read.opset_import_size(), 1);
    // A single opset import, at version 17.
    EXPECT_EQ(read.opset_import(0).version(), 17);
    ASSERT_EQ(read.graph().input_size(), 1);
    EXPECT_EQ(read.graph().input(0).name(), "input");
    std::map<std::string, std::string> metadata;
    for (const onnx::StringStringEntryProto &e : read.metadata_props()) metadata[e.key()] = e.value();
    const std::map<std::string, std::string> expected = {
        {"input", "input"},           {"input_size", "96x96"},         {"names", "circle\nsquare\ntriangle"},
        {"head_0.layer", "6"},        {"head_0.kind", "[vumo]"},       {"head_0.anchors", "14,14,24,24,36,36"},
        {"head_0.mask", "0,1,2"},     {"head_0.classes", "3"},         {"head_0.stride", "8,8"},
        {"head_0.scale_x_y", "1"},    {"head_0.new_coords", "0"},
    };
    // metadata[key] inserts an empty string for an absent key, so a missing entry fails as a
    // mismatch that names the key.
    for (const auto &[key, value] : expected) EXPECT_EQ(metadata[key], value) << key;
    // Only part of the layout text is pinned, namely that it says planar RGB.
    EXPECT_NE(metadata["input_layout"].find("planar RGB"), std::string::npos);
}

struct refused_case {
    const char *layers;
    const char *message;  // what the refusal must say
};

TEST(OnnxExport, RefusedKindsNameTheLayer)
{
    // Each cfg reaches one refused layer, and the message must name its index and kind. The route
    // case gives 3 channels that groups=2 cannot split.
    const refused_case cases[] = {
        {"[convolutional]\nfilters=2\nsize=1\nactivation=leaky\n\n[local]\nfilters=2\nsize=3\nstride=1\nactivation=linear\n",
         "layer 1 [local]: locally connected filters have no standard operator"},
        {"[rnn]\noutput=4\nhidden=4\nactivation=leaky\n", "layer 0 [rnn]: it carries its state"},
        {"[convolutional]\nfilters=3\nsize=1\nactivation=linear\n\n[route]\nlayers=-1\ngroups=2\ngroup_id=1\n",
         "layer 1 [route]: groups=2 does not divide the 3 channels of layer 0"},
        {"[convolutional]\nfilters=2\nsize=1\nactivation=leaky\n\n[activation]\nactivation=mish\n",
         "layer 1 [activation]: the activation 'mish' is not computed by this kind"},
        {"[convolutional]\nfilters=2\nsize=3\nxnor=1\nbinary=1\nactivation=leaky\n",
         "layer 0 [convolutional]: binary weights and XNOR inputs have no standard operator"},
    };
    for (const refused_case &r : cases) {
        SCOPED_TRACE(r.layers);
        // The same folder is reset for each case, so a model left by an earlier case cannot hide
        // one wrongly written by this one.
        const fs::path folder = work_folder("refused");
        const fs::path cfg = folder / "net.cfg", model = folder / "net.onnx";
        std::ofstream(cfg) << net_section(6, 6, 3) << r.layers;
        char message[512] = "";
        // Exported without weights and without options, and refused before any model file exists,
        // with return value 1.
        EXPECT_EQ(export_onnx(cfg.c_str(), nullptr, model.c_str(), nullptr, message, sizeof message), 1);
        EXPECT_NE(std::string(message).find(r.message), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(model));
    }
}

// The program: the model it writes runs, and a refusal is its exit status 1 with the layer named.
TEST(OnnxExport, TheProgramWritesTheModelOrNamesTheRefusedLayer)
{
    SKIP_WITHOUT_RUNTIME();
    const fs::path folder = work_folder("program");
    const std::string program = std::string(QUILLON_BINARY_DIR) + "/quillon";
    const fs::path model = folder / "shapes.onnx", names = folder / "shapes.names";
    std::ofstream(names) << "circle\nsquare\ntriangle\n";
    // -size 128x96 is width by height, which is why the input below is 96 rows of 128 for two
    // pictures under the free batch. -quiet and 2>&1 keep the output in one stream.
    const std::string ok = program + " export onnx " + shapes_cfg + " " + shapes_weights + " " + model.string() +
                           " -decode -dynamic_batch -size 128x96 -names " + names.string() + " -quiet 2>&1";
    // The program must exit with status 0 for the model it writes to be run.
    ASSERT_EQ(system(ok.c_str()), 0);
    const std::vector<float> input = seeded_random_vector(2 * 3 * 96 * 128, 3, 0, 1);
    const runtime_outputs got = run_runtime(model, input, {2, 3, 96, 128});
    ASSERT_EQ(got.dims.count("boxes"), 1u);
    // Two pictures come back as two rows of boxes from a model with a free batch. The second
    // dimension of scores is the three classes.
    EXPECT_EQ(got.dims.at("boxes")[0], 2);
    EXPECT_EQ(got.dims.at("scores")[1], 3);

    const fs::path cfg = folder / "local.cfg";
    std::ofstream(cfg) << net_section(6, 6, 3) << "[local]\nfilters=2\nsize=3\nstride=1\nactivation=linear\n";
    const std::string refused = program + " export onnx " + cfg.string() + " " + shapes_weights + " " +
                                (folder / "local.onnx").string() + " -quiet 2>&1";
    // Read through a pipe so that the program's words can be checked as well as its status.
    // WEXITSTATUS takes the exit code out of the status that pclose returns.
    FILE *pipe = popen(refused.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    const int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(text.find("quillon export onnx: layer 0 [local]: locally connected filters have no standard operator"),
              std::string::npos)
        << text;
}

} // namespace
