// The reduced-precision products: the plain loops against sums computed independently, and every
// fast path the processor has against the plain loop, bit for bit, on random data whose row, column
// and depth counts stress every tile's tails (the tile path's bfloat16 sums within their rounding,
// and bit for bit where every order of the sums is exact); the refused tile state; the packing of a
// convolution window against a direct reading of the image.
#include "cpu/cpu_features.h"
#include "cpu/low_precision.h"
#include "cpu/x86/fast_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct shape {
    int rows, columns, depth;
};
// Tails of every tile: rows past multiples of 8, 3 and 2 (and of the tile paths' 16 and 32); columns
// inside a panel, past a half and a vector; depths that are not multiples of 4 or 2 nor of the tile
// step (64 bytes: 64 bytes, 32 halves), or exactly one or two steps; some large enough to cross a
// panel chunk (the tile paths' chunks are four times longer).
const shape shapes[] = {{1, 1, 1},     {3, 5, 3},     {7, 17, 9},     {8, 32, 4},    {9, 33, 27},
                        {13, 95, 75},  {17, 100, 147}, {2, 31, 1153},  {24, 64, 288}, {5, 300, 2305},
                        {16, 32, 64},  {33, 40, 32},  {47, 70, 129},  {64, 97, 200}, {81, 33, 531},
                        {3, 700, 2305}};

struct operands {
    std::vector<int8_t> a8;
    std::vector<uint8_t> b8;
    std::vector<uint16_t> a16, b16;
    std::vector<int32_t> sums;
    std::vector<float> scales, biases;
    std::vector<float> x, w; // the values before packing, columns of x of depth values
};

// With small_integers the values before packing are integers in [-2, 2], so that every bfloat16 sum
// is exact whatever the order of its additions.
operands make_operands(const shape &s, unsigned seed, bool small_integers = false)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> w8(-127, 127), x8(0, 255);
    std::uniform_real_distribution<float> real(-2, 2);
    std::uniform_int_distribution<int> integer(-2, 2);
    auto u = [&](std::mt19937 &g) { return small_integers ? (float)integer(g) : real(g); };
    operands o;
    const int d4 = lowp_depth4(s.depth), d2 = lowp_depth2(s.depth);
    o.a8.assign((size_t)s.rows * d4, 0);
    o.a16.assign((size_t)s.rows * d2, 0);
    o.sums.resize(s.rows);
    o.w.resize((size_t)s.rows * s.depth);
    for (int m = 0; m < s.rows; ++m)
        for (int k = 0; k < s.depth; ++k) {
            o.a8[(size_t)m * d4 + k] = (int8_t)w8(rng);
            o.sums[m] += o.a8[(size_t)m * d4 + k];
            o.w[(size_t)m * s.depth + k] = u(rng);
            o.a16[(size_t)m * d2 + k] = float_to_bf16(o.w[(size_t)m * s.depth + k]);
        }
    std::vector<uint8_t> x(s.columns * (size_t)s.depth);
    for (auto &v : x) v = (uint8_t)x8(rng);
    o.x.resize(x.size());
    for (auto &v : o.x) v = u(rng);
    o.b8.resize((size_t)lowp_panels(s.columns) * d4 * lowp_panel);
    o.b16.resize((size_t)lowp_panels(s.columns) * d2 * lowp_panel);
    pack_vectors_u8(x.data(), s.depth, s.depth, s.columns, o.b8.data());
    pack_vectors_bf16(o.x.data(), s.depth, s.depth, s.columns, o.b16.data());
    for (int m = 0; m < s.rows; ++m) {
        o.scales.push_back(u(rng) * 1e-3f);
        o.biases.push_back(u(rng));
    }
    return o;
}

lowp_finish finish_of(const operands &o, int zero_point, bool leaky)
{
    return {o.sums.data(), o.scales.data(), o.biases.data(), zero_point, leaky};
}

using int8_kernel = void (*)(int, int, int, int, int, int, const int8_t *, const uint8_t *, float *, int,
                             const lowp_finish &);
using bf16_kernel = void (*)(int, int, int, int, int, int, const uint16_t *, const uint16_t *, float *, int,
                             const lowp_finish &);

