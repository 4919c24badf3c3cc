// 256-bit paths of the reduced-precision products: 8-bit with the AVX dot-product instruction
// (AVX-VNNI) or, without it, with 16-bit multiply-adds of the widened bytes (exact: no pair of
// products saturates); bfloat16 by widening the halves to single precision and adding the odd
// product, then the even one, with fused multiply-adds (exact products, so one rounding each, as
// the pair instruction). Multiply and add of the finishing stay separate, as in the plain loop.
#pragma GCC optimize("fp-contract=off")
#include "cpu/low_precision.h"
#include "cpu/x86/fast_paths.h"
#include "cpu/x86/low_precision_tiles.h"

#include <immintrin.h>

#define QUILLON_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define QUILLON_TARGET_AVX_VNNI __attribute__((target("avx2,fma,avxvnni")))

namespace {

// Eight finished sums of one row; a partial group goes through a buffer.
QUILLON_TARGET_AVX2 inline void store_finished(float *c, int valid, __m256 y, int row, const lowp_finish &f)
{
    y = _mm256_add_ps(y, _mm256_set1_ps(f.biases[row]));
    if (f.leaky) {
        const __m256 positive = _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_GT_OQ);
        y = _mm256_blendv_ps(_mm256_mul_ps(y, _mm256_set1_ps(.1f)), y, positive);
    }
    if (valid >= 8) {
        _mm256_storeu_ps(c, y);
        return;
    }
    alignas(32) float buffer[8];
    _mm256_store_ps(buffer, y);
    for (int i = 0; i < valid; ++i) c[i] = buffer[i];
}

QUILLON_TARGET_AVX2 inline void store_int8(float *c, int valid, __m256i sums, int row, const lowp_finish &f)
{
    sums = _mm256_sub_epi32(sums, _mm256_set1_epi32(f.zero_point * f.weight_sums[row]));
    store_finished(c, valid, _mm256_mul_ps(_mm256_cvtepi32_ps(sums), _mm256_set1_ps(f.scales[row])), row, f);
}

inline int32_t word_at(const void *p)
{
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}

// In place, as in the 512-bit path; {vex} asks for the AVX-VNNI encoding, which reaches the first 16
// registers only.
QUILLON_TARGET_AVX_VNNI inline void dot_bytes(__m256i &acc, __m256i panel, __m256i w)
{
    __asm__("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(panel), "x"(w));
}

// Up to 3 rows by the 32 columns of a panel, four 8-column accumulators a row.
template <int ROWS>
QUILLON_TARGET_AVX_VNNI void int8_tile_vnni(int m, int depth4, const int8_t *a, const uint8_t *panel, float *c, int ldc,
                                            int cols, const lowp_finish &f)
{
    __m256i acc[ROWS][4];
    for (int r = 0; r < ROWS; ++r)
        for (int v = 0; v < 4; ++v) acc[r][v] = _mm256_setzero_si256();
    const int8_t *rows = a + (size_t)m * depth4;
    for (int g = 0; g < depth4 / 4; ++g) {
        __m256i b[4];
        for (int v = 0; v < 4; ++v) b[v] = _mm256_loadu_si256((const __m256i *)(panel + (size_t)g * 128 + 32 * v));
        for (int r = 0; r < ROWS; ++r) {
            const __m256i w = _mm256_set1_epi32(word_at(rows + (size_t)r * depth4 + 4 * g));
            for (int v = 0; v < 4; ++v) dot_bytes(acc[r][v], b[v], w);
        }
    }
    for (int r = 0; r < ROWS; ++r)
        for (int v = 0; v < 4; ++v)
            if (cols > 8 * v) store_int8(c + (size_t)(m + r) * ldc + 8 * v, cols - 8 * v, acc[r][v], m + r, f);
}

// Up to 2 rows by 16 columns (half a panel). Each 16 bytes of the panel (4 columns by 4 depths)
// widen to 16-bit lanes; the multiply-add leaves two partial sums a column, joined at the end.
template <int ROWS>
QUILLON_TARGET_AVX2 void int8_tile_avx2(int m, int depth4, const int8_t *a, const uint8_t *panel, int half, float *c,
                                        int ldc, int cols, const lowp_finish &f)
{
    __m256i acc[ROWS][4];
    for (int r = 0; r < ROWS; ++r)
        for (int v = 0; v < 4; ++v) acc[r][v] = _mm256_setzero_si256();
    const int8_t *rows = a + (size_t)m * depth4;
    for (int g = 0; g < depth4 / 4; ++g) {
        __m256i b[4];
        for (int v = 0; v < 4; ++v)
            b[v] = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(panel + (size_t)g * 128 + 64 * half + 16 * v)));
        for (int r = 0; r < ROWS; ++r) {
            const __m128i bytes = _mm_cvtsi32_si128(word_at(rows + (size_t)r * depth4 + 4 * g));
            const __m256i w = _mm256_broadcastq_epi64(_mm_cvtepi8_epi16(bytes));
            for (int v = 0; v < 4; ++v) acc[r][v] = _mm256_add_epi32(acc[r][v], _mm256_madd_epi16(b[v], w));
        }
    }
    for (int r = 0; r < ROWS; ++r)
        for (int v = 0; v < 2; ++v) {
            // [c0 c1 c4 c5 | c2 c3 c6 c7] after the pairwise add, then back in order.
            const __m256i sums = _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[r][2 * v], acc[r][2 * v + 1]), 0xD8);
            const int first = 16 * half + 8 * v;
            if (cols > first) store_int8(c + (size_t)(m + r) * ldc + first, cols - first, sums, m + r, f);
        }
}

