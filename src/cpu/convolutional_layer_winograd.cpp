// The Winograd route of 3 x 3 stride-1 convolutions. With tiles of m x m outputs read from
// (m + 2) x (m + 2) inputs, V = Bᵀ d B per input tile and channel, U = G g Gᵀ per filter and channel,
// M[ξ] = U[ξ] · V[ξ] summed over channels (one matrix product per transformed position ξ), and
// the outputs Y = Aᵀ M A. Transforms are separable: each applies a one-dimensional transform along
// rows, then along columns, vectorised across neighbouring tiles.
#include "cpu/convolutional_layer_winograd.h"

#include "layers/convolutional_layer.h"
#include "cpu/gemm.h"
#include "cpu/x86/gemm_blocked.h"
#include "cpu/thread_pool.h"
#include "base/utils.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

struct winograd_weights {
    float *u;
    void *raw;
    const float *source;  // the weights they were made from
    uint64_t generation;  // and when; 0: never made
};

namespace {

std::atomic<uint64_t> weights_generation{1};

#define QUILLON_WINOGRAD_TARGET __attribute__((target("avx2,fma")))

// Tiles transformed together along a row: enough lanes for the vector loops, few enough for the
// per-thread scratch to stay on the stack.
constexpr int row_chunk = 32;

// Tile rows per band: at least this many tiles per matrix product, so that the products run on
// whole register panels, or the whole image.
constexpr int least_band_tiles = 192;

// One-dimensional transforms of n lanes each: out[j][v] = Σ_s T[j][s] · in[s][v].
template <int m> struct transforms;

template <> struct transforms<2> {
    static constexpr int alpha = 4;
    // Bᵀ = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1]
    QUILLON_WINOGRAD_TARGET static void input(const float *const *in, float *const *out, int n)
    {
        const float *__restrict d0 = in[0], *__restrict d1 = in[1], *__restrict d2 = in[2], *__restrict d3 = in[3];
        float *__restrict o0 = out[0], *__restrict o1 = out[1], *__restrict o2 = out[2], *__restrict o3 = out[3];
        for (int v = 0; v < n; ++v) {
            o0[v] = d0[v] - d2[v];
            o1[v] = d1[v] + d2[v];
            o2[v] = d2[v] - d1[v];
            o3[v] = d1[v] - d3[v];
        }
    }
    // Aᵀ = [1 1 1 0; 0 1 -1 -1]
    QUILLON_WINOGRAD_TARGET static void output(const float *const *in, float *const *out, int n)
    {
        const float *__restrict m0 = in[0], *__restrict m1 = in[1], *__restrict m2 = in[2], *__restrict m3 = in[3];
        float *__restrict y0 = out[0], *__restrict y1 = out[1];
        for (int v = 0; v < n; ++v) {
            y0[v] = m0[v] + m1[v] + m2[v];
            y1[v] = m1[v] - m2[v] - m3[v];
        }
    }
    static constexpr double G[alpha][3] = {{1, 0, 0}, {.5, .5, .5}, {.5, -.5, .5}, {0, 0, 1}};
};

template <> struct transforms<4> {
    static constexpr int alpha = 6;
    // Bᵀ rows: [4 0 -5 0 1 0], [0 -4 -4 1 1 0], [0 4 -4 -1 1 0], [0 -2 -1 2 1 0], [0 2 -1 -2 1 0],
    // [0 4 0 -5 0 1]
    QUILLON_WINOGRAD_TARGET static void input(const float *const *in, float *const *out, int n)
    {
        const float *__restrict d0 = in[0], *__restrict d1 = in[1], *__restrict d2 = in[2], *__restrict d3 = in[3],
                                *__restrict d4 = in[4], *__restrict d5 = in[5];
        float *__restrict o0 = out[0], *__restrict o1 = out[1], *__restrict o2 = out[2], *__restrict o3 = out[3],
                          *__restrict o4 = out[4], *__restrict o5 = out[5];
        for (int v = 0; v < n; ++v) {
            const float a = d4[v] - 4 * d2[v], b = d3[v] - 4 * d1[v];
            const float c = d4[v] - d2[v], e = 2 * (d3[v] - d1[v]);
            o0[v] = 4 * d0[v] - 5 * d2[v] + d4[v];
            o1[v] = a + b;
            o2[v] = a - b;
            o3[v] = c + e;
            o4[v] = c - e;
            o5[v] = 4 * d1[v] - 5 * d3[v] + d5[v];
        }
    }
    // Aᵀ rows: [1 1 1 1 1 0], [0 1 -1 2 -2 0], [0 1 1 4 4 0], [0 1 -1 8 -8 1]
    QUILLON_WINOGRAD_TARGET static void output(const float *const *in, float *const *out, int n)
    {
        const float *__restrict m0 = in[0], *__restrict m1 = in[1], *__restrict m2 = in[2], *__restrict m3 = in[3],
                                *__restrict m4 = in[4], *__restrict m5 = in[5];
        float *__restrict y0 = out[0], *__restrict y1 = out[1], *__restrict y2 = out[2], *__restrict y3 = out[3];
        for (int v = 0; v < n; ++v) {
            const float s12 = m1[v] + m2[v], d12 = m1[v] - m2[v], s34 = m3[v] + m4[v], d34 = m3[v] - m4[v];
            y0[v] = m0[v] + s12 + s34;
            y1[v] = d12 + 2 * d34;
            y2[v] = s12 + 4 * s34;
            y3[v] = d12 + 8 * d34 + m5[v];
        }
    }
    static constexpr double G[alpha][3] = {{1. / 4, 0, 0},           {-1. / 6, -1. / 6, -1. / 6},
                                           {-1. / 6, 1. / 6, -1. / 6}, {1. / 24, 1. / 12, 1. / 6},
                                           {1. / 24, -1. / 12, 1. / 6}, {0, 0, 1}};
};

// Where one band of tile rows lives in the workspace: V (α² × C × T) then M (α² × n × T).
struct band_layout {
    int m, alpha, tiles_x, tiles_y, band_rows;
    size_t tiles;  // T: tiles of a full band
    float *v, *out;
};

band_layout layout_of(int m, const layer &l, float *workspace)
{
    band_layout b;
    b.m = m;
    b.alpha = m + 2;
    b.tiles_x = (l.out_w + m - 1) / m;
    b.tiles_y = (l.out_h + m - 1) / m;
    // As many bands as that takes, of equal height: a thin last band would run its steps on one
    // thread, below the size that pays for sharing.
    const int rows = std::min(b.tiles_y, (least_band_tiles + b.tiles_x - 1) / b.tiles_x);
    const int bands = (b.tiles_y + rows - 1) / rows;
    b.band_rows = (b.tiles_y + bands - 1) / bands;
    b.tiles = (size_t)b.band_rows * b.tiles_x;
    b.v = workspace ? workspace + (64 - (uintptr_t)workspace % 64) % 64 / sizeof(float) : nullptr;
    b.out = b.v ? b.v + (size_t)b.alpha * b.alpha * l.c * b.tiles : nullptr;
    return b;
}

// U[ξ][f][c] from the filters, in double precision and rounded once; filters [f0, f1).
template <int m> void transform_filters(const layer &l, float *u, int f0, int f1)
{
    using T = transforms<m>;
    constexpr int alpha = T::alpha;
    const size_t plane = (size_t)l.n * l.c;
    for (int f = f0; f < f1; ++f)
        for (int c = 0; c < l.c; ++c) {
            const float *g = l.weights + ((size_t)f * l.c + c) * 9;
            double gt[alpha][3];
            for (int i = 0; i < alpha; ++i)
                for (int k = 0; k < 3; ++k)
                    gt[i][k] = T::G[i][0] * g[k] + T::G[i][1] * g[3 + k] + T::G[i][2] * g[6 + k];
            for (int i = 0; i < alpha; ++i)
                for (int j = 0; j < alpha; ++j)
                    u[(size_t)(i * alpha + j) * plane + (size_t)f * l.c + c] =
                        (float)(gt[i][0] * T::G[j][0] + gt[i][1] * T::G[j][1] + gt[i][2] * T::G[j][2]);
        }
}

template <int m> void transform_all_filters(const layer &l, float *u)
{
    const int parts = parts_for((double)l.n * l.c * 9 * (m + 2) * (m + 2), least_values_per_thread);
    parallel_ranges(l.n, parts, 1, [&](size_t f0, size_t f1) { transform_filters<m>(l, u, (int)f0, (int)f1); });
}

// V for channels [c0, c1) of one image, tile rows [r0, r1) of the band.
template <int m>
QUILLON_WINOGRAD_TARGET void transform_input(const layer &l, const band_layout &b, const float *image, int r0, int r1,
                                             int c0, int c1)
{
    using T = transforms<m>;
    constexpr int alpha = T::alpha, width = row_chunk * m + 2;
    const size_t tiles = (size_t)(r1 - r0) * b.tiles_x, position = (size_t)l.c * tiles;
    alignas(64) float rows[alpha][width], across[alpha][width], phase[m][alpha][row_chunk + 1];
    const float *in[alpha];
    float *out[alpha];
    for (int c = c0; c < c1; ++c) {
        const float *plane = image + (size_t)c * l.h * l.w;
        for (int ty = r0; ty < r1; ++ty)
            for (int tx0 = 0; tx0 < b.tiles_x; tx0 += row_chunk) {
                const int nt = std::min(row_chunk, b.tiles_x - tx0), cols = nt * m + 2, x0 = tx0 * m - l.pad;
                // Input rows and columns past the image read as zero: the padding and the last partial tiles.
                const int first = std::max(0, -x0), last = std::min(cols, l.w - x0);
                for (int r = 0; r < alpha; ++r) {
                    const int y = ty * m - l.pad + r;
                    float *row = rows[r];
                    if (y < 0 || y >= l.h || last <= first) {
                        std::fill(row, row + cols, 0.f);
                        continue;
                    }
                    std::fill(row, row + first, 0.f);
                    memcpy(row + first, plane + (size_t)y * l.w + x0 + first, (last - first) * sizeof(float));
                    std::fill(row + last, row + cols, 0.f);
                }
                for (int r = 0; r < alpha; ++r) {
                    in[r] = rows[r];
                    out[r] = across[r];
                }
                T::input(in, out, cols);
                // Column s of tile tx is across[.][tx·m + s]: split by s mod m, the tiles are consecutive.
                for (int i = 0; i < alpha; ++i)
                    for (int q = 0; q <= nt; ++q)
                        for (int p = 0; p < m && q * m + p < cols; ++p) phase[p][i][q] = across[i][q * m + p];
                const size_t t = (size_t)(ty - r0) * b.tiles_x + tx0;
                for (int i = 0; i < alpha; ++i) {
                    for (int s = 0; s < alpha; ++s) {
                        in[s] = phase[s % m][i] + s / m;
                        out[s] = b.v + (size_t)(i * alpha + s) * position + (size_t)c * tiles + t;
                    }
                    T::input(in, out, nt);
                }
            }
    }
}

// Outputs of filters [f0, f1) of one image from M, tile rows [r0, r1), finished per filter when asked.
template <int m>
QUILLON_WINOGRAD_TARGET void transform_output(const layer &l, const band_layout &b, float *output, int r0, int r1,
                                              int f0, int f1, bool finish)
{
    using T = transforms<m>;
    constexpr int alpha = T::alpha;
    const size_t tiles = (size_t)(r1 - r0) * b.tiles_x, position = (size_t)l.n * tiles;
    const int N = l.out_h * l.out_w, y0 = r0 * m, y1 = std::min(l.out_h, r1 * m);
    alignas(64) float rows[alpha][m][row_chunk], result[m][m][row_chunk];
    const float *in[alpha];
    float *out[alpha];
    for (int f = f0; f < f1; ++f) {
        float *plane = output + (size_t)f * N;
        for (int ty = r0; ty < r1; ++ty)
            for (int tx0 = 0; tx0 < b.tiles_x; tx0 += row_chunk) {
                const int nt = std::min(row_chunk, b.tiles_x - tx0);
                const size_t t = (size_t)(ty - r0) * b.tiles_x + tx0;
                for (int i = 0; i < alpha; ++i) {
                    for (int j = 0; j < alpha; ++j) in[j] = b.out + (size_t)(i * alpha + j) * position + (size_t)f * tiles + t;
                    for (int p = 0; p < m; ++p) out[p] = rows[i][p];
                    T::output(in, out, nt);
                }
                for (int p = 0; p < m; ++p) {
                    for (int i = 0; i < alpha; ++i) in[i] = rows[i][p];
                    for (int q = 0; q < m; ++q) out[q] = result[q][p];
                    T::output(in, out, nt);
                }
                // Whole tiles interleave their m columns in a fixed pattern; the last tile of an odd
                // width stores only what lies inside the row.
                const int whole = std::min(nt, l.out_w / m - tx0);
                for (int q = 0; q < m && ty * m + q < l.out_h; ++q) {
                    float *row = plane + (size_t)(ty * m + q) * l.out_w + (size_t)tx0 * m;
                    for (int tx = 0; tx < whole; ++tx)
                        for (int p = 0; p < m; ++p) row[tx * m + p] = result[q][p][tx];
                    for (int tx = whole; tx < nt; ++tx)
                        for (int p = 0; p < m && (tx0 + tx) * m + p < l.out_w; ++p) row[tx * m + p] = result[q][p][tx];
                }
            }
        if (finish) finish_band(l, f, 1, plane + (size_t)y0 * l.out_w, N, (y1 - y0) * l.out_w);
    }
}

// The three steps of one band, each shared out among the threads over what it writes (channels,
// transformed positions, filters), so every value is computed the same way for any thread count.
template <int m>
void run_band(const layer &l, const band_layout &b, const float *u, const float *image, float *output, int r0, int r1,
              bool finish)
{
    const int alpha = m + 2, positions = alpha * alpha;
    const int tiles = (r1 - r0) * b.tiles_x;
    const double values = (double)positions * tiles;
    parallel_ranges(l.c, parts_for(values * l.c, least_values_per_thread), 1, [&](size_t c0, size_t c1) {
        transform_input<m>(l, b, image, r0, r1, (int)c0, (int)c1);
    });
    const size_t in_plane = (size_t)l.c * tiles, out_plane = (size_t)l.n * tiles, u_plane = (size_t)l.n * l.c;
    // Shared among threads by positions. A position's product is cut further into blocks of filters
    // (whole register tiles of rows) where the filters are the larger operand, so that each thread
    // reads only its share of them, or where whole positions are too few to share out evenly.
    // Otherwise whole positions: two threads reading one position's transformed input each cost more
    // than the finer balance gained (measured on 26 x 26 and 52 x 52 images: 1.6-1.75x instead of 1.8-2x).
    const int parts = parts_for(values * l.n * l.c, 1 << 21);
    const bool cut = l.n >= 2 * tiles || positions < 8 * parts;
    const int blocks = parts > 1 && cut ? std::clamp(l.n / 48, 1, parts * 2) : 1;
    const int rows = ((l.n + blocks - 1) / blocks + 11) / 12 * 12;
    auto product = [&](int piece) {
        const int x = piece / blocks, f0 = piece % blocks * rows, f1 = std::min(l.n, f0 + rows);
        if (f0 < f1)
            gemm_cpu_overwrite(0, 0, f1 - f0, tiles, l.c, 1, u + x * u_plane + (size_t)f0 * l.c, l.c,
                               b.v + x * in_plane, tiles, b.out + x * out_plane + (size_t)f0 * tiles, tiles);
    };
    if (parts > 1) parallel_parts(positions * blocks, product);
    else
        for (int x = 0; x < positions; ++x) product(x);
    parallel_ranges(l.n, parts_for(values * l.n, least_values_per_thread), 1, [&](size_t f0, size_t f1) {
        transform_output<m>(l, b, output, r0, r1, (int)f0, (int)f1, finish);
    });
}

template <int m> void run(const layer &l, const float *u, const float *input, float *workspace, bool finish)
{
    const band_layout b = layout_of(m, l, workspace);
    for (int i = 0; i < l.batch; ++i) {
        const float *image = input + (size_t)i * l.c * l.h * l.w;
        float *output = l.output + (size_t)i * l.outputs;
        for (int r0 = 0; r0 < b.tiles_y; r0 += b.band_rows)
            run_band<m>(l, b, u, image, output, r0, std::min(b.tiles_y, r0 + b.band_rows), finish);
    }
}

size_t filter_values(int m, const layer &l)
{
    return (size_t)(m + 2) * (m + 2) * l.n * l.c;
}

} // namespace

