// The route layer copies group group_id of every input's output, image by image, into one
// concatenated output; its backward pass adds the gradient back into each input's delta.
#include "layers/route_layer.h"

#include "layers/layer_params.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each entry is read with parse_int at the current position, and the position then moves past the
// next comma. A negative value counts back from the layer being built. The guard holds the new
// array together with free while the entries are checked. On success the caller owns the returned
// array.
int *read_layer_indexes(const char *text, size_params params, const char *section, int *count)
{
    // There is one entry per comma plus one, so "1,-2,5" gives n = 3.
    int n = 1;
    for (const char *p = text; *p; ++p)
        if (*p == ',') ++n;
    int *indexes = (int *)xcalloc(n, sizeof(int));
    release_on_fatal guard(free, indexes);
    const char *p = text;
    for (int i = 0; i < n; ++i) {
        const int value = parse_int(p);
        // For example, while building layer 10, the value -3 becomes 7 and the value 4 stays 4.
        const int index = value < 0 ? params.index + value : value;
        // Only layers already built have outputs to read; anything else would be read out of bounds.
        if (index < 0 || index >= params.index) {
            char message[200];
            snprintf(message, sizeof message,
                     "%s layer %d refers to layer %d, which is not one of the %d layers before it", section,
                     params.index, value, params.index);
            quillon_error(message);
        }
        indexes[i] = index;
        // After the last entry no comma remains and p stays where it is. The loop has ended by
        // then, because n counted the commas.
        const char *comma = strchr(p, ',');
        if (comma) p = comma + 1;
    }
    *count = n;
    return indexes;
}

// The inputs are read, their output counts are recorded, and the layer is built. Its width and
// height are then taken from the first input, and the channels of all inputs are summed and
// divided by groups. For example, 13x13x256 and 13x13x128 with groups = 2 give 13x13x192.
layer parse_route(list *options, size_params params)
{
    const char *text = option_find(options, "layers");
    if (!text) quillon_error("Route Layer must specify input layers");
    const int groups = option_find_int_quiet(options, "groups", 1);
    const int group_id = option_find_int_quiet(options, "group_id", 0);
    // A group outside [0, groups) would copy from outside the inputs.
    if (groups < 1 || group_id < 0 || group_id >= groups)
        quillon_error("[route]: groups must be 1 or more and group_id in [0, groups)");

    int n = 0;
    int *input_layers = read_layer_indexes(text, params, "[route]", &n);
    // The layer keeps this array; free_route_arrays releases it.
    int *input_sizes = (int *)xcalloc(n, sizeof(int));
    for (int i = 0; i < n; ++i) input_sizes[i] = params.net.layers[input_layers[i]].outputs;

    layer l = make_route_layer(params.batch, n, input_layers, input_sizes, groups, group_id);
    layer_under_construction guard(l);
    const layer &first = params.net.layers[input_layers[0]];
    l.out_w = first.out_w;
    l.out_h = first.out_h;
    l.out_c = first.out_c;
    for (int i = 1; i < n; ++i) {
        const layer &next = params.net.layers[input_layers[i]];
        // Channels can only be stacked when the spatial sizes agree. Any input that differs from
        // the first is refused.
        if (next.out_w == first.out_w && next.out_h == first.out_h) {
            l.out_c += next.out_c;
        } else {
            refuse_layer("the input layers %d (%d x %d) and %d (%d x %d) differ in width or height", input_layers[0],
                         first.out_w, first.out_h, input_layers[i], next.out_w, next.out_h);
        }
    }
    l.out_c = l.out_c / groups;
    l.stream = option_find_int_quiet(options, "stream", -1);
    l.wait_stream = option_find_int_quiet(options, "wait_stream", -1);

    // The padding depends only on the number of inputs and just aligns the printed line.
    if (n > 3)
        info_print(stderr, " \t    ");
    else if (n > 1)
        info_print(stderr, " \t            ");
    else
        info_print(stderr, " \t\t            ");
    info_print(stderr, "           ");
    if (groups > 1)
        info_print(stderr, "%d/%d", group_id, groups);
    else
        info_print(stderr, "   ");
    info_print(stderr, " -> %4d x%4d x%4d \n", l.out_w, l.out_h, l.out_c);
    return l;
}