// Up to 2 rows by 16 columns: each 32 bytes of the panel are 8 columns' pairs.
template <int ROWS>
QUILLON_TARGET_AVX2 void bf16_tile_avx2(int m, int depth2, const uint16_t *a, const uint16_t *panel, int half, float *c,
                                        int ldc, int cols, const lowp_finish &f)
{
    __m256 acc[ROWS][2];
    for (int r = 0; r < ROWS; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    const uint16_t *rows = a + (size_t)m * depth2;
    const __m256i high = _mm256_set1_epi32((int)0xFFFF0000u);
    for (int g = 0; g < depth2 / 2; ++g) {
        __m256 even[2], odd[2];
        for (int v = 0; v < 2; ++v) {
            const __m256i x = _mm256_loadu_si256((const __m256i *)(panel + (size_t)g * 64 + 32 * half + 16 * v));
            even[v] = _mm256_castsi256_ps(_mm256_slli_epi32(x, 16));
            odd[v] = _mm256_castsi256_ps(_mm256_and_si256(x, high));
        }
        for (int r = 0; r < ROWS; ++r) {
            const __m256i w = _mm256_set1_epi32(word_at(rows + (size_t)r * depth2 + 2 * g));
            const __m256 we = _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
            const __m256 wo = _mm256_castsi256_ps(_mm256_and_si256(w, high));
            for (int v = 0; v < 2; ++v) {
                acc[r][v] = _mm256_fmadd_ps(odd[v], wo, acc[r][v]);
                acc[r][v] = _mm256_fmadd_ps(even[v], we, acc[r][v]);
            }
        }
    }
    for (int r = 0; r < ROWS; ++r)
        for (int v = 0; v < 2; ++v) {
            const int first = 16 * half + 8 * v;
            if (cols > first) store_finished(c + (size_t)(m + r) * ldc + first, cols - first, acc[r][v], m + r, f);
        }
}

} // namespace

void gemm_int8_panels_avx_vnni(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a,
                               const uint8_t *b, float *c, int ldc, const lowp_finish &f)
{
    const size_t panel_bytes = (size_t)depth4 * lowp_panel;
    walk_lowp_tiles(m0, m1, p0, p1, panel_bytes, 3, [&](int m, int rows, int p) {
        const int first = p * lowp_panel;
        const auto tile = rows == 3 ? int8_tile_vnni<3> : rows == 2 ? int8_tile_vnni<2> : int8_tile_vnni<1>;
        tile(m, depth4, a, b + p * panel_bytes, c + first, ldc, columns - first, f);
    });
}

void gemm_int8_panels_avx2(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a, const uint8_t *b,
                           float *c, int ldc, const lowp_finish &f)
{
    const size_t panel_bytes = (size_t)depth4 * lowp_panel;
    walk_lowp_tiles(m0, m1, p0, p1, panel_bytes, 2, [&](int m, int rows, int p) {
        const int first = p * lowp_panel;
        const auto tile = rows == 2 ? int8_tile_avx2<2> : int8_tile_avx2<1>;
        for (int half = 0; half < 2 && columns - first > 16 * half; ++half)
            tile(m, depth4, a, b + p * panel_bytes, half, c + first, ldc, columns - first, f);
    });
}

void gemm_bf16_panels_avx2(int m0, int m1, int p0, int p1, int columns, int depth2, const uint16_t *a,
                           const uint16_t *b, float *c, int ldc, const lowp_finish &f)
{
    const size_t panel_halves = (size_t)depth2 * lowp_panel;
    walk_lowp_tiles(m0, m1, p0, p1, panel_halves * 2, 2, [&](int m, int rows, int p) {
        const int first = p * lowp_panel;
        const auto tile = rows == 2 ? bf16_tile_avx2<2> : bf16_tile_avx2<1>;
        for (int half = 0; half < 2 && columns - first > 16 * half; ++half)
            tile(m, depth2, a, b + p * panel_halves, half, c + first, ldc, columns - first, f);
    });
}
