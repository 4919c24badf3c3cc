// The video interface in a build without FFmpeg or the HTTP server library: every open fails with a
// message saying how to get video support, so that hosts and the program behave as before otherwise.
#include "video/video_io.h"

#include <chrono>

namespace {

const char missing[] = "this quillon was built without video support (it needs FFmpeg's libavformat, libavcodec, "
                       "libavdevice, libswscale and libmicrohttpd when it is built)";

}  // namespace

bool video_supported()
{
    return false;
}

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

video_source *open_source(const std::string &, const source_options &, std::string &error)
{
    error = missing;
    return nullptr;
}

// Nothing can call the source functions: no source exists.
read_status read_source_frame(video_source *, decoded_frame &, std::string &error)
{
    error = missing;
    return read_status::error;
}
video_source_info source_info(const video_source *) { return {}; }
video_counts source_counts(const video_source *) { return {}; }
void interrupt_source(video_source *) {}
void close_source(video_source *) {}

std::string video_output_problem(const std::string &)
{
    return missing;
}

video_writer *create_writer(const std::string &, int, int, double, std::string &error)
{
    error = missing;
    return nullptr;
}
bool write_writer_frame(video_writer *, image, std::string &error)
{
    error = missing;
    return false;
}
bool finish_writer(video_writer *, std::string &)
{
    return true;
}
std::string writer_codec(const video_writer *)
{
    return "";
}

live_view *start_live_view(const std::string &, int, std::string &error)
{
    error = missing;
    return nullptr;
}
int live_view_port(live_view *) { return 0; }
void publish_live_frame(live_view *, std::vector<unsigned char>, std::string) {}
int live_view_clients(live_view *) { return 0; }
void stop_live_view(live_view *) {}
