// Video in and out on a clip of the shapes generator encoded by the installed ffmpeg program:
// every frame of a file read in order with its picture and timestamp, detections against the known
// boxes with stable and distinct track ids, written videos read back, damaged and truncated files,
// a stream served on loopback by the ffmpeg program, a source that stalls, misbehaving view clients,
// and the quillon program's video options and refusals. A build without video checks the refusals.
#include "video_test_support.h"
#include "video/frame_json.h"
#include "video/video_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

using namespace video_test;

namespace {

const std::string shapes_cfg = std::string(QUILLON_SOURCE_DIR) + "/examples/shapes/shapes.cfg";
const std::string shapes_weights = std::string(QUILLON_SOURCE_DIR) + "/examples/shapes/shapes.weights";
const std::string program = std::string(QUILLON_BINARY_DIR) + "/quillon";

#define NEEDS_VIDEO()                                                                                                  \
    do {                                                                                                               \
        if (!built_with_video()) GTEST_SKIP() << "this build has no video module";                                    \
    } while (0)

image frame_picture(const video_frame &f)
{
    image im = make_image(f.w, f.h, 3);
    image_from_interleaved_bytes(f.rgb, im);
    return im;
}

// How far a decoded frame is from the generator's frame of its index.
double difference_from_clip(const video_frame &f, const clip &c)
{
    image decoded = frame_picture(f);
    image original = load_image((char *)c.frame_png((int)f.index).c_str(), 0, 0, 3);
    const double d = mean_difference(decoded, original);
    free_image(decoded);
    free_image(original);
    return d;
}

struct read_result {
    std::vector<long long> indexes;
    std::vector<double> timestamps;
    video_counts counts{};
    int last_status = 0;
    std::string error;
};

// Reads a source to its end (or error), checking each picture with check(frame) when given.
template <typename Check> read_result read_all(video_source *s, Check &&check)
{
    read_result r;
    video_frame f;
    while ((r.last_status = read_video_frame(s, &f)) == 1) {
        r.indexes.push_back(f.index);
        r.timestamps.push_back(f.timestamp);
        check(f);
        free_video_frame(&f);
    }
    if (r.last_status < 0) r.error = video_error();
    get_video_counts(s, &r.counts);
    return r;
}

read_result read_all(video_source *s)
{
    return read_all(s, [](const video_frame &) {});
}

double iou(const bbox_t &b, const truth_box &t)
{
    const double ix = std::max(0.0, std::min<double>(b.x + b.w, t.x + t.w) - std::max<double>(b.x, t.x));
    const double iy = std::max(0.0, std::min<double>(b.y + b.h, t.y + t.h) - std::max<double>(b.y, t.y));
    const double inter = ix * iy;
    return inter / ((double)b.w * b.h + (double)t.w * t.h - inter);
}

}  // namespace

TEST(VideoSource, AFileGivesEveryFrameInOrderWithItsPictureAndTimestamp)
{
    NEEDS_VIDEO();
    const clip &c = shapes_clip();
    for (const char *file : {"clip.mp4", "clip.mkv"}) {
        video_source *s = open_video_source((c.dir + "/" + file).c_str(), 0);
        ASSERT_NE(s, nullptr) << video_error();
        video_source_info info{};
        ASSERT_EQ(get_video_source_info(s, &info), 1);
        EXPECT_EQ(info.w, clip_size);
        EXPECT_EQ(info.h, clip_size);
        EXPECT_NEAR(info.fps, clip_fps, 1e-6);
        EXPECT_EQ(info.live, 0);
        EXPECT_STREQ(info.codec, "h264");
        double worst = 0;
        // The decoded picture is the generator's frame of that index (colour order included), up to
        // the encoder's loss.
        const read_result r =
            read_all(s, [&](const video_frame &f) { worst = std::max(worst, difference_from_clip(f, c)); });
        close_video_source(s);
        EXPECT_EQ(r.last_status, 0) << r.error;
        ASSERT_EQ(r.indexes.size(), (size_t)clip_frames) << file;
        for (int i = 0; i < clip_frames; ++i) {
            EXPECT_EQ(r.indexes[i], i);
            EXPECT_NEAR(r.timestamps[i], i / clip_fps, 1e-3) << file << " frame " << i;
        }
        EXPECT_LT(worst, 0.03) << file;
        EXPECT_EQ(r.counts.decoded, clip_frames);
        EXPECT_EQ(r.counts.delivered, clip_frames);
        EXPECT_EQ(r.counts.dropped, 0);
        EXPECT_EQ(r.counts.corrupt, 0);
    }
}

