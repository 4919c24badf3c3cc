// The implicit layer: every image of the batch gets the same learned filters x atoms values; the
// input is ignored and receives no gradient.
#include "layers/implicit_layer.h"

#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <cmath>

// Falls back to mean 0, std 0.2, 128 filters and 1 atom when the keys are absent, and rejects a
// count below 1 before anything is allocated.
layer parse_implicit(list *options, size_params params)
{
    const float mean = option_find_float(options, "mean", 0);
    const float std = option_find_float(options, "std", 0.2f);
    const int filters = option_find_int(options, "filters", 128);
    const int atoms = option_find_int_quiet(options, "atoms", 1);
    if (filters < 1 || atoms < 1) quillon_error("[implicit]: filters and atoms must be 1 or more");
    return make_implicit_layer(params.batch, params.index, mean, std, filters, atoms);
}

layer make_implicit_layer(int batch, int index, float mean, float std, int filters, int atoms)
{
    info_print(stderr, "implicit Layer: %d x %d \t mean=%.2f, std=%.2f \n", filters, atoms, mean, std);
    layer l = {};
    // If a later allocation hands over to a fatal handler, the guard releases whatever the record
    // already holds.
    layer_under_construction guard(l);
    l.type = IMPLICIT;
    l.batch = batch;
    l.index = index;
    l.w = l.h = l.c = 1;
    l.out_w = 1;
    // Output shape is 1 wide, atoms high and filters deep. For example, 128 filters and 1 atom
    // give 128 outputs per image.
    l.out_h = atoms;
    l.out_c = filters;
    l.inputs = 1;
    l.outputs = l.nweights = filters * atoms;
    l.learning_rate_scale = 1;
    l.weights = (float *)xcalloc(l.nweights, sizeof(float));
    l.weight_updates = (float *)xcalloc(l.nweights, sizeof(float));
    // Taking the absolute value means a negative std spreads the weights around mean just as its
    // positive counterpart would.
    const float half_width = fabsf(std);
    for (int i = 0; i < l.nweights; ++i) l.weights[i] = mean + random_uniform(-half_width, half_width);
    // Computed in size_t so outputs times batch cannot overflow int.
    const size_t count = (size_t)l.outputs * batch;
    l.output = (float *)xcalloc(count, sizeof(float));
    l.delta = (float *)xcalloc(count, sizeof(float));
    assign_kind_operations(l);
    return l;
}

void forward_implicit_layer(layer l, network_state state)
{
    // Each image of the batch gets an identical copy of the weights, and state.input is never
    // read.
    for (int b = 0; b < l.batch; ++b) copy_cpu(l.nweights, l.weights, l.output + (size_t)b * l.nweights);
}

void backward_implicit_layer(layer l, network_state state)
{
    // Sums every image's delta into weight_updates, so the gradient accumulates across the batch
    // until the update step consumes it. state.delta is left untouched.
    for (int b = 0; b < l.batch; ++b) axpy_cpu(l.nweights, 1, l.delta + (size_t)b * l.nweights, 1, l.weight_updates, 1);
}

void update_implicit_layer(layer l, int batch, float learning_rate, float momentum, float decay)
{
    decayed_momentum_step(l.nweights, scaled_step_rate(l, learning_rate, batch), momentum, decay, batch, l.weights,
                          l.weight_updates);
}

void list_implicit_parameters(const layer &l, parameter_array_list &out)
{
    // Weights are the layer's only trained array, registered with their host and device copies.
    add_trained_array(out, l.weights, l.weight_updates, l.weights_gpu, l.weight_updates_gpu, (size_t)l.nweights);
}

void load_implicit_weights(layer l, FILE *fp)
{
    read_weights_array(l.weights, l.nweights, fp, "l.weights", l.index);
}

void save_implicit_weights(layer l, FILE *fp) { write_weights_array(l.weights, l.nweights, fp); }

