// Products in reduced precision for inference: 8-bit integers (unsigned activations with a zero
// point times signed per-row-scaled weights, summed exactly in 32-bit integers) and bfloat16 (pairs of
// 16-bit floats summed in single precision). The plain loops here define the results; the fast paths
// in cpu/x86 reproduce them bit for bit, chosen by cpu_allows as every other kernel.
#pragma once
#include <cstddef>
#include <cstdint>

// The column operand of both products is packed in panels of this many columns (the last one padded
// with zeros): panel p holds columns [32p, 32p + 32), depth group by depth group, each group's values
// of one column adjacent (4 bytes for 8-bit, 2 halves for bfloat16), so a vector load takes one
// group of 16 or 32 columns and a row's group is one broadcast 32-bit word.
constexpr int lowp_panel = 32;
inline int lowp_panels(int columns) { return (columns + lowp_panel - 1) / lowp_panel; }
inline int lowp_depth4(int depth) { return (depth + 3) / 4 * 4; }
inline int lowp_depth2(int depth) { return (depth + 1) / 2 * 2; }

// How a sum becomes an output: y = (float)(sum − zero_point·weight_sums[row]) · scales[row] + biases[row]
// for 8-bit (scales = input scale × the row's weight scale), y = sum + biases[row] for bfloat16, then
// leaky (y > 0 ? y : 0.1·y) when leaky is set; rounded in that order, without fused multiply-adds.
struct lowp_finish {
    const int32_t *weight_sums;
    const float *scales;
    const float *biases;
    int zero_point;
    bool leaky;
};

// C[m·ldc + n] for rows [m0, m1) and the columns of panels [p0, p1) below `columns`. Rows of a hold
// depth4 signed bytes (depth2 halves), zero past the real depth; b holds panels of depth4·32 bytes
// (depth2·32 halves).
void gemm_int8_panels(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a, const uint8_t *b,
                      float *c, int ldc, const lowp_finish &f);
void gemm_bf16_panels(int m0, int m1, int p0, int p1, int columns, int depth2, const uint16_t *a, const uint16_t *b,
                      float *c, int ldc, const lowp_finish &f);
// The plain loops: the definitions.
void gemm_int8_panels_plain(int m0, int m1, int p0, int p1, int columns, int depth4, const int8_t *a,
                            const uint8_t *b, float *c, int ldc, const lowp_finish &f);
void gemm_bf16_panels_plain(int m0, int m1, int p0, int p1, int columns, int depth2, const uint16_t *a,
                            const uint16_t *b, float *c, int ldc, const lowp_finish &f);
// The finishing of one 8-bit sum and one single-precision sum, shared by every path's tails.
inline float finish_int8_sum(int32_t sum, int row, const lowp_finish &f)
{
    const float y = (float)(sum - f.zero_point * f.weight_sums[row]) * f.scales[row] + f.biases[row];
    return f.leaky && !(y > 0) ? .1f * y : y;
}
inline float finish_bf16_sum(float sum, int row, const lowp_finish &f)
{
    const float y = sum + f.biases[row];
    return f.leaky && !(y > 0) ? .1f * y : y;
}

// bfloat16: the upper half of a single-precision value, rounded to nearest even; NaN stays NaN,
// and values below the smallest normal become zero of their sign (the bfloat16 products treat such
// inputs as zero anyway).
uint16_t float_to_bf16(float x);
inline float bf16_to_float(uint16_t h)
{
    union {
        uint32_t u;
        float f;
    } v = {(uint32_t)h << 16};
    return v.f;
}

// 8-bit activations: q = clamp(round(x / scale) + zero_point, 0, 255), rounded half to even (by
// adding and taking away 1.5 · 2^23, exact below 2^22 in magnitude, which the first clamp keeps;
// a call of the rounding function would cost more than the rest). NaN gives 0.
inline uint8_t quantize_u8(float x, float inverse_scale, int zero_point)
{
    float q = x * inverse_scale;
    q = q >= -512.f ? q : -512.f;
    q = q <= 512.f ? q : 512.f;
    q = (q + 12582912.f) - 12582912.f + (float)zero_point;
    q = q >= 0.f ? q : 0.f;
    q = q <= 255.f ? q : 255.f;
    return (uint8_t)(int)q;
}
void quantize_u8_run(const float *x, size_t n, float inverse_scale, int zero_point, uint8_t *out);

