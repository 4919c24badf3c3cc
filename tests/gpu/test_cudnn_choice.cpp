// The host-side decisions of the device convolution, tested without a device: descriptor shapes
// from built layers, the algorithm choice under memory and workspace bounds, the no-workspace
// fall-back, the half-precision eligibility and the device assisted-excitation schedule.
#include "layers/connected_layer.h"
#include "layers/convolutional_layer.h"
#include "gpu/cudnn_choice.h"
#include "core/layer.h"
#include "base/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Builds a LEAKY convolution, batch 2 by default. Of the later flags, only the xnor one varies.
layer conv(int c, int h, int w, int n, int groups, int size, int stride_x, int stride_y, int dilation, int pad,
           int batch = 2, int xnor = 0)
{
    return make_convolutional_layer(batch, 1, h, w, c, n, groups, size, stride_x, stride_y, dilation, pad, LEAKY, 0, 0,
                                    xnor, 0, 0, 3, 0, nullptr, 0, 0, 1);
}

void expect_shape(const tensor_shape &s, int n, int c, int h, int w)
{
    EXPECT_EQ(s.n, n);
    EXPECT_EQ(s.c, c);
    EXPECT_EQ(s.h, h);
    EXPECT_EQ(s.w, w);
}

} // namespace

TEST(CudnnChoice, DescriptorShapesFollowTheLayer)
{
    // out_h, out_w and pad_device are the expected output size and device padding.
    struct Case {
        int c, h, w, n, groups, size, sx, sy, dilation, pad;
        int out_h, out_w, pad_device;
    } cases[] = {
        {3, 16, 16, 8, 1, 3, 1, 1, 1, 1, 16, 16, 1},    // same-size 3 x 3
        {8, 16, 12, 16, 1, 3, 2, 2, 1, 1, 8, 6, 1},     // strided
        {8, 16, 16, 8, 8, 3, 1, 1, 1, 1, 16, 16, 1},    // depth-wise: filters see one channel each
        {16, 16, 16, 8, 4, 1, 1, 1, 1, 0, 16, 16, 0},   // grouped 1 x 1
        {4, 15, 15, 4, 1, 3, 1, 2, 1, 1, 8, 15, 1},     // unequal strides
        {4, 16, 16, 4, 1, 3, 1, 1, 2, 1, 16, 16, 2},    // dilation: the border grows with it
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "c " << k.c << " n " << k.n << " groups " << k.groups << " size " << k.size);
        layer l = conv(k.c, k.h, k.w, k.n, k.groups, k.size, k.sx, k.sy, k.dilation, k.pad);
        const convolution_shapes s = convolution_shapes_of(l);
        expect_shape(s.input, 2, k.c, k.h, k.w);
        expect_shape(s.output, 2, k.n, k.out_h, k.out_w);
        // Each filter sees c / groups channels: 8 / 8 = 1 for depth-wise, 16 / 4 = 4 for the
        // grouped 1 x 1.
        expect_shape(s.filter, k.n, k.c / k.groups, k.size, k.size);
        // One normalisation value per filter.
        expect_shape(s.norm_param, 1, k.n, 1, 1);
        EXPECT_EQ(s.pad_h, k.pad_device);
        EXPECT_EQ(s.pad_w, k.pad_device);
        EXPECT_EQ(s.stride_x, k.sx);
        EXPECT_EQ(s.stride_y, k.sy);
        EXPECT_EQ(s.groups, k.groups);
        free_layer(l);
    }
}

TEST(CudnnChoice, ConnectedLayerIsOneByOneConvolution)
{
    // Batch 3, 20 inputs, 7 outputs.
    layer l = make_connected_layer(3, 1, 20, 7, LINEAR, 0);
    const convolution_shapes s = convolution_shapes_of(l);
    expect_shape(s.input, 3, 20, 1, 1);
    expect_shape(s.output, 3, 7, 1, 1);
    expect_shape(s.filter, 7, 20, 1, 1);  // row i of the weights is output i's filter
    EXPECT_EQ(s.pad_h, 0);
    EXPECT_EQ(s.stride_x, 1);
    EXPECT_EQ(s.groups, 1);
    free_layer(l);
}

TEST(CudnnChoice, RaisesGroupsAndStridesToOne)
{
    // Groups, strides and dilation are left at zero here. The filter's channel count 4 / 1 shows
    // that the raised group count is used.
    layer l = {};
    l.type = CONVOLUTIONAL;
    l.batch = 1, l.c = 4, l.h = l.w = 5, l.n = 4, l.size = 3, l.pad = 1, l.out_c = 4, l.out_h = l.out_w = 5;
    const convolution_shapes s = convolution_shapes_of(l);
    EXPECT_EQ(s.groups, 1);
    EXPECT_EQ(s.stride_x, 1);
    EXPECT_EQ(s.stride_y, 1);
    EXPECT_EQ(s.dilation, 1);
    expect_shape(s.filter, 4, 4, 3, 3);
}

