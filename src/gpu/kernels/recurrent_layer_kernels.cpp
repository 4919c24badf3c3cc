// Device passes of the recurrent kinds and of the history layer. The containers step their connected
// or convolutional sub-layers through the sub-layers' own device passes, shifting their buffers
// between time steps on the device; the gates and states are combined with catalogue kernels in the
// order of the CPU passes, so that both give the same values. Compiled in every build; the passes
// exist only in the GPU build.
#include "layers/recurrent/conv_lstm_layer.h"
#include "layers/recurrent/crnn_layer.h"
#include "layers/recurrent/gru_layer.h"
#include "layers/recurrent/history_layer.h"
#include "layers/recurrent/lstm_layer.h"
#include "layers/recurrent/rnn_layer.h"
#include "layers/convolutional_layer.h"

#ifdef QUILLON_GPU
#include "core/device.h"
#include "core/layer.h"
#include "gpu/kernels/activation_kernels.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "gpu/quillon_cuda.h"

#include <algorithm>
#include <initializer_list>

void refresh_crnn_half_weights(layer &l)
{
    for (layer *sub : {l.input_layer, l.self_layer, l.output_layer})
        if (sub) refresh_convolutional_half_weights(*sub);
}

void refresh_conv_lstm_half_weights(layer &l)
{
    for (layer *sub : {l.uf, l.ui, l.ug, l.uo, l.wf, l.wi, l.wg, l.wo})
        if (sub) refresh_convolutional_half_weights(*sub);
    if (l.peephole)
        for (layer *sub : {l.vf, l.vi, l.vo})
            if (sub) refresh_convolutional_half_weights(*sub);
}

