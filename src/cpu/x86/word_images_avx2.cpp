// The quantisation of single-precision planes into 8-bit word images on 256-bit registers: eight
// pixels at a time in the operations and order of quantize_u8 (the same bytes), the tail by it.
#pragma GCC optimize("fp-contract=off")
#include "cpu/low_precision.h"
#include "cpu/x86/fast_paths.h"

#include <immintrin.h>

// Compiles the marked functions for AVX2 and FMA without a build-wide flag, so they must only run
// on processors that have AVX2.
#define QUILLON_TARGET_AVX2 __attribute__((target("avx2,fma")))

namespace {

// Turns eight lanes of x into integers in 0..255, one per 32-bit lane; e.g. x = 0.3, inverse_scale
// = 10, zero_point = 128 gives 3 + 128 = 131, while x = -100 gives -512 + 128, which is clamped to
// 0.
QUILLON_TARGET_AVX2 inline __m256i quantize_u8_x8(__m256 x, __m256 inverse_scale, __m256 zero_point)
{
    // Adding and then subtracting this constant rounds q to a whole number in the current rounding
    // mode (to nearest even by default); the ±512 clamp keeps q small enough for that to hold.
    const __m256 magic = _mm256_set1_ps(12582912.f);
    __m256 q = _mm256_mul_ps(x, inverse_scale);
    q = _mm256_max_ps(q, _mm256_set1_ps(-512.f));  // a NaN lane takes the second operand
    q = _mm256_min_ps(q, _mm256_set1_ps(512.f));
    q = _mm256_add_ps(_mm256_sub_ps(_mm256_add_ps(q, magic), magic), zero_point);
    // q is already whole here, so the truncating conversion below is exact.
    q = _mm256_min_ps(_mm256_max_ps(q, _mm256_setzero_ps()), _mm256_set1_ps(255.f));
    return _mm256_cvttps_epi32(q);
}

} // namespace

QUILLON_TARGET_AVX2 void quantize_u8_words_avx2(const float *x, int channels, size_t pixels, float inverse_scale,
                                                int zero_point, uint32_t *out)
{
    // Channels are packed four to a word, one byte each; a partial last block fills its missing
    // bytes with zero_point, e.g. channels = 6 gives blocks = 2 with bytes 2 and 3 of block 1 set
    // to zero_point.
    const int blocks = (channels + 3) / 4;
    const __m256 inverse = _mm256_set1_ps(inverse_scale), zero = _mm256_set1_ps((float)zero_point);
    for (int b = 0; b < blocks; ++b) {
        const float *plane[4];
        // Input is planar, so channel c starts at x + c * pixels; a null entry marks a channel
        // past the last.
        for (int k = 0; k < 4; ++k) plane[k] = 4 * b + k < channels ? x + (size_t)(4 * b + k) * pixels : nullptr;
        // Output holds blocks * pixels words, and each block's words are contiguous.
        uint32_t *o = out + (size_t)b * pixels;
        size_t i = 0;
        for (; i + 8 <= pixels; i += 8) {
            __m256i word = _mm256_setzero_si256();
            for (int k = 0; k < 4; ++k) {
                const __m256i q = plane[k] ? quantize_u8_x8(_mm256_loadu_ps(plane[k] + i), inverse, zero)
                                           : _mm256_set1_epi32(zero_point);
                // Channel 4b + k lands in byte k, counting from the least significant byte.
                word = _mm256_or_si256(word, _mm256_slli_epi32(q, 8 * k));
            }
            _mm256_storeu_si256((__m256i *)(o + i), word);
        }
        // The last pixels % 8 pixels go through the scalar quantize_u8 one at a time.
        for (; i < pixels; ++i) {
            uint32_t word = 0;
            for (int k = 0; k < 4; ++k)
                word |= (uint32_t)(plane[k] ? quantize_u8(plane[k][i], inverse_scale, zero_point) : zero_point) << 8 * k;
            o[i] = word;
        }
    }
}
