// The video pipeline end to end, against the forward pass measured in the same run: frames per
// second on a file (decoding, detection, drawing and encoding overlapping) as a fraction of
// 1 / (one detection), which should stay at 0.85 or more; and on a live stream served at its own
// rate by the ffmpeg program, the age of a frame when its detections are published against two
// frame intervals plus one detection. Both for the small shapes detector (one thread), where the
// codec's work dominates, and for cfg/bench_detector.cfg at 416 x 416 (weights from a seeded
// generator, written by this program) at 1 and 2 threads, a detection of realistic cost.
#include "quillon.h"
#include "core/network.h"
#include "core/parser.h"
#include "core/weights.h"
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
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>

namespace {

constexpr int clip_frames = 150, clip_size = 416;
constexpr double clip_fps = 25;

const std::string *made_folder = nullptr;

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
        // The clip, the annotated video and the seeded weights go when the program ends; the path
        // is kept on the heap, as the handler may run after the static string is destroyed.
        made_folder = new std::string(d);
        std::atexit([] { std::filesystem::remove_all(*made_folder); });
        return d;
    }();
    return dir;
}

// A detector under test: its cfg and weights, and how many detections time its forward pass.
struct model {
    std::string cfg, weights;
    int timed_runs;
    std::unique_ptr<Detector> detector;
    std::map<int, double> forward;  // seconds of one detection, by thread count
};

model &shapes()
{
    static model m{QUILLON_SOURCE_DIR "/examples/shapes/shapes.cfg", QUILLON_SOURCE_DIR "/examples/shapes/shapes.weights",
                   100, nullptr, {}};
    return m;
}

// Seeded random parameters for every convolution (biases, normalisation arrays, weights scaled to
// the fan-in so that activations stay in range through the layers), saved as a weights file.
void write_seeded_weights(const std::string &cfg, const std::string &path, unsigned seed)
{
    fflush(stdout);
    network net = parse_network_cfg_custom(cfg.c_str(), 1, 1);
    std::mt19937 gen(seed);
    auto fill_uniform = [&gen](float *p, int n, float lo, float hi) {
        std::uniform_real_distribution<float> u(lo, hi);
        for (int i = 0; i < n; ++i) p[i] = u(gen);
    };
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        if (l.type != CONVOLUTIONAL) continue;
        fill_uniform(l.biases, l.n, -.1f, .1f);
        if (l.batch_normalize) {
            fill_uniform(l.scales, l.n, .8f, 1.2f);
            fill_uniform(l.rolling_mean, l.n, -.1f, .1f);
            fill_uniform(l.rolling_variance, l.n, .5f, 1.5f);
        }
        std::normal_distribution<float> w(0.f, std::sqrt(2.f / (l.nweights / l.n)));
        for (int k = 0; k < l.nweights; ++k) l.weights[k] = w(gen);
    }
    save_weights(net, path.c_str());
    free_network(net);
}

// The benchmark detector of cfg/bench_detector.cfg (416 x 416, about 4 GFLOP a frame); the
// detector folds batch normalisation into the convolutions as it loads.
model &bench_detector()
{
    static model m = [] {
        model r{QUILLON_SOURCE_DIR "/cfg/bench_detector.cfg", clip_dir() + "/bench_detector.weights", 30, nullptr, {}};
        write_seeded_weights(r.cfg, r.weights, 2026);
        return r;
    }();
    return m;
}

// The model's detector with the process's CPU thread count set to threads first.
Detector &detector(model &m, int threads)
{
    set_cpu_threads(threads);
    if (!m.detector) m.detector = std::make_unique<Detector>(m.cfg, m.weights, -1, 1);
    return *m.detector;
}

struct clip_frame {
    image frame;
    image_t view;
    clip_frame() : frame(load_image((char *)(clip_dir() + "/frame_00010.png").c_str(), 0, 0, 3))
    {
        view = {frame.h, frame.w, 3, frame.data};
    }
    ~clip_frame() { free_image(frame); }
};

