// Device runtime management: launch geometry, the page-locked block pool (with the page-locking
// calls replaced), the event budget of stream joins and the failure reports, on every build; the
// no-device behaviour of the GPU build; and, where a device exists, the runtime calls themselves.
#include "gpu/quillon_cuda.h"

#include "core/device.h"
#include "gpu/kernels/dropout_layer_kernels.h"
#include "layers/dropout_layer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

// Each row gives an element count and the grid expected for it; up to 65535 blocks the grid stays
// one row, beyond that it folds into x by y. Example: limit + 1 gives 256 × 256 blocks of 512,
// that is 2^25 threads, and 2^25 + 1 needs one more column, 257 × 256.
TEST(LaunchGeometry, GridSizeFolds65535BlocksIntoTwoDimensions)
{
    struct row {
        size_t n;
        launch_grid grid;
    };
    // The largest count one row of 65535 blocks covers, with BLOCK at 512 as the rows 512 and 513
    // require.
    const size_t limit = (size_t)65535 * 512;
    const row rows[] = {
        {0, {0, 1, 1}},  // nothing to launch
        {1, {1, 1, 1}},
        {512, {1, 1, 1}},
        {513, {2, 1, 1}},
        {limit, {65535, 1, 1}},
        {limit + 1, {256, 256, 1}},
        {(size_t)1 << 25, {256, 256, 1}},
        {((size_t)1 << 25) + 1, {257, 256, 1}},
        {(size_t)1 << 32, {2897, 2896, 1}},
    };
    for (const row &r : rows) {
        const launch_grid g = grid_size_for(r.n);
        EXPECT_EQ(g.x, r.grid.x) << r.n;
        EXPECT_EQ(g.y, r.grid.y) << r.n;
        EXPECT_EQ(g.z, r.grid.z) << r.n;
        // Whatever the fold, the grid covers every element with at most one block row to spare.
        const uint64_t threads = (uint64_t)g.x * g.y * BLOCK;
        EXPECT_GE(threads, r.n);
        // An empty launch is skipped because 0 threads minus 0 elements cannot be below anything.
        // Example: 2^25 + 1 on 257 × 256 leaves 131071 spare threads, under one row of 257 × 512 =
        // 131584.
        if (r.n) EXPECT_LT(threads - r.n, (uint64_t)g.x * BLOCK) << r.n;
    }
}

TEST(LaunchGeometry, BlockCountRoundsUp)
{
    // Each row is count, block size and expected blocks: a ceiling division, with 0 elements
    // giving 0 blocks.
    const int rows[][3] = {{0, 512, 0}, {1, 512, 1}, {512, 512, 1}, {513, 512, 2}, {1024, 1024, 1}, {257, 256, 2}};
    for (const auto &r : rows) EXPECT_EQ(block_count_for(r[0], r[1]), r[2]) << r[0] << " / " << r[1];
}

// ---------------------------------------------------------------- page-locked block pool

// Fake page locking: distinct, never dereferenced addresses, and a log of the requests.
std::vector<size_t> lock_requests;
// Addresses handed to the fake unlock, in call order.
std::vector<void *> released;
// Address the next fake lock returns; SetUp puts it at 2^44 so tests can compute exact block
// starts.
uintptr_t next_address;
bool refuse_page_lock;

// Each fake lock reserves its size rounded down to whole MiB plus one MiB, so a 1 GiB block spans
// 1025 MiB and the second block starts at 2^44 + 1 GiB + 1 MiB.
void *fake_page_lock(size_t bytes, const char *)
{
    // A refusal returns null before logging, so a refused request leaves no entry in
    // lock_requests.
    if (refuse_page_lock) return nullptr;
    lock_requests.push_back(bytes);
    const uintptr_t p = next_address;
    next_address += ((bytes >> 20) + 1) << 20;
    return (void *)p;
}

void fake_page_unlock(void *p) { released.push_back(p); }

class PinnedPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        lock_requests.clear();
        released.clear();
        next_address = (uintptr_t)1 << 44;
        refuse_page_lock = false;
        // The fakes stay installed for the whole test; the earlier pair is kept to put back in
        // TearDown.
        previous = set_page_locking({fake_page_lock, fake_page_unlock});
    }
    void TearDown() override
    {
        // Blocks are released while the fakes are still installed, so their unlocks reach the fake
        // and never the restored pair.
        release_pinned_blocks();
        set_page_locking(previous);
    }
    // Sub-allocation of n floats with its standard output.
    static char *take(size_t n, std::string *out = nullptr)
    {
        // The pool prints its notices on standard output, so each request is captured to compare
        // them.
        testing::internal::CaptureStdout();
        char *p = (char *)cuda_make_array_pinned_preallocated(n);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out) *out = text;
        return p;
    }
    page_locking previous;
};

