// Pooling layers: windowed maximum (plain, AVX, depth, anti-aliased), local and global average,
// each against a direct reference over a table of geometries, gradients against finite
// differences, resize, the table rows and the configuration errors.
#include "layers/avgpool_layer.h"
#include "cpu/cpu_features.h"
#include "cpu/x86/fast_paths.h"
#include "layers/maxpool_layer.h"

#include "layer_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>

namespace {

// One test geometry, with fields in the order batch, channels, height, width. The window is square
// and `size` wide, the x and y strides are separate, and `padding` is the total padding, of which
// reference_pool puts padding / 2 before the first row and column.
struct Pool {
    int batch, c, h, w, size, stride_x, stride_y, padding;
};

// Some rows have unequal x and y strides, one is an identity window of size 1, and
// {1,1,3,3,2,2,2,6} has windows wholly outside the input: its offset is 6 / 2 = 3, so output 0
// covers rows and columns -3..-2.
const Pool pools[] = {
    {2, 3, 7, 9, 2, 2, 2, 1},   {1, 4, 5, 5, 3, 1, 1, 2},  {2, 2, 11, 10, 3, 3, 3, 2}, {1, 3, 8, 13, 3, 2, 2, 2},
    {1, 2, 9, 7, 2, 1, 2, 1},   {1, 3, 6, 6, 5, 1, 1, 4},  {1, 1, 4, 4, 1, 1, 1, 0},   {1, 1, 3, 3, 2, 2, 2, 6},
    {2, 2, 13, 13, 3, 2, 3, 0}, {1, 2, 21, 19, 2, 2, 2, 0}};

// Integer division floors the window count. For example, width 9, pad 1, size 2, stride 2 gives (9
// + 1 - 2) / 2 + 1 = 5.
int out_size(int in, int pad, int size, int stride) { return (in + pad - size) / stride + 1; }

// Direct windowed maximum or inside-average; index -1 and the lowest float for empty windows.
void reference_pool(const Pool &p, const std::vector<float> &in, bool average, std::vector<float> &out,
                    std::vector<int> &index)
{
    // Output widths and heights use the same formula the layer's out_w and out_h are checked
    // against.
    const int ow = out_size(p.w, p.padding, p.size, p.stride_x), oh = out_size(p.h, p.padding, p.size, p.stride_y);
    out.assign((size_t)p.batch * p.c * ow * oh, 0);
    index.assign(out.size(), -1);
    for (int b = 0; b < p.batch; ++b)
        for (int k = 0; k < p.c; ++k)
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    // Flat NCHW offset of the output; `index` stores the flat input offset, batch
                    // included, in the same layout.
                    const size_t o = (((size_t)b * p.c + k) * oh + y) * ow + x;
                    // best starts at the lowest finite float, so a window with no inside position
                    // keeps that value and index -1.
                    float best = -3.4028235e38f, sum = 0;
                    int count = 0;
                    for (int dy = 0; dy < p.size; ++dy)
                        for (int dx = 0; dx < p.size; ++dx) {
                            // Only padding / 2 shifts the window. Padding 1 gives no shift, while
                            // padding 2 or 3 starts each window one row and one column early.
                            const int iy = y * p.stride_y - p.padding / 2 + dy;
                            const int ix = x * p.stride_x - p.padding / 2 + dx;
                            if (iy < 0 || ix < 0 || iy >= p.h || ix >= p.w) continue;
                            const int i = ((b * p.c + k) * p.h + iy) * p.w + ix;
                            sum += in[i];
                            ++count;
                            // A strict comparison keeps the first maximum in row-major window
                            // order, so ties resolve to the lowest dy, then the lowest dx.
                            if (in[i] > best) {
                                best = in[i];
                                index[o] = i;
                            }
                        }
                    // The average divides by the count of inside positions only, not by size *
                    // size; an empty window averages to 0.
                    out[o] = average ? (count ? sum / count : 0) : best;
                }
}

