// Convolution of the simulated cuDNN as plain loops (see dnn_maths.h). Each output value is one
// accumulator summed over the filter taps in (channel, row, column) order, whichever method runs,
// so the methods differ only in where the tap geometry and the unfolded input are kept.
#include "gpu/simulated/dnn/dnn_maths.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillon_sim::dnn {

// Computes forward, backward-data and backward-filter convolution on float arrays stored image by
// channel by plane. Each group of channels sees only its own inputs and filters. Every call lists
// one group's filter taps with fill_taps and keeps them in one of three places: a local vector
// (direct), the workspace (offsets), or the workspace after an unfolded copy of one group's image
// (columns), with the workspace sized by convolution_workspace. valid_range clips each tap to the
// outputs whose input lies inside the image, blend applies alpha and beta, and a catalogue maps
// cuDNN algorithm numbers to these methods. The output extent counts whole windows: in 5, pad 1,
// filter 3, stride 2 gives 1 + (7 - 3) / 2 = 3.
int convolution_output_size(int in, int pad, int filter, int stride, int dilation)
{
    return 1 + (in + 2 * pad - ((filter - 1) * dilation + 1)) / stride;
}

int conv_shape::out_h() const { return convolution_output_size(h, pad_h, r, stride_h, dil_h); }
int conv_shape::out_w() const { return convolution_output_size(w, pad_w, s, stride_w, dil_w); }

namespace {

// One filter tap of a group: its input channel within the group, the input row and column it
// reads for output (0, 0), and its index within one filter of gc x r x s values.
struct tap {
    // iy0 and ix0 are negative for taps in the top or left padding; for output (oy, ox) the tap
    // reads input row oy * stride_h + iy0 and column ox * stride_w + ix0, which valid_range keeps
    // inside the image.
    int c, iy0, ix0, widx;
};

// The number of weights in one filter, and so the row count of the unfolded image: gc 4 with a 3 x
// 3 filter gives 36.
size_t tap_count(const conv_shape &s) { return (size_t)s.group_c() * s.r * s.s; }

void fill_taps(const conv_shape &s, tap *t)
{
    for (int c = 0; c < s.group_c(); ++c)
        for (int i = 0; i < s.r; ++i)
            for (int j = 0; j < s.s; ++j) {
                // With flip set the tap keeps its position but takes the mirrored weight, so for r
                // = 3 the tap at row 0 uses weight row 2; only widx changes, never the input a tap
                // reads.
                const int fi = s.flip ? s.r - 1 - i : i, fj = s.flip ? s.s - 1 - j : j;
                *t++ = {c, i * s.dil_h - s.pad_h, j * s.dil_w - s.pad_w, (c * s.r + fi) * s.s + fj};
            }
}

// The taps in host memory (direct) or in the workspace (offsets).
const tap *taps_for(const conv_shape &s, conv_method m, void *workspace, std::vector<tap> &local)
{
    tap *t = nullptr;
    // The offsets method writes the list into the caller's workspace, which must hold tap_count(s)
    // taps as convolution_workspace reserves; direct fills the caller's vector, which must outlive
    // the returned pointer.
    if (m == conv_method::offsets) {
        t = static_cast<tap *>(workspace);
    } else {
        local.resize(tap_count(s));
        t = local.data();
    }
    fill_taps(s, t);
    return t;
}

// The outputs o with 0 <= o * stride + start < in: [lo, hi).
void valid_range(int start, int stride, int in, int out, int &lo, int &hi)
{
    // lo rounds -start / stride up to the first o reaching row 0; hi is one past the last o with o
    // * stride + start <= in - 1. For start -3, stride 2, in 5: lo = 2 (reads 1), hi = 4 (o = 3
    // reads 3, o = 4 would read 5).
    lo = start >= 0 ? 0 : (-start + stride - 1) / stride;
    hi = start >= in ? 0 : (in - 1 - start) / stride + 1;
    // Both ends are clipped to the output extent, and a tap that never lands inside the image,
    // such as start >= in, ends with an empty range lo == hi.
    lo = std::min(lo, out);
    hi = std::min(hi, out);
    if (hi < lo) hi = lo;
}

float blend(float result, float alpha, float beta, float prior)
{
    // A zero beta skips the prior value entirely, so whatever the destination held, even NaN or
    // infinity, cannot reach the result, as 0 times NaN would still be NaN.
    return beta == 0 ? alpha * result : alpha * result + beta * prior;
}

// The input image of one group unfolded: row t (a tap) holds, for every output position, the input
// value the tap reads there, or 0 in the border.
void unfold(const conv_shape &s, const tap *taps, const float *image, float *col)
{
    const int oh = s.out_h(), ow = s.out_w();
    const size_t plane = (size_t)oh * ow;
    // col must hold tap_count(s) rows of oh * ow floats, and image points at the group's first
    // channel.
    for (size_t t = 0; t < tap_count(s); ++t) {
        float *row = col + t * plane;
        // Zeroing first leaves the border positions, which the clipped loops never write, at 0.
        std::fill(row, row + plane, 0.f);
        const float *in = image + (size_t)taps[t].c * s.h * s.w;
        int ylo, yhi, xlo, xhi;
        valid_range(taps[t].iy0, s.stride_h, s.h, oh, ylo, yhi);
        valid_range(taps[t].ix0, s.stride_w, s.w, ow, xlo, xhi);
        for (int oy = ylo; oy < yhi; ++oy) {
            // The input row for oy, shifted by ix0; indexing by ox * stride_w then reaches column
            // ox * stride_w + ix0, inside the image for every ox in [xlo, xhi).
            const float *src = in + (size_t)(oy * s.stride_h + taps[t].iy0) * s.w + taps[t].ix0;
            for (int ox = xlo; ox < xhi; ++ox) row[(size_t)oy * ow + ox] = src[ox * s.stride_w];
        }
    }
}

} // namespace

