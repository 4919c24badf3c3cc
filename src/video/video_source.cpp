// Reading a video file, a camera or a network stream through FFmpeg: the demuxer and decoder run in
// a thread of their own and hand planar pictures to the reader through a bounded queue that either
// holds the decoder back (a file: every frame) or drops stale frames (a live source: the newest).
#include "video/frame_queue.h"
#include "video/video_io.h"
#include "image/image.h"
#include "base/utils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::string av_message(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Cameras and anything reached through a protocol other than a local file are live: they do not
// wait for a slow reader, so their reader takes the newest frame.
bool is_live(const std::string &name)
{
    if (starts_with(name, "/dev/video")) return true;
    const size_t scheme = name.find("://");
    return scheme != std::string::npos && !starts_with(name, "file:");
}

}  // namespace

void quiet_ffmpeg_log()
{
    // Damaged packets are counted and reported by the caller; FFmpeg's own lines only with the
    // library's informational messages.
    av_log_set_level(info_enabled() ? AV_LOG_ERROR : AV_LOG_FATAL);
}

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct video_source {
    std::string name;
    bool live = false;
    double timeout = 10;
    AVFormatContext *format = nullptr;
    AVCodecContext *decoder = nullptr;
    SwsContext *scaler = nullptr;
    int stream = -1;
    video_source_info info{};

    std::thread thread;
    frame_queue<decoded_frame> queue;
    std::atomic<bool> stopping{false};
    std::atomic<double> last_activity{0};
    mutable std::mutex counts_mutex;
    video_counts counts{};
    std::string error;  // set by the decoding thread before it closes the queue

    video_source(std::string source, bool is_live, const source_options &options)
        : name(std::move(source)), live(is_live), timeout(options.timeout_seconds > 0 ? options.timeout_seconds : 10),
          queue(is_live ? 1 : options.queue_frames, is_live)
    {
    }

    ~video_source()
    {
        sws_freeContext(scaler);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }

    bool silent() const { return live && steady_seconds() - last_activity.load() > timeout; }

    // Bytes arriving are activity, also while the stream is being opened and probed.
    void note_progress()
    {
        const int64_t position = format && format->pb ? format->pb->pos : 0;
        if (position != last_position) {
            last_position = position;
            last_activity = steady_seconds();
        }
    }
    int64_t last_position = 0;

    void count(long long video_counts::*field)
    {
        std::lock_guard<std::mutex> lock(counts_mutex);
        ++(counts.*field);
    }

    std::string silent_message() const
    {
        return "video source '" + name + "' sent nothing for " + std::to_string((int)std::ceil(timeout)) + " s";
    }

    void fail(std::string message)
    {
        error = std::move(message);
        queue.close();
    }

    void decode_loop();
    bool deliver(const AVFrame *frame);
};

namespace {

// Polled by FFmpeg during every blocking read: ends it when the source is closed or a live source
// has been silent too long.
int interrupt_reading(void *opaque)
{
    // Called on the thread that reads, so the reading position may be looked at.
    video_source *s = static_cast<video_source *>(opaque);
    s->note_progress();
    return s->stopping.load() || s->silent();
}

void free_decoded(decoded_frame &f)
{
    free_image(f.im);
    f.im = image{};
}

}  // namespace

bool video_source::deliver(const AVFrame *frame)
{
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0 || (long long)w * h * 3 > max_image_values) {
        count(&video_counts::corrupt);
        return true;
    }
    scaler = sws_getCachedContext(scaler, w, h, (AVPixelFormat)frame->format, w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                                  nullptr, nullptr, nullptr);
    if (!scaler) {
        fail("cannot convert the pictures of '" + name + "' to RGB");
        return false;
    }
    std::vector<unsigned char> rgb((size_t)w * h * 3);
    uint8_t *planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {w * 3, 0, 0, 0};
    sws_scale(scaler, frame->data, frame->linesize, 0, h, planes, strides);

    decoded_frame out;
    out.im = make_image(w, h, 3);
    image_from_interleaved_bytes(rgb.data(), out.im);
    {
        std::lock_guard<std::mutex> lock(counts_mutex);
        out.index = counts.decoded++;
    }
    const AVStream *st = format->streams[stream];
    const int64_t pts = frame->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE) {
        const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        out.timestamp = (double)(pts - start) * av_q2d(st->time_base);
    } else {
        out.timestamp = info.fps > 0 ? (double)out.index / info.fps : 0;
    }
    out.decoded_at = steady_seconds();
    const bool taken = queue.push(out, [this](decoded_frame &stale) {
        free_decoded(stale);
        std::lock_guard<std::mutex> lock(counts_mutex);
        ++counts.dropped;
    });
    if (!taken) free_decoded(out);
    return taken;
}

