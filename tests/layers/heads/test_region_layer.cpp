// The "[region]" head: decoding of hand-built raw values (flat and hierarchical classes) through the
// network's extraction, the loss deltas against finite differences of the loss they descend, and
// the assignment of a truth to its anchor, the ignored predictions and the early anchor prior.
#include "layers/heads/region_layer.h"

#include "detection_fixtures.h"
#include "core/layer.h"
#include "core/network.h"
#include "core/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Inverse of the logistic, so that a raw value of logit(p) activates to exactly p.
float logit(float p) { return std::log(p / (1 - p)); }

std::vector<float> random_vector_for_region(int n)
{
    std::vector<float> v(n);
    // Reseeding on each call makes every call return the same vector, with values in [-0.5, 0.5].
    srand(7);
    for (float &x : v) x = (float)rand() / RAND_MAX - .5f;
    return v;
}

network build(const std::string &name, const std::string &cfg)
{
    // The cfg text is written to a file and parsed from there; each test frees the network it
    // builds.
    const std::string path = write_text_file(name, cfg);
    return parse_network_cfg_custom(path.c_str(), 1, 0);
}

// Planar input value of field f of anchor a at cell (col, row) of a w x h head.
float &planar(std::vector<float> &in, const layer &l, int a, int f, int col, int row)
{
    // Each anchor owns coords + classes + 1 planes of w * h values. For example, with 4 coords and
    // 3 classes on a 2 x 2 head, anchor 1, field 0 at (1, 0) is (1 * 8 + 0) * 4 + 0 * 2 + 1 = 33.
    return in[(size_t)(a * (l.coords + l.classes + 1) + f) * l.w * l.h + row * l.w + col];
}

TEST(RegionHead, DecodesSoftmaxClassesThroughTheNetwork)
{
    // 16 channels are exactly 2 anchors of 4 coords, objectness and 3 classes on a 2 x 2 grid.
    network net = build("region_flat.cfg", "[net]\nwidth=2\nheight=2\nchannels=16\nbatch=1\n\n[region]\nclasses=3\n"
                                           "coords=4\nnum=2\nsoftmax=1\nanchors=1,1, 2,3\n");
    const layer &l = net.layers[0];
    ASSERT_EQ(l.type, REGION);
    std::vector<float> in(l.inputs, 0.f);
    // Every objectness is driven to about logistic(-20), so only the one cell set below can pass
    // the threshold.
    for (int a = 0; a < 2; ++a)
        for (int i = 0; i < 4; ++i) planar(in, l, a, 4, i % 2, i / 2) = -20;
    // Anchor 1 at cell (1, 0): x = (1 + 0.5) / 2 = 0.75 and y = (0 + 0.25) / 2 = 0.125. The width
    // is e^log(0.5) * 2 / 2 = 0.5 and the height is e^0 * 3 / 2 = 1.5. The class softmax of raw 0,
    // log 2, log 5 is 1/8, 2/8, 5/8.
    planar(in, l, 1, 0, 1, 0) = 0;
    planar(in, l, 1, 1, 1, 0) = logit(.25f);
    planar(in, l, 1, 2, 1, 0) = std::log(.5f);
    planar(in, l, 1, 3, 1, 0) = 0;
    planar(in, l, 1, 4, 1, 0) = logit(.9f);
    planar(in, l, 1, 5, 1, 0) = 0;
    planar(in, l, 1, 6, 1, 0) = std::log(2.f);
    planar(in, l, 1, 7, 1, 0) = std::log(5.f);
    network_predict(net, in.data());

    int num = 0;
    // The 0.2 is the probability threshold: 0.9 * 1/8 = 0.1125 falls below it, while 0.225 and
    // 0.5625 stay.
    detection *dets = get_network_boxes(&net, 100, 50, .2f, .5f, nullptr, 1, &num, 0);
    ASSERT_EQ(num, 8);  // every cell and anchor
    // Records run cell by cell, with anchors inner: (row 0 * 2 + col 1) * 2 + anchor 1 = 3.
    const int j = (0 * 2 + 1) * 2 + 1;
    EXPECT_NEAR(dets[j].bbox.x, .75f, 1e-6);
    EXPECT_NEAR(dets[j].bbox.y, .125f, 1e-6);
    EXPECT_NEAR(dets[j].bbox.w, .5f, 1e-6);
    EXPECT_NEAR(dets[j].bbox.h, 1.5f, 1e-6);
    EXPECT_EQ(dets[j].objectness, 1.f);
    EXPECT_EQ(dets[j].prob[0], 0.f);  // .9 / 8 is below the threshold
    EXPECT_NEAR(dets[j].prob[1], .9f * 2 / 8, 1e-6);
    EXPECT_NEAR(dets[j].prob[2], .9f * 5 / 8, 1e-6);
    EXPECT_EQ(dets[j].best_class_index, 2);
    EXPECT_EQ(dets[j].classes, 3);
    // With near-zero objectness no other record has any class above the threshold, so all of them
    // report -1 as their best class.
    for (int k = 0; k < num; ++k) {
        if (k == j) continue;
        EXPECT_EQ(dets[k].best_class_index, -1);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(dets[k].prob[c], 0.f);
    }
    free_detections(dets, num);
    free_network(net);
}

