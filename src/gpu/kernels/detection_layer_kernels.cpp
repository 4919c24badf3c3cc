// Device passes of the fixed-grid detection head: in inference the output (with its class softmax)
// is made on the device; in training the host runs the pass and its loss and sends output and delta
// back. Compiled in every build; the passes exist only in the GPU build.
#include "layers/heads/detection_layer.h"

#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/head_kernels.h"

#ifdef QUILLON_GPU
void forward_detection_layer_gpu(layer l, network_state state)
{
    const size_t count = (size_t)l.batch * l.inputs;
    if (!state.train) {
        simple_copy_ongpu((int)count, state.input, l.output_gpu);
        // The class probabilities of every cell, as the host pass normalises them.
        if (l.softmax)
            softmax_gpu_new_api(l.output_gpu, l.classes, l.batch, l.inputs, l.side * l.side, l.classes, 1, 1,
                                l.output_gpu);
        return;
    }
    const head_host_copies host(state, state.input, count, (size_t)l.batch * l.truths);
    forward_detection_layer(l, host.state);
    cuda_push_array(l.output_gpu, l.output, count);
    cuda_push_array(l.delta_gpu, l.delta, count);
}

void backward_detection_layer_gpu(layer l, network_state state)
{
    if (state.delta) axpy_ongpu(l.batch * l.inputs, 1, l.delta_gpu, 1, state.delta, 1);
}
#endif
