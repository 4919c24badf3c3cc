// The Winograd route's input and output steps in AVX2 and FMA, vectorised across neighbouring
// tiles: cpu/convolutional_layer_winograd_steps.inc compiled for those instructions.
#include "cpu/convolution_finish.h"
#include "cpu/convolutional_layer_winograd_steps.h"

#include <algorithm>
#include <cstring>

// Defined before the include below, which is the only code in this file that can refer to it.
#define QUILLON_WINOGRAD_TARGET __attribute__((target("avx2,fma")))

namespace winograd_avx2 {
#include "cpu/convolutional_layer_winograd_steps.inc"
} // namespace winograd_avx2

// Including the steps inside winograd_avx2 gives this copy's definitions their own qualified
// names, which these wrappers forward to unchanged.
template <int m>
void winograd_input_avx2(const layer &l, const band_layout &b, const float *image, int r0, int r1, int c0, int c1)
{
    winograd_avx2::transform_input<m>(l, b, image, r0, r1, c0, c1);
}

template <int m>
void winograd_output_avx2(const layer &l, const band_layout &b, float *output, int r0, int r1, int f0, int f1,
                          bool finish)
{
    winograd_avx2::transform_output<m>(l, b, output, r0, r1, f0, f1, finish);
}

// Explicit instantiations emit the m = 2 and m = 4 versions here, so callers elsewhere need only
// the declarations; no other m is built.
template void winograd_input_avx2<2>(const layer &, const band_layout &, const float *, int, int, int, int);
template void winograd_input_avx2<4>(const layer &, const band_layout &, const float *, int, int, int, int);
template void winograd_output_avx2<2>(const layer &, const band_layout &, float *, int, int, int, int, bool);
template void winograd_output_avx2<4>(const layer &, const band_layout &, float *, int, int, int, int, bool);
