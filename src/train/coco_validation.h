// A validation pass that reports the COCO figures beside its mAP, writes the detections as a COCO
// results file and draws the precision-recall curves and the confusion matrix.
#pragma once
#include "quillon.h"
#include "train/coco_evaluation.h"

#include <array>

struct coco_pass {
    float map = 0;                            // as validate_detector_map returns it
    std::array<double, coco_stat_count> stats;  // -1 throughout when no picture could be evaluated
};

// The pass over the .data file's valid list (shared_net as validate_detector_map uses it); results_json
// and pictures_prefix may be null.
coco_pass run_coco_validation(const char *data_file, const char *cfg_file, const char *weights_file, float conf_thresh,
                              float iou_thresh, int recall_points, network *shared_net, const char *results_json,
                              const char *pictures_prefix);