TEST(VideoPipeline, DetectionsFollowTheKnownBoxesWithStableDistinctTrackIds)
{
    NEEDS_VIDEO();
    const clip &c = shapes_clip();
    set_verbosity(0);
    Detector detector(shapes_cfg, shapes_weights, -1, 1);
    video_source *s = open_video_source((c.dir + "/clip.mp4").c_str(), 0);
    ASSERT_NE(s, nullptr) << video_error();
    std::map<long long, std::vector<bbox_t>> found;
    std::vector<std::string> jsons;
    pipeline_settings settings;
    settings.source_name = "clip.mp4";
    settings.names = {"circle", "square", "triangle"};
    settings.boxes = [&](long long index, double, const std::vector<bbox_t> &boxes) { found[index] = boxes; };
    settings.json = [&](const std::string &json) { jsons.push_back(json); };
    const pipeline_report report = run_video_pipeline(s, detector, settings);
    close_video_source(s);
    EXPECT_EQ(report.error, "");
    ASSERT_EQ(report.frames, clip_frames);
    ASSERT_EQ(found.size(), (size_t)clip_frames);
    ASSERT_EQ(jsons.size(), (size_t)clip_frames);

    // Every visible object (at least half of it in the picture) is found with its class.
    std::map<int, std::map<unsigned, int>> track_votes;  // object -> track id -> frames
    std::map<int, int> detected_frames, visible_frames;
    int matched = 0, visible = 0;
    for (const truth_box &t : c.truth) {
        const bool whole = t.w >= 36 && t.h >= 36;
        if (!whole) continue;
        ++visible;
        ++visible_frames[t.object];
        const std::vector<bbox_t> &boxes = found[t.frame];
        int best = -1;
        double best_iou = 0.4;
        for (size_t i = 0; i < boxes.size(); ++i)
            if ((int)boxes[i].class_id == t.class_id && iou(boxes[i], t) > best_iou) {
                best_iou = iou(boxes[i], t);
                best = (int)i;
            }
        if (best < 0) continue;
        ++matched;
        ++detected_frames[t.object];
        ++track_votes[t.object][boxes[(size_t)best].track_id];
    }
    EXPECT_GE(matched, 0.9 * visible) << matched << " of " << visible << " visible objects found";
    // Few detections that overlap no object, even one partly out of the picture.
    int spurious = 0;
    for (const auto &[frame, boxes] : found)
        for (const bbox_t &b : boxes) {
            bool near_object = false;
            for (const truth_box &t : c.truth) near_object = near_object || (t.frame == frame && iou(b, t) > 0.2);
            spurious += near_object ? 0 : 1;
        }
    EXPECT_LE(spurious, clip_frames / 10) << "detections matching no object";

    // Each object keeps one track id over at least 95 % of the frames it is detected in, and the
    // objects' ids differ (ids count per class: the two squares are the case that matters).
    std::set<std::pair<int, unsigned>> dominant;
    for (const auto &[object, votes] : track_votes) {
        const auto top = std::max_element(votes.begin(), votes.end(),
                                          [](const auto &a, const auto &b) { return a.second < b.second; });
        EXPECT_GE(top->second, 0.95 * detected_frames[object]) << "object " << object;
        int class_id = -1;
        for (const truth_box &t : c.truth)
            if (t.object == object) class_id = t.class_id;
        EXPECT_TRUE(dominant.insert({class_id, top->first}).second) << "object " << object << " shares its track id";
    }
    EXPECT_EQ(dominant.size(), 4u);

    // The JSON frame names the frame, its time and the boxes' tracks.
    EXPECT_NE(jsons[50].find("\"frame_id\":50,"), std::string::npos) << jsons[50];
    EXPECT_NE(jsons[50].find("\"timestamp\":2.000000"), std::string::npos) << jsons[50];
    for (const bbox_t &b : found[50])
        EXPECT_NE(jsons[50].find("\"track_id\":" + std::to_string(b.track_id)), std::string::npos);
}

