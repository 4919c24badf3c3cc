// The Detector class and the plain-function interface on networks whose weights our own writer
// saved: pixel boxes against hand decoding (the clamped left edge included), stretched input,
// suppression on and off, batches, the 1000-box copy limit, unreadable images, the build answers,
// and the C example and the command-line program on the same files.
#include "quillon.h"

#include "detection_fixtures.h"
#include "device_test_support.h"
#include "core/network.h"
#include "core/parser.h"
#include "core/weights.h"

#include <gtest/gtest.h>

#if __has_include(<stb_image_write.h>)
#include <stb_image_write.h>
#else
#include <stb/stb_image_write.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

// C callers share bbox_t as eleven 4-byte fields. prob at 16 is the fifth field, and world_z at 40
// is the last.
static_assert(sizeof(bbox_t) == 44, "bbox_t is 44 bytes");
static_assert(offsetof(bbox_t, prob) == 16 && offsetof(bbox_t, world_z) == 40, "bbox_t layout");

namespace {

// 32 x 32 input, one 8 x 8 stride-8 convolution into a 4 x 4 grid of one anchor (12 x 12 pixels),
// two classes. Objectness follows the mean of channel 0 over the cell: 10 when it is 1, -10 when 0;
// class 1 always wins. Box values are 0, so every box sits at its cell centre.
const char *blocks_cfg = "[net]\nwidth=32\nheight=32\nchannels=3\n\n"
                         "[convolutional]\nfilters=7\nsize=8\nstride=8\nactivation=linear\n\n"
                         "[vumo]\nclasses=2\nnum=1\nanchors=12,12\n";

// Paths of a written configuration file and its weights file.
struct files {
    std::string cfg, weights;
};

// Zeroes every weight and then gives filter 4 weights over channel 0 only: the first 64 of its
// 3·64 inputs. Bias 4 is −10, and the class biases −5 and 5 make class 1 win. The network is built
// with the given batch and saved as a weights file.
files write_blocks_network(const std::string &name, int batch)
{
    files f;
    f.cfg = write_text_file(name + ".cfg", blocks_cfg);
    f.weights = detection_temp_path(name + ".weights");
    network net = parse_network_cfg_custom(f.cfg.c_str(), batch, 1);
    layer &conv = net.layers[0];
    std::fill(conv.weights, conv.weights + conv.nweights, 0.f);
    const int per_filter = 3 * 8 * 8;
    // Each of the 64 weights is 20/64, so the filter's output is 20 times the cell mean of channel
    // 0. A mean of 1 gives 20 − 10 = 10; a mean of 0 gives −10.
    for (int k = 0; k < 64; ++k) conv.weights[4 * per_filter + k] = 20.f / 64;
    const float biases[7] = {0, 0, 0, 0, -10, -5, 5};
    std::copy(biases, biases + 7, conv.biases);
    push_network_parameters(net);
    save_weights(net, f.weights.c_str());
    free_network(net);
    return f;
}

// Channel 0 is 1 over the cells (col, row) listed, 0 elsewhere; the other channels are mid grey.
image blocks_image(int size, const std::vector<std::pair<int, int>> &cells)
{
    // The image is planar: indices below size·size are channel 0. The loop sets channels 1 and 2
    // to 0.5.
    image im = make_image(size, size, 3);
    // One grid cell of the picture: 8 pixels at size 32, 16 at 64, 12 at 48.
    const int cell = size / 4;
    for (int i = size * size; i < 3 * size * size; ++i) im.data[i] = .5f;
    for (auto [col, row] : cells)
        for (int y = row * cell; y < (row + 1) * cell; ++y)
            for (int x = col * cell; x < (col + 1) * cell; ++x) im.data[y * size + x] = 1;
    return im;
}

// Shares im's pixel buffer without copying, so the caller still frees im.
image_t as_image_t(image im) { return image_t{im.h, im.w, im.c, im.data}; }

// Pixel box of cell (col, row) decoded by hand for a picture of pw x ph, clamped into the picture.
bbox_t expected_box(int col, int row, int pw, int ph)
{
    const double x = (col + .5) / 4, y = (row + .5) / 4, w = 12. / 32, h = 12. / 32;
    const double left = (x - w / 2) * pw, top = (y - h / 2) * ph;
    const double x0 = std::clamp(left, 0.0, (double)pw), y0 = std::clamp(top, 0.0, (double)ph);
    bbox_t b = {};
    // The unsigned casts truncate toward zero, as whole pixels.
    b.x = (unsigned)x0;
    b.y = (unsigned)y0;
    b.w = (unsigned)(std::clamp(left + pw * w, x0, (double)pw) - x0);
    b.h = (unsigned)(std::clamp(top + ph * h, y0, (double)ph) - y0);
    b.class_id = 1;
    return b;
}

// Sorts by y and then x, so comparisons do not depend on the detector's output order.
std::vector<bbox_t> by_position(std::vector<bbox_t> v)
{
    std::sort(v.begin(), v.end(), [](const bbox_t &a, const bbox_t &b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
    return v;
}

// Probabilities are not compared here. Plain detections must also carry no track or frame count
// and NaN world coordinates.
void expect_boxes(const std::vector<bbox_t> &got, const std::vector<bbox_t> &want)
{
    ASSERT_EQ(got.size(), want.size());
    const std::vector<bbox_t> g = by_position(got), e = by_position(want);
    for (size_t i = 0; i < g.size(); ++i) {
        EXPECT_EQ(g[i].x, e[i].x) << i;
        EXPECT_EQ(g[i].y, e[i].y) << i;
        EXPECT_EQ(g[i].w, e[i].w) << i;
        EXPECT_EQ(g[i].h, e[i].h) << i;
        EXPECT_EQ(g[i].class_id, e[i].class_id) << i;
        EXPECT_EQ(g[i].track_id, 0u);
        EXPECT_EQ(g[i].frame_count, 0u);
        EXPECT_TRUE(std::isnan(g[i].world_x) && std::isnan(g[i].world_y) && std::isnan(g[i].world_z));
    }
}

// A 40 x 32 grid of 1 x 1 cells, every one a confident object of anchor size a.
files write_grid_network(const std::string &name, float anchor)
{
    files f;
    const std::string a = std::to_string(anchor);
    f.cfg = write_text_file(name + ".cfg", "[net]\nwidth=40\nheight=32\nchannels=3\n\n"
                                           "[convolutional]\nfilters=6\nsize=1\nstride=1\nactivation=linear\n\n"
                                           "[vumo]\nclasses=1\nnum=1\nanchors=" + a + "," + a + "\n");
    f.weights = detection_temp_path(name + ".weights");
    network net = parse_network_cfg_custom(f.cfg.c_str(), 1, 1);
    layer &conv = net.layers[0];
    std::fill(conv.weights, conv.weights + conv.nweights, 0.f);
    const float biases[6] = {0, 0, 0, 0, 10, 10};
    std::copy(biases, biases + 6, conv.biases);
    push_network_parameters(net);
    save_weights(net, f.weights.c_str());
    free_network(net);
    return f;
}

// A missing file reads as an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// Eleven fields, each 4 bytes after the previous one. image_t has three ints followed by its data
// pointer at offset 16.
TEST(BboxLayout, FixedOffsets)
{
    EXPECT_EQ(sizeof(bbox_t), 44u);
    const size_t offsets[] = {offsetof(bbox_t, x),        offsetof(bbox_t, y),           offsetof(bbox_t, w),
                              offsetof(bbox_t, h),        offsetof(bbox_t, prob),        offsetof(bbox_t, class_id),
                              offsetof(bbox_t, track_id), offsetof(bbox_t, frame_count), offsetof(bbox_t, world_x),
                              offsetof(bbox_t, world_y),  offsetof(bbox_t, world_z)};
    for (size_t i = 0; i < std::size(offsets); ++i) EXPECT_EQ(offsets[i], 4 * i) << i;
    EXPECT_EQ(offsetof(image_t, h), 0u);
    EXPECT_EQ(offsetof(image_t, w), 4u);
    EXPECT_EQ(offsetof(image_t, c), 8u);
    EXPECT_EQ(offsetof(image_t, data), 16u);
}

TEST(Detector, PixelBoxesMatchHandDecoding)
{
    const files f = write_blocks_network("blocks", 1);
    Detector detector(f.cfg, f.weights, 0, 1);
    EXPECT_EQ(detector.get_net_width(), 32);
    EXPECT_EQ(detector.get_net_height(), 32);
    EXPECT_EQ(detector.get_net_color_depth(), 3);
    // Suppression is on by default, at 0.4.
    EXPECT_FLOAT_EQ(detector.nms_thresh, .4f);

    const std::vector<std::pair<int, int>> cells = {{0, 1}, {2, 3}};
    image im = blocks_image(32, cells);
    const std::vector<bbox_t> boxes = detector.detect(as_image_t(im), .2f);
    // The box of column 0 starts 2 pixels left of the picture: clamped to 0.
    expect_boxes(boxes, {expected_box(0, 1, 32, 32), expected_box(2, 3, 32, 32)});
    // Column 2 starts at (0.625 − 0.1875)·32 = 14.
    EXPECT_EQ(by_position(boxes)[0].x, 0u);
    EXPECT_EQ(by_position(boxes)[1].x, 14u);
    // The score is objectness times class score: logistic of 10 times logistic of 5, about 0.993.
    for (const bbox_t &b : boxes) EXPECT_FLOAT_EQ(b.prob, logistic_value(10) * logistic_value(5));

    // A larger picture is stretched to the input; boxes come back in its own pixels.
    image big = blocks_image(64, cells);
    // At 64 x 64 every cell covers 16 pixels, and the stretched input has the same cell means.
    // Column 0 then starts at −4, clamped to 0, with width 20.
    expect_boxes(detector.detect(as_image_t(big), .2f, true), {expected_box(0, 1, 64, 64), expected_box(2, 3, 64, 64)});

    // Above every probability: nothing.
    EXPECT_TRUE(detector.detect(as_image_t(im), .999f).empty());

    // Track ids: the same objects keep their ids on the next frame (max_dist below their distance).
    std::vector<bbox_t> first = detector.tracking_id(detector.detect(as_image_t(im), .2f), true, 5, 8);
    std::vector<bbox_t> second = detector.tracking_id(detector.detect(as_image_t(im), .2f), true, 5, 8);
    first = by_position(first);
    second = by_position(second);
    ASSERT_EQ(second.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(first[i].track_id, 0u);
        EXPECT_EQ(second[i].track_id, first[i].track_id);
    }
    free_image(im);
    free_image(big);
}

// Boxes inside the w x h picture, finite scores above the threshold.
void expect_inside(const std::vector<bbox_t> &boxes, int w, int h, float thresh)
{
    for (const bbox_t &b : boxes) {
        EXPECT_LE(b.x, (unsigned)w);
        EXPECT_LE(b.y, (unsigned)h);
        EXPECT_LE(b.w, (unsigned)w - b.x);
        EXPECT_LE(b.h, (unsigned)h - b.y);
        EXPECT_TRUE(std::isfinite(b.prob) && b.prob > thresh) << b.prob;
    }
}

// The JSON frame of one picture through the plain functions, as the command line writes it.
std::string json_frame(const std::string &cfg, const std::string &weights, image im, float thresh)
{
    network *net = load_network_custom(cfg.c_str(), weights.c_str(), 0, 1);
    network_predict_image(net, im);
    int n = 0;
    detection *dets = get_network_boxes(net, im.w, im.h, thresh, .5f, nullptr, 1, &n, 0);
    // With no detections there are no classes and no names.
    const int classes = n ? dets[0].classes : 0;
    do_nms_sort(dets, n, classes, .4f);
    std::vector<std::string> storage;
    std::vector<char *> names;
    for (int i = 0; i < classes; ++i) storage.push_back("c" + std::to_string(i));
    // The pointers are taken only after storage is fully built, so no later push_back can move the
    // strings they point into.
    for (std::string &name : storage) names.push_back(name.data());
    char file[] = "picture.png";
    char *text = detection_to_json(dets, n, classes, names.data(), 1, file);
    std::string json = text ? text : "";
    free(text);
    free_detections(dets, n);
    free_network_ptr(net);
    free(net);
    return json;
}

// A weights file cut short (only a warning) or holding extreme values used to give boxes of
// w = 0, h = 4294967295 and JSON frames with "inf" in them.
TEST(Detector, DamagedWeightsGiveBoxesInsideThePictureAndStrictJson)
{
    const files f = write_blocks_network("extreme", 1);
    struct {
        const char *name;
        float box_bias[4];  // x, y, w, h of the anchor
    } cases[] = {
        {"huge finite boxes", {0, 0, 5, 5}},
        {"infinite width", {0, 0, 200, 0}},
        {"infinite everything", {1e30f, -1e30f, 1e30f, 1e30f}},
    };
    image im = blocks_image(32, {{1, 1}, {3, 2}});
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        network net = parse_network_cfg_custom(f.cfg.c_str(), 1, 1);
        load_weights(&net, f.weights.c_str());
        // Only the four box biases change. Objectness and class biases keep the values that make
        // the two marked cells detections.
        std::copy(c.box_bias, c.box_bias + 4, net.layers[0].biases);
        push_network_parameters(net);
        const std::string weights = detection_temp_path("extreme_case.weights");
        save_weights(net, weights.c_str());
        free_network(net);
        Detector detector(f.cfg, weights, 0, 1);
        const std::vector<bbox_t> boxes = detector.detect(as_image_t(im), .2f);
        expect_inside(boxes, 32, 32, .2f);
        const std::string json = json_frame(f.cfg, weights, im, .2f);
        EXPECT_EQ(json.find("inf"), std::string::npos) << json;
        EXPECT_EQ(json.find("nan"), std::string::npos) << json;
        // Only a non-negative answer is checked, and that answer must then be 1.
        const int parsed = strict_json_parser_accepts(json);
        if (parsed >= 0) EXPECT_EQ(parsed, 1) << json;
    }
    // Finite but oversized boxes are clamped to the picture rather than dropped.
    {
        network net = parse_network_cfg_custom(f.cfg.c_str(), 1, 1);
        load_weights(&net, f.weights.c_str());
        std::fill(net.layers[0].biases, net.layers[0].biases + 4, 0.f);
        // Width and height biases of 5 produce boxes far wider than the picture. Expecting x 0 and
        // w 32 shows they are clamped to the full width rather than dropped.
        net.layers[0].biases[2] = net.layers[0].biases[3] = 5;
        push_network_parameters(net);
        const std::string weights = detection_temp_path("wide.weights");
        save_weights(net, weights.c_str());
        free_network(net);
        Detector detector(f.cfg, weights, 0, 1);
        const std::vector<bbox_t> boxes = detector.detect(as_image_t(im), .2f);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes[0].x, 0u);
        EXPECT_EQ(boxes[0].w, 32u);
    }
    free_image(im);

    // The bundled shapes detector with its weights file cut after 3000 bytes.
    const std::string cfg = QUILLON_SOURCE_DIR "/examples/shapes/shapes.cfg";
    std::ifstream whole(QUILLON_SOURCE_DIR "/examples/shapes/shapes.weights", std::ios::binary);
    std::string bytes(3000, '\0');
    whole.read(bytes.data(), (std::streamsize)bytes.size());
    // Checks that the bundled file really holds at least 3000 bytes, so the cut is a true prefix.
    ASSERT_EQ(whole.gcount(), 3000);
    const std::string cut = detection_temp_path("cut.weights");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    image picture = make_image(120, 80, 3);
    // A fixed, repeatable pattern that is neither flat nor random.
    for (int i = 0; i < 120 * 80 * 3; ++i) picture.data[i] = (float)((i * 37) % 256) / 255;
    Detector shapes(cfg, cut, 0, 1);
    expect_inside(shapes.detect(as_image_t(picture), .01f), 120, 80, .01f);
    const std::string json = json_frame(cfg, cut, picture, .01f);
    const int parsed = strict_json_parser_accepts(json);
    if (parsed >= 0) EXPECT_EQ(parsed, 1) << json.substr(0, 2000);
    free_image(picture);
}

// The thread count given to the constructor is the process's from then on; the boxes do not change.
TEST(Detector, ThreadCountArgumentSetsTheProcessCount)
{
    // The process-wide count is saved here and restored at the end, so later tests are unaffected.
    const int saved = get_cpu_threads();
    const files f = write_blocks_network("blocks_threads", 1);
    image im = blocks_image(32, {{0, 1}, {2, 3}});
    std::vector<bbox_t> reference;
    {
        Detector detector(f.cfg, f.weights, 0, 1);
        reference = detector.detect(as_image_t(im), .2f);
    }
    for (int threads : {2, 3}) {
        Detector detector(f.cfg, f.weights, 0, 1, threads);
        EXPECT_EQ(get_cpu_threads(), threads);
        const std::vector<bbox_t> boxes = detector.detect(as_image_t(im), .2f);
        ASSERT_EQ(boxes.size(), reference.size());
        // memcmp compares every byte, prob included, and also works on the NaN world fields, where
        // == would fail.
        EXPECT_EQ(memcmp(boxes.data(), reference.data(), boxes.size() * sizeof(bbox_t)), 0) << threads;
    }
    set_cpu_threads(saved);
    free_image(im);
}

TEST(Detector, ImageFilesAndUnreadableFiles)
{
    const files f = write_blocks_network("blocks_file", 1);
    Detector detector(f.cfg, f.weights, 0, 1);
    image im = blocks_image(32, {{1, 1}, {3, 0}});
    const std::string path = write_ppm_file("blocks.ppm", im);
    expect_boxes(detector.detect(path, .2f), {expected_box(1, 1, 32, 32), expected_box(3, 0, 32, 32)});

    image_t loaded = Detector::load_image(path);
    EXPECT_EQ(loaded.w, 32);
    EXPECT_EQ(loaded.h, 32);
    EXPECT_EQ(loaded.c, 3);
    // Index 32·32 + 5 is channel 1. Its 0.5 grey is read back as 128/255 after the 8-bit file.
    EXPECT_FLOAT_EQ(loaded.data[32 * 32 + 5], 128 / 255.f);
    Detector::free_image(loaded);

    try {
        detector.detect(detection_temp_path("no_such_image.png"), .2f);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "file not found");
    }
    free_image(im);
}

