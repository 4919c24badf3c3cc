// Detection extraction over a whole network: counting and filling over several heads in layer
// order, relative and pixel boxes, the class-count check, embeddings, the one-call predictions
// and batch prediction against single-image prediction.
#include "core/network.h"

#include "detection_fixtures.h"
#include "device_test_support.h"
#include "image/image.h"
#include "core/parser.h"
#include "base/utils.h"
#include "layers/heads/vumo_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes the cfg text to a file under the given name and parses it, so each test builds its
// network from inline text; batch sets how many images one forward pass carries.
network build(const std::string &name, const std::string &cfg, int batch = 1)
{
    const std::string path = write_text_file(name, cfg);
    return parse_network_cfg_custom(path.c_str(), batch, 1);
}

// Two heads: a 4 x 4 one on a 1 x 1 convolution and a 2 x 2 one after a strided convolution of the
// first head's output.
std::string two_head_cfg(int classes_first, int classes_second)
{
    // Each head's filter count is its mask length times (4 box values, objectness, classes): the
    // first mask has two anchors and the second one, so classes 2 and 2 give 14 and 7 filters.
    const int f1 = 2 * (classes_first + 5), f2 = classes_second + 5;
    // The 1 x 1 convolution keeps the 4 x 4 grid for the first head, and the size-2 stride-2
    // convolution halves it to 2 x 2 for the second; both heads share the three anchors, with
    // masks 0,2 and 1 choosing among them.
    return "[net]\nwidth=4\nheight=4\nchannels=3\n\n"
           "[convolutional]\nfilters=" + std::to_string(f1) + "\nsize=1\nstride=1\nactivation=linear\n\n"
           "[vumo]\nclasses=" + std::to_string(classes_first) + "\nnum=3\nmask=0,2\nanchors=1,1,2,2,3,3\n\n"
           "[convolutional]\nfilters=" + std::to_string(f2) + "\nsize=2\nstride=2\nactivation=linear\n\n"
           "[vumo]\nclasses=" + std::to_string(classes_second) + "\nnum=3\nmask=1\nanchors=1,1,2,2,3,3\n";
}

void set_cell(layer &l, int b, int slot, int col, int row, const std::vector<float> &entries)
{
    // Cells are laid out slot-major, then row, then column: slot 1, column 2, row 3 of a 4 x 4
    // head gives 16 + 12 + 2 = 30. Entries are written in the order x, y, w, h, objectness, then
    // one score per class.
    const int location = slot * l.w * l.h + row * l.w + col;
    for (size_t e = 0; e < entries.size(); ++e) l.output[head_entry_index(l, b, location, (int)e)] = entries[e];
}

// Zeroes every batch entry of the head, so only cells set afterwards can pass the threshold; the
// forward pass leaves arbitrary values there.
void clear_output(layer &l) { std::fill(l.output, l.output + (size_t)l.batch * l.outputs, 0.f); }

// Small random weights so that every head sees varied values.
void randomise(network &net, unsigned seed)
{
    // Seeding first makes the weights repeatable; the batch test builds a second network with the
    // same seed and expects the same results.
    srand(seed);
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        for (int k = 0; k < l.nweights; ++k) l.weights[k] = random_uniform(-1, 1);
        // Only convolutional layers get random biases, one for each of their l.n filters.
        if (l.type == CONVOLUTIONAL)
            for (int k = 0; k < l.n; ++k) l.biases[k] = random_uniform(-1, 1);
    }
    push_network_parameters(net);
}

image random_image(int w, int h, int c)
{
    image im = make_image(w, h, c);
    for (int i = 0; i < w * h * c; ++i) im.data[i] = random_uniform(0, 1);
    return im;
}

} // namespace

