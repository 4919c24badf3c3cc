// The Winograd route of 3 x 3 stride-1 convolutions: each block of outputs is computed in a
// transformed domain where the convolution becomes elementwise products, summed over channels as
// one matrix product per transformed position. The filters are transformed once per weight change.
#pragma once
#include "quillon.h"

#include <cstddef>
#include <vector>

// Outputs per side of one tile: F(2 x 2, 3 x 3). Four per side would do four times less arithmetic
// than the unfolded product instead of 2.25, but its larger transform coefficients bring the error
// to within a factor 1.3 to 5 of the 1e-5 bound (relative to the output's magnitude), growing with
// the channel count, where tiles of 2 stay 20 to 50 times inside it
// (tests/test_convolutional_layer_winograd prints both).
constexpr int winograd_tile = 2;

// The geometry the route can compute: 3 x 3 kernel, stride 1, dilation 1, one group, real weights.
bool winograd_fits(const layer &l);
// Where it also pays on the vector paths: from 64 channels and 64 filters up it beats both the
// unfolded product and the direct kernels (bench_convolutional, BM_conv_route: 1.2 to 1.9x on the
// 13 x 13 to 52 x 52 layers of a detector); below, its transforms cost more than the arithmetic
// saved. Only such layers keep transformed filters and reserve the route's workspace.
bool winograd_pays(const layer &l);
// Bytes of workspace the route needs for l (0 where it does not pay).
size_t winograd_workspace_size(const layer &l);
// The transformed filters of l, made where the route pays and released with free_winograd_weights.
struct winograd_weights *make_winograd_weights(const layer &l);
void free_winograd_weights(layer *l);
// Every change to convolution weights (an update, loading, folding, copying averages or a device's
// copy back) calls this: transformed filters made before it are stale.
void winograd_weights_changed();

// l.output = the convolution of input (no bias), image by image, band by band of tile rows; with
// finish set each band is finished (normalisation or bias, activation) while in cache. In training
// the filters are transformed again on every pass (the weights move between passes).
void forward_winograd(const layer &l, const float *input, float *workspace, bool train, bool finish);

// Testing and measurement: the same on tiles of m = 2 or 4 outputs per side, with the filters
// transformed beforehand by winograd_filters.
std::vector<float> winograd_filters(int m, const layer &l);
void forward_winograd_tiles(int m, const layer &l, const float *filters, const float *input, float *workspace,
                            bool finish);
size_t winograd_workspace_size_tiles(int m, const layer &l);
