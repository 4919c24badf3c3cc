// The threads of the video pipeline: the source's decoder, the caller's thread detecting and
// tracking, a drawing thread that also writes the JSON frames and feeds the live view, and an
// encoding thread. Ages are taken when a frame's detections are published (its JSON frame sent and
// the live view updated), from the moment the decoder produced it.
#include "video/video_pipeline.h"
#include "video/frame_json.h"
#include "video/frame_queue.h"
#include "image/image.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

struct detected_frame {
    decoded_frame frame;
    std::vector<bbox_t> boxes;
};

// How far the later stages may fall behind detection before it waits for them: a few frames for a
// file, none for a live source, whose frames would only grow old in the queue (the source keeps the
// newest meanwhile).
constexpr size_t file_stage_frames = 4, live_stage_frames = 1;

// Frames a second over a sliding window of publish times (a fixed ring: a standard container of
// doubles would add its instantiations to the shared library's exported symbols).
class rate_meter {
public:
    double add(double when)
    {
        times_[next_] = when;
        next_ = (next_ + 1) % window;
        if (count_ < window) ++count_;
        // Once the ring is full the next slot to write holds the oldest time.
        const size_t oldest = count_ < window ? 0 : next_;
        const double span = when - times_[oldest];
        return count_ > 1 && span > 0 ? (double)(count_ - 1) / span : 0;
    }

private:
    static constexpr size_t window = 30;
    double times_[window] = {};
    size_t next_ = 0, count_ = 0;
};

}  // namespace

pipeline_report run_video_pipeline(video_source *source, Detector &detector, const pipeline_settings &settings)
{
    pipeline_report report;
    std::mutex report_mutex;
    std::atomic<bool> failed{false}, finished{false};
    auto fail = [&](const std::string &message) {
        std::lock_guard<std::mutex> lock(report_mutex);
        if (report.error.empty()) report.error = message;
        failed = true;
    };

    const size_t stage_frames = source_info(source).live ? live_stage_frames : file_stage_frames;
    frame_queue<detected_frame> to_draw(stage_frames, false);
    frame_queue<decoded_frame> to_encode(stage_frames, false);
    std::vector<std::string> names = settings.names;
    std::vector<char *> name_pointers;
    for (std::string &n : names) name_pointers.push_back(n.data());
    const bool drawing = settings.writer || settings.view;
    std::atomic<double> last_finished{0};

    std::thread encoder([&] {
        while (std::optional<decoded_frame> f = to_encode.pop()) {
            std::string error;
            if (!failed && !write_writer_frame(settings.writer, f->im, error)) {
                fail(error);
                to_encode.close_and_drain([](decoded_frame &d) { free_image(d.im); });
            }
            free_image(f->im);
            last_finished = steady_seconds();
        }
    });

    std::thread drawer([&] {
        image **alphabet = drawing ? load_alphabet() : nullptr;
        rate_meter rate;
        double age_sum = 0;
        long long published = 0;
        while (std::optional<detected_frame> d = to_draw.pop()) {
            decoded_frame &f = d->frame;
            if (drawing)
                draw_tracked_boxes(f.im, d->boxes.data(), (int)d->boxes.size(), name_pointers.data(),
                                   (int)name_pointers.size(), alphabet);
            if (settings.boxes) settings.boxes(f.index, f.timestamp, d->boxes);
            if (settings.json)
                settings.json(video_frame_json(settings.source_name, f.index, f.timestamp, f.im.w, f.im.h, d->boxes,
                                               names, nullptr));
            if (settings.view) {
                view_figures figures;
                figures.fps = rate.add(steady_seconds());
                figures.latency_ms = 1000 * (steady_seconds() - f.decoded_at);
                figures.dropped = source_counts(source).dropped;
                publish_live_frame(settings.view, encode_jpeg(f.im, 80),
                                   video_frame_json(settings.source_name, f.index, f.timestamp, f.im.w, f.im.h,
                                                    d->boxes, names, &figures));
            }
            const double age = steady_seconds() - f.decoded_at;
            age_sum += age;
            ++published;
            {
                std::lock_guard<std::mutex> lock(report_mutex);
                report.max_age = std::max(report.max_age, age);
                report.mean_age = age_sum / (double)published;
            }
            if (!settings.writer || !to_encode.push(f)) {
                free_image(f.im);
                last_finished = steady_seconds();
            }
        }
        to_encode.close();
        if (alphabet) free_alphabet(alphabet);
    });

    // Turns a stop asked from outside into the end of the source, even while a read is waiting.
    std::thread watcher([&] {
        while (!finished) {
            if ((settings.stop && settings.stop->load()) || failed) {
                interrupt_source(source);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    double started = 0, forward_total = 0;
    for (;;) {
        decoded_frame f;
        std::string error;
        const read_status status = read_source_frame(source, f, error);
        if (status == read_status::end) break;
        if (status == read_status::error) {
            fail(error);
            break;
        }
        if (!started) started = steady_seconds();
        const double t0 = steady_seconds();
        const image_t view = {f.im.h, f.im.w, f.im.c, f.im.data};
        std::vector<bbox_t> boxes = detector.detect(view, settings.thresh);
        boxes = detector.tracking_id(boxes, true, 5, settings.tracker_max_distance);
        forward_total += steady_seconds() - t0;
        ++report.frames;
        if (!to_draw.push(detected_frame{f, std::move(boxes)})) free_image(f.im);
    }
    to_draw.close();
    drawer.join();
    encoder.join();
    finished = true;
    watcher.join();

    report.stopped = settings.stop && settings.stop->load();
    report.counts = source_counts(source);
    report.seconds = started ? last_finished.load() - started : 0;
    report.forward_seconds = report.frames ? forward_total / (double)report.frames : 0;
    return report;
}
