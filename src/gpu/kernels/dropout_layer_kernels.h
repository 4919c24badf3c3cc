// Per-element bodies of the device dropout kernels and their launchers. Drop-block drops square
// blocks: a value is dropped when a block seeded within block_size cells above or to its left
// covers it (seed: its uniform number below gamma); backward recomputes the same decision from the
// same numbers, and both passes rescale each image by the share of values it kept.
#pragma once
#include "gpu/quillon_cuda.h"

namespace device_body {

QUILLON_HD inline float dropout_value(float v, float r, float probability, float scale)
{
    return r < probability ? 0.f : v * scale;
}

QUILLON_HD inline bool dropblock_dropped(size_t i, const float *rand, float gamma, int w, int h, int block_size)
{
    const int x = (int)(i % w), y = (int)((i / w) % h);
    const size_t plane = i - (size_t)y * w - x;
    for (int dy = 0; dy < block_size && dy <= y; ++dy)
        for (int dx = 0; dx < block_size && dx <= x; ++dx)
            if (rand[plane + (size_t)(y - dy) * w + (x - dx)] < gamma) return true;
    return false;
}

// Image b: from the count of dropped values to the factor that keeps the image's expected sum.
QUILLON_HD inline void set_dropblock_scale(int b, float *drop_blocks_scale, int outputs)
{
    const float dropped = drop_blocks_scale[b];
    drop_blocks_scale[b] = dropped < outputs ? outputs / (outputs - dropped) : 1.f;
}

}  // namespace device_body

#ifdef QUILLON_GPU
void forward_dropout_layer_gpu(layer l, network_state state);
void backward_dropout_layer_gpu(layer l, network_state state);
#endif