TEST(VideoWriter, TheAnnotatedVideoHasTheSourcesFramesSizeAndRate)
{
    NEEDS_VIDEO();
    const clip &c = shapes_clip();
    const std::string dir = temp_dir("writer");
    set_verbosity(0);
    Detector detector(shapes_cfg, shapes_weights, -1, 1);
    video_source *s = open_video_source((c.dir + "/clip.mp4").c_str(), 0);
    ASSERT_NE(s, nullptr) << video_error();
    video_source_info info{};
    get_video_source_info(s, &info);
    std::string error;
    video_writer *w = create_writer(dir + "/annotated.mp4", info.w, info.h, info.fps, error);
    ASSERT_NE(w, nullptr) << error;
    EXPECT_EQ(writer_codec(w), "libx264");
    pipeline_settings settings;
    settings.names = {"circle", "square", "triangle"};
    settings.writer = w;
    std::vector<bbox_t> frame_10;
    settings.boxes = [&](long long index, double, const std::vector<bbox_t> &boxes) {
        if (index == 10) frame_10 = boxes;
    };
    const pipeline_report report = run_video_pipeline(s, detector, settings);
    close_video_source(s);
    ASSERT_TRUE(finish_writer(w, error)) << error;
    EXPECT_EQ(report.error, "");

    video_source *back = open_video_source((dir + "/annotated.mp4").c_str(), 0);
    ASSERT_NE(back, nullptr) << video_error();
    get_video_source_info(back, &info);
    EXPECT_EQ(info.w, clip_size);
    EXPECT_EQ(info.h, clip_size);
    EXPECT_NEAR(info.fps, clip_fps, 1e-6);
    EXPECT_STREQ(info.codec, "h264");
    ASSERT_FALSE(frame_10.empty());
    double changed_on_border = 0, changed_inside = 0;
    const read_result r = read_all(back, [&](const video_frame &f) {
        if (f.index != 10) return;
        // The boxes are drawn: the pixels of a box's left edge changed, the middle of the box did not.
        image drawn = frame_picture(f);
        image original = load_image((char *)c.frame_png(10).c_str(), 0, 0, 3);
        const bbox_t &b = frame_10[0];
        for (unsigned y = b.y + b.h / 4; y < b.y + 3 * b.h / 4; ++y)
            for (int k = 0; k < 3; ++k) {
                const size_t edge = (size_t)k * f.w * f.h + (size_t)y * f.w + b.x;
                const size_t middle = edge + b.w / 2;
                changed_on_border += std::abs(drawn.data[edge] - original.data[edge]);
                changed_inside += std::abs(drawn.data[middle] - original.data[middle]);
            }
        free_image(drawn);
        free_image(original);
    });
    close_video_source(back);
    EXPECT_EQ(r.indexes.size(), (size_t)clip_frames);
    EXPECT_GT(changed_on_border, 4 * changed_inside + 1);
}

