// Per-element bodies of the device crop layer (colour levels of training images, then the crop with
// its flip and value scaling) and its launcher.
#pragma once
#include "gpu/quillon_cuda.h"

#include <math.h>

namespace device_body {

// Per-image random numbers: 0 exposure, 1 saturation, 2 flip, 3 and 4 the crop offsets.
constexpr int crop_randoms_per_image = 8;

// Pixel p of image b (3 channels): saturation around the pixel's grey value, then exposure, within [0, 1].
QUILLON_HD inline void levels_image(int index, float *image, const float *rand, int w, int h, float saturation,
                                    float exposure)
{
    const int plane = w * h;
    const int p = index % plane, b = index / plane;
    const float *r = rand + (size_t)b * crop_randoms_per_image;
    const float e = powf(exposure, 2 * r[0] - 1), s = powf(saturation, 2 * r[1] - 1);
    float *px = image + (size_t)b * 3 * plane + p;
    const float grey = (px[0] + px[plane] + px[2 * plane]) / 3;
    for (int k = 0; k < 3; ++k) px[k * plane] = fminf(1.f, fmaxf(0.f, (grey + (px[k * plane] - grey) * s) * e));
}

struct crop_geometry {
    int w, h, c, out_w, out_h;
    float scale, shift;
};

// Output value index: training images take random offsets and flips, others the centred crop.
QUILLON_HD inline void crop_value(size_t index, const crop_geometry &g, const float *input, const float *rand,
                                  int train, int flip, float *output)
{
    const int j = (int)(index % g.out_w);
    const int i = (int)((index / g.out_w) % g.out_h);
    const int k = (int)((index / ((size_t)g.out_w * g.out_h)) % g.c);
    const int b = (int)(index / ((size_t)g.out_w * g.out_h * g.c));
    int dh = (g.h - g.out_h) / 2, dw = (g.w - g.out_w) / 2, flipped = 0;
    if (train) {
        const float *r = rand + (size_t)b * crop_randoms_per_image;
        flipped = flip && r[2] > .5f;
        dh = (int)(r[3] * (g.h - g.out_h + 1)) % (g.h - g.out_h + 1);
        dw = (int)(r[4] * (g.w - g.out_w + 1)) % (g.w - g.out_w + 1);
    }
    const int col = flipped ? g.w - dw - j - 1 : j + dw;
    output[index] = input[(size_t)g.w * g.h * (k + (size_t)g.c * b) + (size_t)g.w * (i + dh) + col] * g.scale + g.shift;
}

}  // namespace device_body

#ifdef QUILLON_GPU
void forward_crop_layer_gpu(layer l, network_state state);
#endif
