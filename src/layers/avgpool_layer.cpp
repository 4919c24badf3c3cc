// Global average pooling: channel k of image b becomes the mean of its h x w values; the
// gradient spreads back evenly.
#include "layers/avgpool_layer.h"

#include "layers/layer_params.h"
#include "base/utils.h"

#include <cstdio>

layer parse_avgpool(list *options, size_params params)
{
    // A zero width, height or channel count means the previous layer has no image output, which
    // stops the build with an error.
    if (!params.h || !params.w || !params.c) quillon_error("Layer before avgpool layer must output image.");
    return make_avgpool_layer(params.batch, params.w, params.h, params.c);
}

layer make_avgpool_layer(int batch, int w, int h, int c)
{
    info_print(stderr, "avg                          %4d x%4d x%4d ->   %4d\n", w, h, c, c);
    layer l = {};
    layer_under_construction guard(l);
    l.type = AVGPOOL;
    l.batch = batch;
    l.h = h;
    l.w = w;
    l.c = c;
    l.out_w = 1;
    l.out_h = 1;
    l.out_c = c;
    l.outputs = c;
    l.inputs = h * w * c;
    // Each image becomes one value per channel, so output and delta are batch · c long while the
    // input is batch · h · w · c.
    const size_t count = (size_t)l.outputs * batch;
    l.output = (float *)xcalloc(count, sizeof(float));
    l.delta = (float *)xcalloc(count, sizeof(float));
    assign_kind_operations(l);
    return l;
}

// The output stays c values per image whatever the spatial size, so only the input count changes
// and nothing is reallocated.
void resize_avgpool_layer(layer *l, int w, int h)
{
    l->w = w;
    l->h = h;
    l->inputs = h * w * l->c;
}

void forward_avgpool_layer(layer l, network_state state)
{
    const int spatial = l.h * l.w;
    for (int b = 0; b < l.batch; ++b) {
        for (int k = 0; k < l.c; ++k) {
            const int out_index = k + b * l.c;
            // The h · w plane of channel k of image b starts at spatial · (k + b · c), because an
            // image's channels are consecutive planes.
            const float *in = state.input + (size_t)spatial * out_index;
            float sum = 0;
            for (int i = 0; i < spatial; ++i) sum += in[i];
            l.output[out_index] = sum / spatial;
        }
    }
}

void backward_avgpool_layer(layer l, network_state state)
{
    if (!state.delta) return;
    const int spatial = l.h * l.w;
    for (int b = 0; b < l.batch; ++b) {
        for (int k = 0; k < l.c; ++k) {
            const int out_index = k + b * l.c;
            float *d = state.delta + (size_t)spatial * out_index;
            // The gradient is added rather than written, and spread evenly: on a 13 x 13 map each
            // position receives 1/169 of the channel's delta.
            for (int i = 0; i < spatial; ++i) d[i] += l.delta[out_index] / spatial;
        }
    }
}
