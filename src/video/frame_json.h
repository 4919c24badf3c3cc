// The JSON frame of one video frame: its index, timestamp and size, and every tracked box with its
// class, track id, relative coordinates and confidence; the live view adds its rate and latency.
#pragma once
#include "quillon.h"

#include <string>
#include <vector>

struct view_figures {
    double fps = 0;         // frames a second over the last few frames
    double latency_ms = 0;  // age of the frame when its detections were published
    long long dropped = 0;  // stale live frames dropped so far
};

// names[class_id] names a box's class (its number when names is shorter). figures may be null.
std::string video_frame_json(const std::string &source, long long index, double timestamp, int w, int h,
                             const std::vector<bbox_t> &boxes, const std::vector<std::string> &names,
                             const view_figures *figures);
