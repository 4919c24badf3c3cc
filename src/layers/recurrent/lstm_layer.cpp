// The LSTM layer on the CPU. The gate sub-layers keep every step's pre-activation sums and the
// layer keeps every step's cell, so the backward pass recomputes the gates instead of storing them.
#include "layers/recurrent/lstm_layer.h"

#include "cpu/activation_functions.h"
#include "layers/connected_layer.h"
#include "layers/layer_params.h"
#include "layers/recurrent/rnn_layer.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <cstdlib>

namespace {

// Builds an LSTM from eight connected sub-layers run through the step helpers of the simple
// recurrent layer, and does the gate, cell and hidden-state arithmetic itself on single-step
// buffers of batch · outputs values. Forward feeds the four state sub-layers the running hidden
// state h_cpu and the four input sub-layers each step's input, turns their summed outputs into
// gates, updates c_cpu and h_cpu in place and copies each step's cell and hidden state into
// per-step slots. Backward walks the steps in reverse, reads those slots (and prev_cell,
// prev_state for step 0) and carries the cell gradient between steps in dc_cpu.
float *zeros(size_t n) { return (float *)xcalloc(n, sizeof(float)); }

} // namespace

layer parse_lstm(list *options, size_params params)
{
    const int output = option_find_int(options, "output", 1);
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    layer l = make_lstm_layer(params.batch, params.inputs, output, params.time_steps, batch_normalize);
    layer_under_construction guard(l);
    l.train = params.train;
    return l;
}

layer make_lstm_layer(int batch, int inputs, int outputs, int steps, int batch_normalize)
{
    info_print(stderr, "LSTM Layer: %d inputs, %d outputs\n", inputs, outputs);
    // Sub-layers and buffers are sized per sequence: a network batch of 32 with 8 steps gives 4
    // sequences, so each step holds 4 · outputs values; integer division drops any remainder.
    batch /= steps;
    layer l = make_recurrent_container(LSTM, batch, inputs, outputs, steps, batch_normalize);
    layer_under_construction guard(l);

    layer **subs[] = {&l.uf, &l.ui, &l.ug, &l.uo, &l.wf, &l.wi, &l.wg, &l.wo};
    // The first four (uf, ui, ug, uo) read the step's input; the other four read the previous
    // hidden state, which has outputs values.
    for (int k = 0; k < 8; ++k) {
        info_print(stderr, "\t\t");
        *subs[k] = own_sublayer(make_connected_layer(batch, steps, k < 4 ? inputs : outputs, outputs, LINEAR,
                                                     batch_normalize));
        l.bflops += (*subs[k])->bflops;
    }

    const size_t n = (size_t)batch * outputs;
    // Only output, delta and cell_cpu hold every step (n · steps); the other buffers hold one
    // step.
    l.output = zeros(n * steps);
    l.delta = zeros(n * steps);
    l.cell_cpu = zeros(n * steps);
    for (float **p : {&l.c_cpu, &l.h_cpu, &l.prev_cell, &l.prev_state, &l.f_cpu, &l.i_cpu, &l.g_cpu, &l.o_cpu,
                      &l.temp_cpu, &l.temp2_cpu, &l.dc_cpu, &l.dh_cpu})
        *p = zeros(n);

    assign_kind_operations(l);
    return l;
}

void forward_lstm_layer(layer l, network_state state)
{
    network_state s = state;
    const int n = l.outputs * l.batch;
    layer *const subs[] = {l.uf, l.ui, l.ug, l.uo, l.wf, l.wi, l.wg, l.wo};
    if (state.train) {
        for (layer *sub : subs) fill_cpu(n * l.steps, 0, sub->delta, 1);
        // The state sub-layers add their input gradient into l.delta at the previous step during
        // the backward pass, so it has to start from zero here.
        fill_cpu(n * l.steps, 0, l.delta, 1);
        // Snapshot of the state carried from the previous pass, taken before step 0 overwrites
        // c_cpu and h_cpu; the backward pass uses it as the state before step 0.
        copy_cpu(n, l.c_cpu, l.prev_cell);
        copy_cpu(n, l.h_cpu, l.prev_state);
    }
    for (int t = 0; t < l.steps; ++t) {
        float *x = state.input + (size_t)t * l.inputs * l.batch;
        // h_cpu still holds the previous step's hidden state here, since it is updated only
        // further down in this iteration.
        for (layer *w : {l.wf, l.wi, l.wg, l.wo}) forward_sublayer_at_step(w, t, l.h_cpu, s);
        for (layer *u : {l.uf, l.ui, l.ug, l.uo}) forward_sublayer_at_step(u, t, x, s);

        gate_at_step(l.wf, l.uf, t, n, LOGISTIC, l.f_cpu);
        gate_at_step(l.wi, l.ui, t, n, LOGISTIC, l.i_cpu);
        gate_at_step(l.wg, l.ug, t, n, TANH, l.g_cpu);
        gate_at_step(l.wo, l.uo, t, n, LOGISTIC, l.o_cpu);

        // c = f · c + i · g, computed in place on the running cell.
        mul_cpu(n, l.f_cpu, l.c_cpu);
        copy_cpu(n, l.i_cpu, l.temp_cpu);
        mul_cpu(n, l.g_cpu, l.temp_cpu);
        axpy_cpu(n, 1, l.temp_cpu, 1, l.c_cpu, 1);

        // h = o · tanh(c).
        copy_cpu(n, l.c_cpu, l.h_cpu);
        activate_array(l.h_cpu, n, TANH);
        mul_cpu(n, l.o_cpu, l.h_cpu);

        copy_cpu(n, l.c_cpu, l.cell_cpu + (size_t)t * n);
        copy_cpu(n, l.h_cpu, l.output + (size_t)t * n);
    }
}