// The output count is the sum of the input sizes divided by groups. For example, sizes 43264 and
// 21632 with groups = 2 give 64896 / 2 = 32448. inputs equals outputs, and output and delta are
// zeroed for the whole batch.
layer make_route_layer(int batch, int n, int *input_layers, int *input_sizes, int groups, int group_id)
{
    info_print(stderr, "route ");
    layer l = {};
    layer_under_construction guard(l);
    l.type = ROUTE;
    l.batch = batch;
    l.n = n;
    l.input_layers = input_layers;
    l.input_sizes = input_sizes;
    l.groups = groups;
    l.group_id = group_id;
    l.stream = -1;
    l.wait_stream = -1;
    // The sum is kept in 64 bits so that many large inputs cannot wrap an int before the division
    // and the range check.
    int64_t total = 0;
    for (int i = 0; i < n; ++i) {
        info_print(stderr, " %d", input_layers[i]);
        total += input_sizes[i];
    }
    const int outputs = checked_product("the concatenated inputs", {total / groups});
    l.outputs = outputs;
    l.inputs = outputs;
    l.delta = (float *)xcalloc((size_t)outputs * batch, sizeof(float));
    l.output = (float *)xcalloc((size_t)outputs * batch, sizeof(float));
    assign_kind_operations(l);
    return l;
}

// The shape and sizes are rebuilt from the input layers' current outputs, in the same way as
// parse_route and make_route_layer. input_sizes is refreshed so that for_each_route_part reads the
// new part lengths.
void resize_route_layer(layer *l, network *net)
{
    const layer &first = net->layers[l->input_layers[0]];
    l->out_w = first.out_w;
    l->out_h = first.out_h;
    l->out_c = first.out_c;
    l->outputs = first.outputs;
    l->input_sizes[0] = first.outputs;
    for (int i = 1; i < l->n; ++i) {
        const layer &next = net->layers[l->input_layers[i]];
        l->outputs += next.outputs;
        l->input_sizes[i] = next.outputs;
        if (next.out_w == first.out_w && next.out_h == first.out_h) {
            l->out_c += next.out_c;
        } else {
            fatal_message(stdout, 1, "Error: Different size of input layers: %d x %d, %d x %d\n", next.out_w, next.out_h, first.out_w,
                   first.out_h);
        }
    }
    l->out_c = l->out_c / l->groups;
    l->outputs = l->outputs / l->groups;
    l->inputs = l->outputs;
    const size_t count = (size_t)l->outputs * l->batch;
    l->delta = (float *)xrealloc(l->delta, count * sizeof(float));
    l->output = (float *)xrealloc(l->output, count * sizeof(float));
}

void forward_route_layer(layer l, network_state state)
{
    // For example, with groups = 2, group_id = 1 and an input of 100 values, part is 50, so image
    // j copies values j*100+50 onward.
    for_each_route_part(l, state.net, [&](const layer &from, size_t in, size_t out, int part) {
        copy_cpu(part, from.output + in, l.output + out);
    });
}

// An input built without a gradient (frozen, or for inference) receives nothing.
void backward_route_layer(layer l, network_state state)
{
    for_each_route_part(l, state.net, [&](const layer &from, size_t in, size_t out, int part) {
        // The gradient is added rather than written. This lets an input that also feeds other
        // layers keep their contributions.
        if (from.delta) axpy_cpu(part, 1, l.delta + out, 1, from.delta + in, 1);
    });
}

void free_route_arrays(layer *l)
{
    free(l->input_sizes);
    // The pointer is cleared after freeing, so a second call frees nothing.
    l->input_sizes = nullptr;
}