// stderr_of swallows the table row the constructor prints. The three zeros after padding leave
// depth pooling and antialiasing off, since the depth and antialiasing tests below switch them on
// at these positions.
layer make_pool(const Pool &p, bool average, int train = 1)
{
    layer l;
    stderr_of([&] {
        l = make_maxpool_layer(p.batch, p.h, p.w, p.c, p.size, p.stride_x, p.stride_y, p.padding, 0, 0, 0,
                               average ? 1 : 0, train);
    });
    return l;
}

// Distinct values, far enough apart that a finite-difference step never reorders them.
std::vector<float> distinct_values(size_t n)
{
    // Fills 0..n-1, applies a Fisher-Yates shuffle with random_u32, then maps to steps of 0.1 from
    // -3. For example, n = 3 yields some order of -3, -2.9 and -2.8.
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.f);
    for (size_t i = n; i > 1; --i) std::swap(v[i - 1], v[random_u32() % i]);
    for (float &x : v) x = x * 0.1f - 3;
    return v;
}

class MaxpoolGeometry : public ::testing::TestWithParam<Pool> {};

TEST_P(MaxpoolGeometry, TrainingAndInferenceMatchTheDirectMaximum)
{
    const Pool p = GetParam();
    layer l = make_pool(p, false);
    ASSERT_EQ(l.out_w, out_size(p.w, p.padding, p.size, p.stride_x));
    ASSERT_EQ(l.out_h, out_size(p.h, p.padding, p.size, p.stride_y));
    // Few distinct values: ties decide which index wins.
    std::vector<float> input(l.inputs * p.batch);
    // Values 0..3 in windows of up to 25 positions make ties common, so the index check tests the
    // first-maximum rule.
    for (float &v : input) v = (float)(random_u32() % 4);
    std::vector<float> expected;
    std::vector<int> index;
    reference_pool(p, input, false, expected, index);
    // Inference and training must produce the same outputs and the same indexes.
    for (int train : {1, 0}) {
        // Seven is neither a drawn value nor the empty-window value, so any output the layer skips
        // shows up as a mismatch.
        std::fill(l.output, l.output + expected.size(), 7.f);
        forward_maxpool_layer(l, state_for(input.data(), nullptr, train));
        for (size_t i = 0; i < expected.size(); ++i) {
            // Maximum pooling copies a value, so the comparison is exact.
            ASSERT_EQ(l.output[i], expected[i]) << "train " << train << " at " << i;
            ASSERT_EQ(l.indexes[i], index[i]) << "train " << train << " at " << i;
        }
    }
    free_layer(l);
}

TEST_P(MaxpoolGeometry, BackwardMatchesFiniteDifferences)
{
    const Pool p = GetParam();
    layer l = make_pool(p, false);
    std::vector<float> input = distinct_values((size_t)l.inputs * p.batch);
    auto probe = random_vector((size_t)l.outputs * p.batch);
    // Empty windows output the lowest float, whose differences carry no precision; they have no
    // gradient either.
    forward_maxpool_layer(l, state_for(input.data(), nullptr, 1));
    // Zeroing the probe on empty windows drops them from sum(probe * output), so numeric and
    // analytic gradients both ignore them.
    for (size_t i = 0; i < probe.size(); ++i)
        if (l.indexes[i] < 0) probe[i] = 0;
    const auto numeric = numeric_gradient(input, probe, [&] {
        forward_maxpool_layer(l, state_for(input.data(), nullptr, 1));
        return l.output;
    });
    // Forward runs again on the unperturbed input so that indexes and output describe it, and not
    // the last evaluation numeric_gradient made.
    forward_maxpool_layer(l, state_for(input.data(), nullptr, 1));
    std::copy(probe.begin(), probe.end(), l.delta);
    std::vector<float> delta(input.size(), 0.f);
    backward_maxpool_layer(l, state_for(input.data(), delta.data(), 1));
    expect_close(numeric, delta.data(), 1e-3, "input gradient");
    free_layer(l);
}

