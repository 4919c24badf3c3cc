// The simple recurrent layer on the CPU. During training every step's hidden state is kept (one
// slot per step after the initial one) so that the backward pass can run through time.
#include "layers/recurrent/rnn_layer.h"

#include "cpu/activation_functions.h"
#include "layers/connected_layer.h"
#include "layers/layer_params.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Builds the simple recurrent layer from three connected sub-layers and provides the step helpers
// the other recurrent containers share. Each sub-layer is built with batch and steps, so its
// buffers hold every step, and sublayer_at_step gives a by-value view shifted to step t on which
// the sub-layer's own forward or backward runs. forward_rnn_layer sums the input and self
// sub-layers' outputs into a state slot and feeds that slot to the output sub-layer, and
// backward_rnn_steps walks the steps in reverse, using the self sub-layer's per-step delta slots
// to pass each state's gradient back. The layer's output and delta alias the output sub-layer's
// buffers.
layer *own_sublayer(layer l)
{
    layer *p = (layer *)xcalloc(1, sizeof(layer));
    *p = l;
    return p;
}

layer sublayer_at_step(const layer *l, int t)
{
    layer v = *l;
    // Example: outputs 100, batch 4, t 2 shifts each buffer by 800 floats; null buffers (such as x
    // without batch normalisation) stay null, and weights are not moved, so every step shares
    // them.
    const size_t offset = (size_t)t * l->outputs * l->batch;
    for (float **p : {&v.output, &v.delta, &v.x, &v.x_norm, &v.activation_input})
        if (*p) *p += offset;
    return v;
}

void forward_sublayer_at_step(const layer *l, int t, float *input, network_state state)
{
    layer v = sublayer_at_step(l, t);
    // state is a copy, so replacing its input leaves the caller's state unchanged.
    state.input = input;
    v.forward(v, state);
}

void backward_sublayer_at_step(const layer *l, int t, float *input, float *delta, network_state state)
{
    layer v = sublayer_at_step(l, t);
    state.input = input;
    state.delta = delta;
    v.backward(v, state);
}

void backward_sublayer_adding(const layer *l, int t, float *input, float *delta, float *scratch,
                              network_state state)
{
    // Without scratch the sub-layer is trusted to add into delta itself; a null delta is passed on
    // so the sub-layer can skip its input gradient.
    if (!scratch || !delta) {
        backward_sublayer_at_step(l, t, input, delta, state);
        return;
    }
    backward_sublayer_at_step(l, t, input, scratch, state);
    // The scratch result is added to delta, so that gradients reaching the same buffer from
    // several sub-layers add up.
    axpy_cpu(l->inputs * l->batch, 1, scratch, 1, delta, 1);
}

size_t largest_workspace(layer *const *subs, int n)
{
    size_t w = 0;
    for (int i = 0; i < n; ++i)
        if (subs[i]) w = std::max(w, subs[i]->workspace_size);
    return w;
}

layer parse_rnn(list *options, size_params params)
{
    const int output = option_find_int(options, "output", 1);
    const int hidden = option_find_int(options, "hidden", 1);
    const ACTIVATION activation = activation_from_string(option_find_str(options, "activation", "logistic"));
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    const int logistic = option_find_int_quiet(options, "logistic", 0);
    layer l = make_rnn_layer(params.batch, params.inputs, hidden, output, params.time_steps, activation,
                             batch_normalize, logistic);
    layer_under_construction guard(l);
    // Read after construction, since make_rnn_layer does not take it.
    l.shortcut = option_find_int_quiet(options, "shortcut", 0);
    l.train = params.train;
    return l;
}

layer make_recurrent_container(LAYER_TYPE type, int batch, int inputs, int outputs, int steps, int batch_normalize)
{
    layer l = {};
    layer_under_construction guard(l);
    l.type = type;
    l.batch = batch;
    l.steps = steps;
    l.inputs = inputs;
    l.outputs = outputs;
    l.h = l.w = 1;
    l.c = inputs;
    l.out_h = l.out_w = 1;
    l.out_c = outputs;
    l.batch_normalize = batch_normalize;
    l.learning_rate_scale = 1;
    return l;
}

layer make_rnn_layer(int batch, int inputs, int hidden, int outputs, int steps, ACTIVATION activation,
                     int batch_normalize, int log)
{
    info_print(stderr, "RNN Layer: %d inputs, %d outputs\n", inputs, outputs);
    // Sub-layers and the state buffers are sized per sequence, e.g. network batch 32 with 8 steps
    // gives 4.
    batch /= steps;
    layer l = make_recurrent_container(RNN, batch, inputs, outputs, steps, batch_normalize);
    layer_under_construction guard(l);
    l.n = hidden;
    l.activation = activation;
    // steps + 1 slots: slot 0 is the state before step 0, slot t + 1 the state after step t.
    l.state = (float *)xcalloc((size_t)batch * hidden * (steps + 1), sizeof(float));

    // log 2 selects LOGGY and log 1 LOGISTIC for the self sub-layer only; any other value uses the
    // layer's activation.
    const ACTIVATION self_activation = log == 2 ? LOGGY : log == 1 ? LOGISTIC : activation;
    info_print(stderr, "\t\t");
    l.input_layer = own_sublayer(make_connected_layer(batch, steps, inputs, hidden, activation, batch_normalize));
    info_print(stderr, "\t\t");
    l.self_layer = own_sublayer(make_connected_layer(batch, steps, hidden, hidden, self_activation, batch_normalize));
    info_print(stderr, "\t\t");
    l.output_layer = own_sublayer(make_connected_layer(batch, steps, hidden, outputs, activation, batch_normalize));
    // Aliases, not copies: the output sub-layer's buffers already hold every step.
    l.output = l.output_layer->output;
    l.delta = l.output_layer->delta;

    assign_kind_operations(l);
    l.bflops = l.input_layer->bflops + l.self_layer->bflops + l.output_layer->bflops;
    return l;
}

