// Device runtime management: launch geometry, the page-locked block pool, the event budget of
// stream joins and the failure reports (every build), and the device, stream, handle and memory
// calls with their status checks (GPU build). Handles are created on first use per device and live
// until the process ends.
#include "gpu/quillon_cuda.h"

#include "base/utils.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// ---------------------------------------------------------------- launch geometry

int block_count_for(size_t n, int block) { return (int)(n / block + (n % block > 0 ? 1 : 0)); }

// Returns {0,1,1} for n = 0. Otherwise it keeps a one-dimensional grid while the block count fits
// 65535. Above that it splits the blocks over a near-square x by y grid. Example: k = 100000
// blocks gives x = ceil(316.23) = 317 and y = 316. That makes 100172 blocks, so the grid can hold
// a few more blocks than k.
launch_grid grid_size_for(size_t n)
{
    // No elements, no blocks: the launchers skip an empty grid (it is an invalid configuration).
    if (n == 0) return {0, 1, 1};
    // Same as ceil(n / BLOCK), but written as (n - 1) / BLOCK + 1 so it cannot overflow for n near
    // SIZE_MAX; the n == 0 case is excluded above because n - 1 would wrap.
    const uint64_t k = (n - 1) / BLOCK + 1;
    if (k <= 65535) return {(unsigned)k, 1, 1};
    // The square root of the block count, rounded up, becomes the x extent. y is then the number
    // of x-wide rows of BLOCK-sized blocks needed to cover n, so x * y >= k.
    const uint64_t x = (uint64_t)ceil(sqrt((double)k));
    return {(unsigned)x, (unsigned)((n - 1) / (x * BLOCK) + 1), 1};
}

// ---------------------------------------------------------------- page-locked host memory

namespace {

// A bump allocator over fixed blocks of pinned_block_bytes each. Buffers are carved from
// blocks[current] at offset fill and never returned one by one. Only release_pinned_blocks frees
// them, all together. The mutex guards every field, including the installed page-locking calls.
struct pinned_pool {
    std::mutex mutex;
    std::vector<char *> blocks;
    size_t current = 0;  // block being filled
    size_t fill = 0;     // bytes used in it
    page_locking calls = {};
};

// A function-local static is built on first use, so set_page_locking can run from another static
// initializer without depending on initialization order.
pinned_pool &pool()
{
    static pinned_pool p;
    return p;
}

// Used only to print sizes in MB.
constexpr size_t mib = 1024 * 1024;

// Allocates through the installed call. With no call installed, or a null result, it goes to
// quillon_error.
char *page_lock(size_t bytes, const char *failure_message)
{
    void *p = pool().calls.allocate ? pool().calls.allocate(bytes, failure_message) : nullptr;
    if (!p) quillon_error("cudaHostAlloc failed");
    return (char *)p;
}

}  // namespace

// Swaps the allocate/release pair under the lock and hands back the previous pair, so a caller can
// put it back afterwards.
page_locking set_page_locking(page_locking calls)
{
    std::lock_guard<std::mutex> lock(pool().mutex);
    const page_locking previous = pool().calls;
    pool().calls = calls;
    return previous;
}

// Only the first call with an empty pool allocates; any later call returns at the check below,
// even with a different size.
void pre_allocate_pinned_memory(size_t size)
{
    pinned_pool &p = pool();
    // Rounds down: a size of 2.5 blocks makes 2 blocks, and a size under one block makes none.
    const size_t count = size / pinned_block_bytes;
    info_print(stdout, "pre_allocate... pinned_ptr = %p \n", p.blocks.empty() ? nullptr : (void *)p.blocks.data());
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.blocks.empty()) return;
    info_print(stdout, "pre_allocate: size = %zu MB, num_of_blocks = %zu, block_size = %zu MB \n", size / mib, count,
               pinned_block_bytes / mib);
    for (size_t k = 0; k < count; ++k) {
        p.blocks.push_back(page_lock(pinned_block_bytes, " Can't pre-allocate CUDA-pinned buffer on CPU-RAM \n"));
        info_print(stdout, " Allocated %zu pinned block \n", pinned_block_bytes);
    }
    // Filling starts again at the first preallocated block.
    p.current = p.fill = 0;
}