TEST(VideoWriter, ContainersAndOddSizesReadBackFrameForFrame)
{
    NEEDS_VIDEO();
    struct writer_case {
        const char *name;
        int w, h;
        const char *codec;
    };
    const writer_case cases[] = {
        {"even.mp4", 64, 48, "h264"},
        {"odd.mp4", 67, 41, "h264"},
        {"even.mkv", 64, 48, "h264"},
        {"plain.avi", 64, 48, "h264"},
        {"web.webm", 64, 48, nullptr},
    };
    const std::string dir = temp_dir("containers");
    for (const writer_case &wc : cases) {
        const std::string path = dir + "/" + wc.name;
        video_writer *w = open_video_writer(path.c_str(), wc.w, wc.h, 12.5);
        ASSERT_NE(w, nullptr) << wc.name << ": " << video_error();
        std::vector<unsigned char> rgb((size_t)wc.w * wc.h * 3);
        for (int f = 0; f < 20; ++f) {
            // A bright square moving across a dark picture.
            std::fill(rgb.begin(), rgb.end(), 30);
            for (int y = 10; y < 30; ++y)
                for (int x = 2 * f; x < 2 * f + 20 && x < wc.w; ++x)
                    for (int k = 0; k < 3; ++k) rgb[((size_t)y * wc.w + x) * 3 + k] = 220;
            video_frame frame{f, f / 12.5, wc.w, wc.h, rgb.data()};
            ASSERT_EQ(write_video_frame(w, &frame), 1) << wc.name << ": " << video_error();
        }
        ASSERT_EQ(close_video_writer(w), 1) << wc.name << ": " << video_error();
        video_source *s = open_video_source(path.c_str(), 0);
        ASSERT_NE(s, nullptr) << wc.name << ": " << video_error();
        video_source_info info{};
        get_video_source_info(s, &info);
        EXPECT_EQ(info.w, wc.w) << wc.name;
        EXPECT_EQ(info.h, wc.h) << wc.name;
        EXPECT_NEAR(info.fps, 12.5, 1e-3) << wc.name;
        if (wc.codec) EXPECT_STREQ(info.codec, wc.codec) << wc.name;
        const read_result r = read_all(s, [&](const video_frame &f) {
            // The square is where frame index put it.
            const unsigned char inside = f.rgb[((size_t)20 * f.w + 2 * f.index + 10) * 3];
            const unsigned char outside = f.rgb[((size_t)40 * f.w + 2 * f.index + 10) * 3];
            EXPECT_GT(inside, 180) << wc.name << " frame " << f.index;
            EXPECT_LT(outside, 70) << wc.name << " frame " << f.index;
        });
        close_video_source(s);
        EXPECT_EQ(r.indexes.size(), 20u) << wc.name;
    }
    // Refused before anything is written: no container of that name, a missing folder, a frame of
    // the wrong size.
    EXPECT_EQ(open_video_writer((dir + "/x.notavideo").c_str(), 64, 48, 25), nullptr);
    EXPECT_NE(std::string(video_error()).find("x.notavideo"), std::string::npos) << video_error();
    EXPECT_EQ(open_video_writer((dir + "/missing/x.mp4").c_str(), 64, 48, 25), nullptr);
    EXPECT_NE(std::string(video_error()).find("cannot write"), std::string::npos) << video_error();
    video_writer *w = open_video_writer((dir + "/size.mp4").c_str(), 64, 48, 25);
    ASSERT_NE(w, nullptr);
    std::vector<unsigned char> small(32 * 32 * 3, 0);
    video_frame wrong{0, 0, 32, 32, small.data()};
    EXPECT_EQ(write_video_frame(w, &wrong), 0);
    EXPECT_NE(std::string(video_error()).find("32 x 32"), std::string::npos) << video_error();
    close_video_writer(w);
}

