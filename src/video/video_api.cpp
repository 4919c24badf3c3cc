// The exported video functions: sources, frames as interleaved bytes, writers, drawing and the
// tracker for hosts that detect frame by frame. Errors are kept per thread for video_error().
#include "quillon.h"
#include "video/video_io.h"
#include "image/image.h"
#include "detection/tracking.h"

#include <cstring>
#include <deque>
#include <new>
#include <vector>

namespace {

// Each thread keeps its own last message, so hosts calling from several threads never see each
// other's errors.
thread_local std::string last_video_error;

void set_video_error(std::string message)
{
    last_video_error = std::move(message);
}

}  // namespace

// One counter per class, each starting at 1, gives the next track id. The history of earlier
// frames' boxes lasts across track_boxes calls, which is what lets ids carry from frame to frame.
struct box_tracker {
    std::vector<unsigned int> next_id;
    std::deque<std::vector<bbox_t>> history;
};

extern "C" QUILLON_API bool built_with_video(void)
{
    return video_supported();
}

extern "C" QUILLON_API const char *video_error(void)
{
    // The pointer stays valid only until the next call on this thread that sets the error.
    return last_video_error.c_str();
}

extern "C" QUILLON_API video_source *open_video_source(const char *source, double timeout_seconds)
{
    // Cleared first, so a successful open leaves video_error() empty.
    set_video_error("");
    if (!source || !*source) {
        set_video_error("no video source named");
        return nullptr;
    }
    source_options options;
    // Zero or a negative timeout keeps the default from source_options.
    if (timeout_seconds > 0) options.timeout_seconds = timeout_seconds;
    std::string error;
    try {
        video_source *s = open_source(source, options, error);
        if (!s) set_video_error(error);
        return s;
    } catch (const std::bad_alloc &) {
        set_video_error(std::string("out of memory opening '") + source + "'");
        return nullptr;
    }
}

extern "C" QUILLON_API int get_video_source_info(video_source *source, video_source_info *info)
{
    if (!source || !info) return 0;
    *info = source_info(source);
    return 1;
}

extern "C" QUILLON_API int read_video_frame(video_source *source, video_frame *frame)
{
    // The frame is zeroed before anything else. After an end or error its rgb is then null, and
    // free_video_frame on it frees nothing.
    if (!frame) return -1;
    *frame = video_frame{};
    if (!source) {
        set_video_error("no video source");
        return -1;
    }
    decoded_frame f;
    std::string error;
    const read_status status = read_source_frame(source, f, error);
    // The end of the source returns 0 and leaves the error untouched.
    if (status == read_status::end) return 0;
    if (status == read_status::error) {
        set_video_error(error);
        return -1;
    }
    frame->index = f.index;
    frame->timestamp = f.timestamp;
    frame->w = f.im.w;
    frame->h = f.im.h;
    // The buffer is malloc'd because free_video_frame releases it with free. A 640x480 frame takes
    // 640*480*3 = 921600 bytes.
    frame->rgb = static_cast<unsigned char *>(malloc((size_t)f.im.w * f.im.h * 3));
    if (!frame->rgb) {
        free_image(f.im);
        *frame = video_frame{};
        set_video_error("out of memory reading a video frame");
        return -1;
    }
    // The planar picture becomes interleaved RGB bytes, three per pixel.
    image_to_interleaved_bytes(f.im, frame->rgb);
    free_image(f.im);
    return 1;
}

extern "C" QUILLON_API void free_video_frame(video_frame *frame)
{
    if (!frame) return;
    free(frame->rgb);
    *frame = video_frame{};
}

extern "C" QUILLON_API void get_video_counts(video_source *source, video_counts *counts)
{
    if (!counts) return;
    *counts = source ? source_counts(source) : video_counts{};
}

extern "C" QUILLON_API void close_video_source(video_source *source)
{
    close_source(source);
}

extern "C" QUILLON_API video_writer *open_video_writer(const char *path, int w, int h, double fps)
{
    set_video_error("");
    if (!path) {
        set_video_error("no video path");
        return nullptr;
    }
    std::string error;
    video_writer *writer = create_writer(path, w, h, fps, error);
    // On failure, video_error() gives create_writer's message.
    if (!writer) set_video_error(error);
    return writer;
}

namespace {

// A frame's bytes as a planar picture, or an empty one (with the error set) for a frame without pixels.
image planar_of(const video_frame *frame)
{
    // The size is multiplied in long long so large w and h cannot overflow int before the
    // comparison with max_image_values.
    if (!frame || !frame->rgb || frame->w <= 0 || frame->h <= 0 ||
        (long long)frame->w * frame->h * 3 > max_image_values) {
        set_video_error("a video frame without pixels");
        return image{};
    }
    image im = make_image(frame->w, frame->h, 3);
    image_from_interleaved_bytes(frame->rgb, im);
    return im;
}

}  // namespace

extern "C" QUILLON_API int write_video_frame(video_writer *writer, const video_frame *frame)
{
    if (!writer) {
        set_video_error("no video writer");
        return 0;
    }
    image im = planar_of(frame);
    if (!im.data) return 0;
    std::string error;
    const bool ok = write_writer_frame(writer, im, error);
    free_image(im);
    if (!ok) set_video_error(error);
    return ok ? 1 : 0;
}

// finish_writer frees the writer even when it returns false, so the handle must not be used again
// either way.
extern "C" QUILLON_API int close_video_writer(video_writer *writer)
{
    std::string error;
    const bool ok = finish_writer(writer, error);
    if (!ok) set_video_error(error);
    return ok ? 1 : 0;
}

extern "C" QUILLON_API void draw_video_boxes(video_frame *frame, const bbox_t *boxes, int n, char **names,
                                             int classes)
{
    // Drawing is done on a planar copy, which is then written back over frame->rgb, so the frame
    // changes in place.
    if (!boxes || n <= 0) return;
    image im = planar_of(frame);
    if (!im.data) return;
    image **alphabet = load_alphabet();
    // Without names, no class count is passed.
    draw_tracked_boxes(im, boxes, n, names, names ? classes : 0, alphabet);
    free_alphabet(alphabet);
    image_to_interleaved_bytes(im, frame->rgb);
    free_image(im);
}

extern "C" QUILLON_API box_tracker *make_box_tracker(int classes)
{
    // A count of zero or less gives no tracker.
    if (classes <= 0) return nullptr;
    box_tracker *t = new (std::nothrow) box_tracker;
    if (!t) return nullptr;
    t->next_id.assign((size_t)classes, 1);
    return t;
}

extern "C" QUILLON_API int track_boxes(box_tracker *tracker, bbox_t *boxes, int n)
{
    if (!tracker || !boxes || n <= 0) return 0;
    // A class beyond those the tracker was made for gets its own counter rather than no id.
    for (int i = 0; i < n; ++i)
        if (boxes[i].class_id < 65536 && boxes[i].class_id >= tracker->next_id.size())
            tracker->next_id.resize((size_t)boxes[i].class_id + 1, 1);
    // The boxes are copied in, matched against the history, and given ids from the per-class
    // counters.
    std::vector<bbox_t> tracked = track_boxes_by_distance(std::vector<bbox_t>(boxes, boxes + n), tracker->history,
                                                          tracker->next_id.data(), (int)tracker->next_id.size(),
                                                          true, 5, 40);
    // The tracked boxes overwrite the caller's array. The return value is n, and 0 only for the
    // rejected inputs above.
    std::copy(tracked.begin(), tracked.end(), boxes);
    return n;
}

extern "C" QUILLON_API void free_box_tracker(box_tracker *tracker)
{
    // Deleting null does nothing.
    delete tracker;
}
