// The quantisation of single-precision planes into 8-bit word images: every path gives the bytes of
// the plain loop (quantize_u8_words) over a table of channel counts and plane sizes with partial
// words and vector tails, on values that round half way, lie beyond the range or are not finite.
#include "cpu/cpu_features.h"
#include "cpu/low_precision.h"
#include "cpu/word_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(WordImages, QuantisationOnEveryPathGivesThePlainBytes)
{
    const struct {
        int channels;
        size_t pixels;
    } shapes[] = {{1, 1}, {3, 7}, {4, 8}, {5, 17}, {8, 33}, {9, 100}, {16, 1031}};
    const float inverse = 1 / 0.0173f;
    const int zero = 29;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.5f, 5.5f);
    const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0.5f / inverse, 2.5f / inverse,
                             -0.5f / inverse, 0};
    for (const auto &k : shapes) {
        SCOPED_TRACE(testing::Message() << k.channels << " channels, " << k.pixels << " pixels");
        std::vector<float> x((size_t)k.channels * k.pixels);
        for (size_t i = 0; i < x.size(); ++i) x[i] = i % 5 == 0 ? special[(i / 5) % 9] : u(rng);
        const size_t words = (size_t)(k.channels + 3) / 4 * k.pixels;
        std::vector<uint32_t> want(words), got(words);
        quantize_u8_words(x.data(), k.channels, k.pixels, inverse, zero, want.data());
        for (GEMM_PATH path : {GEMM_PATH_PLAIN, GEMM_PATH_AVX2, GEMM_PATH_AUTO}) {
            const GEMM_PATH previous = gemm_select_path(path);
            std::fill(got.begin(), got.end(), 0xdeadbeef);
            quantize_words(x.data(), k.channels, k.pixels, inverse, zero, got.data());
            gemm_select_path(previous);
            EXPECT_EQ(want, got) << "path " << path;
        }
    }
}

} // namespace
