// Inference of whole networks in reduced precision: the calibration file written and read back bit
// for bit, the refusal of files that do not fit the network (the plan kept), single precision the
// same bits after a round trip through the others, calibration over a list of pictures, and the
// bundled shapes detector's accuracy in bfloat16 and 8-bit against single precision; 8-bit tensors
// kept between layers: which layers write them, and the same results as without them.
#include "core/network.h"
#include "cpu/low_precision.h"
#include "cpu/thread_pool.h"
#include "core/parser.h"
#include "core/precision.h"
#include "image/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path temp_dir(const char *name)
{
    const fs::path dir = fs::temp_directory_path() / (std::string("quillon_precision_") + name + "_" +
                                                      std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
}

std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A small network of every kind the reduced-precision plan meets: the first convolution (left in
// single precision), normalised, grouped, strided and 1x1 convolutions, pooling, a route, an
// upsample, and a connected layer.
const char *small_cfg = R"([net]
batch=1
width=20
height=16
channels=3
[convolutional]
filters=8
size=3
pad=1
activation=leaky
batch_normalize=1
[maxpool]
size=2
stride=2
[convolutional]
filters=12
size=3
pad=1
groups=2
activation=leaky
[convolutional]
filters=10
size=3
stride=2
pad=1
activation=leaky
batch_normalize=1
[upsample]
stride=2
[route]
layers=-1,-3
[convolutional]
filters=9
size=1
activation=linear
[connected]
output=7
activation=leaky
)";

struct small_network {
    fs::path dir = temp_dir("net");
    network net;
    std::vector<float> input;

    small_network()
    {
        write_text(dir / "small.cfg", small_cfg);
        net = parse_network_cfg_custom((dir / "small.cfg").c_str(), 1, 1);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1, 1);
        for (int i = 0; i < net.n; ++i) {
            layer &l = net.layers[i];
            for (int k = 0; l.weights && k < l.nweights; ++k) l.weights[k] = 0.3f * u(rng);
            for (int k = 0; l.biases && k < l.n; ++k) l.biases[k] = 0.1f * u(rng);
        }
        fuse_conv_batchnorm(net);
        input.resize(net.inputs);
        for (float &x : input) x = (u(rng) + 1) / 2;
    }
    ~small_network()
    {
        free_network(net);
        fs::remove_all(dir);
    }
    calibration calibrate()
    {
        calibration c;
        std::string error;
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> u(0, 1);
        EXPECT_TRUE(measure_calibration(
            net, 3,
            [&](int, float *x) {
                for (int i = 0; i < net.inputs; ++i) x[i] = u(rng);
                return true;
            },
            c, error))
            << error;
        return c;
    }
    std::vector<float> predict()
    {
        const float *out = network_predict(net, input.data());
        return std::vector<float>(out, out + net.outputs);
    }
};

TEST(Precision, TheCalibrationFileReadsBackBitForBit)
{
    small_network s;
    calibration c = s.calibrate();
    // Every layer after the first with a product: convolutions 2, 3 and 6 and the connected layer.
    ASSERT_EQ(c.entries.size(), 4u);
    EXPECT_EQ(c.entries[0].index, 2);
    EXPECT_EQ(c.entries[3].index, 7);
    c.entries[1].lo = -0x1.234567p-3f;  // a value that rounds in decimal
    std::string error;
    const fs::path path = s.dir / "small.calibration";
    ASSERT_TRUE(write_calibration(path.c_str(), c, error)) << error;
    calibration back;
    ASSERT_TRUE(read_calibration(path.c_str(), back, error)) << error;
    EXPECT_EQ(back.layers, c.layers);
    EXPECT_EQ(back.pictures, 3);
    ASSERT_EQ(back.entries.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const calibration_layer &a = c.entries[i], &b = back.entries[i];
        EXPECT_EQ(a.index, b.index);
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(a.groups, b.groups);
        EXPECT_EQ(a.rows, b.rows);
        EXPECT_EQ(a.depth, b.depth);
        EXPECT_EQ(a.channels, b.channels);
        EXPECT_EQ(0, memcmp(&a.lo, &b.lo, sizeof(float)));
        EXPECT_EQ(0, memcmp(&a.hi, &b.hi, sizeof(float)));
        ASSERT_EQ(a.weight_scales.size(), b.weight_scales.size());
        EXPECT_EQ(0, memcmp(a.weight_scales.data(), b.weight_scales.data(), a.weight_scales.size() * sizeof(float)));
    }
    const fs::path again = s.dir / "again.calibration";
    ASSERT_TRUE(write_calibration(again.c_str(), back, error));
    EXPECT_EQ(read_text(path), read_text(again));
}

