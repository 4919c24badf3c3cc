// The "[detection]" head: decoding of hand-built values through the network's extraction (relative
// and in pixels), the loss deltas against finite differences of the loss they descend, and the
// choice of the responsible slot.
#include "layers/heads/detection_layer.h"

#include "detection_fixtures.h"
#include "core/layer.h"
#include "core/network.h"
#include "core/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// side 2, two slots, two classes, four coordinates: 4 * ((1 + 4) * 2 + 2) = 48 values.
constexpr int kSide = 2, kSlots = 2, kClasses = 2, kCoords = 4, kInputs = 48;
// Class scores lead the input, with one run of kClasses per cell. For example, cell 3, class 1
// sits at 3 * 2 + 1 = 7.
int class_at(int cell, int k) { return cell * kClasses + k; }
// Objectness follows the 4 * 2 = 8 class values, with kSlots per cell. For example, cell 3, slot 1
// sits at 8 + 3 * 2 + 1 = 15.
int obj_at(int cell, int slot) { return kSide * kSide * kClasses + cell * kSlots + slot; }
// Boxes follow the 16 class and objectness values, four per cell and slot. Cell 3, slot 1, entry 0
// sits at 16 + 7 * 4 = 44, and the last box entry is 47.
int box_at(int cell, int slot, int k) { return kSide * kSide * (kClasses + kSlots) + (cell * kSlots + slot) * kCoords + k; }

TEST(DetectionHead, DecodesThroughTheNetworkRelativeAndInPixels)
{
    // Width 2, height 2 and 12 channels give 48 inputs, the kInputs the head needs. sqrt=1 makes
    // the decoded width and height the squares of their inputs.
    const std::string path = write_text_file("detection_head.cfg",
                                             "[net]\nwidth=2\nheight=2\nchannels=12\nbatch=1\n\n[detection]\nclasses=2\n"
                                             "coords=4\nnum=2\nside=2\nsqrt=1\n");
    network net = parse_network_cfg_custom(path.c_str(), 1, 0);
    ASSERT_EQ(net.layers[0].type, DETECTION);
    std::vector<float> in(kInputs, 0.f);
    // Only cell 3, slot 1 gets a nonzero objectness, so every other slot decodes with objectness
    // 0.
    in[obj_at(3, 1)] = .8f;
    in[class_at(3, 0)] = .25f;
    in[class_at(3, 1)] = .75f;
    const float values[4] = {.5f, .25f, .4f, .6f};
    for (int k = 0; k < 4; ++k) in[box_at(3, 1, k)] = values[k];
    network_predict(net, in.data());

    int num = 0;
    // The image is 100 x 50, the threshold is .3, and the 1 before &num asks for relative boxes.
    detection *dets = get_network_boxes(&net, 100, 50, .3f, .5f, nullptr, 1, &num, 0);
    // There is one detection per cell and slot: 4 cells times 2 slots.
    ASSERT_EQ(num, 8);
    // Detections run cell by cell with the slot inside the cell, so cell 3, slot 1 is entry 7.
    const detection &d = dets[3 * 2 + 1];
    // Cell 3 is column 1, row 1, so x = (1 + .5) / 2 = .75 and y = (1 + .25) / 2 = .625. With
    // sqrt=1, w = .4 * .4 = .16 and h = .6 * .6 = .36.
    EXPECT_NEAR(d.bbox.x, .75f, 1e-6);
    EXPECT_NEAR(d.bbox.y, .625f, 1e-6);
    EXPECT_NEAR(d.bbox.w, .16f, 1e-6);
    EXPECT_NEAR(d.bbox.h, .36f, 1e-6);
    EXPECT_FLOAT_EQ(d.objectness, .8f);
    EXPECT_EQ(d.prob[0], 0.f);  // .2 is below the threshold
    // Class 1 scores .75 times the objectness .8, which is .6.
    EXPECT_FLOAT_EQ(d.prob[1], .6f);
    EXPECT_EQ(d.classes, 2);
    EXPECT_EQ(dets[0].objectness, 0.f);
    free_detections(dets, num);

    // With relative set to 0 the same box comes in pixels of the 100 x 50 image: .75 * 100 = 75,
    // .625 * 50 = 31.25, .16 * 100 = 16 and .36 * 50 = 18.
    dets = get_network_boxes(&net, 100, 50, .3f, .5f, nullptr, 0, &num, 0);
    EXPECT_NEAR(dets[7].bbox.x, 75, 1e-4);
    EXPECT_NEAR(dets[7].bbox.y, 31.25, 1e-4);
    EXPECT_NEAR(dets[7].bbox.w, 16, 1e-4);
    EXPECT_NEAR(dets[7].bbox.h, 18, 1e-4);
    free_detections(dets, num);
    free_network(net);
}

