// Running a kernel's grid on the host: every block, one after another, and every thread of a block.
//
// A launch first runs thread 0 of the first block as a fiber. When it ends without a barrier the
// kernel needs none, and the other threads run as plain calls in a loop. When it stops at
// __syncthreads, every block runs its threads as fibers on this host thread: each runs to the
// barrier, and only when all have reached it do they go on. Blocks never overlap, so a per-thread
// static (__shared__) is the shared memory of the block that runs.
#include "gpu/simulated/sim_internal.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

// Saves the callee-saved registers and the floating-point control words on the current stack,
// stores the stack pointer in *from and continues on the stack `to` saved the same way. Hidden: it
// is no part of the library's exported interface.
extern "C" __attribute__((visibility("hidden"))) void quillon_sim_switch(void **from, void *to);
asm(R"(
    .text
    .globl quillon_sim_switch
    .hidden quillon_sim_switch
    .type quillon_sim_switch, @function
quillon_sim_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size quillon_sim_switch, .-quillon_sim_switch
)");

namespace quillon_sim {
namespace {

constexpr size_t stack_bytes = 256 * 1024;

// A comparison of this file's own, so the container's code stays inside the library.
struct name_order {
    bool operator()(const std::string &a, const std::string &b) const { return a < b; }
};

enum class fiber_state { fresh, barrier, done };

struct fiber {
    char *stack = nullptr;  // lowest usable byte, above a guard page
    void *sp = nullptr;
    fiber_state state = fiber_state::fresh;
    uint3 tid = {0, 0, 0};
};

struct grid_run {
    const std::function<void()> *body;
    const char *caller;
    void *scheduler_sp = nullptr;
    fiber *running = nullptr;
    bool loop_mode = false;  // threads run as plain calls: a barrier is a fault
#if defined(__SANITIZE_ADDRESS__)
    const void *scheduler_stack_bottom = nullptr;
    size_t scheduler_stack_size = 0;
#endif
};

thread_local grid_run *current_run = nullptr;
// Fiber stacks of this host thread, kept for later launches.
thread_local std::vector<std::unique_ptr<fiber>> fiber_pool;

fiber *fiber_at(size_t k)
{
    while (fiber_pool.size() <= k) {
        auto f = std::make_unique<fiber>();
        const size_t page = 4096;
        void *m = mmap(nullptr, stack_bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (m == MAP_FAILED) fail("no memory for the stack of a simulated thread");
        mprotect(m, page, PROT_NONE);
        f->stack = (char *)m + page;
        fiber_pool.push_back(std::move(f));
    }
    return fiber_pool[k].get();
}

void switch_to_scheduler(grid_run &run, fiber &f, bool ending)
{
#if defined(__SANITIZE_ADDRESS__)
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(ending ? nullptr : &fake, run.scheduler_stack_bottom, run.scheduler_stack_size);
    quillon_sim_switch(&f.sp, run.scheduler_sp);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    (void)ending;
    quillon_sim_switch(&f.sp, run.scheduler_sp);
#endif
}

[[noreturn]] void fiber_entry()
{
    grid_run &run = *current_run;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &run.scheduler_stack_bottom, &run.scheduler_stack_size);
#endif
    fiber &f = *run.running;
    (*run.body)();
    f.state = fiber_state::done;
    switch_to_scheduler(run, f, true);
    __builtin_unreachable();
}

void prepare(fiber &f, uint3 tid)
{
    f.tid = tid;
    f.state = fiber_state::fresh;
    // The frame quillon_sim_switch pops: control words, six registers, then the entry as return address.
    auto *top = (uint64_t *)(f.stack + stack_bytes);
    *--top = 0;  // the entry's return address: it never returns
    *--top = (uint64_t)(uintptr_t)&fiber_entry;
    for (int r = 0; r < 6; ++r) *--top = 0;
    --top;
    const uint32_t mxcsr = 0x1f80;
    const uint16_t fpcw = 0x037f;
    memcpy(top, &mxcsr, 4);
    memcpy((char *)top + 4, &fpcw, 2);
    f.sp = top;
}

// Runs fiber f until it reaches a barrier or ends.
void resume(grid_run &run, fiber &f)
{
    threadIdx = f.tid;
    run.running = &f;
#if defined(__SANITIZE_ADDRESS__)
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f.stack, stack_bytes);
    quillon_sim_switch(&run.scheduler_sp, f.sp);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    quillon_sim_switch(&run.scheduler_sp, f.sp);
#endif
    run.running = nullptr;
}

uint3 thread_of(size_t k, dim3 block)
{
    return {(unsigned)(k % block.x), (unsigned)(k / block.x % block.y), (unsigned)(k / ((size_t)block.x * block.y))};
}

// Every thread of the block as a fiber, released from each barrier only when none is still running
// towards it. With probe_waiting, fiber 0 (the first block's probe) already waits at the first one.
void run_block_as_fibers(grid_run &run, size_t threads, bool probe_waiting)
{
    for (size_t k = probe_waiting ? 1 : 0; k < threads; ++k) prepare(*fiber_at(k), thread_of(k, blockDim));
    for (;;) {
        size_t waiting = 0;
        for (size_t k = 0; k < threads; ++k) {
            fiber &f = *fiber_at(k);
            if (f.state == fiber_state::done) continue;
            if (!(probe_waiting && k == 0)) resume(run, f);
            if (f.state == fiber_state::barrier) ++waiting;
        }
        probe_waiting = false;
        if (!waiting) return;
        for (size_t k = 0; k < threads; ++k)
            if (fiber_at(k)->state == fiber_state::barrier) fiber_at(k)->state = fiber_state::fresh;
    }
}

void run_grid(dim3 grid, dim3 block, const std::function<void()> &body, const char *caller)
{
    grid_run run{&body, caller};
    grid_run *saved = current_run;
    current_run = &run;
    gridDim = grid;
    blockDim = block;
    const size_t threads = (size_t)block.x * block.y * block.z;
    // The probe: thread 0 of block 0 on a fiber.
    blockIdx = {0, 0, 0};
    fiber &probe = *fiber_at(0);
    prepare(probe, {0, 0, 0});
    resume(run, probe);
    const bool barriers = probe.state == fiber_state::barrier;
    run.loop_mode = !barriers;
    bool first = true;
    for (unsigned bz = 0; bz < grid.z; ++bz)
        for (unsigned by = 0; by < grid.y; ++by)
            for (unsigned bx = 0; bx < grid.x; ++bx) {
                blockIdx = {bx, by, bz};
                if (barriers) {
                    run_block_as_fibers(run, threads, first);
                } else {
                    for (size_t k = first ? 1 : 0; k < threads; ++k) {
                        threadIdx = thread_of(k, block);
                        body();
                    }
                }
                first = false;
            }
    current_run = saved;
}

}  // namespace

