// Device crop layer: random colour levels on training images (in place on the input), then the
// crop, with per-image random numbers drawn on the device.
#include "gpu/kernels/crop_layer_kernels.h"

#include "gpu/kernel_launch.cuh"

using namespace device_body;

ELEMENT_KERNEL(levels_image_kernel, (float *image, float *rand, int w, int h, float saturation, float exposure, int n),
               n, levels_image((int)i, image, rand, w, h, saturation, exposure))
ELEMENT_KERNEL(forward_crop_layer_kernel, (float *input, float *rand, crop_geometry g, int train, int flip,
                                           float *output, size_t size),
               size, crop_value(i, g, input, rand, train, flip, output))

void forward_crop_layer_gpu(layer l, network_state state)
{
    cuda_random(l.rand_gpu, (size_t)l.batch * crop_randoms_per_image);
    if (state.train && l.c == 3) {
        const int n = l.w * l.h * l.batch;
        LAUNCH_2D(levels_image_kernel, n, state.input, l.rand_gpu, l.w, l.h, l.saturation, l.exposure, n);
    }
    const crop_geometry g = {l.w, l.h, l.c, l.out_w, l.out_h, l.noadjust ? 1.f : 2.f, l.noadjust ? 0.f : -1.f};
    const size_t size = (size_t)l.outputs * l.batch;
    LAUNCH_2D(forward_crop_layer_kernel, size, state.input, l.rand_gpu, g, state.train, l.flip, l.output_gpu, size);
}
