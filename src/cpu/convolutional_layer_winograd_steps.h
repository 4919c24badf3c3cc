// The steps of the Winograd route that run once per band of tile rows, shared by its plain code
// (cpu/convolutional_layer_winograd) and its AVX2 path (cpu/x86/winograd_avx2): where a band lives
// in the workspace, and the input and output transforms compiled for either; on tiles of 2 also
// the AVX-512 steps (cpu/x86/winograd_avx512), which give the same bits.
#pragma once
#include "quillon.h"

#include <cstddef>

// Tiles transformed together along a row: enough lanes for the vector loops, few enough for the
// per-thread scratch to stay on the stack.
constexpr int row_chunk = 32;

// Where one band of tile rows lives in the workspace: V (α² × C × T) then M (α² × n × T, or
// α² × T × n across).
struct band_layout {
    int m, alpha, tiles_x, tiles_y, band_rows;
    size_t tiles;  // T: tiles of a full band
    float *v, *out;
    bool across;   // M laid out M[ξ][t][f], the filters across the vector lanes
};

// The plain steps, which define the values (compiled in cpu/convolutional_layer_winograd).
template <int m>
void winograd_input_plain(const layer &l, const band_layout &b, const float *image, int r0, int r1, int c0, int c1);
template <int m>
void winograd_output_plain(const layer &l, const band_layout &b, float *output, int r0, int r1, int f0, int f1,
                           bool finish);
// V for channels [c0, c1) of one image, tile rows [r0, r1) of the band, on tiles of m = 2 or 4.
template <int m>
void winograd_input_avx2(const layer &l, const band_layout &b, const float *image, int r0, int r1, int c0, int c1);
// Outputs of filters [f0, f1) of one image from M, tile rows [r0, r1), finished per filter when asked.
template <int m>
void winograd_output_avx2(const layer &l, const band_layout &b, float *output, int r0, int r1, int f0, int f1,
                          bool finish);
// The same two steps on tiles of 2 in AVX-512.
void winograd_input_avx512(const layer &l, const band_layout &b, const float *image, int r0, int r1, int c0, int c1);
void winograd_output_avx512(const layer &l, const band_layout &b, float *output, int r0, int r1, int f0, int f1,
                            bool finish);
// The output step reading M[ξ][t][f] (the products run with the filters across the lanes).
void winograd_output_across_avx512(const layer &l, const band_layout &b, float *output, int r0, int r1, int f0,
                                   int f1, bool finish);
