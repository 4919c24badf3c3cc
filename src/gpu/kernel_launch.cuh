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

template <typename... Params, typename... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, int block, const char *file, const char *function, int line,
                   Args... args)
{
    if (grid.x == 0 || grid.y == 0) return;
    kernel<<<grid, block, 0, get_cuda_stream()>>>(args...);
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
