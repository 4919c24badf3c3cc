// The plain reduced-precision products, their dispatch to the fast paths, and the packing of their
// column operand. The packing is shared by every path, so the paths differ only in their sums.
#include "cpu/low_precision.h"
#include "cpu/cpu_features.h"
#include "cpu/x86/fast_paths.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <vector>

// Plain int8 product for rows [m0, m1) of a and panels [p0, p1) of b: each output is the exact
// 32-bit sum over depth4 of a signed byte of a times an unsigned byte of b, passed with its row m
// to finish_int8_sum.
void gemm_int8_panels_plain(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a,
                            const uint8_t *b, float *c, int ldc, const lowp_finish &f)
{
    for (int p = p0; p < p1; ++p) {
        const uint8_t *panel = b + (size_t)p * depth4 * lowp_panel;
        // The last panel may be partial. Only its columns below `columns` are computed; the rest
        // of it is padding and is never stored into c.
        const int first = p * lowp_panel, cols = columns - first < lowp_panel ? columns - first : lowp_panel;
        for (int m = m0; m < m1; ++m) {
            const int8_t *row = a + (size_t)m * depth4;
            for (int j = 0; j < cols; ++j) {
                int32_t sum = 0;
                // Depth k of panel column j sits in group k/4, byte k%4. For example, k = 6 reads
                // panel[(lowp_panel + j)·4 + 2], the same index pack_vectors_u8 writes.
                for (int k = 0; k < depth4; ++k) sum += (int32_t)row[k] * panel[(k / 4 * lowp_panel + j) * 4 + k % 4];
                c[(size_t)m * ldc + first + j] = finish_int8_sum(sum, m, f);
            }
        }
    }
}

// Each pair of depths is added odd one first, then even, each product exact in single precision and
// each sum rounded: the order of the processor's bfloat16 pair instruction, which the other paths
// repeat.
void gemm_bf16_panels_plain(int m0, int m1, int p0, int p1, int columns, int depth2, const uint16_t *a,
                            const uint16_t *b, float *c, int ldc, const lowp_finish &f)
{
    for (int p = p0; p < p1; ++p) {
        const uint16_t *panel = b + (size_t)p * depth2 * lowp_panel;
        const int first = p * lowp_panel, cols = columns - first < lowp_panel ? columns - first : lowp_panel;
        for (int m = m0; m < m1; ++m) {
            const uint16_t *row = a + (size_t)m * depth2;
            for (int j = 0; j < cols; ++j) {
                float sum = 0;
                for (int g = 0; g < depth2 / 2; ++g) {
                    // x[0] is even depth 2g and x[1] is odd depth 2g + 1 of column j. This is the
                    // half order that bf16_words and pack_vectors_bf16 store.
                    const uint16_t *x = panel + ((size_t)g * lowp_panel + j) * 2;
                    sum += bf16_to_float(row[2 * g + 1]) * bf16_to_float(x[1]);
                    sum += bf16_to_float(row[2 * g]) * bf16_to_float(x[0]);
                }
                c[(size_t)m * ldc + first + j] = finish_bf16_sum(sum, m, f);
            }
        }
    }
}

void gemm_int8_panels(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a, const uint8_t *b,
                      float *c, int ldc, const lowp_finish &f)
{
    // Takes the first path whose feature cpu_allows accepts, checked in the order listed, and
    // falls back to the plain loops. All the paths share one signature, so the call below is the
    // same for each.
    const auto kernel = cpu_allows(CPU_AMX_INT8)      ? gemm_int8_panels_amx
                        : cpu_allows(CPU_AVX512_VNNI) ? gemm_int8_panels_avx512_vnni
                        : cpu_allows(CPU_AVX_VNNI)    ? gemm_int8_panels_avx_vnni
                        : cpu_allows(CPU_FMA_AVX2)    ? gemm_int8_panels_avx2
                                                      : gemm_int8_panels_plain;
    kernel(m0, m1, p0, p1, columns, depth4, a, b, c, ldc, f);
}