TEST(RegionHead, HierarchyKeepsTheDeepestClassAboveOneHalf)
{
    // Each line gives a name and its parent's index: a and b are roots, and c hangs under a. This
    // makes the sibling groups {a, b} and {c}.
    const std::string tree_path = write_text_file("region.tree", "a -1\nb -1\nc 0\n");
    network net = build("region_tree.cfg", "[net]\nwidth=1\nheight=1\nchannels=8\nbatch=1\n\n[region]\nclasses=3\n"
                                           "coords=4\nnum=1\ntree=" + tree_path + "\n");
    const layer &l = net.layers[0];
    ASSERT_NE(l.softmax_tree, nullptr);
    std::vector<float> in(l.inputs, 0.f);
    // Layout of a 1 x 1 head with one anchor: entries 0-3 are the box, 4 is objectness, and 5-7
    // are the classes in tree order.
    in[4] = logit(.9f);
    in[5] = std::log(3.f);  // group {a, b}: .75, .25
    in[6] = 0;
    in[7] = 1;  // group {c}: 1, times a's .75
    network_predict(net, in.data());
    int num = 0;
    detection *dets = get_network_boxes(&net, 10, 10, .2f, .5f, nullptr, 1, &num, 0);
    ASSERT_EQ(num, 1);
    EXPECT_EQ(dets[0].prob[0], 0.f);
    EXPECT_EQ(dets[0].prob[1], 0.f);
    // Only c, the deepest class whose chained probability (1 * 0.75) is at least one half, keeps a
    // value. Its ancestors a and b are reported as 0.
    EXPECT_NEAR(dets[0].prob[2], .75f, 1e-6);
    EXPECT_EQ(dets[0].best_class_index, 2);
    free_detections(dets, num);
    free_network(net);
}

// Bundles a layer with its truth array and a seen counter. state() points the network state at
// them, so changing seen or truth affects the next forward pass.
struct region_case {
    layer l;
    std::vector<float> truth;
    uint64_t seen = 20000;
    network_state state(float *input, float *delta, int train)
    {
        network_state s = {};
        s.input = input;
        s.delta = delta;
        s.train = train;
        s.truth = truth.data();
        s.net.seen = &seen;
        return s;
    }
};