TEST_P(MaxpoolGeometry, LocalAverageMatchesTheInsideMean)
{
    const Pool p = GetParam();
    layer l = make_pool(p, true);
    // The average flag builds a LOCAL_AVGPOOL layer, not a maximum layer.
    EXPECT_EQ(l.type, LOCAL_AVGPOOL);
    const auto input = random_vector((size_t)l.inputs * p.batch);
    std::vector<float> expected;
    std::vector<int> index;
    reference_pool(p, input, true, expected, index);
    forward_local_avgpool_layer(l, state_for(const_cast<float *>(input.data()), nullptr, 1));
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(l.output[i], expected[i], 1e-5) << i;

    // Backward shares every window's delta over the full window, inside positions only.
    const auto probe = random_vector(expected.size());
    std::copy(probe.begin(), probe.end(), l.delta);
    // Both buffers start at 0.5, so the check also requires the backward pass to add into delta
    // rather than overwrite it.
    std::vector<float> delta(input.size(), .5f), want(input.size(), .5f);
    backward_local_avgpool_layer(l, state_for(const_cast<float *>(input.data()), delta.data(), 1));
    const int ow = l.out_w, oh = l.out_h;
    for (int b = 0; b < p.batch; ++b)
        for (int k = 0; k < p.c; ++k)
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x)
                    for (int dy = 0; dy < p.size; ++dy)
                        for (int dx = 0; dx < p.size; ++dx) {
                            const int iy = y * p.stride_y - p.padding / 2 + dy;
                            const int ix = x * p.stride_x - p.padding / 2 + dx;
                            if (iy < 0 || ix < 0 || iy >= p.h || ix >= p.w) continue;
                            // Each inside position gets probe / (size * size) even where the
                            // forward divided by fewer inside positions. A 3 x 3 corner window
                            // with 4 inside positions gives probe / 9 to each of them.
                            want[((b * p.c + k) * p.h + iy) * p.w + ix] +=
                                probe[(((size_t)b * p.c + k) * oh + y) * ow + x] / (p.size * p.size);
                        }
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(delta[i], want[i], 1e-5) << i;
    free_layer(l);
}

// Each MaxpoolGeometry test runs once per row of `pools`.
INSTANTIATE_TEST_SUITE_P(Geometries, MaxpoolGeometry, ::testing::ValuesIn(pools));

TEST(LocalAvgpool, BackwardIsTheExactGradientWithoutPadding)
{
    // Without padding, every window lies inside the input, so size * size equals the inside count
    // and the backward pass is the exact gradient.
    const Pool p = {2, 3, 9, 8, 3, 2, 2, 0};
    layer l = make_pool(p, true);
    std::vector<float> input = random_vector((size_t)l.inputs * p.batch);
    const auto probe = random_vector((size_t)l.outputs * p.batch);
    const auto numeric = numeric_gradient(input, probe, [&] {
        forward_local_avgpool_layer(l, state_for(input.data(), nullptr, 1));
        return l.output;
    });
    std::copy(probe.begin(), probe.end(), l.delta);
    std::vector<float> delta(input.size(), 0.f);
    backward_local_avgpool_layer(l, state_for(input.data(), delta.data(), 1));
    expect_close(numeric, delta.data(), 1e-3, "input gradient");
    free_layer(l);
}

TEST(LocalAvgpool, CornerDividesByTheInsideCount)
{
    // The offset is 2 / 2 = 1. Output 0 covers rows and columns -1..1, of which 4 positions are
    // inside, giving (4 + 8) / 4. Output 1 covers columns 0..2 over rows -1..1, which is 6 inside
    // positions, giving 12 / 6.
    const Pool p = {1, 1, 4, 4, 3, 1, 1, 2};
    layer l = make_pool(p, true);
    std::vector<float> input(16, 0.f);
    input[0] = 4;
    input[1] = 8;
    forward_local_avgpool_layer(l, state_for(input.data(), nullptr, 0));
    EXPECT_FLOAT_EQ(l.output[0], 12.f / 4);
    EXPECT_FLOAT_EQ(l.output[1], 12.f / 6);
    free_layer(l);
}

