// AVX-512 paths of the reduced-precision products: 8-bit with the dot-product instruction (VNNI),
// bfloat16 with the pair instruction; register tiles of up to 8 rows by one 32-column panel.
// Multiply and add stay separate, as in the plain finishing they repeat.
#pragma GCC optimize("fp-contract=off")
#include "cpu/low_precision.h"
#include "cpu/x86/fast_paths.h"
#include "cpu/x86/low_precision_tiles.h"

#include <immintrin.h>

#define QUILLON_TARGET_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
#define QUILLON_TARGET_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

namespace {

constexpr int MR = 8;

// The finishing of 16 sums of one row, stored where the mask allows.
__attribute__((target("avx512f"))) inline void store_finished(float *c, __mmask16 mask, __m512 y, int row, const lowp_finish &f)
{
    y = _mm512_add_ps(y, _mm512_set1_ps(f.biases[row]));
    if (f.leaky) {
        const __mmask16 positive = _mm512_cmp_ps_mask(y, _mm512_setzero_ps(), _CMP_GT_OQ);
        y = _mm512_mask_blend_ps(positive, _mm512_mul_ps(y, _mm512_set1_ps(.1f)), y);
    }
    _mm512_mask_storeu_ps(c, mask, y);
}

inline __mmask16 column_mask(int valid)
{
    return valid >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (valid > 0 ? valid : 0)) - 1);
}

template <int ROWS>
QUILLON_TARGET_VNNI void int8_tile(int m, int depth4, const int8_t *a, const uint8_t *panel, float *c, int ldc, int cols,
                                   const lowp_finish &f)
{
    __m512i acc[ROWS][2];
    for (int r = 0; r < ROWS; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
    const int8_t *rows = a + (size_t)m * depth4;
    for (int g = 0; g < depth4 / 4; ++g) {
        const __m512i b0 = _mm512_loadu_si512(panel + (size_t)g * 128);
        const __m512i b1 = _mm512_loadu_si512(panel + (size_t)g * 128 + 64);
#pragma GCC unroll 8
        for (int r = 0; r < ROWS; ++r) {
            int32_t word;
            __builtin_memcpy(&word, rows + (size_t)r * depth4 + 4 * g, 4);
            const __m512i w = _mm512_set1_epi32(word);
            acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], b0, w);
            acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], b1, w);
        }
    }
    for (int r = 0; r < ROWS; ++r) {
        const int row = m + r;
        const __m512i correction = _mm512_set1_epi32(f.zero_point * f.weight_sums[row]);
        const __m512 scale = _mm512_set1_ps(f.scales[row]);
        for (int v = 0; v < 2; ++v) {
            // The zero-masked form: the unmasked one trips an uninitialised-value warning in the compiler's header.
            const __m512 sum = _mm512_maskz_cvtepi32_ps((__mmask16)0xFFFF, _mm512_sub_epi32(acc[r][v], correction));
            store_finished(c + (size_t)row * ldc + 16 * v, column_mask(cols - 16 * v), _mm512_mul_ps(sum, scale), row, f);
        }
    }
}

template <int ROWS>
QUILLON_TARGET_BF16 void bf16_tile(int m, int depth2, const uint16_t *a, const uint16_t *panel, float *c, int ldc,
                                   int cols, const lowp_finish &f)
{
    __m512 acc[ROWS][2];
    for (int r = 0; r < ROWS; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
    const uint16_t *rows = a + (size_t)m * depth2;
    for (int g = 0; g < depth2 / 2; ++g) {
        const __m512bh b0 = (__m512bh)_mm512_loadu_si512(panel + (size_t)g * 64);
        const __m512bh b1 = (__m512bh)_mm512_loadu_si512(panel + (size_t)g * 64 + 32);
#pragma GCC unroll 8
        for (int r = 0; r < ROWS; ++r) {
            int32_t word;
            __builtin_memcpy(&word, rows + (size_t)r * depth2 + 2 * g, 4);
            const __m512bh w = (__m512bh)_mm512_set1_epi32(word);
            acc[r][0] = _mm512_dpbf16_ps(acc[r][0], b0, w);
            acc[r][1] = _mm512_dpbf16_ps(acc[r][1], b1, w);
        }
    }
    for (int r = 0; r < ROWS; ++r)
        for (int v = 0; v < 2; ++v)
            store_finished(c + (size_t)(m + r) * ldc + 16 * v, column_mask(cols - 16 * v), acc[r][v], m + r, f);
}

} // namespace

void gemm_int8_panels_avx512_vnni(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a,
                                  const uint8_t *b, float *c, int ldc, const lowp_finish &f)
{
    static void (*const tiles[MR + 1])(int, int, const int8_t *, const uint8_t *, float *, int, int,
                                       const lowp_finish &) = {nullptr,      int8_tile<1>, int8_tile<2>,
                                                               int8_tile<3>, int8_tile<4>, int8_tile<5>,
                                                               int8_tile<6>, int8_tile<7>, int8_tile<8>};
    const size_t panel_bytes = (size_t)depth4 * lowp_panel;
    walk_lowp_tiles(m0, m1, p0, p1, panel_bytes, MR, [&](int m, int rows, int p) {
        const int first = p * lowp_panel;
        tiles[rows](m, depth4, a, b + p * panel_bytes, c + first, ldc, columns - first, f);
    });
}

void gemm_bf16_panels_avx512_bf16(int m0, int m1, int p0, int p1, int columns, int depth2, const uint16_t *a,
                                  const uint16_t *b, float *c, int ldc, const lowp_finish &f)
{
    static void (*const tiles[MR + 1])(int, int, const uint16_t *, const uint16_t *, float *, int, int,
                                       const lowp_finish &) = {nullptr,      bf16_tile<1>, bf16_tile<2>,
                                                               bf16_tile<3>, bf16_tile<4>, bf16_tile<5>,
                                                               bf16_tile<6>, bf16_tile<7>, bf16_tile<8>};
    const size_t panel_halves = (size_t)depth2 * lowp_panel;
    walk_lowp_tiles(m0, m1, p0, p1, panel_halves * 2, MR, [&](int m, int rows, int p) {
        const int first = p * lowp_panel;
        tiles[rows](m, depth2, a, b + p * panel_halves, c + first, ldc, columns - first, f);
    });
}