void gemm_bf16_panels(int m0, int m1, int p0, int p1, int columns, int depth2, const uint16_t *a, const uint16_t *b,
                      float *c, int ldc, const lowp_finish &f)
{
    const auto kernel = cpu_allows(CPU_AMX_BF16)      ? gemm_bf16_panels_amx
                        : cpu_allows(CPU_AVX512_BF16) ? gemm_bf16_panels_avx512_bf16
                        : cpu_allows(CPU_FMA_AVX2)    ? gemm_bf16_panels_avx2
                                                      : gemm_bf16_panels_plain;
    kernel(m0, m1, p0, p1, columns, depth2, a, b, c, ldc, f);
}

uint16_t float_to_bf16(float x)
{
    uint32_t u;
    memcpy(&u, &x, 4);
    // Infinity or NaN: the high half is kept. If any dropped low bit is set, 0x40 is also set, so
    // a NaN whose payload lies only in the low half stays a NaN rather than turning into infinity.
    if ((u & 0x7F800000u) == 0x7F800000u) return (uint16_t)((u >> 16) | ((u & 0xFFFF) ? 0x40 : 0));
    // A zero or subnormal becomes a zero of the same sign.
    if ((u & 0x7F800000u) == 0) return (uint16_t)((u >> 16) & 0x8000);
    // Rounds to nearest, ties to even, by adding 0x7FFF plus the lowest kept bit. With a dropped
    // half of exactly 0x8000, an even kept half gets 0xFFFF with no carry (down), and an odd one
    // gets 0x10000 and carries (up).
    u += 0x7FFF + ((u >> 16) & 1);
    return (uint16_t)(u >> 16);
}

void quantize_u8_run(const float *x, size_t n, float inverse_scale, int zero_point, uint8_t *out)
{
    for (size_t i = 0; i < n; ++i) out[i] = quantize_u8(x[i], inverse_scale, zero_point);
}

namespace {

// Values of columns [n0, n1) of tap (ky, kx) of one channel plane, as the unfolding reads them.
// Along an output row at stride 1 they are one stretch of an image row, copied whole.
template <typename T>
void fill_line(const T *plane, const lowp_window &win, int ky, int kx, int n0, int n1, T outside, T *line)
{
    // Column n is output pixel (n / out_w, n % out_w). oy and ox then follow n through the loop.
    int oy = n0 / win.out_w, ox = n0 % win.out_w;
    for (int n = n0; n < n1;) {
        // A run ends at the end of an output row or at n1, whichever comes first. Every column in
        // it shares one image row y.
        const int run = std::min(n1 - n, win.out_w - ox);
        const int y = oy * win.stride_y - win.pad + ky * win.dilation;
        T *dst = line + (n - n0);
        if (y < 0 || y >= win.h) {
            std::fill(dst, dst + run, outside);
        } else if (win.stride_x == 1) {
            const T *src = plane + (size_t)y * win.w;
            const int x0 = ox - win.pad + kx * win.dilation;
            // `before` counts columns left of the image and inside_end is where columns reach its
            // right edge, both clamped to the run. For example, x0 = −1, w = 5, run = 8 gives
            // before = 1 and inside_end = 6: one outside value, src[0..5) copied, then two outside
            // values.
            const int before = std::clamp(-x0, 0, run), inside_end = std::clamp(win.w - x0, before, run);
            std::fill(dst, dst + before, outside);
            std::copy(src + x0 + before, src + x0 + inside_end, dst + before);
            std::fill(dst + inside_end, dst + run, outside);
        } else {
            const T *src = plane + (size_t)y * win.w;
            // With a stride above 1 the taps are not adjacent in the image, so each one is checked
            // on its own.
            for (int i = 0; i < run; ++i) {
                const int x = (ox + i) * win.stride_x - win.pad + kx * win.dilation;
                dst[i] = x >= 0 && x < win.w ? src[x] : outside;
            }
        }
        n += run;
        ox += run;
        // Moves to the next output row, where the next run begins.
        if (ox == win.out_w) ox = 0, ++oy;
    }
}

} // namespace

