// Pixel access shared by the image sources: reads and bounds-checked writes of one value of a
// planar image, and the number of values it holds.
#pragma once
#include "quillon.h"

#include <cstddef>

inline float pixel(image im, int x, int y, int k)
{
    return im.data[x + im.w * (y + im.h * k)];
}

inline void set_pixel(image im, int x, int y, int k, float v)
{
    if (x < 0 || y < 0 || k < 0 || x >= im.w || y >= im.h || k >= im.c) return;
    im.data[x + im.w * (y + im.h * k)] = v;
}

inline float pixel_or_zero(image im, int x, int y, int k)
{
    if (x < 0 || y < 0 || x >= im.w || y >= im.h) return 0;
    return pixel(im, x, y, k);
}

inline size_t image_size(image im)
{
    return (size_t)im.w * (size_t)im.h * (size_t)im.c;
}
