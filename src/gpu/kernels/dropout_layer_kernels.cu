// Device dropout: the plain kernel (drop below the probability, scale the rest) and the drop-block
// kernels, with uniform numbers drawn on the device.
#include "gpu/kernels/dropout_layer_kernels.h"

#include "gpu/kernel_launch.cuh"

using namespace device_body;

ELEMENT_KERNEL(dropout_general_kernel, (float *values, size_t size, float *rand, float probability, float scale), size,
               values[i] = dropout_value(values[i], rand[i], probability, scale))
ELEMENT_KERNEL(dropblock_fast_kernel, (float *rand, float gamma, int w, int h, int outputs, int block_size,
                                       float *drop_blocks_scale, float *output, size_t size),
               size, if (dropblock_dropped(i, rand, gamma, w, h, block_size)) {
                   output[i] = 0;
                   atomicAdd(&drop_blocks_scale[i / outputs], 1.f);
               })
ELEMENT_KERNEL(set_scales_dropblock_kernel, (float *drop_blocks_scale, int outputs, int batch), batch,
               set_dropblock_scale((int)i, drop_blocks_scale, outputs))
ELEMENT_KERNEL(scale_dropblock_kernel, (float *values, size_t size, int outputs, float *drop_blocks_scale), size,
               values[i] *= drop_blocks_scale[i / outputs])
ELEMENT_KERNEL(backward_dropblock_kernel, (float *rand, float gamma, int w, int h, int block_size, float *delta,
                                           size_t size),
               size, if (dropblock_dropped(i, rand, gamma, w, h, block_size)) delta[i] = 0)

namespace {

int block_size_of(const layer &l)
{
    const int side = l.w < l.h ? l.w : l.h;
    const int b = l.dropblock_size_abs ? l.dropblock_size_abs : (int)(l.dropblock_size_rel * side);
    return b < 1 ? 1 : (b > side ? side : b);
}

// The seed probability that drops about `probability` of the values in blocks of block_size².
float seed_probability(const layer &l, int block_size) { return l.probability / (block_size * block_size); }

}  // namespace

void forward_dropout_layer_gpu(layer l, network_state state)
{
    if (!state.train) return;
    const size_t size = (size_t)l.inputs * l.batch;
    cuda_random(l.rand_gpu, size);
    if (!l.dropblock) {
        LAUNCH_2D(dropout_general_kernel, size, state.input, size, l.rand_gpu, l.probability, l.scale);
        return;
    }
    const int block_size = block_size_of(l);
    CHECK_CUDA(cudaMemsetAsync(l.drop_blocks_scale_gpu, 0, l.batch * sizeof(float), get_cuda_stream()));
    LAUNCH_1D(dropblock_fast_kernel, size, l.rand_gpu, seed_probability(l, block_size), l.w, l.h, l.outputs,
              block_size, l.drop_blocks_scale_gpu, state.input, size);
    LAUNCH_1D(set_scales_dropblock_kernel, l.batch, l.drop_blocks_scale_gpu, l.outputs, l.batch);
    LAUNCH_1D(scale_dropblock_kernel, size, state.input, size, l.outputs, l.drop_blocks_scale_gpu);
}

void backward_dropout_layer_gpu(layer l, network_state state)
{
    if (!state.delta) return;
    const size_t size = (size_t)l.inputs * l.batch;
    if (!l.dropblock) {
        LAUNCH_2D(dropout_general_kernel, size, state.delta, size, l.rand_gpu, l.probability, l.scale);
        return;
    }
    const int block_size = block_size_of(l);
    LAUNCH_1D(backward_dropblock_kernel, size, l.rand_gpu, seed_probability(l, block_size), l.w, l.h, block_size,
              state.delta, size);
    LAUNCH_1D(scale_dropblock_kernel, size, state.delta, size, l.outputs, l.drop_blocks_scale_gpu);
}