namespace {

// The slots of a container's device arrays (layer_cudnn::kind_arrays_gpu); each kind uses some.
enum step_array {
    STATE,       // RNN, CRNN: every step's state after the first slot; GRU: the state
    PREV_STATE,  // the hidden state before the pass (history: the outputs of the last pass)
    FORGOT,      // GRU: state · r
    GATE_Z, GATE_R, GATE_H,  // GRU gates
    CELL_NOW, HIDDEN_NOW,    // LSTM kinds: the cell and hidden state carried between steps and passes
    PREV_CELL,               // LSTM kinds: the cell before the pass
    GATE_F, GATE_I, GATE_G, GATE_O,
    TEMP, TEMP2, TEMP3,
    CELL_DELTA,              // LSTM kinds: the cell gradient carried back through the steps
    CELLS,                   // LSTM kinds: every step's cell
    STORED_CELL, STORED_HIDDEN,  // conv-LSTM: the state kept around a validation pass
    SCRATCH,                 // convolutional kinds: an input gradient before it is added
    STEP_ARRAY_COUNT
};
static_assert(STEP_ARRAY_COUNT <= (int)(sizeof(layer_cudnn::kind_arrays_gpu) / sizeof(float *)),
              "the device state holds every slot");

float *&slot(const layer &l, step_array a) { return l.cudnn->kind_arrays_gpu[a]; }

// A device array of n values: a copy of the host array when there is one, else zeros.
float *device_copy(const float *host, size_t n)
{
    if (host) return cuda_make_array((float *)host, n);
    float *p = cuda_make_array(nullptr, n);
    fill_ongpu((int)n, 0, p, 1);
    return p;
}

struct array_wanted {
    step_array slot;
    const float *host;
    size_t n;
};

// (Re)makes the listed device arrays of the container.
void make_step_arrays(layer &l, std::initializer_list<array_wanted> arrays)
{
    layer_cudnn &d = cudnn_state(l);
    for (const array_wanted &a : arrays) {
        if (d.kind_arrays_gpu[a.slot]) cuda_free(d.kind_arrays_gpu[a.slot]);
        d.kind_arrays_gpu[a.slot] = device_copy(a.host, a.n);
    }
}

// The container's own output and delta hold every step.
void make_own_activations(layer &l)
{
    const size_t all = (size_t)l.outputs * l.batch * l.steps;
    for (float **twin : {&l.output_gpu, &l.delta_gpu})
        if (*twin) {
            cuda_free(*twin);
            *twin = nullptr;
        }
    l.output_gpu = device_copy(l.output, all);
    if (l.delta) l.delta_gpu = device_copy(l.delta, all);
}

// The container's sub-layers, and its workspace as the largest of theirs on the device.
void make_sublayer_twins(layer &l, std::initializer_list<layer *> subs)
{
    for (layer *sub : subs)
        if (sub) {
            make_step_twins(*sub);
            l.workspace_size = std::max(l.workspace_size, sub->workspace_size);
        }
}

// ---------------------------------------------------------------- one sub-layer at one step

layer device_step(const layer *s, int t)
{
    layer v = *s;
    const size_t offset = (size_t)t * s->outputs * s->batch;
    for (float **p : {&v.output_gpu, &v.delta_gpu, &v.x_gpu, &v.x_norm_gpu, &v.activation_input_gpu})
        if (*p) *p += offset;
    return v;
}

float *step_output(const layer *s, int t) { return device_step(s, t).output_gpu; }
float *step_delta(const layer *s, int t) { return device_step(s, t).delta_gpu; }

void forward_step(const layer *s, int t, float *input, network_state state)
{
    layer v = device_step(s, t);
    state.input = input;
    v.forward_gpu(v, state);
}

void backward_step(const layer *s, int t, float *input, float *delta, network_state state)
{
    layer v = device_step(s, t);
    state.input = input;
    state.delta = delta;
    v.backward_gpu(v, state);
}

// Adds the sub-layer's input gradient to delta. The device convolution adds to its target in single
// precision and replaces it in half precision: with scratch it writes into zeros, which are added.
void backward_step_adding(const layer *s, int t, float *input, float *delta, float *scratch, network_state state)
{
    if (!scratch || !delta) {
        backward_step(s, t, input, delta, state);
        return;
    }
    const int n = s->inputs * s->batch;
    fill_ongpu(n, 0, scratch, 1);
    backward_step(s, t, input, scratch, state);
    axpy_ongpu(n, 1, scratch, 1, delta, 1);
}

// gate = activation(a + b [+ c]) of the sub-layers' outputs at step t.
void gate_at_step(const layer *a, const layer *b, const layer *c, int t, int n, ACTIVATION activation, float *gate)
{
    copy_ongpu(n, step_output(a, t), 1, gate, 1);
    axpy_ongpu(n, 1, step_output(b, t), 1, gate, 1);
    if (c) axpy_ongpu(n, 1, step_output(c, t), 1, gate, 1);
    activate_array_ongpu(gate, n, activation);
}

void update_sublayers(std::initializer_list<layer *> subs, int batch, float learning_rate, float momentum,
                      float decay, float loss_scale)
{
    for (layer *sub : subs)
        if (sub) sub->update_gpu(*sub, batch, learning_rate, momentum, decay, loss_scale);
}

void transfer_sublayers(std::initializer_list<layer *> subs, bool push)
{
    for (layer *sub : subs)
        if (sub) {
            const layer_kind &kind = kind_of(sub->type);
            if (push && kind.push) kind.push(*sub);
            if (!push && kind.pull) kind.pull(*sub);
        }
}

// ---------------------------------------------------------------- the simple and convolutional recurrent layers

void make_rnn_state(layer &l)
{
    const size_t hidden = (size_t)l.self_layer->outputs * l.batch;
    make_step_arrays(l, {{STATE, l.state, hidden * (l.steps + 1)}});
    // A convolution replaces its input gradient: the scratch that adds it.
    if (l.type == CRNN)
        make_step_arrays(l, {{SCRATCH, nullptr, (size_t)l.batch * std::max(l.inputs, l.input_layer->outputs)}});
    // The output and delta are the output sub-layer's.
    for (float **twin : {&l.output_gpu, &l.delta_gpu})
        if (*twin) cuda_free(*twin);
    l.output_gpu = l.output_layer->output_gpu;
    l.delta_gpu = l.output_layer->delta_gpu;
}

} // namespace

void make_rnn_device(layer &l)
{
    make_sublayer_twins(l, {l.input_layer, l.self_layer, l.output_layer});
    make_rnn_state(l);
}

void resize_crnn_device(layer &l)
{
    // The sub-layers followed their resize themselves; the state and the aliases follow here.
    l.output_gpu = l.delta_gpu = nullptr;
    make_rnn_state(l);
}

