// The cost layer on the CPU: squared or smooth-L1 error per value, summed into the cost; the
// masked form ignores values whose truth is the mask marker.
#include "layers/cost_layer.h"

#include "layers/layer_params.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <cstring>

// Matching is exact and case-sensitive, so a name such as "SSE" or "Smooth" also takes the SSE
// fallback after printing the message.
COST_TYPE get_cost_type(const char *s)
{
    if (!strcmp(s, "sse")) return SSE;
    if (!strcmp(s, "masked")) return MASKED;
    if (!strcmp(s, "smooth")) return SMOOTH;
    fprintf(stderr, "Couldn't find cost type %s, going with SSE\n", s);
    return SSE;
}

layer make_cost_layer(int batch, int inputs, COST_TYPE cost_type, float scale)
{
    info_print(stderr, "cost                                           %4d\n", inputs);
    layer l = {};
    layer_under_construction guard(l);
    l.type = COST;
    l.scale = scale;
    l.batch = batch;
    l.inputs = inputs;
    l.outputs = inputs;
    l.cost_type = cost_type;
    // Output and delta hold one value per input of each image, batch * inputs in all, while cost
    // is a single float for the whole batch.
    l.delta = (float *)xcalloc((size_t)inputs * batch, sizeof(float));
    l.output = (float *)xcalloc((size_t)inputs * batch, sizeof(float));
    l.cost = (float *)xcalloc(1, sizeof(float));
    assign_kind_operations(l);
    return l;
}

layer parse_cost(list *options, size_params params)
{
    const COST_TYPE type = get_cost_type(option_find_str(options, "type", "sse"));
    const float scale = option_find_float_quiet(options, "scale", 1);
    layer l = make_cost_layer(params.batch, params.inputs, type, scale);
    layer_under_construction guard(l);
    l.train = params.train;
    return l;
}

void resize_cost_layer(layer *l, int inputs)
{
    l->inputs = inputs;
    l->outputs = inputs;
    // Only inputs changes here; batch keeps its value, so both buffers are sized for the new
    // inputs times the same batch.
    l->delta = (float *)xrealloc(l->delta, (size_t)inputs * l->batch * sizeof(float));
    l->output = (float *)xrealloc(l->output, (size_t)inputs * l->batch * sizeof(float));
}

void forward_cost_layer(layer l, network_state state)
{
    // Without truth, as at inference, output, delta and cost keep whatever the last pass with
    // truth left in them.
    if (!state.truth) return;
    const int n = l.batch * l.inputs;
    // Writing the marker into the input makes it equal to the truth there, so those positions add
    // zero to output and delta; the previous layer's output is overwritten in place.
    if (l.cost_type == MASKED)
        for (int i = 0; i < n; ++i)
            if (state.truth[i] == cost_mask_marker) state.input[i] = cost_mask_marker;
    if (l.cost_type == SMOOTH)
        smooth_l1_cpu(n, state.input, state.truth, l.delta, l.output);
    else
        l2_cpu(n, state.input, state.truth, l.delta, l.output);
    // The cost is the plain sum over every value of every image, not a mean.
    l.cost[0] = array_sum(l.output, n);
}

void backward_cost_layer(layer l, network_state state)
{
    // The own delta is scaled by scale and added to, not copied over, the previous layer's delta;
    // with scale 0.5 each value adds half.
    if (state.delta) axpy_cpu(l.batch * l.inputs, l.scale, l.delta, 1, state.delta, 1);
}
