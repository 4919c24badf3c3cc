// Pictures of a validation pass: the precision-recall curve of every class and the confusion matrix
// with its background row and column, drawn with the library's own plotting and font.
#pragma once
#include "quillon.h"
#include "train/data.h"
#include "train/map_validation.h"

#include <string>
#include <vector>

// Confusion counts: row = true class, column = predicted class, index `classes` = background.
struct confusion_matrix {
    int classes = 0;
    std::vector<int> counts;  // (classes + 1)^2, row-major
    int &at(int truth, int predicted) { return counts[(size_t)truth * (classes + 1) + predicted]; }
    int at(int truth, int predicted) const { return counts[(size_t)truth * (classes + 1) + predicted]; }
};
confusion_matrix make_confusion_matrix(int classes);

// Adds one picture: detections whose best class is above conf_thresh, by descending score, each take
// the unmatched truth box (of any class) they overlap most with IoU above iou_thresh; a pair counts in
// (truth class, predicted class), a detection left alone in (background, predicted), a truth box left
// alone in (truth class, background).
void add_confusion(confusion_matrix &m, const detection *dets, int nboxes, const label_box *truth, int num_labels,
                   float conf_thresh, float iou_thresh);

// Curves as map_finish leaves them (class-major, ranks per class), with each class's AP in the legend.
image draw_pr_curves(const std::vector<pr_point> &curves, int ranks, const std::vector<double> &ap,
                     const std::vector<std::string> &names, float iou_thresh, int w, int h);
// Cells shaded by their share of the row, with their counts.
image draw_confusion_matrix(const confusion_matrix &m, const std::vector<std::string> &names, float conf_thresh,
                            float iou_thresh, int w, int h);
