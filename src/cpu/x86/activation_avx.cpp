// AVX paths of the leaky activation and its gradient, eight values at a time; the tails take the
// plain steps of cpu/activation_functions, whose results these match bit for bit.
#include "cpu/activation_functions.h"
#include "cpu/x86/fast_paths.h"

#include <immintrin.h>

__attribute__((target("avx"))) void leaky_avx(float *x, int n)
{
    // Taking v where v > 0 is the same choice as scaling every value whose sign bit is set: the
    // two differ only on zeros and NaNs, which scaling by 0.1 leaves unchanged.
    const __m256 scale = _mm256_set1_ps(.1f);
    const __m256 zero = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 positive = _mm256_cmp_ps(v, zero, _CMP_GT_OQ);
        // A blend would be lowered through 256-bit integer compares, which AVX lacks; masks do not.
        _mm256_storeu_ps(x + i,
                         _mm256_or_ps(_mm256_and_ps(positive, v), _mm256_andnot_ps(positive, _mm256_mul_ps(v, scale))));
    }
    for (; i < n; ++i) x[i] = leaky_activate(x[i]);
}

__attribute__((target("avx"))) void leaky_gradient_avx(const float *y, int n, float *delta)
{
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.f), tenth = _mm256_set1_ps(.1f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 positive = _mm256_cmp_ps(_mm256_loadu_ps(y + i), zero, _CMP_GT_OQ);
        const __m256 g = _mm256_or_ps(_mm256_and_ps(positive, one), _mm256_andnot_ps(positive, tenth));
        _mm256_storeu_ps(delta + i, _mm256_mul_ps(_mm256_loadu_ps(delta + i), g));
    }
    leaky_gradient_run(y + i, n - i, delta + i);
}