// Hands out page-locked space from the pool when the rounded request is under half a block. A
// larger request gets its own allocation, outside the pool. Otherwise, once the pool runs out, a
// fresh pool block is added and the request placed at its start.
float *cuda_make_array_pinned_preallocated(size_t n)
{
    pinned_pool &p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    const size_t size = n * sizeof(float);
    // Always one 512-byte step more than asked, so consecutive buffers start 512-byte aligned.
    const size_t allocation = (size / 512 + 1) * 512;
    char *result = nullptr;
    if (!p.blocks.empty() && p.current < p.blocks.size() && allocation < pinned_block_bytes / 2) {
        // The current block cannot take the request, so its remainder is left unused and filling
        // moves to the next block.
        if (p.fill + allocation > pinned_block_bytes) {
            info_print(stdout, "\n Pinned block_id = %zu, filled = %f %% \n", p.current,
                       100.0 * p.fill / pinned_block_bytes);
            ++p.current;
            p.fill = 0;
        }
        // The test is strict. A request that would end exactly at the block end is not placed here
        // and falls through to a new block. So is a request arriving after the last block is used
        // up.
        if (p.fill + allocation < pinned_block_bytes && p.current < p.blocks.size()) {
            result = p.blocks[p.current] + p.fill;
            p.fill += allocation;
        }
    }
    if (result) return (float *)result;
    // Reached only when the request exceeds half a block. This buffer is unrounded and not tracked
    // by the pool, so release_pinned_blocks does not free it. A request of exactly half a block
    // skips this branch and takes a new pool block below.
    if (allocation > pinned_block_bytes / 2) {
        info_print(stdout, "Try to allocate new pinned memory, size = %zu MB \n", size / mib);
        return (float *)page_lock(size, " Can't allocate CUDA-pinned memory on CPU-RAM (pre-allocated memory is over too) \n");
    }
    info_print(stdout, "Try to allocate new pinned BLOCK, size = %zu MB \n", size / mib);
    // The new block becomes current, with the request at its start, so later small requests fill
    // its remainder.
    p.blocks.push_back(page_lock(pinned_block_bytes, " Can't pre-allocate CUDA-pinned buffer on CPU-RAM \n"));
    p.current = p.blocks.size() - 1;
    p.fill = allocation;
    return (float *)p.blocks.back();
}

// Frees every block through the installed release call; with no release call, the blocks are only
// dropped from the list. After this, requests rebuild the pool one block at a time.
void release_pinned_blocks()
{
    pinned_pool &p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (char *b : p.blocks)
        if (p.calls.release) p.calls.release(b);
    p.blocks.clear();
    p.current = p.fill = 0;
}

// ---------------------------------------------------------------- stream joins

namespace {
// The number of wait_events slots handed out since the last clear; it is not guarded by any lock.
int wait_event_count = 0;
}

// Returns slots 0 .. max_wait_events - 1 in order. Once every slot is used, the next request is
// fatal until clear_wait_event_slots resets the count.
int take_wait_event_slot()
{
    if (wait_event_count > max_wait_events - 1)
        fatal_error("CUDA max_events exceeded", "src/quillon_cuda", "wait_stream", __LINE__);
    return wait_event_count++;
}

int wait_event_slots_used() { return wait_event_count; }

void clear_wait_event_slots() { wait_event_count = 0; }

// ---------------------------------------------------------------- failure reports

const char *library_build_time() { return __DATE__ " - " __TIME__; }

// Waiting for a key only when stdin is a terminal keeps piped or batch runs from blocking on an
// error.
bool key_wait_allowed() { return isatty(STDIN_FILENO); }

// Prints the error, flushes so it is visible before any pause, and waits for a key on a terminal.
// It then passes the text, cut to 255 characters, to fatal_error.
void end_on_device_error(const char *kind, const char *text, const char *function, int line)
{
    printf("\n %s: %s\n", kind, text);
    char message[256];
    snprintf(message, sizeof message, "%s: %s", kind, text);
    fflush(stdout);
    if (key_wait_allowed()) getchar();
    fatal_error(message, "src/quillon_cuda", function, line);
}

// Builds "module : function" from the source path with everything from the last dot on removed.
// Example: a module path gpu/blas_kernels.cu and function f give "gpu/blas_kernels : f".
void format_device_location(char *out, size_t size, const char *source_file, const char *function)
{
    char module[256];
    const char *path = source_module_path(project_source_path(source_file), module, sizeof module);
    const char *dot = strrchr(path, '.');
    const int length = dot ? (int)(dot - path) : (int)strlen(path);
    snprintf(out, size, "%.*s : %s", length, path, function);
}