// Bit patterns, so that the sign of a zero counts.
static std::vector<uint32_t> bits_of(const std::vector<float> &v)
{
    // Comparing raw bits tells -0 from 0 and treats two equal NaN patterns as equal, which float
    // equality would not.
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

TEST(MaxpoolAvx, MatchesThePlainLoopWithAndWithoutIndexes)
{
    // The test is skipped, not failed, on processors without AVX.
    if (!is_avx()) GTEST_SKIP() << "no AVX on this processor";
    struct Case {
        int size, stride, pad, w, h;
    };
    // Fields are size, stride, pad, w, h. Widths include multiples of 8 and others, and pads run
    // from 0 up to 6 with square strides of 1 or 2.
    const Case cases[] = {{2, 2, 1, 416 / 8, 9}, {2, 2, 0, 40, 7},  {2, 2, 1, 33, 5},   {3, 1, 2, 37, 6},
                          {2, 1, 1, 17, 4},      {5, 1, 4, 29, 8},  {1, 1, 0, 23, 3},   {3, 1, 0, 26, 5},
                          {2, 2, 1, 15, 15},     {6, 1, 5, 64, 2},  {2, 2, 1, 416, 3},  {2, 2, 1, 26, 26},
                          {2, 2, 2, 35, 6},      {2, 2, 3, 50, 5},  {2, 2, 0, 17, 1},   {3, 1, 2, 13, 13},
                          {3, 1, 2, 52, 7},      {3, 1, 1, 41, 4},  {3, 1, 6, 20, 3},   {2, 2, 1, 7, 3}};
    // Small integers make ties; the second set adds signed zeros, NaN and -inf, which the plain
    // loop never picks (a window of them alone gives the lowest float and index -1).
    const float specials[] = {-2, -1, -0.f, 0, 1, 2, NAN, -INFINITY};
    for (int set = 0; set < 2; ++set) {
        for (const Case &cs : cases) {
            const int c = 3, batch = 2;
            const int ow = out_size(cs.w, cs.pad, cs.size, cs.stride);
            const int oh = out_size(cs.h, cs.pad, cs.size, cs.stride);
            std::vector<float> in((size_t)batch * c * cs.w * cs.h);
            // Set 0 draws integers -2..2; set 1 draws from `specials`.
            for (float &v : in) v = set == 0 ? (float)(random_u32() % 5) - 2 : specials[random_u32() % 8];
            const size_t n = (size_t)batch * c * ow * oh;
            // The fast buffers start at 9 and -7 so that entries the AVX path fails to write
            // differ from the plain result.
            std::vector<float> plain(n), fast(n, 9.f), fast_no_index(n, 9.f);
            std::vector<int> plain_index(n), fast_index(n, -7);
            // The plain routine takes separate x and y strides, while the AVX routine takes one,
            // so each case passes the same stride twice.
            forward_maxpool_plain(in.data(), plain.data(), plain_index.data(), cs.size, cs.w, cs.h, ow, oh, c, cs.pad,
                                  cs.stride, cs.stride, batch);
            forward_maxpool_avx(in.data(), fast.data(), fast_index.data(), cs.size, cs.w, cs.h, ow, oh, c, cs.pad,
                                cs.stride, batch);
            // A null index pointer must still produce bit-identical outputs.
            forward_maxpool_avx(in.data(), fast_no_index.data(), nullptr, cs.size, cs.w, cs.h, ow, oh, c, cs.pad,
                                cs.stride, batch);
            const std::string what = "set " + std::to_string(set) + " size " + std::to_string(cs.size) + " stride " +
                                     std::to_string(cs.stride) + " pad " + std::to_string(cs.pad) + " w " +
                                     std::to_string(cs.w) + " h " + std::to_string(cs.h);
            EXPECT_EQ(bits_of(plain), bits_of(fast)) << what;
            EXPECT_EQ(bits_of(plain), bits_of(fast_no_index)) << what;
            EXPECT_EQ(plain_index, fast_index) << what;
        }
    }
}

TEST(MaxpoolDepth, MaximumAcrossChannelGroups)
{
    layer l;
    // Window 1, stride 1 and pad 0 with depth flag 1 and 2 output channels fold 6 channels into 2
    // without changing the 4 x 3 spatial size.
    stderr_of([&] { l = make_maxpool_layer(2, 3, 4, 6, 1, 1, 1, 0, 1, 2, 0, 0, 1); });
    EXPECT_EQ(l.out_c, 2);
    EXPECT_EQ(l.out_w, 4);
    EXPECT_EQ(l.out_h, 3);
    std::vector<float> input = distinct_values((size_t)l.inputs * 2);
    forward_maxpool_layer(l, state_for(input.data(), nullptr, 1));
    const int spatial = 12;
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int i = 0; i < spatial; ++i) {
                float best = -1e30f;
                // Group g takes the maximum over channels g, g + 2 and g + 4, which are the
                // channels whose number mod 2 equals g.
                for (int k = g; k < 6; k += 2) best = std::max(best, input[(b * 6 + k) * spatial + i]);
                ASSERT_EQ(l.output[(b * 2 + g) * spatial + i], best);
            }
    const auto probe = random_vector((size_t)l.outputs * 2);
    const auto numeric = numeric_gradient(input, probe, [&] {
        forward_maxpool_layer(l, state_for(input.data(), nullptr, 1));
        return l.output;
    });
    forward_maxpool_layer(l, state_for(input.data(), nullptr, 1));
    std::copy(probe.begin(), probe.end(), l.delta);
    std::vector<float> delta(input.size(), 0.f);
    backward_maxpool_layer(l, state_for(input.data(), delta.data(), 1));
    expect_close(numeric, delta.data(), 1e-3, "input gradient");

    // Resizing keeps the spatial size of a depth maximum whatever its window.
    resize_maxpool_layer(&l, 7, 5);
    EXPECT_EQ(l.out_w, 7);
    EXPECT_EQ(l.out_h, 5);
    EXPECT_EQ(l.outputs, 7 * 5 * 2);
    free_layer(l);
}

