// The simulated device is strict where the real one is: host code cannot touch device memory,
// copies and kernel arguments must lie in live allocations of the right kind, queued work runs no
// earlier than the synchronisation the real device needs, graph capture refuses what the device
// refuses with its status, and kernels with shared memory run with a real barrier.
#include "gpu/quillon_cuda.h"

#ifdef QUILLON_DEVICE_SIM
#include "gpu/kernel_launch.cuh"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/simulated/sim_device.h"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

#ifdef QUILLON_DEVICE_SIM

// Each block reverses its slice through shared memory: every thread reads what another wrote, so
// the result is right only if all writes happen before any read.
__global__ void reverse_in_blocks_kernel(const float *in, float *out)
{
    __shared__ float slice[256];
    const unsigned base = blockIdx.x * blockDim.x;
    slice[threadIdx.x] = in[base + threadIdx.x];
    __syncthreads();
    out[base + threadIdx.x] = slice[blockDim.x - 1 - threadIdx.x];
}

// Thread 0 leaves early, the others wait at a barrier: the launch is refused.
__global__ void barrier_after_thread_zero_left_kernel(float *out)
{
    if (threadIdx.x == 0) return;
    __syncthreads();
    out[threadIdx.x] = 1;
}

// Returns n device floats as a host vector so tests can compare whole arrays with EXPECT_EQ; it
// reads through the library's pull, because host code may not dereference device memory under the
// simulated device.
std::vector<float> pulled(const float *d, size_t n)
{
    std::vector<float> v(n);
    cuda_pull_array((float *)d, v.data(), n);
    return v;
}

// Each test needs a usable simulated device 0. The threadsafe death-test style re-executes the
// test binary for every death test instead of forking the running process with its device state.
class SimulatedDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test before its body runs when no device is usable.
        ASSERT_TRUE(cuda_device_usable());
        cuda_set_device(0);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(SimulatedDevice, HostReadOfDeviceMemoryFaultsWithTheAllocation)
{
    // The message's 64 bytes are the 16 floats of the array at 4 bytes each; the read of d[3] is
    // volatile so it is not dropped.
    EXPECT_DEATH(
        {
            float *d = cuda_make_array(nullptr, 16);
            volatile float v = d[3];
            (void)v;
        },
        "host code touched device memory at 0x[0-9a-f]+ \\(allocation of 64 bytes from cudaMalloc\\)");
    // A kernel running over the end of its array meets the guard page after it.
    EXPECT_DEATH(
        {
            float *d = cuda_make_array(nullptr, 256);
            fill_ongpu(512, 1.f, d, 1);
            CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
        },
        "kernel launched by fill_ongpu \\(.*\\) touched 0x[0-9a-f]+, 0 bytes past the end of a device allocation of "
        "1024 bytes from cudaMalloc");
    // Inside device work the same memory is open: a copy reads it.
    std::vector<float> host(16, 2.5f);
    // Passing host data makes the array start as a copy of it, so pulling 16 values back must
    // return 2.5 in every slot.
    float *d = cuda_make_array(host.data(), host.size());
    EXPECT_EQ(pulled(d, 16), host);
    cuda_free(d);
}

