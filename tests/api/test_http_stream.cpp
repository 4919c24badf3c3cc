// JSON text layout of detection_to_json (checked with a small JSON syntax checker) and the HTTP
// sender over real loopback sockets: preamble and framing, several clients, dropped clients,
// the socket limit, port 0 and concurrent callers.
#include "api/http_stream.h"

#include "detection_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Recursive-descent JSON syntax check: enough to prove that a text is one well-formed value.
class json_checker {
  public:
    // The checker keeps only a reference to the text, so the string must outlive it; is_json
    // builds and uses it within one expression.
    explicit json_checker(const std::string &text) : s(text) {}

    // Parses exactly one value with only whitespace around it; any leftover character, as in
    // "[1]]", leaves pos short of the end and fails.
    bool valid()
    {
        pos = 0;
        skip_space();
        if (!value()) return false;
        skip_space();
        return pos == s.size();
    }

  private:
    const std::string &s;
    size_t pos = 0;

    // Only the four JSON whitespace characters are skipped; any other byte ends the run.
    void skip_space()
    {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\n' || s[pos] == '\r' || s[pos] == '\t')) ++pos;
    }
    // Skips whitespace before matching, so callers never handle the spacing between tokens
    // themselves; on a mismatch pos stays after that whitespace.
    bool eat(char c)
    {
        skip_space();
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // compare on a shorter remainder yields nonzero, so "tru" at the end of the text fails instead
    // of reading past it.
    bool literal(const char *word)
    {
        size_t n = strlen(word);
        if (s.compare(pos, n, word) != 0) return false;
        pos += n;
        return true;
    }
    // A backslash consumes itself and the following character, so an escaped quote does not end
    // the string; raw bytes below 0x20 are rejected as JSON requires.
    bool string()
    {
        if (!eat('"')) return false;
        while (pos < s.size() && s[pos] != '"') {
            if ((unsigned char)s[pos] < 0x20) return false;
            if (s[pos] == '\\') {
                ++pos;
                if (pos >= s.size() || !strchr("\"\\/bfnrtu", s[pos])) return false;
            }
            ++pos;
        }
        return eat('"');
    }
    // Succeeds only when at least one digit was consumed.
    bool digits()
    {
        size_t start = pos;
        while (pos < s.size() && isdigit((unsigned char)s[pos])) ++pos;
        return pos > start;
    }
    // Follows the JSON number grammar: optional minus, a single 0 or a digit run, then an optional
    // fraction and an optional exponent, each needing at least one digit. For "-2.5e3": '-',
    // digits "2", ".5", "e3".
    bool number()
    {
        if (pos < s.size() && s[pos] == '-') ++pos;
        if (pos < s.size() && s[pos] == '0') ++pos;
        else if (!digits()) return false;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            if (!digits()) return false;
        }
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            ++pos;
            if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
            if (!digits()) return false;
        }
        return true;
    }
    // The caller has already consumed the opening bracket. An immediate close accepts an empty
    // container; otherwise items must be separated by commas, so a trailing comma fails when
    // item() meets the close.
    template <typename Item> bool sequence(char close, Item item)
    {
        if (eat(close)) return true;
        do {
            if (!item()) return false;
        } while (eat(','));
        return eat(close);
    }
    // Dispatches on the first character; anything unrecognised falls to number(), which rejects it
    // because no digit follows.
    bool value()
    {
        skip_space();
        if (pos >= s.size()) return false;
        char c = s[pos];
        if (c == '{') {
            ++pos;
            // Each object member is a string key, a colon, then any value, recursing for nesting.
            return sequence('}', [this] { return string() && eat(':') && value(); });
        }
        if (c == '[') {
            ++pos;
            return sequence(']', [this] { return value(); });
        }
        if (c == '"') return string();
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        return number();
    }
};

bool is_json(const std::string &text)
{
    return json_checker(text).valid();
}

// The rejected inputs cover, in order: a trailing comma, a missing comma, a missing colon, an
// extra closing bracket and an unescaped quote inside a string.
TEST(JsonChecker, AcceptsAndRejects)
{
    EXPECT_TRUE(is_json("{\"a\": [1, -2.5e3, \"x\", true, null, {}]}"));
    EXPECT_FALSE(is_json("{\"a\": 1,}"));
    EXPECT_FALSE(is_json("[1 2]"));
    EXPECT_FALSE(is_json("{\"a\" 1}"));
    EXPECT_FALSE(is_json("[1]]"));
    EXPECT_FALSE(is_json("[\"a\"b\"]"));
}

