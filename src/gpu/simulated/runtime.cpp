// The simulated device's runtime: devices, memory, streams, events and graph capture.
//
// Device memory is mapped apart from the host heap, between guard pages, and kept inaccessible
// except while simulated device work runs, so a host read of a device pointer faults at once.
// Work queued on a stream runs only when the host must see it done (a synchronisation, an event
// wait chain, a blocking copy), in stream order and with the default-stream rules, so a host read
// without the synchronisation the real device needs sees stale data.
#include "gpu/simulated/sim_internal.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace quillon_sim {

// ---------------------------------------------------------------- failures

void fail(const char *format, ...)
{
    // Flushes stdout first, so whatever the program printed before the failure appears ahead of
    // the report on stderr; vsnprintf cuts the message to 1023 characters.
    fflush(stdout);
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "simulated device: %s\n", text);
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the stack of the failing call is printed before the process ends,
    // which points at the API call that broke the contract.
    __sanitizer_print_stack_trace();
#endif
    // abort raises SIGABRT, so fail never returns to its caller and every check that calls it ends
    // the process.
    abort();
}

namespace {

// Kept per host thread: status stores each non-success here, cudaGetLastError reads and clears it,
// and cudaPeekAtLastError only reads it.
thread_local cudaError_t last_error = cudaSuccess;
// The selected device of this host thread. It starts at 0 and changes only through cudaSetDevice,
// which keeps it below the configured device count.
thread_local int thread_device = 0;
// The API call or kernel launcher whose work the host thread is running, for fault reports.
thread_local const char *running_work = nullptr;

// Returns the status unchanged so calls can end with return status(...); a success never
// overwrites an error already stored.
cudaError_t status(cudaError_t s)
{
    if (s != cudaSuccess) last_error = s;
    return s;
}

// An unset or empty variable gives the fallback. Text that atoi cannot read gives 0, not the
// fallback, so "abc" yields 0.
int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// Read once during static initialisation; every mapping size and guard offset below is a multiple
// of it.
const size_t page_size = (size_t)sysconf(_SC_PAGESIZE);
// Rounds n up to a multiple of step: round_up(300, 256) is 512 and round_up(512, 256) stays 512.
// step must be nonzero.
size_t round_up(size_t n, size_t step) { return (n + step - 1) / step * step; }

// ---------------------------------------------------------------- allocations

struct allocation {
    // start and bytes are the range the caller received. The allocations map is keyed by start,
    // and bytes may be 0.
    uintptr_t start;
    size_t bytes;
    memory_kind kind;
    // The owning device for device memory; page-locked memory is mapped with -1 because it belongs
    // to no device.
    int device;
    // The API call that made the allocation; every fault report about this allocation names it.
    const char *caller;
    // map_base and map_bytes cover the whole mapping, for munmap and for the fault handler's
    // search; data_pages and data_bytes cover only the pages whose protection is switched.
    char *map_base;  // guard page, data pages, guard page
    size_t map_bytes;
    char *data_pages;
    size_t data_bytes;
};

struct job;

struct stream_rec;

// One capture, shared by its origin stream and every stream that joined it through an event. Work
// queued on any of them is appended to jobs in call order instead of to a stream queue.
struct capture_rec {
    stream_rec *origin;
    cudaStreamCaptureMode mode;
    std::thread::id thread;
    // Set by any refused call made during the capture. Once set, queuing on a capturing stream
    // returns cudaErrorStreamCaptureInvalidated, and ending the capture yields no graph.
    bool invalidated = false;
    std::vector<std::shared_ptr<job>> jobs;
    // Streams that joined through an event, and whether the origin has waited on their last work.
    std::map<stream_rec *, bool> joined;
};

// The job must not start until stream has run its job numbered seq; execute enforces this by
// draining stream that far first.
struct dependency {
    stream_rec *stream;
    uint64_t seq;
};

struct job {
    // Taken from the device-wide next_seq counter, so seqs rise in queue order on every stream and
    // can be compared across streams. Captured jobs keep 0.
    uint64_t seq = 0;
    std::vector<dependency> deps;
    std::function<void()> work;
    const char *caller = "";
};

// legacy marks the per-device default stream. blocking streams and the legacy stream wait on each
// other under the rules in queue_job.
struct stream_rec {
    int device;
    bool blocking;
    bool legacy;
    // Cleared by cudaStreamDestroy instead of deleting the record, because events may still name
    // the stream; resolve then refuses the handle.
    bool live = true;
    std::deque<std::shared_ptr<job>> queue;
    uint64_t tail = 0;  // seq of the last job queued
    capture_rec *capture = nullptr;
    size_t captured_last = 0;  // index in the capture after this stream's last recorded job
};

// Held through a shared_ptr, so the queued record job can fill its cell even after the event is
// recorded again or destroyed.
struct timing_cell {
    bool done = false;
    double ms = 0;
};

// Outside a capture, stream and seq name the job whose completion the event marks. Inside one,
// capture, capture_stream and capture_index name a position in the capture's job list.
struct event_rec {
    unsigned flags = 0;
    bool recorded = false;
    stream_rec *stream = nullptr;
    uint64_t seq = 0;
    std::shared_ptr<timing_cell> time;
    capture_rec *capture = nullptr;
    stream_rec *capture_stream = nullptr;
    size_t capture_index = 0;
};

// Used both for graphs made by cudaStreamEndCapture and for executable instances. Instantiation
// copies the job pointers, so a graph and its instances share the job objects.
struct graph_rec {
    std::vector<std::shared_ptr<job>> jobs;
};

// Caps QUILLON_SIM_DEVICES and sizes the per-device arrays legacy and used.
constexpr int max_devices = 16;

struct device_state {
    // Recursive because a public call can call another while holding it: cudaMemset holds the lock
    // and then calls cudaMemsetAsync, which locks it again.
    std::recursive_mutex mutex;
    std::map<uintptr_t, allocation> allocations;
    // Depth of nested device_work scopes. Memory opens when the depth goes from 0 to 1 and closes
    // when it returns to 0.
    int open_count = 0;
    uint64_t next_seq = 0;
    stream_rec *legacy[max_devices] = {};
    std::set<stream_rec *> streams;
    std::set<event_rec *> events;
    std::set<graph_rec *> graphs;
    std::set<graph_rec *> instances;
    std::set<capture_rec *> captures;
    // Bytes handed out by cudaMalloc on each device, checked against memory_bytes. Page-locked
    // memory is not counted.
    size_t used[max_devices] = {};
    int device_count = 1;
    int capability = 75;
    size_t memory_bytes = 0;
    struct sigaction previous_segv = {};
    bool handler_installed = false;
};

device_state &sim()
{
    // Built on first use and never freed, so code that runs during static destruction still finds
    // the state.
    static device_state *s = [] {
        auto *st = new device_state;
        // QUILLON_SIM_DEVICES=20 gives 16 and -1 gives 0. With 0 devices, cudaMalloc and
        // cudaGetDevice return cudaErrorNoDevice.
        st->device_count = std::clamp(env_int("QUILLON_SIM_DEVICES", 1), 0, max_devices);
        st->capability = env_int("QUILLON_SIM_CC", 75);
        // Megabytes to bytes: the default 4096 gives 4 GiB. The cast to size_t comes before the
        // shift, so the result does not overflow int.
        st->memory_bytes = (size_t)env_int("QUILLON_SIM_MEMORY_MB", 4096) << 20;
        // A legacy stream exists in every one of the 16 slots, whatever the device count, so
        // resolve always finds a stream for the default handle.
        for (int d = 0; d < max_devices; ++d) st->legacy[d] = new stream_rec{d, true, true};
        return st;
    }();
    return *s;
}

using lock = std::lock_guard<std::recursive_mutex>;

// upper_bound finds the first allocation that starts after p, so the entry before it is the only
// one that can hold p. With 64 bytes at 0x1000, p = 0x1010 finds it and p = 0x1040 gives null. The
// caller must hold the mutex.
const allocation *find_allocation(uintptr_t p)
{
    auto &a = sim().allocations;
    auto it = a.upper_bound(p);
    if (it == a.begin()) return nullptr;
    --it;
    const allocation &al = it->second;
    // A zero-byte allocation contains only its own start address, so it can still be found and
    // released through that pointer.
    return p < al.start + al.bytes || (al.bytes == 0 && p == al.start) ? &al : nullptr;
}

const char *kind_name(memory_kind k)
{
    return k == memory_kind::device ? "device" : k == memory_kind::pinned ? "page-locked" : "pageable";
}

void set_access(const allocation &a, bool open)
{
    // Page-locked memory stays open to host code at all times; only device memory has its access
    // switched.
    if (a.kind != memory_kind::device) return;
    // If mprotect fails, the protection of the pages is no longer known, so the process ends.
    if (mprotect(a.data_pages, a.data_bytes, open ? PROT_READ | PROT_WRITE : PROT_NONE) != 0)
        fail("mprotect of %zu bytes failed", a.data_bytes);
}

// Device memory is open to host code only while simulated device work runs; nested work (a drain
// that runs another stream first) keeps it open until the outermost one ends.
struct device_work {
    // Holds the caller that was running before this scope, so fault reports after nested work name
    // the outer call again.
    const char *saved;
    explicit device_work(const char *caller) : saved(running_work)
    {
        running_work = caller;
        // Only the outermost scope changes protections, so a nested drain cannot close memory that
        // its outer work still uses.
        if (sim().open_count++ == 0)
            for (auto &[start, a] : sim().allocations) set_access(a, true);
    }
    ~device_work()
    {
        running_work = saved;
        if (--sim().open_count == 0)
            for (auto &[start, a] : sim().allocations) set_access(a, false);
    }
};

// ---------------------------------------------------------------- faults

void write_text(const char *s) { (void)!write(STDERR_FILENO, s, strlen(s)); }

// Runs on SIGSEGV. It only formats a message and restores the previous handler, then returns, so
// the faulting instruction faults again under that handler.
void on_segv(int signal, siginfo_t *info, void *context)
{
    const uintptr_t addr = (uintptr_t)info->si_addr;
    // Find the mapping the address falls in, guard pages included (no locking: the process is ending).
    const allocation *hit = nullptr;
    // Searches whole mappings, guard pages included, so an access just past the end or just before
    // the start is still attributed to its allocation.
    for (auto &[start, a] : sim().allocations)
        if (addr >= (uintptr_t)a.map_base && addr < (uintptr_t)a.map_base + a.map_bytes) hit = &a;
    if (hit) {
        char text[512];
        // A fault inside the data while no device work runs means host code used a device pointer.
        // Page-locked data is never protected, so only device memory can fault here.
        if (addr >= hit->start && addr < hit->start + hit->bytes && !running_work)
            snprintf(text, sizeof text,
                     "simulated device: host code touched device memory at %p (allocation of %zu bytes from %s)\n",
                     (void *)addr, hit->bytes, hit->caller);
        else if (addr >= hit->start + hit->bytes)
            snprintf(text, sizeof text,
                     "simulated device: %s touched %p, %zu bytes past the end of a %s allocation of %zu bytes from "
                     "%s\n",
                     running_work ? running_work : "host code", (void *)addr, (size_t)(addr - hit->start - hit->bytes),
                     kind_name(hit->kind), hit->bytes, hit->caller);
        else
            snprintf(text, sizeof text,
                     "simulated device: %s touched %p, %zu bytes before a %s allocation of %zu bytes from %s\n",
                     running_work ? running_work : "host code", (void *)addr, (size_t)(hit->start - addr),
                     kind_name(hit->kind), hit->bytes, hit->caller);
        // write(2) sends the text straight to stderr, without going through stdio buffers.
        write_text(text);
    }
    // The fault repeats under the previous handler, which reports it (with a stack under the sanitizers).
    sigaction(SIGSEGV, &sim().previous_segv, nullptr);
    (void)signal;
    (void)context;
}

void install_fault_report()
{
    // Installed only once, on the first allocation. The previous handler is saved so on_segv can
    // hand the fault back to it.
    if (sim().handler_installed) return;
    sim().handler_installed = true;
    struct sigaction action = {};
    action.sa_sigaction = on_segv;
    // With SA_ONSTACK the handler runs on an alternate signal stack if the program has set one up.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &sim().previous_segv);
}

// ---------------------------------------------------------------- mapping memory

allocation map_allocation(size_t bytes, memory_kind kind, int device, const char *caller)
{
    // The handler has to be in place before any guarded mapping exists.
    install_fault_report();
    // The data ends as close to the guard page after it as the 256-byte alignment allows, so an
    // overrun faults.
    const size_t data_len = round_up(bytes ? bytes : 1, 256);
    // With 4096-byte pages, bytes = 100 gives data_len 256, data_bytes 4096 and map_bytes 12288.
    // start is then data_pages + 3840, so the byte 256 past start is in the guard page. A request
    // of 0 bytes is mapped as 1.
    const size_t data_bytes = round_up(data_len, page_size);
    const size_t map_bytes = data_bytes + 2 * page_size;
    // Everything is mapped PROT_NONE at first, so both guard pages stay inaccessible.
    // MAP_NORESERVE keeps large simulated memory sizes from reserving swap.
    void *base = mmap(nullptr, map_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A null map_base is how callers learn that the mapping failed.
    if (base == MAP_FAILED) return allocation{};
    allocation a;
    a.map_base = (char *)base;
    a.map_bytes = map_bytes;
    a.data_pages = a.map_base + page_size;
    a.data_bytes = data_bytes;
    // data_pages is page-aligned and data_bytes - data_len is a multiple of 256, so start is
    // always 256-byte aligned.
    a.start = (uintptr_t)(a.data_pages + data_bytes - data_len);
    a.bytes = bytes;
    a.kind = kind;
    a.device = device;
    a.caller = caller;
    // Opened here so the fill below can write. add_allocation then sets the protection that
    // matches open_count.
    mprotect(a.data_pages, a.data_bytes, PROT_READ | PROT_WRITE);
    // Fresh device memory holds no zeros: all bits set reads as NaN floats and -1 integers.
    if (kind == memory_kind::device) memset((void *)a.start, 0xff, bytes);
    return a;
}

void add_allocation(const allocation &a)
{
    // Keyed by start. Live mappings never overlap, so the map orders disjoint ranges, which
    // find_allocation relies on.
    sim().allocations[a.start] = a;
    // If device work is running, as when this call comes from inside a job, the new memory must be
    // open like the rest.
    set_access(a, sim().open_count > 0);
}

// ---------------------------------------------------------------- capture

// A capture of the calling thread (or a global one of any thread) forbids calls that could
// synchronise or allocate.
capture_rec *forbidding_capture()
{
    // Relaxed captures forbid nothing and are skipped. A thread-local capture counts only for the
    // thread that began it; a global capture counts for every thread.
    for (capture_rec *c : sim().captures) {
        if (c->mode == cudaStreamCaptureModeRelaxed) continue;
        if (c->thread == std::this_thread::get_id() || c->mode == cudaStreamCaptureModeGlobal) return c;
    }
    return nullptr;
}

// A forbidden call fails with the capture status and spoils the capture, as the device does.
bool refuse_under_capture()
{
    // Only the capture that forbidding_capture found is marked invalid.
    capture_rec *c = forbidding_capture();
    if (!c) return false;
    c->invalidated = true;
    return true;
}

// ---------------------------------------------------------------- streams

stream_rec *resolve(cudaStream_t s)
{
    // A null handle or cudaStreamLegacy means the legacy stream of this thread's current device,
    // so one handle names different streams on different devices.
    if (!s || s == cudaStreamLegacy) return sim().legacy[thread_device];
    stream_rec *r = (stream_rec *)s;
    // Unknown handles and destroyed streams both give null; callers turn that into
    // cudaErrorInvalidResourceHandle or a failure.
    return sim().streams.count(r) && r->live ? r : nullptr;
}

void run_until(stream_rec *s, uint64_t seq);

void execute(const std::shared_ptr<job> &j)
{
    // Dependencies run first, through other streams as needed, so the order set by events and the
    // default-stream rules holds whichever stream is drained.
    for (const dependency &d : j->deps) run_until(d.stream, d.seq);
    const char *saved = running_work;
    running_work = j->caller;
    j->work();
    running_work = saved;
}

void run_until(stream_rec *s, uint64_t seq)
{
    // Nothing runs when the queue is empty or its next job is later than seq; memory is not opened
    // in that case.
    if (s->queue.empty() || s->queue.front()->seq > seq) return;
    // Opens device memory for the whole drain. The nested run_until calls made from execute only
    // raise open_count.
    device_work open(running_work);
    while (!s->queue.empty() && s->queue.front()->seq <= seq) {
        // The job is popped before it runs, so a dependency chain that leads back to this stream
        // finds it gone and cannot run it twice.
        std::shared_ptr<job> j = s->queue.front();
        s->queue.pop_front();
        execute(j);
    }
}

// UINT64_MAX as the bound drains every queued job, including jobs queued by work that runs during
// the drain.
void run_all(stream_rec *s) { run_until(s, UINT64_MAX); }

void run_device(int device)
{
    // The legacy stream goes first; its jobs already pull in earlier blocking-stream work through
    // their dependencies.
    run_all(sim().legacy[device]);
    for (stream_rec *s : sim().streams)
        if (s->device == device) run_all(s);
}

// Queues work with the default-stream rules: the legacy stream waits for every blocking stream of
// its device and they wait for it; non-blocking streams wait for nothing implicitly.
cudaError_t queue_job(stream_rec *s, std::function<void()> work, const char *caller, std::vector<dependency> deps = {},
                      uint64_t *seq_out = nullptr)
{
    // Nothing is queued or run during capture. The job joins the capture's list without a seq or
    // dependencies, and runs only when a graph made from it is launched.
    if (s->capture) {
        if (s->capture->invalidated) return cudaErrorStreamCaptureInvalidated;
        auto j = std::make_shared<job>();
        j->work = std::move(work);
        j->caller = caller;
        s->capture->jobs.push_back(j);
        // The position after this job. cudaStreamWaitEvent compares event indices against it to
        // tell whether the origin has waited on this stream's last captured work.
        s->captured_last = s->capture->jobs.size();
        return cudaSuccess;
    }
    if (s->legacy) {
        // With blocking streams A (tail 7) and B (tail 9) on the device, a legacy job gets deps
        // {A,7} and {B,9}, so it runs only after both have run that far.
        for (stream_rec *b : sim().streams)
            if (b->device == s->device && b->blocking) {
                // Making the legacy stream wait on a capturing stream would tie uncaptured work to
                // the capture, so the capture is spoiled and the call refused.
                if (b->capture) {
                    b->capture->invalidated = true;
                    return cudaErrorStreamCaptureImplicit;
                }
                deps.push_back({b, b->tail});
            }
    } else if (s->blocking) {
        stream_rec *l = sim().legacy[s->device];
        // A blocking stream waits for the last job queued on its device's legacy stream at this
        // moment; non-blocking streams get only the deps passed in.
        deps.push_back({l, l->tail});
    }
    auto j = std::make_shared<job>();
    // Incremented before use, so the first job gets seq 1 and a tail of 0 means nothing has been
    // queued yet.
    j->seq = ++sim().next_seq;
    j->deps = std::move(deps);
    j->work = std::move(work);
    j->caller = caller;
    s->queue.push_back(j);
    s->tail = j->seq;
    if (seq_out) *seq_out = j->seq;
    return cudaSuccess;
}

// ---------------------------------------------------------------- copies

// Where a pointer of a copy lies: device (on which device), page-locked, or plain host memory.
struct place {
    // The kind of memory at one end of a copy; device is -1 for anything but device memory.
    memory_kind kind;
    int device;
};

place place_of(const void *p, size_t bytes, const char *caller, const char *role)
{
    const allocation *a = find_allocation((uintptr_t)p);
    if (!a) {
        // The start is in no allocation: plain host memory, unless the range reaches into the next one.
        auto next = sim().allocations.lower_bound((uintptr_t)p);
        if (next != sim().allocations.end() && next->first < (uintptr_t)p + bytes)
            fail("%s: the %s range %p + %zu bytes reaches into a %s allocation of %zu bytes from %s", caller, role, p,
                 bytes, kind_name(next->second.kind), next->second.bytes, next->second.caller);
        // An address in no allocation counts as pageable host memory.
        return {memory_kind::pageable, -1};
    }
    // For a 100-byte allocation, p = start + 90 with bytes 20 runs 10 bytes past the end and ends
    // the process.
    if ((uintptr_t)p + bytes > a->start + a->bytes)
        fail("%s: the %s range %p + %zu bytes runs %zu bytes past the end of a %s allocation of %zu bytes from %s",
             caller, role, p, bytes, (size_t)((uintptr_t)p + bytes - a->start - a->bytes), kind_name(a->kind),
             a->bytes, a->caller);
    return {a->kind, a->device};
}

cudaError_t check_direction(place dst, place src, cudaMemcpyKind kind, const char *caller)
{
    const bool dst_device = dst.kind == memory_kind::device, src_device = src.kind == memory_kind::device;
    switch (kind) {
    // cudaMemcpyDefault takes the direction from the pointers, so any combination passes.
    case cudaMemcpyDefault:
        return cudaSuccess;
    case cudaMemcpyHostToHost:
        // A kind that contradicts the pointers ends the process with a message instead of
        // returning an error.
        if (dst_device || src_device) fail("%s: a host-to-host copy names device memory", caller);
        return cudaSuccess;
    case cudaMemcpyHostToDevice:
        if (!dst_device) fail("%s: the destination of a host-to-device copy is not device memory", caller);
        if (src_device) fail("%s: the source of a host-to-device copy is device memory", caller);
        return cudaSuccess;
    case cudaMemcpyDeviceToHost:
        if (!src_device) fail("%s: the source of a device-to-host copy is not device memory", caller);
        if (dst_device) fail("%s: the destination of a device-to-host copy is device memory", caller);
        return cudaSuccess;
    case cudaMemcpyDeviceToDevice:
        if (!dst_device || !src_device) fail("%s: a device-to-device copy names host memory", caller);
        return cudaSuccess;
    }
    // Reached only for a kind value that is none of the enumerators above.
    return cudaErrorInvalidMemcpyDirection;
}

bool late_pageable()
{
    // Read once on first use and kept for the life of the process.
    static const bool late = env_int("QUILLON_SIM_LATE_PAGEABLE", 0) != 0;
    return late;
}

// The ranges are checked again when the copy runs: what was freed in between is a fault.
std::function<void()> copy_work(void *dst, const void *src, size_t bytes, const char *caller)
{
    // The pointers are captured by value; the data is read when the job runs, not when the copy is
    // queued.
    return [=] {
        place_of(dst, bytes, caller, "destination");
        place_of(src, bytes, caller, "source");
        // memmove copies correctly even when the two ranges overlap.
        memmove(dst, src, bytes);
    };
}

}  // namespace

// ---------------------------------------------------------------- the contract with the library stand-ins

void require_range(const void *p, std::size_t bytes, memory_kind kind, const char *caller)
{
    lock l(sim().mutex);
    if (!p) fail("%s: a null pointer where %zu bytes of %s memory are needed", caller, bytes, kind_name(kind));
    const allocation *a = find_allocation((uintptr_t)p);
    // A pageable range must start outside every allocation and must not reach into one.
    if (kind == memory_kind::pageable) {
        if (a) fail("%s: %p lies in a %s allocation of %zu bytes from %s, not in pageable host memory", caller, p,
                    kind_name(a->kind), a->bytes, a->caller);
        place_of(p, bytes, caller, "host");
        return;
    }
    if (!a) fail("%s: %p (%zu bytes) lies in no live %s allocation", caller, p, bytes, kind_name(kind));
    if (a->kind != kind)
        fail("%s: %p lies in a %s allocation of %zu bytes from %s where %s memory is needed", caller, p,
             kind_name(a->kind), a->bytes, a->caller, kind_name(kind));
    if ((uintptr_t)p + bytes > a->start + a->bytes)
        fail("%s: %p + %zu bytes runs %zu bytes past the end of a %s allocation of %zu bytes from %s", caller, p, bytes,
             (size_t)((uintptr_t)p + bytes - a->start - a->bytes), kind_name(kind), a->bytes, a->caller);
    // Device memory must belong to the selected device; page-locked memory passes whatever device
    // is selected.
    if (kind == memory_kind::device && a->device != thread_device)
        fail("%s: %p is memory of device %d while device %d is selected", caller, p, a->device, thread_device);
}

void enqueue(void *stream, std::function<void()> work, const char *caller)
{
    lock l(sim().mutex);
    stream_rec *s = resolve((cudaStream_t)stream);
    // Library calls have no error path for a stream, so an unknown or destroyed stream ends the
    // process.
    if (!s) fail("%s: the stream %p is not a live stream", caller, stream);
    const cudaError_t e = queue_job(s, std::move(work), caller);
    // Any refusal from queue_job, such as an implicit dependency on a capturing stream, also ends
    // the process.
    if (e != cudaSuccess) fail("%s: %s", caller, cudaGetErrorString(e));
}

bool capturing(void *stream)
{
    lock l(sim().mutex);
    stream_rec *s = resolve((cudaStream_t)stream);
    // A relaxed capture on the stream itself does not count; any other capture on it, or any
    // capture that forbids this thread's calls, does.
    if (s && s->capture && s->capture->mode != cudaStreamCaptureModeRelaxed) return true;
    return forbidding_capture() != nullptr;
}

int current_device() { return thread_device; }

int context_get_current(void **context)
{
    constexpr int no_device = 100;
    if (!sim().device_count) return no_device;
    *context = (void *)(uintptr_t)(0x1000 + thread_device);
    return 0;
}

// Null arguments are skipped. Every other pointer must lie in a live device or page-locked
// allocation, and device memory must be on the launch device. Arguments are numbered from 1 in
// reports.
void check_kernel_pointers(const std::vector<const void *> &pointers, int device, const char *caller)
{
    lock l(sim().mutex);
    for (size_t k = 0; k < pointers.size(); ++k) {
        const void *p = pointers[k];
        if (!p) continue;
        const allocation *a = find_allocation((uintptr_t)p);
        if (!a)
            fail("%s: argument %zu (%p) lies in no live device or page-locked allocation", caller, k + 1, p);
        if (a->kind == memory_kind::device && a->device != device)
            fail("%s: argument %zu (%p) is memory of device %d, the kernel runs on device %d", caller, k + 1, p,
                 a->device, device);
    }
}

// The stream's device is returned through device so the launcher can check argument pointers
// against it.
cudaError_t queue_kernel(cudaStream_t stream, std::function<void()> work, const char *caller, int *device)
{
    lock l(sim().mutex);
    stream_rec *s = resolve(stream);
    if (!s) return status(cudaErrorInvalidResourceHandle);
    // A launch on another device's stream ends the process instead of returning an error.
    if (s->device != thread_device)
        fail("%s: launch on a stream of device %d while device %d is selected", caller, s->device, thread_device);
    *device = s->device;
    return status(queue_job(s, std::move(work), caller));
}

// Lets a launcher store a launch error in this thread's last_error without returning it.
void set_launch_error(cudaError_t e) { status(e); }

}  // namespace quillon_sim

