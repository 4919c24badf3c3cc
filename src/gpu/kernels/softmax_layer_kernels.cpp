// Device passes of the softmax classifier: the softmax (over equal groups, per spatial position, or
// over the groups of a class hierarchy) and the cross-entropy delta run on the device; only the loss
// comes to the host, where the cost is summed. Compiled in every build; the passes exist only in the GPU build.
#include "layers/softmax_layer.h"

#include "cpu/vector_primitives.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"

#ifdef QUILLON_GPU
void make_softmax_device(layer &l)
{
    l.loss_gpu = cuda_make_array(l.loss, (size_t)l.batch * l.inputs);
    // The hierarchy's groups live on the device with the layer: a pass that copied them there would
    // allocate, which a captured graph forbids.
    if (l.softmax_tree) {
        layer_cudnn &d = cudnn_state(l);
        d.tree_group_size_gpu = cuda_make_int_array_new_api(l.softmax_tree->group_size, l.softmax_tree->groups);
        d.tree_group_offset_gpu = cuda_make_int_array_new_api(l.softmax_tree->group_offset, l.softmax_tree->groups);
    }
}

void forward_softmax_layer_gpu(layer l, network_state state)
{
    const int values = l.batch * l.inputs;
    if (l.softmax_tree) {
        const layer_cudnn &d = *l.cudnn;
        softmax_tree_groups_gpu(state.input, 1, l.batch, l.inputs, l.temperature, l.output_gpu, l.softmax_tree->groups,
                                d.tree_group_size_gpu, d.tree_group_offset_gpu);
    } else if (l.spatial) {
        // At every position, across the channels.
        const int area = l.w * l.h;
        softmax_gpu_new_api(state.input, l.c, l.batch, l.inputs, area, 1, area, l.temperature, l.output_gpu);
    } else {
        const int run = l.inputs / l.groups;
        softmax_gpu_new_api(state.input, run, l.batch, l.inputs, l.groups, run, 1, l.temperature, l.output_gpu);
    }
    if (state.truth && !l.noloss) {
        softmax_x_ent_gpu(values, l.output_gpu, state.truth, l.delta_gpu, l.loss_gpu);
        cuda_pull_array(l.loss_gpu, l.loss, values);
        l.cost[0] = array_sum(l.loss, values);
    }
}

void backward_softmax_layer_gpu(layer l, network_state state)
{
    if (state.delta) axpy_ongpu(l.batch * l.inputs, 1, l.delta_gpu, 1, state.delta, 1);
}
#endif