void launch(dim3 grid, dim3 block, cudaStream_t stream, const char *file, const char *function, int line,
            std::vector<const void *> pointers, std::function<void()> body)
{
    const size_t threads = (size_t)block.x * block.y * block.z;
    if (threads == 0 || threads > 1024 || block.z > 64 || grid.x == 0 || grid.y == 0 || grid.z == 0 ||
        grid.y > 65535 || grid.z > 65535) {
        set_launch_error(cudaErrorInvalidConfiguration);
        return;
    }
    // Jobs may run on another host thread and after the launcher returned: the description lives on.
    // Never destroyed: work may still run while the process ends.
    static std::mutex &names_mutex = *new std::mutex;
    static std::set<std::string, name_order> &names = *new std::set<std::string, name_order>;
    const char *caller;
    {
        std::lock_guard<std::mutex> hold(names_mutex);
        caller = names
                     .insert(std::string("kernel launched by ") + function + " (" + file + ":" + std::to_string(line) +
                             ")")
                     .first->c_str();
    }
    const int device = current_device();
    check_kernel_pointers(pointers, device, caller);
    auto work = [=, pointers = std::move(pointers), body = std::move(body)] {
        check_kernel_pointers(pointers, device, caller);
        run_grid(grid, block, body, caller);
    };
    int queued_device = 0;
    const cudaError_t e = queue_kernel(stream, std::move(work), caller, &queued_device);
    if (e != cudaSuccess) set_launch_error(e);
}
}  // namespace quillon_sim

using namespace quillon_sim;

void __syncthreads()
{
    grid_run *run = current_run;
    if (!run) fail("__syncthreads called outside a kernel");
    if (run->loop_mode || !run->running)
        fail("%s: thread (%u, %u, %u) of block (%u, %u, %u) reached __syncthreads although thread 0 of the first "
             "block ended without one",
             run->caller, threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z);
    fiber &f = *run->running;
    f.state = fiber_state::barrier;
    switch_to_scheduler(*run, f, false);
}