namespace {

// The picture encoded in memory by the image writer: "png", "bmp" or "jpg".
std::vector<uint8_t> encode_picture(image im, const std::string &format)
{
    std::vector<uint8_t> rgb((size_t)im.w * im.h * 3), out;
    for (int i = 0; i < im.w * im.h; ++i)
        for (int k = 0; k < 3; ++k) rgb[(size_t)i * 3 + k] = (uint8_t)std::lround(im.data[i + k * im.w * im.h] * 255);
    auto append = [](void *context, void *data, int size) {
        auto *bytes = static_cast<std::vector<uint8_t> *>(context);
        bytes->insert(bytes->end(), (uint8_t *)data, (uint8_t *)data + size);
    };
    if (format == "png") stbi_write_png_to_func(append, &out, im.w, im.h, 3, rgb.data(), im.w * 3);
    if (format == "bmp") stbi_write_bmp_to_func(append, &out, im.w, im.h, 3, rgb.data());
    if (format == "jpg") stbi_write_jpg_to_func(append, &out, im.w, im.h, 3, rgb.data(), 95);
    return out;
}

}  // namespace

TEST(Detector, EncodedImagesInMemory)
{
    const files f = write_blocks_network("blocks_memory", 1);
    Detector detector(f.cfg, f.weights, 0, 1);
    // At 48 pixels each cell is 12 x 12. The expected boxes come from the unencoded picture, so
    // each format must decode close enough to give the same three boxes.
    image im = blocks_image(48, {{0, 1}, {2, 3}, {3, 0}});
    const std::vector<bbox_t> want = detector.detect(as_image_t(im), .2f);
    ASSERT_EQ(want.size(), 3u);
    for (const char *format : {"png", "bmp", "jpg"}) {
        SCOPED_TRACE(format);
        const std::vector<uint8_t> bytes = encode_picture(im, format);
        ASSERT_FALSE(bytes.empty());
        image_t decoded = Detector::load_encoded_image(bytes.data(), bytes.size());
        EXPECT_EQ(decoded.w, 48);
        EXPECT_EQ(decoded.h, 48);
        EXPECT_EQ(decoded.c, 3);
        Detector::free_image(decoded);
        expect_boxes(detector.detect_encoded(bytes.data(), bytes.size(), .2f), want);

        // The plain interface: the same count and boxes; -1 for bytes that are no picture.
        EXPECT_EQ(init(f.cfg.c_str(), f.weights.c_str(), 0, 1), 1);
        bbox_t out[DETECT_IMAGE_MAX_BOXES];
        ASSERT_EQ(detect_mat(bytes.data(), bytes.size(), out), 3);
        expect_boxes(std::vector<bbox_t>(out, out + 3), want);
        // The first 20 bytes of the encoded file, so decoding fails past the header.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 20);  // a header and nothing after it
        EXPECT_EQ(detect_mat(cut.data(), cut.size(), out), -1);
        EXPECT_EQ(dispose(), 1);
    }
    // sizeof includes the terminating zero: 21 bytes.
    const uint8_t junk[] = "not a picture at all";
    try {
        detector.detect_encoded(junk, sizeof junk, .2f);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "image data cannot be decoded");
    }
    // A null buffer with a nonzero length throws rather than being read.
    EXPECT_THROW(Detector::load_encoded_image(nullptr, 10), std::runtime_error);
    free_image(im);
}

