// Device passes of the contrastive layer: its output is its input, copied on the device; in training
// the pairs are found and the gradient formed on the host, the pair probabilities on the device.
// Compiled in every build; the passes exist only in the GPU build.
#include "layers/heads/contrastive_layer.h"

#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/head_kernels.h"

#include <cstring>

#ifdef QUILLON_GPU
namespace {

// The records travel to the device and back as raw 4-byte words. The device array is sized for the
// records of this pass: one for the most a pass could make ((max_boxes · batch)² records) would take
// gigabytes at ordinary batch sizes.
void pair_probabilities_on_device(contrastive_params *records, int count, float temperature)
{
    const size_t words = (size_t)count * (sizeof(contrastive_params) / sizeof(float));
    float *pairs_gpu = cuda_make_array(nullptr, words);
    cuda_push_array(pairs_gpu, (const float *)records, words);
    P_constrastive_f_det_gpu((contrastive_params *)pairs_gpu, count, temperature);
    cuda_pull_array(pairs_gpu, (float *)records, words);
    cuda_free(pairs_gpu);
}

} // namespace

void forward_contrastive_layer_gpu(layer l, network_state state)
{
    const size_t count = (size_t)l.batch * l.inputs;
    simple_copy_ongpu((int)count, state.input, l.output_gpu);
    if (!state.train) return;
    const size_t truth_values = (size_t)l.batch * (l.detection_linked ? l.truths : l.classes);
    const head_host_copies host(state, l.output_gpu, count, truth_values);
    memcpy(l.output, host.input.data(), count * sizeof(float));
    forward_contrastive_with(l, host.state, pair_probabilities_on_device);
    cuda_push_array(l.delta_gpu, l.delta, count);
}

void backward_contrastive_layer_gpu(layer l, network_state state)
{
    if (state.delta) axpy_ongpu(l.batch * l.inputs, state.net.loss_scale, l.delta_gpu, 1, state.delta, 1);
}
#endif
