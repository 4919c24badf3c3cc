// The Winograd route of 3 x 3 stride-1 convolutions. With tiles of m x m outputs read from
// (m + 2) x (m + 2) inputs, V = Bᵀ d B per input tile and channel, U = G g Gᵀ per filter and channel,
// M[ξ] = U[ξ] · V[ξ] summed over channels (one matrix product per transformed position ξ), and
// the outputs Y = Aᵀ M A. Transforms are separable: each applies a one-dimensional transform along
// rows, then along columns, vectorised across neighbouring tiles.
#include "cpu/convolutional_layer_winograd.h"

#include "base/utils.h"
#include "cpu/convolution_finish.h"
#include "cpu/convolutional_layer_winograd_steps.h"
#include "cpu/cpu_features.h"
#include "cpu/gemm.h"
#include "cpu/thread_pool.h"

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
    bool across;          // laid out for filters across the vector lanes (across_filters)
};

// The plain copy of the steps: the route's definition, which the AVX2 copy follows but for the
// multiply-adds that the FMA instructions fuse.
#define QUILLON_WINOGRAD_TARGET
namespace winograd_plain {
#include "cpu/convolutional_layer_winograd_steps.inc"
} // namespace winograd_plain
#undef QUILLON_WINOGRAD_TARGET

template <int m>
void winograd_input_plain(const layer &l, const band_layout &b, const float *image, int r0, int r1, int c0, int c1)
{
    winograd_plain::transform_input<m>(l, b, image, r0, r1, c0, c1);
}

template <int m>
void winograd_output_plain(const layer &l, const band_layout &b, float *output, int r0, int r1, int f0, int f1,
                           bool finish)
{
    winograd_plain::transform_output<m>(l, b, output, r0, r1, f0, f1, finish);
}

template void winograd_input_plain<2>(const layer &, const band_layout &, const float *, int, int, int, int);
template void winograd_output_plain<2>(const layer &, const band_layout &, float *, int, int, int, int, bool);

namespace {

std::atomic<uint64_t> weights_generation{1};

// Tile rows per band: at least this many tiles per matrix product, so that the products run on
// whole register panels, or the whole image.
constexpr int least_band_tiles = 192;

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
    b.across = false;
    b.v = workspace ? workspace + (64 - (uintptr_t)workspace % 64) % 64 / sizeof(float) : nullptr;
    b.out = b.v ? b.v + (size_t)b.alpha * b.alpha * l.c * b.tiles : nullptr;
    return b;
}

// Row stride of the filters laid out across: the filter count, or 16 more where that is a multiple
// of 256, so that the product reads the rows in place (rows 1 KiB apart would crowd into a few
// cache sets, and the product would copy them first).
size_t across_stride(const layer &l)
{
    return (size_t)l.n + (l.n % 256 == 0 ? 16 : 0);
}

// Where each band holds few tiles and the filters are many (the small images late in a detector),
// the products run with the filters across the vector lanes instead of the tiles: U[ξ][c][f],
// M[ξ][t][f], and the output step reads M that way. Each output is the same sum in the same order
// either way; only the AVX-512 steps read M across.
bool across_filters(int m, const band_layout &b, const layer &l)
{
    return m == 2 && b.tiles < 64 && l.n >= 64 && cpu_allows(CPU_AVX512);
}

// U[ξ][f][c] (or U[ξ][c][f] across) from the filters, in double precision and rounded once;
// filters [f0, f1).
template <int m> void transform_filters(const layer &l, float *u, int f0, int f1, bool across = false)
{
    using T = winograd_plain::transforms<m>;
    constexpr int alpha = T::alpha;
    const size_t plane = across ? l.c * across_stride(l) : (size_t)l.n * l.c;
    for (int f = f0; f < f1; ++f)
        for (int c = 0; c < l.c; ++c) {
            const float *g = l.weights + ((size_t)f * l.c + c) * 9;
            double gt[alpha][3];
            for (int i = 0; i < alpha; ++i)
                for (int k = 0; k < 3; ++k)
                    gt[i][k] = T::G[i][0] * g[k] + T::G[i][1] * g[3 + k] + T::G[i][2] * g[6 + k];
            for (int i = 0; i < alpha; ++i)
                for (int j = 0; j < alpha; ++j)
                    u[(size_t)(i * alpha + j) * plane + (across ? c * across_stride(l) + f : (size_t)f * l.c + c)] =
                        (float)(gt[i][0] * T::G[j][0] + gt[i][1] * T::G[j][1] + gt[i][2] * T::G[j][2]);
        }
}