void forward_rnn_layer_gpu(layer l, network_state state)
{
    network_state s = state;
    const int n = l.self_layer->outputs * l.batch;
    float *const states = slot(l, STATE);
    if (state.train) {
        for (layer *sub : {l.input_layer, l.self_layer, l.output_layer})
            fill_ongpu(sub->outputs * sub->batch * l.steps, 0, sub->delta_gpu, 1);
        fill_ongpu(n, 0, states, 1);
    }
    float *state_slot = states;
    for (int t = 0; t < l.steps; ++t) {
        forward_step(l.input_layer, t, state.input + (size_t)t * l.inputs * l.batch, s);
        forward_step(l.self_layer, t, state_slot, s);
        float *previous = state_slot;
        // Outside training the state stays in the first slot and carries over to the next pass.
        if (state.train) state_slot += n;
        if (l.shortcut) {
            if (state_slot != previous) copy_ongpu(n, previous, 1, state_slot, 1);
        } else {
            fill_ongpu(n, 0, state_slot, 1);
        }
        axpy_ongpu(n, 1, step_output(l.input_layer, t), 1, state_slot, 1);
        axpy_ongpu(n, 1, step_output(l.self_layer, t), 1, state_slot, 1);
        forward_step(l.output_layer, t, state_slot, s);
    }
}

void backward_rnn_layer_gpu(layer l, network_state state)
{
    network_state s = state;
    const int n = l.self_layer->outputs * l.batch;
    float *const states = slot(l, STATE);
    float *const scratch = l.type == CRNN ? slot(l, SCRATCH) : nullptr;
    for (int t = l.steps - 1; t >= 0; --t) {
        float *new_state = states + (size_t)(t + 1) * n;
        float *old_state = states + (size_t)t * n;
        // The self layer's delta at step t is the gradient of the state it produced, which already
        // holds what the next step's self layer sent back.
        float *state_delta = step_delta(l.self_layer, t);
        float *previous_delta = t > 0 ? step_delta(l.self_layer, t - 1) : nullptr;
        backward_step_adding(l.output_layer, t, new_state, state_delta, scratch, s);

        copy_ongpu(n, state_delta, 1, step_delta(l.input_layer, t), 1);
        if (l.shortcut && previous_delta) axpy_ongpu(n, 1, state_delta, 1, previous_delta, 1);
        backward_step_adding(l.self_layer, t, old_state, previous_delta, scratch, s);

        float *input = state.input + (size_t)t * l.inputs * l.batch;
        float *input_delta = state.delta ? state.delta + (size_t)t * l.inputs * l.batch : nullptr;
        backward_step_adding(l.input_layer, t, input, input_delta, scratch, s);
    }
}

void update_rnn_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale)
{
    update_sublayers({l.input_layer, l.self_layer, l.output_layer}, batch, learning_rate, momentum, decay,
                     loss_scale);
}

void push_rnn_layer(layer l) { transfer_sublayers({l.input_layer, l.self_layer, l.output_layer}, true); }
void pull_rnn_layer(layer l) { transfer_sublayers({l.input_layer, l.self_layer, l.output_layer}, false); }

void randomise_crnn_state_gpu(const layer &l)
{
    randomise_crnn_state(l);
    const layer *self = l.self_layer;
    if (self && self->output && self->output_gpu) cuda_push_array(self->output_gpu, self->output, (size_t)self->batch * self->outputs);
}

// ---------------------------------------------------------------- the gated recurrent unit

void make_gru_device(layer &l)
{
    make_sublayer_twins(l, {l.input_z_layer, l.state_z_layer, l.input_r_layer, l.state_r_layer, l.input_h_layer,
                            l.state_h_layer});
    make_own_activations(l);
    const size_t n = (size_t)l.outputs * l.batch;
    make_step_arrays(l, {{STATE, l.state, n},
                         {PREV_STATE, l.prev_state, n},
                         {FORGOT, l.forgot_state, n},
                         {GATE_Z, l.z_cpu, n},
                         {GATE_R, l.r_cpu, n},
                         {GATE_H, l.h_cpu, n},
                         {TEMP, l.temp_cpu, n},
                         {TEMP2, l.temp2_cpu, n},
                         {TEMP3, l.temp3_cpu, n}});
}