// Each case spoils a good calibration (or its file) in one way; network_set_precision refuses it
// with a message naming why, and the network keeps the plan it had.
TEST(Precision, AFileThatDoesNotFitIsRefused)
{
    small_network s;
    const calibration good = s.calibrate();
    const struct {
        const char *name;
        std::function<void(calibration &)> spoil;
        std::function<void(std::string &)> spoil_text;
        const char *message;
    } cases[] = {
        {"another layer count", [](calibration &c) { ++c.layers; }, nullptr, "network of 9 layers, this one has 8"},
        {"another filter count", [](calibration &c) { ++c.entries[1].rows; c.entries[1].weight_scales.push_back(1); },
         nullptr, "layer 3 differs"},
        {"another kind", [](calibration &c) { c.entries[3].kind = "[convolutional]"; }, nullptr, "layer 7 differs"},
        {"a layer missing", [](calibration &c) { c.entries.pop_back(); }, nullptr, "no range for layer 7"},
        {"a layer too many",
         [](calibration &c) {
             c.entries.insert(c.entries.begin(), c.entries[0]);
             c.entries[0].index = 1;
         },
         nullptr, "layer 1, which has no 8-bit pass"},
        {"other weights", [](calibration &c) { c.entries[2].weight_scales[4] *= 0.5f; }, nullptr,
         "weights of layer 6 exceed"},
        {"not a calibration file", nullptr, [](std::string &t) { t = "[net]\nwidth=3\n"; }, "not a calibration file"},
        {"cut short", nullptr, [](std::string &t) { t.resize(t.size() / 2); }, "not a calibration file"},
        {"a negative scale", nullptr, [](std::string &t) { t.replace(t.find("scales\n ") + 8, 0, "-"); },
         "positive number expected"},
    };
    std::string error;
    ASSERT_EQ(network_set_precision(&s.net, "bf16", nullptr), 0);
    precision_plan *before = s.net.precision;
    ASSERT_NE(before, nullptr);
    for (const auto &k : cases) {
        calibration c = good;
        if (k.spoil) k.spoil(c);
        const fs::path path = s.dir / "spoilt.calibration";
        ASSERT_TRUE(write_calibration(path.c_str(), c, error));
        if (k.spoil_text) {
            std::string text = read_text(path);
            k.spoil_text(text);
            write_text(path, text);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(network_set_precision(&s.net, "int8", path.c_str()), -1) << k.name;
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(k.message), std::string::npos) << k.name << ": " << message;
        EXPECT_EQ(s.net.precision, before) << k.name;
    }
    const struct {
        const char *precision, *file, *message;
    } words[] = {{"int4", nullptr, "unknown precision 'int4'"},
                 {"int8", nullptr, "cannot read the calibration file"},
                 {"int8", "/nonexistent/file", "cannot read the calibration file '/nonexistent/file'"},
                 {nullptr, nullptr, "unknown precision"}};
    for (const auto &w : words) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(network_set_precision(&s.net, w.precision, w.file), -1);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(w.message), std::string::npos) << message;
        EXPECT_EQ(s.net.precision, before);
    }
    const fs::path path = s.dir / "good.calibration";
    ASSERT_TRUE(write_calibration(path.c_str(), good, error));
    EXPECT_EQ(network_set_precision(&s.net, "int8", path.c_str()), 0);
}

