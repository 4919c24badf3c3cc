// Max pooling of 8-bit word images (four channels of a pixel a 32-bit word, one byte each): the
// bytewise maximum, the same bytes as quantising the single-precision maximum, since the
// quantisation is monotone.
#pragma once
#include <cstdint>

// One plane of words: out[i·out_w + j] is the bytewise maximum of the window of `size` x `size`
// words at (offset + i·stride_y, offset + j·stride_x), places outside the image left out (0 where
// none is inside).
void max_pool_words(const uint32_t *in, int h, int w, int size, int stride_x, int stride_y, int offset, int out_h,
                    int out_w, uint32_t *out);
