// Cropping on the CPU. angle, saturation, exposure and shift are kept for the device pass.
#include "layers/crop_layer.h"

#include "layers/layer_params.h"
#include "base/utils.h"

#include <cstdlib>

layer make_crop_layer(int batch, int h, int w, int c, int crop_height, int crop_width, int flip, float angle,
                      float saturation, float exposure)
{
    info_print(stderr, "Crop Layer: %d x %d -> %d x %d x %d image\n", h, w, crop_height, crop_width, c);
    // The window must lie inside the image: the random offsets are drawn modulo the slack.
    if (crop_height < 1 || crop_width < 1 || crop_height > h || crop_width > w)
        quillon_error("Crop window must be at least 1 x 1 and fit inside the input image");
    layer l = {};
    layer_under_construction guard(l);
    l.type = CROP;
    l.batch = batch;
    l.h = h;
    l.w = w;
    l.c = c;
    // Only the height ratio is kept, and resize applies it to both sides: crop_height 224 of h 256
    // gives 0.875.
    l.scale = (float)crop_height / h;
    l.flip = flip;
    l.angle = angle;
    l.saturation = saturation;
    l.exposure = exposure;
    l.out_w = crop_width;
    l.out_h = crop_height;
    l.out_c = c;
    l.inputs = w * h * c;
    l.outputs = l.out_w * l.out_h * l.out_c;
    l.output = (float *)xcalloc((size_t)l.outputs * batch, sizeof(float));
    assign_kind_operations(l);
    return l;
}

layer parse_crop(list *options, size_params params)
{
    const int crop_height = option_find_int(options, "crop_height", 1);
    const int crop_width = option_find_int(options, "crop_width", 1);
    const int flip = option_find_int(options, "flip", 0);
    const float angle = option_find_float(options, "angle", 0);
    const float saturation = option_find_float(options, "saturation", 1);
    const float exposure = option_find_float(options, "exposure", 1);
    if (!(params.h && params.w && params.c)) quillon_error("Layer before crop layer must output image.");
    layer l = make_crop_layer(params.batch, params.h, params.w, params.c, crop_height, crop_width, flip, angle,
                              saturation, exposure);
    layer_under_construction guard(l);
    l.shift = option_find_float(options, "shift", 0);
    l.noadjust = option_find_int_quiet(options, "noadjust", 0);
    l.train = params.train;
    return l;
}

void forward_crop_layer(layer l, network_state state)
{
    // One draw per call, so every image and channel of the batch shares the same flip and offsets.
    int flip = l.flip && rand() % 2;
    // The offset lies in 0..h - out_h inclusive: h 256 and out_h 224 give rand() % 33, so 0..32.
    int dh = rand() % (l.h - l.out_h + 1);
    int dw = rand() % (l.w - l.out_w + 1);
    // With adjustment on, v * 2 - 1 maps 0 to -1 and 1 to 1.
    const float scale = l.noadjust ? 1.f : 2.f;
    const float shift = l.noadjust ? 0.f : -1.f;
    // The draws above are still consumed outside training, then replaced: h 256, out_h 224 gives
    // the centred dh 16.
    if (!state.train) {
        flip = 0;
        dh = (l.h - l.out_h) / 2;
        dw = (l.w - l.out_w) / 2;
    }
    float *out = l.output;
    for (int b = 0; b < l.batch; ++b)
        for (int k = 0; k < l.c; ++k) {
            // Input is laid out as image, then channel plane of h rows of w values; output is
            // written densely in the same order.
            const float *plane = state.input + (size_t)l.w * l.h * (k + l.c * b);
            for (int i = 0; i < l.out_h; ++i) {
                const float *row = plane + (size_t)l.w * (i + dh);
                for (int j = 0; j < l.out_w; ++j) {
                    // Flipped, the columns run from w - dw - 1 down to w - dw - out_w; with w 8,
                    // out_w 4 and dw 1 that is 7-1-j for j 0..3, columns 6, 5, 4, 3.
                    const int col = flip ? l.w - dw - j - 1 : j + dw;
                    *out++ = row[col] * scale + shift;
                }
            }
        }
}

void resize_crop_layer(layer *l, int w, int h)
{
    l->w = w;
    l->h = h;
    // Both sides use the height ratio: scale 0.875 and w 320 give out_w 280; the fraction is
    // truncated.
    l->out_w = (int)(l->scale * w);
    l->out_h = (int)(l->scale * h);
    // The window keeps at least one pixel.
    if (l->out_w < 1) l->out_w = 1;
    if (l->out_h < 1) l->out_h = 1;
    // Channels do not change, so out_c keeps its value from construction.
    l->inputs = l->w * l->h * l->c;
    l->outputs = l->out_h * l->out_w * l->out_c;
    l->output = (float *)xrealloc(l->output, (size_t)l->batch * l->outputs * sizeof(float));
}
