// The COCO metrics on hand-worked cases: every expected figure below is worked out by hand from the
// matching and interpolation rules (the comments show the working), compared value by value.
#include "train/coco_evaluation.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

namespace {

// The precision of tp hits among n ranked detections, as the tooling forms it.
double p(double tp, double n) { return tp / (n + DBL_EPSILON); }

struct coco_case {
    const char *name;
    int images, categories;
    std::vector<coco_truth> truth;
    std::vector<coco_detection> dets;
    // AP, AP50, AP75, APs, APm, APl, AR1, AR10, AR100, ARs, ARm, ARl
    std::array<double, coco_stat_count> stats;
};

coco_truth gt(int image, int category, double x, double y, double w, double h, bool crowd = false, double area = -1)
{
    return {image, category, {x, y, w, h}, area < 0 ? w * h : area, crowd};
}

coco_detection dt(int image, int category, double x, double y, double w, double h, double score)
{
    return {image, category, {x, y, w, h}, score};
}

std::vector<coco_case> cases()
{
    std::vector<coco_case> table;
    // One 10x10 object found exactly: precision 1/(1+eps) everywhere, recall 1; only the small range
    // has objects.
    table.push_back({"exact hit", 1, 1, {gt(0, 0, 0, 0, 10, 10)}, {dt(0, 0, 0, 0, 10, 10, .9)},
                     {p(1, 1), p(1, 1), p(1, 1), p(1, 1), -1, -1, 1, 1, 1, 1, -1, -1}});

    // A duplicate that overlaps by exactly 0.5 scores higher than the exact box. At IoU 0.50 the
    // first takes the object and the second is a false positive: precision 1 at recall 1. At
    // 0.55..0.95 the first misses and the second hits: ranks (fp, tp), precision (0, 1/2) whose
    // envelope is 1/2 at every recall point. AP = (1 + 9 * 1/2) / 10; with one detection only the
    // first counts, recall 1 at IoU 0.50 alone: AR1 = 1/10.
    {
        const double ap = (p(1, 1) + 9 * p(1, 2)) / 10;
        table.push_back({"duplicate with a looser box first", 1, 1, {gt(0, 0, 0, 0, 10, 10)},
                         {dt(0, 0, 0, 0, 10, 5, .9), dt(0, 0, 0, 0, 10, 10, .8)},
                         {ap, p(1, 1), p(1, 2), ap, -1, -1, .1, 1, 1, 1, -1, -1}});
    }

    // A crowd region absorbs two detections inside it (covered share 1, so they match it and are
    // ignored); a plain object is hit, one detection far away is a false positive. Ranks by score:
    // crowd (ignored), hit, miss, crowd (ignored): precision 0, 1, 1/2, 1/2 with envelope 1, 1, ...
    // and recall reaching 1 at the second rank: AP 1 at every threshold. With one detection per
    // image only the ignored one is left: AR1 = 0. The crowd region (1600 px) is medium but ignored,
    // the plain object is small: medium and large have nothing to count.
    table.push_back({"crowd region", 1, 1, {gt(0, 0, 0, 0, 10, 10), gt(0, 0, 20, 0, 40, 40, true)},
                     {dt(0, 0, 20, 0, 10, 10, .95), dt(0, 0, 0, 0, 10, 10, .9), dt(0, 0, 100, 100, 10, 10, .8),
                      dt(0, 0, 30, 10, 10, 10, .7)},
                     {p(1, 1), p(1, 1), p(1, 1), p(1, 1), -1, -1, 0, 1, 1, 1, -1, -1}});

    // Objects of exactly 32^2 and 96^2 pixels belong to both ranges they border (the tooling's bounds
    // are inclusive). Small: the 96 px object is ignored and so is the detection matched to it; large:
    // likewise the 32 px one. Every range finds its objects at precision 1.
    table.push_back({"area range bounds", 1, 1, {gt(0, 0, 0, 0, 32, 32), gt(0, 0, 100, 100, 96, 96)},
                     {dt(0, 0, 0, 0, 32, 32, .9), dt(0, 0, 100, 100, 96, 96, .8)},
                     {p(2, 2), p(2, 2), p(2, 2), p(1, 1), p(2, 2), p(1, 1), .5, 1, 1, 1, 1, 1}});

    // The area recorded with an object (its segmentation's), not its box, decides the range: a 40x40
    // box of area 900 is small. The unmatched small detection elsewhere counts in small and all.
    {
        // Ranks: hit, miss: precision 1, 1/2, recall 1 at the first rank.
        table.push_back({"recorded area", 1, 1, {gt(0, 0, 0, 0, 40, 40, false, 900)},
                         {dt(0, 0, 0, 0, 40, 40, .9), dt(0, 0, 200, 200, 10, 10, .5)},
                         {p(1, 1), p(1, 1), p(1, 1), p(1, 1), -1, -1, 1, 1, 1, 1, -1, -1}});
    }

    // 101-point interpolation: two objects, ranks hit, miss, hit. Recall 1/2, 1/2, 1; precision 1,
    // 1/2, 2/3, envelope 1, 2/3, 2/3. Points 0..0.50 (51 of them) read 1, points 0.51..1 (50) read
    // 2/3. AR1 = 1/2 (the first detection finds one of the two).
    {
        const double ap = (51 * p(1, 1) + 50 * p(2, 3)) / 101;
        table.push_back({"interpolated precision", 1, 1, {gt(0, 0, 0, 0, 10, 10), gt(0, 0, 50, 50, 10, 10)},
                         {dt(0, 0, 0, 0, 10, 10, .9), dt(0, 0, 80, 80, 10, 10, .8), dt(0, 0, 50, 50, 10, 10, .7)},
                         {ap, ap, ap, ap, -1, -1, .5, 1, 1, 1, -1, -1}});
    }

    // A category without ground truth measures nothing (-1) and leaves the means to the others; its
    // detections never count against the category that has objects.
    table.push_back({"category without truth", 1, 2, {gt(0, 0, 0, 0, 10, 10)},
                     {dt(0, 0, 0, 0, 10, 10, .6), dt(0, 1, 0, 0, 10, 10, .9), dt(0, 1, 40, 40, 10, 10, .8)},
                     {p(1, 1), p(1, 1), p(1, 1), p(1, 1), -1, -1, 1, 1, 1, 1, -1, -1}});

    // Two images: the object of image 1 is missed, image 0's found, with the miss scoring higher.
    // Ranks: miss (image 1), hit (image 0): precision 0, 1/2 → envelope 1/2, 1/2; recall 0, 1/2.
    // Points 0..0.5 read 1/2, the rest 0: AP = 51 * 1/2 / 101.
    {
        const double ap = 51 * p(1, 2) / 101;
        table.push_back({"two images", 2, 1, {gt(0, 0, 0, 0, 10, 10), gt(1, 0, 0, 0, 10, 10)},
                         {dt(0, 0, 0, 0, 10, 10, .5), dt(1, 0, 50, 50, 10, 10, .9)},
                         {ap, ap, ap, ap, -1, -1, .5, .5, .5, .5, -1, -1}});
    }
    return table;
}

TEST(CocoEvaluation, HandWorkedCases)
{
    for (const coco_case &c : cases()) {
        SCOPED_TRACE(c.name);
        const coco_result r = coco_evaluate(c.truth, c.dets, c.images, c.categories);
        for (int i = 0; i < coco_stat_count; ++i) EXPECT_NEAR(r.stats[i], c.stats[i], 1e-12) << "figure " << i;
    }
}

// More than 100 detections in one image and category: only the 100 best count. With the hit
// ranked 100th precision is 1/100 at recall 1; ranked 101st it is cut and nothing is found.
TEST(CocoEvaluation, OnlyTheHundredBestDetectionsOfAnImageCount)
{
    for (int misses : {99, 100}) {
        SCOPED_TRACE(misses);
        std::vector<coco_detection> dets;
        for (int i = 0; i < misses; ++i) dets.push_back(dt(0, 0, 100 + 11 * i, 0, 10, 10, 0.99 - i * 0.001));
        dets.push_back(dt(0, 0, 0, 0, 10, 10, 0.5));
        const coco_result r = coco_evaluate({gt(0, 0, 0, 0, 10, 10)}, dets, 1, 1);
        const double ap = misses == 99 ? p(1, 100) : 0;
        EXPECT_NEAR(r.stats[0], ap, 1e-12);
        EXPECT_NEAR(r.stats[1], ap, 1e-12);
        EXPECT_EQ(r.stats[6], 0);  // AR1
        EXPECT_EQ(r.stats[7], 0);  // AR10
        EXPECT_EQ(r.stats[8], misses == 99 ? 1 : 0);
    }
}

TEST(CocoEvaluation, PerClassFiguresAndTheClassWithoutTruth)
{
    const coco_result r = coco_evaluate({gt(0, 0, 0, 0, 10, 10), gt(0, 2, 0, 0, 100, 100)},
                                        {dt(0, 0, 0, 0, 10, 5, .9), dt(0, 0, 0, 0, 10, 10, .8),
                                         dt(0, 1, 0, 0, 10, 10, .9), dt(0, 2, 0, 0, 100, 100, .7)},
                                        1, 3);
    ASSERT_EQ(r.per_class.size(), 3u);
    const double ap0 = (p(1, 1) + 9 * p(1, 2)) / 10;
    const std::array<double, 7> expected[3] = {{ap0, p(1, 1), p(1, 2), ap0, -1, -1, 1},
                                               {-1, -1, -1, -1, -1, -1, -1},
                                               {p(1, 1), p(1, 1), p(1, 1), -1, -1, p(1, 1), 1}};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 7; ++i) EXPECT_NEAR(r.per_class[k][i], expected[k][i], 1e-12) << k << " " << i;
    // The means take the two measured classes.
    EXPECT_NEAR(r.stats[0], (ap0 + p(1, 1)) / 2, 1e-12);
    EXPECT_NEAR(r.stats[3], ap0, 1e-12);
    EXPECT_NEAR(r.stats[5], p(1, 1), 1e-12);
}