struct int8_path {
    const char *name;
    int (*has)();
    int8_kernel kernel;
};
// plain_order: the path adds in the plain loop's order, so it gives the plain bits on any data;
// otherwise only where every order gives the same sum.
struct bf16_path {
    const char *name;
    int (*has)();
    bf16_kernel kernel;
    bool plain_order;
};
const int8_path int8_paths[] = {{"avx2", is_fma_avx2, gemm_int8_panels_avx2},
                                {"avx_vnni", is_avx_vnni, gemm_int8_panels_avx_vnni},
                                {"avx512_vnni", is_avx512_vnni, gemm_int8_panels_avx512_vnni},
                                {"amx_int8", is_amx_int8, gemm_int8_panels_amx}};
const bf16_path bf16_paths[] = {{"avx2", is_fma_avx2, gemm_bf16_panels_avx2, true},
                                {"avx512_bf16", is_avx512_bf16, gemm_bf16_panels_avx512_bf16, true},
                                {"amx_bf16", is_amx_bf16, gemm_bf16_panels_amx, false}};

// The output matrix with a leading dimension past its columns, the gap filled with a sentinel that
// must survive.
constexpr float sentinel = -12345.f;
std::vector<float> output_for(const shape &s) { return std::vector<float>((size_t)s.rows * (s.columns + 3), sentinel); }

TEST(LowPrecision, PlainInt8SumsAreTheExactProducts)
{
    for (const shape &s : shapes) {
        const operands o = make_operands(s, 7u + s.depth);
        for (bool leaky : {false, true}) {
            const int zp = 37;
            std::vector<float> c = output_for(s);
            const int ldc = s.columns + 3;
            gemm_int8_panels_plain(0, s.rows, 0, lowp_panels(s.columns), s.columns, lowp_depth4(s.depth), o.a8.data(),
                                   o.b8.data(), c.data(), ldc, finish_of(o, zp, leaky));
            for (int m = 0; m < s.rows; ++m)
                for (int n = 0; n < s.columns + 3; ++n) {
                    const float got = c[(size_t)m * ldc + n];
                    if (n >= s.columns) {
                        ASSERT_EQ(got, sentinel);
                        continue;
                    }
                    int64_t sum = 0;
                    for (int k = 0; k < s.depth; ++k) {
                        const uint8_t x = o.b8[(size_t)(n / 32) * lowp_depth4(s.depth) * 32 + ((k / 4) * 32 + n % 32) * 4 + k % 4];
                        sum += (int64_t)o.a8[(size_t)m * lowp_depth4(s.depth) + k] * (x - zp);
                    }
                    double y = (double)sum * o.scales[m] + o.biases[m];
                    if (leaky && y <= 0) y *= 0.1;
                    ASSERT_NEAR(got, y, 1e-5 * (1 + std::fabs(y))) << s.rows << "x" << s.columns << "x" << s.depth;
                }
        }
    }
}

TEST(LowPrecision, PlainBf16SumsAreCloseToTheExactProducts)
{
    for (const shape &s : shapes) {
        const operands o = make_operands(s, 11u + s.depth);
        std::vector<float> c = output_for(s);
        const int ldc = s.columns + 3;
        gemm_bf16_panels_plain(0, s.rows, 0, lowp_panels(s.columns), s.columns, lowp_depth2(s.depth), o.a16.data(),
                               o.b16.data(), c.data(), ldc, finish_of(o, 0, false));
        for (int m = 0; m < s.rows; ++m)
            for (int n = 0; n < s.columns; ++n) {
                double sum = 0, magnitude = 0;
                for (int k = 0; k < s.depth; ++k) {
                    const double p = (double)bf16_to_float(o.a16[(size_t)m * lowp_depth2(s.depth) + k]) *
                                     bf16_to_float(float_to_bf16(o.x[(size_t)n * s.depth + k]));
                    sum += p;
                    magnitude += std::fabs(p);
                }
                ASSERT_NEAR(c[(size_t)m * ldc + n], sum + o.biases[m], 1e-6 * s.depth * (magnitude + 1));
            }
    }
}

// Rows and panels in parts, as the threads share them out, must give what one call gives.
template <typename Path, typename Plain, typename A, typename B>
void compare_paths(const Path &path, Plain plain, const A &a, const B &b, const shape &s, int depth,
                   const lowp_finish &f)
{
    const int panels = lowp_panels(s.columns), ldc = s.columns + 3;
    std::vector<float> want = output_for(s), got = output_for(s);
    plain(0, s.rows, 0, panels, s.columns, depth, a.data(), b.data(), want.data(), ldc, f);
    const int mid_row = s.rows / 2, mid_panel = panels / 2;
    path.kernel(0, mid_row, 0, panels, s.columns, depth, a.data(), b.data(), got.data(), ldc, f);
    path.kernel(mid_row, s.rows, 0, mid_panel, s.columns, depth, a.data(), b.data(), got.data(), ldc, f);
    path.kernel(mid_row, s.rows, mid_panel, panels, s.columns, depth, a.data(), b.data(), got.data(), ldc, f);
    ASSERT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float)))
        << path.name << " " << s.rows << "x" << s.columns << "x" << s.depth;
}

