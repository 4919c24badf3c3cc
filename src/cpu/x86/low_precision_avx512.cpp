// AVX-512 paths of the reduced-precision products: 8-bit with the dot-product instruction (VNNI),
// bfloat16 with the pair instruction; register tiles of up to 8 rows by one 32-column panel.
// Multiply and add stay separate, as in the plain finishing they repeat.
#pragma GCC optimize("fp-contract=off")
#include "cpu/low_precision.h"
#include "cpu/x86/fast_paths.h"
#include "cpu/x86/low_precision_tiles.h"

#include <immintrin.h>

// Lets the function use AVX-512 with VNNI whatever the file's compile flags; it may run only on a
// processor that has all four extensions.
#define QUILLON_TARGET_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
#define QUILLON_TARGET_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

namespace {

// Eight rows of two 16-column halves fill the sixteen named accumulators; the dispatch tables
// below have MR + 1 entries.
constexpr int MR = 8;

// The finishing of 16 sums of one row, stored where the mask allows.
__attribute__((target("avx512f"))) inline void store_finished(float *c, __mmask16 mask, __m512 y, int row, const lowp_finish &f)
{
    y = _mm512_add_ps(y, _mm512_set1_ps(f.biases[row]));
    if (f.leaky) {
        // The ordered compare is false for NaN and for zero, so both take the scaled branch and
        // stay NaN and zero.
        const __mmask16 positive = _mm512_cmp_ps_mask(y, _mm512_setzero_ps(), _CMP_GT_OQ);
        // The blend takes its second operand where the mask is set: positive sums pass unchanged
        // and the rest become 0.1 times y.
        y = _mm512_mask_blend_ps(positive, _mm512_mul_ps(y, _mm512_set1_ps(.1f)), y);
    }
    _mm512_mask_storeu_ps(c, mask, y);
}

// The sums accumulate in place, the weight word broadcast from memory: written out because the
// compiler copies the accumulators around the intrinsics' tied operand, at several times the cost.
QUILLON_TARGET_VNNI inline void dot_bytes(__m512i &acc, __m512i panel, const void *word)
{
    // In Intel order this is acc += panel times word: each of the 16 lanes adds the four products
    // of its four unsigned panel bytes with the four signed weight bytes broadcast to every lane.
    __asm__("vpdpbusd %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(panel), "m"(*(const int32_t *)word));
}

QUILLON_TARGET_BF16 inline void dot_pairs(__m512 &acc, __m512i panel, const void *word)
{
    // Each lane adds, in single precision, the two products of its bfloat16 pair with the weight
    // pair broadcast to every lane.
    __asm__("vdpbf16ps %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(panel), "m"(*(const int32_t *)word));
}

inline __mmask16 column_mask(int valid)
{
    // With 20 columns left, half 0 gets 0xFFFF and half 1 gets 0xF; with 10 left, half 1 gets an
    // empty mask and stores nothing.
    return valid >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (valid > 0 ? valid : 0)) - 1);
}

// The accumulators are named, not an array: the compiler keeps an array that an asm statement
// updates in memory.
#define QUILLON_ACCUMULATORS(type, zero)                                                                    \
    type c00 = zero, c01 = zero, c10 = zero, c11 = zero, c20 = zero, c21 = zero, c30 = zero, c31 = zero,    \
         c40 = zero, c41 = zero, c50 = zero, c51 = zero, c60 = zero, c61 = zero, c70 = zero, c71 = zero
// Expands to nothing for rows at or past ROWS; the weight word of row r lies r times stride
// elements after row 0's.
#define QUILLON_ROW_STEP(dot, r, stride)                                                                    \
    if constexpr (ROWS > r) {                                                                               \
        dot(c##r##0, b0, word + (size_t)(r) * (stride));                                                    \
        dot(c##r##1, b1, word + (size_t)(r) * (stride));                                                    \
    }
#define QUILLON_ALL_ROWS(dot, stride)                                                                       \
    QUILLON_ROW_STEP(dot, 0, stride) QUILLON_ROW_STEP(dot, 1, stride) QUILLON_ROW_STEP(dot, 2, stride)      \
    QUILLON_ROW_STEP(dot, 3, stride) QUILLON_ROW_STEP(dot, 4, stride) QUILLON_ROW_STEP(dot, 5, stride)      \
    QUILLON_ROW_STEP(dot, 6, stride) QUILLON_ROW_STEP(dot, 7, stride)

// Per group of four depth bytes the panel holds 128 bytes, 32 columns of four consecutive bytes:
// columns 0 to 15 load into b0 and 16 to 31 into b1.
template <int ROWS>
QUILLON_TARGET_VNNI void int8_tile(int m, int depth4, const int8_t *a, const uint8_t *panel, float *c, int ldc, int cols,
                                   const lowp_finish &f)
{
    QUILLON_ACCUMULATORS(__m512i, _mm512_setzero_si512());
    const int8_t *rows = a + (size_t)m * depth4;
    for (int g = 0; g < depth4 / 4; ++g) {
        const __m512i b0 = _mm512_loadu_si512(panel + (size_t)g * 128);
        const __m512i b1 = _mm512_loadu_si512(panel + (size_t)g * 128 + 64);
        const int8_t *word = rows + 4 * g;
        QUILLON_ALL_ROWS(dot_bytes, depth4)
    }
    // Gathered into an array only after the loop so the finishing can index rows; entries past
    // ROWS stay zero and are never read.
    const __m512i acc[8][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31},
                               {c40, c41}, {c50, c51}, {c60, c61}, {c70, c71}};
    for (int r = 0; r < ROWS; ++r) {
        const int row = m + r;
        // vpdpbusd reads panel bytes as unsigned; subtracting zero_point times the row's weight
        // sum removes what an offset of zero_point on every panel byte adds to each sum.
        const __m512i correction = _mm512_set1_epi32(f.zero_point * f.weight_sums[row]);
        const __m512 scale = _mm512_set1_ps(f.scales[row]);
        for (int v = 0; v < 2; ++v) {
            // The zero-masked form: the unmasked one trips an uninitialised-value warning in the compiler's header.
            const __m512 sum = _mm512_maskz_cvtepi32_ps((__mmask16)0xFFFF, _mm512_sub_epi32(acc[r][v], correction));
            // The integer sum is converted and scaled as float before store_finished adds the
            // bias; cols counts columns from this panel's first one.
            store_finished(c + (size_t)row * ldc + 16 * v, column_mask(cols - 16 * v), _mm512_mul_ps(sum, scale), row, f);
        }
    }
}

// Per pair of depth values the panel holds 64 halves, 32 columns of two; the float sums go to
// finishing with no correction or scale.
template <int ROWS>
QUILLON_TARGET_BF16 void bf16_tile(int m, int depth2, const uint16_t *a, const uint16_t *panel, float *c, int ldc,
                                   int cols, const lowp_finish &f)
{
    QUILLON_ACCUMULATORS(__m512, _mm512_setzero_ps());
    const uint16_t *rows = a + (size_t)m * depth2;
    for (int g = 0; g < depth2 / 2; ++g) {
        const __m512i b0 = _mm512_loadu_si512(panel + (size_t)g * 64);
        const __m512i b1 = _mm512_loadu_si512(panel + (size_t)g * 64 + 32);
        const uint16_t *word = rows + 2 * g;
        QUILLON_ALL_ROWS(dot_pairs, depth2)
    }
    const __m512 acc[8][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31},
                              {c40, c41}, {c50, c51}, {c60, c61}, {c70, c71}};
    for (int r = 0; r < ROWS; ++r)
        for (int v = 0; v < 2; ++v)
            store_finished(c + (size_t)(m + r) * ldc + 16 * v, column_mask(cols - 16 * v), acc[r][v], m + r, f);
}

} // namespace

void gemm_int8_panels_avx512_vnni(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a,
                                  const uint8_t *b, float *c, int ldc, const lowp_finish &f)
{
    // Indexed by the tile's row count; the walk always passes 1 to MR rows, so entry 0 is never
    // called.
    static void (*const tiles[MR + 1])(int, int, const int8_t *, const uint8_t *, float *, int, int,
                                       const lowp_finish &) = {nullptr,      int8_tile<1>, int8_tile<2>,
                                                               int8_tile<3>, int8_tile<4>, int8_tile<5>,
                                                               int8_tile<6>, int8_tile<7>, int8_tile<8>};
    // Panels lie panel_bytes apart in b; the walk keeps 256 KiB / panel_bytes + 1 of them
    // together, for example 33 panels of 8192 bytes.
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
    // Counted in halves for stepping b; the walk is given bytes, twice as many, so its chunks
    // match the 8-bit path's.
    const size_t panel_halves = (size_t)depth2 * lowp_panel;
    walk_lowp_tiles(m0, m1, p0, p1, panel_halves * 2, MR, [&](int m, int rows, int p) {
        const int first = p * lowp_panel;
        tiles[rows](m, depth2, a, b + p * panel_halves, c + first, ldc, columns - first, f);
    });
}