void forward_rnn_layer(layer l, network_state state)
{
    network_state s = state;
    const int hidden = l.self_layer->outputs;
    const int n = hidden * l.batch;
    if (state.train) {
        for (layer *sub : {l.input_layer, l.self_layer, l.output_layer})
            fill_cpu(sub->outputs * sub->batch * l.steps, 0, sub->delta, 1);
        // Each training pass starts from a zero state; outside training slot 0 keeps the last
        // state of the previous pass.
        fill_cpu(n, 0, l.state, 1);
    }

    float *state_slot = l.state;
    for (int t = 0; t < l.steps; ++t) {
        forward_sublayer_at_step(l.input_layer, t, state.input + (size_t)t * l.inputs * l.batch, s);
        // The self sub-layer reads the state from before this step.
        forward_sublayer_at_step(l.self_layer, t, state_slot, s);
        float *previous = state_slot;
        // Outside training the state stays in the first slot and carries over to the next pass.
        if (state.train) state_slot += n;
        // With shortcut the new state starts from the previous one, otherwise from zero; outside
        // training both pointers are slot 0, so the copy is skipped and the sum is made in place.
        if (l.shortcut) {
            if (state_slot != previous) copy_cpu(n, previous, state_slot);
        } else {
            fill_cpu(n, 0, state_slot, 1);
        }
        // state = input output + self output (+ previous state with shortcut).
        axpy_cpu(n, 1, sublayer_at_step(l.input_layer, t).output, 1, state_slot, 1);
        axpy_cpu(n, 1, sublayer_at_step(l.self_layer, t).output, 1, state_slot, 1);
        forward_sublayer_at_step(l.output_layer, t, state_slot, s);
    }
}

void backward_rnn_layer(layer l, network_state state) { backward_rnn_steps(l, state, nullptr); }

void backward_rnn_steps(layer l, network_state state, float *scratch)
{
    network_state s = state;
    const int hidden = l.self_layer->outputs;
    const int n = hidden * l.batch;
    for (int t = l.steps - 1; t >= 0; --t) {
        // new_state is what step t produced; old_state is what its self sub-layer read.
        float *new_state = l.state + (size_t)(t + 1) * n;
        float *old_state = l.state + (size_t)t * n;
        // The self layer's delta at step t is the gradient of the state it produced.
        float *state_delta = sublayer_at_step(l.self_layer, t).delta;
        // The self sub-layer at t − 1 produced old_state, so its delta slot collects that state's
        // gradient; at step 0 there is none and the gradient to the initial state is dropped.
        float *previous_delta = t > 0 ? sublayer_at_step(l.self_layer, t - 1).delta : nullptr;
        // The state gradient already holds what the next step's self layer sent back.
        backward_sublayer_adding(l.output_layer, t, new_state, state_delta, scratch, s);

        // The state gradient reaches the input layer and, with shortcut, the previous state before
        // the self layer's backward pass scales it by its activation's derivative.
        copy_cpu(n, state_delta, sublayer_at_step(l.input_layer, t).delta);
        // The shortcut adds the previous state unchanged, so its gradient flows back without the
        // activation's derivative.
        if (l.shortcut && previous_delta) axpy_cpu(n, 1, state_delta, 1, previous_delta, 1);
        backward_sublayer_adding(l.self_layer, t, old_state, previous_delta, scratch, s);

        float *input = state.input + (size_t)t * l.inputs * l.batch;
        // Null when the layer before takes no gradient.
        float *input_delta = state.delta ? state.delta + (size_t)t * l.inputs * l.batch : nullptr;
        backward_sublayer_adding(l.input_layer, t, input, input_delta, scratch, s);
    }
}

void update_rnn_layer(layer l, int batch, float learning_rate, float momentum, float decay)
{
    for (layer *sub : {l.input_layer, l.self_layer, l.output_layer})
        sub->update(*sub, batch, learning_rate, momentum, decay);
}

void list_rnn_parameters(const layer &l, parameter_array_list &out)
{
    for (const layer *sub : {l.input_layer, l.self_layer, l.output_layer}) list_connected_parameters(*sub, out);
}

void free_rnn_arrays(layer *l)
{
    free_sublayer(l->input_layer);
    free_sublayer(l->self_layer);
    free_sublayer(l->output_layer);
    // free_sublayer releases the records, so the pointers are cleared to avoid freeing them twice.
    l->input_layer = l->self_layer = l->output_layer = nullptr;
    // The output and delta were the output layer's.
    l->output = l->delta = nullptr;
    // The device pointers are cleared for the same reason as the host ones above.
    l->output_gpu = l->delta_gpu = nullptr;
    free(l->state);
    l->state = nullptr;
}

void gate_at_step(const layer *a, const layer *b, int t, int n, ACTIVATION activation, float *gate)
{
    // gate = activation(a output + b output) at step t, both views shifted by the same offset.
    copy_cpu(n, sublayer_at_step(a, t).output, gate);
    axpy_cpu(n, 1, sublayer_at_step(b, t).output, 1, gate, 1);
    activate_array(gate, n, activation);
}
