// The Winograd route's input and output steps on tiles of 2 in AVX-512, sixteen neighbouring tiles
// per vector: the even and odd columns of each input row are split with lane permutes and the two
// output columns of each tile merged back the same way, where the compiled copy of the steps moves
// them one by one. Every value goes through the same additions, in the same order, as the plain steps.
#include "cpu/convolution_finish.h"
#include "cpu/convolutional_layer_winograd_steps.h"

#include <algorithm>
#include <cstddef>
#include <immintrin.h>

#define QUILLON_TARGET_AVX512 __attribute__((target("avx512f")))

namespace {

// Lanes [first, first + 16) of a row of w values that lie inside it.
QUILLON_TARGET_AVX512 inline __mmask16 inside(int first, int w)
{
    const int begin = first < 0 ? -first : 0, end = w - first < 16 ? w - first : 16;
    if (end <= begin) return 0;
    return (__mmask16)((0xFFFFu >> (16 - (end - begin))) << begin);
}

QUILLON_TARGET_AVX512 inline __mmask16 first_lanes(int n)
{
    return n >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << n) - 1);
}

// The even and odd values of 32 consecutive ones from x (zero outside the row, or for a row past
// the image).
struct split_row {
    __m512 even, odd;
};

QUILLON_TARGET_AVX512 inline split_row split_at(const float *row, int x, int w)
{
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    if (!row) return {_mm512_setzero_ps(), _mm512_setzero_ps()};
    const __m512 lo = _mm512_maskz_loadu_ps(inside(x, w), row + x);
    const __m512 hi = _mm512_maskz_loadu_ps(inside(x + 16, w), row + x + 16);
    return {_mm512_permutex2var_ps(lo, evens, hi), _mm512_permutex2var_ps(lo, odds, hi)};
}

// The first half of the output step: each of the four rows of products (positions 4i .. 4i + 3,
// `position` apart) folded into its two output columns, m0 + m1 + m2 and m1 - m2 - m3.
QUILLON_TARGET_AVX512 inline void output_columns(const float *in, size_t position, __mmask16 load, __m512 rows[4][2])
{
    for (int i = 0; i < 4; ++i) {
        const float *m = in + (size_t)i * 4 * position;
        const __m512 m0 = _mm512_maskz_loadu_ps(load, m), m1 = _mm512_maskz_loadu_ps(load, m + position),
                     m2 = _mm512_maskz_loadu_ps(load, m + 2 * position), m3 = _mm512_maskz_loadu_ps(load, m + 3 * position);
        rows[i][0] = _mm512_add_ps(_mm512_add_ps(m0, m1), m2);
        rows[i][1] = _mm512_sub_ps(_mm512_sub_ps(m1, m2), m3);
    }
}

} // namespace

// Bᵀ = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1] along the rows first, then along the columns, as
// transforms<2>::input applies it.
QUILLON_TARGET_AVX512 void winograd_input_avx512(const layer &l, const band_layout &b, const float *image, int r0,
                                                 int r1, int c0, int c1)
{
    const size_t tiles = (size_t)(r1 - r0) * b.tiles_x, position = (size_t)l.c * tiles;
    for (int c = c0; c < c1; ++c) {
        const float *plane = image + (size_t)c * l.h * l.w;
        for (int ty = r0; ty < r1; ++ty) {
            const float *rows[4];
            for (int r = 0; r < 4; ++r) {
                const int y = ty * 2 - l.pad + r;
                rows[r] = y >= 0 && y < l.h ? plane + (size_t)y * l.w : nullptr;
            }
            for (int tx0 = 0; tx0 < b.tiles_x; tx0 += 16) {
                const __mmask16 store = first_lanes(b.tiles_x - tx0);
                const int x0 = tx0 * 2 - l.pad;
                // Tile q reads columns x0 + 2q + s, s = 0..3: s = 0, 1 from the split at x0, s = 2, 3
                // from the split at x0 + 2.
                __m512 d[4][4];
                for (int r = 0; r < 4; ++r) {
                    const split_row a = split_at(rows[r], x0, l.w), e = split_at(rows[r], x0 + 2, l.w);
                    d[r][0] = a.even;
                    d[r][1] = a.odd;
                    d[r][2] = e.even;
                    d[r][3] = e.odd;
                }
                float *out = b.v + (size_t)c * tiles + (size_t)(ty - r0) * b.tiles_x + tx0;
                for (int s = 0; s < 4; ++s) {
                    // Along the rows: across[i] for column s of every tile.
                    const __m512 a0 = _mm512_sub_ps(d[0][s], d[2][s]), a1 = _mm512_add_ps(d[1][s], d[2][s]),
                                 a2 = _mm512_sub_ps(d[2][s], d[1][s]), a3 = _mm512_sub_ps(d[1][s], d[3][s]);
                    d[0][s] = a0;
                    d[1][s] = a1;
                    d[2][s] = a2;
                    d[3][s] = a3;
                }
                for (int i = 0; i < 4; ++i) {
                    const __m512 *x = d[i];
                    float *o = out + (size_t)i * 4 * position;
                    _mm512_mask_storeu_ps(o, store, _mm512_sub_ps(x[0], x[2]));
                    _mm512_mask_storeu_ps(o + position, store, _mm512_add_ps(x[1], x[2]));
                    _mm512_mask_storeu_ps(o + 2 * position, store, _mm512_sub_ps(x[2], x[1]));
                    _mm512_mask_storeu_ps(o + 3 * position, store, _mm512_sub_ps(x[1], x[3]));
                }
            }
        }
    }
}