TEST(Detector, BatchBoxesInPixelsOfTheGivenSize)
{
    const files f = write_blocks_network("blocks_batch", 2);
    Detector detector(f.cfg, f.weights, 0, 2);
    image a = blocks_image(32, {{0, 0}});
    image b = blocks_image(32, {{1, 2}, {3, 3}});
    // The batch is two planar pictures back to back: a's three planes, then b's.
    image both = make_image(32, 32, 6);
    std::copy(a.data, a.data + 32 * 32 * 3, both.data);
    std::copy(b.data, b.data + 32 * 32 * 3, both.data + 32 * 32 * 3);
    // Detection runs at 32 x 32, but boxes are scaled to the 64 x 48 size passed in. a's cell (0,
    // 0) therefore starts at −4, clamped to 0, with top 0.
    const std::vector<std::vector<bbox_t>> r = detector.detectBatch(as_image_t(both), 2, 64, 48, .2f);
    ASSERT_EQ(r.size(), 2u);
    expect_boxes(r[0], {expected_box(0, 0, 64, 48)});
    expect_boxes(r[1], {expected_box(1, 2, 64, 48), expected_box(3, 3, 64, 48)});

    // One picture on the two-image network: the pass still reads only the caller's pixels.
    expect_boxes(detector.detect(as_image_t(b), .2f), {expected_box(1, 2, 32, 32), expected_box(3, 3, 32, 32)});
    const std::vector<std::vector<bbox_t>> one = detector.detectBatch(as_image_t(a), 1, 32, 32, .2f);
    ASSERT_EQ(one.size(), 1u);
    expect_boxes(one[0], {expected_box(0, 0, 32, 32)});
    for (image m : {a, b, both}) free_image(m);
}