TEST(Precision, ReducedPrecisionsFollowSinglePrecisionAndItComesBackBitForBit)
{
    small_network s;
    const std::vector<float> fp32 = s.predict();
    std::string error;
    const fs::path path = s.dir / "small.calibration";
    ASSERT_TRUE(write_calibration(path.c_str(), s.calibrate(), error));
    double largest = 0;
    for (float v : fp32) largest = std::max(largest, (double)std::fabs(v));
    const struct {
        const char *precision;
        double tolerance;  // of the largest output
    } cases[] = {{"bf16", 0.03}, {"int8", 0.08}};
    for (const auto &k : cases) {
        ASSERT_EQ(network_set_precision(&s.net, k.precision, path.c_str()), 0);
        const std::vector<float> got = s.predict();
        bool differs = false;
        for (size_t i = 0; i < fp32.size(); ++i) {
            EXPECT_NEAR(got[i], fp32[i], k.tolerance * largest) << k.precision << " output " << i;
            differs = differs || got[i] != fp32[i];
        }
        EXPECT_TRUE(differs) << k.precision << " ran in single precision";
    }
    ASSERT_EQ(network_set_precision(&s.net, "fp32", nullptr), 0);
    EXPECT_EQ(s.net.precision, nullptr);
    const std::vector<float> back = s.predict();
    EXPECT_EQ(0, memcmp(back.data(), fp32.data(), fp32.size() * sizeof(float)));
}

// A network of the mixtures the words between layers meet: an 8-bit convolution read by a max
// pooling read by a route of a slice of its channels and by a route concatenating it with a grouped
// convolution's odd channel count, an odd convolution read by an upsample, and what keeps single
// precision: a convolution read by a shortcut, a route whose first input leaves a partial word, the
// network's output. Two images a batch.
const char *mixture_cfg = R"([net]
batch=2
width=20
height=16
channels=3
[convolutional]
filters=8
size=3
pad=1
activation=leaky
batch_normalize=1
[convolutional]
filters=8
size=3
pad=1
activation=leaky
[maxpool]
size=2
stride=2
[route]
layers=-1
groups=2
group_id=1
[convolutional]
filters=12
size=3
pad=1
activation=leaky
[convolutional]
filters=6
size=1
groups=3
activation=linear
[route]
layers=-4,-1
[convolutional]
filters=7
size=3
pad=1
activation=mish
[upsample]
stride=2
[convolutional]
filters=8
size=1
activation=leaky
[shortcut]
from=-10
activation=linear
[convolutional]
filters=6
size=3
pad=1
activation=leaky
[route]
layers=-1,-3
[convolutional]
filters=4
size=1
activation=leaky
)";

struct words_case {
    const char *name;
    std::string cfg;  // text of the network
    int batch;
    bool uniform;     // every 8-bit layer given one input range (else the measured ranges)
    int other_range;  // layer given another range than the measured or uniform one; -1 none
    std::vector<int> words;  // the layers expected to write words
};

std::string bench_cfg_at(int size)
{
    std::string text = read_text(QUILLON_SOURCE_DIR "/cfg/bench_detector.cfg");
    for (const char *key : {"width=416", "height=416"}) {
        const size_t at = text.find(key);
        EXPECT_NE(at, std::string::npos) << key;
        if (at != std::string::npos) text.replace(at, strlen(key), std::string(key).substr(0, strlen(key) - 3) + std::to_string(size));
    }
    return text;
}

// Every layer's single-precision output after a pass.
std::vector<std::vector<float>> layer_outputs(network &net, const std::vector<float> &input)
{
    network_predict(net, (float *)input.data());
    std::vector<std::vector<float>> out(net.n);
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        out[i].assign(l.output, l.output + (size_t)l.outputs * l.batch);
    }
    return out;
}