// ---------------------------------------------------------------- device runtime (GPU build)

#ifdef QUILLON_GPU
#include <dlfcn.h>
#ifdef QUILLON_DEVICE_SIM
#include "gpu/simulated/sim_runtime.h"
#endif

#include <ctime>

// The last device number passed to cuda_set_device.
int gpu_index = 0;

namespace {

constexpr int max_devices = 16;
constexpr int aux_stream_count = 16;

// Per-device state, indexed by the number from device_slot. As a namespace-scope object it starts
// zeroed: every ready flag false, switched 0, capability 0 and every event null. The lazy creation
// below relies on that.
struct device_tables {
    // The device's own stream and cuDNN handle; after switch_stream the device works on an
    // auxiliary pair instead, and its own stay (live until the process ends, as every handle).
    cudaStream_t streams[max_devices];
    bool stream_ready[max_devices];
    cudnnHandle_t cudnn_handles[max_devices];
    bool cudnn_ready[max_devices];
    int switched[max_devices];  // 1 + the auxiliary stream the device works on; 0: its own
    cublasHandle_t cublas_handles[max_devices];
    bool cublas_ready[max_devices];
    curandGenerator_t curand_generators[max_devices];
    bool curand_ready[max_devices];
    int capability[max_devices];  // 0 until asked
    // A stream and a cuDNN handle belong to the device current when they were made: each device has
    // its own auxiliary ones.
    cudaStream_t aux_streams[max_devices][aux_stream_count];
    bool aux_stream_ready[max_devices][aux_stream_count];
    cudnnHandle_t aux_cudnn_handles[max_devices][aux_stream_count];
    bool aux_cudnn_ready[max_devices][aux_stream_count];
    // Slots are filled one by one by wait_stream and destroyed all together by
    // reset_wait_stream_events.
    cudaEvent_t wait_events[max_wait_events];
    cudaEvent_t fork_events[max_devices], join_events[max_devices];  // of graph captures, made on first use
};
device_tables tables;

// The table slot of the current device; a device beyond the tables is a usage error.
int device_slot()
{
    const int d = cuda_get_device();
    if (d < 0 || d >= max_devices) quillon_error("CUDA device number outside the handle tables (0..15)");
    return d;
}

// Mapped page-locked memory. The caller's message is printed before CHECK_CUDA reports the status.
void *runtime_page_lock(size_t bytes, const char *failure_message)
{
    void *p = nullptr;
    const cudaError_t status = cudaHostAlloc(&p, bytes, cudaHostAllocMapped);
    if (status != cudaSuccess) fprintf(stderr, "%s", failure_message);
    CHECK_CUDA(status);
    return p;
}

void runtime_page_unlock(void *p) { CHECK_CUDA(cudaFreeHost(p)); }

// Installs the runtime's page-locking calls before anything can use the pool.
const bool runtime_page_locking_installed = [] {
    // Runs during static initialization in the GPU build. It is safe whatever the order, since
    // pool() builds the pool on demand.
    set_page_locking({runtime_page_lock, runtime_page_unlock});
    return true;
}();

// Non-blocking, so the stream does not synchronize with the legacy default stream.
cudaStream_t create_non_blocking_stream()
{
    cudaStream_t s = nullptr;
    CHECK_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
    return s;
}

}  // namespace

// Asked once per process. cudaGetLastError clears the error a failed count query leaves behind, so
// a later check_error does not report it.
bool cuda_device_usable()
{
    static const bool usable = [] {
        int count = 0;
        const cudaError_t status = cudaGetDeviceCount(&count);
        cudaGetLastError();
        if (status == cudaSuccess && count > 0) return true;
        info_print(stderr, "No usable CUDA device (%s): running on the CPU\n",
                   status == cudaSuccess ? "none found" : cudaGetErrorString(status));
        return false;
    }();
    return usable;
}

extern "C" QUILLON_API void cuda_set_device(int n)
{
    // Recorded before the runtime call, so gpu_index holds n even if cudaSetDevice fails.
    gpu_index = n;
    CHECK_CUDA(cudaSetDevice(n));
}

int cuda_get_device()
{
    int n = 0;
    CHECK_CUDA(cudaGetDevice(&n));
    return n;
}