size_t convolution_workspace(conv_method m, const conv_shape &s)
{
    // Bytes each method needs beyond the call's own buffers; direct needs none because its taps
    // live in host memory.
    switch (m) {
    case conv_method::direct:
        return 0;
    case conv_method::offsets:
        return tap_count(s) * sizeof(tap);
    case conv_method::columns:
        // The unfolded image of one group, tap_count rows of oh * ow floats, followed by the tap
        // list: gc 2, a 3 x 3 filter and a 4 x 4 output give 18 * 16 * 4 bytes plus 18 taps.
        return tap_count(s) * s.out_h() * s.out_w() * sizeof(float) + tap_count(s) * sizeof(tap);
    }
    // Reached only for a method value outside the enumerators.
    return 0;
}

namespace {

// The column methods keep the unfolded image first and the taps after it.
void split_columns(const conv_shape &s, void *workspace, float *&col, tap *&taps)
{
    // Matches convolution_workspace(columns): the tap list starts right after tap_count * oh * ow
    // floats.
    col = static_cast<float *>(workspace);
    taps = reinterpret_cast<tap *>(col + tap_count(s) * s.out_h() * s.out_w());
    fill_taps(s, taps);
}

} // namespace

void convolution_forward(const conv_shape &s, conv_method m, const float *x, const float *w, float *y, float alpha,
                         float beta, void *workspace)
{
    const int oh = s.out_h(), ow = s.out_w(), gc = s.group_c(), gk = s.group_k();
    const size_t plane = (size_t)oh * ow, in_plane = (size_t)s.h * s.w, filter = tap_count(s);
    // One output plane's sums, reset for each output channel and reused.
    std::vector<float> acc(plane);
    if (m == conv_method::columns) {
        float *col;
        tap *taps;
        split_columns(s, workspace, col, taps);
        for (int b = 0; b < s.n; ++b)
            for (int g = 0; g < s.groups; ++g) {
                // Each image's group is unfolded once and reused by all gk filters of that group;
                // x is offset to channel b * c + g * gc, the group's first.
                unfold(s, taps, x + ((size_t)b * s.c + (size_t)g * gc) * in_plane, col);
                for (int kk = 0; kk < gk; ++kk) {
                    const int o = g * gk + kk;
                    std::fill(acc.begin(), acc.end(), 0.f);
                    for (size_t t = 0; t < filter; ++t) {
                        // Filters are stored filter after filter, so weight widx of filter o sits
                        // at o * filter + widx.
                        const float wv = w[(size_t)o * filter + taps[t].widx];
                        const float *row = col + t * plane;
                        for (size_t p = 0; p < plane; ++p) acc[p] += wv * row[p];
                    }
                    // y holds k planes per image, so filter o of image b writes plane b * k + o.
                    float *out = y + ((size_t)b * s.k + o) * plane;
                    for (size_t p = 0; p < plane; ++p) out[p] = blend(acc[p], alpha, beta, out[p]);
                }
            }
        return;
    }
    std::vector<tap> local;
    const tap *taps = taps_for(s, m, workspace, local);
    for (int b = 0; b < s.n; ++b)
        for (int o = 0; o < s.k; ++o) {
            // Output channel o belongs to group o / gk: with gk 4, o = 6 is in group 1 and reads
            // input channels gc to 2 gc - 1.
            const int g = o / gk;
            const float *image = x + ((size_t)b * s.c + (size_t)g * gc) * in_plane;
            std::fill(acc.begin(), acc.end(), 0.f);
            for (size_t t = 0; t < filter; ++t) {
                const float wv = w[(size_t)o * filter + taps[t].widx];
                const float *in = image + (size_t)taps[t].c * in_plane;
                int ylo, yhi, xlo, xhi;
                // Only output positions whose input lies in the image take this tap; padded
                // positions add nothing.
                valid_range(taps[t].iy0, s.stride_h, s.h, oh, ylo, yhi);
                valid_range(taps[t].ix0, s.stride_w, s.w, ow, xlo, xhi);
                for (int oy = ylo; oy < yhi; ++oy) {
                    const float *src = in + (size_t)(oy * s.stride_h + taps[t].iy0) * s.w + taps[t].ix0;
                    float *a = acc.data() + (size_t)oy * ow;
                    for (int ox = xlo; ox < xhi; ++ox) a[ox] += wv * src[ox * s.stride_w];
                }
            }
            float *out = y + ((size_t)b * s.k + o) * plane;
            for (size_t p = 0; p < plane; ++p) out[p] = blend(acc[p], alpha, beta, out[p]);
        }
}

