// Batches and the loader threads: releasing, joining and slicing batches, and a dispatcher per
// request over a process-wide pool of permanent workers that split each batch among themselves.
#include "train/data.h"

#include "base/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

static_assert(sizeof(matrix) == 16, "matrix layout");
static_assert(sizeof(data) == 64 && offsetof(data, X) == 8 && offsetof(data, shallow) == 40, "data layout");
static_assert(sizeof(load_args) == 240 && offsetof(load_args, jitter) == 148 && offsetof(load_args, d) == 200 &&
                  offsetof(load_args, type) == 224 && offsetof(load_args, class_tree) == 232,
              "load_args layout");

namespace {

// Pool state. loader_pool_mutex is held by a dispatcher for its whole request and by the
// teardown, so overlapping requests cannot share slots and the pool never vanishes under one.
std::mutex loader_pool_mutex;
pthread_t *loader_pool = nullptr;
std::atomic<int> *loader_slot_busy = nullptr;
load_args *loader_slots = nullptr;
int loader_pool_size = 0;
std::atomic<int> loader_stop{0};
std::mutex loader_slot_mutex;
// Never destroyed: a process that ends while workers still wait on them (an exit from any thread,
// a host that never stops the pool) would otherwise block in their destructors for ever.
std::condition_variable &loader_wake = *new std::condition_variable;  // a slot was filled or stop was requested
std::condition_variable &loader_done = *new std::condition_variable;  // a busy flag was cleared

} // namespace

extern "C" QUILLON_API void free_data(data d)
{
    if (!d.shallow) {
        free_matrix(d.X);
        free_matrix(d.y);
    } else {
        free(d.X.vals);
        free(d.y.vals);
    }
}

data concat_loaded_batches(data *records, int count)
{
    data out{};
    for (int i = 0; i < count; ++i) {
        data next{};
        next.w = records[i].w;
        next.h = records[i].h;
        next.X = concat_matrix(records[i].X, out.X);
        next.y = concat_matrix(records[i].y, out.y);
        next.shallow = 1;
        out.shallow = 1;
        free_data(out);
        out = next;
    }
    out.shallow = 0;
    for (int i = 0; i < count; ++i) {
        records[i].shallow = 1;
        free_data(records[i]);
    }
    return out;
}

data slice_data_rows(data d, int part, int total)
{
    data s{};
    s.w = d.w;
    s.h = d.h;
    s.shallow = 1;
    const int start = (int)((int64_t)part * d.X.rows / total), end = (int)((int64_t)(part + 1) * d.X.rows / total);
    const int rows = end - start;
    s.X.rows = s.y.rows = rows;
    s.X.cols = d.X.cols;
    s.y.cols = d.y.cols;
    s.X.vals = (float **)xcalloc(rows > 0 ? rows : 1, sizeof(float *));
    s.y.vals = (float **)xcalloc(rows > 0 ? rows : 1, sizeof(float *));
    for (int i = 0; i < rows; ++i) {
        s.X.vals[i] = d.X.vals[start + i];
        s.y.vals[i] = d.y.vals[start + i];
    }
    return s;
}

static void *run_thread_loop(void *ptr)
{
    const int i = *(int *)ptr;
    free(ptr);
    for (;;) {
        load_args *job;
        {
            std::unique_lock<std::mutex> lock(loader_slot_mutex);
            loader_wake.wait(lock, [i] { return loader_slot_busy[i].load() != 0 || loader_stop.load() != 0; });
            // A job handed over before the stop is still served, so its dispatcher never waits forever.
            if (loader_slot_busy[i].load() == 0) break;
            job = (load_args *)xmalloc(sizeof(load_args));
            *job = loader_slots[i];
        }
        load_thread(job);
        {
            std::lock_guard<std::mutex> lock(loader_slot_mutex);
            loader_slot_busy[i].exchange(0);
        }
        loader_done.notify_all();
    }
    return nullptr;
}

// Called with loader_pool_mutex held.
static void create_loader_pool(int threads)
{
    loader_pool = (pthread_t *)xcalloc(threads, sizeof(pthread_t));
    loader_slot_busy = new std::atomic<int>[threads];
    for (int i = 0; i < threads; ++i) loader_slot_busy[i].store(0);
    loader_slots = (load_args *)xcalloc(threads, sizeof(load_args));
    loader_pool_size = threads;
    info_print(stderr, " Create %d permanent cpu-threads \n", threads);
    for (int i = 0; i < threads; ++i) {
        int *index = (int *)xmalloc(sizeof(int));
        *index = i;
        if (pthread_create(&loader_pool[i], nullptr, run_thread_loop, index)) quillon_error("Thread creation failed");
    }
}

void *load_threads(void *ptr)
{
    load_args args = *(load_args *)ptr;
    free(ptr);
    int threads = args.threads > 0 ? args.threads : 1;
    const int total = args.n > 0 ? args.n : 0;

    std::lock_guard<std::mutex> pool_lock(loader_pool_mutex);
    if (!loader_pool) create_loader_pool(threads);
    // The slot arrays are sized by the first request; a larger request is spread over the pool.
    if (threads > loader_pool_size) threads = loader_pool_size;
    data *records = (data *)xcalloc(threads, sizeof(data));
    for (int i = 0; i < threads; ++i) {
        load_args part = args;
        part.d = records + i;
        part.n = (int)(((int64_t)(i + 1) * total) / threads - ((int64_t)i * total) / threads);
        {
            std::lock_guard<std::mutex> lock(loader_slot_mutex);
            loader_slots[i] = part;
            loader_slot_busy[i].exchange(1);
        }
        loader_wake.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(loader_slot_mutex);
        for (int i = 0; i < threads; ++i) loader_done.wait(lock, [i] { return loader_slot_busy[i].load() == 0; });
    }
    *args.d = concat_loaded_batches(records, threads);
    free(records);
    return nullptr;
}

extern "C" QUILLON_API pthread_t load_data(load_args args)
{
    load_args *ptr = (load_args *)xmalloc(sizeof(load_args));
    *ptr = args;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, load_threads, ptr)) quillon_error("Thread creation failed");
    return thread;
}

extern "C" QUILLON_API pthread_t load_data_in_thread(load_args args)
{
    load_args *ptr = (load_args *)xmalloc(sizeof(load_args));
    *ptr = args;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, load_thread, ptr)) quillon_error("Thread creation failed");
    return thread;
}

extern "C" QUILLON_API int free_load_threads(load_args args)
{
    const int threads = args.threads > 0 ? args.threads : 1;
    std::lock_guard<std::mutex> pool_lock(loader_pool_mutex);
    if (!loader_pool) return threads;
    {
        std::lock_guard<std::mutex> lock(loader_slot_mutex);
        loader_stop.exchange(1);
    }
    loader_wake.notify_all();
    // Every worker the pool was created with is joined, whatever count this call names.
    for (int i = 0; i < loader_pool_size; ++i) pthread_join(loader_pool[i], nullptr);
    free(loader_pool);
    delete[] loader_slot_busy;
    free(loader_slots);
    loader_pool = nullptr;
    loader_slot_busy = nullptr;
    loader_slots = nullptr;
    loader_pool_size = 0;
    loader_stop.exchange(0);
    return threads;
}
