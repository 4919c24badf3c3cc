// The live view's HTTP server (libmicrohttpd, a thread per client): the page, the MJPEG stream of
// annotated frames and the current detections. Publishing only swaps the newest frame in under a
// lock; each client's thread waits for a newer one and sends it at its own pace, so a slow client
// sees fewer frames and a vanished one ends its own thread, never the pipeline.
#include "video/video_io.h"
#include "image/image.h"

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace {

// Separates the JPEG parts of the stream; the same text goes into the stream's Content-Type
// header, so the two always agree.
const char boundary[] = "quillonframe";

// The page shows the stream in an image element and polls /detections every 200 ms, turning
// relative coordinates back into pixels with the frame's width and height.
const char page[] = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillon live view</title>
<style>
body { font-family: sans-serif; margin: 1em; background: #f4f4f4; }
#frame { max-width: 100%; image-rendering: pixelated; border: 1px solid #888; background: #000; }
table { border-collapse: collapse; margin-top: 0.5em; }
td, th { border: 1px solid #aaa; padding: 2px 8px; text-align: right; }
th { background: #ddd; }
</style>
</head>
<body>
<h1>Quillon live view</h1>
<img id="frame" src="/stream.mjpg" alt="annotated frames">
<p id="status">frame <span id="frame-id">-</span> &middot; <span id="fps">-</span> frames/s &middot;
latency <span id="latency">-</span> ms &middot; <span id="dropped">0</span> dropped</p>
<table id="detections">
<thead><tr><th>track</th><th>class</th><th>confidence</th><th>x</th><th>y</th><th>w</th><th>h</th></tr></thead>
<tbody></tbody>
</table>
<script>
function cell(row, text) { const td = document.createElement('td'); td.textContent = text; row.appendChild(td); }
async function refresh() {
  try {
    const response = await fetch('/detections', {cache: 'no-store'});
    const d = await response.json();
    window.lastDetections = d;
    document.getElementById('frame-id').textContent = d.frame_id;
    document.getElementById('fps').textContent = d.fps.toFixed(1);
    document.getElementById('latency').textContent = d.latency_ms.toFixed(0);
    document.getElementById('dropped').textContent = d.dropped;
    const body = document.querySelector('#detections tbody');
    const rows = [];
    for (const o of d.objects) {
      const r = o.relative_coordinates, row = document.createElement('tr');
      cell(row, o.track_id); cell(row, o.name); cell(row, o.confidence.toFixed(2));
      cell(row, Math.round((r.center_x - r.width / 2) * d.width));
      cell(row, Math.round((r.center_y - r.height / 2) * d.height));
      cell(row, Math.round(r.width * d.width)); cell(row, Math.round(r.height * d.height));
      rows.push(row);
    }
    body.replaceChildren(...rows);
    document.body.dataset.frame = d.frame_id;
  } catch (e) {
    // The pipeline has ended or not started: try again.
  }
  setTimeout(refresh, 200);
}
refresh();
</script>
</body>
</html>
)";

}  // namespace

// State shared by the publisher and every client thread; the mutex guards jpeg, detections,
// sequence and stopping, and published wakes waiting streams.
struct live_view {
    MHD_Daemon *daemon = nullptr;
    std::mutex mutex;
    std::condition_variable published;
    // Held by shared_ptr so that a client can keep sending a frame after a newer one replaces it,
    // without copying the bytes under the lock.
    std::shared_ptr<const std::vector<unsigned char>> jpeg;
    // Has every key the page reads, so the page works before the first frame is published.
    std::string detections = "{\"frame_id\":-1, \"fps\":0, \"latency_ms\":0, \"dropped\":0, \"width\":0, \"height\":0, "
                             "\"objects\":[]}";
    // Goes up by one with each publication; each stream compares it with the value of the frame it
    // last sent.
    unsigned long long sequence = 0;
    bool stopping = false;
};

namespace {

// One client of the MJPEG stream: the part being sent and the frame it came from.
struct stream_client {
    live_view *view;
    std::string part;
    size_t sent = 0;
    unsigned long long sequence = ~0ULL;  // none sent yet: the current frame goes out at once
};

// libmicrohttpd calls this over and over for up to max bytes. Once the current part has been sent
// completely, it builds the next part from the newest frame.
ssize_t next_stream_bytes(void *cls, uint64_t, char *buffer, size_t max)
{
    stream_client &c = *static_cast<stream_client *>(cls);
    if (c.sent == c.part.size()) {
        live_view &v = *c.view;
        std::shared_ptr<const std::vector<unsigned char>> jpeg;
        {
            std::unique_lock<std::mutex> lock(v.mutex);
            // Without new frames the current one is sent again each second: only a write finds a
            // client that has gone, and its slot is then freed for others.
            v.published.wait_for(lock, std::chrono::seconds(1), [&] { return v.stopping || v.sequence != c.sequence; });
            // Ending the stream lets the client's thread finish when the view is stopping.
            if (v.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
            // Only the pointer is copied under the lock; the part is built after the lock is
            // released, so publishing is never held up by building it.
            jpeg = v.jpeg;
            c.sequence = v.sequence;
        }
        // Each part has a boundary line, its own headers with the JPEG's exact length, the JPEG
        // bytes and a closing CRLF.
        c.part = "--" + std::string(boundary) + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                 std::to_string(jpeg->size()) + "\r\n\r\n";
        c.part.append(jpeg->begin(), jpeg->end());
        c.part += "\r\n";
        c.sent = 0;
    }
    // sent carries the offset across calls, so a part larger than max goes out over several calls.
    const size_t n = std::min(max, c.part.size() - c.sent);
    memcpy(buffer, c.part.data() + c.sent, n);
    c.sent += n;
    return (ssize_t)n;
}

MHD_Result queue_text(MHD_Connection *connection, unsigned status, const std::string &body, const char *type)
{
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), (void *)body.data(), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type);
    MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Queuing keeps its own reference to the response, so this only drops the reference held here.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                  const char *, size_t *, void **)
{
    live_view &v = *static_cast<live_view *>(cls);
    // HEAD is accepted with GET so that clients can probe the endpoints.
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
        return queue_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
    if (!strcmp(url, "/")) return queue_text(connection, MHD_HTTP_OK, page, "text/html; charset=utf-8");
    if (!strcmp(url, "/detections")) {
        std::string body;
        {
            std::lock_guard<std::mutex> lock(v.mutex);
            // The JSON is copied under the lock because publishing may replace it at any moment.
            body = v.detections;
        }
        return queue_text(connection, MHD_HTTP_OK, body, "application/json");
    }
    if (!strcmp(url, "/stream.mjpg")) {
        MHD_Response *response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 32 * 1024, next_stream_bytes, new stream_client{&v},
            [](void *client) { delete static_cast<stream_client *>(client); });
        if (!response) return MHD_NO;
        const std::string type = std::string("multipart/x-mixed-replace; boundary=") + boundary;
        MHD_add_response_header(response, "Content-Type", type.c_str());
        MHD_add_response_header(response, "Cache-Control", "no-store");
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return queued;
    }
    return queue_text(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
}

}  // namespace

live_view *start_live_view(const std::string &address, int port, std::string &error)
{
    addrinfo hints{}, *found = nullptr;
    // With AI_PASSIVE and AF_UNSPEC the address may resolve to IPv4 or IPv6; only the first result
    // is used.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    const std::string port_text = std::to_string(port);
    if (getaddrinfo(address.c_str(), port_text.c_str(), &hints, &found) != 0 || !found) {
        error = "cannot serve the live view on '" + address + "': not an address of this machine";
        return nullptr;
    }
    sockaddr_storage bind_address{};
    // Copied before freeaddrinfo releases the list; the min keeps the copy within the storage.
    memcpy(&bind_address, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof bind_address));
    const bool ipv6 = found->ai_family == AF_INET6;
    freeaddrinfo(found);

    // unique_ptr frees the view if the daemon fails to start.
    std::unique_ptr<live_view> v(new live_view);
    // A grey picture until the first frame arrives, so that every client always has one to show.
    image waiting = make_image(64, 48, 3);
    fill_image(waiting, 0.5f);
    v->jpeg = std::make_shared<const std::vector<unsigned char>>(encode_jpeg(waiting, 80));
    free_image(waiting);
    // One thread per client requires libmicrohttpd's internal polling thread; poll is used instead
    // of select.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    // The daemon must be told to use IPv6 when the bind address is IPv6.
    if (ipv6) flags |= MHD_USE_IPv6;
    // A client that takes nothing for this long is dropped; the stream keeps active ones busy.
    const unsigned idle_seconds = 10;
    // The connection limit caps how many clients, including open streams, are served at once.
    v->daemon = MHD_start_daemon(flags, (uint16_t)port, nullptr, nullptr, answer, v.get(), MHD_OPTION_SOCK_ADDR,
                                 (const sockaddr *)&bind_address, MHD_OPTION_CONNECTION_LIMIT,
                                 (unsigned)live_view_max_clients, MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds,
                                 MHD_OPTION_END);
    if (!v->daemon) {
        error = "cannot serve the live view on " + address + " port " + port_text + " (in use, or not allowed)";
        return nullptr;
    }
    return v.release();
}