// Images as 32-bit words: blocks of `per` channels (4 bytes, 2 halves) side by side per pixel, word
// (block, pixel) at out[block · pixels + pixel]; the channels past the last fill the last block with
// the zero point (8-bit) or zeros. The inputs of every pixel's depth group are then one word.
void quantize_u8_words(const float *x, int channels, size_t pixels, float inverse_scale, int zero_point, uint32_t *out);
void bf16_words(const float *x, int channels, size_t pixels, uint32_t *out);

// The unfolding of a convolution window over a word image (win.channels counts its blocks) into the
// panels [p0, p1) of its out_h·out_w columns: depth word g = tap · blocks + block (tap = ky·size + kx),
// taps outside the image reading `outside` (the zero point in every byte; 0 for bfloat16). At stride 1
// a panel's word group is a stretch of an image row.
struct lowp_window {
    int channels, h, w, size, stride_x, stride_y, pad, dilation, out_h, out_w;
};
void pack_window_words(const uint32_t *im, const lowp_window &win, int p0, int p1, uint32_t outside, uint32_t *panels);
// Where weight (channel c, tap) of a filter goes in that depth order, in blocks of `per` channels.
inline int window_depth_index(int c, int tap, int blocks, int per) { return (tap * blocks + c / per) * per + c % per; }

// The column operand of a plain matrix: `columns` vectors of `depth` values, vector j at x + j·ld.
void pack_vectors_u8(const uint8_t *x, int ld, int depth, int columns, uint8_t *panels);
void pack_vectors_bf16(const float *x, int ld, int depth, int columns, uint16_t *panels);

// A window at stride 1 along its rows, without dilation, is multiplied on the tiles without its
// panels: each image row is spread into size·blocks lines of line_words words, line (kx, block)
// holding the block's row from x = kx − pad on (`outside` beyond the image). The depth words of a
// column (ox, oy) are then lines ((oy·stride_y − pad − y0)·size·blocks + g) at ox, one stride apart
// for every g, which a tile reads directly, step_groups words of depth a step.
// window_tile_step: that step (a divisor of the depth in words), 0 where the path does not take the window.
int window_tile_step(const lowp_window &win, bool int8);
inline int window_line_words(const lowp_window &win) { return (win.out_w + lowp_panel - 1) / lowp_panel * lowp_panel; }
// Lines of image rows [y0, y1) (which may reach outside the image) into lines.
void spread_window_rows(const uint32_t *im, const lowp_window &win, int y0, int y1, uint32_t outside, uint32_t *lines);
// The outputs of rows [0, rows) and output rows [oy0, oy1), from the lines of image rows from
// y0 = oy0·stride_y − pad: output (m, (oy − oy0)·out_w + ox) at c[m·ldc + (oy − oy0)·out_w + ox]; only
// where window_tile_step is not 0. The 8-bit results are the panels' product's bits; the bfloat16 ones
// round as the tile instruction does over steps that may differ from the panels' (close to the plain
// sums, not the same bits, the same whatever the band).
// With `words` (8-bit only) the outputs go out as an 8-bit word image instead, as quantize_u8_words
// makes it from the finished outputs: the word of rows [4k, 4k + 4) at words->out[k·plane + column],
// rows past the last the zero point; c is then not written.
struct lowp_words_out {
    uint32_t *out;
    size_t plane;
    float inverse_scale;
    int zero_point;
};
void multiply_window_rows(bool int8, int rows, int depth_bytes, const void *a, const uint32_t *lines,
                          const lowp_window &win, int oy0, int oy1, float *c, int ldc, const lowp_finish &f,
                          const lowp_words_out *words = nullptr);
