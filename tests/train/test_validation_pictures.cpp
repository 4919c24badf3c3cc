// The confusion matrix behind the validation picture, on a hand-worked picture, and the pictures'
// sizes.
#include "train/validation_pictures.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

label_box truth_box(int id, float x, float y, float w, float h)
{
    return {id, 0, x, y, w, h, x - w / 2, x + w / 2, y - h / 2, y + h / 2};
}

}  // namespace

TEST(ValidationPictures, ConfusionPairsEachDetectionWithTheObjectItOverlapsMost)
{
    // Three classes. Objects: class 0 at A, class 1 at B, class 2 at D.
    const std::vector<label_box> truth = {truth_box(0, .2f, .2f, .2f, .2f), truth_box(1, .6f, .6f, .2f, .2f),
                                          truth_box(2, .85f, .15f, .1f, .1f)};
    struct candidate {
        box b;
        std::vector<float> prob;
    };
    const std::vector<candidate> candidates = {
        {{.2f, .2f, .2f, .2f}, {0.1f, 0.9f, 0}},     // on A, called class 1: (0, 1)
        {{.6f, .6f, .2f, .2f}, {0, 0.8f, 0.3f}},     // on B, class 1 the best: (1, 1)
        {{.4f, .9f, .1f, .1f}, {0.7f, 0, 0}},        // on nothing: (background, 0)
        {{.21f, .2f, .2f, .2f}, {0.2f, 0, 0}},       // on A but below the threshold: not counted
        {{.2f, .21f, .2f, .2f}, {0.6f, 0, 0}},       // on A, already taken by the first: (background, 0)
    };
    std::vector<detection> dets(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        dets[i] = {};
        dets[i].bbox = candidates[i].b;
        dets[i].classes = 3;
        dets[i].prob = const_cast<float *>(candidates[i].prob.data());
    }
    confusion_matrix m = make_confusion_matrix(3);
    add_confusion(m, dets.data(), (int)dets.size(), truth.data(), (int)truth.size(), 0.25f, 0.5f);
    // Rows true (0, 1, 2, background), columns predicted; the object at D is missed: (2, background).
    const std::vector<int> expected = {0, 1, 0, 0,  //
                                       0, 1, 0, 0,  //
                                       0, 0, 0, 1,  //
                                       2, 0, 0, 0};
    EXPECT_EQ(m.counts, expected);

    // The pictures have the asked sizes and three channels.
    image confusion = draw_confusion_matrix(m, {"a", "b", "c"}, 0.25f, 0.5f, 600, 500);
    EXPECT_EQ(confusion.w, 600);
    EXPECT_EQ(confusion.h, 500);
    EXPECT_EQ(confusion.c, 3);
    free_image(confusion);
    std::vector<pr_point> curves(3 * 2);
    curves[0] = {1, 0.5, 1, 0, 1};
    curves[1] = {0.5, 0.5, 1, 1, 1};
    image pr = draw_pr_curves(curves, 2, {0.5, 0, 0}, {"a", "b", "c"}, 0.5f, 800, 480);
    EXPECT_EQ(pr.w, 800);
    EXPECT_EQ(pr.h, 480);
    free_image(pr);
}
