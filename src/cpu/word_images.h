// 8-bit word images (four channels of a pixel a 32-bit word, one byte each, as quantize_u8_words in
// cpu/low_precision lays them out): their quantisation from single precision on the widest path the
// selector allows, and max pooling, the bytewise maximum (the same bytes as quantising the
// single-precision maximum, since the quantisation is monotone).
#pragma once
#include <cstddef>
#include <cstdint>

// quantize_u8_words, the same bytes, through the fast path where the selector allows it.
void quantize_words(const float *x, int channels, size_t pixels, float inverse_scale, int zero_point, uint32_t *out);

// One plane of words: out[i·out_w + j] is the bytewise maximum of the window of `size` x `size`
// words at (offset + i·stride_y, offset + j·stride_x), places outside the image left out (0 where
// none is inside).
void max_pool_words(const uint32_t *in, int h, int w, int size, int stride_x, int stride_y, int offset, int out_h,
                    int out_w, uint32_t *out);