int live_view_port(live_view *view)
{
    const MHD_DaemonInfo *info = MHD_get_daemon_info(view->daemon, MHD_DAEMON_INFO_BIND_PORT);
    // Gives the port that was actually bound, or 0 when the daemon cannot report it.
    return info ? info->port : 0;
}

void publish_live_frame(live_view *view, std::vector<unsigned char> jpeg, std::string detections_json)
{
    // The shared buffer is allocated before taking the lock, so client threads wait as little as
    // possible.
    auto shared = std::make_shared<const std::vector<unsigned char>>(std::move(jpeg));
    {
        std::lock_guard<std::mutex> lock(view->mutex);
        // An empty JPEG keeps the previous picture, but the detections and the sequence still
        // advance, so streams send the old picture again.
        if (!shared->empty()) view->jpeg = std::move(shared);
        view->detections = std::move(detections_json);
        ++view->sequence;
    }
    // Wakes every waiting stream after the lock is released, so they do not wake only to block on
    // it.
    view->published.notify_all();
}

int live_view_clients(live_view *view)
{
    const MHD_DaemonInfo *info = MHD_get_daemon_info(view->daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info ? (int)info->num_connections : 0;
}

void stop_live_view(live_view *view)
{
    // A null view is accepted, so callers can stop a view that never started.
    if (!view) return;
    {
        std::lock_guard<std::mutex> lock(view->mutex);
        // With stopping set, waiting streams end instead of sending frames again, so stopping the
        // daemon does not wait on streams that never end.
        view->stopping = true;
    }
    view->published.notify_all();
    MHD_stop_daemon(view->daemon);
    // Deleted only after the daemon has stopped, since the client callbacks hold pointers into the
    // view.
    delete view;
}
