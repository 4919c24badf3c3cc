// Pooling of the simulated cuDNN as plain loops (see dnn_maths.h).
#include "gpu/simulated/dnn/dnn_maths.h"

#include <cmath>
#include <limits>
#include <vector>

namespace quillon_sim::dnn {

// The stride must be nonzero. Division truncates toward zero: in = 5, pad = 1, window = 3, stride
// = 2 gives 1 + 4 / 2 = 3.
int pooling_output_size(int in, int pad, int window, int stride) { return 1 + (in + 2 * pad - window) / stride; }

int pool_shape::out_h() const { return pooling_output_size(h, pad_h, win_h, stride_h); }
int pool_shape::out_w() const { return pooling_output_size(w, pad_w, win_w, stride_w); }

namespace {

// The cells of one window that lie inside the input: rows [y0, y1), columns [x0, x1).
struct window {
    // Half-open ranges in input coordinates; cells() is 0 when a range is empty.
    int y0, y1, x0, x1;
    int cells() const { return (y1 - y0) * (x1 - x0); }
};

window window_at(const pool_shape &s, int oy, int ox)
{
    // The window's unclipped corner, which padding can make negative. For example, oy = 0 with
    // pad_h = 1 gives top = -1, so rows [0, win_h - 1) remain.
    const int top = oy * s.stride_h - s.pad_h, left = ox * s.stride_w - s.pad_w;
    window win = {top < 0 ? 0 : top, top + s.win_h > s.h ? s.h : top + s.win_h, left < 0 ? 0 : left,
                  left + s.win_w > s.w ? s.w : left + s.win_w};
    // A window wholly in the padding would clip to y1 < y0. For example, top = 5 with h = 4 gives
    // y0 = 5 and y1 = 4. Raising y1 to y0 makes it empty, with cells() 0, rather than negative.
    if (win.y1 < win.y0) win.y1 = win.y0;
    if (win.x1 < win.x0) win.x1 = win.x0;
    return win;
}

// The index in the plane of the window's largest value: the first one met in row order, or the
// first NaN when NaN propagates; -1 for a window outside the input.
int max_cell(const pool_shape &s, const float *plane, const window &win)
{
    // best < 0 lets the first non-NaN value win whatever it is, even -inf. After that, only a
    // strictly greater value replaces it, so ties keep the first cell in row order. A window of
    // only NaNs (without propagation) returns -1.
    int best = -1;
    float m = -std::numeric_limits<float>::infinity();
    for (int y = win.y0; y < win.y1; ++y)
        for (int x = win.x0; x < win.x1; ++x) {
            const float v = plane[y * s.w + x];
            if (s.propagate_nan && std::isnan(v)) return y * s.w + x;
            if (best < 0 || v > m) {
                if (std::isnan(v)) continue;
                best = y * s.w + x;
                m = v;
            }
        }
    return best;
}

float average_divisor(const pool_shape &s, const window &win)
{
    // Including padding divides by the full window even where it overhangs. For a 3 x 3 window at
    // a corner with padding 1, 4 cells lie inside: the sum is divided by 9, or by 4 when padding
    // is excluded.
    return s.mode == pool_mode::average_include_padding ? (float)(s.win_h * s.win_w) : (float)win.cells();
}

} // namespace

void pooling_forward(const pool_shape &s, const float *x, float *y, float alpha, float beta)
{
    const int oh = s.out_h(), ow = s.out_w();
    for (int plane = 0; plane < s.n * s.c; ++plane) {
        const float *in = x + (size_t)plane * s.h * s.w;
        float *out = y + (size_t)plane * oh * ow;
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox) {
                const window win = window_at(s, oy, ox);
                float v;
                if (s.mode == pool_mode::max) {
                    const int at = max_cell(s, in, win);
                    // An empty window, or one of only NaNs, pools to -inf.
                    v = at < 0 ? -std::numeric_limits<float>::infinity() : in[at];
                } else {
                    float sum = 0;
                    for (int yy = win.y0; yy < win.y1; ++yy)
                        for (int xx = win.x0; xx < win.x1; ++xx) sum += in[yy * s.w + xx];
                    const float divisor = average_divisor(s, win);
                    // The divisor is 0 only when padding is excluded and the window holds no input
                    // cell; such an output is 0.
                    v = divisor > 0 ? sum / divisor : 0.f;
                }
                float &o = out[oy * ow + ox];
                // With beta 0 the old output is never read, so NaN or stale values in y do not
                // reach the result.
                o = beta == 0 ? alpha * v : alpha * v + beta * o;
            }
    }
}

void pooling_backward(const pool_shape &s, const float *x, const float *dy, float *dx, float alpha, float beta)
{
    const int oh = s.out_h(), ow = s.out_w();
    const size_t in_plane = (size_t)s.h * s.w;
    // One input plane of gradient, reused per plane. Windows can overlap, so contributions are
    // summed here with += before the single blend into dx.
    std::vector<float> grad(in_plane);
    for (int plane = 0; plane < s.n * s.c; ++plane) {
        const float *in = x + (size_t)plane * in_plane;
        const float *d = dy + (size_t)plane * oh * ow;
        std::fill(grad.begin(), grad.end(), 0.f);
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox) {
                const window win = window_at(s, oy, ox);
                const float g = d[oy * ow + ox];
                if (s.mode == pool_mode::max) {
                    const int at = max_cell(s, in, win);
                    // The whole gradient goes to the cell the forward pass chose, using the same
                    // first-maximum rule.
                    if (at >= 0) grad[at] += g;
                } else {
                    const float divisor = average_divisor(s, win);
                    if (divisor <= 0) continue;
                    for (int yy = win.y0; yy < win.y1; ++yy)
                        for (int xx = win.x0; xx < win.x1; ++xx) grad[yy * s.w + xx] += g / divisor;
                }
            }
        float *out = dx + (size_t)plane * in_plane;
        // Blends as the forward pass does: dx is read only when beta is nonzero.
        for (size_t i = 0; i < in_plane; ++i) out[i] = beta == 0 ? alpha * grad[i] : alpha * grad[i] + beta * out[i];
    }
}

} // namespace quillon_sim::dnn