void forward_gru_layer_gpu(layer l, network_state state)
{
    network_state s = state;
    const int n = l.outputs * l.batch;
    float *const st = slot(l, STATE), *const z = slot(l, GATE_Z), *const r = slot(l, GATE_R),
                 *const h = slot(l, GATE_H), *const forgot = slot(l, FORGOT);
    if (state.train) {
        for (layer *sub : {l.input_z_layer, l.state_z_layer, l.input_r_layer, l.state_r_layer, l.input_h_layer,
                           l.state_h_layer})
            fill_ongpu(n * l.steps, 0, sub->delta_gpu, 1);
        fill_ongpu(n * l.steps, 0, l.delta_gpu, 1);
        copy_ongpu(n, st, 1, slot(l, PREV_STATE), 1);
    }
    for (int t = 0; t < l.steps; ++t) {
        float *x = state.input + (size_t)t * l.inputs * l.batch;
        forward_step(l.state_z_layer, t, st, s);
        forward_step(l.state_r_layer, t, st, s);
        forward_step(l.input_z_layer, t, x, s);
        forward_step(l.input_r_layer, t, x, s);
        forward_step(l.input_h_layer, t, x, s);

        gate_at_step(l.input_z_layer, l.state_z_layer, nullptr, t, n, LOGISTIC, z);
        gate_at_step(l.input_r_layer, l.state_r_layer, nullptr, t, n, LOGISTIC, r);

        copy_ongpu(n, st, 1, forgot, 1);
        mul_ongpu(n, r, 1, forgot, 1);
        forward_step(l.state_h_layer, t, forgot, s);
        gate_at_step(l.input_h_layer, l.state_h_layer, nullptr, t, n, LOGISTIC, h);

        float *out = l.output_gpu + (size_t)t * n;
        weighted_sum_gpu(st, h, z, n, out);
        copy_ongpu(n, out, 1, st, 1);
    }
}

void backward_gru_layer_gpu(layer l, network_state state)
{
    network_state s = state;
    const int n = l.outputs * l.batch;
    float *const z = slot(l, GATE_Z), *const r = slot(l, GATE_R), *const h = slot(l, GATE_H),
                 *const forgot = slot(l, FORGOT), *const temp = slot(l, TEMP), *const temp2 = slot(l, TEMP2),
                 *const dforgot = slot(l, TEMP3);
    for (int t = l.steps - 1; t >= 0; --t) {
        float *prev = t > 0 ? l.output_gpu + (size_t)(t - 1) * n : slot(l, PREV_STATE);
        float *dprev = t > 0 ? l.delta_gpu + (size_t)(t - 1) * n : nullptr;
        float *dout = l.delta_gpu + (size_t)t * n;
        float *x = state.input + (size_t)t * l.inputs * l.batch;
        float *dx = state.delta ? state.delta + (size_t)t * l.inputs * l.batch : nullptr;

        gate_at_step(l.input_z_layer, l.state_z_layer, nullptr, t, n, LOGISTIC, z);
        gate_at_step(l.input_r_layer, l.state_r_layer, nullptr, t, n, LOGISTIC, r);
        gate_at_step(l.input_h_layer, l.state_h_layer, nullptr, t, n, LOGISTIC, h);
        copy_ongpu(n, prev, 1, forgot, 1);
        mul_ongpu(n, r, 1, forgot, 1);

        // Candidate: dh = dout · (1 − z) · σ'(h).
        copy_ongpu(n, z, 1, temp, 1);
        scal_add_ongpu(n, -1, 1, temp, 1);
        mul_ongpu(n, dout, 1, temp, 1);
        gradient_array_ongpu(h, n, LOGISTIC, temp);
        copy_ongpu(n, temp, 1, step_delta(l.input_h_layer, t), 1);
        copy_ongpu(n, temp, 1, step_delta(l.state_h_layer, t), 1);
        fill_ongpu(n, 0, dforgot, 1);
        backward_step(l.state_h_layer, t, forgot, dforgot, s);
        backward_step(l.input_h_layer, t, x, dx, s);

        // Update gate: dz = dout · (prev − h) · σ'(z).
        copy_ongpu(n, prev, 1, temp, 1);
        axpy_ongpu(n, -1, h, 1, temp, 1);
        mul_ongpu(n, dout, 1, temp, 1);
        gradient_array_ongpu(z, n, LOGISTIC, temp);
        // Reset gate: dr = dforgot · prev · σ'(r).
        copy_ongpu(n, dforgot, 1, temp2, 1);
        mul_ongpu(n, prev, 1, temp2, 1);
        gradient_array_ongpu(r, n, LOGISTIC, temp2);

        // The direct paths to the previous state, before its sub-layers add theirs.
        if (dprev) {
            mult_add_into_gpu(n, dout, z, dprev);
            mult_add_into_gpu(n, dforgot, r, dprev);
        }

        copy_ongpu(n, temp, 1, step_delta(l.input_z_layer, t), 1);
        copy_ongpu(n, temp, 1, step_delta(l.state_z_layer, t), 1);
        copy_ongpu(n, temp2, 1, step_delta(l.input_r_layer, t), 1);
        copy_ongpu(n, temp2, 1, step_delta(l.state_r_layer, t), 1);
        backward_step(l.state_z_layer, t, prev, dprev, s);
        backward_step(l.state_r_layer, t, prev, dprev, s);
        backward_step(l.input_z_layer, t, x, dx, s);
        backward_step(l.input_r_layer, t, x, dx, s);
    }
}