bool winograd_fits(const layer &l)
{
    return l.size == 3 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.groups == 1 && !l.xnor &&
           l.out_h == l.h + 2 * l.pad - 2 && l.out_w == l.w + 2 * l.pad - 2;
}

bool winograd_pays(const layer &l)
{
    return winograd_fits(l) && l.c >= 64 && l.n >= 64;
}

size_t winograd_workspace_size_tiles(int m, const layer &l)
{
    const band_layout b = layout_of(m, l, nullptr);
    return ((size_t)b.alpha * b.alpha * (l.c + l.n) * b.tiles + 16) * sizeof(float);
}

size_t winograd_workspace_size(const layer &l)
{
    return winograd_pays(l) ? winograd_workspace_size_tiles(winograd_tile, l) : 0;
}

winograd_weights *make_winograd_weights(const layer &l)
{
    return winograd_pays(l) ? (winograd_weights *)xcalloc(1, sizeof(winograd_weights)) : nullptr;
}

void free_winograd_weights(layer *l)
{
    if (!l->winograd) return;
    free(l->winograd->raw);
    free(l->winograd);
    l->winograd = nullptr;
}

void winograd_weights_changed()
{
    ++weights_generation;
}

void forward_winograd(const layer &l, const float *input, float *workspace, bool train, bool finish)
{
    winograd_weights &w = *l.winograd;
    if (!w.u) {
        w.raw = xmalloc(filter_values(winograd_tile, l) * sizeof(float) + 64);
        w.u = gemm_align64(w.raw);
    }
    const uint64_t now = weights_generation.load();
    if (train || w.generation != now || w.source != l.weights) {
        transform_all_filters<winograd_tile>(l, w.u);
        w.generation = now;
        w.source = l.weights;
    }
    run<winograd_tile>(l, w.u, input, workspace, finish);
}

std::vector<float> winograd_filters(int m, const layer &l)
{
    std::vector<float> u(filter_values(m, l));
    if (m == 4)
        transform_all_filters<4>(l, u.data());
    else
        transform_all_filters<2>(l, u.data());
    return u;
}

void forward_winograd_tiles(int m, const layer &l, const float *filters, const float *input, float *workspace,
                            bool finish)
{
    if (m == 4)
        run<4>(l, filters, input, workspace, finish);
    else
        run<2>(l, filters, input, workspace, finish);
}