constexpr size_t MiB = 1024 * 1024;
constexpr size_t GiB = 1024 * MiB;

TEST_F(PinnedPool, PreAllocationMakesEightBlocksOnce)
{
    testing::internal::CaptureStdout();
    // The second call must lock nothing more: the log ends with exactly eight 1 GiB requests.
    pre_allocate_pinned_memory(8 * GiB);
    pre_allocate_pinned_memory(8 * GiB);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lock_requests, std::vector<size_t>(8, GiB));
    EXPECT_NE(out.find("pre_allocate: size = 8192 MB, num_of_blocks = 8, block_size = 1024 MB \n"), std::string::npos);
    EXPECT_NE(out.find(" Allocated 1073741824 pinned block \n"), std::string::npos);
    release_pinned_blocks();
    EXPECT_EQ(released.size(), 8u);
}

TEST_F(PinnedPool, BuffersFollowEachOther512ByteAlignedAndOverflowToTheNextBlock)
{
    pre_allocate_pinned_memory(8 * GiB);
    char *first = take(1);
    // Steps are 512 bytes and a buffer takes its size in whole steps plus one: 4 bytes take 512,
    // 512 bytes take 1024, 4000 bytes take 4096.
    char *second = take(128);  // 512 bytes exactly: still one step more
    char *third = take(1000);
    EXPECT_EQ(second - first, 512);
    EXPECT_EQ(third - second, 1024);
    EXPECT_EQ(((uintptr_t)third - (uintptr_t)first) % 512, 0u);

    // 500 MiB buffers: one more fits in block 0, the next one starts block 1.
    const size_t n500 = 500 * MiB / 4;
    char *a = take(n500);
    EXPECT_EQ(a - third, 4096);
    std::string out;
    char *b = take(n500, &out);
    EXPECT_EQ(out, "");
    char *c = take(n500, &out);
    // Block 0 then holds 5632 + 2 × (500 MiB + 512) bytes, about 97.66 % of 1 GiB, too little room
    // for a third 500 MiB buffer, so the fill of block 0 is reported as the request moves on.
    EXPECT_TRUE(std::regex_search(out, std::regex("^\n Pinned block_id = 0, filled = 97\\.6[0-9]* % \n$"))) << out;
    EXPECT_EQ(b - a, (ptrdiff_t)(500 * MiB + 512));
    EXPECT_EQ((uintptr_t)c, ((uintptr_t)1 << 44) + GiB + MiB);  // the fake's second block
    // Moving to block 1 locks nothing new: the eight requests are still the pre-allocated blocks.
    EXPECT_EQ(lock_requests.size(), 8u);
}

TEST_F(PinnedPool, LargeRequestsLeaveTheBlocks)
{
    pre_allocate_pinned_memory(8 * GiB);
    struct row {
        size_t bytes;
        const char *message;
        // The first row rounds to 512 MiB, half a block, and gets a fresh 1 GiB block although
        // pre-allocated blocks are free; the message gives the request in whole MiB, 511. The next
        // rows pass half a block and lock exactly the bytes asked, unrounded.
        size_t locked;  // bytes of the new page-locked allocation
    } rows[] = {
        // The rounded allocation is exactly half a block: a fresh block.
        {512 * MiB - 512, "Try to allocate new pinned BLOCK, size = 511 MB \n", GiB},
        // More than half a block: its own allocation of exactly the size asked.
        {512 * MiB, "Try to allocate new pinned memory, size = 512 MB \n", 512 * MiB},
        {600 * MiB, "Try to allocate new pinned memory, size = 600 MB \n", 600 * MiB},
    };
    for (const row &r : rows) {
        std::string out;
        // The log is cleared per row so each row sees only its own lock request.
        lock_requests.clear();
        take(r.bytes / 4, &out);
        EXPECT_EQ(out, r.message) << r.bytes;
        EXPECT_EQ(lock_requests, std::vector<size_t>{r.locked}) << r.bytes;
    }
}

TEST_F(PinnedPool, WithoutPreAllocationTheFirstRequestMakesABlock)
{
    std::string out;
    char *p = take(10, &out);
    // With no blocks yet, a 40-byte request reports 0 MB and locks one whole 1 GiB block, which
    // the next request then shares.
    EXPECT_EQ(out, "Try to allocate new pinned BLOCK, size = 0 MB \n");
    EXPECT_EQ(take(10), p + 512);
    EXPECT_EQ(lock_requests, std::vector<size_t>{GiB});
}

