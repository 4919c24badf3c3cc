// The GRU layer on the CPU. The candidate gate is a logistic, not a tanh. The backward pass
// recomputes the gates from the sub-layers' stored per-step sums.
#include "layers/recurrent/gru_layer.h"

#include "cpu/activation_functions.h"
#include "layers/connected_layer.h"
#include "layers/layer_params.h"
#include "layers/recurrent/rnn_layer.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <cstdlib>

namespace {

// Returns n zero-filled floats from xcalloc.
float *zeros(size_t n) { return (float *)xcalloc(n, sizeof(float)); }

} // namespace

layer parse_gru(list *options, size_params params)
{
    const int output = option_find_int(options, "output", 1);
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    // The train flag is read here and set on the finished layer, after make_gru_layer has built
    // the six sub-layers.
    layer l = make_gru_layer(params.batch, params.inputs, output, params.time_steps, batch_normalize);
    layer_under_construction guard(l);
    l.train = params.train;
    return l;
}

layer make_gru_layer(int batch, int inputs, int outputs, int steps, int batch_normalize)
{
    info_print(stderr, "GRU Layer: %d inputs, %d outputs\n", inputs, outputs);
    // The network batch counts every step of every sequence, so the layer runs batch / steps
    // sequences: a batch of 64 with 16 steps gives 4, and each step's slice is n = 4 · outputs
    // values.
    batch /= steps;
    layer l = make_recurrent_container(GRU, batch, inputs, outputs, steps, batch_normalize);
    layer_under_construction guard(l);

    // The subs array lists the layers in input/state pairs for the update, reset and candidate
    // gates; the pairs are summed into one gate, so each sub-layer is LINEAR and the gate applies
    // the logistic.
    layer **subs[] = {&l.input_z_layer, &l.state_z_layer, &l.input_r_layer,
                      &l.state_r_layer, &l.input_h_layer, &l.state_h_layer};
    for (int k = 0; k < 6; ++k) {
        info_print(stderr, "\t\t");
        *subs[k] = own_sublayer(
            make_connected_layer(batch, steps, k % 2 ? outputs : inputs, outputs, LINEAR, batch_normalize));
        l.bflops += (*subs[k])->bflops;
    }

    const size_t n = (size_t)batch * outputs;
    // Output and delta hold every step, since the backward pass reads step t − 1's output as the
    // previous state; the other buffers hold one step.
    l.output = zeros(n * steps);
    l.delta = zeros(n * steps);
    for (float **p : {&l.state, &l.prev_state, &l.forgot_state, &l.z_cpu, &l.r_cpu, &l.h_cpu, &l.temp_cpu,
                      &l.temp2_cpu, &l.temp3_cpu})
        *p = zeros(n);

    assign_kind_operations(l);
    return l;
}

void forward_gru_layer(layer l, network_state state)
{
    network_state s = state;
    const int n = l.outputs * l.batch;
    // The backward pass adds into the previous step's delta, so every step's delta is cleared
    // first, and prev_state keeps the state from before step 0.
    if (state.train) {
        for (layer *sub : {l.input_z_layer, l.state_z_layer, l.input_r_layer, l.state_r_layer, l.input_h_layer,
                           l.state_h_layer})
            fill_cpu(n * l.steps, 0, sub->delta, 1);
        fill_cpu(n * l.steps, 0, l.delta, 1);
        copy_cpu(n, l.state, l.prev_state);
    }
    for (int t = 0; t < l.steps; ++t) {
        float *x = state.input + (size_t)t * l.inputs * l.batch;
        forward_sublayer_at_step(l.state_z_layer, t, l.state, s);
        forward_sublayer_at_step(l.state_r_layer, t, l.state, s);
        forward_sublayer_at_step(l.input_z_layer, t, x, s);
        forward_sublayer_at_step(l.input_r_layer, t, x, s);
        forward_sublayer_at_step(l.input_h_layer, t, x, s);

        gate_at_step(l.input_z_layer, l.state_z_layer, t, n, LOGISTIC, l.z_cpu);
        gate_at_step(l.input_r_layer, l.state_r_layer, t, n, LOGISTIC, l.r_cpu);

        // The candidate's state layer sees r ⊙ state, the reset-scaled state.
        copy_cpu(n, l.state, l.forgot_state);
        mul_cpu(n, l.r_cpu, l.forgot_state);
        forward_sublayer_at_step(l.state_h_layer, t, l.forgot_state, s);
        gate_at_step(l.input_h_layer, l.state_h_layer, t, n, LOGISTIC, l.h_cpu);

        float *out = l.output + (size_t)t * n;
        // out = z · state + (1 − z) · h, the form the backward formulas differentiate. With z =
        // 0.25, state = 1 and h = 0.5, out is 0.625.
        weighted_sum_cpu(l.state, l.h_cpu, l.z_cpu, n, out);
        // The new state feeds the next step and stays after the last step, so the next call starts
        // from it.
        copy_cpu(n, out, l.state);
    }
}

