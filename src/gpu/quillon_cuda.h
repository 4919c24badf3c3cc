// Device, stream, library-handle and memory management of the GPU build, the status checks that
// turn a device failure into a message and an exit, and the launch geometry of every kernel
// launcher. The geometry, the page-locked block pool, the event budget and the failure report are
// plain C++ present in every build, so they are tested on machines without a device.
#pragma once
#include "base/host_device.h"
#include "core/device.h"
#include "quillon.h"

#include <cstddef>
#include <cstdint>

// Several threads may add into one value on the device; the host runs the bodies one after another.
#if defined(__CUDA_ARCH__)
#define ATOMIC_ADD(p, v) atomicAdd((p), (v))
#else
#define ATOMIC_ADD(p, v) (*(p) += (v))
#endif

// ---------------------------------------------------------------- launch geometry

constexpr int BLOCK = 512;
// Blocks of `block` threads covering n elements.
int block_count_for(size_t n, int block);
struct launch_grid {
    unsigned x, y, z;
};
// One dimension up to 65535 blocks of 512; beyond that the blocks are folded into a near-square x × y.
launch_grid grid_size_for(size_t n);

// ---------------------------------------------------------------- page-locked host memory

constexpr size_t pinned_block_bytes = 1073741824;
// The page-locking allocation and its release. The allocation prints failure_message to standard
// error and ends the process when the runtime refuses; a null result is reported by the caller.
struct page_locking {
    void *(*allocate)(size_t bytes, const char *failure_message);
    void (*release)(void *p);
};
// Replaces the page-locking calls (the GPU build installs the runtime's); returns the previous pair.
page_locking set_page_locking(page_locking calls);
// Eight 1 GiB blocks handed out later by cuda_make_array_pinned_preallocated; nothing when they exist.
void pre_allocate_pinned_memory(size_t size);
// n floats of page-locked memory, 512-byte aligned within its block; never released on its own.
float *cuda_make_array_pinned_preallocated(size_t n);
// Releases every block (memory allocated outside the blocks stays).
void release_pinned_blocks();

// ---------------------------------------------------------------- stream joins

constexpr int max_wait_events = 1024;
// The next free event slot; ends the process with "CUDA max_events exceeded" when all are taken.
int take_wait_event_slot();
int wait_event_slots_used();
// Forgets every taken slot (the GPU build destroys their events first).
void clear_wait_event_slots();

// ---------------------------------------------------------------- failure reports

// The library's build date and time ("Dec 13 2026 - 09:47:13"), shown in the status messages.
const char *library_build_time();
// A failed launch waits for a key before exiting only when someone can press one.
bool key_wait_allowed();
// Prints "\n <kind>: <text>\n", waits for a key when allowed, and ends the process through
// fatal_error with "<kind>: <text>" and the location src/quillon_cuda, function, line.
[[noreturn]] void end_on_device_error(const char *kind, const char *text, const char *function, int line);
// "<module> : <function>" from a source path: "src/blas_kernels.cu", "fill_ongpu" gives
// "src/blas_kernels : fill_ongpu".
void format_device_location(char *out, size_t size, const char *source_file, const char *function);

// ---------------------------------------------------------------- device runtime (GPU build)

#ifdef QUILLON_GPU
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cudnn.h>
#include <curand.h>

// The device last selected with cuda_set_device, where networks built from now on run; -1 builds
// them for the CPU.
extern int gpu_index;

// Whether the machine has a device this build can use; the first call without one prints the one
// line that says everything runs on the CPU.
bool cuda_device_usable();
int cuda_get_device();
// major × 100 + minor × 10; copies the device name into name when given.
int get_gpu_compute_capability(int device, char *name);
// get_gpu_compute_capability of the current device, asked of the runtime once per device.
int current_device_capability();

cudaStream_t get_cuda_stream();
cudnnHandle_t cudnn_handle();
cublasHandle_t blas_handle();
cudaStream_t switch_stream(int i);
void wait_stream(int i);
void reset_wait_stream_events();
// A graph captured on `origin` records the work of layers switched onto auxiliary streams only when
// those streams take part in the capture: the fork makes every auxiliary stream of the current device
// wait for what origin recorded so far, the join makes origin wait for all of them again (a capture
// cannot end with a stream that joined it left out).
void fork_aux_streams(cudaStream_t origin);
void join_aux_streams(cudaStream_t origin);

float *cuda_make_array(float *x, size_t n);
void **cuda_make_array_pointers(void **x, size_t n);
int *cuda_make_int_array(size_t n);
int *cuda_make_int_array_new_api(int *x, size_t n);
float *cuda_make_array_pinned(float *x, size_t n);
void cuda_free(void *p);
void cuda_free_host(void *p);
void cuda_push_array(float *x_gpu, const float *x, size_t n);
// The current device's random-number generator, made and seeded with the time on first use.
curandGenerator_t random_generator();
// n uniform numbers in (0, 1] written on the current stream.
void cuda_random(float *x_gpu, size_t n);

void check_error(cudaError_t status);
void check_cuda_status(cudaError_t status, const char *location, int line, const char *build_time);
void cudnn_check_error(cudnnStatus_t status);
void check_cudnn_status(cudnnStatus_t status, const char *location, int line, const char *build_time);
void check_cublas_status(cublasStatus_t status, const char *location, int line, const char *build_time);
// The name of a random-number library status ("CURAND_STATUS_LAUNCH_FAILURE"); the library has no text of its own.
const char *curand_status_name(curandStatus_t status);
// A failed random-number call ends the process like a failed cuDNN call: its numbers would be garbage.
void check_curand_status(curandStatus_t status, const char *location, int line, const char *build_time);

void check_cuda_at(cudaError_t status, const char *source_file, const char *function, int line);
void check_cudnn_at(cudnnStatus_t status, const char *source_file, const char *function, int line);
void check_cublas_at(cublasStatus_t status, const char *source_file, const char *function, int line);
void check_curand_at(curandStatus_t status, const char *source_file, const char *function, int line);
// Status tests that name the calling module, function and line.
#define CHECK_CUDA(status) check_cuda_at((status), __FILE__, __func__, __LINE__)
#define CHECK_CUDNN(status) check_cudnn_at((status), __FILE__, __func__, __LINE__)
#define CHECK_CUBLAS(status) check_cublas_at((status), __FILE__, __func__, __LINE__)
#define CHECK_CURAND(status) check_curand_at((status), __FILE__, __func__, __LINE__)
#endif
