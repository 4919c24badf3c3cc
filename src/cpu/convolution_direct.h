// The direct convolution over zero-bordered rows, shared by the layer's plain kernel
// (layers/convolutional_layer) and its AVX2 and AVX-512 kernels (cpu/x86/convolution_avx): one
// template of the vector width W, so every width sums each output in the same order.
#pragma once
#include "cpu/vector_primitives.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

// Rows [k0, k1) of a group's channels × h × w input into their bordered rows (row k of channel cc at
// rows + (cc·bh + k)·bw, each row's stretch of bw values starting lead before its first value),
// with the zeros around them: the border columns on both sides of each row, and the border rows above
// a channel's first row and below its last. Zeroing as the rows are copied writes cache lines the
// copy writes anyway, on whichever thread copies them.
inline void border_rows(const float *input, int h, int w, float *rows, int bh, int bw, int border, int lead, int k0,
                        int k1)
{
    for (int k = k0; k < k1; ++k) {
        const int r = k % h;
        float *row = rows + ((size_t)(k / h) * bh + r) * bw;
        memcpy(row, input + (size_t)k * w, w * sizeof(float));
        std::fill(row - border, row, 0.f);
        std::fill(row + w, row + w + border, 0.f);
        for (int b = 1; b <= border && r == 0; ++b)
            std::fill(row - (size_t)b * bw - lead, row - (size_t)(b - 1) * bw - lead, 0.f);
        for (int b = 1; b <= border && r == h - 1; ++b)
            std::fill(row + (size_t)b * bw - lead, row + (size_t)(b + 1) * bw - lead, 0.f);
    }
}

// One group's direct convolution: the bordered channels, the group's filters and output, and the
// finishing applied to each result before it is stored (inference with leaky or no activation).
struct direct_task {
    const float *bordered;
    int bh, bw;
    const float *weights;
    int channels, size, dilation, out_h, out_w;
    float *out;
    bool finish, normalise, leaky;
    const float *mean, *variance, *scales, *biases;
    // The next group's input (h × w per channel), copied into the other bordered buffer's rows a
    // slice per output row while this group computes, so its loads overlap the arithmetic.
    const float *next;
    float *next_rows;
    int h, w, border, lead;
    // Called with each stretch of output rows [y0, y1) of filters [first, last) once they are finished
    // and still in cache (null: nothing to do then).
    void (*rows_done)(const direct_task &t, int first, int last, int y0, int y1) = nullptr;
    const void *rows_done_with = nullptr;

    void copy_next(int y0, int y1) const
    {
        const int rows = channels * h;
        if (next) border_rows(next, h, w, next_rows, bh, bw, border, lead, rows * y0 / out_h, rows * y1 / out_h);
    }
};

// Keeps the compiler from fusing a multiply into the next statement's add. Clang fuses only within one
// expression (and cannot bind vectors wider than the target's registers to the constraint).
#if defined(__clang__)
#define ROUNDING_BARRIER(v) (void)(v)
#else
#define ROUNDING_BARRIER(v) __asm__("" : "+v"(v))
#endif

// The finishing of one filter, with the roundings of the separate normalisation, scale, bias and
// activation passes: the barriers keep the compiler from fusing the multiply into the add.
struct finishing {
    float mean = 0, sd = 1, scale = 1, bias = 0;
    bool normalise = false, leaky = false;

    finishing() = default;
    finishing(const direct_task &t, int f)
        : mean(t.normalise ? t.mean[f] : 0), sd(t.normalise ? sqrtf(t.variance[f] + kNormEpsilon) : 1),
          scale(t.normalise ? t.scales[f] : 1), bias(t.biases[f]), normalise(t.normalise), leaky(t.leaky)
    {
    }

    // In place, so vectors of any width pass by reference.
    template <typename T> __attribute__((always_inline)) void apply(T &v) const
    {
        if (normalise) {
            v = (v - mean) / sd;
            ROUNDING_BARRIER(v);
            v = v * scale;
            ROUNDING_BARRIER(v);
        }
        v = v + bias;
        if (leaky) v = v > 0 ? v : v * .1f;
    }
};

