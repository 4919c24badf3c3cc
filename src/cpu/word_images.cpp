// The quantisation's dispatch, and max pooling of word images, four words a vector where the
// window's taps along a row are one or two words apart (the 16-byte vectors every x86-64 has); the
// bytewise maximum is the same in any order.
#include "cpu/word_images.h"
#include "cpu/cpu_features.h"
#include "cpu/low_precision.h"
#include "cpu/x86/fast_paths.h"

#include <algorithm>
#include <emmintrin.h>

namespace {

inline uint32_t max_word(uint32_t a, uint32_t b)
{
    return (uint32_t)_mm_cvtsi128_si32(_mm_max_epu8(_mm_cvtsi32_si128((int)a), _mm_cvtsi32_si128((int)b)));
}

} // namespace

void quantize_words(const float *x, int channels, size_t pixels, float inverse_scale, int zero_point, uint32_t *out)
{
    const auto kernel = cpu_allows(CPU_FMA_AVX2) ? quantize_u8_words_avx2 : quantize_u8_words;
    kernel(x, channels, pixels, inverse_scale, zero_point, out);
}

void max_pool_words(const uint32_t *in, int h, int w, int size, int stride_x, int stride_y, int offset, int out_h,
                    int out_w, uint32_t *out)
{
    for (int i = 0; i < out_h; ++i) {
        uint32_t *o = out + (size_t)i * out_w;
        std::fill(o, o + out_w, 0u);
        for (int n = 0; n < size; ++n) {
            const int y = offset + i * stride_y + n;
            if (y < 0 || y >= h) continue;
            const uint32_t *row = in + (size_t)y * w;
            for (int m = 0; m < size; ++m) {
                // Output column j reads x = x0 + j·stride_x: columns [j0, j1) are inside.
                const int x0 = offset + m;
                if (x0 >= w) continue;
                const int j0 = x0 >= 0 ? 0 : (-x0 + stride_x - 1) / stride_x;
                const int j1 = std::min(out_w, (w - 1 - x0) / stride_x + 1);
                int j = j0;
                if (stride_x == 1) {
                    for (; j + 4 <= j1; j += 4) {
                        const __m128i v = _mm_loadu_si128((const __m128i *)(row + x0 + j));
                        _mm_storeu_si128((__m128i *)(o + j), _mm_max_epu8(_mm_loadu_si128((const __m128i *)(o + j)), v));
                    }
                } else if (stride_x == 2) {
                    // The even words of eight.
                    for (; j + 4 <= j1 && x0 + 2 * j + 8 <= w; j += 4) {
                        const __m128 a = _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)(row + x0 + 2 * j)));
                        const __m128 b = _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)(row + x0 + 2 * j + 4)));
                        const __m128i v = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                        _mm_storeu_si128((__m128i *)(o + j), _mm_max_epu8(_mm_loadu_si128((const __m128i *)(o + j)), v));
                    }
                }
                for (; j < j1; ++j) o[j] = max_word(o[j], row[x0 + j * stride_x]);
            }
        }
    }
}