// A detection layer built without a parser, with its own truth buffer and a training forward pass
// whose stdout is kept.
struct detection_case {
    layer l = make_detection_layer(1, kInputs, kSlots, kSide, kClasses, kCoords, 0);
    // The truth holds 4 cells of 1 + 4 + 2 = 7 values each.
    std::vector<float> truth = std::vector<float>(kSide * kSide * (1 + kCoords + kClasses), 0.f);
    uint64_t seen = 100000;
    // The four scales differ from each other and from 1, so a wrong weight on any loss term shows
    // in the deltas.
    detection_case()
    {
        l.coord_scale = 1.5f;
        l.object_scale = 2;
        l.noobject_scale = .5f;
        l.class_scale = .7f;
    }
    ~detection_case() { free_layer(l); }
    // Writes one cell's truth: the flag at 0, a one at 1 + class_id, then x, y, w and h after the
    // classes. Cells left at zero hold no object.
    void set_truth(int cell, int class_id, box b)
    {
        float *t = truth.data() + cell * (1 + kCoords + kClasses);
        t[0] = 1;
        t[1 + class_id] = 1;
        t[1 + kClasses + 0] = b.x;
        t[1 + kClasses + 1] = b.y;
        t[1 + kClasses + 2] = b.w;
        t[1 + kClasses + 3] = b.h;
    }
    // Runs the forward pass in training mode, which fills l.delta and l.cost, and keeps what it
    // prints.
    void train(std::vector<float> &in)
    {
        // The state is zero-initialised, so every field not set below is null or zero.
        network_state s = {};
        s.input = in.data();
        s.truth = truth.data();
        s.train = 1;
        s.net.seen = &seen;
        testing::internal::CaptureStdout();
        forward_detection_layer(l, s);
        printed = testing::internal::GetCapturedStdout();
    }
    std::string printed;
};

TEST(DetectionHead, LossDeltasDescendTheirLoss)
{
    detection_case dc;
    const box truth = {.3f, .6f, .5f, .4f};
    dc.set_truth(2, 1, truth);
    std::vector<float> in(kInputs);
    srand(3);
    // Random inputs between 0 and 1 give every noobject term something to push.
    for (float &v : in) v = (float)rand() / RAND_MAX;
    // Slot 1 lies close to the truth and slot 0 far off, so slot 1 of cell 2 is the responsible
    // one.
    const float slot1[4] = {.35f, .55f, .45f, .45f}, slot0[4] = {.9f, .1f, .1f, .1f};
    for (int k = 0; k < 4; ++k) {
        in[box_at(2, 1, k)] = slot1[k];
        in[box_at(2, 0, k)] = slot0[k];
    }
    dc.train(in);
    EXPECT_NE(dc.printed.find("Detection Avg IOU: "), std::string::npos);
    EXPECT_NE(dc.printed.find(", count: 1\n"), std::string::npos);

    const layer &l = dc.l;
    const float t[4] = {truth.x, truth.y, truth.w, truth.h};
    // The deltas should equal the negative gradient of this energy. It pulls every slot's
    // objectness to 0 with noobject_scale, except the responsible slot, which is pulled to 1 with
    // object_scale. It pulls cell 2's class scores to one-hot class 1 and the responsible box
    // values to the truth with coord_scale.
    auto energy = [&](const std::vector<float> &x) {
        double e = 0;
        for (int cell = 0; cell < 4; ++cell)
            for (int s = 0; s < kSlots; ++s) {
                const double o = x[obj_at(cell, s)];
                e += cell == 2 && s == 1 ? .5 * l.object_scale * (1 - o) * (1 - o) : .5 * l.noobject_scale * o * o;
            }
        for (int k = 0; k < kClasses; ++k) {
            const double d = (k == 1) - x[class_at(2, k)];
            e += .5 * l.class_scale * d * d;
        }
        for (int k = 0; k < 4; ++k) {
            const double d = t[k] - x[box_at(2, 1, k)];
            e += .5 * l.coord_scale * d * d;
        }
        return e;
    };
    const float eps = 1e-3f;
    // These are central differences with step 1e-3. The energy is quadratic, so they match its
    // gradient up to float rounding.
    for (int i = 0; i < kInputs; ++i) {
        std::vector<float> x = in;
        x[i] = in[i] + eps;
        const double up = energy(x);
        x[i] = in[i] - eps;
        const double down = energy(x);
        EXPECT_NEAR(l.delta[i], -(up - down) / (2 * eps), 1e-3) << "input " << i;
    }
    double squares = 0;
    for (int i = 0; i < kInputs; ++i) squares += (double)l.delta[i] * l.delta[i];
    // The cost is the sum of the squared deltas, not the energy.
    EXPECT_NEAR(*l.cost, squares, 1e-5);

    // The backward pass must copy the deltas exactly into the zeroed delta buffer of the state.
    std::vector<float> back(kInputs, 0.f);
    network_state s = {};
    s.delta = back.data();
    backward_detection_layer(l, s);
    for (int i = 0; i < kInputs; ++i) EXPECT_EQ(back[i], l.delta[i]);
}

