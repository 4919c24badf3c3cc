// Utilities: byte-size formatting, line reading, label paths, rankings, random ranges, fatal exits.
#include "base/utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <climits>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// Death tests make the allocators fail on purpose; sanitizer builds must report that as a null result.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

FILE *file_with(const std::string &text)
{
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

std::vector<std::string> all_lines(const std::string &text)
{
    FILE *f = file_with(text);
    std::vector<std::string> lines;
    while (char *line = fgetl(f)) {
        lines.emplace_back(line);
        free(line);
    }
    fclose(f);
    return lines;
}

}  // namespace

// Below 1024 the count stays in whole bytes; 1536 / 1024 gives 1.5 KiB. GiB is the largest unit,
// so 2^64 - 1 bytes divided by 2^30 gives about 2^34 = 17179869184.0 GiB.
TEST(Utils, FormatByteSize)
{
    EXPECT_STREQ(format_byte_size(0), "0 bytes");
    EXPECT_STREQ(format_byte_size(1023), "1023 bytes");
    EXPECT_STREQ(format_byte_size(1024), "1.0 KiB");
    EXPECT_STREQ(format_byte_size(1536), "1.5 KiB");
    EXPECT_STREQ(format_byte_size(1048576), "1.0 MiB");
    EXPECT_STREQ(format_byte_size(1073741824), "1.0 GiB");
    // A negative count is read as unsigned: 2^64 - 1 bytes.
    EXPECT_STREQ(format_byte_size(-1), "17179869184.0 GiB");
}

TEST(UtilsDeath, FatalErrorPrintsLocationAndErrno)
{
    // EXPECT_EXIT runs the block in a child process. The pattern requires the location line first,
    // then the message joined to the errno text, here that of ENOENT.
    EXPECT_EXIT(
        {
            errno = ENOENT;
            fatal_error("Thread creation failed", "src/utils.cpp", "make_it", 42);
        },
        testing::ExitedWithCode(1),
        "Quillon error location: src/utils.cpp, make_it, line #42\nThread creation failed: No such file or directory");
}

TEST(UtilsDeath, LocationMacroGivesProjectPath)
{
    // The path is kept from the last directory named exactly "src" onward. A path with no such
    // directory comes back whole, since "mysrc" does not match.
    EXPECT_STREQ(project_source_path("/home/x/src/proj/src/parser.cpp"), "src/parser.cpp");
    EXPECT_STREQ(project_source_path("src/utils.cpp"), "src/utils.cpp");
    EXPECT_STREQ(project_source_path("/a/mysrc/b.cpp"), "/a/mysrc/b.cpp");
    // quillon_error supplies the caller's function and line, so inside a gtest body the function
    // is TestBody and the line can be any number.
    EXPECT_EXIT(quillon_error("Cuda malloc failed"), testing::ExitedWithCode(1),
                "Quillon error location: .*, TestBody, line #[0-9]+\nCuda malloc failed: ");
}

TEST(UtilsDeath, FatalOpenError)
{
    // The anchors match the whole of stderr, so the open error prints only this line, with no
    // location line.
    EXPECT_EXIT(fatal_open_error("no/such/file.cfg"), testing::ExitedWithCode(1), "^Couldn't open file: no/such/file.cfg\n$");
}

TEST(UtilsDeath, AllocationFailuresExitWithTheirMessages)
{
    // 2^62 bytes is 2^32 GiB, which prints as 4294967296.0 GiB. huge / 4 elements of 4 bytes give
    // xcalloc the same total. Each failure prints the size, then the location, then the
    // allocator's own reason.
    const size_t huge = (size_t)1 << 62;
    EXPECT_EXIT(xmalloc(huge), testing::ExitedWithCode(1),
                "Failed to malloc 4294967296.0 GiB\nQuillon error location: .*, TestBody, line #[0-9]+\n"
                "Malloc error - possibly out of CPU RAM: ");
    EXPECT_EXIT(xcalloc(huge / 4, 4), testing::ExitedWithCode(1),
                "Failed to calloc 4294967296.0 GiB\nQuillon error location: .*, TestBody, line #[0-9]+\n"
                "Calloc error - possibly out of CPU RAM: ");
    // A null block still reports through the realloc message.
    EXPECT_EXIT(xrealloc(nullptr, huge), testing::ExitedWithCode(1),
                "Failed to realloc 4294967296.0 GiB\nQuillon error location: .*, TestBody, line #[0-9]+\n"
                "Realloc error - possibly out of CPU RAM: ");
}

