// The simulated device's interface to its library stand-ins: pointer checks against the live
// allocations, queueing work on a simulated stream, and the capture state.
#pragma once
#include <cstddef>
#include <functional>
namespace quillon_sim {
enum class memory_kind { device, pinned, pageable };
// Fails the process with a message naming `caller` (and the pointer and size) unless [p, p + bytes) lies
// inside one live allocation of `kind` (pageable = any host memory that is not a device or pinned allocation).
void require_range(const void *p, std::size_t bytes, memory_kind kind, const char *caller);
// Queues `work` on `stream` (a cudaStream_t passed as void*; nullptr = the legacy default stream) with
// the CUDA ordering rules; while it runs, device memory is accessible to host code. Under graph capture
// the work is recorded instead. `caller` names the API function for error messages.
void enqueue(void *stream, std::function<void()> work, const char *caller);
// The status a library call must return when it is made during a stream capture that forbids it
// (true if the calling thread/stream is capturing in a mode that forbids synchronous work).
bool capturing(void *stream);
// Compute capability and count of the simulated devices (settable, see below).
int current_device();
}
