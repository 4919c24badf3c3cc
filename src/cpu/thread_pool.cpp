// The process-wide worker pool behind set_cpu_threads: workers wait for a job, claim its parts one
// at a time with the caller, and report when they have none left. Waiting spins briefly (the next
// operation of a pass usually follows within microseconds), then sleeps.
#include "cpu/thread_pool.h"

#include "cpu/gemm.h"
#include "base/utils.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <linux/futex.h>
#include <immintrin.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// More threads than this is a mistake rather than a machine.
constexpr int most_threads = 1024;
// Pause instructions spent spinning before a wait sleeps: about 11 µs here, near what a sleep and
// wake through the kernel cost. Spinning 45 µs burnt a fifth more processor time in a training step
// on a busy machine, where a descheduled worker keeps the others spinning.
constexpr int spin_rounds = 1000;

struct job {
    void (*part)(void *, int) = nullptr;
    void *context = nullptr;
    int parts = 0;
    // Workers below this index take part; the others only report back, so that no worker still reads
    // a job when the next one is written.
    int helpers = 0;
};

struct pool {
    std::mutex use;      // held by the host thread running a job, and while workers are added
    std::vector<std::thread> workers;
    job current;
    std::atomic<int> generation{0};       // bumped once per job; workers wait for it to change
    std::atomic<int> next{0};             // the next unclaimed part
    std::atomic<int> busy{0};             // workers not yet finished with the job
    std::atomic<int> threads{1};  // the host's setting
};

pool *current_pool = nullptr;

// A child process has none of its parent's workers (and the parent's lock may have been held at
// the fork): it starts over with a pool of its own, on one thread until it asks for more.
void start_over_in_child()
{
    current_pool = new pool;
}

// Never destroyed: workers may still be waiting when the process exits.
pool &the_pool()
{
    static const bool once = [] {
        current_pool = new pool;
        pthread_atfork(nullptr, nullptr, start_over_in_child);
        return true;
    }();
    (void)once;
    return *current_pool;
}

thread_local bool inside_part = false;

// Sleeping and waking on a word go straight to the kernel: the standard library's waiting would
// leave template instances among the shared library's exported symbols.
void sleep_while(std::atomic<int> &word, int seen)
{
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_all(std::atomic<int> &word)
{
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Spins, then sleeps on word (whose change, with a wake, is what done waits for).
template <class Done> void wait_until(std::atomic<int> &word, Done done)
{
    for (int i = 0; i < spin_rounds; ++i) {
        if (done()) return;
        _mm_pause();
    }
    for (;;) {
        const int seen = word.load(std::memory_order_acquire);
        if (done()) return;
        sleep_while(word, seen);
    }
}

void run_parts(pool &p, const job &j)
{
    inside_part = true;
    for (int i; (i = p.next.fetch_add(1, std::memory_order_relaxed)) < j.parts;) j.part(j.context, i);
    inside_part = false;
}

// seen: the generation at the worker's start (no job runs then), so that it waits for the next one.
void worker_loop(pool &p, int index, int seen)
{
    gemm_pack_buffer();
    for (;;) {
        wait_until(p.generation, [&] { return p.generation.load(std::memory_order_acquire) != seen; });
        seen = p.generation.load(std::memory_order_acquire);
        const job j = p.current;
        if (index < j.helpers) run_parts(p, j);
        // The last one out wakes the caller, should it have gone to sleep.
        if (p.busy.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_all(p.busy);
    }
}

int available_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n ? (int)n : 1;
}

} // namespace

int cpu_thread_count()
{
    return the_pool().threads.load(std::memory_order_relaxed);
}

extern "C" QUILLON_API int get_cpu_threads(void)
{
    return cpu_thread_count();
}

extern "C" QUILLON_API void set_cpu_threads(int n)
{
    if (n == 0) n = available_cores();
    if (n < 1) n = 1;
    if (n > most_threads) n = most_threads;
    pool &p = the_pool();
    std::lock_guard<std::mutex> lock(p.use);
    while ((int)p.workers.size() < n - 1) {
        const int index = (int)p.workers.size();
        try {
            p.workers.emplace_back(worker_loop, std::ref(p), index, p.generation.load());
        } catch (const std::system_error &) {
            quillon_error("could not start a worker thread");
        }
        p.workers.back().detach();
    }
    p.threads.store(n, std::memory_order_relaxed);
}

double least_work_scale = 1;

int parts_for(double work, double least)
{
    const int threads = cpu_thread_count();
    least *= least_work_scale;
    // Inside a part everything runs on its thread: splitting further would only cost.
    if (threads <= 1 || inside_part || work < 2 * least) return 1;
    if (least <= 0) return threads;
    const double most = work / least;
    return most < threads ? (int)most : threads;
}

double set_parallel_least_work_scale(double scale)
{
    const double previous = least_work_scale;
    least_work_scale = scale;
    return previous;
}

void parallel_parts(int parts, void (*part)(void *, int), void *context)
{
    pool &p = the_pool();
    const int threads = p.threads.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(p.use, std::defer_lock);
    if (parts <= 1 || threads <= 1 || inside_part || !lock.try_lock()) {
        for (int i = 0; i < parts; ++i) part(context, i);
        return;
    }
    const int helpers = std::min(threads - 1, parts - 1);
    p.current = {part, context, parts, helpers};
    p.next.store(0, std::memory_order_relaxed);
    p.busy.store((int)p.workers.size(), std::memory_order_relaxed);
    p.generation.fetch_add(1, std::memory_order_acq_rel);
    wake_all(p.generation);
    run_parts(p, p.current);
    wait_until(p.busy, [&] { return p.busy.load(std::memory_order_acquire) == 0; });
}