namespace {

// A distinct type means thrown_message catches only what the handler raised.
struct host_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turning the message into an exception returns control to the test instead of ending the process.
void throwing_handler(const char *message) { throw host_error(message); }

// Uninstalls the host handler whatever way the test leaves.
struct HandlerScope {
    explicit HandlerScope(void (*handler)(const char *)) { set_fatal_error_handler(handler); }
    // Resetting to null restores the default exit, so a later fatal call does not throw where
    // nothing catches.
    ~HandlerScope() { set_fatal_error_handler(nullptr); }
};

// Runs the fatal call with the throwing handler installed and both output streams captured.
// Returns the handler's text, or "(nothing thrown)" if the call came back. The captured output is
// read and dropped.
std::string thrown_message(const std::function<void()> &fatal)
{
    HandlerScope scope(throwing_handler);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::string message = "(nothing thrown)";
    try {
        fatal();
    } catch (const host_error &e) {
        message = e.what();
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return message;
}

// These are globals because, once longjmp leaves the handler's frame, nothing else can carry the
// jump point in or the message out.
std::jmp_buf host_jump;
std::string jumped_message;
void jumping_handler(const char *message)
{
    jumped_message = message;
    // Jumps back to the setjmp in HandlerMayLongjmp, so the fatal call neither returns normally
    // nor exits.
    std::longjmp(host_jump, 1);
}

// Prints and returns, which leaves the library to end the process after the handler.
void returning_handler(const char *message) { fprintf(stderr, "host saw: %s\n", message); }

}  // namespace

TEST(FatalErrorHook, HandlerGetsTheFullMessageAndMayThrow)
{
    // With a handler installed, the location follows the text in parentheses instead of the
    // separate location line printed on the default path.
    EXPECT_EQ(thrown_message([] { fatal_error("Thread creation failed", "src/data.cpp", "load_threads", 7); }),
              "Thread creation failed (src/data.cpp, load_threads, line #7)");
    EXPECT_EQ(thrown_message([] { fatal_open_error("missing.cfg"); }), "Couldn't open file: missing.cfg\n");
    // The handler gets the printf-style result. The allocation check below compares only the start
    // of the message, via rfind at position 0, because the size and location after it vary.
    EXPECT_EQ(thrown_message([] { fatal_message(stdout, 0, "bad %s = %d\n", "size", 0); }), "bad size = 0\n");
    // A failed allocation reaches the host too.
    EXPECT_EQ(thrown_message([] { xmalloc((size_t)1 << 62); }).rfind("Malloc error - possibly out of CPU RAM (", 0),
              0u);
}

TEST(FatalErrorHook, HandlerMayLongjmp)
{
    // The handler is set and cleared by hand rather than with HandlerScope. It is cleared after
    // the jump lands and before any expectation runs.
    set_fatal_error_handler(jumping_handler);
    testing::internal::CaptureStderr();
    // volatile keeps the flag's value defined across longjmp; a non-volatile local changed after
    // setjmp is indeterminate when setjmp returns again.
    volatile bool came_back = false;
    // setjmp returns 0 the first time, so the fatal call runs. The handler's longjmp makes it
    // return 1, which takes the else branch.
    if (setjmp(host_jump) == 0) fatal_open_error("nowhere.weights");
    else came_back = true;
    set_fatal_error_handler(nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(came_back);
    EXPECT_EQ(jumped_message, "Couldn't open file: nowhere.weights\n");
}

// The second argument 0 is the status of the default path, as the second child shows by exiting
// with 0 once the handler is cleared. In the first child, the handler stays installed and the
// status becomes 1.
TEST(FatalErrorHookDeath, ReturningHandlerStillEndsTheProcessWithStatusOne)
{
    // Even where the default would end with status 0, a handler that came back means failure.
    EXPECT_EXIT(
        {
            set_fatal_error_handler(returning_handler);
            fatal_message(stdout, 0, "config refused\n");
        },
        testing::ExitedWithCode(1), "host saw: config refused");
    EXPECT_EXIT(
        {
            set_fatal_error_handler(returning_handler);
            set_fatal_error_handler(nullptr);
            fatal_message(stdout, 0, "config refused\n");
        },
        testing::ExitedWithCode(0), "");
}

// The waiter blocks forever. The child passes only if the exit from the failing thread ends the
// whole process with status 1. alarm(20) kills a hung child. The statics let capture-free lambdas
// reach the mutex and condition variable.
TEST(FatalErrorHookDeath, ExitFromAnyThreadEndsWhileOthersWait)
{
    // Another thread blocked on a static condition variable must not keep the exit from finishing.
    EXPECT_EXIT(
        {
            alarm(20);
            static std::mutex m;
            static std::condition_variable cv;
            std::thread waiter([] {
                std::unique_lock<std::mutex> lock(m);
                // The predicate is never true, so wakeups go back to waiting.
                cv.wait(lock, [] { return false; });
            });
            std::thread failing([] { fatal_error("Thread creation failed", "src/data.cpp", "load_threads", 1); });
            failing.join();
            waiter.join();
        },
        testing::ExitedWithCode(1), "Thread creation failed");
}

// A pipe whose write end stays open gives stdin no data and no end of file, so a read would block
// until the alarm. Status 3 shows wait_for_key returned; status 2 marks a failed setup.
TEST(UtilsDeath, KeyWaitsOnlyAtATerminal)
{
    // Standard input is an open pipe with nothing in it, as in a service or a CI job.
    EXPECT_EXIT(
        {
            alarm(20);
            int fds[2];
            if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) exit(2);
            wait_for_key();
            exit(3);
        },
        testing::ExitedWithCode(3), "");
}

TEST(Utils, AllocatorsReturnUsableZeroedBlocks)
{
    // All 16 ints must be zero. The block then grows to 1024 ints, and writing the last one shows
    // the new size is usable.
    int *a = (int *)xcalloc(16, sizeof(int));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a[i], 0);
    a = (int *)xrealloc(a, 1024 * sizeof(int));
    a[1023] = 7;
    free(a);
}