TEST(DetectionExtraction, HeadsAreFilledInLayerOrder)
{
    network net = build("two_heads.cfg", two_head_cfg(2, 2));
    std::vector<float> input(4 * 4 * 3, .5f);
    // A forward pass runs first; its head outputs are then cleared and overwritten by hand, so the
    // extraction reads known values.
    network_predict(net, input.data());
    layer &first = net.layers[1];
    layer &second = net.layers[3];
    clear_output(first);
    clear_output(second);
    // Slot 1 at column 2, row 3: objectness .9 times class scores .2 and .7 gives .18 and .63, so
    // only class 1 clears .5, and the box takes anchor 3 through mask 2.
    set_cell(first, 0, 1, 2, 3, {.5f, .5f, 0, 0, .9f, .2f, .7f});
    // Here .8 * .9 = .72 passes while .8 * .1 = .08 does not, and the failing class is stored as
    // 0.
    set_cell(first, 0, 0, 0, 0, {.25f, .75f, 0, 0, .8f, .9f, .1f});
    // Second head, column 1, row 0 of 2 x 2: x = (1 + .5) / 2 = .75 and y = .5 / 2 = .25; with w
    // and h at 0, its width is anchor 2 over the network width 4.
    set_cell(second, 0, 0, 1, 0, {.5f, .5f, 0, 0, .95f, .6f, .6f});

    int num = -1;
    // The 1 keeps boxes relative to the image and the final 0 turns letterboxing off; the pixel
    // test flips each of them. num starts at -1 so that a count left unwritten would show.
    detection *dets = get_network_boxes(&net, 4, 4, .5f, .5f, nullptr, 1, &num, 0);
    ASSERT_EQ(num, 3);
    // First head, cell-major then slot: (0, 0) slot 0 before (2, 3) slot 1; then the second head.
    EXPECT_FLOAT_EQ(dets[0].bbox.x, .25f / 4);
    EXPECT_FLOAT_EQ(dets[0].bbox.y, .75f / 4);
    // w = exp(0) * anchor / network width = 1 / 4.
    EXPECT_FLOAT_EQ(dets[0].bbox.w, 1.f / 4);  // anchor 0
    EXPECT_FLOAT_EQ(dets[0].prob[0], .8f * .9f);
    EXPECT_FLOAT_EQ(dets[0].prob[1], 0);
    EXPECT_FLOAT_EQ(dets[1].bbox.x, 2.5f / 4);
    EXPECT_FLOAT_EQ(dets[1].bbox.w, 3.f / 4);  // mask 2
    EXPECT_FLOAT_EQ(dets[1].prob[1], .9f * .7f);
    EXPECT_FLOAT_EQ(dets[2].bbox.x, 1.5f / 2);
    EXPECT_FLOAT_EQ(dets[2].bbox.y, .5f / 2);
    EXPECT_FLOAT_EQ(dets[2].bbox.w, 2.f / 4);  // mask 1
    EXPECT_FLOAT_EQ(dets[2].prob[0], .95f * .6f);
    // The cfg sets none of the options for these extras, so each pointer stays null.
    for (int i = 0; i < num; ++i) {
        EXPECT_EQ(dets[i].uc, nullptr);
        EXPECT_EQ(dets[i].mask, nullptr);
        EXPECT_EQ(dets[i].embeddings, nullptr);
    }
    free_detections(dets, num);

    // Nothing above the threshold: an empty array and 0.
    dets = get_network_boxes(&net, 4, 4, .99f, .5f, nullptr, 1, &num, 0);
    EXPECT_EQ(num, 0);
    free_detections(dets, num);
    free_network(net);
}

TEST(DetectionExtraction, PixelBoxesOfTheSourceImage)
{
    network net = build("pixels.cfg", two_head_cfg(1, 1));
    std::vector<float> input(4 * 4 * 3, .5f);
    network_predict(net, input.data());
    clear_output(net.layers[1]);
    clear_output(net.layers[3]);
    // Centre (0.5, 0.5), size 0.1 x 0.1 of the network input.
    const float tw = std::log(.4f);
    set_cell(net.layers[1], 0, 0, 2, 2, {0, 0, tw, tw, .9f, .9f});
    int num = 0;
    // With relative off, the box is scaled to the given 1280 x 720 image: 640 and 360 for the
    // centre, 128 = .1 * 1280 and 72 = .1 * 720 for the size.
    detection *dets = get_network_boxes(&net, 1280, 720, .5f, .5f, nullptr, 0, &num, 0);
    ASSERT_EQ(num, 1);
    EXPECT_NEAR(dets[0].bbox.x, 640, 1e-3);
    EXPECT_NEAR(dets[0].bbox.y, 360, 1e-3);
    EXPECT_NEAR(dets[0].bbox.w, 128, 1e-3);
    EXPECT_NEAR(dets[0].bbox.h, 72, 1e-3);
    free_detections(dets, num);

    // Letterboxed 8 x 4 picture in the 4 x 4 input: picture rows 1..3, a box at y = 1/4 maps to the top.
    set_cell(net.layers[1], 0, 0, 2, 2, {0, -1, tw, tw, .9f, .9f});
    // ty = -1 puts y at (2 - 1) / 4 = .25. Fitting 8 x 4 into 4 x 4 halves it to 4 x 2, so the
    // height of .1 of the network (0.4 pixels) becomes .4 / 2 = .2 of the picture, and x stays .5.
    dets = get_network_boxes(&net, 8, 4, .5f, .5f, nullptr, 1, &num, 1);
    ASSERT_EQ(num, 1);
    EXPECT_NEAR(dets[0].bbox.x, .5f, 1e-6);
    EXPECT_NEAR(dets[0].bbox.y, 0, 1e-6);
    EXPECT_NEAR(dets[0].bbox.h, .2f, 1e-6);
    free_detections(dets, num);
    free_network(net);
}