void update_gru_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale)
{
    update_sublayers({l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer, l.state_r_layer,
                      l.state_h_layer},
                     batch, learning_rate, momentum, decay, loss_scale);
}

void push_gru_layer(layer l)
{
    transfer_sublayers({l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer, l.state_r_layer,
                        l.state_h_layer},
                       true);
}

void pull_gru_layer(layer l)
{
    transfer_sublayers({l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer, l.state_r_layer,
                        l.state_h_layer},
                       false);
}

// ---------------------------------------------------------------- the LSTM kinds

namespace {

void make_lstm_state(layer &l)
{
    const size_t n = (size_t)l.outputs * l.batch;
    make_own_activations(l);
    make_step_arrays(l, {{CELL_NOW, l.c_cpu, n},
                         {HIDDEN_NOW, l.h_cpu, n},
                         {PREV_CELL, l.prev_cell, n},
                         {PREV_STATE, l.prev_state, n},
                         {GATE_F, l.f_cpu, n},
                         {GATE_I, l.i_cpu, n},
                         {GATE_G, l.g_cpu, n},
                         {GATE_O, l.o_cpu, n},
                         {TEMP, l.temp_cpu, n},
                         {TEMP2, l.temp2_cpu, n},
                         {TEMP3, l.temp3_cpu, n},
                         {CELL_DELTA, l.dc_cpu, n},
                         {CELLS, l.cell_cpu, n * l.steps}});
    if (l.type == CONV_LSTM)
        make_step_arrays(l, {{STORED_CELL, l.stored_c_cpu, n},
                             {STORED_HIDDEN, l.stored_h_cpu, n},
                             {SCRATCH, nullptr, (size_t)l.batch * std::max(l.inputs, l.outputs)}});
}

// The LSTM step shared by both kinds: the gates from the sub-layers' sums, the new cell and hidden
// state. The peephole sub-layers (v) are null for the plain LSTM.
struct lstm_parts {
    layer *wf, *wi, *wg, *wo, *uf, *ui, *ug, *uo, *vf, *vi, *vo;
};

lstm_parts parts_of(const layer &l) { return {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo, l.vf, l.vi, l.vo}; }

void forward_lstm_steps(layer l, network_state state, ACTIVATION act, bool conv)
{
    network_state s = state;
    const lstm_parts p = parts_of(l);
    const int n = l.outputs * l.batch;
    float *const c = slot(l, CELL_NOW), *const h = slot(l, HIDDEN_NOW), *const f = slot(l, GATE_F),
                 *const i = slot(l, GATE_I), *const g = slot(l, GATE_G), *const o = slot(l, GATE_O),
                 *const temp = slot(l, TEMP);
    if (state.train) {
        for (layer *sub : {p.uf, p.ui, p.ug, p.uo, p.wf, p.wi, p.wg, p.wo, p.vf, p.vi, p.vo})
            if (sub) fill_ongpu(n * l.steps, 0, sub->delta_gpu, 1);
        if (l.delta_gpu) fill_ongpu(n * l.steps, 0, l.delta_gpu, 1);
        copy_ongpu(n, c, 1, slot(l, PREV_CELL), 1);
        copy_ongpu(n, h, 1, slot(l, PREV_STATE), 1);
    }
    for (int t = 0; t < l.steps; ++t) {
        float *x = state.input + (size_t)t * l.inputs * l.batch;
        for (layer *w : {p.wf, p.wi, p.wg, p.wo}) forward_step(w, t, h, s);
        for (layer *u : {p.uf, p.ui, p.ug, p.uo}) forward_step(u, t, x, s);
        if (p.vf) {
            forward_step(p.vf, t, c, s);
            forward_step(p.vi, t, c, s);
        }
        gate_at_step(p.wf, p.uf, p.vf, t, n, LOGISTIC, f);
        gate_at_step(p.wi, p.ui, p.vi, t, n, LOGISTIC, i);
        gate_at_step(p.wg, p.ug, nullptr, t, n, act, g);

        mul_ongpu(n, f, 1, c, 1);
        copy_ongpu(n, i, 1, temp, 1);
        mul_ongpu(n, g, 1, temp, 1);
        axpy_ongpu(n, 1, temp, 1, c, 1);

        if (p.vo) forward_step(p.vo, t, c, s);
        gate_at_step(p.wo, p.uo, p.vo, t, n, LOGISTIC, o);

        copy_ongpu(n, c, 1, h, 1);
        activate_array_ongpu(h, n, act);
        mul_ongpu(n, o, 1, h, 1);

        if (conv) {
            if (l.state_constrain)
                constrain_min_max_ongpu(n, (float)-l.state_constrain, (float)l.state_constrain, c, 1);
            // A diverged value is replaced by a small one so that the next steps stay finite.
            replace_non_finite_gpu(c, n);
            replace_non_finite_gpu(h, n);
        }
        copy_ongpu(n, c, 1, slot(l, CELLS) + (size_t)t * n, 1);
        copy_ongpu(n, h, 1, l.output_gpu + (size_t)t * n, 1);
    }
}

// Step t of the backward pass through an LSTM kind: its arrays.
struct lstm_backward_step {
    float *c, *c_prev, *h_prev, *dh_prev, *dh, *x, *dx;
};

// Step t's arrays; the gates recomputed from the sub-layers' sums; the cell gradient gains
// dh · o · act'(act(c)), leaving act(c) in TEMP for the output gate.
lstm_backward_step begin_lstm_backward_step(const layer &l, const network_state &state, int t, ACTIVATION act)
{
    const int n = l.outputs * l.batch;
    float *const cells = slot(l, CELLS), *const o = slot(l, GATE_O), *const temp = slot(l, TEMP),
                 *const temp2 = slot(l, TEMP2);
    lstm_backward_step b;
    b.c = cells + (size_t)t * n;
    b.c_prev = t > 0 ? cells + (size_t)(t - 1) * n : slot(l, PREV_CELL);
    b.h_prev = t > 0 ? l.output_gpu + (size_t)(t - 1) * n : slot(l, PREV_STATE);
    b.dh_prev = t > 0 ? l.delta_gpu + (size_t)(t - 1) * n : nullptr;
    b.dh = l.delta_gpu + (size_t)t * n;
    b.x = state.input + (size_t)t * l.inputs * l.batch;
    b.dx = state.delta ? state.delta + (size_t)t * l.inputs * l.batch : nullptr;

    gate_at_step(l.wf, l.uf, l.vf, t, n, LOGISTIC, slot(l, GATE_F));
    gate_at_step(l.wi, l.ui, l.vi, t, n, LOGISTIC, slot(l, GATE_I));
    gate_at_step(l.wg, l.ug, nullptr, t, n, act, slot(l, GATE_G));
    gate_at_step(l.wo, l.uo, l.vo, t, n, LOGISTIC, o);

    copy_ongpu(n, b.c, 1, temp, 1);
    activate_array_ongpu(temp, n, act);
    copy_ongpu(n, b.dh, 1, temp2, 1);
    mul_ongpu(n, o, 1, temp2, 1);
    gradient_array_ongpu(temp, n, act, temp2);
    axpy_ongpu(n, 1, temp2, 1, slot(l, CELL_DELTA), 1);
    return b;
}

} // namespace

