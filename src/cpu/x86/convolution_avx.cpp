// AVX2 and AVX-512 paths of the convolution: the direct kernels of cpu/convolution_direct.h in
// 8- and 16-lane vectors, and the finishing of output runs (bias or normalisation, then leaky or no
// activation) with the roundings of the separate passes.
#include "cpu/convolution_direct.h"
#include "cpu/x86/fast_paths.h"

#include <immintrin.h>

__attribute__((target("avx512f,fma"))) void direct_group_avx512(const direct_task &t, int first, int last, int y0,
                                                                 int y1)
{
    direct_group<16>(t, first, last, y0, y1);
}

__attribute__((target("avx2,fma"))) void direct_group_avx2(const direct_task &t, int first, int last, int y0, int y1)
{
    direct_group<8>(t, first, last, y0, y1);
}

// The common finishing in one vector pass: bias (after the normalisation when normalise is set),
// then leaky or no activation, with the roundings of the separate passes.
__attribute__((target("avx"))) void finish_run_avx(float *x, int n, bool normalise, float mean, float sd,
                                                   float scale, float bias, bool leaky)
{
    const __m256 vm = _mm256_set1_ps(mean), vs = _mm256_set1_ps(sd), vscale = _mm256_set1_ps(scale),
                 vb = _mm256_set1_ps(bias), tenth = _mm256_set1_ps(.1f), zero = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        if (normalise) v = _mm256_mul_ps(_mm256_div_ps(_mm256_sub_ps(v, vm), vs), vscale);
        v = _mm256_add_ps(v, vb);
        if (leaky) {
            const __m256 positive = _mm256_cmp_ps(v, zero, _CMP_GT_OQ);
            v = _mm256_or_ps(_mm256_and_ps(positive, v), _mm256_andnot_ps(positive, _mm256_mul_ps(v, tenth)));
        }
        _mm256_storeu_ps(x + i, v);
    }
    for (; i < n; ++i) {
        float v = x[i];
        if (normalise) {
            const float normalised = (v - mean) / sd;
            v = normalised * scale;
        }
        v += bias;
        if (leaky) v = v > 0 ? v : .1f * v;
        x[i] = v;
    }
}

// The same in 512-bit vectors; contraction is off so the multiply and the add round separately,
// as in the separate passes.
__attribute__((target("avx512f"), optimize("fp-contract=off"))) void finish_run_avx512(
    float *x, int n, bool normalise, float mean, float sd, float scale, float bias, bool leaky)
{
    const __m512 vm = _mm512_set1_ps(mean), vs = _mm512_set1_ps(sd), vscale = _mm512_set1_ps(scale),
                 vb = _mm512_set1_ps(bias), tenth = _mm512_set1_ps(.1f), zero = _mm512_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 v = _mm512_loadu_ps(x + i);
        if (normalise) v = _mm512_mul_ps(_mm512_div_ps(_mm512_sub_ps(v, vm), vs), vscale);
        v = _mm512_add_ps(v, vb);
        if (leaky) v = _mm512_mask_mul_ps(v, _mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ) ^ 0xFFFF, v, tenth);
        _mm512_storeu_ps(x + i, v);
    }
    if (i < n) finish_run_avx(x + i, n - i, normalise, mean, sd, scale, bias, leaky);
}