TEST(CudnnChoice, AlgorithmChoiceUnderMemoryAndWorkspaceBounds)
{
    // Reading the cases: with the limit, 64 MiB against 64 MiB fits, but 900 MiB against 900 MiB
    // free does not. Algorithms 1 and 6 tie at 3.0, and the earlier one is taken.
    const size_t MiB = 1 << 20;
    // algo, succeeded, time, memory
    const std::vector<algorithm_candidate> c = {
        {0, true, 5.f, 0},         {1, true, 3.f, 64 * MiB}, {2, false, .5f, 0},
        {7, true, 1.f, 0},         {5, true, 2.f, 900 * MiB}, {6, true, 3.f, 8 * MiB},
    };
    struct Case {
        const char *what;
        size_t free_memory;
        cudnn_preference preference;
        size_t limit;
        int excluded;
        int expected;
    } cases[] = {
        {"fastest ignores the limit but not the free memory", 1024 * MiB, CUDNN_PICK_FASTEST, 0, 7, 5},
        {"workspace equal to the free memory does not fit", 900 * MiB, CUDNN_PICK_FASTEST, 0, 7, 1},
        {"the non-fused forward algorithm is never taken", 1024 * MiB, CUDNN_PICK_FASTEST, 0, -1, 7},
        {"within a limit: the fastest that fits, the first of equal times", 1024 * MiB, CUDNN_PICK_WITHIN_LIMIT, 64 * MiB, 7, 1},
        {"a smaller limit leaves less", 1024 * MiB, CUDNN_PICK_WITHIN_LIMIT, 32 * MiB, 7, 6},
        {"smallest: only algorithms without workspace", 1024 * MiB, CUDNN_PICK_SMALLEST, 512 * MiB, 7, 0},
        {"a failed candidate is skipped however fast", 1024 * MiB, CUDNN_PICK_SMALLEST, 0, -1, 7},
    };
    for (const Case &k : cases)
        EXPECT_EQ(pick_convolution_algorithm(c.data(), (int)c.size(), k.free_memory, k.preference, k.limit,
                                             k.excluded),
                  k.expected)
            << k.what;

    // No candidates give -1.
    EXPECT_EQ(pick_convolution_algorithm(c.data(), 0, 1024 * MiB, CUDNN_PICK_FASTEST, 0, -1), -1);
    // A single working candidate still gives -1 when its time exceeds the starting time.
    const algorithm_candidate slow[] = {{3, true, 2000000.f, 0}};
    EXPECT_EQ(pick_convolution_algorithm(slow, 1, 1024 * MiB, CUDNN_PICK_FASTEST, 0, -1), -1)
        << "nothing slower than the starting time is taken";
}

TEST(CudnnChoice, ResizeFallsBackWithoutWorkspaceWhenMemoryIsShort)
{
    struct Case {
        size_t need, free_memory, total;
        bool slow;
        size_t available;
    } cases[] = {
        {100, 1000, 4000, false, 1000},
        {1001, 1000, 4000, true, 1000},  // more than is free
        {1999, 3000, 4000, false, 2000},
        {2000, 3000, 4000, true, 2000},  // half the device or more
        {0, 0, 0, true, 0},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(needs_slow_algorithms(k.need, k.free_memory, k.total), k.slow) << k.need << " of " << k.free_memory;
        EXPECT_EQ(workspace_available(k.free_memory, k.total), k.available);
    }
}

TEST(CudnnChoice, HalfPrecisionEligibility)
{
    layer base = conv(16, 8, 8, 16, 1, 3, 1, 1, 1, 1);
    layer one_by_one = conv(16, 8, 8, 16, 1, 1, 1, 1, 1, 0);
    layer grouped = conv(16, 8, 8, 16, 2, 3, 1, 1, 1, 1);
    layer twelve = conv(16, 8, 8, 12, 1, 3, 1, 1, 1, 1);
    layer odd_channels = conv(12, 8, 8, 16, 1, 3, 1, 1, 1, 1);
    // Batch 2 with the xnor flag set.
    layer xnor = conv(16, 8, 8, 16, 1, 3, 1, 1, 1, 1, 2, 1);
    struct Case {
        const char *what;
        const layer *l;
        int index, train, cudnn_half, iteration, burn_in;
        float loss_scale;
        bool half;
    } cases[] = {
        {"inference", &base, 3, 0, 1, 0, 1000, 1, true},
        {"not asked for", &base, 3, 0, 0, 0, 1000, 1, false},
        {"the first layer", &base, 0, 0, 1, 0, 1000, 1, false},
        {"1 x 1 kernel", &one_by_one, 3, 0, 1, 0, 1000, 1, false},
        {"grouped", &grouped, 3, 0, 1, 0, 1000, 1, false},
        {"12 filters", &twelve, 3, 0, 1, 0, 1000, 1, false},
        {"12 channels", &odd_channels, 3, 0, 1, 0, 1000, 1, false},
        {"XNOR", &xnor, 3, 0, 1, 0, 1000, 1, false},
        {"training within 3 x burn_in", &base, 3, 1, 1, 3000, 1000, 128, false},
        {"training past 3 x burn_in", &base, 3, 1, 1, 3001, 1000, 128, true},
        {"training with loss scale 1", &base, 3, 1, 1, 5000, 1000, 1, false},
        {"1 x 1 while training past burn-in", &one_by_one, 3, 1, 1, 5000, 1000, 128, false},
        {"12 filters while training past burn-in", &twelve, 3, 1, 1, 5000, 1000, 128, false},
    };
    for (const Case &k : cases)
        EXPECT_EQ(runs_half_precision(*k.l, k.index, k.train, k.cudnn_half, k.iteration, k.burn_in, k.loss_scale),
                  k.half)
            << k.what;

    // The pass record form reads the same facts from the network.
    int iteration = 3001;
    network_state s = {};
    s.index = 3;
    s.train = 1;
    s.net.cudnn_half = 1;
    // The iteration is read through a pointer, so changing the local variable below changes the
    // answer without rebuilding s.
    s.net.cur_iteration = &iteration;
    s.net.burn_in = 1000;
    s.net.loss_scale = 128;
    EXPECT_TRUE(runs_half_precision(base, s));
    iteration = 2999;
    EXPECT_FALSE(runs_half_precision(base, s));

    for (layer *l : {&base, &one_by_one, &grouped, &twelve, &odd_channels, &xnor}) free_layer(*l);
}