void pack_window_words(const uint32_t *im, const lowp_window &win, int p0, int p1, uint32_t outside, uint32_t *panels)
{
    // The depth is taps × channels words, ordered tap first and channel block second. Each block
    // is one word plane of h × w words.
    const int taps = win.size * win.size, words = taps * win.channels, columns = win.out_h * win.out_w;
    const size_t panel_words = (size_t)words * lowp_panel;
    for (int p = p0; p < p1; ++p) {
        const int n0 = p * lowp_panel, n1 = std::min(n0 + lowp_panel, columns);
        uint32_t *panel = panels + (size_t)p * panel_words;
        for (int g = 0; g < words; ++g) {
            // Line g holds block g % channels at tap g / channels, that is, kernel offset (tap /
            // size, tap % size).
            const int tap = g / win.channels, block = g % win.channels;
            uint32_t *line = panel + (size_t)g * lowp_panel;
            fill_line(im + (size_t)block * win.h * win.w, win, tap / win.size, tap % win.size, n0, n1, outside, line);
            // Panel slots past the last column are set to 0, not to `outside`, since they lie
            // beyond the matrix.
            std::fill(line + (n1 - n0), line + lowp_panel, 0u);
        }
    }
}

int window_tile_step(const lowp_window &win, bool int8)
{
    if (win.stride_x != 1 || win.dilation != 1 || !cpu_allows(int8 ? CPU_AMX_INT8 : CPU_AMX_BF16)) return 0;
    // Each output row is read in blocks of 32 columns (16 for the last where they suffice); a narrow
    // row would leave much of them unused, and the panels, which run on past the row, do better.
    if (window_line_words(win) * 4 > win.out_w * 5) return 0;
    // The largest step of at most 16 words (64 bytes, a whole tile row) that divides the depth, so
    // that no step reads past it; a much shorter one would waste the tiles.
    const int groups = win.size * win.size * win.channels;
    // For example, a depth of 3·3·3 = 27 words gives a step of 9. A depth of 25 gives 5, which is
    // below 8 and not the whole depth, so the result is 0.
    int step = 16;
    while (groups % step) --step;
    return step >= 8 || step == groups ? step : 0;
}

void spread_window_rows(const uint32_t *im, const lowp_window &win, int y0, int y1, uint32_t outside, uint32_t *lines)
{
    const int line_words = window_line_words(win);
    for (int y = y0; y < y1; ++y)
        for (int kx = 0; kx < win.size; ++kx)
            for (int block = 0; block < win.channels; ++block) {
                // Lines are indexed by image row, kx and block, with no ky. One spread image row
                // therefore serves every kernel row that reads it.
                uint32_t *line = lines + ((size_t)((y - y0) * win.size + kx) * win.channels + block) * line_words;
                if (y < 0 || y >= win.h) {
                    // A row above or below the image is all outside values, so the lines keep a
                    // uniform stride.
                    std::fill(line, line + line_words, outside);
                    continue;
                }
                // Word ox of the line is the image's x = ox + kx − pad.
                const uint32_t *src = im + ((size_t)block * win.h + y) * win.w;
                // The same clamp as fill_line, with x0 the image x of word 0. For example, pad = 1
                // and kx = 0 give x0 = −1, so word 0 is outside.
                const int x0 = kx - win.pad;
                const int before = std::clamp(-x0, 0, line_words), end = std::clamp(win.w - x0, before, line_words);
                std::fill(line, line + before, outside);
                std::copy(src + x0 + before, src + x0 + end, line + before);
                std::fill(line + end, line + line_words, outside);
            }
}

void multiply_window_rows(bool int8, int rows, int depth_bytes, const void *a, const uint32_t *lines,
                          const lowp_window &win, int oy0, int oy1, float *c, int ldc, const lowp_finish &f,
                          const lowp_words_out *words)
{
    // The tile step is derived from win here, so callers pass only the window. words reaches
    // window_rows_amx only for int8; the bf16 call always gets nullptr.
    window_rows_amx(int8, rows, depth_bytes, a, lines, win, window_tile_step(win, int8), oy0, oy1, c, ldc, f,
                    int8 ? words : nullptr);
}