TEST(VideoSource, DamagedTruncatedAndMissingFiles)
{
    NEEDS_VIDEO();
    const clip &c = shapes_clip();
    const std::string dir = temp_dir("damaged");
    std::ifstream in(c.dir + "/clip.mp4", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream in_mkv(c.dir + "/clip.mkv", std::ios::binary);
    std::string mkv((std::istreambuf_iterator<char>(in_mkv)), std::istreambuf_iterator<char>());
    // Runs of noise over the middle half of the pictures' data.
    std::string damaged = bytes;
    unsigned state = 12345;
    for (int k = 0; k < 40; ++k) {
        state = state * 1103515245u + 12345u;
        const size_t at = damaged.size() / 4 + state % (damaged.size() / 2);
        for (size_t j = 0; j < 50 && at + j < damaged.size(); ++j) damaged[at + j] = (char)(state >> (j % 24));
    }
    std::ofstream(dir + "/damaged.mp4", std::ios::binary) << damaged;
    std::ofstream(dir + "/half.mkv", std::ios::binary) << mkv.substr(0, mkv.size() / 2);
    std::ofstream(dir + "/half.mp4", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::ofstream(dir + "/text.mp4") << "not a video at all\n";

    set_verbosity(0);
    // Damaged packets are skipped and counted, and the file still ends cleanly.
    video_source *s = open_video_source((dir + "/damaged.mp4").c_str(), 0);
    ASSERT_NE(s, nullptr) << video_error();
    read_result r = read_all(s);
    close_video_source(s);
    EXPECT_EQ(r.last_status, 0) << r.error;
    EXPECT_GT(r.counts.corrupt, 0);
    EXPECT_GT(r.indexes.size(), (size_t)clip_frames / 2);
    EXPECT_EQ((long long)r.indexes.size(), r.counts.delivered);

    // A file cut in half whose container needs no index at the end gives its first half.
    s = open_video_source((dir + "/half.mkv").c_str(), 0);
    ASSERT_NE(s, nullptr) << video_error();
    r = read_all(s);
    close_video_source(s);
    EXPECT_EQ(r.last_status, 0) << r.error;
    EXPECT_GT(r.indexes.size(), (size_t)clip_frames / 4);
    EXPECT_LT(r.indexes.size(), (size_t)clip_frames);
    for (size_t i = 0; i < r.indexes.size(); ++i) EXPECT_EQ(r.indexes[i], (long long)i);

    // Refused at open, naming the source: an MP4 cut before its index, a file that is no video,
    // a file that does not exist, a stream nothing serves.
    const std::string refused[] = {dir + "/half.mp4", dir + "/text.mp4", dir + "/nothing-here.mp4",
                                   "tcp://127.0.0.1:" + std::to_string(free_port())};
    for (const std::string &name : refused) {
        EXPECT_EQ(open_video_source(name.c_str(), 2), nullptr) << name;
        EXPECT_NE(std::string(video_error()).find("'" + name + "'"), std::string::npos) << video_error();
    }
}

TEST(VideoSource, AStreamServedOnLoopbackByTheFfmpegProgramIsReadNewestFirst)
{
    NEEDS_VIDEO();
    const clip &c = shapes_clip();
    const int port = free_port();
    // The ffmpeg program serves the transport stream at its own pace to the first client.
    const pid_t pid = spawn("exec ffmpeg -nostdin -v error -re -i '" + c.dir + "/clip.ts' -c copy -f mpegts "
                            "'tcp://127.0.0.1:" + std::to_string(port) + "?listen=1'",
                            testing::TempDir() + "quillon_video_ffmpeg_server.txt");
    ASSERT_GT(pid, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    video_source *s = nullptr;
    // It listens once it has read its input; until then the connection is refused.
    for (int attempt = 0; attempt < 100 && !s; ++attempt) {
        s = open_video_source(url.c_str(), 5);
        if (!s) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(s, nullptr) << video_error();
    video_source_info info{};
    get_video_source_info(s, &info);
    EXPECT_EQ(info.live, 1);
    EXPECT_EQ(info.w, clip_size);
    double worst = 0;
    // A newest-first reader may skip frames, but what it gets is the frame its index says.
    const read_result r =
        read_all(s, [&](const video_frame &f) { worst = std::max(worst, difference_from_clip(f, c)); });
    close_video_source(s);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The server closes the connection at the end of its input: the end of the stream.
    EXPECT_EQ(r.last_status, 0) << r.error;
    EXPECT_GT(r.indexes.size(), (size_t)clip_frames / 2);
    EXPECT_TRUE(std::is_sorted(r.indexes.begin(), r.indexes.end()));
    EXPECT_EQ(r.counts.decoded, r.counts.delivered + r.counts.dropped);
    EXPECT_LT(worst, 0.03);
}

namespace {

// A loopback server that sends each client the first part of a transport stream, then nothing,
// keeping the connections open until it is stopped.
struct stalling_server {
    int listener = -1, port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};

    explicit stalling_server(const std::string &data)
    {
        listener = bind_loopback(port);
        listen(listener, 4);
        thread = std::thread([this, data] {
            std::vector<int> clients;
            while (!stop) {
                pollfd pf{listener, POLLIN, 0};
                if (poll(&pf, 1, 50) <= 0) continue;
                const int client = accept(listener, nullptr, nullptr);
                if (client < 0) continue;
                send(client, data.data(), data.size(), MSG_NOSIGNAL);
                clients.push_back(client);
            }
            for (int client : clients) close(client);
        });
    }
    ~stalling_server()
    {
        stop = true;
        thread.join();
        close(listener);
    }
};

}  // namespace

TEST(VideoSource, ALiveSourceThatFallsSilentEndsWithAnErrorNamingIt)
{
    NEEDS_VIDEO();
    const clip &c = shapes_clip();
    std::ifstream in(c.dir + "/clip.ts", std::ios::binary);
    std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole transport packets of the first half.
    stalling_server server(ts.substr(0, ts.size() / 2 / 188 * 188));
    const std::string url = "tcp://127.0.0.1:" + std::to_string(server.port);
    video_source *s = open_video_source(url.c_str(), 1);
    ASSERT_NE(s, nullptr) << video_error();
    const read_result r = read_all(s);
    close_video_source(s);
    EXPECT_EQ(r.last_status, -1);
    EXPECT_EQ(r.error, "video source '" + url + "' sent nothing for 1 s");
    EXPECT_GT(r.indexes.size(), 0u);

    // The program says the same and ends with status 1, after the frames it had.
    std::string out;
    EXPECT_EQ(run(program + " detect " + shapes_cfg + " " + shapes_weights + " " + url + " -timeout 1 -quiet", out), 1);
    EXPECT_NE(out.find("quillon detect: video source '" + url + "' sent nothing for 1 s"), std::string::npos) << out;
    EXPECT_NE(out.find("frame="), std::string::npos) << out;
}

TEST(LiveView, SlowAndVanishedClientsNeverHoldUpThePipeline)
{
    NEEDS_VIDEO();
    const clip &c = shapes_clip();
    std::string error;
    live_view *view = start_live_view("127.0.0.1", 0, error);
    ASSERT_NE(view, nullptr) << error;
    const int port = live_view_port(view);
    ASSERT_GT(port, 0);

    // The page names the stream and the detections.
    const std::string page = http_get(port, "/");
    EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
    EXPECT_NE(page.find("src=\"/stream.mjpg\""), std::string::npos);
    EXPECT_NE(page.find("/detections"), std::string::npos);
    EXPECT_NE(http_get(port, "/nothing").find("404"), std::string::npos);

    // A client that asks for the stream and never reads, and one that reads a little and vanishes.
    const int slow = connect_loopback(port);
    const int vanishing = connect_loopback(port);
    ASSERT_GE(slow, 0);
    ASSERT_GE(vanishing, 0);
    const std::string request = "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(slow, request.data(), request.size(), MSG_NOSIGNAL);
    send(vanishing, request.data(), request.size(), MSG_NOSIGNAL);
    int small = 4096;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    set_verbosity(0);
    Detector detector(shapes_cfg, shapes_weights, -1, 1);
    video_source *s = open_video_source((c.dir + "/clip.mp4").c_str(), 0);
    ASSERT_NE(s, nullptr) << video_error();
    pipeline_settings settings;
    settings.names = {"circle", "square", "triangle"};
    settings.view = view;
    std::atomic<long long> published{0};
    settings.boxes = [&](long long index, double, const std::vector<bbox_t> &) {
        published = index;
        if (index == 5) {
            char part[2048];
            const ssize_t got = recv(vanishing, part, sizeof part, 0);
            EXPECT_GT(got, 0);
            close(vanishing);
        }
    };
    const pipeline_report report = run_video_pipeline(s, detector, settings);
    close_video_source(s);
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.frames, clip_frames);

    // A new client gets the last frame's detections and a JPEG picture.
    const std::string detections = http_get(port, "/detections");
    EXPECT_NE(detections.find("\"frame_id\":" + std::to_string(clip_frames - 1) + ","), std::string::npos) << detections;
    EXPECT_NE(detections.find("\"latency_ms\":"), std::string::npos);
    // The rate over the last frames: well above none (a file runs as fast as it can).
    const size_t fps_at = detections.find("\"fps\":");
    ASSERT_NE(fps_at, std::string::npos) << detections;
    EXPECT_GT(atof(detections.c_str() + fps_at + 6), 1.0) << detections;
    const int viewer = connect_loopback(port);
    send(viewer, request.data(), request.size(), MSG_NOSIGNAL);
    std::string stream;
    char buffer[4096];
    for (ssize_t n; stream.find("\xff\xd9") == std::string::npos && (n = recv(viewer, buffer, sizeof buffer, 0)) > 0;)
        stream.append(buffer, (size_t)n);
    EXPECT_NE(stream.find("multipart/x-mixed-replace; boundary=quillonframe"), std::string::npos);
    EXPECT_NE(stream.find("Content-Type: image/jpeg"), std::string::npos);
    EXPECT_NE(stream.find("\xff\xd8\xff"), std::string::npos) << "no JPEG start in the stream";
    close(viewer);
    close(slow);
    stop_live_view(view);
}

TEST(LiveView, ClientsBeyondTheLimitAreTurnedAwayWhileOthersAreServed)
{
    NEEDS_VIDEO();
    std::string error;
    live_view *view = start_live_view("127.0.0.1", 0, error);
    ASSERT_NE(view, nullptr) << error;
    const int port = live_view_port(view);
    std::vector<int> held;
    const std::string request = "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < live_view_max_clients; ++i) {
        const int s = connect_loopback(port);
        ASSERT_GE(s, 0);
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
        held.push_back(s);
    }
    // One more is accepted by the kernel and closed by the server without an answer.
    const int extra = connect_loopback(port);
    ASSERT_GE(extra, 0);
    send(extra, request.data(), request.size(), MSG_NOSIGNAL);
    char byte;
    EXPECT_LE(recv(extra, &byte, 1, 0), 0);
    close(extra);
    for (int s : held) close(s);
    // Once they have gone a client is served again.
    std::string detections;
    for (int attempt = 0; attempt < 50 && detections.find("200 OK") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        detections = http_get(port, "/detections");
    }
    EXPECT_NE(detections.find("\"objects\":[]"), std::string::npos) << detections;
    // The refusals name the address and port.
    EXPECT_EQ(start_live_view("127.0.0.1", port, error), nullptr);
    EXPECT_NE(error.find("port " + std::to_string(port)), std::string::npos) << error;
    EXPECT_EQ(start_live_view("no-such-host.invalid", 0, error), nullptr);
    EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos) << error;
    stop_live_view(view);
}

