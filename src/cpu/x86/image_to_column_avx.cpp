// The stride-2 gather of the image-to-column unfolding in AVX2 and AVX-512 vectors: even lanes of
// two loads per store; the plain loop in cpu/image_to_column defines the result.
#include "cpu/x86/fast_paths.h"

#include <immintrin.h>

// dst[x] = src[2x] for x < n; reads nothing past src[2n − 2], the last element wanted.
__attribute__((target("avx512f"))) void gather_even_avx512(const float *src, float *dst, int n)
{
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    int x = 0;
    for (; x + 16 < n; x += 16) {
        const __m512 lo = _mm512_loadu_ps(src + 2 * x), hi = _mm512_loadu_ps(src + 2 * x + 16);
        _mm512_storeu_ps(dst + x, _mm512_permutex2var_ps(lo, even, hi));
    }
    for (; x < n; ++x) dst[x] = src[2 * x];
}

__attribute__((target("avx2"))) void gather_even_avx2(const float *src, float *dst, int n)
{
    int x = 0;
    for (; x + 8 < n; x += 8) {
        const __m256 lo = _mm256_loadu_ps(src + 2 * x), hi = _mm256_loadu_ps(src + 2 * x + 8);
        // Even lanes of each 128-bit half, then the halves' 64-bit pieces put in order.
        const __m256 mixed = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        _mm256_storeu_ps(dst + x, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), 0xD8)));
    }
    for (; x < n; ++x) dst[x] = src[2 * x];
}