// The second death check's numbers come from 256 floats being 1024 bytes: a fill of 512 elements
// first touches the byte right after the end, 0 bytes past it.
TEST_F(SimulatedDevice, MisplacedRangesAreRefusedNamingTheCaller)
{
    struct row {
        const char *what;
        std::function<void(float *device, float *host)> call;
        const char *message;
    };
    // Worked ranges: d + 10 plus 10 floats ends at element 20 of 16, so 40 bytes run 16 bytes past
    // a 64-byte array; d + 8 plus 16 floats ends at element 24, 8 floats or 32 bytes past.
    const row rows[] = {
        {"a copy out of a device array past its end",
         [](float *d, float *h) { cudaMemcpyAsync(h, d + 10, 10 * sizeof(float), cudaMemcpyDeviceToHost, get_cuda_stream()); },
         "cudaMemcpyAsync: the source range 0x[0-9a-f]+ \\+ 40 bytes runs 16 bytes past the end of a device allocation "
         "of 64 bytes from cudaMalloc"},
        {"a device-to-host copy whose source is host memory",
         [](float *, float *h) { cudaMemcpy(h, h + 4, 4 * sizeof(float), cudaMemcpyDeviceToHost); },
         "cudaMemcpy: the source of a device-to-host copy is not device memory"},
        {"a memset past the end",
         [](float *d, float *) { cudaMemsetAsync(d + 8, 0, 16 * sizeof(float), get_cuda_stream()); },
         "cudaMemsetAsync: the destination range .* runs 32 bytes past the end of a device allocation"},
        {"a kernel handed a host array",
         [](float *, float *h) { fill_ongpu(4, 1.f, h, 1); },
         "kernel launched by fill_ongpu \\(.*blas_kernels.cu:[0-9]+\\): argument 3 \\(0x[0-9a-f]+\\) lies in no "
         "live device or page-locked allocation"},
        {"a library call on a freed array",
         [](float *d, float *) {
             // Freeing first makes the range check see a pointer whose allocation is no longer
             // live.
             cuda_free(d);
             quillon_sim::require_range(d, 4, quillon_sim::memory_kind::device, "cudnnConvolutionForward");
         },
         "cudnnConvolutionForward: 0x[0-9a-f]+ \\(4 bytes\\) lies in no live device allocation"},
        {"a library call on device memory where pageable memory is needed",
         [](float *d, float *) { quillon_sim::require_range(d, 4, quillon_sim::memory_kind::pageable, "a host read"); },
         "a host read: 0x[0-9a-f]+ lies in a device allocation of 64 bytes from cudaMalloc, not in pageable host "
         "memory"},
    };
    // Each row dies in its own child process, so each makes its own array and host buffer;
    // synchronising after the call makes queued work run, so faults raised only when work executes
    // are reached too.
    for (const row &r : rows) {
        EXPECT_DEATH(
            {
                float *d = cuda_make_array(nullptr, 16);
                std::vector<float> host(16);
                r.call(d, host.data());
                CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
            },
            r.message)
            << r.what;
    }
}

TEST_F(SimulatedDevice, QueuedWorkRunsOnlyAtTheSynchronisationTheDeviceNeeds)
{
    const size_t n = 1000;
    float *d = cuda_make_array(nullptr, n);
    float *pinned = cuda_make_array_pinned(nullptr, n);
    // -1 is a sentinel: any slot still holding it was not written by the copy.
    for (size_t i = 0; i < n; ++i) pinned[i] = -1;
    fill_ongpu((int)n, 7.f, d, 1);
    CHECK_CUDA(cudaMemcpyAsync(pinned, d, n * sizeof(float), cudaMemcpyDeviceToHost, get_cuda_stream()));
    // Page-locked memory is read directly by the host; the copy is only queued, so the sentinel
    // must survive until the synchronise.
    EXPECT_EQ(pinned[0], -1) << "an asynchronous pull is done before the stream is synchronised";
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
    EXPECT_EQ(pinned[n - 1], 7);

    // A blocking copy runs on the legacy stream: it waits for blocking streams, not for the
    // library's non-blocking one.
    struct row {
        unsigned flags;
        bool waits;
    };
    // On a non-blocking stream the blocking copy does not wait for the memset, so it reads fresh
    // memory (NaN); on a default-flag stream it waits and reads the memset's zeros.
    for (const row r : {row{cudaStreamNonBlocking, false}, row{cudaStreamDefault, true}}) {
        cudaStream_t s = nullptr;
        CHECK_CUDA(cudaStreamCreateWithFlags(&s, r.flags));
        float *fresh = cuda_make_array(nullptr, n);
        std::vector<float> host(n, 0.f);
        CHECK_CUDA(cudaMemsetAsync(fresh, 0, n * sizeof(float), s));
        CHECK_CUDA(cudaMemcpy(host.data(), fresh, n * sizeof(float), cudaMemcpyDeviceToHost));
        if (r.waits)
            EXPECT_EQ(host[5], 0.f);
        else
            EXPECT_TRUE(std::isnan(host[5])) << "fresh device memory reads as NaN until written";
        // Synchronising before destroying the stream and freeing the array lets the queued memset
        // run while its target is still live.
        CHECK_CUDA(cudaStreamSynchronize(s));
        CHECK_CUDA(cudaStreamDestroy(s));
        cuda_free(fresh);
    }

    // An event joins two streams: the second sees the first's work only through the wait.
    cudaStream_t other = nullptr;
    CHECK_CUDA(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking));
    cudaEvent_t done = nullptr;
    CHECK_CUDA(cudaEventCreateWithFlags(&done, cudaEventDisableTiming));
    // The event is recorded after the fill of 3s, so the copy on the other stream, queued behind
    // the wait, sees 3 in every slot.
    fill_ongpu((int)n, 3.f, d, 1);
    CHECK_CUDA(cudaEventRecord(done, get_cuda_stream()));
    CHECK_CUDA(cudaStreamWaitEvent(other, done, 0));
    CHECK_CUDA(cudaMemcpyAsync(pinned, d, n * sizeof(float), cudaMemcpyDeviceToHost, other));
    CHECK_CUDA(cudaStreamSynchronize(other));
    EXPECT_EQ(pinned[10], 3);
    CHECK_CUDA(cudaEventDestroy(done));
    CHECK_CUDA(cudaStreamDestroy(other));

    // Timing events have a time only once their stream has passed them.
    cudaEvent_t start = nullptr, stop = nullptr;
    CHECK_CUDA(cudaEventCreate(&start));
    CHECK_CUDA(cudaEventCreate(&stop));
    CHECK_CUDA(cudaEventRecord(start, get_cuda_stream()));
    fill_ongpu((int)n, 1.f, d, 1);
    CHECK_CUDA(cudaEventRecord(stop, get_cuda_stream()));
    float ms = -1;
    // The stop event is recorded but its stream has not passed it, so no time exists yet.
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
    // Resets the runtime's last error, which the expected failure may have set.
    cudaGetLastError();
    // Waiting on stop makes the stream pass both events, after which a time of at least zero is
    // available.
    CHECK_CUDA(cudaEventSynchronize(stop));
    CHECK_CUDA(cudaEventElapsedTime(&ms, start, stop));
    EXPECT_GE(ms, 0.f);
    for (cudaEvent_t e : {start, stop}) CHECK_CUDA(cudaEventDestroy(e));
    cuda_free_host(pinned);
    cuda_free(d);
}