TEST(DetectionHead, ResponsibleSlot)
{
    struct row {
        const char *what;
        float slot0[4], slot1[4];
        int forced;
        int expected;
    };
    const box truth = {.5f, .5f, .2f, .2f};  // area .04: forced picks slot 1
    // Row 2: slot 0 equals the truth, while slot 1's IoU is .04 / .64 = .0625. Row 3: neither slot
    // overlaps the truth, and slot 1's centre is nearer.
    const row rows[] = {
        {"best IoU", {.5f, .5f, .5f, .5f}, {.5f, .5f, .2f, .2f}, 0, 1},
        {"best IoU, first slot", {.5f, .5f, .2f, .2f}, {.5f, .5f, .8f, .8f}, 0, 0},
        {"no overlap: smallest distance", {1.9f, 1.9f, .05f, .05f}, {1.5f, 1.5f, .05f, .05f}, 0, 1},
        {"forced small truth", {.5f, .5f, .2f, .2f}, {.5f, .5f, .8f, .8f}, 1, 1},
    };
    for (const row &r : rows) {
        detection_case dc;
        dc.l.forced = r.forced;
        dc.set_truth(0, 0, truth);
        std::vector<float> in(kInputs, 0.f);
        for (int k = 0; k < 4; ++k) {
            in[box_at(0, 0, k)] = r.slot0[k];
            in[box_at(0, 1, k)] = r.slot1[k];
        }
        dc.train(in);
        // The inputs are zero, so the responsible objectness delta is object_scale * (1 - 0).
        EXPECT_FLOAT_EQ(dc.l.delta[obj_at(0, r.expected)], dc.l.object_scale) << r.what;
        // The other slot's noobject delta is noobject_scale * (0 - 0) = 0.
        EXPECT_FLOAT_EQ(dc.l.delta[obj_at(0, 1 - r.expected)], 0.f) << r.what;
        // Only the responsible slot gets a width delta, which is coord_scale times truth minus
        // prediction.
        EXPECT_FLOAT_EQ(dc.l.delta[box_at(0, r.expected, 2)], dc.l.coord_scale * (truth.w - (r.expected ? r.slot1 : r.slot0)[2]))
            << r.what;
        EXPECT_EQ(dc.l.delta[box_at(0, 1 - r.expected, 2)], 0.f) << r.what;
    }
}

TEST(DetectionHead, SectionChecksTheInputSize)
{
    // 2 x 2 x 11 gives 44 inputs instead of the 48 the head needs.
    const std::string path = write_text_file("detection_bad.cfg", "[net]\nwidth=2\nheight=2\nchannels=11\nbatch=1\n\n"
                                                                  "[detection]\nclasses=2\ncoords=4\nnum=2\nside=2\n");
    // Parsing must end the process with exit code 1.
    EXPECT_EXIT(parse_network_cfg_custom(path.c_str(), 1, 0), testing::ExitedWithCode(1), "");
}

}  // namespace
