// Tile (AMX) paths of the reduced-precision products: 8-bit with tdpbsud (signed weights, unsigned
// inputs), bfloat16 with tdpbf16ps; blocks of 32 rows by one 32-column panel in four accumulator
// tiles, finished on AVX-512 as the vector paths finish. Multiply and add stay separate, as in the
// plain finishing they repeat.
#pragma GCC optimize("fp-contract=off")
#include "cpu/low_precision.h"
#include "cpu/x86/fast_paths.h"
#include "cpu/x86/low_precision_tiles.h"

#include <immintrin.h>

#include <cstring>
#include <vector>

#define QUILLON_TARGET_AMX __attribute__((target("amx-tile,amx-int8,amx-bf16,avx512f,avx512bw,avx512vl")))

// Written out rather than through the compiler's tile intrinsics, whose statements do not tell it
// that the loads read memory (or that the configuration is 64 bytes), so stores into the
// zero-padded copies could be moved past them.
#define QUILLON_TILE_LOAD(t, base, stride)                                                                  \
    __asm__ volatile("tileloadd (%0,%1,1), %%tmm" #t ::"r"(base), "r"((long)(stride)) : "memory")
#define QUILLON_TILE_STORE(t, base, stride)                                                                 \
    __asm__ volatile("tilestored %%tmm" #t ", (%0,%1,1)" ::"r"(base), "r"((long)(stride)) : "memory")
#define QUILLON_TILE_ZERO(t) __asm__ volatile("tilezero %%tmm" #t ::)
// c += a·b for tiles c, a, b.
#define QUILLON_TILE_PRODUCT(op, c, a, b) __asm__ volatile(op " %%tmm" #b ", %%tmm" #a ", %%tmm" #c ::)
// The product of the kernel's kind (INT8 a template argument where it is used): 8-bit or bfloat16.
#define QUILLON_TILE_DOT(c, a, b)                                                                           \
    do {                                                                                                    \
        if constexpr (INT8)                                                                                 \
            QUILLON_TILE_PRODUCT("tdpbsud", c, a, b);                                                       \
        else                                                                                                \
            QUILLON_TILE_PRODUCT("tdpbf16ps", c, a, b);                                                     \
    } while (0)

namespace {

// Both products use one shape: every tile 16 rows of 64 bytes. The depth step of a tile product is
// 64 bytes of a weight row (16 groups of 4 bytes or 2 halves); a panel's group row of 16 columns is
// one 64-byte row of a column tile, so the column tiles load straight from the panels at a stride of
// a whole group row (128 bytes).
struct alignas(64) tile_config {
    uint8_t palette, start_row, reserved[14];
    uint16_t bytes_per_row[16];
    uint8_t rows[16];
};

constexpr int tile_rows = 16, block_rows = 32, step_bytes = 64, group_row_bytes = lowp_panel * 4;

// Tiles 0-3 hold the sums of rows 0-15 and 16-31 by columns 0-15 and 16-31; 4 and 5 the two row
// tiles' weights, 6 and 7 the panel's two column halves.
QUILLON_TARGET_AMX void load_tile_config()
{
    tile_config config = {};
    config.palette = 1;
    for (int t = 0; t < 8; ++t) {
        config.bytes_per_row[t] = step_bytes;
        config.rows[t] = tile_rows;
    }
    __asm__ volatile("ldtilecfg %0" ::"m"(config) : "memory");
}

// Where the tiles of one call read: the depth steps but the last partial one from a and b themselves,
// the last partial one (the depth not a multiple of 64 bytes) from zero-padded copies; a row tile
// that would run past the call's last row from a zero-padded copy of its rows.
struct tile_operands {
    const uint8_t *a;            // row m at a + m·row_bytes
    const uint8_t *b;            // panel p at b + p·panel_bytes
    const uint8_t *short_rows;   // rows [partial_row, m1) at short_rows + (m − partial_row)·row_bytes
    const uint8_t *a_tail;       // row m's last step at a_tail + (m − m0)·64
    const uint8_t *b_tail;       // panel p's last step at b_tail + (p − p0)·16·128
    size_t row_bytes, panel_bytes;
    int m0, m1, p0, partial_row, full_steps;
    bool tail;
};

// Copies the partial depth step of rows [m0, m1) and of panels [p0, p1), and the rows of the last
// row tile when it is short, into zeroed buffers kept per thread.
tile_operands prepare(int m0, int m1, int p0, int p1, const uint8_t *a, const uint8_t *b, size_t row_bytes)
{
    thread_local std::vector<uint8_t> a_tail, b_tail, short_rows;
    tile_operands t;
    t.a = a, t.b = b, t.row_bytes = row_bytes, t.panel_bytes = row_bytes * lowp_panel;
    t.m0 = m0, t.m1 = m1, t.p0 = p0;
    t.full_steps = (int)(row_bytes / step_bytes);
    const size_t done = (size_t)t.full_steps * step_bytes, rest = row_bytes - done;
    t.tail = rest != 0;
    const int rows = m1 - m0, padded_rows = (rows + tile_rows - 1) / tile_rows * tile_rows;
    t.partial_row = m0 + rows / tile_rows * tile_rows;
    if (t.partial_row < m1) {
        short_rows.assign((size_t)tile_rows * row_bytes, 0);
        memcpy(short_rows.data(), a + (size_t)t.partial_row * row_bytes, (size_t)(m1 - t.partial_row) * row_bytes);
    }
    if (t.tail) {
        a_tail.assign((size_t)padded_rows * step_bytes, 0);
        for (int m = m0; m < m1; ++m)
            memcpy(a_tail.data() + (size_t)(m - m0) * step_bytes, a + (size_t)m * row_bytes + done, rest);
        const size_t tail_bytes = (size_t)tile_rows * group_row_bytes;
        b_tail.assign((size_t)(p1 - p0) * tail_bytes, 0);
        for (int p = p0; p < p1; ++p)
            memcpy(b_tail.data() + (size_t)(p - p0) * tail_bytes, b + p * t.panel_bytes + done * lowp_panel,
                   rest * lowp_panel);
    }
    t.short_rows = short_rows.data();
    t.a_tail = a_tail.data();
    t.b_tail = b_tail.data();
    return t;
}

// The sums of rows [m, m + 16·ROW_TILES) by panel p, as 32-bit lanes in sums (row r, column j at
// sums[r·32 + j]), every sum added in depth order, step by step.
template <bool INT8, int ROW_TILES>
QUILLON_TARGET_AMX void block_sums(const tile_operands &t, int m, int p, uint32_t *sums)
{
    const uint8_t *rows[2];
    for (int r = 0; r < ROW_TILES; ++r) {
        const int first = m + r * tile_rows;
        rows[r] = first == t.partial_row ? t.short_rows : t.a + (size_t)first * t.row_bytes;
    }
    const uint8_t *panel = t.b + p * t.panel_bytes;
    const long a_stride = (long)t.row_bytes;
    QUILLON_TILE_ZERO(0);
    QUILLON_TILE_ZERO(1);
    if constexpr (ROW_TILES == 2) {
        QUILLON_TILE_ZERO(2);
        QUILLON_TILE_ZERO(3);
    }
    // The steps, the last from the copies; one code for both keeps the order of the sums.
    auto step = [&](const uint8_t *a0, const uint8_t *a1, long stride, const uint8_t *b) {
        QUILLON_TILE_LOAD(6, b, group_row_bytes);
        QUILLON_TILE_LOAD(7, b + 64, group_row_bytes);
        QUILLON_TILE_LOAD(4, a0, stride);
        QUILLON_TILE_DOT(0, 4, 6);
        QUILLON_TILE_DOT(1, 4, 7);
        if constexpr (ROW_TILES == 2) {
            QUILLON_TILE_LOAD(5, a1, stride);
            QUILLON_TILE_DOT(2, 5, 6);
            QUILLON_TILE_DOT(3, 5, 7);
        }
    };
    for (int s = 0; s < t.full_steps; ++s)
        step(rows[0] + (size_t)s * step_bytes, rows[ROW_TILES - 1] + (size_t)s * step_bytes, a_stride,
             panel + (size_t)s * tile_rows * group_row_bytes);
    if (t.tail) {
        const uint8_t *tail0 = t.a_tail + (size_t)(m - t.m0) * step_bytes;
        step(tail0, tail0 + (size_t)tile_rows * step_bytes, step_bytes,
             t.b_tail + (size_t)(p - t.p0) * tile_rows * group_row_bytes);
    }
    QUILLON_TILE_STORE(0, sums, 128);
    QUILLON_TILE_STORE(1, sums + 16, 128);
    if constexpr (ROW_TILES == 2) {
        QUILLON_TILE_STORE(2, sums + 16 * 32, 128);
        QUILLON_TILE_STORE(3, sums + 16 * 32 + 16, 128);
    }
}

inline __mmask16 column_mask(int valid)
{
    return valid >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (valid > 0 ? valid : 0)) - 1);
}

// The finishing of 16 sums of one row, stored where the mask allows (as the AVX-512 paths finish).
QUILLON_TARGET_AMX inline void store_finished(float *c, __mmask16 mask, __m512 y, int row, const lowp_finish &f)
{
    y = _mm512_add_ps(y, _mm512_set1_ps(f.biases[row]));
    if (f.leaky) {
        const __mmask16 positive = _mm512_cmp_ps_mask(y, _mm512_setzero_ps(), _CMP_GT_OQ);
        y = _mm512_mask_blend_ps(positive, _mm512_mul_ps(y, _mm512_set1_ps(.1f)), y);
    }
    _mm512_mask_storeu_ps(c, mask, y);
}

template <bool INT8>
QUILLON_TARGET_AMX void finish_block(const uint32_t *sums, int m, int rows, float *c, int ldc, int cols,
                                     const lowp_finish &f)
{
    for (int r = 0; r < rows; ++r) {
        const int row = m + r;
        for (int v = 0; v < 2; ++v) {
            const __m512i lanes = _mm512_loadu_si512(sums + r * 32 + 16 * v);
            __m512 y;
            if constexpr (INT8) {
                const __m512i correction = _mm512_set1_epi32(f.zero_point * f.weight_sums[row]);
                // The zero-masked form: the unmasked one trips an uninitialised-value warning in the compiler's header.
                const __m512 sum = _mm512_maskz_cvtepi32_ps((__mmask16)0xFFFF, _mm512_sub_epi32(lanes, correction));
                y = _mm512_mul_ps(sum, _mm512_set1_ps(f.scales[row]));
            } else {
                y = _mm512_castsi512_ps(lanes);
            }
            store_finished(c + (size_t)row * ldc + 16 * v, column_mask(cols - 16 * v), y, row, f);
        }
    }
}

template <bool INT8>
QUILLON_TARGET_AMX void panels_amx(int m0, int m1, int p0, int p1, int columns, size_t row_bytes, const uint8_t *a,
                                   const uint8_t *b, float *c, int ldc, const lowp_finish &f)
{
    if (m0 >= m1 || p0 >= p1) return;
    const tile_operands t = prepare(m0, m1, p0, p1, a, b, row_bytes);
    alignas(64) uint32_t sums[block_rows * lowp_panel];
    // The configuration is loaded per call and the tile state given back at its end, so that a
    // worker parked between calls carries no tile state through its context switches.
    load_tile_config();
    // Chunks of about 1 MB of panels rather than the walk's 256 KB: the processors with tiles have
    // 2 MB of second-level cache, and the weights of a row block are read again for every chunk.
    walk_lowp_tiles(m0, m1, p0, p1, t.panel_bytes / 4, block_rows, [&](int m, int rows, int p) {
        if (rows > tile_rows)
            block_sums<INT8, 2>(t, m, p, sums);
        else
            block_sums<INT8, 1>(t, m, p, sums);
        const int first = p * lowp_panel;
        finish_block<INT8>(sums, m, rows, c + first, ldc, columns - first, f);
    });
    __asm__ volatile("tilerelease" ::: "memory");
}

// The tiles of the window product: accumulators and weights as above, but a step of K depth words,
// so that the weights' 16 rows are 4·K bytes and the column tiles K lines.
QUILLON_TARGET_AMX void load_window_tile_config(int K)
{
    tile_config config = {};
    config.palette = 1;
    for (int t = 0; t < 8; ++t) {
        config.bytes_per_row[t] = t == 4 || t == 5 ? 4 * K : step_bytes;
        config.rows[t] = t >= 6 ? K : tile_rows;
    }
    __asm__ volatile("ldtilecfg %0" ::"m"(config) : "memory");
}

// The sums of the 16·ROW_TILES weight rows at rows[] by 16·COL_TILES columns from lines (line g of
// the columns' depth at lines + g·line_bytes), step by step in depth order.
template <bool INT8, int ROW_TILES, int COL_TILES>
QUILLON_TARGET_AMX void window_block_sums(const uint8_t *const *rows, long row_bytes, const uint8_t *lines,
                                          long line_bytes, int K, int steps, uint32_t *sums)
{
    QUILLON_TILE_ZERO(0);
    if constexpr (COL_TILES == 2) QUILLON_TILE_ZERO(1);
    if constexpr (ROW_TILES == 2) {
        QUILLON_TILE_ZERO(2);
        if constexpr (COL_TILES == 2) QUILLON_TILE_ZERO(3);
    }
    for (int s = 0; s < steps; ++s) {
        const uint8_t *b = lines + (long)s * K * line_bytes;
        QUILLON_TILE_LOAD(6, b, line_bytes);
        if constexpr (COL_TILES == 2) QUILLON_TILE_LOAD(7, b + 64, line_bytes);
        QUILLON_TILE_LOAD(4, rows[0] + (size_t)s * 4 * K, row_bytes);
        QUILLON_TILE_DOT(0, 4, 6);
        if constexpr (COL_TILES == 2) QUILLON_TILE_DOT(1, 4, 7);
        if constexpr (ROW_TILES == 2) {
            QUILLON_TILE_LOAD(5, rows[1] + (size_t)s * 4 * K, row_bytes);
            QUILLON_TILE_DOT(2, 5, 6);
            if constexpr (COL_TILES == 2) QUILLON_TILE_DOT(3, 5, 7);
        }
    }
    QUILLON_TILE_STORE(0, sums, 128);
    if constexpr (COL_TILES == 2) QUILLON_TILE_STORE(1, sums + 16, 128);
    if constexpr (ROW_TILES == 2) {
        QUILLON_TILE_STORE(2, sums + 16 * 32, 128);
        if constexpr (COL_TILES == 2) QUILLON_TILE_STORE(3, sums + 16 * 32 + 16, 128);
    }
}

// finish_block's outputs quantised as quantize_u8_words does, four rows to a word, rows past the
// block's last the zero point.
QUILLON_TARGET_AMX void finish_block_words(const uint32_t *sums, int m, int rows, uint32_t *words, size_t plane,
                                           int cols, const lowp_finish &f, const lowp_words_out &o)
{
    const __m512 inverse = _mm512_set1_ps(o.inverse_scale), zero = _mm512_set1_ps((float)o.zero_point);
    const __m512 magic = _mm512_set1_ps(12582912.f);
    // The zero-masked forms, for the reason given in finish_block.
    const __mmask16 all = 0xFFFF;
    for (int r0 = 0; r0 < rows; r0 += 4)
        for (int v = 0; v < 2; ++v) {
            const __mmask16 mask = column_mask(cols - 16 * v);
            if (!mask) continue;
            __m512i word = _mm512_setzero_si512();
            for (int k = 0; k < 4; ++k) {
                __m512i q = _mm512_set1_epi32(o.zero_point);
                if (r0 + k < rows) {
                    const int row = m + r0 + k;
                    const __m512i lanes = _mm512_loadu_si512(sums + (r0 + k) * 32 + 16 * v);
                    const __m512i correction = _mm512_set1_epi32(f.zero_point * f.weight_sums[row]);
                    const __m512 sum = _mm512_maskz_cvtepi32_ps((__mmask16)0xFFFF, _mm512_sub_epi32(lanes, correction));
                    __m512 y = _mm512_add_ps(_mm512_mul_ps(sum, _mm512_set1_ps(f.scales[row])),
                                             _mm512_set1_ps(f.biases[row]));
                    if (f.leaky) {
                        const __mmask16 positive = _mm512_cmp_ps_mask(y, _mm512_setzero_ps(), _CMP_GT_OQ);
                        y = _mm512_mask_blend_ps(positive, _mm512_mul_ps(y, _mm512_set1_ps(.1f)), y);
                    }
                    // quantize_u8's steps; a NaN lane takes the second operand of the first maximum.
                    __m512 x = _mm512_mul_ps(y, inverse);
                    x = _mm512_maskz_max_ps(all, x, _mm512_set1_ps(-512.f));
                    x = _mm512_maskz_min_ps(all, x, _mm512_set1_ps(512.f));
                    x = _mm512_add_ps(_mm512_sub_ps(_mm512_add_ps(x, magic), magic), zero);
                    x = _mm512_maskz_max_ps(all, x, _mm512_setzero_ps());
                    x = _mm512_maskz_min_ps(all, x, _mm512_set1_ps(255.f));
                    q = _mm512_maskz_cvttps_epi32(all, x);
                }
                word = _mm512_or_si512(word, _mm512_maskz_slli_epi32(all, q, 8 * k));
            }
            _mm512_mask_storeu_epi32(words + (size_t)(r0 / 4) * plane + 16 * v, mask, word);
        }
}

template <bool INT8>
QUILLON_TARGET_AMX void window_rows(int rows, int depth_bytes, const uint8_t *a, const uint32_t *lines,
                                    const lowp_window &win, int K, int oy0, int oy1, float *c, int ldc,
                                    const lowp_finish &f, const lowp_words_out *words)
{
    if (rows <= 0 || oy0 >= oy1) return;
    const int groups = depth_bytes / 4, steps = groups / K, line_words = window_line_words(win);
    const long line_bytes = (long)line_words * 4;
    const size_t lines_per_y = (size_t)win.size * win.channels;
    // The last row tile, when short, from a zero-padded copy.
    thread_local std::vector<uint8_t> short_rows;
    const int partial_row = rows / tile_rows * tile_rows;
    if (partial_row < rows) {
        short_rows.assign((size_t)tile_rows * depth_bytes, 0);
        memcpy(short_rows.data(), a + (size_t)partial_row * depth_bytes, (size_t)(rows - partial_row) * depth_bytes);
    }
    alignas(64) uint32_t sums[block_rows * lowp_panel];
    load_window_tile_config(K);
    for (int m = 0; m < rows; m += block_rows) {
        const int count = rows - m < block_rows ? rows - m : block_rows;
        const uint8_t *row_tiles[2];
        for (int r = 0; r < 2; ++r) {
            const int first = m + r * tile_rows;
            row_tiles[r] = first == partial_row ? short_rows.data() : a + (size_t)first * depth_bytes;
        }
        for (int oy = oy0; oy < oy1; ++oy) {
            const size_t first_line = (size_t)(oy - oy0) * win.stride_y * lines_per_y;
            float *out = c + (size_t)(oy - oy0) * win.out_w;
            for (int ox = 0; ox < win.out_w; ox += lowp_panel) {
                const uint8_t *b = (const uint8_t *)(lines + first_line * line_words + ox);
                // The second column tile only where the row has columns for it.
                const bool wide = win.out_w - ox > 16;
                if (count > tile_rows && wide)
                    window_block_sums<INT8, 2, 2>(row_tiles, depth_bytes, b, line_bytes, K, steps, sums);
                else if (count > tile_rows)
                    window_block_sums<INT8, 2, 1>(row_tiles, depth_bytes, b, line_bytes, K, steps, sums);
                else if (wide)
                    window_block_sums<INT8, 1, 2>(row_tiles, depth_bytes, b, line_bytes, K, steps, sums);
                else
                    window_block_sums<INT8, 1, 1>(row_tiles, depth_bytes, b, line_bytes, K, steps, sums);
                const size_t column = (size_t)(oy - oy0) * win.out_w + ox;
                if (INT8 && words)
                    finish_block_words(sums, m, count, words->out + (size_t)(m / 4) * words->plane + column,
                                       words->plane, win.out_w - ox, f, *words);
                else
                    finish_block<INT8>(sums, m, count, out + ox, ldc, win.out_w - ox, f);
            }
        }
    }
    __asm__ volatile("tilerelease" ::: "memory");
}

} // namespace

void window_rows_amx(bool int8, int rows, int depth_bytes, const void *a, const unsigned *lines, const lowp_window &win,
                     int step_groups, int oy0, int oy1, float *c, int ldc, const lowp_finish &f,
                     const lowp_words_out *words)
{
    if (int8)
        window_rows<true>(rows, depth_bytes, (const uint8_t *)a, lines, win, step_groups, oy0, oy1, c, ldc, f, words);
    else
        window_rows<false>(rows, depth_bytes, (const uint8_t *)a, lines, win, step_groups, oy0, oy1, c, ldc, f,
                           nullptr);
}

void gemm_int8_panels_amx(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a, const uint8_t *b,
                          float *c, int ldc, const lowp_finish &f)
{
    panels_amx<true>(m0, m1, p0, p1, columns, (size_t)depth4, (const uint8_t *)a, b, c, ldc, f);
}

void gemm_bf16_panels_amx(int m0, int m1, int p0, int p1, int columns, int depth2, const uint16_t *a,
                          const uint16_t *b, float *c, int ldc, const lowp_finish &f)
{
    panels_amx<false>(m0, m1, p0, p1, columns, (size_t)depth2 * 2, (const uint8_t *)a, (const uint8_t *)b, c, ldc, f);
}