// The plan writes words where every reader takes them in one scale, and the network gives the same
// bits as with every tensor in single precision: each output kept in single precision (the network's
// output among them), and each word image the quantisation of the single-precision tensor, at 1, 2
// and 3 threads.
TEST(Precision, EightBitTensorsBetweenLayersChangeNoResult)
{
    const words_case cases[] = {
        {"bench detector", bench_cfg_at(64), 1, false, -1, {2, 3, 4, 5, 6, 7, 10, 15, 16, 17, 19, 23}},
        // Layer 16 is read by layer 17 and, through a route, by layer 20: other scales keep it in
        // single precision.
        {"bench detector, readers of other scales", bench_cfg_at(64), 1, false, 20, {2, 3, 4, 5, 6, 7, 10, 15, 17, 23}},
        {"mixture", mixture_cfg, 2, true, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
        // The max pooling is read through routes by layers 4 and 7.
        {"mixture, readers of other scales", mixture_cfg, 2, true, 7, {4, 7, 8}},
    };
    for (const words_case &k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path dir = temp_dir("words");
        write_text(dir / "net.cfg", k.cfg);
        network net = parse_network_cfg_custom((dir / "net.cfg").c_str(), k.batch, 1);
        ASSERT_EQ(net.batch, k.batch);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1, 1);
        for (int i = 0; i < net.n; ++i) {
            layer &l = net.layers[i];
            for (int j = 0; l.weights && j < l.nweights; ++j) l.weights[j] = 0.3f * u(rng);
            for (int j = 0; l.biases && j < l.n; ++j) l.biases[j] = 0.1f * u(rng);
        }
        fuse_conv_batchnorm(net);
        std::vector<float> input((size_t)net.inputs * net.batch);
        for (float &x : input) x = (u(rng) + 1) / 2;
        calibration c;
        std::string error;
        ASSERT_TRUE(measure_calibration(
            net, 3,
            [&](int, float *x) {
                for (int i = 0; i < net.inputs; ++i) x[i] = (u(rng) + 1) / 2;
                return true;
            },
            c, error))
            << error;
        for (calibration_layer &e : c.entries) {
            if (k.uniform) e.lo = -0.4f, e.hi = 2.5f;
            if (e.index == k.other_range) e.hi *= 1.5f;
        }
        ASSERT_TRUE(set_network_precision(net, PRECISION_INT8, &c, error, false)) << error;
        const std::vector<std::vector<float>> want = layer_outputs(net, input);
        ASSERT_TRUE(set_network_precision(net, PRECISION_INT8, &c, error)) << error;
        const precision_plan &plan = *net.precision;
        std::vector<int> words;
        for (int i = 0; i < net.n; ++i)
            if (plan.outputs[i].words) words.push_back(i);
        EXPECT_EQ(words, k.words);
        for (int threads : {1, 2, 3}) {
            set_cpu_threads(threads);
            const double scale = set_parallel_least_work_scale(threads > 1 ? 0 : 1);
            for (int i = 0; i < net.n; ++i) std::fill_n(net.layers[i].output, net.layers[i].outputs * net.batch, NAN);
            const std::vector<std::vector<float>> got = layer_outputs(net, input);
            set_parallel_least_work_scale(scale);
            set_cpu_threads(1);
            for (int i = 0; i < net.n; ++i) {
                const layer &l = net.layers[i];
                const lowp_tensor &t = plan.outputs[i];
                if (!t.words)
                    EXPECT_EQ(0, memcmp(want[i].data(), got[i].data(), want[i].size() * sizeof(float)))
                        << "layer " << i << " threads " << threads;
                if (!t.words) continue;
                const size_t pixels = (size_t)l.out_w * l.out_h;
                const int blocks = (l.out_c + 3) / 4;
                std::vector<uint32_t> quantised((size_t)l.batch * blocks * pixels);
                for (int b = 0; b < l.batch; ++b)
                    for (int q = 0; q < blocks; ++q)
                        quantize_u8_words(want[i].data() + ((size_t)b * l.out_c + 4 * q) * pixels,
                                          std::min(4, l.out_c - 4 * q), pixels, t.inverse_scale, t.zero_point,
                                          quantised.data() + ((size_t)b * blocks + q) * pixels);
                // Beyond the last channel the words' bytes are padding nothing reads.
                for (size_t w = 0; w < quantised.size(); ++w) {
                    const bool last = (w / pixels) % blocks == (size_t)blocks - 1;
                    const uint32_t mask = last && l.out_c % 4 ? (1u << 8 * (l.out_c % 4)) - 1 : ~0u;
                    if ((quantised[w] & mask) != (t.image[w] & mask)) {
                        ADD_FAILURE() << "layer " << i << " word " << w << " threads " << threads;
                        break;
                    }
                }
            }
        }
        free_network(net);
        fs::remove_all(dir);
    }
}

