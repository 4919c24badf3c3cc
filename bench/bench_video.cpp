// The video pipeline end to end, against the forward pass measured in the same run: frames per
// second on a file (decoding, detection, drawing and encoding overlapping) as a fraction of
// 1 / (one detection), which should stay at 0.85 or more; and on a live stream served at its own
// rate by the ffmpeg program, the age of a frame when its detections are published against two
// frame intervals plus one detection.
#include "quillon.h"
#include "image/image.h"
#include "video/video_io.h"
#include "video/video_pipeline.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int clip_frames = 150, clip_size = 416;
constexpr double clip_fps = 25;
const std::string cfg = QUILLON_SOURCE_DIR "/examples/shapes/shapes.cfg";
const std::string weights = QUILLON_SOURCE_DIR "/examples/shapes/shapes.weights";

// The generator's clip, encoded once: H.264 in MP4 and in a transport stream.
const std::string &clip_dir()
{
    static const std::string dir = [] {
        const std::string d = "/tmp/quillon_bench_video_" + std::to_string(getpid());
        const std::string make = "mkdir -p " + d + " && " QUILLON_BINARY_DIR "/shapes_gen --clip " + d + " " +
                                 std::to_string(clip_frames) + " " + std::to_string(clip_size) +
                                 " >/dev/null && cd " + d +
                                 " && ffmpeg -nostdin -v error -y -framerate 25 -i frame_%05d.png -c:v libx264 "
                                 "-pix_fmt yuv420p clip.mp4 && ffmpeg -nostdin -v error -y -i clip.mp4 -c copy -f mpegts "
                                 "clip.ts";
        if (system(make.c_str()) != 0) {
            fprintf(stderr, "bench_video: cannot make the clip (shapes_gen and the ffmpeg program are needed)\n");
            exit(1);
        }
        return d;
    }();
    return dir;
}

Detector &detector()
{
    static Detector d(cfg, weights, -1, 1);
    return d;
}

// Mean seconds of one detection (forward pass, boxes, tracking) on a frame of the clip.
double forward_seconds()
{
    static const double seconds = [] {
        image frame = load_image((char *)(clip_dir() + "/frame_00010.png").c_str(), 0, 0, 3);
        const image_t view = {frame.h, frame.w, 3, frame.data};
        detector().detect(view, .25f);
        const int runs = 100;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) detector().tracking_id(detector().detect(view, .25f));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / runs;
        free_image(frame);
        return s;
    }();
    return seconds;
}

void BM_forward(benchmark::State &state)
{
    image frame = load_image((char *)(clip_dir() + "/frame_00010.png").c_str(), 0, 0, 3);
    const image_t view = {frame.h, frame.w, 3, frame.data};
    for (auto _ : state) benchmark::DoNotOptimize(detector().detect(view, .25f));
    free_image(frame);
}
BENCHMARK(BM_forward)->Unit(benchmark::kMillisecond);

// A file with the annotated video written: frames a second against 1 / forward.
void BM_file_end_to_end(benchmark::State &state)
{
    const double forward = forward_seconds();
    double fps = 0;
    for (auto _ : state) {
        std::string error;
        video_source *s = open_source(clip_dir() + "/clip.mp4", source_options{}, error);
        video_writer *w = create_writer(clip_dir() + "/annotated.mp4", clip_size, clip_size, clip_fps, error);
        if (!s || !w) {
            state.SkipWithError(error.c_str());
            return;
        }
        pipeline_settings settings;
        settings.writer = w;
        const pipeline_report r = run_video_pipeline(s, detector(), settings);
        close_source(s);
        finish_writer(w, error);
        fps = r.seconds > 0 ? (double)r.frames / r.seconds : 0;
    }
    state.counters["fps"] = fps;
    state.counters["forward_ms"] = 1000 * forward;
    state.counters["fps_x_forward"] = fps * forward;  // 0.85 or more wanted
}
BENCHMARK(BM_file_end_to_end)->Unit(benchmark::kMillisecond)->Iterations(1);

// A stream served at its frame rate: the age of each frame when published, against the bound.
void BM_live_age(benchmark::State &state)
{
    const double forward = forward_seconds();
    double mean_age = 0, max_age = 0;
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, (sockaddr *)&a, &n);
        close(fd);
        const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        const pid_t server = fork();
        if (server == 0) {
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-i", (clip_dir() + "/clip.ts").c_str(), "-c",
                   "copy", "-f", "mpegts", (url + "?listen=1").c_str(), (char *)nullptr);
            _exit(127);
        }
        std::string error;
        video_source *s = nullptr;
        for (int attempt = 0; attempt < 100 && !s; ++attempt) {
            s = open_source(url, source_options{}, error);
            if (!s) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!s) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
            state.SkipWithError(error.c_str());
            return;
        }
        const pipeline_report r = run_video_pipeline(s, detector(), pipeline_settings{});
        close_source(s);
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        mean_age = r.mean_age;
        max_age = r.max_age;
        state.counters["dropped"] = (double)r.counts.dropped;
    }
    const double bound = 2 / clip_fps + forward;
    state.counters["mean_age_ms"] = 1000 * mean_age;
    state.counters["max_age_ms"] = 1000 * max_age;
    state.counters["bound_ms"] = 1000 * bound;
    state.counters["mean_age_x_bound"] = mean_age / bound;  // 1 or less wanted
}
BENCHMARK(BM_live_age)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