// Aᵀ = [1 1 1 0; 0 1 -1 -1] along the rows of each tile's M first, then along its columns, as
// transforms<2>::output applies it; the two columns of each tile interleaved into the output row.
QUILLON_TARGET_AVX512 void winograd_output_avx512(const layer &l, const band_layout &b, float *output, int r0, int r1,
                                                  int f0, int f1, bool finish)
{
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const size_t tiles = (size_t)(r1 - r0) * b.tiles_x, position = (size_t)l.n * tiles;
    const int N = l.out_h * l.out_w, y0 = r0 * 2, y1 = std::min(l.out_h, r1 * 2);
    for (int f = f0; f < f1; ++f) {
        float *plane = output + (size_t)f * N;
        for (int ty = r0; ty < r1; ++ty)
            for (int tx0 = 0; tx0 < b.tiles_x; tx0 += 16) {
                const __mmask16 load = first_lanes(b.tiles_x - tx0);
                const float *in = b.out + (size_t)f * tiles + (size_t)(ty - r0) * b.tiles_x + tx0;
                __m512 rows[4][2];
                output_columns(in, position, load, rows);
                const int x = tx0 * 2;
                const __mmask16 first = inside(x, l.out_w), second = inside(x + 16, l.out_w);
                for (int q = 0; q < 2 && ty * 2 + q < l.out_h; ++q) {
                    __m512 result[2];
                    for (int p = 0; p < 2; ++p)
                        result[p] = q == 0 ? _mm512_add_ps(_mm512_add_ps(rows[0][p], rows[1][p]), rows[2][p])
                                           : _mm512_sub_ps(_mm512_sub_ps(rows[1][p], rows[2][p]), rows[3][p]);
                    float *row = plane + (size_t)(ty * 2 + q) * l.out_w + x;
                    _mm512_mask_storeu_ps(row, first, _mm512_permutex2var_ps(result[0], low, result[1]));
                    _mm512_mask_storeu_ps(row + 16, second, _mm512_permutex2var_ps(result[0], high, result[1]));
                }
            }
        if (finish) finish_band(l, f, 1, plane + (size_t)y0 * l.out_w, N, (y1 - y0) * l.out_w);
    }
}

// The same from M[ξ][t][f], sixteen filters per vector, tile row by tile row: each tile's four
// outputs of each filter are gathered in a small buffer, then written into the filters' rows.
// Only for bands of fewer than 64 tiles (the caller's choice), so a tile row fits the buffer.
QUILLON_TARGET_AVX512 void winograd_output_across_avx512(const layer &l, const band_layout &b, float *output, int r0,
                                                         int r1, int f0, int f1, bool finish)
{
    constexpr int most_tiles = 64;
    alignas(64) float buffer[2][2][most_tiles][16];
    const size_t tiles = (size_t)(r1 - r0) * b.tiles_x, position = tiles * l.n;
    const int N = l.out_h * l.out_w, y0 = r0 * 2, y1 = std::min(l.out_h, r1 * 2);
    for (int ty = r0; ty < r1; ++ty) {
        const int rows_out = std::min(2, l.out_h - ty * 2);
        for (int f = f0; f < f1; f += 16) {
            const int filters = std::min(16, f1 - f);
            const __mmask16 load = first_lanes(filters);
            for (int tx = 0; tx < b.tiles_x && tx < most_tiles; ++tx) {
                const float *in = b.out + ((size_t)(ty - r0) * b.tiles_x + tx) * l.n + f;
                __m512 rows[4][2];
                output_columns(in, position, load, rows);
                for (int p = 0; p < 2; ++p) {
                    _mm512_store_ps(buffer[0][p][tx],
                                    _mm512_add_ps(_mm512_add_ps(rows[0][p], rows[1][p]), rows[2][p]));
                    _mm512_store_ps(buffer[1][p][tx],
                                    _mm512_sub_ps(_mm512_sub_ps(rows[1][p], rows[2][p]), rows[3][p]));
                }
            }
            for (int j = 0; j < filters; ++j)
                for (int q = 0; q < rows_out; ++q) {
                    float *row = output + (size_t)(f + j) * N + (size_t)(ty * 2 + q) * l.out_w;
                    for (int x = 0; x < l.out_w; ++x) row[x] = buffer[q][x % 2][x / 2][j];
                }
        }
    }
    for (int f = f0; f < f1 && finish; ++f)
        finish_band(l, f, 1, output + (size_t)f * N + (size_t)y0 * l.out_w, N, (y1 - y0) * l.out_w);
}