TEST(MaxpoolAntialiasing, BlurFollowsTheStrideOnePool)
{
    // The reference geometry is the stride-1 pool the layer runs before its strided blur; with
    // padding 1 its 8 x 8 output keeps the input size.
    const Pool p = {1, 2, 8, 8, 2, 1, 1, 1};
    layer l;
    // The antialiasing flag is the third argument after padding, and its table row names an inner
    // convolution.
    const std::string row = stderr_of([&] { l = make_maxpool_layer(1, 8, 8, 2, 2, 2, 2, 1, 0, 0, 1, 0, 0); });
    EXPECT_NE(row.find("AA:  conv"), std::string::npos) << row;
    ASSERT_NE(l.input_layer, nullptr);
    // The layer itself pools at stride 1. Its input_layer blurs at stride 2, taking the 8-wide map
    // down to 4.
    EXPECT_EQ(l.stride_x, 1);
    EXPECT_EQ(l.out_w, 8);
    EXPECT_EQ(l.input_layer->out_w, 4);
    const auto input = random_vector(l.inputs);
    std::vector<float> pooled;
    std::vector<int> index;
    reference_pool(p, input, false, pooled, index);
    // workspace_size is in bytes; the extra float rounds up.
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    network_state s = state_for(const_cast<float *>(input.data()), nullptr, 0);
    s.workspace = workspace.data();
    forward_maxpool_layer(l, s);
    // The separable [1, 2, 1] / 4 filter is centred on (2y, 2x) with taps outside the 8 x 8 map
    // dropped. For output (0, 0), only rows and columns 0..1 contribute, with weights .25, .125,
    // .125 and .0625.
    const float taps[3] = {.25f, .5f, .25f};
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                double sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int iy = 2 * y + dy, ix = 2 * x + dx;
                        if (iy < 0 || ix < 0 || iy >= 8 || ix >= 8) continue;
                        sum += taps[dy + 1] * taps[dx + 1] * pooled[(k * 8 + iy) * 8 + ix];
                    }
                ASSERT_NEAR(l.output[(k * 4 + y) * 4 + x], sum, 1e-5);
            }
    free_layer(l);
}

