// Detection on a video source: decoding, detection with tracking, drawing (with the JSON frames and
// the live view) and encoding run in threads of their own joined by bounded queues, so that on a
// file the slowest stage sets the pace and on a live source the newest frame is the one detected.
#pragma once
#include "quillon.h"
#include "video/video_io.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct pipeline_settings {
    std::string source_name;                       // as the JSON frames name it
    float thresh = .25f;
    std::vector<std::string> names;                // class names of labels and JSON (numbers beyond)
    video_writer *writer = nullptr;                // the annotated video, or null
    live_view *view = nullptr;                     // the live view, or null
    std::function<void(const std::string &)> json; // receives every frame's JSON frame, or empty
    // receives every frame's index, timestamp and tracked boxes, in order, or empty
    std::function<void(long long, double, const std::vector<bbox_t> &)> boxes;
    const std::atomic<bool> *stop = nullptr;       // set from outside to end early (cleanly)
    int tracker_max_distance = 40;                 // pixels a centre may move between matched frames
};

struct pipeline_report {
    long long frames = 0;         // frames detected and passed on
    video_counts counts{};        // the source's counts at the end
    double seconds = 0;           // from the first frame read to the last one finished
    double forward_seconds = 0;   // mean time of one detection (forward pass, boxes, tracking)
    double mean_age = 0;          // mean age of a frame (from its decoding) when its detections were published
    double max_age = 0;
    bool stopped = false;         // ended by the stop flag
    std::string error;            // empty when the source ended (or was stopped) and every output was finished
};

pipeline_report run_video_pipeline(video_source *source, Detector &detector, const pipeline_settings &settings);