template <int m> void transform_all_filters(const layer &l, float *u, bool across = false)
{
    const int parts = parts_for((double)l.n * l.c * 9 * (m + 2) * (m + 2), least_values_per_thread);
    parallel_ranges(l.n, parts, 1,
                    [&](size_t f0, size_t f1) { transform_filters<m>(l, u, (int)f0, (int)f1, across); });
}

// The three steps of one band, each shared out among the threads over what it writes (channels,
// transformed positions, filters), so every value is computed the same way for any thread count.
template <int m>
void run_band(const layer &l, const band_layout &b, const float *u, const float *image, float *output, int r0, int r1,
              bool finish)
{
    const int alpha = m + 2, positions = alpha * alpha;
    const int tiles = (r1 - r0) * b.tiles_x;
    const bool vector = cpu_allows(CPU_FMA_AVX2), wide = m == 2 && cpu_allows(CPU_AVX512);
    const double values = (double)positions * tiles;
    parallel_ranges(l.c, parts_for(values * l.c, least_values_per_thread), 1, [&](size_t c0, size_t c1) {
        if (wide)
            winograd_input_avx512(l, b, image, r0, r1, (int)c0, (int)c1);
        else if (vector)
            winograd_input_avx2<m>(l, b, image, r0, r1, (int)c0, (int)c1);
        else
            winograd_input_plain<m>(l, b, image, r0, r1, (int)c0, (int)c1);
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
    // Blocks of whole register tiles: rows of 12 filters, or across, columns of 32.
    const int grain = b.across ? 32 : 12;
    const int rows = ((l.n + blocks - 1) / blocks + grain - 1) / grain * grain;
    const size_t stride = across_stride(l);
    auto product = [&](int piece) {
        const int x = piece / blocks, f0 = piece % blocks * rows, f1 = std::min(l.n, f0 + rows);
        if (f0 >= f1) return;
        if (b.across)
            gemm_cpu_overwrite(1, 0, tiles, f1 - f0, l.c, 1, b.v + x * in_plane, tiles, u + x * l.c * stride + f0,
                               (int)stride, b.out + x * out_plane + f0, l.n);
        else
            gemm_cpu_overwrite(0, 0, f1 - f0, tiles, l.c, 1, u + x * u_plane + (size_t)f0 * l.c, l.c,
                               b.v + x * in_plane, tiles, b.out + x * out_plane + (size_t)f0 * tiles, tiles);
    };
    if (parts > 1) parallel_parts(positions * blocks, product);
    else
        for (int x = 0; x < positions; ++x) product(x);
    parallel_ranges(l.n, parts_for(values * l.n, least_values_per_thread), 1, [&](size_t f0, size_t f1) {
        if (b.across)
            winograd_output_across_avx512(l, b, output, r0, r1, (int)f0, (int)f1, finish);
        else if (wide)
            winograd_output_avx512(l, b, output, r0, r1, (int)f0, (int)f1, finish);
        else if (vector)
            winograd_output_avx2<m>(l, b, output, r0, r1, (int)f0, (int)f1, finish);
        else
            winograd_output_plain<m>(l, b, output, r0, r1, (int)f0, (int)f1, finish);
    });
}

template <int m>
void run(const layer &l, const float *u, const float *input, float *workspace, bool finish, bool across = false)
{
    band_layout b = layout_of(m, l, workspace);
    b.across = across;
    for (int i = 0; i < l.batch; ++i) {
        const float *image = input + (size_t)i * l.c * l.h * l.w;
        float *output = l.output + (size_t)i * l.outputs;
        for (int r0 = 0; r0 < b.tiles_y; r0 += b.band_rows)
            run_band<m>(l, b, u, image, output, r0, std::min(b.tiles_y, r0 + b.band_rows), finish);
    }
}

// Room for either layout.
size_t filter_values(int m, const layer &l)
{
    return (size_t)(m + 2) * (m + 2) * across_stride(l) * l.c;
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
    const bool across = across_filters(winograd_tile, layout_of(winograd_tile, l, nullptr), l);
    if (train || w.generation != now || w.source != l.weights || w.across != across) {
        transform_all_filters<winograd_tile>(l, w.u, across);
        w.generation = now;
        w.source = l.weights;
        w.across = across;
    }
    run<winograd_tile>(l, w.u, input, workspace, finish, across);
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