TEST(Maxpool, ResizeRecomputesTheShape)
{
    // (416 + 1 - 2) / 2 + 1 = 208. After resizing to 33 x 21, this gives 17 x 11 by the same
    // formula.
    layer l = make_pool({2, 3, 416, 416, 2, 2, 2, 1}, false);
    EXPECT_EQ(l.out_w, 208);
    resize_maxpool_layer(&l, 33, 21);
    EXPECT_EQ(l.inputs, 33 * 21 * 3);
    EXPECT_EQ(l.out_w, 17);
    EXPECT_EQ(l.out_h, 11);
    EXPECT_EQ(l.outputs, 17 * 11 * 3);
    // Pool lists h before w, so this is a 33-wide, 21-high input.
    const Pool p = {2, 3, 21, 33, 2, 2, 2, 1};
    const auto input = random_vector((size_t)l.inputs * 2);
    std::vector<float> expected;
    std::vector<int> index;
    reference_pool(p, input, false, expected, index);
    forward_maxpool_layer(l, state_for(const_cast<float *>(input.data()), nullptr, 1));
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(l.output[i], expected[i]);
    EXPECT_EQ(std::vector<int>(l.indexes, l.indexes + index.size()), index);
    free_layer(l);
}

TEST(Maxpool, EmptyWindowYieldsLowestValueAndNoIndex)
{
    // With offset 6 / 2 = 3, output 0's window covers rows and columns -3..-2, so it sees no
    // input.
    layer l = make_pool({1, 1, 3, 3, 2, 2, 2, 6}, false);
    std::vector<float> input(9, 1.f);
    forward_maxpool_layer(l, state_for(input.data(), nullptr, 1));
    EXPECT_EQ(l.output[0], -3.4028235e38f);
    EXPECT_EQ(l.indexes[0], -1);
    // The window of output 0 lies entirely outside the input: its delta goes nowhere.
    std::fill(l.delta, l.delta + l.outputs, 0.f);
    l.delta[0] = 5;
    std::vector<float> delta(9, 0.f);
    backward_maxpool_layer(l, state_for(input.data(), delta.data(), 1));
    // All nine input positions keep a zero delta, so output 0's delta of 5 reaches no input.
    EXPECT_EQ(std::count(delta.begin(), delta.end(), 0.f), 9);
    free_layer(l);
}

TEST(MaxpoolParse, DefaultsFollowTheStride)
{
    {
        // Only size and stride are set; pad defaults to 1, and in both blocks here it comes out as
        // size - 1.
        Options o({{"size", "2"}, {"stride", "2"}});
        layer l;
        const std::string err = stderr_of([&] { l = parse_maxpool(o.l, params_for(416, 416, 16)); });
        EXPECT_EQ(l.pad, 1);
        EXPECT_EQ(l.out_w, 208);
        // The row is compared verbatim, spacing and BFLOPs figure included.
        EXPECT_EQ(err, "max                2x 2/ 2    416 x 416 x  16 ->  208 x 208 x  16 0.003 BF\n");
        free_layer(l);
    }
    {
        // With size missing, it takes the stride's value 3 and reports the default on stderr.
        Options o({{"stride", "3"}});
        layer l;
        const std::string err = stderr_of([&] { l = parse_maxpool(o.l, params_for(9, 9, 1)); });
        EXPECT_EQ(l.size, 3);
        EXPECT_EQ(l.pad, 2);
        EXPECT_EQ(err.substr(0, err.find("max")), "size: Using default '3'\n");
        free_layer(l);
    }
    {
        // Separate strides replace `stride`, which still reports its default of 1. params_for
        // takes height, width and channels, so the row reads 12 x 10 and out_h is (10 + 2 - 3) / 2
        // + 1 = 5.
        Options o({{"size", "3"}, {"stride_x", "1"}, {"stride_y", "2"}, {"maxpool_zero_nonmax", "1"}});
        layer l;
        const std::string err = stderr_of([&] { l = parse_maxpool(o.l, params_for(10, 12, 4)); });
        EXPECT_EQ(err, "stride: Using default '1'\n"
                       "max               3x 3/ 1x 2   12 x  10 x   4 ->   12 x   5 x   4 0.000 BF\n");
        EXPECT_EQ(l.maxpool_zero_nonmax, 1);
        free_layer(l);
    }
}

