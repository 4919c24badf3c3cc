// The plain reduced-precision products, their dispatch to the fast paths, and the packing of their
// column operand. The packing is shared by every path, so the paths differ only in their sums.
#include "cpu/low_precision.h"
#include "cpu/cpu_features.h"
#include "cpu/x86/fast_paths.h"

#include <cstring>

void gemm_int8_panels_plain(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a,
                            const uint8_t *b, float *c, int ldc, const lowp_finish &f)
{
    for (int p = p0; p < p1; ++p) {
        const uint8_t *panel = b + (size_t)p * depth4 * lowp_panel;
        const int first = p * lowp_panel, cols = columns - first < lowp_panel ? columns - first : lowp_panel;
        for (int m = m0; m < m1; ++m) {
            const int8_t *row = a + (size_t)m * depth4;
            for (int j = 0; j < cols; ++j) {
                int32_t sum = 0;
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
    const auto kernel = cpu_allows(CPU_AVX512_VNNI) ? gemm_int8_panels_avx512_vnni
                        : cpu_allows(CPU_AVX_VNNI)  ? gemm_int8_panels_avx_vnni
                        : cpu_allows(CPU_FMA_AVX2)  ? gemm_int8_panels_avx2
                                                    : gemm_int8_panels_plain;
    kernel(m0, m1, p0, p1, columns, depth4, a, b, c, ldc, f);
}

void gemm_bf16_panels(int m0, int m1, int p0, int p1, int columns, int depth2, const uint16_t *a, const uint16_t *b,
                      float *c, int ldc, const lowp_finish &f)
{
    const auto kernel = cpu_allows(CPU_AVX512_BF16) ? gemm_bf16_panels_avx512_bf16
                        : cpu_allows(CPU_FMA_AVX2)  ? gemm_bf16_panels_avx2
                                                    : gemm_bf16_panels_plain;
    kernel(m0, m1, p0, p1, columns, depth2, a, b, c, ldc, f);
}

uint16_t float_to_bf16(float x)
{
    uint32_t u;
    memcpy(&u, &x, 4);
    if ((u & 0x7F800000u) == 0x7F800000u) return (uint16_t)((u >> 16) | ((u & 0xFFFF) ? 0x40 : 0));
    if ((u & 0x7F800000u) == 0) return (uint16_t)((u >> 16) & 0x8000);
    u += 0x7FFF + ((u >> 16) & 1);
    return (uint16_t)(u >> 16);
}

void quantize_u8_run(const float *x, size_t n, float inverse_scale, int zero_point, uint8_t *out)
{
    for (size_t i = 0; i < n; ++i) out[i] = quantize_u8(x[i], inverse_scale, zero_point);
}

namespace {

// Walks the columns of panels [p0, p1) of a window's unfolding: for every tap row r of the depth
// (channel, ky, kx), emit(r, column offset in the panel, panel, value source or null when outside).
template <typename T, typename Emit> void walk_window(const T *im, const lowp_window &win, int p0, int p1, Emit emit)
{
    const int taps = win.size * win.size, depth = win.channels * taps, columns = win.out_h * win.out_w;
    for (int p = p0; p < p1; ++p) {
        const int first = p * lowp_panel, last = columns - first < lowp_panel ? columns : first + lowp_panel;
        for (int r = 0; r < depth; ++r) {
            const int ch = r / taps, ky = r % taps / win.size, kx = r % win.size;
            const T *plane = im + (size_t)ch * win.h * win.w;
            int oy = first / win.out_w, ox = first % win.out_w;
            for (int n = first; n < last; ++n) {
                const int y = oy * win.stride_y - win.pad + ky * win.dilation;
                const int x = ox * win.stride_x - win.pad + kx * win.dilation;
                const bool inside = y >= 0 && y < win.h && x >= 0 && x < win.w;
                emit(r, n - first, p, inside ? plane + (size_t)y * win.w + x : nullptr);
                if (++ox == win.out_w) ox = 0, ++oy;
            }
        }
    }
}

} // namespace

void pack_columns_u8(const uint8_t *im, const lowp_window &win, int p0, int p1, uint8_t outside, uint8_t *panels)
{
    const int depth = win.channels * win.size * win.size, depth4 = lowp_depth4(depth);
    const size_t panel_bytes = (size_t)depth4 * lowp_panel;
    // Padding columns and depths are zero: their weights are zero, and zeros keep the sums defined.
    memset(panels + (size_t)p0 * panel_bytes, 0, (size_t)(p1 - p0) * panel_bytes);
    walk_window(im, win, p0, p1, [&](int r, int j, int p, const uint8_t *v) {
        panels[(size_t)p * panel_bytes + ((size_t)(r / 4) * lowp_panel + j) * 4 + r % 4] = v ? *v : outside;
    });
}

void pack_columns_bf16(const float *im, const lowp_window &win, int p0, int p1, uint16_t *panels)
{
    const int depth = win.channels * win.size * win.size, depth2 = lowp_depth2(depth);
    const size_t panel_halves = (size_t)depth2 * lowp_panel;
    memset(panels + (size_t)p0 * panel_halves, 0, (size_t)(p1 - p0) * panel_halves * sizeof(uint16_t));
    walk_window(im, win, p0, p1, [&](int r, int j, int p, const float *v) {
        panels[(size_t)p * panel_halves + ((size_t)(r / 2) * lowp_panel + j) * 2 + r % 2] = v ? float_to_bf16(*v) : 0;
    });
}

void pack_vectors_u8(const uint8_t *x, int ld, int depth, int columns, uint8_t *panels)
{
    const int depth4 = lowp_depth4(depth);
    memset(panels, 0, (size_t)lowp_panels(columns) * depth4 * lowp_panel);
    for (int n = 0; n < columns; ++n) {
        uint8_t *panel = panels + (size_t)(n / lowp_panel) * depth4 * lowp_panel;
        for (int k = 0; k < depth; ++k) panel[((size_t)(k / 4) * lowp_panel + n % lowp_panel) * 4 + k % 4] = x[(size_t)n * ld + k];
    }
}

void pack_vectors_bf16(const float *x, int ld, int depth, int columns, uint16_t *panels)
{
    const int depth2 = lowp_depth2(depth);
    memset(panels, 0, (size_t)lowp_panels(columns) * depth2 * lowp_panel * sizeof(uint16_t));
    for (int n = 0; n < columns; ++n) {
        uint16_t *panel = panels + (size_t)(n / lowp_panel) * depth2 * lowp_panel;
        for (int k = 0; k < depth; ++k)
            panel[((size_t)(k / 2) * lowp_panel + n % lowp_panel) * 2 + k % 2] = float_to_bf16(x[(size_t)n * ld + k]);
    }
}