TEST_F(SimulatedDevice, RandomNumbersAreWrittenWhenTheGeneratorsStreamRunsThem)
{
    const size_t n = 300;
    float *d = cuda_make_array(nullptr, n);
    float *pinned = cuda_make_array_pinned(nullptr, n);
    cudaStream_t generating = nullptr, reading = nullptr;
    CHECK_CUDA(cudaStreamCreateWithFlags(&generating, cudaStreamNonBlocking));
    CHECK_CUDA(cudaStreamCreateWithFlags(&reading, cudaStreamNonBlocking));
    curandGenerator_t g = nullptr;
    // The generator is seeded and bound to its own non-blocking stream, so generation is queued
    // work on that stream alone.
    ASSERT_EQ(curandCreateGenerator(&g, CURAND_RNG_PSEUDO_DEFAULT), CURAND_STATUS_SUCCESS);
    ASSERT_EQ(curandSetPseudoRandomGeneratorSeed(g, 7), CURAND_STATUS_SUCCESS);
    ASSERT_EQ(curandSetStream(g, generating), CURAND_STATUS_SUCCESS);
    ASSERT_EQ(curandGenerateUniform(g, d, n), CURAND_STATUS_SUCCESS);
    // Read on another stream without joining the generator's: nothing is generated yet.
    CHECK_CUDA(cudaMemcpyAsync(pinned, d, n * sizeof(float), cudaMemcpyDeviceToHost, reading));
    CHECK_CUDA(cudaStreamSynchronize(reading));
    EXPECT_TRUE(std::isnan(pinned[0]));
    // Synchronising the generating stream runs the queued generation; only the second copy sees
    // the numbers.
    CHECK_CUDA(cudaStreamSynchronize(generating));
    CHECK_CUDA(cudaMemcpyAsync(pinned, d, n * sizeof(float), cudaMemcpyDeviceToHost, reading));
    CHECK_CUDA(cudaStreamSynchronize(reading));
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // Uniform floats from cuRAND lie in (0, 1]: zero is excluded, one may occur.
        EXPECT_GT(pinned[i], 0.f);
        EXPECT_LE(pinned[i], 1.f);
        sum += pinned[i];
    }
    // The mean of 300 uniforms has a standard deviation of about 0.289 / sqrt(300), roughly 0.017,
    // so 0.05 allows three of them.
    EXPECT_NEAR(sum / n, .5, .05);
    curandDestroyGenerator(g);
    for (cudaStream_t s : {generating, reading}) CHECK_CUDA(cudaStreamDestroy(s));
    cuda_free_host(pinned);
    cuda_free(d);
}