void convolution_backward_filter(const conv_shape &s, conv_method m, const float *x, const float *dy, float *dw,
                                 float alpha, float beta, void *workspace)
{
    const int oh = s.out_h(), ow = s.out_w(), gc = s.group_c(), gk = s.group_k();
    const size_t plane = (size_t)oh * ow, in_plane = (size_t)s.h * s.w, filter = tap_count(s);
    // One accumulator per filter value, summed over images and then output positions.
    std::vector<float> acc((size_t)s.k * filter, 0.f);
    if (m == conv_method::columns) {
        float *col;
        tap *taps;
        split_columns(s, workspace, col, taps);
        for (int b = 0; b < s.n; ++b)
            for (int g = 0; g < s.groups; ++g) {
                // Unfolded per image and group as in forward; each filter and tap then adds one
                // dot product of the gradient plane with the tap's row, so the sums run image by
                // image.
                unfold(s, taps, x + ((size_t)b * s.c + (size_t)g * gc) * in_plane, col);
                for (int kk = 0; kk < gk; ++kk) {
                    const int o = g * gk + kk;
                    const float *grad = dy + ((size_t)b * s.k + o) * plane;
                    for (size_t t = 0; t < filter; ++t) {
                        // widx indexes the accumulator, so with flip the tap's sum lands on the
                        // mirrored weight.
                        float a = acc[(size_t)o * filter + taps[t].widx];
                        const float *row = col + t * plane;
                        for (size_t p = 0; p < plane; ++p) a += grad[p] * row[p];
                        acc[(size_t)o * filter + taps[t].widx] = a;
                    }
                }
            }
    } else {
        std::vector<tap> local;
        const tap *taps = taps_for(s, m, workspace, local);
        for (int o = 0; o < s.k; ++o) {
            const int g = o / gk;
            for (size_t t = 0; t < filter; ++t) {
                // This path finishes each weight's sum over all images before storing it; the
                // valid range depends only on the tap, so it is found once for every image.
                float a = 0;
                int ylo, yhi, xlo, xhi;
                valid_range(taps[t].iy0, s.stride_h, s.h, oh, ylo, yhi);
                valid_range(taps[t].ix0, s.stride_w, s.w, ow, xlo, xhi);
                for (int b = 0; b < s.n; ++b) {
                    const float *grad = dy + ((size_t)b * s.k + o) * plane;
                    const float *in = x + ((size_t)b * s.c + (size_t)g * gc + taps[t].c) * in_plane;
                    for (int oy = ylo; oy < yhi; ++oy) {
                        const float *src = in + (size_t)(oy * s.stride_h + taps[t].iy0) * s.w + taps[t].ix0;
                        const float *gr = grad + (size_t)oy * ow;
                        for (int ox = xlo; ox < xhi; ++ox) a += gr[ox] * src[ox * s.stride_w];
                    }
                }
                acc[(size_t)o * filter + taps[t].widx] = a;
            }
        }
    }
    // dw has k * filter values in the same o * filter + widx order as w, blended once after every
    // sum is complete.
    for (size_t i = 0; i < acc.size(); ++i) dw[i] = blend(acc[i], alpha, beta, dw[i]);
}