TEST(LowPrecision, Int8FastPathsGiveThePlainBits)
{
    for (const int8_path &path : int8_paths) {
        if (!path.has()) {
            printf("skipped %s: the processor lacks it\n", path.name);
            continue;
        }
        for (const shape &s : shapes) {
            const operands o = make_operands(s, 3u + s.columns);
            for (bool leaky : {false, true})
                compare_paths(path, gemm_int8_panels_plain, o.a8, o.b8, s, lowp_depth4(s.depth),
                              finish_of(o, leaky ? 200 : 0, leaky));
        }
    }
}

TEST(LowPrecision, Bf16FastPathsGiveThePlainBits)
{
    for (const bf16_path &path : bf16_paths) {
        if (!path.has()) {
            printf("skipped %s: the processor lacks it\n", path.name);
            continue;
        }
        for (const shape &s : shapes)
            for (bool small_integers : {false, true}) {
                if (!small_integers && !path.plain_order) continue;
                const operands o = make_operands(s, 5u + s.columns, small_integers);
                for (bool leaky : {false, true})
                    compare_paths(path, gemm_bf16_panels_plain, o.a16, o.b16, s, lowp_depth2(s.depth),
                                  finish_of(o, 0, leaky));
            }
    }
}

// The tile instruction does not add a pair's products one by one as the plain loop does (on the
// processor this was written on, one pair at a time adds the pair's rounded sum to the accumulator;
// over a step of 32 pairs the order is its own), so its sums are compared within what rounding
// allows. Each path adds the n = depth2 exact products (and zeros) in some order, every addition
// rounded to single precision: each of them is within γ·Σ|p| of the exact sum, γ = n·u/(1 − n·u),
// taking u = 2^-23 (a whole unit in the last place, which holds for truncation too); so the two
// differ by at most 2γ·Σ|p|. Adding the bias rounds once more on each side (2^-23·|y| each, with a
// margin for y's own difference); the instruction flushes results below 2^-126 to zero at each of
// at most n additions; the leaky slope only shrinks a difference. The bits must not depend on how
// rows and panels are split between calls (threads).
TEST(LowPrecision, Bf16TileSumsStayWithinTheirRounding)
{
    if (!is_amx_bf16()) GTEST_SKIP() << "the processor (or the operating system) gives no bfloat16 tiles";
    for (const shape &s : shapes) {
        const operands o = make_operands(s, 31u + s.depth);
        const int depth2 = lowp_depth2(s.depth), panels = lowp_panels(s.columns), ldc = s.columns + 3;
        for (bool leaky : {false, true}) {
            const lowp_finish f = finish_of(o, 0, leaky);
            std::vector<float> plain = output_for(s), whole = output_for(s);
            gemm_bf16_panels_plain(0, s.rows, 0, panels, s.columns, depth2, o.a16.data(), o.b16.data(), plain.data(),
                                   ldc, f);
            gemm_bf16_panels_amx(0, s.rows, 0, panels, s.columns, depth2, o.a16.data(), o.b16.data(), whole.data(), ldc,
                                 f);
            compare_paths(bf16_path{"amx_bf16 split", is_amx_bf16, gemm_bf16_panels_amx, false},
                          gemm_bf16_panels_amx, o.a16, o.b16, s, depth2, f);
            const double n = depth2, u = std::ldexp(1.0, -23), gamma = n * u / (1 - n * u);
            for (int m = 0; m < s.rows; ++m)
                for (int j = 0; j < ldc; ++j) {
                    const float want = plain[(size_t)m * ldc + j], got = whole[(size_t)m * ldc + j];
                    if (j >= s.columns) {
                        ASSERT_EQ(got, sentinel);
                        continue;
                    }
                    double magnitude = 0;
                    for (int k = 0; k < depth2; ++k)
                        magnitude += std::fabs((double)bf16_to_float(o.a16[(size_t)m * depth2 + k]) *
                                               bf16_to_float(o.b16[((size_t)(j / 32) * depth2 / 2 + k / 2) * 64 +
                                                                   j % 32 * 2 + k % 2]));
                    const double bound = 2 * gamma * magnitude + 3 * u * (std::fabs(want) + std::fabs(o.biases[m])) +
                                         n * std::ldexp(1.0, -126);
                    ASSERT_NEAR(got, want, bound) << s.rows << "x" << s.columns << "x" << s.depth << " row " << m
                                                  << " column " << j;
                }
        }
    }
}