// Owns the probability arrays so that each detection's prob pointer refers to memory that lives as
// long as the object.
struct owned_detections {
    std::vector<std::vector<float>> probs;
    std::vector<detection> dets;

    void add(box b, std::vector<float> prob)
    {
        probs.push_back(std::move(prob));
        detection d{};
        d.bbox = b;
        // classes is the length of this detection's probability vector, so the code under test
        // reads exactly that many scores.
        d.classes = (int)probs.back().size();
        dets.push_back(d);
        // Re-points every detection after each add, keeping the invariant dets[i].prob ==
        // probs[i].data() whatever the outer vectors did while growing.
        for (size_t i = 0; i < dets.size(); ++i) dets[i].prob = probs[i].data();
    }
};

// The class count handed over is names.size(). The result is released here with free, and a null
// result counts as a test failure and comes back as an empty string.
std::string to_json(owned_detections &d, std::vector<const char *> names, long long frame, const char *file)
{
    char *text = detection_to_json(d.dets.data(), (int)d.dets.size(), (int)names.size(),
                                   const_cast<char **>(names.data()), frame, file);
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "";
    free(text);
    return out;
}

const char object_format[] = "  {\"class_id\":%d, \"name\":\"%s\", \"relative_coordinates\":{\"center_x\":%f, "
                             "\"center_y\":%f, \"width\":%f, \"height\":%f}, \"confidence\":%f}";

std::string object_text(int class_id, const char *name, box b, float confidence)
{
    char buffer[4096];
    snprintf(buffer, sizeof buffer, object_format, class_id, name, b.x, b.y, b.w, b.h, confidence);
    return buffer;
}

} // namespace

// With no detections the objects array holds only a blank line; a null file name drops the
// filename key, and a negative frame id is printed unchanged.
TEST(DetectionToJson, NoDetectionsWithAndWithoutFileName)
{
    owned_detections none;
    std::string with_file = to_json(none, {"person"}, 7, "a.jpg");
    EXPECT_EQ(with_file, "{\n \"frame_id\":7, \n \"filename\":\"a.jpg\", \n \"objects\": [ \n\n ] \n}");
    EXPECT_TRUE(is_json(with_file));
    std::string without = to_json(none, {"person"}, -3, nullptr);
    EXPECT_EQ(without, "{\n \"frame_id\":-3, \n \"objects\": [ \n\n ] \n}");
    EXPECT_TRUE(is_json(without));
}

// The test expects 0.005 to be dropped and 0.006 kept, and zero scores never to appear. Objects
// are listed by detection, then by class index within it, joined by ", \n". A 13-digit frame id
// checks that the full 64-bit value is printed.
TEST(DetectionToJson, OneObjectPerClassAboveTheFloor)
{
    owned_detections d;
    box b1{0.5f, 0.25f, 0.125f, 0.75f}, b2{0.1f, 0.2f, 0.3f, 0.4f};
    d.add(b1, {0.9f, 0.005f, 0.006f});
    d.add(b2, {0.0f, 0.7f, 0.0f});
    std::string text = to_json(d, {"car", "bus", "bike"}, 1234567890123LL, nullptr);
    std::string expected = "{\n \"frame_id\":1234567890123, \n \"objects\": [ \n" + object_text(0, "car", b1, 0.9f) +
                           ", \n" + object_text(2, "bike", b1, 0.006f) + ", \n" + object_text(1, "bus", b2, 0.7f) +
                           "\n ] \n}";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(is_json(text));
}

// The names "dont_show" and "dont_show_cat" are left out, while "dont_sho" and "dog" are reported,
// so the expected rule drops every name that begins with the full "dont_show".
TEST(DetectionToJson, DontShowNamesAreNeverReported)
{
    owned_detections d;
    box b{0.5f, 0.5f, 0.1f, 0.1f};
    d.add(b, {0.9f, 0.9f, 0.9f, 0.9f});
    std::string text = to_json(d, {"dont_show", "dont_show_cat", "dont_sho", "dog"}, 0, "x.png");
    std::string expected = "{\n \"frame_id\":0, \n \"filename\":\"x.png\", \n \"objects\": [ \n" +
                           object_text(2, "dont_sho", b, 0.9f) + ", \n" + object_text(3, "dog", b, 0.9f) +
                           "\n ] \n}";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(is_json(text));
}

