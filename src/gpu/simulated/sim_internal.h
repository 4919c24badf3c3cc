// What the simulated runtime shares between its own sources (runtime, grids, library stand-ins).
#pragma once
#include "gpu/simulated/sim_runtime.h"

#include <cstdarg>

namespace quillon_sim {

// Reports a misuse the real device would punish (often only later, or by chance) and ends the process.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Queues a kernel's work on a stream (or records it under capture); the stream's device comes back.
cudaError_t queue_kernel(cudaStream_t stream, std::function<void()> work, const char *caller, int *device);
// Every non-null pointer lies in a live allocation: device memory of `device`, or page-locked.
void check_kernel_pointers(const std::vector<const void *> &pointers, int device, const char *caller);
// Records a launch failure as the runtime's last error.
void set_launch_error(cudaError_t e);

}  // namespace quillon_sim
