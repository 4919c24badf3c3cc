// What the detection heads share: the comma lists of their sections, letterbox correction of
// extracted boxes, and the two rules of the class-delta step.
#include "layers/heads/head_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

TEST(HeadList, CommaListStopsAtComment)
{
    struct mask_case {
        const char *text;
        std::vector<int> values;
    } cases[] = {
        {"3,4,5", {3, 4, 5}},
        {"0,1,2 # the small anchors, too", {0, 1, 2}},
        {"7", {7}},
    };
    for (const mask_case &c : cases) {
        int count = -1;
        int *values = parse_head_list(c.text, &count);
        ASSERT_EQ(count, (int)c.values.size()) << c.text;
        for (int i = 0; i < count; ++i) EXPECT_EQ(values[i], c.values[i]) << c.text;
        free(values);
    }
    int untouched = 42;
    EXPECT_EQ(parse_head_list(nullptr, &untouched), nullptr);
    EXPECT_EQ(untouched, 42);
}

TEST(HeadCorrection, LetterboxAndPixels)
{
    struct correction_case {
        const char *name;
        int w, h, netw, neth, relative, letter;
        box in, out;
    } cases[] = {
        // 640 x 480 in 416 x 416: picture area 416 x 312 from y = 52.
        {"centre stays", 640, 480, 416, 416, 1, 1, {.5f, .5f, .1f, .1f}, {.5f, .5f, .1f, .1f * 416 / 312}},
        {"top of picture", 640, 480, 416, 416, 1, 1, {.25f, 52.f / 416, .1f, .1f}, {.25f, 0, .1f, .1f * 416 / 312}},
        // Portrait picture: bars left and right.
        {"portrait", 300, 600, 416, 416, 1, 1, {104.f / 416, .5f, .25f, .5f}, {0, .5f, .5f, .5f}},
        {"pixels", 1280, 720, 416, 416, 0, 0, {.5f, .5f, .1f, .1f}, {640, 360, 128, 72}},
        {"pixels through letterbox", 640, 480, 416, 416, 0, 1, {.5f, 52.f / 416, .5f, .25f},
         {320, 0, 320, .25f * 416 / 312 * 480}},
    };
    for (const correction_case &c : cases) {
        detection d = {};
        d.bbox = c.in;
        correct_head_boxes(&d, 1, c.w, c.h, c.netw, c.neth, c.relative, c.letter);
        EXPECT_NEAR(d.bbox.x, c.out.x, 1e-4 * std::max(1.f, c.out.x)) << c.name;
        EXPECT_NEAR(d.bbox.y, c.out.y, 1e-4 * std::max(1.f, c.out.y)) << c.name;
        EXPECT_NEAR(d.bbox.w, c.out.w, 1e-4 * std::max(1.f, c.out.w)) << c.name;
        EXPECT_NEAR(d.bbox.h, c.out.h, 1e-4 * std::max(1.f, c.out.h)) << c.name;
    }
}

TEST(HeadCorrection, ThinPictureStaysFinite)
{
    // 5000 x 2 in 416 x 416 rounds the picture height to 0 rows; the boxes must stay finite.
    detection d = {};
    d.bbox = {.5f, .5f, .1f, .1f};
    correct_head_boxes(&d, 1, 5000, 2, 416, 416, 1, 1);
    EXPECT_TRUE(std::isfinite(d.bbox.y));
    EXPECT_TRUE(std::isfinite(d.bbox.h));
    detection e = {};
    e.bbox = {.5f, .5f, .1f, .1f};
    correct_head_boxes(&e, 1, 0, 0, 416, 416, 1, 1);
    EXPECT_FLOAT_EQ(e.bbox.x, .5f);
}

TEST(HeadClassDelta, NonFiniteDifferencesFollowTheRule)
{
    // Class 1 is the truth; class 2's score is not a number.
    const float output[] = {.2f, .6f, NAN};
    const class_delta_rule kept = {false, false, 0, nullptr, 1};
    const class_delta_rule skipped = {true, false, 0, nullptr, 1};
    float with_nan[] = {0, 0, 7};
    float avg_cat = 0;
    head_delta_class(output, with_nan, 0, 1, 3, 1, kept, &avg_cat);
    EXPECT_FLOAT_EQ(with_nan[0], -.2f);
    EXPECT_FLOAT_EQ(with_nan[1], .4f);
    EXPECT_TRUE(std::isnan(with_nan[2]));
    EXPECT_FLOAT_EQ(avg_cat, .6f);
    float without_nan[] = {0, 0, 7};
    head_delta_class(output, without_nan, 0, 1, 3, 1, skipped, nullptr);
    EXPECT_FLOAT_EQ(without_nan[1], .4f);
    EXPECT_EQ(without_nan[2], 7);
}

TEST(HeadBoxDeltas, DividedByTheClassesPushedTowards)
{
    // Two positive class deltas: the first box_entries box deltas are halved, the rest untouched.
    for (int entries : {4, 8}) {
        std::vector<float> delta(12, 1.f);
        delta[8] = .5f;
        delta[9] = .5f;
        delta[10] = -.5f;
        delta[11] = 0;
        average_box_deltas(8, 0, 1, 4, entries, delta.data());
        for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(delta[k], k < entries ? .5f : 1.f) << entries << " " << k;
    }
}