// A damaged network can hand over infinite or NaN values, and names and file names may hold any
// byte: the frame must still be JSON that a strict parser reads.
TEST(DetectionToJson, NonFiniteValuesAreLeftOutAndStringsEscaped)
{
    // The four detections cover an infinite score beside a finite one, a NaN coordinate, an
    // infinite width, and a NaN score beside a finite one. Only class 1 of the first and fourth
    // boxes is expected, which is why center_x 0.5 and 0.25 each appear with the "ctl" name.
    const float inf = INFINITY, nan = NAN;
    owned_detections d;
    d.add(box{0.5f, 0.5f, 0.2f, 0.2f}, {inf, 0.8f});
    d.add(box{nan, 0.5f, 0.2f, 0.2f}, {0.9f, 0.9f});
    d.add(box{0.5f, 0.5f, inf, 0.2f}, {0.9f, 0.0f});
    d.add(box{0.25f, 0.75f, 0.1f, 0.1f}, {nan, 0.6f});
    const std::string file = "dir \"quoted\"\\back\tslash\n.jpg";
    const std::string text = to_json(d, {"say \"hi\"", "ctl\x01"}, 5, file.c_str());
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    EXPECT_NE(text.find("\"filename\":\"dir \\\"quoted\\\"\\\\back\\u0009slash\\u000a.jpg\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"name\":\"ctl\\u0001\", \"relative_coordinates\":{\"center_x\":0.500000"), std::string::npos);
    EXPECT_NE(text.find("\"name\":\"ctl\\u0001\", \"relative_coordinates\":{\"center_x\":0.250000"), std::string::npos);
    EXPECT_EQ(text.find("say"), std::string::npos);  // class 0 had no finite score above the floor
    EXPECT_TRUE(is_json(text));
    // The fixture's result is read as negative when python3 is missing, which skips the rest, and
    // as 1 when the strict parser accepted the text.
    const int parsed = strict_json_parser_accepts(text);
    if (parsed < 0) GTEST_SKIP() << "python3 is not available";
    EXPECT_EQ(parsed, 1) << text;
}

// Checks that nothing is truncated: a 5004-character file name must appear verbatim in the header.
// Each of the 400 boxes reports both classes, giving 800 objects, and the last one is class 1 of
// box x = 0.399 just before the closing bracket.
TEST(DetectionToJson, LongFileNamesLongClassNamesAndManyObjects)
{
    std::string file(5000, 'f');
    file += ".jpg";
    std::string long_name(3000, 'n');
    owned_detections d;
    for (int i = 0; i < 400; ++i) d.add(box{0.001f * (float)i, 0.5f, 0.1f, 0.2f}, {0.5f, 0.25f});
    std::string text = to_json(d, {"a", long_name.c_str()}, 99, file.c_str());
    EXPECT_TRUE(is_json(text));
    std::string header = "{\n \"frame_id\":99, \n \"filename\":\"" + file + "\", \n \"objects\": [ \n";
    EXPECT_EQ(text.compare(0, header.size(), header), 0);
    size_t objects = 0;
    for (size_t at = text.find("\"class_id\""); at != std::string::npos; at = text.find("\"class_id\"", at + 1))
        ++objects;
    EXPECT_EQ(objects, 800u);
    EXPECT_NE(text.find(object_text(1, long_name.c_str(), box{0.399f, 0.5f, 0.1f, 0.2f}, 0.25f) + "\n ] \n}"),
              std::string::npos);
}

namespace {

// A new client receives these bytes first. They end with the "[\n" that opens one JSON array,
// which is why later checks keep the last two bytes of the preamble as the start of the body.
const std::string http_preamble = "HTTP/1.0 200 OK\r\n"
                                  "Server: Ruzozuvir/2.2\r\nAccept-Range: bytes\r\nConnection: close\r\n"
                                  "Max-Age: 0\r\nExpires: 0\r\nCache-Control: no-cache, private\r\n"
                                  "Pragma: no-cache\r\nContent-Type: application/json\r\n\r\n[\n";

// Binding to port 0 on loopback makes the kernel pick an unused port; the number is read back and
// the socket closed so that the sender can bind to it.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A client that sends a request (which the server never reads, so its socket stays readable
// there) and then collects whatever the server streams.
struct client {
    // -1 while not connected; close_now and the destructor skip closing it then.
    int fd = -1;

    // Returns false when nothing listens on the port. With send_request false it only probes for a
    // listener, as the port-zero test needs. The fd is kept even on failure, so the destructor
    // still closes it.
    bool connect_to(int port, bool send_request = true)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        return !send_request || send(fd, request, sizeof request - 1, 0) == (ssize_t)(sizeof request - 1);
    }