using namespace quillon_sim;

// ---------------------------------------------------------------- runtime calls

extern "C" {

cudaError_t cudaGetDeviceCount(int *count)
{
    *count = sim().device_count;
    // count is written even when there are no devices, so callers read 0.
    return status(sim().device_count ? cudaSuccess : cudaErrorNoDevice);
}

cudaError_t cudaSetDevice(int device)
{
    // Changes only the calling thread's device; later default-stream handles on this thread
    // resolve to the new device's legacy stream.
    if (device < 0 || device >= sim().device_count) return status(cudaErrorInvalidDevice);
    thread_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int *device)
{
    if (!sim().device_count) return status(cudaErrorNoDevice);
    *device = thread_device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device)
{
    if (device < 0 || device >= sim().device_count) return status(cudaErrorInvalidDevice);
    *prop = cudaDeviceProp{};
    snprintf(prop->name, sizeof prop->name, "Quillon simulated device %d", device);
    prop->totalGlobalMem = sim().memory_bytes;
    prop->sharedMemPerBlock = 48 << 10;
    prop->regsPerBlock = 65536;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 2147483647;
    prop->maxGridSize[1] = prop->maxGridSize[2] = 65535;
    // The default 75 gives major 7 and minor 5.
    prop->major = sim().capability / 10;
    prop->minor = sim().capability % 10;
    prop->multiProcessorCount = 1;
    prop->canMapHostMemory = 1;
    prop->unifiedAddressing = 1;
    prop->pciBusID = device;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void)
{
    lock l(sim().mutex);
    // A synchronising call inside a forbidding capture spoils that capture and returns the capture
    // error.
    if (refuse_under_capture()) return status(cudaErrorStreamCaptureUnsupported);
    // Drains the legacy stream and every stream record of the current device.
    run_device(thread_device);
    return cudaSuccess;
}

// Reset only synchronises; allocations, streams and events all stay.
cudaError_t cudaDeviceReset(void) { return cudaDeviceSynchronize(); }

cudaError_t cudaGetLastError(void)
{
    // Reading clears the error: a second call returns cudaSuccess unless a new error has been
    // stored since.
    const cudaError_t e = last_error;
    last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError(void) { return last_error; }

const char *cudaGetErrorName(cudaError_t error)
{
    switch (error) {
#define NAME(e) \
    case e:     \
        return #e;
        // Each use expands to a case that returns the enumerator's own name as text.
        NAME(cudaSuccess)
        NAME(cudaErrorInvalidValue)
        NAME(cudaErrorMemoryAllocation)
        NAME(cudaErrorInitializationError)
        NAME(cudaErrorInvalidConfiguration)
        NAME(cudaErrorInvalidDevicePointer)
        NAME(cudaErrorInvalidMemcpyDirection)
        NAME(cudaErrorNoDevice)
        NAME(cudaErrorInvalidDevice)
        NAME(cudaErrorInvalidResourceHandle)
        NAME(cudaErrorIllegalState)
        NAME(cudaErrorNotReady)
        NAME(cudaErrorIllegalAddress)
        NAME(cudaErrorLaunchFailure)
        NAME(cudaErrorNotPermitted)
        NAME(cudaErrorNotSupported)
        NAME(cudaErrorStreamCaptureUnsupported)
        NAME(cudaErrorStreamCaptureInvalidated)
        NAME(cudaErrorStreamCaptureMerge)
        NAME(cudaErrorStreamCaptureUnmatched)
        NAME(cudaErrorStreamCaptureUnjoined)
        NAME(cudaErrorStreamCaptureIsolation)
        NAME(cudaErrorStreamCaptureImplicit)
        NAME(cudaErrorStreamCaptureWrongThread)
        NAME(cudaErrorUnknown)
#undef NAME
    }
    return "unrecognized error code";
}

const char *cudaGetErrorString(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorIllegalState: return "the operation cannot be performed in the present state";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotPermitted: return "operation not permitted";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorStreamCaptureUnsupported: return "operation not permitted when stream is capturing";
    case cudaErrorStreamCaptureInvalidated: return "operation failed due to a previous error during capture";
    case cudaErrorStreamCaptureMerge: return "operation would result in a merge of separate capture sequences";
    case cudaErrorStreamCaptureUnmatched: return "capture was not ended in the same stream as it began";
    case cudaErrorStreamCaptureUnjoined: return "capturing stream has unjoined work";
    case cudaErrorStreamCaptureIsolation: return "dependency created on uncaptured work in another stream";
    case cudaErrorStreamCaptureImplicit:
        return "operation would make the legacy stream depend on a capturing blocking stream";
    case cudaErrorStreamCaptureWrongThread: return "attempt to terminate a thread-local capture sequence from another thread";
    default: return "unknown error";
    }
}

// ---------------------------------------------------------------- memory

cudaError_t cudaMalloc(void **p, size_t bytes)
{
    lock l(sim().mutex);
    *p = nullptr;
    // Allocating inside a forbidding capture spoils it; this check comes before the device check.
    if (refuse_under_capture()) return status(cudaErrorStreamCaptureUnsupported);
    if (!sim().device_count) return status(cudaErrorNoDevice);
    const int d = thread_device;
    // The budget counts requested bytes, not mapped pages. With 4096 MB, a first 3 GiB request
    // succeeds and a second one fails.
    if (sim().used[d] + bytes > sim().memory_bytes) return status(cudaErrorMemoryAllocation);
    allocation a = map_allocation(bytes, memory_kind::device, d, "cudaMalloc");
    if (!a.map_base) return status(cudaErrorMemoryAllocation);
    add_allocation(a);
    // The budget is charged only after the mapping succeeds, so a failed mmap leaves used as it
    // was.
    sim().used[d] += bytes;
    *p = (void *)a.start;
    return cudaSuccess;
}

namespace {

// Shared by cudaFree and cudaFreeHost; kind is the memory the caller expects to release.
cudaError_t release(void *p, memory_kind kind, const char *caller)
{
    lock l(sim().mutex);
    if (refuse_under_capture()) return status(cudaErrorStreamCaptureUnsupported);
    // A null pointer releases nothing, but it comes after the capture check, so freeing null
    // inside a forbidding capture still spoils it.
    if (!p) return cudaSuccess;
    auto it = sim().allocations.find((uintptr_t)p);
    if (it == sim().allocations.end()) {
        // A pointer inside an allocation but not at its start is reported with its offset; any
        // other unknown pointer, one already freed included, ends the process too.
        const allocation *inside = find_allocation((uintptr_t)p);
        if (inside)
            fail("%s: %p is not the start of an allocation (it lies %zu bytes into one of %zu bytes from %s)", caller,
                 p, (size_t)((uintptr_t)p - inside->start), inside->bytes, inside->caller);
        fail("%s: %p is no live %s allocation", caller, p, kind_name(kind));
    }
    if (it->second.kind != kind)
        fail("%s: %p is a %s allocation, not %s memory", caller, p, kind_name(it->second.kind), kind_name(kind));
    // Releasing waits for the device, as the runtime does: work queued before may still use it.
    // Page-locked memory may be read by any device's work.
    if (kind == memory_kind::device)
        run_device(it->second.device);
    else
        for (int d = 0; d < sim().device_count; ++d) run_device(d);
    // Copied before erase, because erase destroys the map entry that the iterator points at.
    allocation a = it->second;
    sim().allocations.erase(it);
    if (kind == memory_kind::device) sim().used[a.device] -= a.bytes;
    // The guard pages go too, so a later access through the old pointer faults with no allocation
    // left to name.
    munmap(a.map_base, a.map_bytes);
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaFree(void *p) { return release(p, memory_kind::device, "cudaFree"); }

cudaError_t cudaHostAlloc(void **p, size_t bytes, unsigned flags)
{
    lock l(sim().mutex);
    *p = nullptr;
    if (refuse_under_capture()) return status(cudaErrorStreamCaptureUnsupported);
    // Page-locked memory belongs to no device and is not charged to the budget; flags is not read.
    allocation a = map_allocation(bytes, memory_kind::pinned, -1, "cudaHostAlloc");
    if (!a.map_base) return status(cudaErrorMemoryAllocation);
    add_allocation(a);
    *p = (void *)a.start;
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void **p, size_t bytes) { return cudaHostAlloc(p, bytes, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void *p) { return release(p, memory_kind::pinned, "cudaFreeHost"); }

cudaError_t cudaMemGetInfo(size_t *free_bytes, size_t *total_bytes)
{
    lock l(sim().mutex);
    *total_bytes = sim().memory_bytes;
    *free_bytes = sim().memory_bytes - sim().used[thread_device];
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t bytes, cudaMemcpyKind kind, cudaStream_t stream)
{
    lock l(sim().mutex);
    stream_rec *s = resolve(stream);
    if (!s) return status(cudaErrorInvalidResourceHandle);
    // Zero-byte copies return before any pointer check, so null pointers pass.
    if (bytes == 0) return cudaSuccess;
    // Both ranges are checked here and again when the copy runs.
    const place d = place_of(dst, bytes, "cudaMemcpyAsync", "destination");
    const place from = place_of(src, bytes, "cudaMemcpyAsync", "source");
    const cudaError_t e = check_direction(d, from, kind, "cudaMemcpyAsync");
    if (e != cudaSuccess) return status(e);
    // A graph cannot hold a copy to or from pageable memory.
    if (s->capture && (d.kind == memory_kind::pageable || from.kind == memory_kind::pageable)) {
        s->capture->invalidated = true;
        return status(cudaErrorStreamCaptureUnsupported);
    }
    // A pageable source is staged at the call, as the driver does; page-locked and device memory
    // are read when the copy runs. QUILLON_SIM_LATE_PAGEABLE=1 reads pageable sources late too.
    if (from.kind == memory_kind::pageable && !late_pageable()) {
        // Copied into a shared buffer now, so the host may overwrite src right after the call; the
        // job keeps the buffer alive until it runs.
        auto staged = std::make_shared<std::vector<char>>((const char *)src, (const char *)src + bytes);
        return status(queue_job(
            s,
            [=] {
                // Only the destination is checked again; the source was already read at the call.
                place_of(dst, bytes, "cudaMemcpyAsync", "destination");
                memcpy(dst, staged->data(), bytes);
            },
            "cudaMemcpyAsync"));
    }
    // Device and page-locked sources, and pageable ones when late reading is on, are read when the
    // job runs.
    return status(queue_job(s, copy_work(dst, src, bytes, "cudaMemcpyAsync"), "cudaMemcpyAsync"));
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t bytes, cudaMemcpyKind kind)
{
    lock l(sim().mutex);
    if (refuse_under_capture()) return status(cudaErrorStreamCaptureUnsupported);
    if (bytes == 0) return cudaSuccess;
    const place d = place_of(dst, bytes, "cudaMemcpy", "destination");
    const place from = place_of(src, bytes, "cudaMemcpy", "source");
    const cudaError_t e = check_direction(d, from, kind, "cudaMemcpy");
    if (e != cudaSuccess) return status(e);
    // On the legacy stream: after the work of the blocking streams, not of the non-blocking ones.
    stream_rec *s = sim().legacy[thread_device];
    uint64_t seq = 0;
    // seq_out returns the copy's own seq, so the drain below stops right after the copy.
    const cudaError_t q = queue_job(s, copy_work(dst, src, bytes, "cudaMemcpy"), "cudaMemcpy", {}, &seq);
    if (q != cudaSuccess) return status(q);
    // Runs the legacy stream up to the copy, with whatever blocking-stream work it depends on;
    // later legacy work stays queued.
    run_until(s, seq);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void *p, int value, size_t bytes, cudaStream_t stream)
{
    lock l(sim().mutex);
    stream_rec *s = resolve(stream);
    if (!s) return status(cudaErrorInvalidResourceHandle);
    if (bytes == 0) return cudaSuccess;
    const place d = place_of(p, bytes, "cudaMemsetAsync", "destination");
    // Device and page-locked memory are accepted; a range in no allocation ends the process.
    if (d.kind == memory_kind::pageable) fail("cudaMemsetAsync: %p is not device memory", p);
    return status(queue_job(
        s,
        [=] {
            place_of(p, bytes, "cudaMemsetAsync", "destination");
            memset(p, value, bytes);
        },
        "cudaMemsetAsync"));
}

// Asynchronous to the host for device memory: it runs on the legacy stream when that is reached.
cudaError_t cudaMemset(void *p, int value, size_t bytes)
{
    lock l(sim().mutex);
    if (refuse_under_capture()) return status(cudaErrorStreamCaptureUnsupported);
    const cudaError_t e = cudaMemsetAsync(p, value, bytes, nullptr);
    // The host can read page-locked memory directly, so the legacy stream is drained at once.
    // find_allocation cannot return null here, since cudaMemsetAsync ends the process for ranges
    // in no allocation.
    if (e == cudaSuccess && bytes && find_allocation((uintptr_t)p)->kind == memory_kind::pinned)
        run_all(sim().legacy[thread_device]);
    return e;
}

// ---------------------------------------------------------------- streams

cudaError_t cudaStreamCreateWithFlags(cudaStream_t *stream, unsigned flags)
{
    lock l(sim().mutex);
    // Default flags give a blocking stream, and cudaStreamNonBlocking opts out of the
    // legacy-stream rules. The stream belongs to the current device.
    auto *s = new stream_rec{thread_device, !(flags & cudaStreamNonBlocking), false};
    sim().streams.insert(s);
    *stream = (cudaStream_t)s;
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t *stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream)
{
    lock l(sim().mutex);
    stream_rec *s = resolve(stream);
    // The legacy stream cannot be destroyed.
    if (!s || s->legacy) return status(cudaErrorInvalidResourceHandle);
    // Work already queued still completes; the record stays for events that point at it.
    run_all(s);
    // The record stays in streams, so run_device still visits it; its queue is empty from here.
    s->live = false;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream)
{
    lock l(sim().mutex);
    stream_rec *s = resolve(stream);
    if (!s) return status(cudaErrorInvalidResourceHandle);
    // Synchronising a capturing stream spoils its capture.
    if (s->capture) {
        s->capture->invalidated = true;
        return status(cudaErrorStreamCaptureUnsupported);
    }
    // Synchronising the legacy stream also counts as forbidden under a forbidding capture; other
    // streams that are not capturing may be synchronised.
    if (s->legacy && refuse_under_capture()) return status(cudaErrorStreamCaptureUnsupported);
    run_all(s);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream)
{
    lock l(sim().mutex);
    stream_rec *s = resolve(stream);
    if (!s) return status(cudaErrorInvalidResourceHandle);
    if (s->capture) {
        s->capture->invalidated = true;
        return status(cudaErrorStreamCaptureUnsupported);
    }
    if (s->queue.empty()) return cudaSuccess;
    // Not done yet; a later query finds it done.
    run_all(s);
    return cudaErrorNotReady;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags)
{
    lock l(sim().mutex);
    stream_rec *s = resolve(stream);
    event_rec *e = (event_rec *)event;
    if (!s || !sim().events.count(e)) return status(cudaErrorInvalidResourceHandle);
    if (s->capture && s->capture->invalidated) return status(cudaErrorStreamCaptureInvalidated);
    if (e->capture) {
        if (e->capture->invalidated) return status(cudaErrorStreamCaptureInvalidated);
        // Waiting on captured work brings the stream into the capture; the origin waiting on a
        // joined stream's last work joins that stream back.
        if (!s->capture) {
            // The legacy stream cannot join a capture.
            if (s->legacy) return status(cudaErrorStreamCaptureImplicit);
            s->capture = e->capture;
            // The joining stream's position starts at the event's index, so it counts as waited on
            // until it captures work of its own.
            s->captured_last = e->capture_index;
            e->capture->joined[s] = false;
        } else if (s->capture != e->capture) {
            return status(cudaErrorStreamCaptureMerge);
        }
        // O forks S through event E1; S captures jobs until captured_last is 5, then records E2 at
        // index 5. When O waits on E2, 5 >= 5 marks S joined. Had S captured a sixth job before O
        // waited, S would stay unjoined.
        if (s == s->capture->origin && e->capture_stream != s && e->capture_index >= e->capture_stream->captured_last)
            s->capture->joined[e->capture_stream] = true;
        return cudaSuccess;
    }
    // A graph cannot depend on work outside it.
    if (s->capture && e->recorded) {
        s->capture->invalidated = true;
        return status(cudaErrorStreamCaptureIsolation);
    }
    // Waiting on an event that was never recorded does nothing.
    if (!e->recorded) return cudaSuccess;
    // An empty job whose one dependency is the event's job; draining this stream past it runs the
    // event's stream up to that job.
    return status(queue_job(s, [] {}, "cudaStreamWaitEvent", {{e->stream, e->seq}}));
}

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode)
{
    lock l(sim().mutex);
    stream_rec *s = resolve(stream);
    if (!s) return status(cudaErrorInvalidResourceHandle);
    // The legacy stream cannot be captured.
    if (s->legacy) return status(cudaErrorStreamCaptureUnsupported);
    if (s->capture) return status(cudaErrorIllegalState);
    // The calling thread is recorded for the thread-local checks in forbidding_capture and
    // cudaStreamEndCapture.
    auto *c = new capture_rec{s, mode, std::this_thread::get_id()};
    sim().captures.insert(c);
    s->capture = c;
    s->captured_last = 0;
    return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t *graph)
{
    lock l(sim().mutex);
    *graph = nullptr;
    stream_rec *s = resolve(stream);
    if (!s) return status(cudaErrorInvalidResourceHandle);
    capture_rec *c = s->capture;
    if (!c) return status(cudaErrorIllegalState);
    // Ending the capture from a joined stream instead of the origin spoils it.
    if (c->origin != s) {
        c->invalidated = true;
        return status(cudaErrorStreamCaptureUnmatched);
    }
    if (c->mode == cudaStreamCaptureModeThreadLocal && c->thread != std::this_thread::get_id())
        return status(cudaErrorStreamCaptureWrongThread);
    bool unjoined = false;
    // Every joined stream leaves the capture whether or not it was joined back; a single unjoined
    // stream makes the result an error.
    for (auto &[member, joined] : c->joined) {
        unjoined = unjoined || !joined;
        member->capture = nullptr;
    }
    s->capture = nullptr;
    sim().captures.erase(c);
    const bool invalid = c->invalidated;
    std::vector<std::shared_ptr<job>> jobs = std::move(c->jobs);
    // Events recorded inside the capture become unrecorded, so later waits on them do nothing.
    for (event_rec *e : sim().events)
        if (e->capture == c) e->capture = nullptr, e->recorded = false;
    delete c;
    // The capture is torn down before any error is returned, so its streams can capture or run
    // work again.
    if (invalid) return status(cudaErrorStreamCaptureInvalidated);
    if (unjoined) return status(cudaErrorStreamCaptureUnjoined);
    // The graph holds the captured jobs of all the streams that took part, in call order.
    auto *g = new graph_rec{std::move(jobs)};
    sim().graphs.insert(g);
    *graph = (cudaGraph_t)g;
    return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus *capture_status)
{
    lock l(sim().mutex);
    stream_rec *s = resolve(stream);
    if (!s) return status(cudaErrorInvalidResourceHandle);
    *capture_status = !s->capture                ? cudaStreamCaptureStatusNone
                      : s->capture->invalidated ? cudaStreamCaptureStatusInvalidated
                                                : cudaStreamCaptureStatusActive;
    return cudaSuccess;
}

// ---------------------------------------------------------------- events

cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned flags)
{
    lock l(sim().mutex);
    auto *e = new event_rec;
    // Of the flags, only cudaEventDisableTiming is ever read, by cudaEventElapsedTime.
    e->flags = flags;
    sim().events.insert(e);
    *event = (cudaEvent_t)e;
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t *event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event)
{
    lock l(sim().mutex);
    event_rec *e = (event_rec *)event;
    if (!sim().events.erase(e)) return status(cudaErrorInvalidResourceHandle);
    delete e;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream)
{
    lock l(sim().mutex);
    event_rec *e = (event_rec *)event;
    stream_rec *s = resolve(stream);
    if (!s || !sim().events.count(e)) return status(cudaErrorInvalidResourceHandle);
    // Inside a capture the event marks a position in the capture's list and nothing is queued.
    if (s->capture) {
        if (s->capture->invalidated) return status(cudaErrorStreamCaptureInvalidated);
        e->capture = s->capture;
        e->capture_stream = s;
        // The index of the next job to be captured, so everything captured so far comes before the
        // event.
        e->capture_index = s->capture->jobs.size();
        e->recorded = true;
        return cudaSuccess;
    }
    // A fresh cell for each record, so a pending job from an earlier record fills its own cell and
    // not this one.
    auto cell = std::make_shared<timing_cell>();
    const cudaError_t q = queue_job(
        s,
        [cell] {
            // The time is taken when the record job runs, that is when its stream is drained, not
            // at the call.
            cell->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
                           .count();
            cell->done = true;
        },
        "cudaEventRecord", {}, &e->seq);
    if (q != cudaSuccess) return status(q);
    // Cleared in case the event was last recorded inside a capture.
    e->capture = nullptr;
    e->recorded = true;
    e->stream = s;
    e->time = cell;
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event)
{
    lock l(sim().mutex);
    event_rec *e = (event_rec *)event;
    if (!sim().events.count(e)) return status(cudaErrorInvalidResourceHandle);
    if (e->capture) {
        e->capture->invalidated = true;
        return status(cudaErrorStreamCaptureUnsupported);
    }
    // An event that was never recorded returns at once.
    if (e->recorded) run_until(e->stream, e->seq);
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event)
{
    lock l(sim().mutex);
    event_rec *e = (event_rec *)event;
    if (!sim().events.count(e)) return status(cudaErrorInvalidResourceHandle);
    // Unlike cudaEventSynchronize, querying a captured event returns the capture error without
    // spoiling the capture.
    if (e->capture) return status(cudaErrorStreamCaptureUnsupported);
    if (!e->recorded || e->time->done) return cudaSuccess;
    // As with cudaStreamQuery: one cudaErrorNotReady now, and the next query finds the event done.
    run_until(e->stream, e->seq);
    return cudaErrorNotReady;
}

cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end)
{
    lock l(sim().mutex);
    event_rec *a = (event_rec *)start, *b = (event_rec *)end;
    if (!sim().events.count(a) || !sim().events.count(b)) return status(cudaErrorInvalidResourceHandle);
    // Refused if either event was created with timing disabled.
    if ((a->flags | b->flags) & cudaEventDisableTiming) return status(cudaErrorInvalidResourceHandle);
    if (!a->recorded || !b->recorded) return status(cudaErrorInvalidResourceHandle);
    // Both record jobs must have run; synchronising on each event is one way to get there.
    if (!a->time->done || !b->time->done) return status(cudaErrorNotReady);
    *ms = (float)(b->time->ms - a->time->ms);
    return cudaSuccess;
}

// ---------------------------------------------------------------- graphs

cudaError_t cudaGraphInstantiate(cudaGraphExec_t *exec, cudaGraph_t graph, unsigned long long flags)
{
    lock l(sim().mutex);
    graph_rec *g = (graph_rec *)graph;
    if (!sim().graphs.count(g)) return status(cudaErrorInvalidValue);
    // Copies the list of job pointers, so the instance stays usable after cudaGraphDestroy.
    auto *x = new graph_rec{g->jobs};
    sim().instances.insert(x);
    *exec = (cudaGraphExec_t)x;
    return cudaSuccess;
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream)
{
    lock l(sim().mutex);
    graph_rec *x = (graph_rec *)exec;
    stream_rec *s = resolve(stream);
    if (!sim().instances.count(x)) return status(cudaErrorInvalidValue);
    if (!s) return status(cudaErrorInvalidResourceHandle);
    // The replay runs the recorded work in order, each step with the checks it had when recorded.
    std::vector<std::shared_ptr<job>> jobs = x->jobs;
    // The whole replay is a single job on s and follows s's default-stream rules as one unit; each
    // captured job still runs its own checks when it runs.
    return status(queue_job(
        s,
        [jobs] {
            for (const auto &j : jobs) {
                const char *saved = running_work;
                running_work = j->caller;
                // Captured jobs carry no dependencies, so each is run directly in recorded order.
                j->work();
                running_work = saved;
            }
        },
        "cudaGraphLaunch"));
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec)
{
    lock l(sim().mutex);
    graph_rec *x = (graph_rec *)exec;
    if (!sim().instances.erase(x)) return status(cudaErrorInvalidValue);
    delete x;
    return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph)
{
    lock l(sim().mutex);
    graph_rec *g = (graph_rec *)graph;
    if (!sim().graphs.erase(g)) return status(cudaErrorInvalidValue);
    delete g;
    return cudaSuccess;
}

}  // extern "C"