TEST(DetectionExtraction, DifferentClassCountsAreReportedAndKeptInTheRecords)
{
    // Classes 3 and 5 give the two heads 16 and 10 filters.
    network net = build("classes.cfg", two_head_cfg(3, 5));
    std::vector<float> input(4 * 4 * 3, .5f);
    network_predict(net, input.data());
    clear_output(net.layers[1]);
    clear_output(net.layers[3]);
    // Objectness .9 times the five scores gives .09, .18, .27, .855 and .891: only classes 3 and 4
    // clear .5, and both lie beyond the first head's three.
    set_cell(net.layers[3], 0, 0, 0, 0, {.5f, .5f, 0, 0, .9f, .1f, .2f, .3f, .95f, .99f});
    // The mismatch is printed to standard output and extraction carries on, so the message is
    // captured instead of being expected as a failure.
    testing::internal::CaptureStdout();
    int num = 0;
    detection *dets = get_network_boxes(&net, 4, 4, .5f, .5f, nullptr, 1, &num, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" Error: Different [vumo] layers have different number of classes = 3 and 5 - check your "
                       "cfg-file! \n"),
              std::string::npos)
        << out;
    ASSERT_EQ(num, 1);
    // The records hold the first head's 3 classes; the later head's extra classes are not written.
    EXPECT_EQ(dets[0].classes, 3);
    EXPECT_FLOAT_EQ(dets[0].prob[2], 0);
    free_detections(dets, num);
    free_network(net);
}

TEST(DetectionExtraction, EmbeddingsComeFromTheEmbeddingLayer)
{
    // Layer 0 makes 8 channels and layer 1 makes 12 = 2 slots * (4 + 1 + 1 class);
    // embedding_layer=-2 points the head at layer 0, whose 8 channels split into 4 per slot.
    const std::string cfg = "[net]\nwidth=2\nheight=2\nchannels=1\n\n"
                            "[convolutional]\nfilters=8\nsize=1\nstride=1\nactivation=linear\n\n"
                            "[convolutional]\nfilters=12\nsize=1\nstride=1\nactivation=linear\n\n"
                            "[vumo]\nclasses=1\nnum=2\nembedding_layer=-2\n";
    network net = build("embedding.cfg", cfg);
    layer &head = net.layers[2];
    ASSERT_EQ(head.embedding_layer_id, 0);
    ASSERT_EQ(head.embedding_size, 4);
    layer &conv = net.layers[0];
    // Zero weights make each output channel equal its bias, so channel f holds f + 1 in every
    // cell.
    std::fill(conv.weights, conv.weights + conv.nweights, 0.f);
    for (int f = 0; f < 8; ++f) conv.biases[f] = (float)(f + 1);
    // Only slot 1 of cell (1, 0) passes: objectness bias high there, low elsewhere.
    layer &pre = net.layers[1];
    std::fill(pre.weights, pre.weights + pre.nweights, 0.f);
    std::fill(pre.biases, pre.biases + pre.n, 0.f);
    // Each slot has six entries (x, y, w, h, objectness and one class), so index 4 is slot 0's
    // objectness and 6 + 4 is slot 1's; with zero weights these biases reach every cell alike.
    pre.biases[4] = -10;
    pre.biases[6 + 4] = 10;
    // The edited weights and biases are pushed before predicting, as randomise also does.
    push_network_parameters(net);
    std::vector<float> input(4, 1.f);
    network_predict(net, input.data());
    int num = 0;
    detection *dets = get_network_boxes(&net, 2, 2, .5f, .5f, nullptr, 1, &num, 0);
    ASSERT_EQ(num, 4);  // every cell of slot 1
    for (int i = 0; i < num; ++i) {
        ASSERT_NE(dets[i].embeddings, nullptr);
        EXPECT_EQ(dets[i].embedding_size, 4);
        // Slot 1 reads embedding channels 4..7, whose values are their biases 5..8.
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(dets[i].embeddings[k], 5.f + k);
    }
    free_detections(dets, num);
    free_network(net);
}

