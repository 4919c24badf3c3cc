// JSON frames of video frames, written with the library's JSON text (the keys of the image frames,
// plus timestamp, size and track ids).
#include "video/frame_json.h"
#include "base/json_text.h"

#include <cmath>
#include <new>

std::string video_frame_json(const std::string &source, long long index, double timestamp, int w, int h,
                             const std::vector<bbox_t> &boxes, const std::vector<std::string> &names,
                             const view_figures *figures)
{
    json_text text;
    // A width or height of zero or less becomes 1 as a divisor, so the relative coordinates stay
    // finite (they are then the pixel values).
    const double fw = w > 0 ? w : 1, fh = h > 0 ? h : 1;
    // The appends are chained with &&, so the first failure skips every later write. A non-finite
    // timestamp is written as 0 because JSON has no NaN or infinity.
    bool ok = text.append_format("{\"frame_id\":%lld, \"timestamp\":%.6f, \"filename\":", index,
                                 std::isfinite(timestamp) ? timestamp : 0.0) &&
              text.append_string(source.c_str()) && text.append_format(", \"width\":%d, \"height\":%d", w, h);
    if (ok && figures)
        ok = text.append_format(", \"fps\":%.3f, \"latency_ms\":%.3f, \"dropped\":%lld", figures->fps,
                                figures->latency_ms, figures->dropped);
    ok = ok && text.append_format(", \"objects\":[");
    for (size_t i = 0; ok && i < boxes.size(); ++i) {
        const bbox_t &b = boxes[i];
        // When names is shorter than a box's class id, the class number stands in for its name.
        const std::string name = b.class_id < names.size() ? names[b.class_id] : std::to_string(b.class_id);
        // A comma goes before every object except the first. The centre is taken from the top-left
        // corner plus half the size: x 100, w 50 in a 640-wide frame gives 125 / 640 ≈ 0.195.
        ok = text.append_format("%s\n  {\"class_id\":%u, \"name\":", i ? "," : "", b.class_id) &&
             text.append_string(name.c_str()) &&
             text.append_format(", \"track_id\":%u, \"relative_coordinates\":{\"center_x\":%f, \"center_y\":%f, "
                                "\"width\":%f, \"height\":%f}, \"confidence\":%f}",
                                b.track_id, (b.x + b.w / 2.0) / fw, (b.y + b.h / 2.0) / fh, b.w / fw, b.h / fh,
                                std::isfinite(b.prob) ? b.prob : 0.f);
    }
    ok = ok && text.append_format("]}");
    // The buffer is freed whether or not the text is complete, and only then is the failure raised
    // as bad_alloc.
    std::string out = ok ? std::string(text.data, text.length) : std::string();
    free(text.data);
    if (!ok) throw std::bad_alloc();
    return out;
}
