// Writing annotated video through FFmpeg: the container the file name asks for (MP4 when it names
// none FFmpeg knows is refused), H.264 where an encoder is present, the container's own codec or
// MPEG-4 Part 2 otherwise, frames numbered at the source's rate so that the result plays in time.
#include "video/video_io.h"
#include "image/image.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

// Holds the FFmpeg state of one output file, shared by the functions below. create_writer fills
// every field and writes the header, write_writer_frame converts and encodes one picture per call,
// and finish_writer flushes, closes and deletes the writer. next_pts counts frames in the
// encoder's time base, which is one over the frame rate, so each picture is exactly one tick.
struct video_writer {
    std::string path;
    AVFormatContext *format = nullptr;
    AVCodecContext *encoder = nullptr;
    AVStream *stream = nullptr;
    SwsContext *scaler = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    int64_t next_pts = 0;
    // Set only after avformat_write_header succeeds. finish_writer writes a trailer only when this
    // is set.
    bool header_written = false;

    // Releases whatever has been set so far, in any state of construction. create_writer's early
    // returns depend on this: they let the unique_ptr delete a partly built writer. After
    // finish_writer has closed the output, pb is null and is not closed a second time.
    ~video_writer()
    {
        if (format && format->pb) avio_closep(&format->pb);
        avformat_free_context(format);
        avcodec_free_context(&encoder);
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    // Sends frame (null: the end) and writes every packet the encoder has ready.
    bool encode(const AVFrame *input, std::string &error)
    {
        // A null input starts the flush. The loop then drains packets until the encoder reports
        // EAGAIN (it wants more input) or EOF (flush done); both of these count as success. A
        // failure from send, receive or the muxer falls through to the error text below.
        int status = avcodec_send_frame(encoder, input);
        while (status >= 0) {
            status = avcodec_receive_packet(encoder, packet);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
            if (status < 0) break;
            // Packets carry encoder time-base stamps. avformat_write_header may change the
            // stream's time base, so the stamps are rescaled before the packet is handed to the
            // muxer.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            status = av_interleaved_write_frame(format, packet);
        }
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(status, text, sizeof text);
        error = "cannot write video '" + path + "': " + text;
        return false;
    }
};

namespace {

// Chooses the container from the file name's extension alone. The result is null when FFmpeg knows
// no muxer for that name.
const AVOutputFormat *container_of(const std::string &path)
{
    return av_guess_format(nullptr, path.c_str(), nullptr);
}

// H.264 first (the most widely playable), then what the container prefers, then MPEG-4 Part 2.
std::vector<const AVCodec *> candidate_encoders(const AVOutputFormat *container)
{
    std::vector<const AVCodec *> found;
    auto add = [&](const AVCodec *c) {
        // Keeps a codec only if it is an encoder and the container accepts it;
        // avformat_query_codec answers 1 for accepted. The same codec can be added twice, for
        // example when the container's own codec is MPEG-4 Part 2. A second attempt only repeats
        // the same outcome.
        if (c && av_codec_is_encoder(c) && avformat_query_codec(container, c->id, FF_COMPLIANCE_NORMAL) == 1)
            found.push_back(c);
    };
    add(avcodec_find_encoder_by_name("libx264"));
    add(avcodec_find_encoder_by_name("libopenh264"));
    add(avcodec_find_encoder(container->video_codec));
    add(avcodec_find_encoder(AV_CODEC_ID_MPEG4));
    return found;
}

// Example: 641 x 480 asks for YUV444P, and 640 x 480 asks for YUV420P. A codec that lists no
// formats gets the wanted one. A codec whose list lacks it gets the first format it lists.
AVPixelFormat picture_format(const AVCodec *codec, int w, int h)
{
    // 4:2:0 halves the colour planes, which needs even sizes; other sizes keep full colour.
    const AVPixelFormat wanted = (w % 2 || h % 2) ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    if (!codec->pix_fmts) return wanted;
    for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == wanted) return wanted;
    return codec->pix_fmts[0];
}

}  // namespace

// Returns an empty string when the path looks writable; otherwise it returns the message
// create_writer reports. For a new file, the parent directory must exist and be writable. A bare
// name such as "out.mp4" has an empty parent and is checked against ".".
std::string video_output_problem(const std::string &path)
{
    namespace fs = std::filesystem;
    if (!container_of(path)) return "'" + path + "' does not name a video container this FFmpeg writes (give .mp4, .mkv, ...)";
    // Uses the error_code overloads, so a filesystem error yields false instead of throwing.
    std::error_code ec;
    if (fs::is_directory(path, ec)) return "cannot write '" + path + "': it is a directory";
    if (fs::exists(path, ec)) {
        if (access(path.c_str(), W_OK) != 0) return "cannot write '" + path + "'";
        return "";
    }
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) parent = ".";
    if (!fs::is_directory(parent, ec) || access(parent.c_str(), W_OK) != 0) return "cannot write '" + path + "'";
    return "";
}