TEST(RegionHead, LossDeltasDescendTheirLoss)
{
    region_case rc;
    // A 2 x 2 head whose records hold 7 values (4 coords, objectness, 2 classes), as the energy
    // below indexes them.
    rc.l = make_region_layer(1, 2, 2, 1, 2, 4, 2);
    layer &l = rc.l;
    l.softmax = 1;
    l.thresh = 1;  // nothing is ignored
    l.noobject_scale = .5f;
    l.object_scale = 2;
    l.coord_scale = 1.5f;
    l.class_scale = .7f;
    l.biases[0] = 1.5f;
    l.biases[1] = 1;
    // Truth box (0.7, 0.3, 0.6, 0.4) of class 1, followed by zeros that end the list. Its centre
    // (1.4, 0.6) in grid units falls in cell (1, 0).
    rc.truth = {.7f, .3f, .6f, .4f, 1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<float> in = random_vector_for_region(l.inputs);

    // Cell (1, 0) is the truth's; its record is 1.
    auto energy = [&](std::vector<float> &x) {
        // A non-training forward pass leaves the activated values in output. The energy is
        // recomputed from them: background, object, coordinate and class cross-entropy terms.
        network_state s = rc.state(x.data(), nullptr, 0);
        forward_region_layer(l, s);
        double e = 0;
        for (int r = 0; r < 4; ++r) {
            const float o = l.output[r * 7 + 4];
            if (r != 1) e += .5 * l.noobject_scale * o * o;
        }
        const float *v = l.output + 7;
        e += .5 * l.object_scale * (1 - v[4]) * (1 - v[4]);
        const double sx = 1 / (1 + std::exp(-(double)v[0])), sy = 1 / (1 + std::exp(-(double)v[1]));
        // Targets: the cell offsets 0.7 * 2 - 1 = 0.4 and 0.3 * 2 - 0 = 0.6, and the log ratios of
        // truth size to the anchor (1.5, 1) in grid units.
        const double tx = .7 * 2 - 1, ty = .3 * 2 - 0, tw = std::log(.6 * 2 / 1.5), th = std::log(.4 * 2 / 1.0);
        e += .5 * l.coord_scale *
             ((tx - sx) * (tx - sx) + (ty - sy) * (ty - sy) + (tw - v[2]) * (tw - v[2]) + (th - v[3]) * (th - v[3]));
        e += -l.class_scale * std::log((double)v[6]);
        return e;
    };

    std::vector<float> delta(l.inputs, 0.f);
    network_state s = rc.state(in.data(), delta.data(), 1);
    // The training forward pass prints a summary line to standard output; it must report the
    // single truth.
    testing::internal::CaptureStdout();
    forward_region_layer(l, s);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Region Avg IOU: "), std::string::npos);
    EXPECT_NE(printed.find(",  count: 1\n"), std::string::npos);
    double squares = 0;
    for (int i = 0; i < l.outputs; ++i) squares += (double)l.delta[i] * l.delta[i];
    // The reported cost is the sum of the squared output deltas.
    EXPECT_NEAR(*l.cost, squares, 1e-5 * (1 + squares));
    backward_region_layer(l, s);

    const float eps = 1e-3f;
    // Deltas point downhill, so each input delta must match the negative central difference of the
    // energy.
    for (int i = 0; i < l.inputs; ++i) {
        std::vector<float> x = in;
        x[i] = in[i] + eps;
        const double up = energy(x);
        x[i] = in[i] - eps;
        const double down = energy(x);
        EXPECT_NEAR(delta[i], -(up - down) / (2 * eps), 2e-3) << "input " << i;
    }
    free_layer(l);
}

TEST(RegionHead, TruthGoesToTheBestAnchorAndCoveringPredictionsAreIgnored)
{
    region_case rc;
    rc.l = make_region_layer(1, 4, 4, 2, 1, 4, 2);
    layer &l = rc.l;
    // A prediction whose box overlaps a truth by more than 0.5 loses its background objectness
    // delta.
    l.thresh = .5f;
    l.coord_scale = l.object_scale = l.noobject_scale = l.class_scale = 1;
    const float anchors[4] = {1, 1, 2, 3};
    for (int i = 0; i < 4; ++i) l.biases[i] = anchors[i];
    // 2 x 3 cells, exactly anchor 1; the centre lies on the left edge of cell (2, 2).
    rc.truth = {.5f, .625f, .5f, .75f, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<float> in(l.inputs, 0.f);
    // logistic(5) is about 0.993, so this box is centred near (1.993 / 4, 2.5 / 4) with anchor 1's
    // size. It overlaps the truth by more than 0.5, so its objectness delta stays 0.
    planar(in, l, 1, 0, 1, 2) = 5;  // cell (1, 2), anchor 1 reaches almost to x = .5
    std::vector<float> delta(l.inputs, 0.f);
    network_state s = rc.state(in.data(), delta.data(), 1);
    testing::internal::CaptureStdout();
    forward_region_layer(l, s);
    testing::internal::GetCapturedStdout();

    const float o = .5f;  // objectness of a raw 0
    // Derivative of the logistic at 0.5, which scales every delta of a raw 0.
    const float g = o * (1 - o);
    auto obj_delta = [&](int col, int row, int a) { return l.delta[region_record_index(l, 0, row * 4 + col, a) + 4]; };
    EXPECT_FLOAT_EQ(obj_delta(2, 2, 1), l.object_scale * (1 - o) * g);
    // Anchor 0 in the truth's cell is a 1 x 1 box and overlaps far less than 0.5, so it keeps its
    // background delta.
    EXPECT_FLOAT_EQ(obj_delta(2, 2, 0), l.noobject_scale * (0 - o) * g);
    EXPECT_EQ(obj_delta(1, 2, 1), 0.f);
    EXPECT_FLOAT_EQ(obj_delta(0, 0, 1), l.noobject_scale * (0 - o) * g);
    // The box of the best anchor is trained towards the truth, the others' not at all.
    const int best = region_record_index(l, 0, 2 * 4 + 2, 1);
    // The x target is 0.5 * 4 - 2 = 0 against an activated 0.5. The w target log(2 / 2) = 0
    // already equals the raw 0, so the w delta is 0.
    EXPECT_FLOAT_EQ(l.delta[best + 0], (.5f * 4 - 2 - .5f) * g);
    EXPECT_FLOAT_EQ(l.delta[best + 2], 0.f);
    EXPECT_EQ(l.delta[region_record_index(l, 0, 2 * 4 + 2, 0) + 0], 0.f);

    // Early in training every prediction is pulled a little towards its anchor in the cell centre.
    rc.seen = 0;
    planar(in, l, 0, 0, 3, 3) = 1;
    testing::internal::CaptureStdout();
    forward_region_layer(l, s);
    testing::internal::GetCapturedStdout();
    const float sx = 1 / (1 + std::exp(-1.f));
    // The pull towards the cell centre 0.5 is scaled by 0.01 and by the logistic derivative at raw
    // 1.
    EXPECT_NEAR(l.delta[region_record_index(l, 0, 3 * 4 + 3, 0) + 0], .01f * (.5f - sx) * sx * (1 - sx), 1e-7);
    free_layer(l);
}

TEST(RegionHead, SectionChecksTheFilterCount)
{
    // 15 channels cannot hold 2 anchors of 3 classes, so the parse exits with status 1.
    const std::string path = write_text_file("region_bad.cfg", "[net]\nwidth=2\nheight=2\nchannels=15\nbatch=1\n\n"
                                                               "[region]\nclasses=3\nnum=2\n");
    EXPECT_EXIT(parse_network_cfg_custom(path.c_str(), 1, 0), testing::ExitedWithCode(1),
                "");
}

}  // namespace