namespace {

// quantize_u8 on four values at once, in the same operations and order (the 4-lane vectors every
// x86-64 has): the same bytes, as 32-bit lanes.
inline __m128i quantize_u8_x4(__m128 x, __m128 inverse_scale, __m128 zero_point)
{
    // Adding and then subtracting 1.5·2^23 rounds a float of magnitude below 2^22 to an integer
    // under the default round-to-nearest-even mode. The clamp to ±512 keeps every lane in that
    // range.
    const __m128 magic = _mm_set1_ps(12582912.f);
    __m128 q = _mm_mul_ps(x, inverse_scale);
    // A NaN therefore becomes −512, and the clamp below turns that into 0.
    q = _mm_max_ps(q, _mm_set1_ps(-512.f));  // a NaN lane takes the second operand
    q = _mm_min_ps(q, _mm_set1_ps(512.f));
    // For example, x = 2.6 with inverse_scale 1 and zero_point 128 gives 3, then 131.
    q = _mm_add_ps(_mm_sub_ps(_mm_add_ps(q, magic), magic), zero_point);
    q = _mm_min_ps(_mm_max_ps(q, _mm_setzero_ps()), _mm_set1_ps(255.f));
    // After the clamp every lane already holds a whole number, so truncation changes nothing.
    return _mm_cvttps_epi32(q);
}

} // namespace

void quantize_u8_words(const float *x, int channels, size_t pixels, float inverse_scale, int zero_point, uint32_t *out)
{
    // Each output word packs four channels, with channel 4b + k in byte k. Plane b holds `pixels`
    // words. For example, 6 channels give 2 planes, and bytes 2 and 3 of the second plane take the
    // missing channels.
    const int blocks = (channels + 3) / 4;
    const __m128 inverse = _mm_set1_ps(inverse_scale), zero = _mm_set1_ps((float)zero_point);
    for (int b = 0; b < blocks; ++b) {
        const float *plane[4];
        for (int k = 0; k < 4; ++k) plane[k] = 4 * b + k < channels ? x + (size_t)(4 * b + k) * pixels : nullptr;
        uint32_t *o = out + (size_t)b * pixels;
        size_t i = 0;
        // Four pixels at a time; a channel past the last reads as the zero point.
        for (; i + 4 <= pixels; i += 4) {
            __m128i word = _mm_setzero_si128();
            for (int k = 0; k < 4; ++k) {
                const __m128i q = plane[k] ? quantize_u8_x4(_mm_loadu_ps(plane[k] + i), inverse, zero)
                                           : _mm_set1_epi32(zero_point);
                // Lanes hold values in byte range, so shifting lane k by 8k places it in its own
                // byte with no overlap.
                word = _mm_or_si128(word, _mm_slli_epi32(q, 8 * k));
            }
            _mm_storeu_si128((__m128i *)(o + i), word);
        }
        // Remaining pixels (pixels % 4) go through the scalar quantize_u8, which gives the same
        // bytes.
        for (; i < pixels; ++i) {
            uint32_t word = 0;
            for (int k = 0; k < 4; ++k)
                word |= (uint32_t)(plane[k] ? quantize_u8(plane[k][i], inverse_scale, zero_point) : zero_point) << 8 * k;
            o[i] = word;
        }
    }
}