TEST(LowPrecision, TheSelectorFollowsThePath)
{
    const shape s = {9, 70, 21};
    const operands o = make_operands(s, 99);
    const lowp_finish f = finish_of(o, 12, true);
    std::vector<float> plain = output_for(s), chosen = output_for(s);
    gemm_int8_panels_plain(0, s.rows, 0, lowp_panels(s.columns), s.columns, lowp_depth4(s.depth), o.a8.data(),
                           o.b8.data(), plain.data(), s.columns + 3, f);
    for (GEMM_PATH p : {GEMM_PATH_PLAIN, GEMM_PATH_AVX2, GEMM_PATH_AVX512, GEMM_PATH_AUTO}) {
        const GEMM_PATH previous = gemm_select_path(p);
        gemm_int8_panels(0, s.rows, 0, lowp_panels(s.columns), s.columns, lowp_depth4(s.depth), o.a8.data(),
                         o.b8.data(), chosen.data(), s.columns + 3, f);
        if (p == GEMM_PATH_PLAIN) EXPECT_FALSE(cpu_allows(CPU_AVX_VNNI) || cpu_allows(CPU_AVX512_BF16));
        if (p == GEMM_PATH_AVX2) EXPECT_FALSE(cpu_allows(CPU_AVX512_VNNI) || cpu_allows(CPU_AVX512_BF16));
        // AVX-512 without the tiles, so that the two can be compared on one machine; AUTO takes them.
        if (p != GEMM_PATH_AUTO) EXPECT_FALSE(cpu_allows(CPU_AMX_INT8) || cpu_allows(CPU_AMX_BF16));
        if (p == GEMM_PATH_AVX512) EXPECT_EQ(cpu_allows(CPU_AVX512_VNNI), is_avx512_vnni());
        if (p == GEMM_PATH_AUTO) EXPECT_EQ(cpu_allows(CPU_AMX_INT8), is_amx_int8());
        if (p == GEMM_PATH_AUTO) EXPECT_EQ(cpu_allows(CPU_AMX_BF16), is_amx_bf16());
        gemm_select_path(previous);
        EXPECT_EQ(0, memcmp(plain.data(), chosen.data(), plain.size() * sizeof(float))) << p;
    }
}

// The operating system's answers to the request for the tile state, as the probe sees them.
constexpr int get_permission = 0x1022, request_permission = 0x1023, tile_data = 18;
long refused_with_eperm(int code, unsigned long)
{
    if (code != request_permission) return 0;
    errno = EPERM;
    return -1;
}
long unknown_to_an_old_kernel(int, unsigned long)
{
    errno = EINVAL;
    return -1;
}
long granted_but_not_confirmed(int code, unsigned long) { return code == request_permission ? 0 : (errno = EINVAL, -1); }
long granted_without_tile_data(int code, unsigned long argument)
{
    if (code == get_permission) *(unsigned long *)argument = (1ul << 17) | 3;
    return 0;
}

// Both products through the dispatcher against the plain loops, bit for bit.
bool products_give_the_plain_bits()
{
    const shape s = {37, 70, 150};
    const operands o = make_operands(s, 8);
    const int panels = lowp_panels(s.columns), ldc = s.columns + 3;
    const lowp_finish f = finish_of(o, 9, true);
    std::vector<float> want = output_for(s), got = output_for(s), want16 = output_for(s), got16 = output_for(s);
    gemm_int8_panels_plain(0, s.rows, 0, panels, s.columns, lowp_depth4(s.depth), o.a8.data(), o.b8.data(), want.data(),
                           ldc, f);
    gemm_int8_panels(0, s.rows, 0, panels, s.columns, lowp_depth4(s.depth), o.a8.data(), o.b8.data(), got.data(), ldc, f);
    gemm_bf16_panels_plain(0, s.rows, 0, panels, s.columns, lowp_depth2(s.depth), o.a16.data(), o.b16.data(),
                           want16.data(), ldc, f);
    gemm_bf16_panels(0, s.rows, 0, panels, s.columns, lowp_depth2(s.depth), o.a16.data(), o.b16.data(), got16.data(),
                     ldc, f);
    return !memcmp(want.data(), got.data(), want.size() * sizeof(float)) &&
           !memcmp(want16.data(), got16.data(), want16.size() * sizeof(float));
}