TEST_F(PinnedPool, RefusedPageLockingEndsTheProcess)
{
    refuse_page_lock = true;
    // A refused lock ends the process with status 1, and its standard error must contain the
    // page-locking call's name.
    EXPECT_EXIT(cuda_make_array_pinned_preallocated(10), testing::ExitedWithCode(1), "cudaHostAlloc failed");
}

// ---------------------------------------------------------------- joins and failure reports

TEST(StreamJoins, The1025thJoinWithoutResetEndsTheProcess)
{
    // Slots are handed out as 0, 1, 2 … after a clear (status 2 would flag a wrong index); after a
    // second clear, filling all max_wait_events slots and taking one more must end the process
    // with status 1 and this report.
    EXPECT_EXIT(
        {
            clear_wait_event_slots();
            for (int k = 0; k < max_wait_events; ++k)
                if (take_wait_event_slot() != k) exit(2);
            clear_wait_event_slots();
            for (int k = 0; k < max_wait_events; ++k) take_wait_event_slot();
            take_wait_event_slot();
        },
        testing::ExitedWithCode(1), "Quillon error location: src/quillon_cuda, wait_stream, line #[0-9]+\nCUDA max_events exceeded");
}

TEST(DeviceFailure, ReportPrintsWaitsOnlyForATerminalAndExits)
{
    // Standard input is redirected from /dev/null so it is no terminal; key_wait_allowed must then
    // say no (status 4 otherwise), and the report exits with status 1 at once instead of waiting
    // for a key.
    EXPECT_EXIT(
        {
            if (!freopen("/dev/null", "r", stdin)) exit(3);
            if (key_wait_allowed()) exit(4);
            end_on_device_error("CUDA Error", "an illegal memory access was encountered", "check_error", 7);
        },
        testing::ExitedWithCode(1),
        "Quillon error location: src/quillon_cuda, check_error, line #7\nCUDA Error: an illegal memory access was encountered");
}

TEST(DeviceFailure, LocationsNameTheModuleAndFunction)
{
    // Each row is file, function and expected location: directories before src and the file
    // extension are dropped, and a bare name stays as it is.
    const char *rows[][3] = {
        {"/home/build/quillon/src/blas_kernels.cu", "fill_ongpu", "src/blas_kernels : fill_ongpu"},
        {"src/quillon_cuda.cpp", "cuda_set_device", "src/quillon_cuda : cuda_set_device"},
        {"kernels", "f", "kernels : f"},
    };
    for (const auto &r : rows) {
        char out[256];
        format_device_location(out, sizeof out, r[0], r[1]);
        EXPECT_STREQ(out, r[2]);
    }
    // The build time reads as a three-letter month, a space-padded day, the year, a dash and a
    // clock time.
    EXPECT_TRUE(std::regex_match(library_build_time(),
                                 std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} - [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << library_build_time();
}

// ---------------------------------------------------------------- the GPU build

#ifdef QUILLON_GPU

TEST(DeviceFailure, AFailedRandomNumberCallEndsTheProcessWithItsStatus)
{
    // A success status returns quietly; a failure exits with status 1, and the location line names
    // check_curand_status, not the function passed in.
    EXPECT_EQ(std::string(curand_status_name(CURAND_STATUS_LAUNCH_FAILURE)), "CURAND_STATUS_LAUNCH_FAILURE");
    check_curand_at(CURAND_STATUS_SUCCESS, "src/gpu/quillon_cuda.cpp", "cuda_random", 3);
    EXPECT_EXIT(
        {
            if (!freopen("/dev/null", "r", stdin)) exit(3);
            check_curand_at(CURAND_STATUS_LAUNCH_FAILURE, "src/gpu/quillon_cuda.cpp", "cuda_random", 3);
        },
        testing::ExitedWithCode(1),
        "Quillon error location: src/quillon_cuda, check_curand_status, line #[0-9]+\ncuRAND Error: "
        "CURAND_STATUS_LAUNCH_FAILURE");
}

TEST(DeviceRuntime, WithoutADeviceTheBuildSaysSoOnceAndReportsNoDevices)
{
    if (cuda_device_usable()) GTEST_SKIP() << "this machine has a device";
    // The threadsafe style runs the child as a fresh process, so the notice already printed by the
    // question above does not carry into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the notice is one line, printed by the first question only.
    EXPECT_EXIT(
        {
            cuda_device_usable();
            cuda_device_usable();
            exit(get_device_count() == 0 && built_with_cuda() && built_with_cudnn() ? 0 : 2);
        },
        testing::ExitedWithCode(0), "^No usable CUDA device \\([^\n]*\\): running on the CPU\n$");
    // With no device the name query still returns 0 and no context exists.
    char name[256] = {};
    EXPECT_EQ(get_device_name(0, name), 0);
    EXPECT_EQ(cuda_get_context(), nullptr);
}

class Device : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests of this fixture run only with a usable device, and all work on device 0.
        if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
        cuda_set_device(0);
    }
};