// V vectors of W outputs starting at column x, for F filters and R output rows (y, y + 1, ...)
// at once: each input vector is loaded once for all the filters and all the rows that meet it,
// and the F·R·V accumulators are independent so the multiply-adds overlap. R > 1 needs dilation 1.
template <int W, int V, int F, int R, int S>
__attribute__((always_inline)) inline void direct_columns(const direct_task &t, int f0, int y, int x)
{
    typedef float vec __attribute__((vector_size(W * sizeof(float))));
    // Locals: the stores below could otherwise alias the task's fields and force reloads.
    // S > 0 fixes the kernel size (and dilation 1) at compile time, for simpler tap loops.
    const int size = S > 0 ? S : t.size, dilation = S > 0 ? 1 : t.dilation, bw = t.bw, out_w = t.out_w;
    const size_t taps = (size_t)t.channels * size * size, plane = (size_t)t.out_h * out_w;
    const float *w = t.weights + f0 * taps;
    float *out = t.out + f0 * plane + (size_t)y * out_w + x;
    // Before the accumulators come alive: the square roots may call out and clobber registers.
    finishing finish[F];
    if (t.finish)
        for (int f = 0; f < F; ++f) finish[f] = finishing(t, f0 + f);
    vec acc[F][R][V] = {};
    for (int cc = 0; cc < t.channels; ++cc)
        for (int r = 0; r < size + R - 1; ++r) {
            const float *row = t.bordered + ((size_t)cc * t.bh + y + r * dilation) * bw + x;
#pragma GCC unroll 4
            for (int kj = 0; kj < size; ++kj) {
                const float *src = row + kj * dilation;
                // Vector by vector, so the loads stay in registers rather than a stack copy.
                vec in[V];
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v) memcpy(&in[v], src + v * W, sizeof in[v]);
#pragma GCC unroll 4
                for (int q = 0; q < R; ++q) {
                    const int ki = r - q;
                    if (ki < 0 || ki >= size) continue;
                    const float *tap = w + ((size_t)cc * size + ki) * size + kj;
#pragma GCC unroll 4
                    for (int f = 0; f < F; ++f) {
                        const float weight = tap[f * taps];
#pragma GCC unroll 8
                        for (int v = 0; v < V; ++v) acc[f][q][v] += weight * in[v];
                    }
                }
            }
        }
#pragma GCC unroll 4
    for (int f = 0; f < F; ++f)
#pragma GCC unroll 4
        for (int q = 0; q < R; ++q)
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                vec result = acc[f][q][v];
                if (t.finish) finish[f].apply(result);
                memcpy(out + f * plane + (size_t)q * out_w + v * W, &result, sizeof result);
            }
}

// direct_columns with a run-time count of vectors, 1 to V.
template <int W, int V, int F, int R, int S>
__attribute__((always_inline)) inline void direct_columns_upto(int vectors, const direct_task &t, int f0, int y, int x)
{
    if constexpr (V > 0) {
        if (vectors == V)
            direct_columns<W, V, F, R, S>(t, f0, y, x);
        else
            direct_columns_upto<W, V - 1, F, R, S>(vectors, t, f0, y, x);
    }
}

