// The dropout layer owns only the draws of the last training pass; its output and delta are the
// previous layer's (the builder points them there). The CPU pass drops single values; the
// block-shaped variant exists only on the device.
#include "layers/dropout_layer.h"

#include "layers/layer_params.h"
#include "base/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

layer parse_dropout(list *options, size_params params)
{
    // Probability defaults to 0.2 when the option is absent.
    const float probability = option_find_float(options, "probability", .2f);
    const int dropblock = option_find_int_quiet(options, "dropblock", 0);
    float dropblock_size_rel = option_find_float_quiet(options, "dropblock_size_rel", 0);
    int dropblock_size_abs = (int)option_find_float_quiet(options, "dropblock_size_abs", 0);
    // An absolute block larger than either side is cut to the smaller side: 20 on a 13 x 19 input
    // becomes 13.
    if (dropblock_size_abs > params.w || dropblock_size_abs > params.h) {
        printf(" [dropout] - dropblock_size_abs = %d that is bigger than layer size %d x %d \n", dropblock_size_abs,
               params.w, params.h);
        dropblock_size_abs = std::min(params.w, params.h);
    }
    // DropBlock with neither size set falls back to an absolute block of 7.
    if (dropblock && !dropblock_size_rel && !dropblock_size_abs) {
        info_print(
            stdout,
            " [dropout] - None of the parameters (dropblock_size_rel or dropblock_size_abs) are set, will be used: "
            "dropblock_size_abs = 7 \n");
        dropblock_size_abs = 7;
    }
    // When both sizes are set, the absolute one wins and the relative one is zeroed before
    // construction.
    if (dropblock_size_rel && dropblock_size_abs) {
        info_print(stdout,
                   " [dropout] - Both parameters are set, only the parameter will be used: dropblock_size_abs = %d \n",
                   dropblock_size_abs);
        dropblock_size_rel = 0;
    }
    return make_dropout_layer(params.batch, params.inputs, probability, dropblock, dropblock_size_rel,
                              dropblock_size_abs, params.w, params.h, params.c);
}

layer make_dropout_layer(int batch, int inputs, float probability, int dropblock, float dropblock_size_rel,
                         int dropblock_size_abs, int w, int h, int c)
{
    layer l = {};
    layer_under_construction guard(l);
    l.type = DROPOUT;
    l.probability = probability;
    l.dropblock = dropblock;
    l.dropblock_size_rel = dropblock_size_rel;
    l.dropblock_size_abs = dropblock_size_abs;
    // DropBlock needs the image shape, so a flat input with any zero or negative side stops here.
    if (dropblock && (w <= 0 || h <= 0 || c <= 0)) {
        fatal_message(stdout, 0, " Error: DropBlock - there must be positive values for: l.w=%d, l.h=%d, l.c=%d \n", w, h, c);
    }
    // The shape passes through unchanged, so that a layer after the dropout still sees an image.
    l.w = l.out_w = w;
    l.h = l.out_h = h;
    l.c = l.out_c = c;
    l.inputs = l.outputs = inputs;
    l.batch = batch;
    // One saved draw per value across the batch, which backward needs to zero the same positions.
    l.rand = (float *)xcalloc((size_t)inputs * batch, sizeof(float));
    // Survivors are scaled by 1 / (1 - p) so the expected value is kept: p 0.2 gives 1.25.
    l.scale = (float)(1. / (1. - (double)probability));
    assign_kind_operations(l);
    if (dropblock && dropblock_size_abs)
        info_print(stderr, "dropblock    p = %.3f   l.dropblock_size_abs = %d    %4d  ->   %4d\n", probability,
                   dropblock_size_abs, inputs, inputs);
    else if (dropblock)
        info_print(stderr, "dropblock    p = %.3f   l.dropblock_size_rel = %.2f    %4d  ->   %4d\n", probability,
                   dropblock_size_rel, inputs, inputs);
    else
        info_print(stderr, "dropout    p = %.3f        %4d  ->   %4d\n", probability, inputs, inputs);
    return l;
}

void resize_dropout_layer(layer *l, int inputs)
{
    l->inputs = l->outputs = inputs;
    l->rand = (float *)xrealloc(l->rand, (size_t)inputs * l->batch * sizeof(float));
}

void forward_dropout_layer(layer l, network_state state)
{
    // Outside training the input passes through untouched; the scaling during training already
    // keeps the expected value.
    if (!state.train) return;
    const int count = l.batch * l.inputs;
    for (int i = 0; i < count; ++i) {
        const float r = random_uniform(0, 1);
        l.rand[i] = r;
        // Values are changed in place on the previous layer's output, which is also this layer's
        // output.
        if (r < l.probability) state.input[i] = 0;
        else state.input[i] *= l.scale;
    }
}

void backward_dropout_layer(layer l, network_state state)
{
    if (!state.delta) return;
    const int count = l.batch * l.inputs;
    for (int i = 0; i < count; ++i) {
        // The saved draws pick the same positions as forward, since p > r is the same test as r <
        // p; this relies on a training forward of the same batch having filled rand.
        if (l.probability > l.rand[i]) state.delta[i] = 0;
        else state.delta[i] *= l.scale;
    }
}

void free_dropout_arrays(layer *l)
{
    // Setting the pointer to null makes a second call free a null pointer, which does nothing.
    free(l->rand);
    l->rand = nullptr;
}
