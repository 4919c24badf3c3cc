// What the video tests share: the generated clip (frames, truth, encodings made by the installed
// ffmpeg program), running commands, free loopback ports and small HTTP clients.
#pragma once
#include "quillon.h"
#include "image/image.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <thread>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace video_test {

constexpr int clip_frames = 120, clip_size = 192;
constexpr double clip_fps = 25;

struct truth_box {
    int frame, object, class_id, x, y, w, h;
};

// Runs a shell command; its exit status, with standard output and error in out.
inline int run(const std::string &command, std::string &out)
{
    out.clear();
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a shell command (which should exec its program, so that signals reach it) with standard
// output and error into log; its process id, for kill and waitpid.
inline pid_t spawn(const std::string &command, const std::string &log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        FILE *out = freopen(log.c_str(), "w", stdout);
        if (!out || dup2(fileno(stdout), 2) < 0) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string temp_dir(const std::string &name)
{
    const std::string dir = testing::TempDir() + "quillon_video_" + name + "_" + std::to_string(getpid());
    std::string out;
    run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'", out);
    return dir;
}

// The clip of the shapes generator, encoded once per test program: clip.mp4 (H.264), clip.mkv (the
// same stream) and clip.ts (MPEG transport stream, for network sources).
struct clip {
    std::string dir;
    std::vector<truth_box> truth;
    std::string frame_png(int f) const
    {
        char name[32];
        snprintf(name, sizeof name, "/frame_%05d.png", f);
        return dir + name;
    }
};

inline const clip &shapes_clip()
{
    static clip c = [] {
        clip made;
        made.dir = temp_dir("clip");
        std::string out;
        const std::string make = std::string(QUILLON_BINARY_DIR) + "/shapes_gen --clip '" + made.dir + "' " +
                                 std::to_string(clip_frames) + " " + std::to_string(clip_size);
        EXPECT_EQ(run(make, out), 0) << out;
        const std::string encode = "cd '" + made.dir + "' && ffmpeg -nostdin -v error -y -framerate 25 -i frame_%05d.png "
                                   "-c:v libx264 -pix_fmt yuv420p clip.mp4 && ffmpeg -nostdin -v error -y -i clip.mp4 "
                                   "-c copy clip.mkv && ffmpeg -nostdin -v error -y -i clip.mp4 -c copy -f mpegts clip.ts";
        EXPECT_EQ(run(encode, out), 0) << "the video tests encode their clip with the ffmpeg program: " << out;
        std::ofstream(made.dir + "/shapes.names") << "circle\nsquare\ntriangle\n";
        std::ifstream in(made.dir + "/truth.txt");
        for (truth_box t; in >> t.frame >> t.object >> t.class_id >> t.x >> t.y >> t.w >> t.h;) made.truth.push_back(t);
        return made;
    }();
    return c;
}

// A TCP socket bound to a loopback port of the system's choice, which is put in port.
inline int bind_loopback(int &port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, (sockaddr *)&a, &n);
    port = ntohs(a.sin_port);
    return s;
}

// A port nothing listens on now (the system's choice, released again).
inline int free_port()
{
    int port = 0;
    close(bind_loopback(port));
    return port;
}

inline int connect_loopback(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// A whole HTTP/1.0 answer (headers and body) to GET path; empty when nothing answered.
inline std::string http_get(int port, const std::string &path)
{
    const int s = connect_loopback(port);
    if (s < 0) return "";
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        close(s);
        return "";
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, (size_t)n);
    close(s);
    return answer;
}

// Mean absolute difference of two pictures of the same size, in 0..1 units.
inline double mean_difference(image a, image b)
{
    if (a.w != b.w || a.h != b.h || a.c != b.c) return 1;
    double sum = 0;
    const size_t n = (size_t)a.w * a.h * a.c;
    for (size_t i = 0; i < n; ++i) sum += std::abs(a.data[i] - b.data[i]);
    return sum / (double)n;
}

}  // namespace video_test