extern "C" QUILLON_API void *cuda_get_context(void)
{
    // The one driver call is looked up at run time, so the library starts where no driver is installed.
    typedef int (*ctx_get_current_fn)(void **);
#ifdef QUILLON_DEVICE_SIM
    static const ctx_get_current_fn ctx_get_current = quillon_sim::context_get_current;
#else
    // The driver is opened once and never closed. If the library or the symbol is missing, the
    // pointer stays null and every call takes the failure branch below.
    static const ctx_get_current_fn ctx_get_current = [] {
        void *driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
        return driver ? (ctx_get_current_fn)dlsym(driver, "cuCtxGetCurrent") : nullptr;
    }();
#endif
    void *context = nullptr;
    // A nonzero result from the driver call is a failure; both cases print the message and return
    // nullptr.
    if (!ctx_get_current || ctx_get_current(&context) != 0) {
        fprintf(stderr, " Error: cuCtxGetCurrent() is failed \n");
        return nullptr;
    }
    return context;
}

// Encodes the capability as major * 100 + minor * 10, so 7.5 gives 750 and 8.6 gives 860. A
// non-null name must have room for the device name.
int get_gpu_compute_capability(int device, char *name)
{
    cudaDeviceProp prop;
    CHECK_CUDA(cudaGetDeviceProperties(&prop, device));
    if (name) strcpy(name, prop.name);
    return prop.major * 100 + prop.minor * 10;
}

int current_device_capability()
{
    const int d = device_slot();
    // Cached per device; the properties are queried only while the entry is still 0.
    if (!tables.capability[d]) tables.capability[d] = get_gpu_compute_capability(d, nullptr);
    return tables.capability[d];
}

cudaStream_t get_cuda_stream()
{
    const int d = device_slot();
    // After switch_stream, the device's auxiliary stream takes precedence over its own stream.
    if (tables.switched[d]) return tables.aux_streams[d][tables.switched[d] - 1];
    if (!tables.stream_ready[d]) {
        info_print(stdout, "Create CUDA-stream - %d \n", d);
        cudaError_t status = cudaStreamCreateWithFlags(&tables.streams[d], cudaStreamNonBlocking);
        // One retry after printing the failure; if the second attempt also fails, CHECK_CUDA
        // reports it.
        if (status != cudaSuccess) {
            printf(" cudaStreamCreate error: %d \n", status);
            printf("CUDA Error: %s\n", cudaGetErrorString(status));
            status = cudaStreamCreateWithFlags(&tables.streams[d], cudaStreamNonBlocking);
            CHECK_CUDA(status);
        }
        tables.stream_ready[d] = true;
    }
    return tables.streams[d];
}

cudnnHandle_t cudnn_handle()
{
    const int d = device_slot();
    // Because of this early return, a new own handle is made only while unswitched, so the line
    // below binds it to the device's own stream.
    if (tables.switched[d]) return tables.aux_cudnn_handles[d][tables.switched[d] - 1];
    if (!tables.cudnn_ready[d]) {
        CHECK_CUDNN(cudnnCreate(&tables.cudnn_handles[d]));
        CHECK_CUDNN(cudnnSetStream(tables.cudnn_handles[d], get_cuda_stream()));
        info_print(stdout, " Create cudnn-handle %d \n", d);
        tables.cudnn_ready[d] = true;
    }
    return tables.cudnn_handles[d];
}

// There is no switched check here. The one cuBLAS handle per device is bound to whatever
// get_cuda_stream gives at the first call. It is not rebound after a later switch_stream.
cublasHandle_t blas_handle()
{
    const int d = device_slot();
    if (!tables.cublas_ready[d]) {
        CHECK_CUBLAS(cublasCreate(&tables.cublas_handles[d]));
        CHECK_CUBLAS(cublasSetStream(tables.cublas_handles[d], get_cuda_stream()));
        tables.cublas_ready[d] = true;
    }
    return tables.cublas_handles[d];
}

