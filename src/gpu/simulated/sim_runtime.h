// What the library's own device code asks of the simulated device beyond the runtime calls: kernel
// launches that run every thread of the grid on the host, and the context handed to hosts.
#pragma once
#include "gpu/simulated/sim_device.h"

#include <cuda_runtime.h>

#include <functional>
#include <type_traits>
#include <vector>

namespace quillon_sim {

// Queues a grid on `stream`: when the stream reaches it, body() runs once for every thread of every
// block with the built-in variables set. Every non-null pointer in `pointers` (the arguments in order,
// null for those that are not pointers) must lie in device
// memory of the stream's device or in page-locked memory, both now and when the grid runs.
void launch(dim3 grid, dim3 block, cudaStream_t stream, const char *file, const char *function, int line,
            std::vector<const void *> pointers, std::function<void()> body);

template <typename... Args>
std::vector<const void *> pointer_arguments(const Args &...args)
{
    std::vector<const void *> pointers;
    (
        [&] {
            if constexpr (std::is_pointer_v<Args>)
                pointers.push_back((const void *)args);
            else
                pointers.push_back(nullptr);
        }(),
        ...);
    return pointers;
}

// The driver's query of the current context: 0 and a token of the selected device, or a failure
// status without devices.
int context_get_current(void **context);

}  // namespace quillon_sim