// A refused tile state (an old kernel, a sandbox) leaves the tiles unused, quietly, and the products
// on the vector paths with their plain bits. Each child starts afresh (the threadsafe style runs the
// test again in a new process), so the refusing request is in place before the first question.
TEST(LowPrecisionDeathTest, ARefusedTileStateFallsBackToTheVectorPaths)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        tile_permission_request request;
    } refusals[] = {{"refused", refused_with_eperm},
                    {"unknown request", unknown_to_an_old_kernel},
                    {"unconfirmed", granted_but_not_confirmed},
                    {"no tile data", granted_without_tile_data}};
    for (const auto &r : refusals)
        EXPECT_EXIT(
            {
                cpu_set_tile_permission_request(r.request);
                const bool none = !is_amx_int8() && !is_amx_bf16() && !cpu_allows(CPU_AMX_INT8) &&
                                  !cpu_allows(CPU_AMX_BF16);
                exit(none && products_give_the_plain_bits() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << r.name;
}

// The leave is asked for the tile data, then confirmed, only where the processor has the tiles.
unsigned long asked[2][2];
int asked_count = 0;
long granting(int code, unsigned long argument)
{
    if (asked_count < 2) asked[asked_count][0] = (unsigned long)code, asked[asked_count][1] = argument;
    ++asked_count;
    if (code == get_permission) *(unsigned long *)argument = 1ul << tile_data;
    return 0;
}

TEST(LowPrecisionDeathTest, TheTileStateIsAskedForOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cpu_set_tile_permission_request(granting);
            const int int8 = is_amx_int8();
            const int bf16 = is_amx_bf16();
            if (asked_count == 0) exit(int8 || bf16 ? 1 : 0);  // no tiles on this processor
            const bool protocol = asked_count == 2 && asked[0][0] == request_permission &&
                                  asked[0][1] == tile_data && asked[1][0] == get_permission && asked[1][1] != 0;
            exit(protocol && (int8 || bf16) ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LowPrecision, Bf16RoundsToNearestEven)
{
    const struct {
        uint32_t in;
        uint16_t out;
    } cases[] = {{0x3F800000, 0x3F80}, {0x3F808000, 0x3F80}, {0x3F818000, 0x3F82}, {0x3F808001, 0x3F81},
                 {0x7F7FFFFF, 0x7F80}, {0x00000001, 0x0000}, {0x80400000, 0x8000}, {0xFFC00000, 0xFFC0},
                 {0x7F800001, 0x7FC0}, {0xFF800000, 0xFF80}};
    for (const auto &c : cases) {
        float x;
        memcpy(&x, &c.in, 4);
        EXPECT_EQ(float_to_bf16(x), c.out) << std::hex << c.in;
    }
}

// The words of 4-lane quantisation and bfloat16 rounding against the scalar ones, on values that reach every branch:
// ties to even, both clamps, infinities and NaN, for channel counts that leave a partial block.
TEST(LowPrecision, WordsMatchTheScalarRounding)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-40, 300);
    const float special[] = {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, 254.5f, 255.5f, 1e30f, -1e30f, INFINITY, -INFINITY, NAN, 0.f,
                             -0.f};
    for (int channels : {1, 3, 4, 6}) {
        const size_t pixels = 23;
        std::vector<float> x(channels * pixels);
        for (size_t i = 0; i < x.size(); ++i) x[i] = i % 3 ? u(rng) : special[i / 3 % std::size(special)];
        for (const float inverse : {1.f, 0.37f}) {
            std::vector<uint32_t> words((channels + 3) / 4 * pixels);
            quantize_u8_words(x.data(), channels, pixels, inverse, 17, words.data());
            for (int c = 0; c < (channels + 3) / 4 * 4; ++c)
                for (size_t i = 0; i < pixels; ++i) {
                    const uint8_t want = c < channels ? quantize_u8(x[c * pixels + i], inverse, 17) : 17;
                    ASSERT_EQ((words[c / 4 * pixels + i] >> 8 * (c % 4)) & 0xFF, want)
                        << "channel " << c << " value " << (c < channels ? x[c * pixels + i] : 0);
                }
        }
    }
    // The bfloat16 words likewise, with denormals and NaN payloads in the low half.
    float nan_low;
    const uint32_t nan_bits = 0x7F800001;
    memcpy(&nan_low, &nan_bits, 4);
    const float halves[] = {1.00390625f, 1.01171875f, 1e-40f, -1e-40f, 3.4e38f, nan_low, NAN, INFINITY, -0.f, 0.1f};
    for (int channels : {1, 2, 5}) {
        const size_t pixels = 13;
        std::vector<float> x(channels * pixels);
        for (size_t i = 0; i < x.size(); ++i) x[i] = i % 2 ? u(rng) : halves[i / 2 % std::size(halves)];
        std::vector<uint32_t> words((channels + 1) / 2 * pixels);
        bf16_words(x.data(), channels, pixels, words.data());
        for (int c = 0; c < (channels + 1) / 2 * 2; ++c)
            for (size_t i = 0; i < pixels; ++i)
                ASSERT_EQ((words[c / 2 * pixels + i] >> 16 * (c % 2)) & 0xFFFF,
                          c < channels ? float_to_bf16(x[c * pixels + i]) : 0)
                    << "channel " << c << " value " << (c < channels ? x[c * pixels + i] : 0);
    }
    EXPECT_EQ(quantize_u8(2.5f, 1, 0), 2);
    EXPECT_EQ(quantize_u8(3.5f, 1, 0), 4);
    EXPECT_EQ(quantize_u8(NAN, 1, 9), 0);
}

// A window multiplied on the tiles from spread image rows gives what its panels' product gives: the
// plain product's bits in 8 bits; in bfloat16 the plain bits where every order is exact, else the
// plain sums within the tiles' rounding (its steps may be shorter than the panels' tiles' steps,
// which changes the bits). Depths
// of 144 and 288 bytes (16 and 32 channels, 3 x 3) and others whose tile step is not 16 words;
// filters past 16 and 32; rows shorter and longer than a panel, not multiples of it; stride 2 down;
// bands of output rows of every size give the same bits.
TEST(LowPrecision, WindowRowsOnTheTilesGiveThePanelsBits)
{
    struct window_case {
        int channels, h, w, size, stride_y, pad, filters;
    };
    const window_case cases[] = {{16, 9, 30, 3, 1, 1, 32},  {32, 7, 52, 3, 1, 1, 64}, {64, 5, 28, 3, 1, 1, 40},
                                 {3, 8, 104, 3, 1, 1, 16},  {16, 11, 27, 3, 2, 1, 13}, {12, 6, 60, 1, 1, 0, 17},
                                 {8, 9, 31, 5, 1, 2, 48},   {16, 6, 28, 3, 1, 0, 33}};
    std::mt19937 rng(5);
    for (const window_case &c : cases)
        for (bool int8 : {true, false})
            for (bool exact : {true, false}) {
                const int per = int8 ? 4 : 2, blocks = (c.channels + per - 1) / per, taps = c.size * c.size;
                const int out_w = c.w + 2 * c.pad - c.size + 1, out_h = (c.h + 2 * c.pad - c.size) / c.stride_y + 1;
                const lowp_window win = {blocks, c.h, c.w, c.size, 1, c.stride_y, c.pad, 1, out_h, out_w};
                if (!cpu_allows(int8 ? CPU_AMX_INT8 : CPU_AMX_BF16))
                    GTEST_SKIP() << "the processor (or the selector) gives no tiles for this product";
                const int step = window_tile_step(win, int8);
                ASSERT_NE(0, step) << c.channels << " channels " << c.h << "x" << c.w;
                ASSERT_EQ(0, taps * blocks % step);
                // Random words (bfloat16: small integers when exact, else values in [-2, 2]).
                std::vector<uint32_t> im((size_t)blocks * c.h * c.w);
                std::uniform_int_distribution<uint32_t> any;
                std::uniform_real_distribution<float> real(-2, 2);
                std::uniform_int_distribution<int> small(-2, 2);
                auto half = [&] { return (uint32_t)float_to_bf16(exact ? (float)small(rng) : real(rng)); };
                for (auto &v : im) v = int8 ? any(rng) : half() | half() << 16;
                const int depth_bytes = taps * blocks * 4, N = out_h * out_w;
                std::vector<uint8_t> a((size_t)c.filters * depth_bytes);
                for (size_t i = 0; i < a.size(); i += 2) {
                    const uint32_t h = int8 ? any(rng) : half();
                    memcpy(&a[i], &h, 2);
                }
                std::vector<int32_t> sums(c.filters);
                std::vector<float> scales(c.filters), biases(c.filters);
                for (int m = 0; m < c.filters; ++m) {
                    for (int k = 0; k < depth_bytes; ++k) sums[m] += (int8_t)a[(size_t)m * depth_bytes + k];
                    scales[m] = real(rng) * 1e-3f;
                    biases[m] = real(rng);
                }
                const uint32_t outside = int8 ? 0x01010101u * 77 : 0;
                const lowp_finish f = {sums.data(), scales.data(), biases.data(), int8 ? 77 : 0, true};
                std::vector<uint32_t> panels((size_t)lowp_panels(N) * taps * blocks * lowp_panel);
                pack_window_words(im.data(), win, 0, lowp_panels(N), outside, panels.data());
                std::vector<float> want((size_t)c.filters * N);
                if (int8)
                    gemm_int8_panels_plain(0, c.filters, 0, lowp_panels(N), N, depth_bytes, (const int8_t *)a.data(),
                                           (const uint8_t *)panels.data(), want.data(), N, f);
                else if (exact)
                    gemm_bf16_panels_plain(0, c.filters, 0, lowp_panels(N), N, depth_bytes / 2,
                                           (const uint16_t *)a.data(), (const uint16_t *)panels.data(), want.data(), N,
                                           f);
                else
                    gemm_bf16_panels_plain(0, c.filters, 0, lowp_panels(N), N, depth_bytes / 2,
                                           (const uint16_t *)a.data(), (const uint16_t *)panels.data(), want.data(), N,
                                           f);
                std::vector<float> first_band;
                for (int band : {1, 3, out_h}) {
                    // A gap past every band's columns must keep its sentinel.
                    const int ldc = band * out_w + 5;
                    std::vector<float> got((size_t)c.filters * N, sentinel), buffer((size_t)c.filters * ldc, sentinel);
                    std::vector<uint32_t> lines(((size_t)(band - 1) * c.stride_y + c.size) * c.size * blocks *
                                                window_line_words(win));
                    for (int oy0 = 0; oy0 < out_h; oy0 += band) {
                        const int oy1 = std::min(oy0 + band, out_h), y0 = oy0 * c.stride_y - c.pad;
                        std::fill(lines.begin(), lines.end(), 0xDEADBEEF);
                        std::fill(buffer.begin(), buffer.end(), sentinel);
                        spread_window_rows(im.data(), win, y0, y0 + (oy1 - oy0 - 1) * c.stride_y + c.size, outside,
                                           lines.data());
                        multiply_window_rows(int8, c.filters, depth_bytes, a.data(), lines.data(), win, oy0, oy1,
                                             buffer.data(), ldc, f);
                        const int count = (oy1 - oy0) * out_w;
                        for (int m = 0; m < c.filters; ++m) {
                            std::copy_n(&buffer[(size_t)m * ldc], count, &got[(size_t)m * N + oy0 * out_w]);
                            for (int j = count; j < ldc; ++j) ASSERT_EQ(buffer[(size_t)m * ldc + j], sentinel);
                        }
                    }
                    const std::string what = std::string(int8 ? "int8 " : "bf16 ") + std::to_string(c.channels) +
                                             " channels " + std::to_string(c.h) + "x" + std::to_string(c.w) +
                                             " filters " + std::to_string(c.filters) + " band " + std::to_string(band);
                    if (first_band.empty()) first_band = got;
                    ASSERT_EQ(0, memcmp(first_band.data(), got.data(), got.size() * sizeof(float))) << what;
                    if (int8 || exact) {
                        ASSERT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float))) << what;
                        continue;
                    }
                    // The tiles' own rounding, bounded as in the test above.
                    const int groups = taps * blocks;
                    const double n = 2 * groups, u = std::ldexp(1.0, -23), gamma = n * u / (1 - n * u);
                    for (int m = 0; m < c.filters; ++m)
                        for (int j = 0; j < N; ++j) {
                            double magnitude = 0;
                            const uint16_t *row = (const uint16_t *)a.data() + (size_t)m * groups * 2;
                            for (int g = 0; g < groups; ++g) {
                                const uint32_t x = panels[((size_t)(j / 32) * groups + g) * 32 + j % 32];
                                for (int k = 0; k < 2; ++k)
                                    magnitude += std::fabs((double)bf16_to_float(row[2 * g + k]) *
                                                           bf16_to_float((uint16_t)(x >> 16 * k)));
                            }
                            const float w = want[(size_t)m * N + j], v = got[(size_t)m * N + j];
                            const double bound = 2 * gamma * magnitude + 3 * u * (std::fabs(w) + std::fabs(biases[m])) +
                                                 n * std::ldexp(1.0, -126);
                            ASSERT_NEAR(v, w, bound) << what << " row " << m << " column " << j;
                        }
                }
            }
}