// Suppression merges the overlapping neighbours, so fewer than the 1280 cells remain. Setting
// nms_thresh to 0 turns suppression off and keeps all 1280.
TEST(Detector, SuppressionOnlyWhenThresholdIsSet)
{
    // Anchors of 4 pixels on 1-pixel cells: neighbours overlap strongly.
    const files f = write_grid_network("overlap", 4);
    Detector detector(f.cfg, f.weights, 0, 1);
    image im = make_image(40, 32, 3);
    const size_t suppressed = detector.detect(as_image_t(im), .2f).size();
    EXPECT_LT(suppressed, 1280u);
    EXPECT_GT(suppressed, 0u);
    detector.nms_thresh = 0;
    EXPECT_EQ(detector.detect(as_image_t(im), .2f).size(), 1280u);
    free_image(im);
}

TEST(PlainInterface, CopiesAtMostOneThousandBoxesAndReturnsTheCount)
{
    EXPECT_FALSE(built_with_opencv());
#ifdef QUILLON_GPU
    EXPECT_TRUE(built_with_cuda());
#else
    EXPECT_FALSE(built_with_cuda());
    EXPECT_FALSE(built_with_cudnn());
    EXPECT_EQ(get_device_count(), 0);
    char name[256] = {};
    EXPECT_EQ(get_device_name(0, name), 0);
    EXPECT_EQ(name[0], 0);
#endif
    // The extra slot past the copy limit holds a sentinel. It must come through unchanged, proving
    // no box was written past DETECT_IMAGE_MAX_BOXES.
    bbox_t boxes[DETECT_IMAGE_MAX_BOXES + 1];
    const bbox_t sentinel = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    boxes[DETECT_IMAGE_MAX_BOXES] = sentinel;
    // No detector yet: no boxes rather than a crash.
    EXPECT_EQ(detect_image("x.png", boxes), 0);

    // Half-pixel anchors on 1-pixel cells: 1280 separate objects.
    const files f = write_grid_network("grid", .5f);
    EXPECT_EQ(init(f.cfg.c_str(), f.weights.c_str(), 0, 1), 1);
    image im = make_image(40, 32, 3);
    const std::string path = write_ppm_file("grid.ppm", im);
    // The return value is the full count of 1280, even though only DETECT_IMAGE_MAX_BOXES boxes
    // are copied.
    EXPECT_EQ(detect_image(path.c_str(), boxes), 1280);
    EXPECT_EQ(boxes[DETECT_IMAGE_MAX_BOXES].x, 7u);
    EXPECT_EQ(boxes[DETECT_IMAGE_MAX_BOXES].class_id, 7u);
    for (int i = 0; i < DETECT_IMAGE_MAX_BOXES; ++i) ASSERT_GT(boxes[i].prob, .2f) << i;

    // Unreadable images never cross the boundary as exceptions.
    EXPECT_EQ(detect_image(detection_temp_path("missing.jpg").c_str(), boxes), 0);
    // A missing file gives 0 boxes, while bytes that cannot be decoded give −1.
    EXPECT_EQ(detect_mat(nullptr, 0, boxes), -1);

    // init replaces the detector.
    const files g = write_blocks_network("blocks_plain", 1);
    EXPECT_EQ(init(g.cfg.c_str(), g.weights.c_str(), 0, 1), 1);
    image blocks = blocks_image(32, {{2, 2}});
    const std::string blocks_path = write_ppm_file("blocks_plain.ppm", blocks);
    ASSERT_EQ(detect_image(blocks_path.c_str(), boxes), 1);
    expect_boxes({boxes[0]}, {expected_box(2, 2, 32, 32)});
    EXPECT_EQ(dispose(), 1);
    // After dispose, detection finds nothing, and a second dispose still reports 1.
    EXPECT_EQ(detect_image(blocks_path.c_str(), boxes), 0);
    EXPECT_EQ(dispose(), 1);
    free_image(im);
    free_image(blocks);
}