video_writer *create_writer(const std::string &path, int w, int h, double fps, std::string &error)
{
    if (const std::string problem = video_output_problem(path); !problem.empty()) {
        error = problem;
        return nullptr;
    }
    if (w <= 0 || h <= 0) {
        error = "cannot write video '" + path + "': no picture size";
        return nullptr;
    }
    quiet_ffmpeg_log();
    // From here on, every early return frees the partial writer through its destructor.
    std::unique_ptr<video_writer> v(new video_writer);
    v->path = path;
    const AVOutputFormat *container = container_of(path);
    if (avformat_alloc_output_context2(&v->format, container, nullptr, path.c_str()) < 0 || !v->format) {
        error = "cannot write video '" + path + "': out of memory";
        return nullptr;
    }
    // The source's rate, to a millisecond: 30000/1001 stays 29.97.
    const AVRational rate = av_d2q(fps > 0 && std::isfinite(fps) ? fps : 25, 1000000);
    std::string refused;
    // Tries the candidates in order and keeps the first one that opens. The names of refused
    // encoders are collected for the error message. If a context cannot be allocated, the loop
    // stops and the same "no usable encoder" error follows.
    for (const AVCodec *codec : candidate_encoders(container)) {
        AVCodecContext *c = avcodec_alloc_context3(codec);
        if (!c) break;
        c->width = w;
        c->height = h;
        // The time base is the inverse of the rate. For 30000/1001 it is 1001/30000, so pts step
        // by one per frame.
        c->time_base = av_inv_q(rate);
        c->framerate = rate;
        c->pix_fmt = picture_format(codec, w, h);
        c->gop_size = 25;
        // Containers that keep codec headers outside the stream need the encoder to emit them as
        // extradata.
        if (container->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // Fast presets: the encoder shares the processor with the network.
        av_opt_set(c->priv_data, "preset", "veryfast", 0);
        // Gives MPEG-4 Part 2 half a bit per pixel per frame plus 400 kbit/s. Example: 640 x 480
        // at 25 fps is 640·480·4·25/8 + 400000 = 4,240,000 bit/s.
        if (codec->id == AV_CODEC_ID_MPEG4) c->bit_rate = (int64_t)w * h * 4 * av_q2d(rate) / 8 + 400000;
        const int status = avcodec_open2(c, codec, nullptr);
        if (status >= 0) {
            v->encoder = c;
            break;
        }
        refused += std::string(refused.empty() ? "" : ", ") + codec->name;
        avcodec_free_context(&c);
    }
    if (!v->encoder) {
        error = "cannot write video '" + path + "': no usable encoder for this container" +
                (refused.empty() ? std::string() : " (tried " + refused + ")");
        return nullptr;
    }
    // The stream is made only after an encoder has opened, so codecpar copies the opened encoder's
    // parameters, extradata included.
    v->stream = avformat_new_stream(v->format, nullptr);
    v->frame = av_frame_alloc();
    v->packet = av_packet_alloc();
    if (!v->stream || !v->frame || !v->packet || avcodec_parameters_from_context(v->stream->codecpar, v->encoder) < 0) {
        error = "cannot write video '" + path + "': out of memory";
        return nullptr;
    }
    v->stream->time_base = v->encoder->time_base;
    v->stream->avg_frame_rate = rate;
    v->frame->format = v->encoder->pix_fmt;
    v->frame->width = w;
    v->frame->height = h;
    int status = av_frame_get_buffer(v->frame, 0);
    // Formats flagged NOFILE do their own I/O and get no opened pb.
    if (status >= 0 && !(container->flags & AVFMT_NOFILE)) status = avio_open(&v->format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (status >= 0) status = avformat_write_header(v->format, nullptr);
    if (status < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(status, text, sizeof text);
        error = "cannot write video '" + path + "': " + text;
        return nullptr;
    }
    v->header_written = true;
    // Converts packed RGB24 at the same size into the encoder's chosen pixel format.
    v->scaler = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, v->encoder->pix_fmt, SWS_BILINEAR, nullptr, nullptr,
                               nullptr);
    if (!v->scaler) {
        error = "cannot write video '" + path + "': no conversion to " + av_get_pix_fmt_name(v->encoder->pix_fmt);
        return nullptr;
    }
    return v.release();
}

bool write_writer_frame(video_writer *writer, image im, std::string &error)
{
    // Only three-channel pictures of exactly the encoder's size are accepted.
    if (im.w != writer->encoder->width || im.h != writer->encoder->height || im.c != 3) {
        error = "cannot write video '" + writer->path + "': a " + std::to_string(im.w) + " x " + std::to_string(im.h) +
                " picture in a " + std::to_string(writer->encoder->width) + " x " +
                std::to_string(writer->encoder->height) + " video";
        return false;
    }
    std::vector<unsigned char> rgb((size_t)im.w * im.h * 3);
    image_to_interleaved_bytes(im, rgb.data());
    // The encoder may still hold the previous picture's buffer as a reference.
    if (av_frame_make_writable(writer->frame) < 0) {
        error = "cannot write video '" + writer->path + "': out of memory";
        return false;
    }
    const uint8_t *planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {im.w * 3, 0, 0, 0};
    sws_scale(writer->scaler, planes, strides, 0, im.h, writer->frame->data, writer->frame->linesize);
    // Each picture takes the next tick, so playback matches the source rate.
    writer->frame->pts = writer->next_pts++;
    return writer->encode(writer->frame, error);
}

// A null writer counts as finished. The first error is kept: the trailer and close errors replace
// the message only while ok is still true. The writer is deleted whatever the outcome.
bool finish_writer(video_writer *writer, std::string &error)
{
    if (!writer) return true;
    bool ok = writer->encode(nullptr, error);
    if (writer->header_written) {
        const int status = av_write_trailer(writer->format);
        if (ok && status < 0) {
            error = "cannot finish video '" + writer->path + "'";
            ok = false;
        }
    }
    // avio_closep nulls pb, so the destructor does not close it again. A close failure is reported
    // here rather than lost in the destructor.
    if (writer->format->pb && avio_closep(&writer->format->pb) < 0 && ok) {
        error = "cannot finish video '" + writer->path + "'";
        ok = false;
    }
    delete writer;
    return ok;
}

// Gives the name of the encoder that actually opened, for example libx264 or mpeg4.
std::string writer_codec(const video_writer *writer)
{
    return writer->encoder->codec->name;
}