// Mean seconds of one detection (forward pass, boxes, tracking) on a frame of the clip, at threads.
double forward_seconds(model &m, int threads)
{
    auto known = m.forward.find(threads);
    if (known != m.forward.end()) return known->second;
    Detector &d = detector(m, threads);
    const clip_frame f;
    d.detect(f.view, .25f);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < m.timed_runs; ++i) d.tracking_id(d.detect(f.view, .25f));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / m.timed_runs;
    m.forward[threads] = s;
    return s;
}

void forward(benchmark::State &state, model &m, int threads)
{
    Detector &d = detector(m, threads);
    const clip_frame f;
    for (auto _ : state) benchmark::DoNotOptimize(d.detect(f.view, .25f));
}

// A file with the annotated video written: frames a second against 1 / forward.
void file_end_to_end(benchmark::State &state, model &m, int threads)
{
    const double forward = forward_seconds(m, threads);
    Detector &d = detector(m, threads);
    double fps = 0, in_pipeline = 0;
    for (auto _ : state) {
        std::string error;
        video_source *s = open_source(clip_dir() + "/clip.mp4", source_options{}, error);
        video_writer *w = create_writer(clip_dir() + "/annotated.mp4", clip_size, clip_size, clip_fps, error);
        if (!s || !w) {
            const std::string why = error;
            if (s) close_source(s);
            if (w) finish_writer(w, error);
            state.SkipWithError(why.c_str());
            return;
        }
        pipeline_settings settings;
        settings.writer = w;
        const pipeline_report r = run_video_pipeline(s, d, settings);
        close_source(s);
        finish_writer(w, error);
        fps = r.seconds > 0 ? (double)r.frames / r.seconds : 0;
        in_pipeline = r.forward_seconds;
    }
    state.counters["fps"] = fps;
    state.counters["forward_ms"] = 1000 * forward;
    state.counters["fps_x_forward"] = fps * forward;  // 0.85 or more wanted
    state.counters["forward_ms_in_pipeline"] = 1000 * in_pipeline;  // beside the codec's threads
}

// A stream served at its frame rate: the age of each frame when published, against the bound.
void live_age(benchmark::State &state, model &m, int threads)
{
    const double forward = forward_seconds(m, threads);
    Detector &d = detector(m, threads);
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
        const pipeline_report r = run_video_pipeline(s, d, pipeline_settings{});
        close_source(s);
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        mean_age = r.mean_age;
        max_age = r.max_age;
        state.counters["dropped"] = (double)r.counts.dropped;
    }
    const double bound = 2 / clip_fps + forward;
    state.counters["forward_ms"] = 1000 * forward;
    state.counters["mean_age_ms"] = 1000 * mean_age;
    state.counters["max_age_ms"] = 1000 * max_age;
    state.counters["bound_ms"] = 1000 * bound;
    state.counters["mean_age_x_bound"] = mean_age / bound;  // 1 or less wanted
    state.counters["max_age_x_bound"] = max_age / bound;
}

// The shapes detector, one thread.
void BM_forward(benchmark::State &state) { forward(state, shapes(), 1); }
BENCHMARK(BM_forward)->Unit(benchmark::kMillisecond);
void BM_file_end_to_end(benchmark::State &state) { file_end_to_end(state, shapes(), 1); }
BENCHMARK(BM_file_end_to_end)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_live_age(benchmark::State &state) { live_age(state, shapes(), 1); }
BENCHMARK(BM_live_age)->Unit(benchmark::kMillisecond)->Iterations(1);

// The 416 x 416 benchmark detector at 1 and 2 threads.
void BM_forward_416(benchmark::State &state) { forward(state, bench_detector(), (int)state.range(0)); }
BENCHMARK(BM_forward_416)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
void BM_file_end_to_end_416(benchmark::State &state) { file_end_to_end(state, bench_detector(), (int)state.range(0)); }
BENCHMARK(BM_file_end_to_end_416)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_live_age_416(benchmark::State &state) { live_age(state, bench_detector(), (int)state.range(0)); }
BENCHMARK(BM_live_age_416)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
