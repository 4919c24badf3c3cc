// What the rest of the library asks of video input and output: sources yielding the library's
// planar images with their index and timestamp, writers of annotated video, and the live view.
// Answered by the FFmpeg and HTTP-server files of this folder, or by no_video.cpp in a build without
// those libraries (every open then fails, saying so).
#pragma once
#include "quillon.h"

#include <cstddef>
#include <string>
#include <vector>

// One frame as the pipeline passes it on: planar RGB 0..1 (the caller frees im), its index in the
// source, its timestamp in the stream and when it left the decoder (steady clock, seconds).
struct decoded_frame {
    image im{};
    long long index = 0;
    double timestamp = 0;
    double decoded_at = 0;
};

struct source_options {
    double timeout_seconds = 10;  // a live source silent this long ends with an error
    size_t queue_frames = 4;      // decoded frames a file may run ahead of its reader
};

enum class read_status { frame, end, error };

// Whether this build reads and writes video (false: every open below fails, saying so).
bool video_supported();

// Seconds on the steady clock: the pipeline's latencies are differences of these.
double steady_seconds();
// FFmpeg's messages follow the library's verbosity (its errors shown, or nothing but fatal ones).
void quiet_ffmpeg_log();

// Null with a message naming the source when it cannot be opened, has no video or no decoder.
video_source *open_source(const std::string &name, const source_options &options, std::string &error);
// The next frame (see read_video_frame): a file's frames in order, a live source's newest one.
read_status read_source_frame(video_source *source, decoded_frame &frame, std::string &error);
video_source_info source_info(const video_source *source);
video_counts source_counts(const video_source *source);
// Makes a read waiting in another thread return the end now (for a stop asked from outside); the
// source is still closed with close_source.
void interrupt_source(video_source *source);
void close_source(video_source *source);

// Empty when path can be written as a video (a known container, a writable place); otherwise why
// not. Checked before any work starts.
std::string video_output_problem(const std::string &path);
video_writer *create_writer(const std::string &path, int w, int h, double fps, std::string &error);
// The picture must be the writer's size.
bool write_writer_frame(video_writer *writer, image im, std::string &error);
// Finishes the file and frees the writer; false (with error) when it could not be completed.
bool finish_writer(video_writer *writer, std::string &error);
// What the writer encodes with ("libx264", ...).
std::string writer_codec(const video_writer *writer);

// The live view: a small page at /, the annotated frames as MJPEG at /stream.mjpg and the current
// detections at /detections, served to a bounded number of clients by threads of its own, so that a
// slow or vanished client never holds up the frames.
struct live_view;
constexpr int live_view_max_clients = 16;
live_view *start_live_view(const std::string &address, int port, std::string &error);
// Replaces the frame and detections every client is served next; never waits for a client.
void publish_live_frame(live_view *view, std::vector<unsigned char> jpeg, std::string detections_json);
// The port it listens on (the one chosen by the system when 0 was asked for).
int live_view_port(live_view *view);
// Clients connected now.
int live_view_clients(live_view *view);
void stop_live_view(live_view *view);