TEST_F(SimulatedDevice, CaptureRefusesWhatTheDeviceRefusesWithItsStatus)
{
    struct row {
        const char *what;
        std::function<cudaError_t(cudaStream_t capturing, float *device)> call;
    };
    // Static, so the capture-free lambda can reach it; a vector's storage is pageable host memory,
    // which a captured copy may not use.
    static std::vector<float> pageable(8);
    const row rows[] = {
        {"cudaMalloc", [](cudaStream_t, float *) { void *p = nullptr; return cudaMalloc(&p, 64); }},
        {"cudaFree", [](cudaStream_t, float *d) { return cudaFree(d); }},
        {"cudaDeviceSynchronize", [](cudaStream_t, float *) { return cudaDeviceSynchronize(); }},
        {"cudaStreamSynchronize", [](cudaStream_t s, float *) { return cudaStreamSynchronize(s); }},
        {"a copy from pageable memory",
         [](cudaStream_t s, float *d) {
             return cudaMemcpyAsync(d, pageable.data(), 8 * sizeof(float), cudaMemcpyHostToDevice, s);
         }},
    };
    for (const row &r : rows) {
        // Each row gets a fresh stream and array because the refused call spoils that stream's
        // capture.
        cudaStream_t s = nullptr;
        CHECK_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
        float *d = cuda_make_array(nullptr, 8);
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess) << r.what;
        // Each call must fail with the device's status and also turn the capture's state to
        // invalidated.
        EXPECT_EQ(r.call(s, d), cudaErrorStreamCaptureUnsupported) << r.what;
        cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
        EXPECT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
        EXPECT_EQ(status, cudaStreamCaptureStatusInvalidated) << r.what;
        cudaGraph_t graph = nullptr;
        // Ending a spoilt capture fails, yields no graph and leaves the invalidation as the last
        // error.
        EXPECT_EQ(cudaStreamEndCapture(s, &graph), cudaErrorStreamCaptureInvalidated) << r.what;
        EXPECT_EQ(graph, nullptr);
        EXPECT_EQ(cudaGetLastError(), cudaErrorStreamCaptureInvalidated);
        CHECK_CUDA(cudaStreamDestroy(s));
        cuda_free(d);
    }
}