void make_lstm_device(layer &l)
{
    make_sublayer_twins(l, {l.uf, l.ui, l.ug, l.uo, l.wf, l.wi, l.wg, l.wo, l.vf, l.vi, l.vo});
    make_lstm_state(l);
}

void forward_lstm_layer_gpu(layer l, network_state state) { forward_lstm_steps(l, state, TANH, false); }

void backward_lstm_layer_gpu(layer l, network_state state)
{
    network_state s = state;
    const int n = l.outputs * l.batch;
    float *const f = slot(l, GATE_F), *const i = slot(l, GATE_I), *const g = slot(l, GATE_G),
                 *const o = slot(l, GATE_O), *const temp = slot(l, TEMP), *const temp2 = slot(l, TEMP2),
                 *const dc = slot(l, CELL_DELTA);
    fill_ongpu(n, 0, dc, 1);
    for (int t = l.steps - 1; t >= 0; --t) {
        const lstm_backward_step b = begin_lstm_backward_step(l, state, t, TANH);
        // Gate deltas: do = dh · tanh(c) · σ'(o), df = dc · c_prev · σ'(f), di = dc · g · σ'(i),
        // dg = dc · i · tanh'(g); each goes to both sub-layers of its gate.
        struct gate_delta {
            layer *w, *u;
            float *a, *factor;  // the factors of the gate's delta before its own derivative
            float *gate;
            ACTIVATION act;
        } const gates[] = {
            {l.wo, l.uo, b.dh, temp, o, LOGISTIC},
            {l.wf, l.uf, dc, b.c_prev, f, LOGISTIC},
            {l.wi, l.ui, dc, g, i, LOGISTIC},
            {l.wg, l.ug, dc, i, g, TANH},
        };
        for (const gate_delta &gd : gates) {
            copy_ongpu(n, gd.a, 1, temp2, 1);
            mul_ongpu(n, gd.factor, 1, temp2, 1);
            gradient_array_ongpu(gd.gate, n, gd.act, temp2);
            copy_ongpu(n, temp2, 1, step_delta(gd.w, t), 1);
            copy_ongpu(n, temp2, 1, step_delta(gd.u, t), 1);
            backward_step(gd.w, t, b.h_prev, b.dh_prev, s);
            backward_step(gd.u, t, b.x, b.dx, s);
        }
        // The cell gradient carried to the previous step.
        mul_ongpu(n, f, 1, dc, 1);
    }
}

