// The spatial attention product: out = input * source, element by element. Its backward pass
// replaces the source layer's delta instead of adding to it.
#include "layers/sam_layer.h"

#include "cpu/activation_functions.h"
#include "layers/layer_params.h"
#include "layers/scale_channels_layer.h"
#include "base/utils.h"

#include <cstdio>

// The source layer and the previous layer must hold the same number of values per image. An
// unsupported activation only prints a notice and is kept.
layer parse_sam(list *options, size_params params, network net)
{
    const int index = read_source_layer(options, params, "[sam]");
    const layer &from = net.layers[index];
    // The product pairs value i of both layers; a different count would read past one of them.
    if (params.w * params.h * params.c != from.outputs) {
        char message[240];
        snprintf(message, sizeof message, "[sam] layer %d: input %d x %d x %d does not match layer %d of %d x %d x %d",
                 params.index, params.w, params.h, params.c, index, from.out_w, from.out_h, from.out_c);
        quillon_error(message);
    }
    // The output takes the source layer's shape, while w, h and c keep the previous layer's shape.
    layer l = make_sam_layer(params.batch, index, params.w, params.h, params.c, from.out_w, from.out_h, from.out_c);
    layer_under_construction guard(l);
    l.activation = activation_from_string(option_find_str_quiet(options, "activation", "linear"));
    if (l.activation == SWISH || l.activation == MISH)
        printf(" [sam] layer doesn't support SWISH or MISH activations \n");
    return l;
}

layer make_sam_layer(int batch, int index, int w, int h, int c, int out_w, int out_h, int out_c)
{
    return make_scaling_layer(SAM, batch, index, w, h, c, out_w, out_h, out_c);
}

// The output channel count is kept, and only width and height change the sizes of the output and
// delta arrays.
void resize_sam_layer(layer *l, int w, int h)
{
    l->out_w = w;
    l->out_h = h;
    l->outputs = l->inputs = w * h * l->out_c;
    const size_t count = (size_t)l->outputs * l->batch;
    l->output = (float *)xrealloc(l->output, count * sizeof(float));
    l->delta = (float *)xrealloc(l->delta, count * sizeof(float));
}

// The product covers every value of the batch, and the activation is then applied in place.
void forward_sam_layer(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    const float *source = state.net.layers[l.index].output;
    for (int i = 0; i < count; ++i) l.output[i] = state.input[i] * source[i];
    activate_array(l.output, count, l.activation);
}

void backward_sam_layer(layer l, network_state state)
{
    const int count = l.outputs * l.batch;
    // The activation's gradient is folded into l.delta first, so that both products below use the
    // gradient before the activation.
    gradient_array(l.output, count, l.activation, l.delta);
    const layer &from = state.net.layers[l.index];
    for (int i = 0; i < count; ++i) {
        if (state.delta) state.delta[i] += l.delta[i] * from.output[i];
        // The previous layer receives delta times source and adds it to its delta. The source
        // layer's delta is overwritten with input times delta.
        if (from.delta) from.delta[i] = state.input[i] * l.delta[i];
    }
}