void backward_gru_layer(layer l, network_state state)
{
    network_state s = state;
    const int n = l.outputs * l.batch;
    float *dforgot = l.temp3_cpu;
    for (int t = l.steps - 1; t >= 0; --t) {
        float *prev = t > 0 ? l.output + (size_t)(t - 1) * n : l.prev_state;
        float *dprev = t > 0 ? l.delta + (size_t)(t - 1) * n : nullptr;
        const float *dout = l.delta + (size_t)t * n;
        float *x = state.input + (size_t)t * l.inputs * l.batch;
        float *dx = state.delta ? state.delta + (size_t)t * l.inputs * l.batch : nullptr;

        // z_cpu, r_cpu and h_cpu hold only the last forward step, so each step's gates are
        // recomputed from the stored sums.
        gate_at_step(l.input_z_layer, l.state_z_layer, t, n, LOGISTIC, l.z_cpu);
        gate_at_step(l.input_r_layer, l.state_r_layer, t, n, LOGISTIC, l.r_cpu);
        gate_at_step(l.input_h_layer, l.state_h_layer, t, n, LOGISTIC, l.h_cpu);
        copy_cpu(n, prev, l.forgot_state);
        mul_cpu(n, l.r_cpu, l.forgot_state);

        // Candidate: dh = dout · (1 − z) · σ'(h).
        for (int k = 0; k < n; ++k) l.temp_cpu[k] = dout[k] * (1 - l.z_cpu[k]);
        gradient_array(l.h_cpu, n, LOGISTIC, l.temp_cpu);
        // Both layers of a pair get the same gradient, because their sum feeds one activation.
        copy_cpu(n, l.temp_cpu, sublayer_at_step(l.input_h_layer, t).delta);
        copy_cpu(n, l.temp_cpu, sublayer_at_step(l.state_h_layer, t).delta);
        // dforgot gathers the gradient of r ⊙ prev from state_h_layer. The candidate goes first
        // because the reset gradient needs dforgot.
        fill_cpu(n, 0, dforgot, 1);
        backward_sublayer_at_step(l.state_h_layer, t, l.forgot_state, dforgot, s);
        backward_sublayer_at_step(l.input_h_layer, t, x, dx, s);

        // Update gate: dz = dout · (prev − h) · σ'(z).
        for (int k = 0; k < n; ++k) l.temp_cpu[k] = dout[k] * (prev[k] - l.h_cpu[k]);
        gradient_array(l.z_cpu, n, LOGISTIC, l.temp_cpu);
        // Reset gate: dr = dforgot · prev · σ'(r).
        for (int k = 0; k < n; ++k) l.temp2_cpu[k] = dforgot[k] * prev[k];
        gradient_array(l.r_cpu, n, LOGISTIC, l.temp2_cpu);

        // The direct paths to the previous state, before its sub-layers add theirs.
        if (dprev)
            for (int k = 0; k < n; ++k) dprev[k] += dout[k] * l.z_cpu[k] + dforgot[k] * l.r_cpu[k];

        copy_cpu(n, l.temp_cpu, sublayer_at_step(l.input_z_layer, t).delta);
        copy_cpu(n, l.temp_cpu, sublayer_at_step(l.state_z_layer, t).delta);
        copy_cpu(n, l.temp2_cpu, sublayer_at_step(l.input_r_layer, t).delta);
        copy_cpu(n, l.temp2_cpu, sublayer_at_step(l.state_r_layer, t).delta);
        backward_sublayer_at_step(l.state_z_layer, t, prev, dprev, s);
        backward_sublayer_at_step(l.state_r_layer, t, prev, dprev, s);
        backward_sublayer_at_step(l.input_z_layer, t, x, dx, s);
        backward_sublayer_at_step(l.input_r_layer, t, x, dx, s);
    }
}

void update_gru_layer(layer l, int batch, float learning_rate, float momentum, float decay)
{
    // Each sub-layer applies its own stored weight gradients.
    for (layer *sub : {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer, l.state_r_layer,
                       l.state_h_layer})
        sub->update(*sub, batch, learning_rate, momentum, decay);
}

void list_gru_parameters(const layer &l, parameter_array_list &out)
{
    for (const layer *sub : {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer, l.state_r_layer,
                             l.state_h_layer})
        list_connected_parameters(*sub, out);
}

void free_gru_arrays(layer *l)
{
    // Pointers are nulled after release; output and delta are not released in this function.
    for (layer **sub : {&l->input_z_layer, &l->state_z_layer, &l->input_r_layer, &l->state_r_layer,
                        &l->input_h_layer, &l->state_h_layer}) {
        free_sublayer(*sub);
        *sub = nullptr;
    }
    for (float **p : {&l->state, &l->prev_state, &l->forgot_state, &l->z_cpu, &l->r_cpu, &l->h_cpu, &l->temp_cpu,
                      &l->temp2_cpu, &l->temp3_cpu}) {
        free(*p);
        *p = nullptr;
    }
}