TEST_F(Device, ArraysRoundTripThroughTheDevice)
{
    std::vector<float> host(1000), back(1000);
    // Halves of small integers are exact in float, so the round trip can be compared exactly.
    for (size_t i = 0; i < host.size(); ++i) host[i] = (float)i * .5f - 3;
    float *d = cuda_make_array(host.data(), host.size());
    cuda_pull_array(d, back.data(), back.size());
    EXPECT_EQ(back, host);
    host[7] = 42;
    cuda_push_array(d, host.data(), host.size());
    cuda_pull_array_async(d, back.data(), back.size());
    // The async pull is queued on the current stream, so that stream is synchronized before back
    // is read.
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
    EXPECT_EQ(back[7], 42);
    // Random values must land in the range from just above 0 up to 1.
    cuda_random(d, host.size());
    cuda_pull_array(d, back.data(), back.size());
    for (float v : back) {
        EXPECT_GT(v, 0);
        EXPECT_LE(v, 1);
    }
    cuda_free(d);
}

TEST_F(Device, HandlesStreamsAndJoins)
{
    char name[256] = {};
    const int cc = get_gpu_compute_capability(0, name);
    EXPECT_GE(cc, 750);
    EXPECT_GT(strlen(name), 0u);
    EXPECT_NE(cuda_get_context(), nullptr);
    EXPECT_NE(blas_handle(), nullptr);
    EXPECT_NE(cudnn_handle(), nullptr);
    cudaStream_t main_stream = get_cuda_stream();
    switch_stream(1);
    wait_stream(1);
    // One join uses one event slot until the slots are reset.
    EXPECT_EQ(wait_event_slots_used(), 1);
    reset_wait_stream_events();
    EXPECT_EQ(wait_event_slots_used(), 0);
    EXPECT_NE(get_cuda_stream(), nullptr);
    (void)main_stream;
}

// The generator writes its numbers on the stream the layer works on, whichever that is now: after
// each switch a training dropout uses the draws of its own pass, drops about its probability,
// scales what it keeps, and its backward drops exactly the same values of the gradient.
TEST_F(Device, DropoutAfterAStreamSwitchUsesTheDrawsOfItsOwnPass)
{
    const int n = 4000;
    layer l = make_dropout_layer(1, n, .5f, 0, 0, 0, 20, 20, 10);
    make_device_twins(l);
    CHECK_CUDA(cudaDeviceSynchronize());  // the twins' uploads are done before the work changes streams
    const std::vector<float> ones(n, 1.f);
    std::vector<std::vector<float>> kept;
    // Stream 1 comes back in the third pass, which must still draw new numbers rather than reuse
    // those of the first pass.
    for (int stream : {1, 2, 1}) {
        SCOPED_TRACE(testing::Message() << "stream " << stream);
        switch_stream(stream);
        // All inputs and gradients are ones, so every output shows the mask directly: 0 where
        // dropped, l.scale where kept.
        float *values = cuda_make_array((float *)ones.data(), n), *delta = cuda_make_array((float *)ones.data(), n);
        network_state s = {};
        s.input = values;
        s.delta = delta;
        s.train = 1;
        forward_dropout_layer_gpu(l, s);
        backward_dropout_layer_gpu(l, s);
        std::vector<float> out(n), grad(n);
        cuda_pull_array(values, out.data(), n);
        cuda_pull_array(delta, grad.data(), n);
        int dropped = 0;
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(out[i] == 0 || out[i] == l.scale) << i << ": " << out[i];
            // The backward pass must drop and scale the gradient exactly as the forward pass did
            // its values.
            ASSERT_EQ(grad[i], out[i]) << i;
            dropped += out[i] == 0;
        }
        // With probability .5 about 2000 of the 4000 values drop; a tolerance of .05 allows 1800
        // to 2200.
        EXPECT_NEAR(dropped / (double)n, .5, .05);
        kept.push_back(out);
        cuda_free(values);
        cuda_free(delta);
    }
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_NE(kept[1], kept[2]);
    free_layer(l);
}

#endif

}  // namespace