TEST(Utils, FgetlLines)
{
    // A final line without a newline still counts. "\r\n" loses both characters. An empty file
    // gives no lines, "\n\n" gives two empty lines, and a lone "\r" inside a line is kept.
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"last line without feed", {"last line without feed"}},
        {"crlf\r\nnext\r\n", {"crlf", "next"}},
        {"\n\n", {"", ""}},
        {"\r\n", {""}},
        {"x\ry\n", {"x\ry"}},
    };
    for (const Case &c : cases) EXPECT_EQ(all_lines(c.text), c.lines) << c.text;
}

TEST(Utils, FgetlLongLines)
{
    // Lengths around 512 and 1024 and far beyond must come back whole. The middle 'm' catches
    // pieces joined out of order or dropped. The three copies end in "\n", "\r\n" and nothing.
    for (size_t len : {511u, 512u, 1023u, 2000u, 100000u}) {
        std::string line(len, 'q');
        line[len / 2] = 'm';
        EXPECT_EQ(all_lines(line + "\n" + line + "\r\n" + line), (std::vector<std::string>{line, line, line})) << len;
    }
}

TEST(Utils, CopyStringAndTrim)
{
    // Null gives null; otherwise the copy is a heap block the caller frees.
    EXPECT_EQ(copy_string(nullptr), nullptr);
    char *c = copy_string("abc");
    EXPECT_STREQ(c, "abc");
    free(c);

    struct {
        const char *in, *out;
    } cases[] = {{"  a b \t", "a b"}, {"\t\t", ""}, {"", ""}, {"x", "x"}, {" \nx\r ", "\nx\r"}};
    for (auto &t : cases) {
        std::string s = t.in;
        trim(s.data());
        EXPECT_STREQ(s.c_str(), t.out) << t.in;
    }
    // Texts beyond the historical 8 KiB bound are trimmed like any other.
    std::string big = "   " + std::string(20000, 'z') + "\t ";
    trim(big.data());
    EXPECT_EQ(strlen(big.c_str()), 20000u);
}