// A capture takes in the streams that wait on its events and must take them back before it ends; it
// cannot wait on work outside it.
TEST_F(SimulatedDevice, CaptureFollowsItsEventsAcrossStreams)
{
    const size_t n = 32;
    float *d = cuda_make_array(nullptr, n);
    float *pinned = cuda_make_array_pinned(nullptr, n);
    cudaStream_t origin = nullptr, side = nullptr;
    CHECK_CUDA(cudaStreamCreateWithFlags(&origin, cudaStreamNonBlocking));
    CHECK_CUDA(cudaStreamCreateWithFlags(&side, cudaStreamNonBlocking));
    cudaEvent_t fork = nullptr, join = nullptr;
    CHECK_CUDA(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming));
    CHECK_CUDA(cudaEventCreateWithFlags(&join, cudaEventDisableTiming));
    struct row {
        const char *what;
        bool join_back;
        bool wait_outside;
        cudaError_t end;
    };
    const row rows[] = {
        {"forked and joined", true, false, cudaSuccess},
        {"forked, never joined", false, false, cudaErrorStreamCaptureUnjoined},
        {"waiting on uncaptured work", true, true, cudaErrorStreamCaptureInvalidated},
    };
    for (const row &r : rows) {
        // Recorded on the library stream before the capture begins, so this event marks work
        // outside the capture.
        cudaEvent_t outside = nullptr;
        CHECK_CUDA(cudaEventCreate(&outside));
        CHECK_CUDA(cudaEventRecord(outside, get_cuda_stream()));
        CHECK_CUDA(cudaStreamBeginCapture(origin, cudaStreamCaptureModeGlobal));
        CHECK_CUDA(cudaMemsetAsync(d, 0, n * sizeof(float), origin));
        // Waiting on an event recorded inside the capture pulls the side stream into it, which the
        // Active status confirms.
        CHECK_CUDA(cudaEventRecord(fork, origin));
        CHECK_CUDA(cudaStreamWaitEvent(side, fork, 0));
        cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
        CHECK_CUDA(cudaStreamIsCapturing(side, &status));
        EXPECT_EQ(status, cudaStreamCaptureStatusActive) << r.what;
        CHECK_CUDA(cudaMemcpyAsync(pinned, d, n * sizeof(float), cudaMemcpyDeviceToHost, side));
        // Waiting on the outside event breaks the capture's isolation; that refusal invalidates
        // the capture for the join steps and the end.
        if (r.wait_outside) EXPECT_EQ(cudaStreamWaitEvent(origin, outside, 0), cudaErrorStreamCaptureIsolation);
        if (r.join_back) {
            // After the refusal every step of the spoilt capture fails.
            const cudaError_t expected = r.wait_outside ? cudaErrorStreamCaptureInvalidated : cudaSuccess;
            EXPECT_EQ(cudaEventRecord(join, side), expected) << r.what;
            EXPECT_EQ(cudaStreamWaitEvent(origin, join, 0), expected) << r.what;
        }
        cudaGraph_t graph = nullptr;
        // Per row: a joined fork ends with a graph, an unjoined side stream gives Unjoined, the
        // outside wait gives Invalidated.
        EXPECT_EQ(cudaStreamEndCapture(origin, &graph), r.end) << r.what;
        // Resets the last error that a failed end may have set before the next row.
        cudaGetLastError();
        // Whatever the end's result, the side stream leaves the capture.
        CHECK_CUDA(cudaStreamIsCapturing(side, &status));
        EXPECT_EQ(status, cudaStreamCaptureStatusNone) << r.what;
        // Only the joined row has a graph. Its replay zeroes d on origin and the side stream
        // copies d into pinned, so the 9 planted here becomes 0.
        if (graph) {
            pinned[3] = 9;
            cudaGraphExec_t exec = nullptr;
            CHECK_CUDA(cudaGraphInstantiate(&exec, graph, 0));
            CHECK_CUDA(cudaGraphLaunch(exec, origin));
            CHECK_CUDA(cudaStreamSynchronize(origin));
            EXPECT_EQ(pinned[3], 0) << "the side stream's copy is part of the graph";
            CHECK_CUDA(cudaGraphExecDestroy(exec));
            CHECK_CUDA(cudaGraphDestroy(graph));
        }
        CHECK_CUDA(cudaEventDestroy(outside));
    }
    for (cudaEvent_t e : {fork, join}) CHECK_CUDA(cudaEventDestroy(e));
    for (cudaStream_t s : {origin, side}) CHECK_CUDA(cudaStreamDestroy(s));
    cuda_free_host(pinned);
    cuda_free(d);
}

TEST_F(SimulatedDevice, CaptureRecordsAndEveryReplayRuns)
{
    const size_t n = 64;
    float *d = cuda_make_array(nullptr, n);
    float *pinned = cuda_make_array_pinned(nullptr, n);
    // Slot i holds i + 100, so slot 0 reading 100 after the capture shows that nothing recorded
    // has run.
    for (size_t i = 0; i < n; ++i) pinned[i] = (float)i + 100;
    cudaStream_t s = nullptr;
    CHECK_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
    CHECK_CUDA(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal));
    // Recorded order: copy all 64 values in, zero only d[0], copy all back; the capture itself
    // executes none of it.
    CHECK_CUDA(cudaMemcpyAsync(d, pinned, n * sizeof(float), cudaMemcpyHostToDevice, s));
    CHECK_CUDA(cudaMemsetAsync(d, 0, sizeof(float), s));
    CHECK_CUDA(cudaMemcpyAsync(pinned, d, n * sizeof(float), cudaMemcpyDeviceToHost, s));
    cudaGraph_t graph = nullptr;
    CHECK_CUDA(cudaStreamEndCapture(s, &graph));
    EXPECT_EQ(pinned[0], 100) << "the capture runs nothing";
    cudaGraphExec_t exec = nullptr;
    CHECK_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    // Each replay copies pinned in as it is at launch: with pinned[1] set to 10, then 20, the
    // result has pinned[0] zeroed and pinned[1] unchanged.
    for (float first : {10.f, 20.f}) {
        pinned[1] = first;
        CHECK_CUDA(cudaGraphLaunch(exec, s));
        CHECK_CUDA(cudaStreamSynchronize(s));
        EXPECT_EQ(pinned[0], 0);
        EXPECT_EQ(pinned[1], first) << "the replay reads the page-locked input as it is now";
    }
    CHECK_CUDA(cudaGraphExecDestroy(exec));
    CHECK_CUDA(cudaGraphDestroy(graph));
    CHECK_CUDA(cudaStreamDestroy(s));
    cuda_free_host(pinned);
    cuda_free(d);
}