TEST(CudnnChoice, AssistedExcitationScheduleOfTheDevicePass)
{
    // -1 cannot come from the schedule, so a value left unwritten would show.
    float alpha = -1;
    // A = 1: a cosine over the whole training, off after its first half.
    ASSERT_TRUE(assisted_excitation_alpha_gpu(1, 0, 1000, 100, &alpha));
    EXPECT_FLOAT_EQ(alpha, 1);
    ASSERT_TRUE(assisted_excitation_alpha_gpu(1, 500, 1000, 100, &alpha));
    // (1 + cos(pi · 500 / 1000)) / 2 = 0.5.
    EXPECT_NEAR(alpha, .5f, 1e-6);
    EXPECT_FALSE(assisted_excitation_alpha_gpu(1, 501, 1000, 100, &alpha));
    // A > 1: from burn_in to A, a cosine over burn_in + A.
    EXPECT_FALSE(assisted_excitation_alpha_gpu(400, 99, 1000, 100, &alpha));
    ASSERT_TRUE(assisted_excitation_alpha_gpu(400, 250, 1000, 100, &alpha));
    // 250 lies within burn_in + A = 500, so the angle is pi · 250 / 500 = pi / 2, giving 0.5.
    EXPECT_NEAR(alpha, .5f, 1e-6);
    ASSERT_TRUE(assisted_excitation_alpha_gpu(400, 400, 1000, 100, &alpha));
    EXPECT_NEAR(alpha, (1 + cos(3.141592 * 400 / 500)) / 2, 1e-6);
    EXPECT_FALSE(assisted_excitation_alpha_gpu(400, 401, 1000, 100, &alpha));
}

TEST(CudnnChoice, HalfBuffersOnlyGrow)
{
    // The capacity is the larger of the current one and the requested one.
    EXPECT_EQ(grown_capacity(0, 100), 100u);
    EXPECT_EQ(grown_capacity(100, 40), 100u);
    EXPECT_EQ(grown_capacity(100, 101), 101u);
}

TEST(CudnnChoice, AssistedExcitationMaskCoversTheTruthBoxes)
{
    layer l = {};
    l.batch = 2;
    // A 4 x 2 grid per image: 8 cells, 16 for both images.
    l.out_w = 4;
    l.out_h = 2;
    std::vector<float> truth((size_t)l.batch * assisted_excitation_truths_per_image(), 0.f);
    // slot is the number of values per box, so 2 · slot starts the third box. The second box stays
    // all zero, and its x of 0 ends the list.
    const int slot = assisted_excitation_truths_per_image() / 200;
    // Image 0: a box over the left half; image 1: one cell, then a slot with x = 0 that ends the list
    // (the box after it is ignored).
    float *t0 = truth.data();
    t0[0] = .25f, t0[1] = .5f, t0[2] = .5f, t0[3] = 1.f;
    float *t1 = truth.data() + assisted_excitation_truths_per_image();
    // Centre 0.875 · 4 = 3.5 falls in column 3, and 0.25 · 2 = 0.5 falls in row 0, so the box
    // covers a single cell, index 3 of image 1.
    t1[0] = .875f, t1[1] = .25f, t1[2] = .1f, t1[3] = .1f;
    t1[2 * slot + 0] = .5f, t1[2 * slot + 1] = .5f, t1[2 * slot + 2] = 1.f, t1[2 * slot + 3] = 1.f;
    // Pre-filled with -1, so the comparison fails for any cell left unwritten.
    std::vector<float> mask(16, -1.f);
    assisted_excitation_mask(l, truth.data(), mask.data());
    const std::vector<float> expected = {1, 1, 0, 0, 1, 1, 0, 0,   // image 0
                                         0, 0, 0, 1, 0, 0, 0, 0};  // image 1
    EXPECT_EQ(mask, expected);
}
