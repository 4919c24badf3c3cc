// The COCO detection metrics: greedy matching by score at ten IoU thresholds with crowd regions and
// out-of-range areas ignored, 101-point interpolated precision, recall at 1/10/100 detections, and
// the twelve-line summary with a per-class table.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

// A box in pixels: left, top, width, height.
struct coco_box {
    double x, y, w, h;
};

// One ground-truth object. image and category are indexes (0..images-1, 0..categories-1); images
// are evaluated in index order, which must be ascending image-id order for ties to fall as the
// standard tooling lets them fall. area decides the size range (a segmentation's area in COCO files,
// the box's otherwise).
struct coco_truth {
    int image;
    int category;
    coco_box box;
    double area;
    bool crowd;
};

struct coco_detection {
    int image;
    int category;
    coco_box box;
    double score;
};

constexpr int coco_iou_count = 10;     // 0.50, 0.55, ..., 0.95
constexpr int coco_recall_count = 101;  // 0, 0.01, ..., 1
constexpr int coco_area_count = 4;      // all, small, medium, large
constexpr int coco_max_dets_count = 3;  // 1, 10, 100
constexpr int coco_stat_count = 12;

// The IoU threshold t (0..9) and recall point r (0..100) exactly as the standard tooling spaces them.
double coco_iou_threshold(int t);
double coco_recall_threshold(int r);

// IoU of a detection with a truth box; with a crowd truth, the share of the detection it covers.
double coco_iou(const coco_box &d, const coco_box &g, bool crowd);

// What the evaluation finds. Entries that have no ground truth to measure against are -1.
struct coco_result {
    int categories = 0;
    // precision[t][r][k][a][m] and recall[t][k][a][m], flattened in that order.
    std::vector<double> precision, recall;
    std::array<double, coco_stat_count> stats{};  // the twelve summary figures
    // Per category: AP, AP50, AP75, AP small, AP medium, AP large, AR at 100 detections.
    std::vector<std::array<double, 7>> per_class;

    double precision_at(int t, int r, int k, int a, int m) const;
    double recall_at(int t, int k, int a, int m) const;
};

coco_result coco_evaluate(const std::vector<coco_truth> &truth, const std::vector<coco_detection> &detections,
                          int images, int categories);

// The twelve summary lines, "Average Precision  (AP) @[ IoU=0.50:0.95 | area=   all | maxDets=100 ] = 0.xxx"
// and so on.
std::string coco_summary_text(const coco_result &result);
// A table of the per-class figures, one line per category, with its name.
std::string coco_class_table(const coco_result &result, const std::vector<std::string> &names);