// R output rows from y of filters f0 .. f0 + F - 1, in vectors of W lanes, then narrower ones,
// then one by one.
template <int W, int F, int R, int S>
__attribute__((always_inline)) inline void direct_rows(const direct_task &t, int f0, int y)
{
    // As many accumulators as the registers hold beside the inputs: 32 vector registers with
    // 512-bit lanes, 16 otherwise.
    constexpr int budget = W >= 16 ? 24 : 8;
    constexpr int V = budget / (F * R) > 6 ? 6 : budget / (F * R) < 1 ? 1 : budget / (F * R);
    const int out_w = t.out_w;
    int x = 0;
    for (; x + V * W <= out_w; x += V * W) direct_columns<W, V, F, R, S>(t, f0, y, x);
    // The rest as one block of whole vectors that ends at the row's end: the columns it repeats
    // get the same value again, summed in the same order.
    if (x < out_w && out_w >= W) {
        int vectors = (out_w - x + W - 1) / W;
        if (out_w - vectors * W >= 0) {
            direct_columns_upto<W, V, F, R, S>(vectors, t, f0, y, out_w - vectors * W);
        } else {
            // A row narrower than the block: whole vectors from its start, then one ending at its end.
            vectors = out_w / W;
            direct_columns_upto<W, V, F, R, S>(vectors, t, f0, y, 0);
            if (vectors * W < out_w) direct_columns<W, 1, F, R, S>(t, f0, y, out_w - W);
        }
        x = out_w;
    }
    if constexpr (W >= 8) {
        if (x + W / 2 <= out_w) {
            direct_columns<W / 2, 1, F, R, S>(t, f0, y, x);
            x += W / 2;
        }
    }
    if constexpr (W >= 16) {
        if (x + W / 4 <= out_w) {
            direct_columns<W / 4, 1, F, R, S>(t, f0, y, x);
            x += W / 4;
        }
    }
    const size_t taps = (size_t)t.channels * t.size * t.size, plane = (size_t)t.out_h * out_w;
    for (; x < out_w; ++x)
        for (int f = f0; f < f0 + F; ++f)
            for (int q = 0; q < R; ++q) {
                float sum = 0;
                const float *tap = t.weights + f * taps;
                for (int cc = 0; cc < t.channels; ++cc)
                    for (int ki = 0; ki < t.size; ++ki)
                        for (int kj = 0; kj < t.size; ++kj, ++tap)
                            sum += *tap * t.bordered[((size_t)cc * t.bh + y + q + ki * t.dilation) * t.bw + x +
                                                     kj * t.dilation];
                if (t.finish) finishing(t, f).apply(sum);
                t.out[f * plane + (size_t)(y + q) * out_w + x] = sum;
            }
}

// Output rows [y0, y1) of filters f0 .. f0 + F - 1: two rows at a time where the dilation lets
// neighbouring rows share their inputs. The block from filter 0 also fills the next bordered copy's
// share of these rows.
template <int W, int F, int S>
__attribute__((always_inline)) inline void direct_filters(const direct_task &t, int f0, int y0, int y1)
{
    int y = y0;
    if (t.dilation == 1)
        for (; y + 2 <= y1; y += 2) {
            if (f0 == 0) t.copy_next(y, y + 2);
            direct_rows<W, F, 2, S>(t, f0, y);
        }
    for (; y < y1; ++y) {
        if (f0 == 0) t.copy_next(y, y + 1);
        direct_rows<W, F, 1, S>(t, f0, y);
    }
}

// Output rows [y0, y1) of filters [first, last) (stride 1), in stretches of rows whose inputs stay
// in cache while every block of filters (four, then two, then one) passes over them. Each result is
// summed the same way whatever the stretch or block it falls in.
template <int W, int S>
__attribute__((always_inline)) inline void direct_group_of(const direct_task &t, int first, int last, int y0, int y1)
{
    // About 256 KiB of bordered input per stretch, in whole pairs of rows.
    const size_t row_bytes = (size_t)t.channels * t.bw * sizeof(float);
    const int stretch = std::max(2, (int)((256 << 10) / std::max<size_t>(row_bytes, 1)) / 2 * 2);
    for (int ys = y0; ys < y1; ys += stretch) {
        const int ye = std::min(y1, ys + stretch);
        int f = first;
        for (; f + 4 <= last; f += 4) direct_filters<W, 4, S>(t, f, ys, ye);
        for (; f + 2 <= last; f += 2) direct_filters<W, 2, S>(t, f, ys, ye);
        for (; f < last; ++f) direct_filters<W, 1, S>(t, f, ys, ye);
        if (t.rows_done) t.rows_done(t, first, last, ys, ye);
    }
}

// Undilated 3x3 kernels, the common case, get code of their own.
template <int W>
__attribute__((always_inline)) inline void direct_group(const direct_task &t, int first, int last, int y0, int y1)
{
    if (t.size == 3 && t.dilation == 1)
        direct_group_of<W, 3>(t, first, last, y0, y1);
    else
        direct_group_of<W, 0>(t, first, last, y0, y1);
}