// Makes the auxiliary stream i and its cuDNN handle on first use. From then on, get_cuda_stream
// and cudnn_handle on this device return that pair.
cudaStream_t switch_stream(int i)
{
    if (i < 0 || i >= aux_stream_count) quillon_error("auxiliary stream number outside 0..15");
    const int d = device_slot();
    if (!tables.aux_stream_ready[d][i]) {
        tables.aux_streams[d][i] = create_non_blocking_stream();
        info_print(stdout, " Create stream %d \n", i);
        tables.aux_stream_ready[d][i] = true;
    }
    if (!tables.aux_cudnn_ready[d][i]) {
        CHECK_CUDNN(cudnnCreate(&tables.aux_cudnn_handles[d][i]));
        CHECK_CUDNN(cudnnSetStream(tables.aux_cudnn_handles[d][i], tables.aux_streams[d][i]));
        info_print(stdout, " Create cudnn-handle %d \n", i);
        tables.aux_cudnn_ready[d][i] = true;
    }
    tables.switched[d] = i + 1;
    return tables.aux_streams[d][i];
}

// Makes the current stream, a switched one included, wait for the work queued so far on auxiliary
// stream i. Each call creates a new event in a new slot. The slots are freed only by
// reset_wait_stream_events, and running out of them is fatal.
void wait_stream(int i)
{
    if (i < 0 || i >= aux_stream_count) quillon_error("auxiliary stream number outside 0..15");
    const int d = device_slot();
    // Waiting on a stream never used waits for nothing; it is made so that the event has a stream.
    if (!tables.aux_stream_ready[d][i]) {
        tables.aux_streams[d][i] = create_non_blocking_stream();
        tables.aux_stream_ready[d][i] = true;
    }
    const int slot = take_wait_event_slot();
    cudaEvent_t &event = tables.wait_events[slot];
    CHECK_CUDA(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    CHECK_CUDA(cudaEventRecord(event, tables.aux_streams[d][i]));
    CHECK_CUDA(cudaStreamWaitEvent(get_cuda_stream(), event, 0));
}

namespace {

// Made once and then reused; this relies on the event table starting null.
cudaEvent_t capture_event(cudaEvent_t &event)
{
    if (!event) CHECK_CUDA(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    return event;
}

}  // namespace

// Records one event on origin and makes every other auxiliary stream made so far wait on it. Work
// queued on them afterwards is ordered after origin's earlier work. A stream first made after this
// call is not included.
void fork_aux_streams(cudaStream_t origin)
{
    const int d = device_slot();
    const cudaEvent_t fork = capture_event(tables.fork_events[d]);
    CHECK_CUDA(cudaEventRecord(fork, origin));
    for (int i = 0; i < aux_stream_count; ++i)
        if (tables.aux_stream_ready[d][i] && tables.aux_streams[d][i] != origin)
            CHECK_CUDA(cudaStreamWaitEvent(tables.aux_streams[d][i], fork, 0));
}

// One event is reused for each stream in turn: every wait takes the record made just before it, so
// origin ends up waiting for all auxiliary streams made so far.
void join_aux_streams(cudaStream_t origin)
{
    const int d = device_slot();
    const cudaEvent_t join = capture_event(tables.join_events[d]);
    for (int i = 0; i < aux_stream_count; ++i)
        if (tables.aux_stream_ready[d][i] && tables.aux_streams[d][i] != origin) {
            CHECK_CUDA(cudaEventRecord(join, tables.aux_streams[d][i]));
            CHECK_CUDA(cudaStreamWaitEvent(origin, join, 0));
        }
}

// Destroys the events of the used slots, then frees those slots for reuse.
void reset_wait_stream_events()
{
    for (int k = 0; k < wait_event_slots_used(); ++k) CHECK_CUDA(cudaEventDestroy(tables.wait_events[k]));
    clear_wait_event_slots();
}

// ---------------------------------------------------------------- device memory

namespace {

void *device_malloc(size_t bytes)
{
    void *p = nullptr;
    const cudaError_t status = cudaMalloc(&p, bytes);
    // The hint is printed before CHECK_CUDA reports the failed allocation.
    if (status != cudaSuccess) fprintf(stderr, " Try to set subdivisions=64 in your cfg-file. \n");
    CHECK_CUDA(status);
    return p;
}

void copy_in(void *dst, const void *src, size_t bytes, cudaMemcpyKind kind)
{
    // A null source leaves the memory uninitialized. The copy is queued on the current stream and
    // may still run after the return.
    if (src) CHECK_CUDA(cudaMemcpyAsync(dst, src, bytes, kind, get_cuda_stream()));
}

}  // namespace

float *cuda_make_array(float *x, size_t n)
{
    float *p = (float *)device_malloc(n * sizeof(float));
    // cudaMemcpyDefault lets the runtime infer the direction from the pointers, so x may be host
    // or device memory.
    copy_in(p, x, n * sizeof(float), cudaMemcpyDefault);
    if (!p) quillon_error("Cuda malloc failed");
    return p;
}

void **cuda_make_array_pointers(void **x, size_t n)
{
    void **p = (void **)device_malloc(n * sizeof(void *));
    copy_in(p, x, n * sizeof(void *), cudaMemcpyDefault);
    if (!p) quillon_error("Cuda malloc failed");
    return p;
}

// No copy; the contents are uninitialized.
int *cuda_make_int_array(size_t n) { return (int *)device_malloc(n * sizeof(int)); }

int *cuda_make_int_array_new_api(int *x, size_t n)
{
    int *p = nullptr;
    CHECK_CUDA(cudaMalloc((void **)&p, n * sizeof(int)));
    copy_in(p, x, n * sizeof(int), cudaMemcpyHostToDevice);
    if (!p) quillon_error("Cuda malloc failed");
    return p;
}

float *cuda_make_array_pinned(float *x, size_t n)
{
    float *p = nullptr;
    // Mapped page-locked host memory, filled from x through the current stream when x is non-null.
    const cudaError_t status = cudaHostAlloc((void **)&p, n * sizeof(float), cudaHostAllocMapped);
    if (status != cudaSuccess) fprintf(stderr, " Can't allocate CUDA-pinned memory on CPU-RAM \n");
    CHECK_CUDA(status);
    copy_in(p, x, n * sizeof(float), cudaMemcpyDefault);
    if (!p) quillon_error("cudaHostAlloc failed");
    return p;
}

void cuda_free(void *p) { CHECK_CUDA(cudaFree(p)); }
void cuda_free_host(void *p) { CHECK_CUDA(cudaFreeHost(p)); }

void cuda_push_array(float *x_gpu, const float *x, size_t n)
{
    // Returns before the copy finishes; x must stay unchanged until the stream reaches it.
    CHECK_CUDA(cudaMemcpyAsync(x_gpu, x, n * sizeof(float), cudaMemcpyHostToDevice, get_cuda_stream()));
}

extern "C" QUILLON_API void cuda_pull_array(float *x_gpu, float *x, size_t n)
{
    // The synchronize makes x hold the device data when the call returns.
    CHECK_CUDA(cudaMemcpyAsync(x, x_gpu, n * sizeof(float), cudaMemcpyDeviceToHost, get_cuda_stream()));
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
}

extern "C" QUILLON_API void cuda_pull_array_async(float *x_gpu, float *x, size_t n)
{
    // There is no synchronize: x is valid only after the caller waits on the stream. The status
    // goes straight to check_error, with no source location.
    check_error(cudaMemcpyAsync(x, x_gpu, n * sizeof(float), cudaMemcpyDefault, get_cuda_stream()));
}

curandGenerator_t random_generator()
{
    const int d = device_slot();
    curandGenerator_t &generator = tables.curand_generators[d];
    if (!tables.curand_ready[d]) {
        CHECK_CURAND(curandCreateGenerator(&generator, CURAND_RNG_PSEUDO_DEFAULT));
        // Seeded once per device from the time in seconds when the device first needs numbers.
        CHECK_CURAND(curandSetPseudoRandomGeneratorSeed(generator, (unsigned long long)time(nullptr)));
        tables.curand_ready[d] = true;
    }
    return generator;
}

void cuda_random(float *x_gpu, size_t n)
{
    const curandGenerator_t generator = random_generator();
    // The numbers are written on the generator's stream: it must be the one the reading layer works
    // on now (a switched stream, a capturing one), or the layer reads them before they exist.
    CHECK_CURAND(curandSetStream(generator, get_cuda_stream()));
    CHECK_CURAND(curandGenerateUniform(generator, x_gpu, n));
    // The peek reports a pending launch error without clearing it.
    CHECK_CUDA(cudaPeekAtLastError());
}

// ---------------------------------------------------------------- status checks

void check_error(cudaError_t status)
{
    // Reading the last error also clears it. A pending error from an earlier asynchronous call is
    // reported after the given status, even when that status is success.
    const cudaError_t last = cudaGetLastError();
    if (status != cudaSuccess) end_on_device_error("CUDA Error", cudaGetErrorString(status), "check_error", __LINE__);
    if (last != cudaSuccess) end_on_device_error("CUDA Error Prev", cudaGetErrorString(last), "check_error", __LINE__);
}

void check_cuda_status(cudaError_t status, const char *location, int line, const char *build_time)
{
    // The location line is printed first; check_error then decides whether the run ends.
    if (status != cudaSuccess)
        printf("CUDA status Error: file: %s() : line: %d : build time: %s \n", location, line, build_time);
    check_error(status);
}

void cudnn_check_error(cudnnStatus_t status)
{
    if (status != CUDNN_STATUS_SUCCESS)
        end_on_device_error("cuDNN Error", cudnnGetErrorString(status), "cudnn_check_error", __LINE__);
}

void check_cudnn_status(cudnnStatus_t status, const char *location, int line, const char *build_time)
{
    if (status == CUDNN_STATUS_SUCCESS) return;
    printf("\n cuDNN status Error in: file: %s() : line: %d : build time: %s \n", location, line, build_time);
    cudnn_check_error(status);
}

// Each NAME entry expands to a case returning its own enumerator spelled as text.
const char *curand_status_name(curandStatus_t status)
{
    switch (status) {
#define NAME(s) \
    case s: return #s;
        NAME(CURAND_STATUS_SUCCESS)
        NAME(CURAND_STATUS_VERSION_MISMATCH)
        NAME(CURAND_STATUS_NOT_INITIALIZED)
        NAME(CURAND_STATUS_ALLOCATION_FAILED)
        NAME(CURAND_STATUS_TYPE_ERROR)
        NAME(CURAND_STATUS_OUT_OF_RANGE)
        NAME(CURAND_STATUS_LENGTH_NOT_MULTIPLE)
        NAME(CURAND_STATUS_DOUBLE_PRECISION_REQUIRED)
        NAME(CURAND_STATUS_LAUNCH_FAILURE)
        NAME(CURAND_STATUS_PREEXISTING_FAILURE)
        NAME(CURAND_STATUS_INITIALIZATION_FAILED)
        NAME(CURAND_STATUS_ARCH_MISMATCH)
        NAME(CURAND_STATUS_INTERNAL_ERROR)
#undef NAME
    }
    // Any status not listed above gets this generic text.
    return "unknown cuRAND status";
}

void check_curand_status(curandStatus_t status, const char *location, int line, const char *build_time)
{
    if (status == CURAND_STATUS_SUCCESS) return;
    printf("\n cuRAND status Error in: file: %s() : line: %d : build time: %s \n", location, line, build_time);
    end_on_device_error("cuRAND Error", curand_status_name(status), "check_curand_status", __LINE__);
}

// Unlike the other checks, a cuBLAS failure is only printed and the program carries on.
void check_cublas_status(cublasStatus_t status, const char *location, int line, const char *build_time)
{
    if (status == CUBLAS_STATUS_SUCCESS) return;
    printf("\n cuBLAS status Error in: file: %s() : line: %d : build time: %s \n", location, line, build_time);
    printf("cuBLAS Error\n");
}

namespace {

// Formats "module : function" from the source file and passes it, with the library's build time,
// to the matching status check.
template <typename Check, typename Status>
void check_with_location(Check check, Status status, const char *source_file, const char *function, int line)
{
    char location[256];
    format_device_location(location, sizeof location, source_file, function);
    check(status, location, line, library_build_time());
}

}  // namespace

// A pending error of an earlier asynchronous call is caught after a successful runtime call too.
void check_cuda_at(cudaError_t status, const char *source_file, const char *function, int line)
{
    check_with_location(check_cuda_status, status, source_file, function, line);
}

void check_cudnn_at(cudnnStatus_t status, const char *source_file, const char *function, int line)
{
    // The location is formatted only on failure; the cuDNN, cuBLAS and cuRAND variants skip
    // successful statuses entirely.
    if (status != CUDNN_STATUS_SUCCESS) check_with_location(check_cudnn_status, status, source_file, function, line);
}

void check_cublas_at(cublasStatus_t status, const char *source_file, const char *function, int line)
{
    if (status != CUBLAS_STATUS_SUCCESS) check_with_location(check_cublas_status, status, source_file, function, line);
}

void check_curand_at(curandStatus_t status, const char *source_file, const char *function, int line)
{
    if (status != CURAND_STATUS_SUCCESS) check_with_location(check_curand_status, status, source_file, function, line);
}
#endif