TEST(CocoEvaluation, ThresholdsAreSpacedAsTheToolingSpacesThem)
{
    EXPECT_EQ(coco_iou_threshold(0), 0.5);
    EXPECT_EQ(coco_iou_threshold(5), 0.75);
    EXPECT_EQ(coco_iou_threshold(9), 0.95);
    EXPECT_EQ(coco_recall_threshold(0), 0);
    EXPECT_EQ(coco_recall_threshold(50), 0.5);
    EXPECT_EQ(coco_recall_threshold(7), 7 * 0.01);
    EXPECT_EQ(coco_recall_threshold(100), 1);
    // Crowd: the share of the detection inside the region; otherwise intersection over union.
    EXPECT_DOUBLE_EQ(coco_iou({0, 0, 10, 10}, {5, 0, 100, 100}, true), 0.5);
    EXPECT_DOUBLE_EQ(coco_iou({0, 0, 10, 10}, {5, 0, 10, 10}, false), 50.0 / 150);
    EXPECT_EQ(coco_iou({0, 0, 10, 10}, {10, 0, 10, 10}, false), 0);
}

TEST(CocoEvaluation, SummaryLinesInTheFamiliarLayout)
{
    const coco_result r = coco_evaluate({gt(0, 0, 0, 0, 10, 10)}, {dt(0, 0, 0, 0, 10, 5, .9), dt(0, 0, 0, 0, 10, 10, .8)},
                                        1, 1);
    const std::string expected =
        " Average Precision  (AP) @[ IoU=0.50:0.95 | area=   all | maxDets=100 ] = 0.550\n"
        " Average Precision  (AP) @[ IoU=0.50      | area=   all | maxDets=100 ] = 1.000\n"
        " Average Precision  (AP) @[ IoU=0.75      | area=   all | maxDets=100 ] = 0.500\n"
        " Average Precision  (AP) @[ IoU=0.50:0.95 | area= small | maxDets=100 ] = 0.550\n"
        " Average Precision  (AP) @[ IoU=0.50:0.95 | area=medium | maxDets=100 ] = -1.000\n"
        " Average Precision  (AP) @[ IoU=0.50:0.95 | area= large | maxDets=100 ] = -1.000\n"
        " Average Recall     (AR) @[ IoU=0.50:0.95 | area=   all | maxDets=  1 ] = 0.100\n"
        " Average Recall     (AR) @[ IoU=0.50:0.95 | area=   all | maxDets= 10 ] = 1.000\n"
        " Average Recall     (AR) @[ IoU=0.50:0.95 | area=   all | maxDets=100 ] = 1.000\n"
        " Average Recall     (AR) @[ IoU=0.50:0.95 | area= small | maxDets=100 ] = 1.000\n"
        " Average Recall     (AR) @[ IoU=0.50:0.95 | area=medium | maxDets=100 ] = -1.000\n"
        " Average Recall     (AR) @[ IoU=0.50:0.95 | area= large | maxDets=100 ] = -1.000\n";
    EXPECT_EQ(coco_summary_text(r), expected);
    EXPECT_EQ(coco_class_table(r, {"ring"}),
              " class  name       AP    AP50    AP75     APs     APm     APl   AR100\n"
              "     0  ring    0.550   1.000   0.500   0.550  -1.000  -1.000   1.000\n");
}

}  // namespace