TEST(VideoProgram, DetectWritesVideoJsonAndImagesAndRefusesBadOutputsFirst)
{
    NEEDS_VIDEO();
    const clip &c = shapes_clip();
    const std::string dir = temp_dir("program");
    const std::string base = program + " detect " + shapes_cfg + " " + shapes_weights + " ";
    std::string out;

    // One JSON line per frame with index, time and track ids; the annotated video beside it.
    ASSERT_EQ(run(base + c.dir + "/clip.mp4 -json - -names " + c.dir + "/shapes.names -out " + dir +
                      "/annotated.mp4 -quiet 2>/dev/null",
                  out),
              0)
        << out;
    int lines = 0;
    for (size_t at = 0; (at = out.find("{\"frame_id\":", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, clip_frames);
    EXPECT_NE(out.find("{\"frame_id\":119, \"timestamp\":4.760000,"), std::string::npos);
    EXPECT_NE(out.find("\"name\":\"square\", \"track_id\":"), std::string::npos);
    video_source *s = open_video_source((dir + "/annotated.mp4").c_str(), 0);
    ASSERT_NE(s, nullptr) << video_error();
    EXPECT_EQ(read_all(s).indexes.size(), (size_t)clip_frames);
    close_video_source(s);

    // Text lines with track ids and the counts at the end; a folder gets a file per source.
    ASSERT_EQ(run(base + c.dir + "/clip.mkv " + c.frame_png(3) + " -out " + dir + "/folder/ -quiet", out), 0) << out;
    EXPECT_NE(out.find("frame=0 time=0.000 boxes="), std::string::npos) << out;
    EXPECT_NE(out.find(" track_id="), std::string::npos);
    EXPECT_NE(out.find("video=" + c.dir + "/clip.mkv frames=120 dropped=0 corrupt=0"), std::string::npos) << out;
    EXPECT_NE(out.find("image=" + c.frame_png(3) + " boxes="), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir + "/folder/clip.mp4"));
    image annotated = load_image((char *)(dir + "/folder/frame_00003.jpg").c_str(), 0, 0, 3);
    EXPECT_EQ(annotated.w, clip_size);
    free_image(annotated);

    // Refused before any work, naming what is wrong, with status 1.
    struct refusal {
        std::string arguments, message;
    };
    const refusal refusals[] = {
        {c.dir + "/clip.mp4 -out " + dir + "/no/such/folder/x.mp4", "cannot write '" + dir + "/no/such/folder/x.mp4'"},
        {c.dir + "/clip.mp4 -out " + dir + "/x.notavideo", "does not name a video container"},
        {c.frame_png(0) + " -out " + dir + "/x.mp4", "must end in .jpg or .png"},
        {dir + "/missing.mp4", "cannot read '" + dir + "/missing.mp4'"},
        {c.dir + "/shapes.names", "cannot open video source '" + c.dir + "/shapes.names'"},
    };
    for (const refusal &r : refusals) {
        EXPECT_EQ(run(base + r.arguments + " -quiet", out), 1) << r.arguments << "\n" << out;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.arguments << "\n" << out;
        EXPECT_EQ(out.find("frame="), std::string::npos) << r.arguments << "\n" << out;
    }
}

TEST(VideoProgram, AStopRequestFinishesTheVideoCleanly)
{
    NEEDS_VIDEO();
    const clip &c = shapes_clip();
    const std::string dir = temp_dir("stop");
    // A live source that never ends; SIGINT ends the run with a complete file.
    stalling_server server([&] {
        std::ifstream in(c.dir + "/clip.ts", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }());
    const std::string url = "tcp://127.0.0.1:" + std::to_string(server.port);
    const pid_t pid = spawn("exec " + program + " detect " + shapes_cfg + " " + shapes_weights + " " + url + " -out " +
                                dir + "/live.mp4 -timeout 30 -quiet",
                            dir + "/out.txt");
    ASSERT_GT(pid, 0);
    // Wait until frames are coming out, then ask it to stop.
    std::string text;
    for (int attempt = 0; attempt < 200 && text.find("frame=") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        text = read_file(dir + "/out.txt");
    }
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    text = read_file(dir + "/out.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("video=" + url + " frames="), std::string::npos) << text;
    video_source *s = open_video_source((dir + "/live.mp4").c_str(), 0);
    ASSERT_NE(s, nullptr) << video_error();
    EXPECT_GT(read_all(s).indexes.size(), 0u);
    close_video_source(s);
}

TEST(VideoWithoutTheModule, EveryOpenSaysTheBuildHasNoVideo)
{
    if (built_with_video()) GTEST_SKIP() << "this build has the video module";
    EXPECT_EQ(open_video_source("clip.mp4", 0), nullptr);
    EXPECT_NE(std::string(video_error()).find("built without video support"), std::string::npos);
    EXPECT_EQ(open_video_writer("out.mp4", 64, 48, 25), nullptr);
    EXPECT_NE(std::string(video_error()).find("built without video support"), std::string::npos);
    video_frame f;
    EXPECT_EQ(read_video_frame(nullptr, &f), -1);
    std::string out;
    const std::string clip_name = testing::TempDir() + "quillon_no_video.mp4";
    std::ofstream(clip_name) << "x";
    EXPECT_EQ(run(program + " detect " + shapes_cfg + " " + shapes_weights + " " + clip_name + " -quiet", out), 1);
    EXPECT_NE(out.find("built without video support"), std::string::npos) << out;
}

TEST(VideoTracking, TheExportedTrackerKeepsIdsAcrossFrames)
{
    box_tracker *t = make_box_tracker(2);
    ASSERT_NE(t, nullptr);
    // Two objects of class 1 moving apart slowly, one of class 0 standing still.
    for (int f = 0; f < 10; ++f) {
        bbox_t boxes[3] = {};
        boxes[0] = {(unsigned)(10 + f), 10, 20, 20, .9f, 1, 0, 0, 0, 0, 0};
        boxes[1] = {(unsigned)(100 - f), 60, 20, 20, .8f, 1, 0, 0, 0, 0, 0};
        boxes[2] = {50, 120, 30, 30, .7f, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(track_boxes(t, boxes, 3), 3);
        EXPECT_EQ(boxes[0].track_id, 1u) << f;
        EXPECT_EQ(boxes[1].track_id, 2u) << f;
        EXPECT_EQ(boxes[2].track_id, 1u) << f;
    }
    free_box_tracker(t);
    EXPECT_EQ(make_box_tracker(0), nullptr);
}

TEST(VideoFrameJson, FramesCarryIndexTimeSizeTracksAndEscapedNames)
{
    bbox_t b{10, 20, 30, 40, .5f, 1, 7, 0, 0, 0, 0};
    const std::string json = video_frame_json("cam \"1\"", 3, 0.125, 100, 200, {b}, {"a", "b\\c"}, nullptr);
    EXPECT_EQ(json, "{\"frame_id\":3, \"timestamp\":0.125000, \"filename\":\"cam \\\"1\\\"\", \"width\":100, "
                    "\"height\":200, \"objects\":[\n  {\"class_id\":1, \"name\":\"b\\\\c\", \"track_id\":7, "
                    "\"relative_coordinates\":{\"center_x\":0.250000, \"center_y\":0.200000, \"width\":0.300000, "
                    "\"height\":0.200000}, \"confidence\":0.500000}]}");
    view_figures figures{12.5, 80, 3};
    const std::string live = video_frame_json("s", 0, 0, 10, 10, {}, {}, &figures);
    EXPECT_NE(live.find("\"fps\":12.500, \"latency_ms\":80.000, \"dropped\":3, \"objects\":[]"), std::string::npos)
        << live;
}