TEST(Pooling, TableRowsPrintedExactly)
{
    // This builds a 26 x 26 x 64 layer with size 3 and pad 2; depth mode also asks for 32 output
    // channels.
    auto row = [](int depth, int avg, int sx, int sy) {
        layer l;
        const std::string s = stderr_of(
            [&] { l = make_maxpool_layer(1, 26, 26, 64, 3, sx, sy, 2, depth, depth ? 32 : 0, 0, avg, 0); });
        free_layer(l);
        return s;
    };
    EXPECT_EQ(row(0, 0, 1, 1), "max                3x 3/ 1     26 x  26 x  64 ->   26 x  26 x  64 0.000 BF\n");
    EXPECT_EQ(row(0, 1, 2, 2), "avg                3x 3/ 2     26 x  26 x  64 ->   13 x  13 x  64 0.000 BF\n");
    // With unequal strides the row prints both and shifts one column left.
    EXPECT_EQ(row(0, 1, 1, 2), "avg               3x 3/ 1x 2   26 x  26 x  64 ->   26 x  13 x  64 0.000 BF\n");
    EXPECT_EQ(row(1, 0, 1, 1), "max-depth          3x 3/ 1     26 x  26 x  64 ->   26 x  26 x  32 0.000 BF\n");
    layer g;
    // The global average layer takes (batch, w, h, c) and reports only the channel count as
    // output.
    EXPECT_EQ(stderr_of([&] { g = make_avgpool_layer(1, 13, 13, 512); }),
              "avg                            13 x  13 x 512 ->    512\n");
    free_layer(g);
}

TEST(Avgpool, ForwardBackwardAndResize)
{
    const int batch = 2, w = 5, h = 3, c = 4;
    layer l;
    stderr_of([&] { l = make_avgpool_layer(batch, w, h, c); });
    std::vector<float> input = random_vector((size_t)batch * w * h * c);
    forward_avgpool_layer(l, state_for(input.data(), nullptr, 1));
    // Each (batch, channel) plane of w * h values averages to one output.
    for (int i = 0; i < batch * c; ++i) {
        double sum = 0;
        for (int j = 0; j < w * h; ++j) sum += input[i * w * h + j];
        ASSERT_NEAR(l.output[i], sum / (w * h), 1e-6);
    }
    const auto probe = random_vector((size_t)batch * c);
    const auto numeric = numeric_gradient(input, probe, [&] {
        forward_avgpool_layer(l, state_for(input.data(), nullptr, 1));
        return l.output;
    });
    std::copy(probe.begin(), probe.end(), l.delta);
    std::vector<float> delta(input.size(), 0.f);
    backward_avgpool_layer(l, state_for(input.data(), delta.data(), 1));
    expect_close(numeric, delta.data(), 1e-3, "input gradient");

    // The resize changes only the input plane; the output stays one value per channel.
    resize_avgpool_layer(&l, 7, 2);
    EXPECT_EQ(l.inputs, 7 * 2 * c);
    EXPECT_EQ(l.outputs, c);
    free_layer(l);
}

TEST(PoolingDeathTest, LayersBeforeMustOutputImages)
{
    // Threadsafe death tests re-run the test binary for each EXPECT_EXIT instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Options o({{"size", "2"}});
    // Each parser exits with code 1 when any of height, width or channels is zero.
    EXPECT_EXIT(parse_maxpool(o.l, params_for(0, 4, 4)), ::testing::ExitedWithCode(1),
                "Layer before \\[maxpool\\] layer must output image.");
    EXPECT_EXIT(parse_local_avgpool(o.l, params_for(4, 0, 4)), ::testing::ExitedWithCode(1),
                "Layer before \\[local_avgpool\\] layer must output image.");
    EXPECT_EXIT(parse_avgpool(o.l, params_for(4, 4, 0)), ::testing::ExitedWithCode(1),
                "Layer before avgpool layer must output image.");
    // Size defaults to the stride, so stride 0 yields size 0, which fails the range check.
    Options zero({{"stride", "0"}});
    EXPECT_EXIT(parse_maxpool(zero.l, params_for(4, 4, 4)), ::testing::ExitedWithCode(1),
                "size = 0 is out of range \\[1, 2147483647\\]");
    // A window of 9 with no padding gives (4 + 0 - 9), a negative count, on a 4 x 4 input.
    Options big({{"size", "9"}, {"padding", "0"}});
    EXPECT_EXIT(parse_local_avgpool(big.l, params_for(4, 4, 4)), ::testing::ExitedWithCode(1),
                "does not fit the 4 x 4 input");
}

} // namespace