void backward_lstm_layer(layer l, network_state state)
{
    network_state s = state;
    const int n = l.outputs * l.batch;
    fill_cpu(n, 0, l.dc_cpu, 1);
    // Reverse order so that dc_cpu already holds the cell gradient sent back from the later steps.
    for (int t = l.steps - 1; t >= 0; --t) {
        const float *c = l.cell_cpu + (size_t)t * n;
        float *c_prev = t > 0 ? l.cell_cpu + (size_t)(t - 1) * n : l.prev_cell;
        float *h_prev = t > 0 ? l.output + (size_t)(t - 1) * n : l.prev_state;
        // At step 0 no gradient is passed to the hidden state from before the pass.
        float *dh_prev = t > 0 ? l.delta + (size_t)(t - 1) * n : nullptr;
        const float *dh = l.delta + (size_t)t * n;

        // The gates are rebuilt from the sub-layer outputs kept for step t, since f_cpu and the
        // others only hold the last step's values.
        gate_at_step(l.wf, l.uf, t, n, LOGISTIC, l.f_cpu);
        gate_at_step(l.wi, l.ui, t, n, LOGISTIC, l.i_cpu);
        gate_at_step(l.wg, l.ug, t, n, TANH, l.g_cpu);
        gate_at_step(l.wo, l.uo, t, n, LOGISTIC, l.o_cpu);

        // temp = tanh(c); dc += dh · o · tanh'(tanh(c))
        copy_cpu(n, c, l.temp_cpu);
        activate_array(l.temp_cpu, n, TANH);
        copy_cpu(n, dh, l.temp2_cpu);
        mul_cpu(n, l.o_cpu, l.temp2_cpu);
        // The derivative is taken from the activated value: temp_cpu holds tanh(c), not c.
        gradient_array(l.temp_cpu, n, TANH, l.temp2_cpu);
        axpy_cpu(n, 1, l.temp2_cpu, 1, l.dc_cpu, 1);

        // Gate deltas: do = dh · tanh(c) · σ'(o), df = dc · c_prev · σ'(f), di = dc · g · σ'(i),
        // dg = dc · i · tanh'(g); each goes to both sub-layers of its gate.
        struct gate_delta {
            layer *w, *u;
            const float *a, *b;  // the factors of the gate's delta before its own derivative
            // The gate's activated value, from which its derivative is computed.
            const float *gate;
            ACTIVATION act;
        } const gates[] = {
            {l.wo, l.uo, dh, l.temp_cpu, l.o_cpu, LOGISTIC},
            {l.wf, l.uf, l.dc_cpu, c_prev, l.f_cpu, LOGISTIC},
            {l.wi, l.ui, l.dc_cpu, l.g_cpu, l.i_cpu, LOGISTIC},
            {l.wg, l.ug, l.dc_cpu, l.i_cpu, l.g_cpu, TANH},
        };
        float *x = state.input + (size_t)t * l.inputs * l.batch;
        // Null when the layer before takes no gradient; the input sub-layers then skip their input
        // gradient.
        float *dx = state.delta ? state.delta + (size_t)t * l.inputs * l.batch : nullptr;
        for (const gate_delta &g : gates) {
            copy_cpu(n, g.a, l.temp2_cpu);
            mul_cpu(n, g.b, l.temp2_cpu);
            gradient_array(g.gate, n, g.act, l.temp2_cpu);
            // A gate is the sum of both sub-layers' outputs, so both receive the same delta.
            copy_cpu(n, l.temp2_cpu, sublayer_at_step(g.w, t).delta);
            copy_cpu(n, l.temp2_cpu, sublayer_at_step(g.u, t).delta);
            // The state sub-layer adds its input gradient into l.delta at step t − 1, so that
            // step's dh already holds the recurrent part when the loop reaches it.
            backward_sublayer_at_step(g.w, t, h_prev, dh_prev, s);
            backward_sublayer_at_step(g.u, t, x, dx, s);
        }
        // The cell gradient carried to the previous step.
        mul_cpu(n, l.f_cpu, l.dc_cpu);
    }
}

void update_lstm_layer(layer l, int batch, float learning_rate, float momentum, float decay)
{
    // Each of the eight sub-layers updates its own weights; the container has none.
    for (layer *sub : {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo})
        sub->update(*sub, batch, learning_rate, momentum, decay);
}

void list_lstm_parameters(const layer &l, parameter_array_list &out)
{
    for (const layer *sub : {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo}) list_connected_parameters(*sub, out);
}

void free_lstm_arrays(layer *l)
{
    for (layer **sub : {&l->uf, &l->ui, &l->ug, &l->uo, &l->wf, &l->wi, &l->wg, &l->wo}) {
        // Frees each heap-held sub-layer and clears the pointer so the record holds no dangling
        // references.
        free_sublayer(*sub);
        *sub = nullptr;
    }
    for (float **p : {&l->c_cpu, &l->h_cpu, &l->prev_cell, &l->prev_state, &l->f_cpu, &l->i_cpu, &l->g_cpu, &l->o_cpu,
                      &l->temp_cpu, &l->temp2_cpu, &l->dc_cpu, &l->dh_cpu, &l->cell_cpu}) {
        free(*p);
        *p = nullptr;
    }
}