    // Reads exactly n bytes unless the peer closes first; the deadline only guards against hangs.
    std::string read(size_t n)
    {
        std::string out;
        char buffer[65536];
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            // Waits up to ten seconds for data; a timeout or error returns what has arrived so
            // far, and the caller's comparison then shows the short stream.
            if (poll(&p, 1, 10000) <= 0) break;
            // Never asks for more than is still missing, so bytes of a later frame stay queued for
            // the next read.
            ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, (size_t)got);
        }
        return out;
    }

    // True when the server has closed this connection (after any pending data is consumed).
    bool closed_by_server()
    {
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // If nothing happens for ten seconds the connection is taken as still open and silent,
            // so this returns false.
            if (poll(&p, 1, 10000) <= 0) return false;
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            // recv returns 0 on an orderly close and a negative value on an error such as a reset;
            // both count as closed.
            if (got <= 0) return true;
        }
    }

    void close_now()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~client() { close_now(); }
};

// Frame i has frame id i and one object scored 0.5 + 0.01·i, so frames differ in content. Frames 2
// and 3 have the same length, which the byte count in the first sender test relies on.
std::string frame_text(int i)
{
    owned_detections d;
    d.add(box{0.5f, 0.5f, 0.25f, 0.25f}, {0.5f + 0.01f * (float)i});
    return to_json(d, {"thing"}, i, nullptr);
}

// The timeout handed to every send_json_custom call unless a test passes its own.
constexpr int timeout_us = 400000;

class JsonSender : public testing::Test {
  protected:
    // The sender is shared by the whole process and keeps its first port, so it is deleted before
    // and after each test, and each test gets a fresh port.
    void SetUp() override
    {
        delete_json_sender();
        port = free_port();
    }
    void TearDown() override { delete_json_sender(); }
    // The listening socket exists from the first call on; a frame sent before anyone connects goes nowhere.
    void start(int timeout = timeout_us) { send_json_custom("{}", port, timeout); }
    int port = 0;
};

} // namespace

// A client connected before f1 is accepted on that write and gets the preamble followed by f1 with
// no separator; each later frame arrives prefixed with ", \n".
TEST_F(JsonSender, FirstClientGetsPreambleAndCurrentFrameThenSeparatedFrames)
{
    start();
    client c;
    ASSERT_TRUE(c.connect_to(port));
    std::string f1 = frame_text(1), f2 = frame_text(2), f3 = frame_text(3);
    send_json_custom(f1.c_str(), port, timeout_us);
    std::string first = c.read(http_preamble.size() + f1.size());
    EXPECT_EQ(first, http_preamble + f1);
    send_json_custom(f2.c_str(), port, timeout_us);
    send_json_custom(f3.c_str(), port, timeout_us);
    // Two frames of equal length, each with its three-byte separator: 2·(3 + f2.size()) bytes.
    std::string later = c.read(2 * (3 + f2.size()));
    EXPECT_EQ(later, ", \n" + f2 + ", \n" + f3);
    // Taking the preamble's trailing "[\n" and appending "\n]" turns the whole stream into one
    // JSON array.
    std::string body = (first + later).substr(http_preamble.size() - 2) + "\n]";
    EXPECT_TRUE(is_json(body)) << body;
}

TEST_F(JsonSender, SeveralClientsJoinOnePerFrame)
{
    constexpr int clients = 3, frames = 5;
    start();
    // All three connect before any frame is sent, so they wait in the accept queue until the
    // writes take them one at a time.
    client c[clients];
    for (client &x : c) ASSERT_TRUE(x.connect_to(port));
    std::vector<std::string> f;
    for (int i = 0; i < frames; ++i) {
        f.push_back(frame_text(i));
        send_json_custom(f.back().c_str(), port, timeout_us);
    }
    // Each write accepts one waiting connection; that client starts with the frame it joined on.
    for (int k = 0; k < clients; ++k) {
        std::string expected = http_preamble + f[(size_t)k];
        for (int i = k + 1; i < frames; ++i) expected += ", \n" + f[(size_t)i];
        EXPECT_EQ(c[k].read(expected.size()), expected) << "client " << k;
    }
}

