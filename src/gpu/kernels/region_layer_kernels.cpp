// Device passes of the region head: the records are interleaved and their classes normalised on the
// device; the objectness and the loss run on the host, which sends its delta back in training.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/heads/region_layer.h"

#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/head_kernels.h"

#include <algorithm>

#ifdef QUILLON_GPU
void forward_region_layer_gpu(layer l, network_state state)
{
    const int size = l.coords + l.classes + 1;
    const int area = l.w * l.h;
    const int records = l.batch * l.n * area;
    const size_t count = (size_t)l.batch * l.outputs;
    flatten_ongpu(state.input, area, size * l.n, l.batch, 1, l.output_gpu);
    float *classes = l.output_gpu + l.coords + 1;
    if (l.softmax_tree) {
        const tree &t = *l.softmax_tree;
        for (int g = 0; g < t.groups; ++g) {
            // Groups past the head's classes would spill into the next record.
            const int n = std::min(t.group_size[g], l.classes - t.group_offset[g]);
            if (n > 0) softmax_gpu(classes + t.group_offset[g], n, size, records, 1, classes + t.group_offset[g]);
        }
    } else if (l.softmax) {
        softmax_gpu(classes, l.classes, size, records, 1, classes);
    }
    cuda_pull_array(l.output_gpu, l.output, count);
    const head_host_copies host(state, nullptr, 0, (size_t)l.batch * l.truths);
    forward_region_records(l, host.state);
    if (state.train) cuda_push_array(l.delta_gpu, l.delta, count);
}

void backward_region_layer_gpu(layer l, network_state state)
{
    if (!state.delta) return;
    flatten_ongpu(l.delta_gpu, l.w * l.h, (l.coords + l.classes + 1) * l.n, l.batch, 0, state.delta);
}
#endif
