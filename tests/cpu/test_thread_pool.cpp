// The worker pool and the CPU thread count: every part runs once whatever the count, nested and
// concurrent use falls back to the caller, and a detector's forward pass and training step give the
// same bits with 1, 2 and 3 threads on every CPU path.
#include "cpu/thread_pool.h"

#include "cpu/gemm.h"
#include "device_test_support.h"
#include "layer_test_support.h"
#include "train/matrix.h"
#include "core/network.h"
#include "core/parser.h"
#include "base/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Puts back the thread count and the split thresholds a test changed.
struct thread_setting {
    // The count is read when the guard is built, so the destructor restores whatever was in effect
    // before the test; the work scale is not saved but reset to 1, the setting the determinism
    // tests use for their reference run.
    int saved = get_cpu_threads();
    ~thread_setting()
    {
        set_cpu_threads(saved);
        set_parallel_least_work_scale(1);
    }
};

TEST(ThreadPool, EveryPartRunsExactlyOnce)
{
    thread_setting keep;
    // Part counts run from 0, which only checks that the call returns, through counts below, equal
    // to and far above the thread count, so parts that cannot be spread evenly are covered too.
    for (int threads : {1, 2, 3, 5})
        for (int parts : {0, 1, 2, 3, 7, 64, 1000}) {
            set_cpu_threads(threads);
            // Each part gets its own atomic counter, value-initialised to 0, because parts may run
            // on different threads; a count of 2 means a part ran twice, 0 that it was skipped.
            std::vector<std::atomic<int>> hits(parts);
            parallel_parts(parts, [&](int i) { hits[i].fetch_add(1); });
            for (int i = 0; i < parts; ++i)
                ASSERT_EQ(hits[i].load(), 1) << threads << " threads, part " << i << " of " << parts;
        }
}