TEST(DetectionExtraction, PredictImageResizesOrLetterboxes)
{
    network net = build("predict.cfg", two_head_cfg(1, 1));
    randomise(net, 7);
    image im = random_image(10, 6, 3);
    const int outputs = get_network_output_size(net);

    image stretched = resize_image(im, 4, 4);
    // The vector is only sized here; each expected result is copied out before the next prediction
    // runs, which may reuse the same buffer.
    std::vector<float> expected(net.output, net.output + outputs);
    memcpy(expected.data(), network_predict(net, stretched.data), outputs * sizeof(float));
    // Equality with the stretched copy shows that network_predict_image resizes to 4 x 4 without
    // keeping the 10 x 6 aspect.
    float *out = network_predict_image(&net, im);
    // Exact equality holds because both paths feed the same floats through the same weights.
    for (int i = 0; i < outputs; ++i) ASSERT_EQ(out[i], expected[i]) << i;

    image boxed = letterbox_image(im, 4, 4);
    memcpy(expected.data(), network_predict(net, boxed.data), outputs * sizeof(float));
    // The letterbox variant must instead equal a 4 x 4 letterboxed copy.
    out = network_predict_image_letterbox(&net, im);
    for (int i = 0; i < outputs; ++i) ASSERT_EQ(out[i], expected[i]) << i;

    // A one-channel picture is fed as the network's three channels, the missing ones 0.
    image grey = random_image(4, 4, 1);
    image padded = make_image(4, 4, 3);
    // Images are planar, so the first 16 floats are the first channel; the other two planes keep
    // the zeros they were made with.
    memcpy(padded.data, grey.data, 16 * sizeof(float));
    memcpy(expected.data(), network_predict(net, padded.data), outputs * sizeof(float));
    out = network_predict_image(&net, grey);
    for (int i = 0; i < outputs; ++i) ASSERT_EQ(out[i], expected[i]) << i;

    for (image m : {im, stretched, boxed, grey, padded}) free_image(m);
    free_network(net);
}

TEST(DetectionExtraction, BatchPredictionMatchesSingleImages)
{
    const int batch = 3;
    network net = build("batch.cfg", two_head_cfg(2, 2), batch);
    randomise(net, 11);
    const int inputs = 4 * 4 * 3;
    // The batch is packed as one image with 3 * batch channels, so the pictures lie back to back,
    // 48 floats each.
    image images = make_image(4, 4, 3 * batch);
    for (int i = 0; i < inputs * batch; ++i) images.data[i] = random_uniform(0, 1);
    const float thresh = .45f;

    // The settings match the single-image extraction below: 640 x 480 pixel boxes, threshold .45,
    // the same .5 and no map.
    image_detections *entries = network_predict_batch(&net, images, batch, 640, 480, thresh, .5f, nullptr, 0, 0);
    // The same weights in a one-image network.
    network single = build("batch.cfg", two_head_cfg(2, 2), 1);
    // The same cfg and seed give both networks the same weights.
    randomise(single, 11);
    int total = 0;
    for (int b = 0; b < batch; ++b) {
        // one borrows a slice of the batch data without copying, so it is not freed on its own.
        image one = {4, 4, 3, images.data + (size_t)b * inputs};
        network_predict_image(&single, one);
        int num = 0;
        detection *dets = get_network_boxes(&single, 640, 480, thresh, .5f, nullptr, 0, &num, 0);
        // Each batch entry must hold the same count and, below, the same boxes and scores in the
        // same order.
        ASSERT_EQ(entries[b].num, num) << b;
        total += num;
        for (int i = 0; i < num; ++i) {
            const detection &x = entries[b].dets[i], &y = dets[i];
            EXPECT_FLOAT_EQ(x.bbox.x, y.bbox.x);
            EXPECT_FLOAT_EQ(x.bbox.y, y.bbox.y);
            EXPECT_FLOAT_EQ(x.bbox.w, y.bbox.w);
            EXPECT_FLOAT_EQ(x.bbox.h, y.bbox.h);
            EXPECT_FLOAT_EQ(x.objectness, y.objectness);
            for (int k = 0; k < 2; ++k) EXPECT_FLOAT_EQ(x.prob[k], y.prob[k]);
        }
        free_detections(dets, num);
    }
    free_network(single);
    // A positive total keeps the comparison from passing with no detections at all.
    EXPECT_GT(total, 0);
    free_batch_detections(entries, batch);
    free_image(images);
    free_network(net);
}