// Each panel word of the unfolding holds the inputs of one pixel's channel block at one tap, as a
// direct reading of the image gives them: quantised (or rounded) channel values, the zero point
// (or 0) outside the image and in the padding channels, 0 past the last column.
TEST(LowPrecision, WindowPackingReadsTheImage)
{
    struct window_case {
        int channels, h, w, size, stride_x, stride_y, pad, dilation;
    };
    const window_case cases[] = {{3, 7, 9, 3, 1, 1, 1, 1}, {2, 8, 8, 3, 2, 2, 1, 1},  {5, 6, 11, 1, 1, 1, 0, 1},
                                 {1, 9, 9, 3, 1, 1, 2, 2}, {4, 10, 10, 2, 2, 2, 0, 1}, {8, 20, 23, 3, 1, 1, 1, 1},
                                 {6, 9, 13, 3, 2, 1, 1, 2}};
    const float inverse = 4.f;
    const int zp = 90;
    for (const window_case &c : cases) {
        const int out_w = (c.w + 2 * c.pad - c.dilation * (c.size - 1) - 1) / c.stride_x + 1;
        const int out_h = (c.h + 2 * c.pad - c.dilation * (c.size - 1) - 1) / c.stride_y + 1;
        const size_t pixels = (size_t)c.h * c.w;
        std::vector<float> im((size_t)c.channels * pixels);
        for (size_t i = 0; i < im.size(); ++i) im[i] = (float)(i % 53) * 0.37f - 9.5f;
        const int columns = out_h * out_w, taps = c.size * c.size;
        for (int per : {4, 2}) {
            const int blocks = (c.channels + per - 1) / per;
            std::vector<uint32_t> words((size_t)blocks * pixels);
            if (per == 4)
                quantize_u8_words(im.data(), c.channels, pixels, inverse, zp, words.data());
            else
                bf16_words(im.data(), c.channels, pixels, words.data());
            const lowp_window win = {blocks, c.h, c.w, c.size, c.stride_x, c.stride_y, c.pad, c.dilation, out_h, out_w};
            const uint32_t outside = per == 4 ? 0x01010101u * zp : 0;
            std::vector<uint32_t> panels((size_t)lowp_panels(columns) * taps * blocks * lowp_panel, 0xDEADBEEF);
            pack_window_words(words.data(), win, 0, lowp_panels(columns), outside, panels.data());
            for (int g = 0; g < taps * blocks; ++g)
                for (int n = 0; n < lowp_panels(columns) * lowp_panel; ++n) {
                    const int tap = g / blocks, block = g % blocks, ky = tap / c.size, kx = tap % c.size;
                    const int y = n / out_w * c.stride_y - c.pad + ky * c.dilation;
                    const int x = n % out_w * c.stride_x - c.pad + kx * c.dilation;
                    const bool inside = y >= 0 && y < c.h && x >= 0 && x < c.w;
                    uint32_t want = 0;
                    if (n < columns)
                        for (int k = 0; k < per; ++k) {
                            const int ch = block * per + k;
                            uint32_t v;
                            if (per == 4)
                                v = !inside || ch >= c.channels ? zp
                                                                : quantize_u8(im[ch * pixels + y * c.w + x], inverse, zp);
                            else
                                v = !inside || ch >= c.channels ? 0 : float_to_bf16(im[ch * pixels + y * c.w + x]);
                            want |= v << (32 / per * k);
                        }
                    const uint32_t got = panels[((size_t)(n / 32) * taps * blocks + g) * 32 + n % 32];
                    ASSERT_EQ(got, want) << "per " << per << " word " << g << " column " << n;
                }
        }
    }
}

} // namespace