TEST(Utils, FindReplace)
{
    // Only the first match is replaced ("abab" with "b" gives "aXab"). No match, or an empty
    // pattern, copies the text. The replacement may be empty or longer than the pattern.
    struct {
        const char *text, *pattern, *replacement, *out;
    } cases[] = {
        {"abab", "b", "X", "aXab"},   {"abab", "z", "X", "abab"},       {"abab", "", "X", "abab"},
        {"abab", "ab", "", "ab"},     {"a.jpg", ".jpg", ".txt", "a.txt"}, {"xy", "y", "LONGER", "xLONGER"},
    };
    for (auto &t : cases) {
        char out[64];
        find_replace(t.text, t.pattern, t.replacement, out);
        EXPECT_STREQ(out, t.out);
        // The output may be the text itself.
        char same[64];
        strcpy(same, t.text);
        // The same buffer as text and output gives the same result as separate buffers.
        find_replace(same, t.pattern, t.replacement, same);
        EXPECT_STREQ(same, t.out);
    }
    std::string big(10000, 'a');
    big += "b";
    // Sized for 10000 'a', "XY" and the terminator, with no smaller limit involved.
    std::string out(big.size() + 2, '\0');
    find_replace(big.c_str(), "b", "XY", out.data());
    EXPECT_EQ(std::string(out.c_str()), std::string(10000, 'a') + "XY");
}

