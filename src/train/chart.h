// The training chart: the average loss, the learning rate and the mAP passes drawn over the
// iterations with the library's own drawing and font, written as a PNG file while training runs.
#pragma once
#include "quillon.h"

#include <string>
#include <utility>
#include <vector>

struct training_chart {
    std::string path;   // the PNG file, rewritten in place
    std::string title;  // the cfg's base name
    int max_batches = 0;
    float max_loss = 20;  // top of the loss axis; larger losses run along the top edge
    float iou_thresh = 0.5f;
    std::vector<std::pair<int, float>> loss, rate, map;  // (iteration, value); mAP in 0..1
    double last_write = -1;                              // seconds, on the caller's clock
};

// Seconds that pass at least between two writes of the chart unless a write is forced.
constexpr double chart_refresh_seconds = 5;

// The chart as a w x h picture.
image draw_training_chart(const training_chart &chart, int w, int h);
// Writes the chart when forced or when chart_refresh_seconds have passed since the last write (now
// is in seconds), through a temporary file renamed over the old one, so a reader never sees a half
// written picture. Returns 1 when a file was written.
int refresh_training_chart(training_chart &chart, double now, bool force);