void convolution_backward_data(const conv_shape &s, conv_method m, const float *w, const float *dy, float *dx,
                               float alpha, float beta, void *workspace)
{
    const int oh = s.out_h(), ow = s.out_w(), gc = s.group_c(), gk = s.group_k();
    const size_t plane = (size_t)oh * ow, in_plane = (size_t)s.h * s.w, filter = tap_count(s);
    // One accumulator per input value of a group: the taps that reach it, in tap order, each adding
    // its sum over the group's filters.
    std::vector<float> acc((size_t)gc * in_plane);
    if (m == conv_method::columns) {
        float *col;
        tap *taps;
        split_columns(s, workspace, col, taps);
        for (int b = 0; b < s.n; ++b)
            for (int g = 0; g < s.groups; ++g) {
                // Here the workspace rows hold gradients instead of input: row t gets, at each
                // output position, the sum over the group's filters of the tap's weight times dy,
                // which is what that tap sends back to the input it read.
                for (size_t t = 0; t < filter; ++t) {
                    float *row = col + t * plane;
                    std::fill(row, row + plane, 0.f);
                    for (int kk = 0; kk < gk; ++kk) {
                        const int o = g * gk + kk;
                        const float wv = w[(size_t)o * filter + taps[t].widx];
                        const float *grad = dy + ((size_t)b * s.k + o) * plane;
                        for (size_t p = 0; p < plane; ++p) row[p] += wv * grad[p];
                    }
                }
                // acc covers one image's group and is reset before the taps scatter into it.
                std::fill(acc.begin(), acc.end(), 0.f);
                for (size_t t = 0; t < filter; ++t) {
                    const float *row = col + t * plane;
                    float *a = acc.data() + (size_t)taps[t].c * in_plane;
                    int ylo, yhi, xlo, xhi;
                    // Positions in the padding fall outside the valid range and are dropped, as
                    // they have no input value to receive gradient.
                    valid_range(taps[t].iy0, s.stride_h, s.h, oh, ylo, yhi);
                    valid_range(taps[t].ix0, s.stride_w, s.w, ow, xlo, xhi);
                    for (int oy = ylo; oy < yhi; ++oy) {
                        // dst is found exactly as the read address in unfold, so each tap writes
                        // back to the input it read.
                        float *dst = a + (size_t)(oy * s.stride_h + taps[t].iy0) * s.w + taps[t].ix0;
                        for (int ox = xlo; ox < xhi; ++ox) dst[ox * s.stride_w] += row[(size_t)oy * ow + ox];
                    }
                }
                float *out = dx + ((size_t)b * s.c + (size_t)g * gc) * in_plane;
                // All gc channels of this group's input gradient are blended from acc at once.
                for (size_t i = 0; i < acc.size(); ++i) out[i] = blend(acc[i], alpha, beta, out[i]);
            }
        return;
    }
    std::vector<tap> local;
    const tap *taps = taps_for(s, m, workspace, local);
    // fill_taps keeps each channel's taps together, so channel c's taps are indices c * r * s up
    // to (c + 1) * r * s.
    const size_t taps_per_channel = (size_t)s.r * s.s;
    for (int b = 0; b < s.n; ++b)
        for (int g = 0; g < s.groups; ++g) {
            for (int c = 0; c < gc; ++c)
                for (int iy = 0; iy < s.h; ++iy)
                    for (int ix = 0; ix < s.w; ++ix) {
                        float a = 0;
                        for (size_t t = c * taps_per_channel; t < (c + 1) * taps_per_channel; ++t) {
                            const int ry = iy - taps[t].iy0, rx = ix - taps[t].ix0;
                            // Inverts iy = oy * stride_h + iy0: the input gets gradient from this
                            // tap only if ry is a non-negative multiple of the stride. For stride
                            // 2 and iy0 -1, iy 3 gives ry 4 and oy 2, while iy 2 gives ry 3 and no
                            // contribution.
                            if (ry < 0 || rx < 0 || ry % s.stride_h || rx % s.stride_w) continue;
                            const int oy = ry / s.stride_h, ox = rx / s.stride_w;
                            // Also dropped when the output row or column lies past the output
                            // extent.
                            if (oy >= oh || ox >= ow) continue;
                            float sum = 0;
                            // The tap's weight in every filter of the group, times that filter's
                            // gradient at the output position found above.
                            for (int kk = 0; kk < gk; ++kk) {
                                const int o = g * gk + kk;
                                sum += w[(size_t)o * filter + taps[t].widx] *
                                       dy[((size_t)b * s.k + o) * plane + (size_t)oy * ow + ox];
                            }
                            a += sum;
                        }
                        acc[(size_t)c * in_plane + (size_t)iy * s.w + ix] = a;
                    }
            float *out = dx + ((size_t)b * s.c + (size_t)g * gc) * in_plane;
            for (size_t i = 0; i < acc.size(); ++i) out[i] = blend(acc[i], alpha, beta, out[i]);
        }
}