TEST(ThreadPool, NestedPartsRunOnTheThreadOfTheirOuterPart)
{
    thread_setting keep;
    set_cpu_threads(3);
    std::vector<std::atomic<int>> hits(6 * 5);
    std::atomic<int> strays{0};
    // Six outer parts spread over three threads, each recording its own thread id; any inner part
    // that runs on a different thread counts as a stray, so nested calls must stay on their
    // caller.
    parallel_parts(6, [&](int i) {
        const std::thread::id outer = std::this_thread::get_id();
        parallel_parts(5, [&](int j) {
            if (std::this_thread::get_id() != outer) strays.fetch_add(1);
            // Index i * 5 + j gives each of the 30 outer and inner pairs its own counter, so an
            // inner part lost or repeated in a single outer part also shows.
            hits[i * 5 + j].fetch_add(1);
        });
    });
    EXPECT_EQ(strays.load(), 0);
    for (auto &h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(ThreadPool, RangesCoverEachElementOnceOnAlignedBoundaries)
{
    thread_setting keep;
    set_cpu_threads(3);
    // Cases cover an empty range, fewer elements than the alignment (1 with 64), alignment 1,
    // lengths that are not multiples of the alignment (100 with 32, 4097 with 12) and a length
    // equal to it, where only the range starting at 0 can hold elements.
    const struct {
        size_t n;
        int parts;
        size_t align;
    } cases[] = {{0, 3, 1}, {1, 3, 64}, {5, 3, 1}, {100, 3, 32}, {1000, 2, 64}, {4097, 7, 12}, {64, 3, 64}};
    for (const auto &c : cases) {
        std::vector<std::atomic<int>> hits(c.n);
        std::atomic<int> misaligned{0};
        parallel_ranges(c.n, c.parts, c.align, [&](size_t begin, size_t end) {
            // Only the start of each range must sit on a multiple of align; the last range ends at
            // n itself, which for 4097 with align 12 is not a multiple of 12.
            if (begin % c.align) misaligned.fetch_add(1);
            for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
        });
        EXPECT_EQ(misaligned.load(), 0) << c.n;
        for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n " << c.n << " element " << i;
    }
}

TEST(ThreadPool, HostThreadsSharingThePoolEachGetAllTheirParts)
{
    thread_setting keep;
    set_cpu_threads(3);
    std::atomic<int> wrong{0};
    // Each host runs 300 rounds of 17 parts and counts wrong tallies in a shared atomic, checked
    // once after all hosts have finished.
    auto host = [&] {
        for (int round = 0; round < 300; ++round) {
            std::vector<std::atomic<int>> hits(17);
            parallel_parts(17, [&](int i) { hits[i].fetch_add(1); });
            for (auto &h : hits)
                if (h.load() != 1) wrong.fetch_add(1);
        }
    };
    std::thread a(host), b(host);
    // The test thread acts as the third host, so three callers use the pool at the same time.
    host();
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A forked child has no workers: it runs on one thread, and can start its own pool.
TEST(ThreadPool, ForkedChildStartsOnOneThread)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the race detector cannot follow threads started after a multi-threaded fork";
#endif
    thread_setting keep;
    set_cpu_threads(2);
    // The parent runs parts on two threads before forking, so the fork happens in a process that
    // has already used its workers.
    parallel_parts(4, [](int) {});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> sum{0};
        // The child reports through its exit code, 2 if it did not start on one thread and 3 if a
        // later check fails; _exit skips the static destructors and atexit handlers copied from
        // the parent.
        if (get_cpu_threads() != 1) _exit(2);
        parallel_parts(5, [&](int i) { sum += i; });
        set_cpu_threads(2);
        parallel_parts(5, [&](int i) { sum += i; });
        // Parts 0 to 4 sum to 10 per call, so 20 shows that both the one-thread call and the call
        // after restarting at two threads ran every part.
        _exit(sum == 20 && get_cpu_threads() == 2 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadPool, CountFollowsTheRequestAndTheAffinity)
{
    thread_setting keep;
    cpu_set_t set;
    // A request of 0 must resolve to the number of CPUs in this process's affinity mask, read here
    // with sched_getaffinity.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    set_cpu_threads(0);
    EXPECT_EQ(get_cpu_threads(), CPU_COUNT(&set));
    const struct {
        int asked, expected;
    } cases[] = {{1, 1}, {4, 4}, {-3, 1}, {2, 2}};
    for (const auto &c : cases) {
        set_cpu_threads(c.asked);
        EXPECT_EQ(get_cpu_threads(), c.expected) << c.asked;
        EXPECT_EQ(cpu_thread_count(), c.expected);
    }
}

// Everything one pass leaves behind that a later pass or the caller reads: every layer's output,
// gradient and parameters with their updates and statistics.
std::vector<float> network_state_values(const network &net)
{
    std::vector<float> all;
    auto add = [&](const float *p, size_t n) {
        // Null arrays are skipped, so a layer without some buffer adds nothing for it.
        if (p) all.insert(all.end(), p, p + n);
    };
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        // Output and delta each hold outputs values for every image in the batch.
        const size_t values = (size_t)l.outputs * l.batch;
        add(l.output, values);
        add(l.delta, values);
        // Only convolutional layers add their parameters, updates and normalisation statistics;
        // other layers contribute output and delta alone.
        if (l.type != CONVOLUTIONAL) continue;
        add(l.weights, l.nweights);
        add(l.weight_updates, l.nweights);
        add(l.biases, l.n);
        add(l.bias_updates, l.n);
        add(l.scales, l.n);
        add(l.scale_updates, l.n);
        add(l.rolling_mean, l.n);
        add(l.rolling_variance, l.n);
    }
    return all;
}

// Parameters from a seeded generator of our own: building a detection head reseeds the runtime's.
// Built for the CPU, whose thread pool is under test, even where a device is present.
network threads_detector(int batch)
{
    network net;
    stderr_of([&] { net = parse_network_cfg_on_cpu(QUILLON_TEST_DATA "/threads_detector.cfg", batch, 1); });
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        if (l.type != CONVOLUTIONAL) continue;
        // Spread from the fan-in, the weights per filter (nweights / n in integer division): a 3 x
        // 3 x 16 filter has 144 weights and spread sqrt(2 / 144), about 0.118.
        const float spread = sqrtf(2.f / (l.nweights / l.n));
        // Seeds come from the layer index, i for the weights and 100 + i for four runs of n values
        // in [0, 1), so layers differ while every build is identical.
        const std::vector<float> weights = seeded_random_vector(l.nweights, i, -spread, spread),
                                 per_filter = seeded_random_vector(4 * l.n, 100 + i, 0, 1);
        std::copy(weights.begin(), weights.end(), l.weights);
        for (int f = 0; f < l.n; ++f) {
            // The four runs give biases in [-0.5, 0.5), scales in [0.5, 1.5), rolling means in
            // [-0.2, 0.2) and rolling variances in [0.5, 2), keeping the variances well away from
            // zero.
            l.biases[f] = per_filter[f] - .5f;
            if (!l.batch_normalize) continue;
            l.scales[f] = .5f + per_filter[l.n + f];
            l.rolling_mean[f] = .4f * per_filter[2 * l.n + f] - .2f;
            l.rolling_variance[f] = .5f + 1.5f * per_filter[3 * l.n + f];
        }
    }
    return net;
}

// The comparison is exact: a split that changed any summation order would show here.
void expect_same_bits(const std::vector<float> &a, const std::vector<float> &b, const char *what, int threads)
{
    ASSERT_EQ(a.size(), b.size());
    size_t first = a.size();
    // first stays at size until the first differing value, which also ends the loop; memcmp
    // compares bit patterns, so +0 and -0 count as different where == would not.
    for (size_t i = 0; i < a.size() && first == a.size(); ++i)
        if (memcmp(&a[i], &b[i], sizeof(float))) first = i;
    EXPECT_EQ(first, a.size()) << what << " with " << threads << " threads differs first at value " << first
                               << " of " << a.size() << ": " << a[first % a.size()] << " vs " << b[first % b.size()];
}

// 1 thread at the usual thresholds is the reference; 2 and 3 threads split even the smallest operation.
const GEMM_PATH cpu_paths[] = {GEMM_PATH_AUTO, GEMM_PATH_AVX2, GEMM_PATH_PLAIN};

TEST(ThreadCount, DetectorForwardIsTheSameForEveryCount)
{
    thread_setting keep;
    for (GEMM_PATH path : cpu_paths) {
        // Paths this CPU cannot run are skipped; the earlier selection is put back after each
        // path.
        if (!gemm_path_available(path)) continue;
        const GEMM_PATH previous = gemm_select_path(path);
        network net = threads_detector(2);
        const std::vector<float> input = seeded_random_vector((size_t)net.layers[0].inputs * net.batch, 3, 0, 1);
        std::vector<float> reference;
        for (int threads : {1, 2, 3}) {
            set_cpu_threads(threads);
            set_parallel_least_work_scale(threads == 1 ? 1 : 0);
            // Network and input are built once per path and reused; the one-thread run comes
            // first, so reference is set before 2 and 3 threads are compared against it.
            network_predict(net, (float *)input.data());
            const std::vector<float> values = network_state_values(net);
            if (threads == 1) reference = values;
            else expect_same_bits(reference, values, "forward", threads);
        }
        free_network(net);
        gemm_select_path(previous);
    }
}

TEST(ThreadCount, TrainingStepIsTheSameForEveryCount)
{
    thread_setting keep;
    for (GEMM_PATH path : {GEMM_PATH_AUTO, GEMM_PATH_PLAIN}) {
        const GEMM_PATH previous = gemm_select_path(path);
        std::vector<float> reference;
        float reference_cost = 0;
        for (int threads : {1, 2, 3}) {
            set_cpu_threads(threads);
            set_parallel_least_work_scale(threads == 1 ? 1 : 0);
            // A fresh network for each count, since train_network changes the parameters and every
            // count must start from the same seeded values.
            network net = threads_detector(0);
            const int batch = net.batch, side = net.w;
            data d = {};
            d.X = make_matrix(batch, side * side * 3);
            // Each image has room for four boxes of six values; five values of each of the first
            // two are written, the fifth being the class, 0 or 1.
            d.y = make_matrix(batch, 4 * 6);
            for (int b = 0; b < batch; ++b) {
                // Seed 10 + b gives each image its own pixels, the same for every thread count.
                const std::vector<float> pixels = seeded_random_vector((size_t)side * side * 3, 10 + b, 0, 1);
                std::copy(pixels.begin(), pixels.end(), d.X.vals[b]);
                // Two boxes per image, of both classes.
                const float boxes[2][5] = {{.3f, .4f, .25f, .3f, 0}, {.7f, .6f, .4f, .2f, 1}};
                for (int t = 0; t < 2; ++t) std::copy(boxes[t], boxes[t] + 5, d.y.vals[b] + t * 6);
            }
            float cost = 0;
            stderr_of([&] { cost = train_network(net, d); });
            const std::vector<float> values = network_state_values(net);
            if (threads == 1) {
                reference = values;
                reference_cost = cost;
            } else {
                expect_same_bits(reference, values, "training step", threads);
                // The cost is compared by its bits, just like the state.
                EXPECT_EQ(memcmp(&cost, &reference_cost, sizeof cost), 0) << cost << " vs " << reference_cost;
            }
            free_matrix(d.X);
            free_matrix(d.y);
            free_network(net);
        }
        gemm_select_path(previous);
    }
}

} // namespace