TEST_F(SimulatedDevice, SharedMemoryKernelsRunWithARealBarrier)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(-1, 1);
    // 256 threads per block matches the kernel's 256-float shared slice; a larger block would
    // index past it.
    const int blocks = 3, threads = 256;
    std::vector<float> in(blocks * threads);
    for (float &v : in) v = u(gen);
    float *din = cuda_make_array(in.data(), in.size()), *dout = cuda_make_array(nullptr, in.size());
    // Element t of block b must come out as element 255 - t of the same block: out[256] in block 1
    // holds in[511].
    LAUNCH(reverse_in_blocks_kernel, dim3(blocks), threads, din, dout);
    const std::vector<float> out = pulled(dout, in.size());
    for (int b = 0; b < blocks; ++b)
        for (int t = 0; t < threads; ++t) ASSERT_EQ(out[b * threads + t], in[b * threads + threads - 1 - t]) << b << t;

    // The library's block reduction: the bias gradient sums each channel over batch and positions.
    const int batch = 2, channels = 3, size = 700;
    // Sums start at 0.5, so the check shows the gradient is added to what is there rather than
    // written over it.
    std::vector<float> delta(batch * channels * size), sums(channels, 0.5f);
    for (float &v : delta) v = u(gen);
    float *ddelta = cuda_make_array(delta.data(), delta.size()), *dsums = cuda_make_array(sums.data(), channels);
    backward_bias_gpu(dsums, ddelta, batch, channels, size);
    const std::vector<float> got = pulled(dsums, channels);
    for (int c = 0; c < channels; ++c) {
        double want = 0.5;
        for (int b = 0; b < batch; ++b)
            for (int k = 0; k < size; ++k) want += delta[(b * channels + c) * size + k];
        // Each channel sums 1400 values in [-1, 1]; 1e-4 leaves room for float rounding in the
        // device's order of addition.
        EXPECT_NEAR(got[c], want, 1e-4) << c;
    }

    // One block of 32 threads: thread 0 returns before the barrier, so threads 1 to 31 reach a
    // barrier that thread 0 never does.
    EXPECT_DEATH(
        {
            LAUNCH(barrier_after_thread_zero_left_kernel, dim3(1), 32, dout);
            CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
        },
        "thread \\(1, 0, 0\\) of block \\(0, 0, 0\\) reached __syncthreads although thread 0 of the first block ended "
        "without one");
    // All four device arrays were made by cuda_make_array and are freed the same way.
    for (float *p : {din, dout, ddelta, dsums}) cuda_free(p);
}

// A fresh process that has not asked the simulated device anything yet reads the settings.
TEST(SimulatedDeviceSettings, CountAndCapabilityComeFromTheEnvironment)
{
    // Set here because this test has no fixture to set it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process sets the variables before its first device query, so they are the ones
    // read: three devices, and device 2, which exists only if the count is 3, reports 860 for the
    // setting 86.
    EXPECT_EXIT(
        {
            setenv("QUILLON_SIM_DEVICES", "3", 1);
            setenv("QUILLON_SIM_CC", "86", 1);
            int count = 0;
            cudaGetDeviceCount(&count);
            char name[256] = {};
            exit(count == 3 && get_gpu_compute_capability(2, name) == 860 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

#else

// Without the simulated device every test above is left out, so this placeholder reports a skip
// instead of an empty suite.
TEST(SimulatedDevice, NeedsTheSimulatedBuild) { GTEST_SKIP() << "built without QUILLON_DEVICE_SIM"; }

#endif

}  // namespace