TEST(PlainInterface, CExampleAndCommandLine)
{
    const files f = write_blocks_network("blocks_c", 1);
    image im = blocks_image(32, {{0, 1}, {2, 3}});
    const std::string path = write_ppm_file("blocks_c.ppm", im);
    free_image(im);

    const std::string out = detection_temp_path("example_c.out");
    const std::string example = std::string(QUILLON_BINARY_DIR) + "/example_detect_c " + f.cfg + " " + f.weights + " " +
                                path + " " + detection_temp_path("missing.png") + " >" + out + " 2>/dev/null";
    // A zero status means the example program ran and exited successfully.
    ASSERT_EQ(std::system(example.c_str()), 0);
    const std::string text = read_file(out);
    EXPECT_NE(text.find("boxes 2\n"), std::string::npos) << text;
    const bbox_t a = expected_box(0, 1, 32, 32), b = expected_box(2, 3, 32, 32);
    char line[128];
    for (const bbox_t &e : {a, b}) {
        snprintf(line, sizeof line, "box class_id=1 x=%u y=%u w=%u h=%u", e.x, e.y, e.w, e.h);
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // The example's output labels: missing is the absent file, mat is the picture's bytes from
    // memory, and garbage is undecodable bytes.
    EXPECT_NE(text.find("missing 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mat 2\n"), std::string::npos) << text;  // the same file's bytes from memory
    EXPECT_NE(text.find("garbage -1\n"), std::string::npos) << text;

    const std::string cli_out = detection_temp_path("cli.out");
    const std::string cli = std::string(QUILLON_BINARY_DIR) + "/quillon detect " + f.cfg + " " + f.weights + " " + path +
                            " -thresh 0.5 >" + cli_out + " 2>/dev/null";
    ASSERT_EQ(std::system(cli.c_str()), 0);
    const std::string cli_text = read_file(cli_out);
    for (const bbox_t &e : {a, b}) {
        // The command line prints prob with six decimals, the same value as in the earlier
        // Detector test.
        snprintf(line, sizeof line, "class_id=1 prob=%.6f x=%u y=%u w=%u h=%u\n",
                 logistic_value(10) * logistic_value(5), e.x, e.y, e.w, e.h);
        EXPECT_NE(cli_text.find(line), std::string::npos) << line << "\n" << cli_text;
    }

    // The same detections as a JSON frame, named by the names file; unknown options are refused.
    const std::string names = detection_temp_path("blocks.names");
    FILE *nf = fopen(names.c_str(), "w");
    ASSERT_NE(nf, nullptr);
    fputs("zero\none\n", nf);
    fclose(nf);
    const std::string json = detection_temp_path("cli.json");
    const std::string json_cli = std::string(QUILLON_BINARY_DIR) + "/quillon detect " + f.cfg + " " + f.weights + " " +
                                 path + " -thresh 0.5 -names " + names + " -json " + json + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(json_cli.c_str()), 0);
    const std::string json_text = read_file(json);
    // rfind with position 0 tests for the prefix only.
    EXPECT_EQ(json_text.rfind("{\n \"frame_id\":1, \n", 0), 0u) << json_text;
    size_t objects = 0;
    // Counts objects named "one", the second line of the names file, which is class 1.
    for (size_t at = json_text.find("\"name\":\"one\""); at != std::string::npos;
         at = json_text.find("\"name\":\"one\"", at + 1))
        ++objects;
    EXPECT_EQ(objects, 2u) << json_text;
    const std::string bad = std::string(QUILLON_BINARY_DIR) + "/quillon detect " + f.cfg + " " + f.weights + " " + path +
                            " -bogus 1 >/dev/null 2>&1";
    EXPECT_NE(std::system(bad.c_str()), 0);
}