// ---------------------------------------------------------------- the algorithm catalogue

namespace {

// cuDNN's values (cudnnConvolutionFwdAlgo_t, ...BwdDataAlgo_t, ...BwdFilterAlgo_t).
constexpr int forward_algorithms = 8, backward_data_algorithms = 6, backward_filter_algorithms = 7;

// Reports an algorithm as supported with the method's workspace plus any extra bytes and a ranking
// time; the fields follow refused below: supported, method, workspace, time.
conv_algorithm offered(conv_method m, const conv_shape &s, float time, size_t extra = 0)
{
    return {true, m, convolution_workspace(m, s) + extra, time};
}

bool winograd_shape(const conv_shape &s, bool five_too)
{
    // 3 x 3 filters, or 5 x 5 when five_too is set, with unit stride and dilation and one group;
    // any other shape is refused.
    const bool size = (s.r == 3 && s.s == 3) || (five_too && s.r == 5 && s.s == 5);
    return size && s.stride_h == 1 && s.stride_w == 1 && s.dil_h == 1 && s.dil_w == 1 && s.groups == 1;
}

} // namespace

// convolution_algorithm refuses every number it does not list, including numbers below these
// counts.
int convolution_algorithm_count(conv_direction d)
{
    switch (d) {
    case conv_direction::forward:
        return forward_algorithms;
    case conv_direction::backward_data:
        return backward_data_algorithms;
    case conv_direction::backward_filter:
        return backward_filter_algorithms;
    }
    // Reached only for a direction outside the enumerators.
    return 0;
}

// Times rank the algorithms so that the fastest need workspace: a choice bounded by a workspace
// limit lands on a different algorithm than an unbounded one. The Winograd algorithms take only
// the small unit-stride kernels; the transformed-filter one needs room for the transformed
// filters besides the unfolded image.
conv_algorithm convolution_algorithm(conv_direction d, int algo, const conv_shape &s)
{
    // Unsupported: no workspace and a time of -1.
    const conv_algorithm refused = {false, conv_method::direct, 0, -1.f};
    switch (d) {
    case conv_direction::forward:
        switch (algo) {
        case 0:
            return offered(conv_method::direct, s, 5.f); // IMPLICIT_GEMM
        case 1:
            return offered(conv_method::offsets, s, 3.f); // IMPLICIT_PRECOMP_GEMM
        case 2:
            return offered(conv_method::columns, s, 2.f); // GEMM
        case 6:                                           // WINOGRAD
            // Winograd runs the direct method but ranks at 4, between plain direct and offsets.
            return winograd_shape(s, false) ? offered(conv_method::direct, s, 4.f) : refused;
        case 7: // WINOGRAD_NONFUSED
            // The extra room is k * c * (r + 1) * (s + 1) floats on top of the columns workspace:
            // k 64, c 32 and 3 x 3 give 64 * 32 * 16 * 4 = 131072 bytes.
            return winograd_shape(s, true) ? offered(conv_method::columns, s, 1.f,
                                                     (size_t)s.k * s.c * (s.r + 1) * (s.s + 1) * sizeof(float))
                                           : refused;
        default:
            return refused; // DIRECT, FFT, FFT_TILING
        }
    case conv_direction::backward_data:
        switch (algo) {
        case 0:
            // Backward data offers only direct and columns, with columns ranked faster.
            return offered(conv_method::direct, s, 2.f); // ALGO_0
        case 1:
            return offered(conv_method::columns, s, 1.f); // ALGO_1
        default:
            return refused; // FFT, FFT_TILING, WINOGRAD, WINOGRAD_NONFUSED
        }
    case conv_direction::backward_filter:
        switch (algo) {
        case 0:
            return offered(conv_method::direct, s, 2.f); // ALGO_0
        case 1:
            return offered(conv_method::columns, s, 1.f); // ALGO_1
        // Number 2 falls to the default and is refused.
        case 3:
            return offered(conv_method::offsets, s, 3.f); // ALGO_3
        default:
            return refused; // FFT, WINOGRAD, WINOGRAD_NONFUSED, FFT_TILING
        }
    }
    // Reached only for a direction outside the enumerators.
    return refused;
}

} // namespace quillon_sim::dnn