// leaving is accepted on frame 0 and staying on frame 1, which is why the expected stream begins
// with frame 1. After leaving closes, the sender must log exactly one kill while staying still
// receives frames 2 to 11.
TEST_F(JsonSender, ClosedClientIsDroppedOthersContinue)
{
    start();
    client leaving, staying;
    ASSERT_TRUE(leaving.connect_to(port));
    ASSERT_TRUE(staying.connect_to(port));
    testing::internal::CaptureStderr();
    std::string expected = http_preamble;
    for (int i = 0; i < 2; ++i) {
        std::string f = frame_text(i);
        send_json_custom(f.c_str(), port, timeout_us);
        if (i == 1) expected += f;
    }
    leaving.close_now();
    for (int i = 2; i < 12; ++i) {
        std::string f = frame_text(i);
        send_json_custom(f.c_str(), port, timeout_us);
        expected += ", \n" + f;
    }
    // Stderr is captured only around the sends, so the log holds just the sender's messages.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(staying.read(expected.size()), expected);
    size_t kills = 0;
    for (size_t at = log.find("JSON_sender: kill client "); at != std::string::npos;
         at = log.find("JSON_sender: kill client ", at + 1))
        ++kills;
    EXPECT_EQ(kills, 1u) << log;
    EXPECT_NE(log.find("Close socket: out = "), std::string::npos);
}

// Runs once with timeout 0 and once with 20000, each time with a new sender on a fresh port. The
// client never reads, so 2000 frames of (1<<16)+10 bytes, about 131 MB, must fill the kernel
// buffers and get it killed.
TEST_F(JsonSender, ClientThatStopsReadingIsDropped)
{
    for (int timeout : {0, 20000}) {
        SCOPED_TRACE(testing::Message() << "timeout " << timeout);
        delete_json_sender();
        port = free_port();
        start(timeout);
        client stalled;
        ASSERT_TRUE(stalled.connect_to(port));
        std::string big(1 << 16, ' ');
        big = "{\"pad\":\"" + big + "\"}";
        testing::internal::CaptureStderr();
        // The kernel buffers only a few megabytes per connection, so the stream has to stall.
        for (int i = 0; i < 2000; ++i) send_json_custom(big.c_str(), port, timeout);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("JSON_sender: kill client "), std::string::npos);
        EXPECT_TRUE(stalled.closed_by_server());
    }
}

// json_sender_max_sockets - 1 clients are each accepted on their own write, then one more connects
// and is accepted on the next write. Stderr is captured and then thrown away, keeping the sender's
// messages out of the test output.
TEST_F(JsonSender, SocketLimitClosesClientsBeyondIt)
{
    start();
    std::vector<std::unique_ptr<client>> clients;
    std::string f = frame_text(0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < json_sender_max_sockets - 1; ++i) {
        clients.push_back(std::make_unique<client>());
        ASSERT_TRUE(clients.back()->connect_to(port));
        send_json_custom(f.c_str(), port, timeout_us);
    }
    client extra;
    ASSERT_TRUE(extra.connect_to(port));
    send_json_custom(f.c_str(), port, timeout_us);
    testing::internal::GetCapturedStderr();
    // The client beyond the limit still gets its first frame, then the connection is closed.
    EXPECT_EQ(extra.read(http_preamble.size() + f.size()), http_preamble + f);
    EXPECT_TRUE(extra.closed_by_server());
    // The watched clients keep receiving: the first one has had every frame.
    std::string expected = http_preamble + f;
    for (int i = 1; i < json_sender_max_sockets; ++i) expected += ", \n" + f;
    EXPECT_EQ(clients.front()->read(expected.size()), expected);
}

// A first call with port 0 opens no listener, and a later nonzero port is ignored until
// delete_json_sender; only then does a new call listen. The probes send no request because only
// the listen state matters.
TEST_F(JsonSender, PortZeroOpensNothingAndLaterPortsAreIgnored)
{
    send_json_custom("{}", 0, timeout_us);
    send_json_custom("{}", port, timeout_us);
    client refused;
    EXPECT_FALSE(refused.connect_to(port, false));
    delete_json_sender();
    send_json_custom("{}", port, timeout_us);
    client accepted;
    EXPECT_TRUE(accepted.connect_to(port, false));
}

// Four threads send 100 identical frames in all, so any interleaving of two calls would change the
// bytes. The threads are joined before the client reads, so every send must finish without the
// client draining the socket; the total is preamble + first + 100 × (", \n" + f).
TEST_F(JsonSender, ConcurrentCallersNeverInterleaveFrames)
{
    start();
    client c;
    ASSERT_TRUE(c.connect_to(port));
    std::string first = frame_text(0);
    send_json_custom(first.c_str(), port, timeout_us);
    constexpr int threads = 4, per_thread = 25;
    std::string f = frame_text(1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) send_json_custom(f.c_str(), port, timeout_us);
        });
    for (std::thread &t : pool) t.join();
    std::string expected = http_preamble + first;
    for (int i = 0; i < threads * per_thread; ++i) expected += ", \n" + f;
    std::string got = c.read(expected.size());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(is_json(got.substr(http_preamble.size() - 2) + "\n]"));
}