TEST(PlainInterface, CommandLineDetectsManyImagesQuietly)
{
    // Three pictures named three ways: a directory (two pictures, sorted by name), a list file, an image.
    const files f = write_blocks_network("blocks_many", 1);
    const std::string dir = detection_temp_path("many");
    std::filesystem::create_directories(dir);
    // The first two pictures go into the directory, with two and then three... rather, with one
    // and two marked cells; the third, with none, is named through the list file.
    const std::vector<std::vector<std::pair<int, int>>> cells = {{{0, 1}}, {{2, 3}, {1, 1}}, {}};
    std::vector<std::string> paths;
    for (size_t i = 0; i < cells.size(); ++i) {
        image im = blocks_image(32, cells[i]);
        const std::string name = "many_" + std::to_string(i) + ".ppm";
        paths.push_back(i < 2 ? dir + "/" + name : write_ppm_file(name, im));
        // Each picture is written where write_ppm_file puts it and then moved into the directory.
        if (i < 2) std::filesystem::rename(write_ppm_file(name, im), paths.back());
        free_image(im);
    }
    write_text_file("many_not_a_picture.txt", "");
    std::filesystem::rename(detection_temp_path("many_not_a_picture.txt"), dir + "/notes.txt");
    // The CRLF ending and the blank line must yield exactly one entry.
    const std::string list = write_text_file("many.list", paths[2] + "\r\n\n");
    const std::string prefix = std::string(QUILLON_BINARY_DIR) + "/quillon detect " + f.cfg + " " + f.weights + " " +
                               dir + " " + list + " -thresh 0.5";

    const std::string out = detection_temp_path("many.out"), err = detection_temp_path("many.err");
    // Here "-json -" sends JSON frames to standard output, one per line, and -quiet must leave
    // standard error empty.
    ASSERT_EQ(std::system((prefix + " -json - -quiet >" + out + " 2>" + err).c_str()), 0);
    EXPECT_EQ(read_file(err), "");
    std::istringstream lines(read_file(out));
    std::vector<std::string> frames;
    for (std::string line; std::getline(lines, line);) frames.push_back(line);
    // notes.txt in the directory yields no frame, so only the three pictures appear, in this
    // order.
    ASSERT_EQ(frames.size(), 3u) << read_file(out);
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string head = "{ \"frame_id\":" + std::to_string(i + 1) + ",  \"filename\":\"" + paths[i] + "\"";
        EXPECT_EQ(frames[i].rfind(head, 0), 0u) << frames[i];
        size_t objects = 0;
        for (size_t at = frames[i].find("\"class_id\""); at != std::string::npos;
             at = frames[i].find("\"class_id\"", at + 1))
            ++objects;
        // The third picture has no marked cells, so its frame lists no objects.
        EXPECT_EQ(objects, cells[i].size()) << frames[i];
    }

    // The text form: one block per picture, the library's messages on standard error unless -quiet.
    ASSERT_EQ(std::system((prefix + " >" + out + " 2>" + err).c_str()), 0);
    EXPECT_NE(read_file(err).find("layer"), std::string::npos);
    const std::string text = read_file(out);
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_NE(text.find("image=" + paths[i] + " boxes=" + std::to_string(cells[i].size()) + "\n"),
                  std::string::npos)
            << text;
    char line[128];
    const bbox_t b = expected_box(1, 1, 32, 32);
    snprintf(line, sizeof line, "image=%s boxes=2\nclass_id=1 prob=", paths[1].c_str());
    EXPECT_NE(text.find(line), std::string::npos) << text;
    snprintf(line, sizeof line, "x=%u y=%u w=%u h=%u\n", b.x, b.y, b.w, b.h);
    EXPECT_NE(text.find(line), std::string::npos) << text;

    // A missing picture is reported and the others are still done.
    const std::string missing = detection_temp_path("many_missing.ppm");
    // The missing file makes the exit status nonzero, and standard error names that file.
    EXPECT_NE(std::system((prefix + " " + missing + " >" + out + " 2>" + err).c_str()), 0);
    EXPECT_NE(read_file(err).find(missing), std::string::npos);
    const std::string list_missing = write_text_file("many_missing.list", missing + "\n" + paths[0] + "\n");
    EXPECT_NE(std::system((std::string(QUILLON_BINARY_DIR) + "/quillon detect " + f.cfg + " " + f.weights + " " +
                           list_missing + " -quiet >" + out + " 2>" + err)
                              .c_str()),
              0);
    // The missing entry comes first in the list, yet paths[0] is still detected.
    EXPECT_NE(read_file(out).find("image=" + paths[0] + " boxes=1"), std::string::npos) << read_file(out);
}