TEST(Precision, CalibrationReadsTheListedPictures)
{
    small_network s;
    std::string list;
    for (int i = 0; i < 3; ++i) {
        image im = make_image(30 + i, 25, 3);
        for (int k = 0; k < im.w * im.h * im.c; ++k) im.data[k] = (float)((k * 7 + i) % 97) / 96;
        const fs::path picture = s.dir / ("picture" + std::to_string(i) + ".png");
        ASSERT_TRUE(save_image_png(im, picture.c_str()));
        free_image(im);
        list += picture.string() + "\n";
    }
    list += (s.dir / "missing.png").string() + "\n";
    write_text(s.dir / "list.txt", list);
    const fs::path out = s.dir / "pictures.calibration";
    testing::internal::CaptureStderr();
    EXPECT_EQ(network_calibrate(&s.net, (s.dir / "list.txt").c_str(), out.c_str()), 3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing.png"), std::string::npos);
    EXPECT_EQ(network_set_precision(&s.net, "int8", out.c_str()), 0);

    write_text(s.dir / "none.txt", (s.dir / "missing.png").string() + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(network_calibrate(&s.net, (s.dir / "none.txt").c_str(), out.c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no picture of the list could be read"), std::string::npos);
}

// The bundled shapes detector, calibrated on training pictures and measured on the validation set:
// mAP@0.5 within 0.5 points of single precision in 8-bit and 0.2 in bfloat16, and at least 95 % of
// the single-precision detections found again (same class, IoU >= 0.9).
TEST(Precision, TheShapesDetectorKeepsItsAccuracy)
{
    const fs::path generator = fs::path(QUILLON_BINARY_DIR) / "shapes_gen";
    if (!fs::exists(generator)) GTEST_SKIP() << "shapes_gen is not built (QUILLON_TOOLS=OFF)";
    const fs::path dir = temp_dir("shapes");
    const std::string command = generator.string() + " " + dir.string() + " 60 200 > /dev/null";
    ASSERT_EQ(system(command.c_str()), 0);
    const std::string cfg = QUILLON_SOURCE_DIR "/examples/shapes/shapes.cfg";
    const std::string weights = QUILLON_SOURCE_DIR "/examples/shapes/shapes.weights";
    const std::string data = (dir / "shapes.data").string();
    const fs::path calibration_file = dir / "shapes.calibration";

    network *net = load_network_custom(cfg.c_str(), weights.c_str(), 0, 1);
    ASSERT_EQ(network_calibrate(net, (dir / "train.txt").c_str(), calibration_file.c_str()), 60);
    double map[3];
    const char *precisions[3] = {"fp32", "bf16", "int8"};
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(network_set_precision(net, precisions[k], calibration_file.c_str()), 0);
        map[k] = validate_detector_map(data.c_str(), cfg.c_str(), weights.c_str(), .25f, .5f, 0, 0, net);
    }
    free_network_ptr(net);
    free(net);
    EXPECT_GT(map[0], 0.9);
    EXPECT_GE(map[1], map[0] - 0.002) << "bf16";
    EXPECT_GE(map[2], map[0] - 0.005) << "int8";

    Detector fp32(cfg, weights, -1, 1), bf16(cfg, weights, -1, 1), int8(cfg, weights, -1, 1);
    ASSERT_EQ(bf16.set_precision("bf16"), 0);
    ASSERT_EQ(int8.set_precision("int8", calibration_file.string()), 0);
    std::ifstream valid(dir / "valid.txt");
    int found[2] = {0, 0}, total = 0;
    for (std::string path; std::getline(valid, path);) {
        const std::vector<bbox_t> want = fp32.detect(path, .25f);
        const std::vector<bbox_t> got[2] = {bf16.detect(path, .25f), int8.detect(path, .25f)};
        total += (int)want.size();
        for (int k = 0; k < 2; ++k)
            for (const bbox_t &a : want)
                for (const bbox_t &b : got[k]) {
                    const double iw = std::min(a.x + a.w, b.x + b.w) - (double)std::max(a.x, b.x);
                    const double ih = std::min(a.y + a.h, b.y + b.h) - (double)std::max(a.y, b.y);
                    const double inter = iw > 0 && ih > 0 ? iw * ih : 0;
                    const double iou = inter / ((double)a.w * a.h + (double)b.w * b.h - inter);
                    if (a.class_id == b.class_id && iou >= 0.9) {
                        ++found[k];
                        break;
                    }
                }
    }
    ASSERT_GT(total, 200);
    EXPECT_GE(found[0], 0.95 * total) << "bf16";
    EXPECT_GE(found[1], 0.95 * total) << "int8";
    printf("mAP fp32 %.4f bf16 %.4f int8 %.4f; detections found again: bf16 %d, int8 %d of %d\n", map[0], map[1],
           map[2], found[0], found[1], total);
    fs::remove_all(dir);
}

} // namespace
