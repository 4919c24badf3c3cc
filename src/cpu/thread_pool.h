// The library's own worker threads: one process-wide pool, created when a host first asks for more
// than one thread and kept for the life of the process, that shares the parts of one operation among
// the calling thread and its workers. With one thread (the default) everything runs on the caller.
#pragma once
#include "quillon.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <type_traits>

// Threads an operation may use now (1 or more).
int cpu_thread_count();

// Runs part(i) for every i in [0, parts), spread over the pool; returns when all have run. Parts are
// claimed in turn by whichever thread is free, so a part must not depend on which thread runs it or
// on the other parts. Runs everything on the caller with one thread, inside a part (no nesting),
// or while another host thread holds the pool.
void parallel_parts(int parts, void (*part)(void *context, int i), void *context);

template <class F> void parallel_parts(int parts, F &&f)
{
    if (parts <= 1 || cpu_thread_count() <= 1) {
        for (int i = 0; i < parts; ++i) f(i);
        return;
    }
    parallel_parts(
        parts, [](void *c, int i) { (*static_cast<std::remove_reference_t<F> *>(c))(i); }, (void *)&f);
}

// How many parts an operation of `work` units should be cut into: 1 below the amount that pays for
// the hand-over (`least` units per thread), otherwise one per thread.
int parts_for(double work, double least);
// Scales every operation's `least` (1 at start); 0 splits even the smallest operations, which lets
// tests reach every split on small shapes. Returns the previous scale.
double set_parallel_least_work_scale(double scale);

// Runs f(begin, end) over contiguous ranges that cover [0, n), each but the last a multiple of
// `align`, shared among `parts` threads. Each thread claims its next range when it comes free, a
// share of what is left (large ranges first, then smaller ones down to a 32nd of a thread's share):
// a thread slowed for a while (a busy machine, a cold cache) or a late start then leaves the others
// at most one small range to wait for at the end.
template <class F> void parallel_ranges(size_t n, int parts, size_t align, F &&f)
{
    if (parts <= 1 || n <= align) {
        if (n) f((size_t)0, n);
        return;
    }
    const auto whole = [align](size_t v) { return (v + align - 1) / align * align; };
    const size_t least = whole(std::max<size_t>(1, n / ((size_t)parts * 32)));
    std::atomic<size_t> next{0};
    parallel_parts(parts, [&](int) {
        size_t begin = next.load(std::memory_order_relaxed), end;
        for (;;) {
            do {
                if (begin >= n) return;
                end = std::min(n, begin + std::max(least, whole((n - begin) / (2 * (size_t)parts))));
            } while (!next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
            f(begin, end);
            begin = next.load(std::memory_order_relaxed);
        }
    });
}

// Values per thread below which an elementwise or per-channel pass stays on one thread: a hand-over
// costs about a microsecond while the workers spin between the jobs of a pass and some tens on a
// busy machine (bench_thread_pool), while passes of 32 to 64 K values (the routes and sums of a
// detector) took 40 to 90 µs on one thread during which the other waited.
constexpr double least_values_per_thread = 16384;

// Elementwise work over n values: split among the threads when n is large enough to pay.
template <class F> void parallel_elements(size_t n, F &&f)
{
    parallel_ranges(n, parts_for((double)n, least_values_per_thread), 64, f);
}

// Per-channel work (sums, normalisation) over `channels` channels of `per_channel` values each:
// f(c) for every channel, channels shared out among the threads when there is enough to pay.
template <class F> void parallel_channels(int channels, double per_channel, F &&f)
{
    parallel_ranges((size_t)(channels > 0 ? channels : 0), parts_for(channels * per_channel, least_values_per_thread), 1,
                    [&](size_t begin, size_t end) {
                        for (size_t c = begin; c < end; ++c) f((int)c);
                    });
}
