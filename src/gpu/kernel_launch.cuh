// What every kernel module shares on the device side: the flat thread index over one- and
// two-dimensional grids, and the launch protocol (geometry, the device stream, empty launches
// skipped, the launch status tested with the launcher's location).
#pragma once
#include "gpu/quillon_cuda.h"

__device__ inline size_t thread_index()
{
    return ((size_t)blockIdx.x + (size_t)blockIdx.y * gridDim.x) * blockDim.x + threadIdx.x;
}

inline dim3 grid_1d(size_t n, int block = BLOCK) { return dim3(block_count_for(n, block)); }

inline dim3 grid_2d(size_t n)
{
    const launch_grid g = grid_size_for(n);
    return dim3(g.x, g.y, g.z);
}

#ifdef QUILLON_DEVICE_SIM
#include "gpu/simulated/sim_runtime.h"
#endif

// Queues the kernel on the device stream without testing the launch.
template <typename... Params, typename... Args>
void enqueue_kernel(void (*kernel)(Params...), dim3 grid, int block, const char *file, const char *function, int line,
                    Args... args)
{
    if (grid.x == 0 || grid.y == 0) return;
#ifdef QUILLON_DEVICE_SIM
    // The simulated device runs the same kernel on the host, once per thread of the grid.
    quillon_sim::launch(grid, dim3(block), get_cuda_stream(), file, function, line,
                        quillon_sim::pointer_arguments(args...), [=] { kernel(args...); });
#else
    (void)file, (void)function, (void)line;
    kernel<<<grid, block, 0, get_cuda_stream()>>>(args...);
#endif
}

template <typename... Params, typename... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, int block, const char *file, const char *function, int line,
                   Args... args)
{
    if (grid.x == 0 || grid.y == 0) return;
    enqueue_kernel(kernel, grid, block, file, function, line, args...);
    check_cuda_at(cudaPeekAtLastError(), file, function, line);
}

#define LAUNCH(kernel, grid, block, ...) launch_kernel(kernel, grid, block, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LAUNCH_1D(kernel, n, ...) LAUNCH(kernel, grid_1d(n), BLOCK, __VA_ARGS__)
#define LAUNCH_2D(kernel, n, ...) LAUNCH(kernel, grid_2d(n), BLOCK, __VA_ARGS__)

// A kernel that runs body(i, args...) for every i below n, one thread each.
#define ELEMENT_KERNEL(name, params, n, body_call) \
    __global__ void name params                    \
    {                                              \
        const size_t i = thread_index();           \
        if (i < (size_t)(n)) body_call;            \
    }