namespace {

// float_to_bf16 on four values at once, the same halves as 32-bit lanes.
inline __m128i bf16_x4(__m128 x)
{
    // Each lane computes every case and then picks one with masks, since lanes in one vector can
    // differ.
    const __m128i u = _mm_castps_si128(x), exponent = _mm_and_si128(u, _mm_set1_epi32(0x7F800000));
    const __m128i special = _mm_cmpeq_epi32(exponent, _mm_set1_epi32(0x7F800000));
    const __m128i tiny = _mm_cmpeq_epi32(exponent, _mm_setzero_si128());
    const __m128i high = _mm_srli_epi32(u, 16);
    const __m128i odd = _mm_and_si128(high, _mm_set1_epi32(1));
    // The logical shift leaves the upper 16 bits zero, so the value sits in the low half, as
    // bf16_words needs before it ORs in the odd channel.
    const __m128i rounded = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(u, _mm_set1_epi32(0x7FFF)), odd), 16);
    const __m128i low_zero = _mm_cmpeq_epi32(_mm_and_si128(u, _mm_set1_epi32(0xFFFF)), _mm_setzero_si128());
    const __m128i not_finite = _mm_or_si128(high, _mm_andnot_si128(low_zero, _mm_set1_epi32(0x40)));
    const __m128i sign = _mm_and_si128(high, _mm_set1_epi32(0x8000));
    // A tiny lane takes only the sign, and any other finite lane takes the rounded half.
    const __m128i normal = _mm_or_si128(_mm_and_si128(tiny, sign), _mm_andnot_si128(tiny, rounded));
    // A lane with the all-ones exponent takes the kept-high-half-plus-0x40 result instead.
    return _mm_or_si128(_mm_and_si128(special, not_finite), _mm_andnot_si128(special, normal));
}

} // namespace

void bf16_words(const float *x, int channels, size_t pixels, uint32_t *out)
{
    // Two channels per word: the even channel in the low half and the odd one in the high half.
    // With an odd channel count, the last word's high half is 0.
    const int blocks = (channels + 1) / 2;
    for (int b = 0; b < blocks; ++b) {
        const float *even = x + (size_t)(2 * b) * pixels;
        const float *odd = 2 * b + 1 < channels ? even + pixels : nullptr;
        uint32_t *o = out + (size_t)b * pixels;
        size_t i = 0;
        for (; i + 4 <= pixels; i += 4) {
            const __m128i low = bf16_x4(_mm_loadu_ps(even + i));
            const __m128i high = odd ? _mm_slli_epi32(bf16_x4(_mm_loadu_ps(odd + i)), 16) : _mm_setzero_si128();
            _mm_storeu_si128((__m128i *)(o + i), _mm_or_si128(low, high));
        }
        // The scalar tail converts with float_to_bf16 and gives the same halves as the vector
        // loop.
        for (; i < pixels; ++i) o[i] = float_to_bf16(even[i]) | (odd ? (uint32_t)float_to_bf16(odd[i]) << 16 : 0);
    }
}

void pack_vectors_u8(const uint8_t *x, int ld, int depth, int columns, uint8_t *panels)
{
    const int depth4 = lowp_depth4(depth);
    // Clears every panel first, so the depth bytes from depth up to depth4 and the columns past
    // `columns` stay 0. These add nothing to the int8 sums.
    memset(panels, 0, (size_t)lowp_panels(columns) * depth4 * lowp_panel);
    for (int n = 0; n < columns; ++n) {
        uint8_t *panel = panels + (size_t)(n / lowp_panel) * depth4 * lowp_panel;
        // Column n is read at stride ld, lands in panel n / lowp_panel at slot n % lowp_panel, and
        // its depth is grouped by fours at the index gemm_int8_panels_plain reads.
        for (int k = 0; k < depth; ++k) panel[((size_t)(k / 4) * lowp_panel + n % lowp_panel) * 4 + k % 4] = x[(size_t)n * ld + k];
    }
}

void pack_vectors_bf16(const float *x, int ld, int depth, int columns, uint16_t *panels)
{
    const int depth2 = lowp_depth2(depth);
    memset(panels, 0, (size_t)lowp_panels(columns) * depth2 * lowp_panel * sizeof(uint16_t));
    for (int n = 0; n < columns; ++n) {
        uint16_t *panel = panels + (size_t)(n / lowp_panel) * depth2 * lowp_panel;
        // The bf16 of each value is stored in pairs (k/2, k%2), the layout gemm_bf16_panels_plain
        // reads. The cleared padding is +0.0, which adds zero products for finite operands.
        for (int k = 0; k < depth; ++k)
            panel[((size_t)(k / 2) * lowp_panel + n % lowp_panel) * 2 + k % 2] = float_to_bf16(x[(size_t)n * ld + k]);
    }
}