TEST(Utils, FindReplaceBoundedRefusesWhatDoesNotFit)
{
    char out[8];
    // The size includes the terminator. "a1234c" needs 7 of the 8 bytes and returns 1. "a123456c"
    // needs 9 and returns 0, and the check after the 'q' fill shows out is left empty. With no
    // match, 8 characters need 9 bytes and are refused, while 7 fit.
    EXPECT_EQ(find_replace_bounded("abc", "b", "1234", out, sizeof out), 1);
    EXPECT_STREQ(out, "a1234c");
    memset(out, 'q', sizeof out);
    EXPECT_EQ(find_replace_bounded("abc", "b", "123456", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(find_replace_bounded("abcdefgh", "z", "", out, sizeof out), 0);
    EXPECT_EQ(find_replace_bounded("abcdefg", "z", "", out, sizeof out), 1);
    EXPECT_STREQ(out, "abcdefg");
}

TEST(Utils, PathBaseName)
{
    struct {
        const char *in, *out;
    } cases[] = {{"cfg/net.tiny.cfg", "net"}, {"net.cfg", "net"}, {"a/b\\c.d", "c"}, {"a\\b/c", "c"}, {"dir/", ""}};
    for (auto &t : cases) {
        char *name = path_base_name(t.in);
        EXPECT_STREQ(name, t.out) << t.in;
        free(name);
    }
}

TEST(Utils, ImagePathToLabelPath)
{
    // JPEGImages and images become labels under either separator. Surrounding whitespace is
    // trimmed, and a listed extension in either case becomes ".txt". When no name is inferred, as
    // for "x.gif" and "a.jpg.jpg", the input is copied unchanged and a message goes to stderr.
    // ".png" converts but warns.
    struct {
        const char *in, *out;
        const char *message;
    } cases[] = {
        {"data/obj/JPEGImages/x.jpg", "data/obj/labels/x.txt", ""},
        {"a/images/train2017/b.png", "a/labels/train2017/b.txt", ""},
        {"a/images/val2014/b.JPEG", "a/labels/val2014/b.txt", ""},
        {"c:\\d\\images\\val2017\\e.bmp", "c:\\d\\labels\\val2017\\e.txt", ""},
        {"c:\\d\\JPEGImages\\e.tiff", "c:\\d\\labels\\e.txt", ""},
        {"  p/q.jpeg\t", "p/q.txt", ""},
        {"x.gif", "x.gif", "Failed to infer label file name (check image extension is supported): x.gif \n"},
        {"a.jpg.jpg", "a.jpg.jpg", "Failed to infer label file name (check image extension is supported): a.jpg.jpg \n"},
        {"a.JPG", "a.txt", ""},
        {".png", ".txt", "Label file name is too short: .txt \n"},
    };
    for (auto &t : cases) {
        char out[256];
        testing::internal::CaptureStderr();
        // Capturing stderr around the one call checks each case's message, or its absence,
        // exactly.
        image_path_to_label_path(t.in, out);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(out, t.out) << t.in;
        EXPECT_EQ(err, t.message) << t.in;
    }
}

TEST(Utils, ReadMap)
{
    char path[] = "/tmp/quillon_map_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    // One integer per line, with "\n", "\r\n" and no final newline. read_map returns them in order
    // in a heap array.
    fputs("3\n-1\r\n42", f);
    fclose(f);
    int *map = read_map(path);
    EXPECT_EQ(map[0], 3);
    EXPECT_EQ(map[1], -1);
    EXPECT_EQ(map[2], 42);
    free(map);
    remove(path);
    // Once the file is removed, reading must end through the open-error path. Only the prefix is
    // matched because the suffix is random.
    EXPECT_EXIT(read_map(path), testing::ExitedWithCode(1), "Couldn't open file: /tmp/quillon_map_");
}

TEST(Utils, TopK)
{
    // Values rank largest first, and of the two 3s the lower index 1 comes first. Asking 6 of 4
    // fills the extra slots with -1, and zero values give only -1.
    float v[] = {1, 3, 3, 2};
    int idx[6];
    top_k(v, 4, 3, idx);
    EXPECT_EQ(std::vector<int>(idx, idx + 3), (std::vector<int>{1, 2, 3}));
    top_k(v, 4, 6, idx);
    EXPECT_EQ(std::vector<int>(idx, idx + 6), (std::vector<int>{1, 2, 3, 0, -1, -1}));
    top_k(v, 0, 2, idx);
    EXPECT_EQ(std::vector<int>(idx, idx + 2), (std::vector<int>{-1, -1}));
}

// Displaced indexes move down the ranking without reordering among equals, so with ties only the
// values (not the index order) are fixed: the k largest values, in non-increasing order.
TEST(Utils, TopKHoldsTheLargestValuesOnRandomData)
{
    // The fixed seed keeps trials repeatable, and values 0 to 9 over 37 slots force ties. The 5
    // indexes must be distinct and match the first 5 of a descending sort.
    srand(7);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<float> v(37);
        for (float &x : v) x = (float)(rand() % 10);
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        int idx[5];
        top_k(v.data(), (int)v.size(), 5, idx);
        std::set<int> distinct(idx, idx + 5);
        EXPECT_EQ(distinct.size(), 5u);
        for (int j = 0; j < 5; ++j) EXPECT_EQ(v[idx[j]], sorted[j]);
    }
}

TEST(Utils, ArrayStatistics)
{
    // The first of equal maxima wins, giving 1 rather than 2, and a count of zero or below gives
    // -1. For 1..7, the mean 4 and squared deviations summing to 28, divided by 7, give variance
    // 4, so the divisor is n.
    const float a[] = {2, 5, 5};
    EXPECT_EQ(array_max_index(a, 3), 1);
    EXPECT_EQ(array_max_index(a, 0), -1);
    EXPECT_EQ(array_max_index(a, -2), -1);
    const float b[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_FLOAT_EQ(array_sum(b, 7), 28);
    EXPECT_FLOAT_EQ(array_variance(b, 7), 4);
    EXPECT_FLOAT_EQ(array_magnitude(b, 2), sqrtf(5));
    float c[] = {1, 3};
    // {1, 3} has mean 2 and standard deviation 1, giving -1 and 1.
    array_normalize(c, 2);
    EXPECT_FLOAT_EQ(c[0], -1);
    EXPECT_FLOAT_EQ(c[1], 1);
    float x[] = {3, 6}, y[] = {0, 3}, z[] = {0, 0}, out[2] = {9, 9};
    float *three[] = {x, y, z};
    // Element by element into out, overwriting the 9s: (3+0+0)/3 = 1 and (6+3+0)/3 = 3.
    average_three_arrays(three, 2, out);
    EXPECT_FLOAT_EQ(out[0], 1);
    EXPECT_FLOAT_EQ(out[1], 3);
}

TEST(Utils, FreePtrs)
{
    // free_ptrs receives an array of 3 heap blocks, and the test passes if the call completes.
    void **p = (void **)xcalloc(3, sizeof(void *));
    for (int i = 0; i < 3; ++i) p[i] = xmalloc(10);
    free_ptrs(p, 3);
}

TEST(Utils, RandomIntRangeCoversBothEnds)
{
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        // The bounds are given high first, yet results stay in [3, 5] and reach both ends. The
        // full int range is only called, with its result unused.
        int r = random_int_range(5, 3);
        ASSERT_GE(r, 3);
        ASSERT_LE(r, 5);
        seen.insert(r);
    }
    EXPECT_EQ(seen, (std::set<int>{3, 4, 5}));
    EXPECT_EQ(random_int_range(7, 7), 7);
    for (int i = 0; i < 100; ++i) {
        int r = random_int_range(INT_MIN, INT_MAX);
        (void)r;
        int s = random_int_range(-3, -1);
        ASSERT_GE(s, -3);
        ASSERT_LE(s, -1);
    }
}

TEST(Utils, RandomFloatRanges)
{
    // The seed makes the run repeatable. These calls also take their bounds high first.
    srand(123);
    float lo = 1e9f, hi = -1e9f;
    for (int i = 0; i < 20000; ++i) {
        float r = random_uniform(4, -2);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
        float u = random_unit_float();
        ASSERT_GE(u, 0.0f);
        ASSERT_LE(u, 1.0f);
        float s = random_uniform_strong(3, 1);
        ASSERT_GE(s, 1.0f);
        ASSERT_LE(s, 3.0f);
        float k = random_scale(2);
        ASSERT_GE(k, 0.5f);
        ASSERT_LE(k, 2.0f);
    }
    // The 15-bit formula may pass max by up to 0.006 % of the range.
    EXPECT_GE(lo, -2.0f);
    // For the range of 6, 0.006% is 0.00036, which the allowance 6 * 0.00007 = 0.00042 covers. The
    // next two checks show both ends were nearly reached.
    EXPECT_LE(hi, 4.0f + 6 * 0.00007f);
    EXPECT_LT(lo, -1.9f);
    EXPECT_GT(hi, 3.9f);
}

TEST(Utils, RandomScaleGivesBothSides)
{
    int below = 0, above = 0;
    // More than 100 of 1000 draws on each side of 1 shows the scale both shrinks and grows.
    for (int i = 0; i < 1000; ++i) (random_scale(3) >= 1 ? above : below)++;
    EXPECT_GT(below, 100);
    EXPECT_GT(above, 100);
}

TEST(Utils, TimePointIsMonotonicMicroseconds)
{
    // Back-to-back calls must not go backwards, and the first must be positive.
    double a = get_time_point();
    double b = get_time_point();
    EXPECT_GE(b, a);
    EXPECT_GT(a, 0);
}