void update_lstm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale)
{
    update_sublayers({l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo}, batch, learning_rate, momentum, decay,
                     loss_scale);
}

void push_lstm_layer(layer l)
{
    transfer_sublayers({l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo, l.vf, l.vi, l.vo}, true);
}

void pull_lstm_layer(layer l)
{
    transfer_sublayers({l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo, l.vf, l.vi, l.vo}, false);
}

void resize_conv_lstm_device(layer &l) { make_lstm_state(l); }

void forward_conv_lstm_layer_gpu(layer l, network_state state)
{
    if (l.bottleneck) quillon_error("[conv_lstm] bottleneck=1 is not supported");
    forward_lstm_steps(l, state, l.lstm_activation, true);
}

void backward_conv_lstm_layer_gpu(layer l, network_state state)
{
    network_state s = state;
    const int n = l.outputs * l.batch;
    const ACTIVATION act = l.lstm_activation;
    float *const f = slot(l, GATE_F), *const i = slot(l, GATE_I), *const g = slot(l, GATE_G),
                 *const o = slot(l, GATE_O), *const temp = slot(l, TEMP), *const temp2 = slot(l, TEMP2),
                 *const dh_carried = slot(l, TEMP3), *const dc = slot(l, CELL_DELTA), *const scratch = slot(l, SCRATCH);
    fill_ongpu(n, 0, dc, 1);
    for (int t = l.steps - 1; t >= 0; --t) {
        const lstm_backward_step b = begin_lstm_backward_step(l, state, t, act);
        // The hidden-state gradient for the previous step is gathered here and scaled once.
        fill_ongpu(n, 0, dh_carried, 1);
        auto run_gate = [&](layer *w, layer *u, layer *v, float *a, float *factor, float *gate, ACTIVATION ga,
                            float *v_input, float *v_delta) {
            copy_ongpu(n, a, 1, temp2, 1);
            mul_ongpu(n, factor, 1, temp2, 1);
            gradient_array_ongpu(gate, n, ga, temp2);
            for (layer *sub : {w, u, v})
                if (sub) copy_ongpu(n, temp2, 1, step_delta(sub, t), 1);
            backward_step_adding(w, t, b.h_prev, b.dh_prev ? dh_carried : nullptr, scratch, s);
            backward_step_adding(u, t, b.x, b.dx, scratch, s);
            if (v) backward_step_adding(v, t, v_input, v_delta, scratch, s);
        };
        // The output gate's peephole reads the new cell: its gradient joins dc before dc is used.
        run_gate(l.wo, l.uo, l.vo, b.dh, temp, o, LOGISTIC, b.c, dc);
        float *dc_prev = temp;
        copy_ongpu(n, dc, 1, dc_prev, 1);
        mul_ongpu(n, f, 1, dc_prev, 1);
        run_gate(l.wf, l.uf, l.vf, dc, b.c_prev, f, LOGISTIC, b.c_prev, dc_prev);
        run_gate(l.wi, l.ui, l.vi, dc, g, i, LOGISTIC, b.c_prev, dc_prev);
        run_gate(l.wg, l.ug, nullptr, dc, i, g, act, nullptr, nullptr);

        copy_ongpu(n, dc_prev, 1, dc, 1);
        scal_ongpu(n, l.time_normalizer, dc, 1);
        if (b.dh_prev) axpy_ongpu(n, l.time_normalizer, dh_carried, 1, b.dh_prev, 1);
    }
}

