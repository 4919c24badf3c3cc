// Host side of the device passes of local response normalisation: the running window sums along the
// channels of the CPU pass, channel by channel with catalogue kernels. Compiled in every build; the
// passes exist only in the GPU build.
#include "layers/normalization_layer.h"

#ifdef QUILLON_GPU
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "gpu/quillon_cuda.h"

#include <algorithm>

namespace {

enum { SQUARED, NORMS };

float *&sums(const layer &l, int which) { return l.cudnn->kind_arrays_gpu[which]; }

} // namespace

void make_normalization_device(layer &l)
{
    layer_cudnn &d = cudnn_state(l);
    const size_t n = (size_t)l.outputs * l.batch;
    for (int which : {SQUARED, NORMS}) {
        if (d.kind_arrays_gpu[which]) cuda_free(d.kind_arrays_gpu[which]);
        d.kind_arrays_gpu[which] = cuda_make_array(which == SQUARED ? l.squared : l.norms, n);
    }
}

void forward_normalization_layer_gpu(layer l, network_state state)
{
    const int S = l.w * l.h;
    const int per_image = S * l.c;
    const int count = per_image * l.batch;
    float *const squared_all = sums(l, SQUARED), *const norms_all = sums(l, NORMS);
    copy_ongpu(count, state.input, 1, squared_all, 1);
    mul_ongpu(count, state.input, 1, squared_all, 1);
    const int first_window = std::min(l.size / 2, l.c);
    for (int b = 0; b < l.batch; ++b) {
        float *squared = squared_all + (size_t)per_image * b;
        float *norms = norms_all + (size_t)per_image * b;
        fill_ongpu(S, l.kappa, norms, 1);
        for (int k = 0; k < first_window; ++k) axpy_ongpu(S, l.alpha, squared + S * k, 1, norms, 1);
        for (int k = 1; k < l.c; ++k) {
            copy_ongpu(S, norms + S * (k - 1), 1, norms + S * k, 1);
            const int leaving = k - (l.size - 1) / 2 - 1;
            const int entering = k + l.size / 2;
            if (leaving >= 0) axpy_ongpu(S, -l.alpha, squared + S * leaving, 1, norms + S * k, 1);
            if (entering < l.c) axpy_ongpu(S, l.alpha, squared + S * entering, 1, norms + S * k, 1);
        }
    }
    pow_ongpu(count, -l.beta, norms_all, 1, l.output_gpu, 1);
    mul_ongpu(count, state.input, 1, l.output_gpu, 1);
}

void backward_normalization_layer_gpu(layer l, network_state state)
{
    // The dependence of the norms on the input is left out, as on the CPU.
    if (!state.delta) return;
    const int count = l.w * l.h * l.c * l.batch;
    pow_ongpu(count, -l.beta, sums(l, NORMS), 1, state.delta, 1);
    mul_ongpu(count, l.delta_gpu, 1, state.delta, 1);
}
#endif