void video_source::decode_loop()
{
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // A damaged file can make the demuxer fail at every call without ever reaching its end.
    int failures_in_a_row = 0;
    bool running = packet && frame;
    if (!running) fail("out of memory decoding '" + name + "'");
    bool draining = false;
    while (running) {
        if (!draining) {
            const int got = av_read_frame(format, packet);
            // An interrupted read may come back as the end of the stream: the reason is ours to tell.
            if (got < 0 && stopping.load()) break;
            if (got < 0 && (got == AVERROR_EXIT || silent())) {
                fail(silent_message());
                break;
            }
            if (got == AVERROR_EOF || (got < 0 && format->pb && avio_feof(format->pb))) {
                draining = true;
                avcodec_send_packet(decoder, nullptr);
            } else if (got < 0) {
                count(&video_counts::corrupt);
                if (++failures_in_a_row > 64) {
                    fail("cannot read video source '" + name + "': " + av_message(got));
                    break;
                }
                continue;
            } else {
                failures_in_a_row = 0;
                const bool ours = packet->stream_index == stream;
                const int sent = ours ? avcodec_send_packet(decoder, packet) : 0;
                av_packet_unref(packet);
                if (!ours) continue;
                if (sent < 0 && sent != AVERROR(EAGAIN)) {
                    count(&video_counts::corrupt);
                    continue;
                }
            }
        }
        for (;;) {
            const int received = avcodec_receive_frame(decoder, frame);
            if (received == AVERROR(EAGAIN)) break;
            if (received == AVERROR_EOF) {
                running = false;
                break;
            }
            if (received < 0) {
                // A damaged packet shows only now; the decoder goes on with the next one.
                count(&video_counts::corrupt);
                if (draining) {
                    running = false;
                    break;
                }
                continue;
            }
            const bool damaged = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT);
            if (damaged) count(&video_counts::corrupt);
            else if (!deliver(frame)) running = false;
            av_frame_unref(frame);
            if (!running) break;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    queue.close();
}

video_source *open_source(const std::string &name, const source_options &options, std::string &error)
{
    static std::once_flag devices_registered;
    std::call_once(devices_registered, [] { avdevice_register_all(); });
    quiet_ffmpeg_log();
    std::unique_ptr<video_source> s(new video_source(name, is_live(name), options));
    s->format = avformat_alloc_context();
    if (!s->format) {
        error = "out of memory opening '" + name + "'";
        return nullptr;
    }
    s->format->interrupt_callback = AVIOInterruptCB{interrupt_reading, s.get()};
    s->last_activity = steady_seconds();
    const AVInputFormat *input = starts_with(name, "/dev/video") ? av_find_input_format("video4linux2") : nullptr;
    AVDictionary *demuxer_options = nullptr;
    // A lost datagram is a damaged packet, not the end of the stream.
    if (starts_with(name, "udp://")) av_dict_set(&demuxer_options, "overrun_nonfatal", "1", 0);
    int status = avformat_open_input(&s->format, name.c_str(), input, &demuxer_options);
    av_dict_free(&demuxer_options);
    if (status < 0) {
        // avformat_open_input frees the context it was given when it fails.
        s->format = nullptr;
        error = status == AVERROR_EXIT ? s->silent_message()
                                       : "cannot open video source '" + name + "': " + av_message(status);
        return nullptr;
    }
    if ((status = avformat_find_stream_info(s->format, nullptr)) < 0) {
        error = s->silent() ? s->silent_message() : "cannot read video source '" + name + "': " + av_message(status);
        return nullptr;
    }
    const AVCodec *codec = nullptr;
    s->stream = av_find_best_stream(s->format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (s->stream == AVERROR_STREAM_NOT_FOUND) {
        error = "'" + name + "' has no video stream";
        return nullptr;
    }
    if (s->stream < 0 || !codec) {
        const AVStream *any = nullptr;
        for (unsigned i = 0; i < s->format->nb_streams && !any; ++i)
            if (s->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) any = s->format->streams[i];
        error = "'" + name + "' is in a video codec this FFmpeg cannot decode (" +
                (any ? avcodec_get_name(any->codecpar->codec_id) : "unknown") + ")";
        return nullptr;
    }
    AVStream *st = s->format->streams[s->stream];
    s->decoder = avcodec_alloc_context3(codec);
    if (!s->decoder || avcodec_parameters_to_context(s->decoder, st->codecpar) < 0) {
        error = "cannot set up the decoder of '" + name + "'";
        return nullptr;
    }
    // Frame threads hold frames back by one per thread: a live source decodes slice by slice.
    s->decoder->thread_count = 0;
    if (s->live) s->decoder->thread_type = FF_THREAD_SLICE;
    if ((status = avcodec_open2(s->decoder, codec, nullptr)) < 0) {
        error = "cannot decode the " + std::string(codec->name) + " video of '" + name + "': " + av_message(status);
        return nullptr;
    }
    s->info.w = s->decoder->width;
    s->info.h = s->decoder->height;
    const AVRational rate = av_guess_frame_rate(s->format, st, nullptr);
    s->info.fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    s->info.live = s->live ? 1 : 0;
    snprintf(s->info.codec, sizeof s->info.codec, "%s", codec->name);
    s->last_activity = steady_seconds();
    video_source *source = s.release();
    source->thread = std::thread([source] { source->decode_loop(); });
    return source;
}

read_status read_source_frame(video_source *source, decoded_frame &frame, std::string &error)
{
    std::optional<decoded_frame> next = source->queue.pop();
    if (next) {
        frame = *next;
        source->count(&video_counts::delivered);
        return read_status::frame;
    }
    // The queue is closed and empty: the thread has ended, so its error is settled.
    if (source->thread.joinable()) source->thread.join();
    if (!source->error.empty()) {
        error = source->error;
        return read_status::error;
    }
    return read_status::end;
}

video_source_info source_info(const video_source *source)
{
    return source->info;
}

video_counts source_counts(const video_source *source)
{
    std::lock_guard<std::mutex> lock(source->counts_mutex);
    return source->counts;
}

void close_source(video_source *source)
{
    if (!source) return;
    source->stopping = true;
    source->queue.close_and_drain(free_decoded);
    if (source->thread.joinable()) source->thread.join();
    // Frames the thread pushed between the drain and its end.
    source->queue.close_and_drain(free_decoded);
    delete source;
}

void interrupt_source(video_source *source)
{
    source->stopping = true;
    source->queue.close();
}

bool video_supported()
{
    return true;
}