void update_conv_lstm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale)
{
    update_sublayers({l.vf, l.vi, l.vo, l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo}, batch, learning_rate,
                     momentum, decay, loss_scale);
}

// The state steps act on the device copy when the layer runs there, and on the host copy always.
void reset_conv_lstm_state_gpu(const layer &l)
{
    reset_conv_lstm_state(l);
    if (!l.cudnn) return;
    for (step_array a : {HIDDEN_NOW, CELL_NOW}) fill_ongpu(l.batch * l.outputs, 0, slot(l, a), 1);
}

void save_conv_lstm_state_gpu(const layer &l)
{
    save_conv_lstm_state(l);
    if (!l.cudnn) return;
    copy_ongpu(l.batch * l.outputs, slot(l, HIDDEN_NOW), 1, slot(l, STORED_HIDDEN), 1);
    copy_ongpu(l.batch * l.outputs, slot(l, CELL_NOW), 1, slot(l, STORED_CELL), 1);
}

void restore_conv_lstm_state_gpu(const layer &l)
{
    restore_conv_lstm_state(l);
    if (!l.cudnn) return;
    copy_ongpu(l.batch * l.outputs, slot(l, STORED_HIDDEN), 1, slot(l, HIDDEN_NOW), 1);
    copy_ongpu(l.batch * l.outputs, slot(l, STORED_CELL), 1, slot(l, CELL_NOW), 1);
}

// ---------------------------------------------------------------- history

void make_history_device(layer &l)
{
    make_own_activations(l);
    make_step_arrays(l, {{PREV_STATE, l.prev_state, (size_t)l.batch * l.outputs}});
}

void forward_history_layer_gpu(layer l, network_state state)
{
    const int kept = (l.history_size - 1) * l.inputs;
    // The network clears one step's gradient before the pass; the later steps' would carry over.
    if (state.train && l.delta_gpu) fill_ongpu(l.outputs * l.batch * l.steps, 0, l.delta_gpu, 1);
    float *const prev_state = slot(l, PREV_STATE);
    for (int t = 0; t < l.steps; ++t) {
        for (int b = 0; b < l.batch; ++b) {
            const size_t image = (size_t)t * l.batch + b;
            float *out = l.output_gpu + image * l.outputs;
            copy_ongpu(l.inputs, state.input + image * l.inputs, 1, out, 1);
            if (l.steps == 1) continue;
            float *previous = t ? l.output_gpu + (image - l.batch) * l.outputs : prev_state + (size_t)b * l.outputs;
            copy_ongpu(kept, previous, 1, out + l.inputs, 1);
        }
    }
    if (l.steps > 1)
        copy_ongpu(l.batch * l.outputs, l.output_gpu + (size_t)(l.steps - 1) * l.batch * l.outputs, 1, prev_state, 1);
}

void backward_history_layer_gpu(layer l, network_state state)
{
    if (!state.delta) return;
    const int parts = l.steps == 1 ? 1 : l.history_size;
    for (int t = 0; t < l.steps; ++t)
        for (int b = 0; b < l.batch; ++b)
            for (int j = 0; j < parts && t + j < l.steps; ++j) {
                const size_t source = (size_t)t * l.batch + b, target = (size_t)(t + j) * l.batch + b;
                axpy_ongpu(l.inputs, 1, l.delta_gpu + target * l.outputs + (size_t)j * l.inputs, 1,
                           state.delta + source * l.inputs, 1);
            }
}
#endif
