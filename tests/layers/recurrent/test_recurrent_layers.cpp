/*
 * Checks the recurrent layers against references rebuilt in the test from each sub-layer's own
 * weights, biases and activation. Forward tests run a layer once over seqs sequences of steps
 * steps, then replay the recurrence one step at a time with apply, add and act, comparing each
 * step's slice of the layer's output. Gradient tests compare backward's input gradient, and one
 * sub-layer's weight gradient, with finite differences, clearing carried state before every
 * forward. Weight tests check that a container's file is its sub-layers' records in a fixed order
 * and reads back unchanged. A last test trains an LSTM to delay a bit sequence by one step.
 */
#include "cpu/activation_functions.h"
#include "layers/connected_layer.h"
#include "layers/recurrent/conv_lstm_layer.h"
#include "layers/convolutional_layer.h"
#include "layers/recurrent/crnn_layer.h"
#include "layers/recurrent/gru_layer.h"
#include "layers/recurrent/history_layer.h"
#include "core/layer.h"
#include "layer_test_support.h"
#include "layers/recurrent/lstm_layer.h"
#include "core/network.h"
#include "layers/recurrent/rnn_layer.h"
#include "cpu/vector_primitives.h"

#include <cstdio>

namespace {

using vec = std::vector<float>;

// One pass of a sub-layer computed from its parameters: connected, or a 1 x 1 convolution.
vec apply(const layer *s, const float *x, int images)
{
    // A connected sub-layer is treated as one pixel with inputs in and outputs out; a convolution
    // as out_w*out_h pixels with c in and n out. For a connected 3-to-4 layer over 2 images, y
    // holds 8 values and weight (o, i) sits at o*3+i.
    const int pixels = s->type == CONNECTED ? 1 : s->out_w * s->out_h;
    const int in_c = s->type == CONNECTED ? s->inputs : s->c;
    const int out_c = s->type == CONNECTED ? s->outputs : s->n;
    vec y((size_t)images * out_c * pixels);
    for (int b = 0; b < images; ++b)
        for (int o = 0; o < out_c; ++o)
            for (int p = 0; p < pixels; ++p) {
                // Sums in double so the reference adds little rounding of its own against the 1e-5
                // tolerance; data is image, then channel, then pixel.
                double sum = s->biases[o];
                for (int i = 0; i < in_c; ++i)
                    sum += (double)s->weights[o * in_c + i] * x[((size_t)b * in_c + i) * pixels + p];
                y[((size_t)b * out_c + o) * pixels + p] = (float)sum;
            }
    // The sub-layer's own activation is applied, so callers get post-activation values just as the
    // layer's sub-layer outputs are.
    activate_array(y.data(), (int)y.size(), s->activation);
    return y;
}

// Element-wise sum; b must be at least as long as a, since only a's length is walked.
vec add(const vec &a, const vec &b)
{
    vec c(a);
    for (size_t i = 0; i < c.size(); ++i) c[i] += b[i];
    return c;
}
vec act(vec a, ACTIVATION k)
{
    activate_array(a.data(), (int)a.size(), k);
    return a;
}

// Compares one step's slice with 1e-5 tolerance; the ASSERT returns from this helper at the first
// mismatch, reporting the layer name, step and element.
void expect_step(const vec &want, const float *got, int t, const char *what)
{
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(want[i], got[i], 1e-5) << what << " step " << t << " at " << i;
}

// Biases are randomised in [-0.5, 0.5] so a missing bias term changes the result; the count used
// is each sub-layer's n.
void randomise_biases(std::initializer_list<layer *> subs)
{
    for (layer *s : subs)
        for (int i = 0; i < s->n; ++i) s->biases[i] = random_uniform(-0.5f, 0.5f);
}

// Points the pass's workspace at a caller-owned buffer, which must stay alive for the whole
// forward or backward call.
network_state pass_state(float *input, float *delta, int train, std::vector<char> &workspace)
{
    network_state s = state_for(input, delta, train);
    s.workspace = (float *)workspace.data();
    return s;
}

// Layers are built with batch seqs*steps and split it into seqs parallel sequences of steps steps;
// step t covers images t*seqs to t*seqs+seqs-1.
constexpr int steps = 3, seqs = 2;

// One RNN variant: shortcut adds the previous state to the new one; log selects the self layer's
// activation.
struct RnnCase {
    int shortcut;
    int log;
};

class RnnForward : public testing::TestWithParam<RnnCase> {};

TEST_P(RnnForward, MatchesStepByStepReference)
{
    const RnnCase p = GetParam();
    // Built with 3 inputs, 4 hidden units and 2 outputs; batch 6 over 3 steps leaves batch 2 per
    // step, as checked next.
    layer l = make_rnn_layer(seqs * steps, 3, 4, 2, steps, TANH, 0, p.log);
    l.shortcut = p.shortcut;
    EXPECT_EQ(l.batch, seqs);
    // log 2 picks LOGGY, 1 picks LOGISTIC, anything else keeps TANH.
    EXPECT_EQ(l.self_layer->activation, p.log == 2 ? LOGGY : p.log == 1 ? LOGISTIC : TANH);
    randomise_biases({l.input_layer, l.self_layer, l.output_layer});
    vec x = random_vector(steps * seqs * 3);
    std::vector<char> ws(8);
    forward_rnn_layer(l, pass_state(x.data(), nullptr, 1, ws));

    // The reference state starts at zero, so the layer is expected to begin each forward from a
    // zero state too.
    vec s(seqs * 4, 0.f);
    for (int t = 0; t < steps; ++t) {
        // New state is input_layer(x_t) plus self_layer(previous state), each already passed
        // through its own activation.
        vec next = add(apply(l.input_layer, x.data() + t * seqs * 3, seqs), apply(l.self_layer, s.data(), seqs));
        // With shortcut the previous state is added once more, so state = input(x_t) + self(s) +
        // s.
        s = p.shortcut ? add(next, s) : next;
        expect_step(apply(l.output_layer, s.data(), seqs), l.output + t * seqs * 2, t, "rnn");
    }
    free_layer(l);
}

// Covers the plain, shortcut and LOGGY-self-activation variants.
INSTANTIATE_TEST_SUITE_P(Variants, RnnForward, testing::Values(RnnCase{0, 0}, RnnCase{1, 0}, RnnCase{0, 2}));

TEST(LstmForward, MatchesStepByStepReference)
{
    layer l = make_lstm_layer(seqs * steps, 3, 4, steps, 0);
    randomise_biases({l.uf, l.ui, l.ug, l.uo, l.wf, l.wi, l.wg, l.wo});
    vec x = random_vector(steps * seqs * 3);
    std::vector<char> ws(8);
    forward_lstm_layer(l, pass_state(x.data(), nullptr, 1, ws));

    // Hidden state h and cell c both start at zero for every sequence.
    vec h(seqs * 4, 0.f), c(seqs * 4, 0.f);
    for (int t = 0; t < steps; ++t) {
        const float *xt = x.data() + t * seqs * 3;
        // Each gate is act(w(h) + u(x_t)); w reads the previous hidden state and u the current
        // input.
        auto gate = [&](layer *w, layer *u, ACTIVATION a) { return act(add(apply(w, h.data(), seqs), apply(u, xt, seqs)), a); };
        vec f = gate(l.wf, l.uf, LOGISTIC), i = gate(l.wi, l.ui, LOGISTIC), g = gate(l.wg, l.ug, TANH),
            o = gate(l.wo, l.uo, LOGISTIC);
        for (size_t k = 0; k < c.size(); ++k) {
            // Cell keeps f of its old value and adds i times the candidate g; the new h is tanh(c)
            // scaled by the output gate.
            c[k] = c[k] * f[k] + i[k] * g[k];
            h[k] = tanhf(c[k]) * o[k];
        }
        expect_step(h, l.output + t * seqs * 4, t, "lstm");
    }
    free_layer(l);
}

TEST(GruForward, CandidateIsLogisticAndMatchesReference)
{
    layer l = make_gru_layer(seqs * steps, 3, 4, steps, 0);
    randomise_biases({l.input_z_layer, l.state_z_layer, l.input_r_layer, l.state_r_layer, l.input_h_layer,
                      l.state_h_layer});
    vec x = random_vector(steps * seqs * 3);
    std::vector<char> ws(8);
    forward_gru_layer(l, pass_state(x.data(), nullptr, 1, ws));

    vec s(seqs * 4, 0.f);
    for (int t = 0; t < steps; ++t) {
        const float *xt = x.data() + t * seqs * 3;
        // z and r come from the input and the previous state through LOGISTIC.
        vec z = act(add(apply(l.input_z_layer, xt, seqs), apply(l.state_z_layer, s.data(), seqs)), LOGISTIC);
        vec r = act(add(apply(l.input_r_layer, xt, seqs), apply(l.state_r_layer, s.data(), seqs)), LOGISTIC);
        // The reset gate scales the previous state before the candidate's state layer sees it.
        vec forgot(s);
        for (size_t k = 0; k < s.size(); ++k) forgot[k] *= r[k];
        // The candidate goes through LOGISTIC, not TANH, which is what this test pins down.
        vec h = act(add(apply(l.input_h_layer, xt, seqs), apply(l.state_h_layer, forgot.data(), seqs)), LOGISTIC);
        // z weights the previous state and 1-z the candidate: z = 0.25, s = 1, h = 0.5 gives
        // 0.625.
        for (size_t k = 0; k < s.size(); ++k) s[k] = z[k] * s[k] + (1 - z[k]) * h[k];
        expect_step(s, l.output + t * seqs * 4, t, "gru");
    }
    free_layer(l);
}

TEST(CrnnForward, MatchesStepByStepReference)
{
    // 1 x 1 convolutions keep the reference a per-pixel product.
    layer l = make_crnn_layer(seqs * steps, 3, 2, 2, 3, 2, 1, steps, 1, 1, 1, 0, LEAKY, 0, 0, 1);
    // Each step's new state is the sum of the input and self convolutions with no shortcut; the
    // output convolution reads that state.
    randomise_biases({l.input_layer, l.self_layer, l.output_layer});
    vec x = random_vector(steps * seqs * l.inputs);
    // The convolutional sub-layers report their workspace need; 8 bytes of slack are added.
    std::vector<char> ws(l.workspace_size + 8);
    forward_crnn_layer(l, pass_state(x.data(), nullptr, 1, ws));
    // State size is the input convolution's output count per image, times seqs.
    vec s(seqs * l.input_layer->outputs, 0.f);
    for (int t = 0; t < steps; ++t) {
        s = add(apply(l.input_layer, x.data() + t * seqs * l.inputs, seqs), apply(l.self_layer, s.data(), seqs));
        expect_step(apply(l.output_layer, s.data(), seqs), l.output + t * seqs * l.outputs, t, "crnn");
    }
    free_layer(l);
}

struct ConvLstmCase {
    int peephole;
    int state_constrain;
};
class ConvLstmForward : public testing::TestWithParam<ConvLstmCase> {};

TEST_P(ConvLstmForward, MatchesStepByStepReference)
{
    const ConvLstmCase p = GetParam();
    // Linear activation; peephole varies per case and the state bound is set afterwards on the
    // built layer.
    layer l = make_conv_lstm_layer(seqs * steps, 2, 3, 2, 3, 1, steps, 1, 1, 1, 0, LINEAR, 0, p.peephole, 0, 0, 1);
    l.state_constrain = p.state_constrain;
    // Gate biases in [0.5, 1.5] keep gates mostly open, so the cell grows across steps; peephole
    // layers are null when unused and skipped.
    for (layer *s : {l.uf, l.ui, l.ug, l.uo, l.wf, l.wi, l.wg, l.wo, l.vf, l.vi, l.vo})
        if (s)
            for (int i = 0; i < s->n; ++i) s->biases[i] = random_uniform(0.5f, 1.5f);
    // Inputs are drawn with bounds 0 and 3, which together with the biases pushes the cell past a
    // bound of 1 in the clamping case.
    vec x = random_vector(steps * seqs * l.inputs, 0, 3);
    std::vector<char> ws(l.workspace_size + 8);
    forward_conv_lstm_layer(l, pass_state(x.data(), nullptr, 1, ws));

    const int n = seqs * l.outputs;
    // A bound of 0 means no clamp.
    const float bound = (float)p.state_constrain;
    vec h(n, 0.f), c(n, 0.f);
    bool clamped = false;
    for (int t = 0; t < steps; ++t) {
        const float *xt = x.data() + t * seqs * l.inputs;
        auto gate = [&](layer *w, layer *u, layer *v, const vec &cell, ACTIVATION a) {
            vec sum = add(apply(w, h.data(), seqs), apply(u, xt, seqs));
            // With peepholes the v layer adds a convolution of the cell to the gate sum.
            if (v) sum = add(sum, apply(v, cell.data(), seqs));
            return act(sum, a);
        };
        // f and i see the cell before this step's update; g has no peephole.
        vec f = gate(l.wf, l.uf, l.vf, c, LOGISTIC), i = gate(l.wi, l.ui, l.vi, c, LOGISTIC),
            g = gate(l.wg, l.ug, nullptr, c, TANH);
        for (int k = 0; k < n; ++k) c[k] = c[k] * f[k] + i[k] * g[k];
        // The output gate is computed after the update, so its peephole sees the new cell.
        vec o = gate(l.wo, l.uo, l.vo, c, LOGISTIC);
        for (int k = 0; k < n; ++k) {
            // h uses the unclamped cell; only the value carried to the next step is clamped.
            h[k] = tanhf(c[k]) * o[k];
            // Clamping keeps the sign: c = -1.7 with bound 1 becomes -1.
            if (bound && fabsf(c[k]) > bound) {
                clamped = true;
                c[k] = c[k] > 0 ? bound : -bound;
            }
        }
        expect_step(h, l.output + t * n, t, "conv_lstm h");
        // The stored per-step cell must already be clamped; with no bound 1e30 makes the check
        // pass for any finite value.
        for (int k = 0; k < n; ++k) ASSERT_LE(fabsf(l.cell_cpu[t * n + k]), bound ? bound : 1e30f);
    }
    // Without this a clamping case could pass while the clamp never ran.
    if (bound) EXPECT_TRUE(clamped) << "the case should exercise the clamp";
    free_layer(l);
}

INSTANTIATE_TEST_SUITE_P(Variants, ConvLstmForward,
                         testing::Values(ConvLstmCase{0, 0}, ConvLstmCase{1, 0}, ConvLstmCase{1, 1}));

TEST(HistoryForward, StacksThePreviousInputsAlongChannels)
{
    // A 13 x 13 x 8 input with history 3 over 4 steps: batch 8/4 = 2 and 8*3 = 24 output channels.
    layer big = make_history_layer(8, 13, 13, 8, 3, 4, 0);
    EXPECT_EQ(big.batch, 2);
    EXPECT_EQ(big.out_c, 24);
    EXPECT_EQ(big.outputs, 13 * 13 * 24);
    free_layer(big);

    const int hs = 3, in = 2;
    // 1 x 1 input with 2 channels and a history of 3, so each output image has 6 values.
    layer l = make_history_layer(seqs * steps, 1, 1, in, hs, steps, 1);
    vec prev = random_vector(seqs * l.outputs);
    // Seeds the state carried in from an earlier forward, so the first step's history comes from
    // it.
    copy_cpu((int)prev.size(), prev.data(), l.prev_state);
    vec x = random_vector(steps * seqs * in);
    forward_history_layer(l, state_for(x.data(), nullptr, 1));
    for (int b = 0; b < seqs; ++b) {
        vec last(prev.begin() + b * l.outputs, prev.begin() + (b + 1) * l.outputs);
        for (int t = 0; t < steps; ++t) {
            vec out(x.begin() + (t * seqs + b) * in, x.begin() + (t * seqs + b + 1) * in);
            // Output is the current input, then the first (hs-1)*in values of the previous output:
            // x_t, x_t-1, x_t-2 once enough steps have passed.
            out.insert(out.end(), last.begin(), last.begin() + (hs - 1) * in);
            expect_step(out, l.output + (t * seqs + b) * l.outputs, t, "history");
            last = out;
        }
        // After the pass, the carried state must equal each sequence's last output.
        for (int k = 0; k < l.outputs; ++k) EXPECT_EQ(l.prev_state[b * l.outputs + k], last[k]);
    }
    free_layer(l);
}

// ---------------------------------------------------------------- gradients through time

struct GradientCase {
    // Name of the case, used as the test name suffix.
    const char *name;
    std::function<layer()> make;
    // Without it each finite-difference run would start from the state left by the run before and
    // the estimates would not match backward.
    std::function<void(layer &)> reset;      // clears the state carried between passes
    // Returns null for layers with no weights; then only the input gradient is checked.
    std::function<layer *(layer &)> probe;   // a state-side sub-layer whose weight gradient is checked
};

class RecurrentGradient : public testing::TestWithParam<GradientCase> {};

// The probe vector is used as the output delta, so backward and the finite differences both weight
// each output element by it.
TEST_P(RecurrentGradient, MatchesFiniteDifferences)
{
    const GradientCase &p = GetParam();
    layer l = p.make();
    std::vector<char> ws(l.workspace_size + 8);
    const int images = l.batch * l.steps;
    vec x = random_vector((size_t)images * l.inputs);
    vec probe = random_vector((size_t)images * l.outputs);
    // Every evaluation resets carried state, then runs the whole sequence forward.
    auto run = [&] {
        p.reset(l);
        l.forward(l, pass_state(x.data(), nullptr, 1, ws));
        return (const float *)l.output;
    };

    run();
    // Delta is set from a fresh forward so backward sees the activations that the probe weights.
    copy_cpu((int)probe.size(), probe.data(), l.delta);
    layer *sub = p.probe(l);
    // Weight updates are zeroed so the copy below holds only this backward's gradient.
    if (sub) fill_cpu(sub->nweights, 0, sub->weight_updates, 1);
    vec dx(x.size(), 0.f);
    l.backward(l, pass_state(x.data(), dx.data(), 1, ws));
    // Copied before the finite-difference runs, which rerun forward on the same layer.
    vec dw_now = sub ? vec(sub->weight_updates, sub->weight_updates + sub->nweights) : vec();

    // Finite-difference step 1e-2 on each input, compared with tolerance 2e-3.
    std::vector<double> want = numeric_gradient(x, probe, run, 1e-2f);
    expect_close(want, dx.data(), 2e-3, "input gradient");

    if (!sub) {
        free_layer(l);
        return;
    }
    const vec &dw = dw_now;
    std::vector<float> w(sub->weights, sub->weights + sub->nweights);
    // Each perturbed weight vector is copied into the sub-layer before the rerun.
    std::vector<double> want_w = numeric_gradient(w, probe, [&] {
        copy_cpu(sub->nweights, w.data(), sub->weights);
        return run();
    }, 1e-2f);
    expect_close(want_w, dw.data(), 2e-3, "state-side weight gradient");
    free_layer(l);
}

// Clears n floats of carried state.
void zero(float *a, int n) { fill_cpu(n, 0, a, 1); }

// The non-convolutional kinds: rnn and rnn_shortcut pass an empty reset and probe the self layer;
// gru, lstm and history zero their carried state.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RecurrentGradient,
    testing::Values(
        GradientCase{"rnn", [] { return make_rnn_layer(steps * seqs, 3, 4, 2, steps, TANH, 0, 0); }, [](layer &) {},
                     [](layer &l) { return l.self_layer; }},
        GradientCase{"rnn_shortcut",
                     [] {
                         // The last argument is 1 here while the shortcut field is also set on the
                         // built layer.
                         layer l = make_rnn_layer(steps * seqs, 3, 4, 2, steps, TANH, 0, 1);
                         l.shortcut = 1;
                         return l;
                     },
                     [](layer &) {}, [](layer &l) { return l.self_layer; }},
        GradientCase{"gru", [] { return make_gru_layer(steps * seqs, 3, 4, steps, 0); },
                     [](layer &l) { zero(l.state, l.batch * l.outputs); }, [](layer &l) { return l.state_r_layer; }},
        GradientCase{"lstm", [] { return make_lstm_layer(steps * seqs, 3, 4, steps, 0); },
                     [](layer &l) {
                         // Both cell and hidden state are cleared, since both carry over between
                         // forward calls.
                         zero(l.c_cpu, l.batch * l.outputs);
                         zero(l.h_cpu, l.batch * l.outputs);
                     },
                     [](layer &l) { return l.wf; }},
        GradientCase{"history",
                     [] { return make_history_layer(steps * seqs, 1, 2, 2, 3, steps, 1); },
                     [](layer &l) { zero(l.prev_state, l.batch * l.outputs); }, [](layer &) { return (layer *)nullptr; }}),
    [](const testing::TestParamInfo<GradientCase> &i) { return std::string(i.param.name); });

// Their convolutions overwrite the input gradient, so these check that the containers add up
// every contribution (output and next-step state, several gates) themselves.
INSTANTIATE_TEST_SUITE_P(
    ConvolutionKinds, RecurrentGradient,
    testing::Values(
        GradientCase{"crnn",
                     [] { return make_crnn_layer(steps * seqs, 3, 3, 2, 2, 2, 1, steps, 3, 1, 1, 1, TANH, 0, 0, 1); },
                     [](layer &) {}, [](layer &l) { return l.self_layer; }},
        GradientCase{"crnn_shortcut",
                     [] {
                         layer l = make_crnn_layer(steps * seqs, 3, 3, 2, 2, 2, 1, steps, 3, 1, 1, 1, TANH, 0, 0, 1);
                         l.shortcut = 1;
                         return l;
                     },
                     [](layer &) {}, [](layer &l) { return l.self_layer; }},
        GradientCase{"conv_lstm_peephole",
                     [] { return make_conv_lstm_layer(steps * seqs, 3, 3, 2, 2, 1, steps, 3, 1, 1, 1, LINEAR, 0, 1, 0, 0, 1); },
                     [](layer &l) {
                         // Peephole case probes vf, whose gradient comes through the cell rather
                         // than the hidden state.
                         zero(l.c_cpu, l.batch * l.outputs);
                         zero(l.h_cpu, l.batch * l.outputs);
                     },
                     [](layer &l) { return l.vf; }}),
    [](const testing::TestParamInfo<GradientCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- weights files

struct WeightsCase {
    const char *name;
    std::function<layer()> make;
    // The sub-layers whose records the container file must hold, in this order.
    std::function<std::vector<layer *>(const layer &)> order;  // the sub-layers in file order
};

// Rewinds first, so the whole file is read whatever position the writer left.
std::vector<unsigned char> file_bytes(FILE *fp)
{
    std::vector<unsigned char> b;
    rewind(fp);
    for (int ch; (ch = fgetc(fp)) != EOF;) b.push_back((unsigned char)ch);
    return b;
}

// Fills parameters in [-2, 2] so a misordered or missing record shows up as different bytes;
// arrays that are null are skipped.
void fill_parameters(const layer &s)
{
    // Connected layers count per-output arrays by outputs, convolutions by n.
    const int n = s.type == CONNECTED ? s.outputs : s.n;
    for (float *a : {s.biases, s.scales, s.rolling_mean, s.rolling_variance})
        if (a)
            for (int i = 0; i < n; ++i) a[i] = random_uniform(-2, 2);
    for (int i = 0; i < s.nweights; ++i) s.weights[i] = random_uniform(-2, 2);
}

class RecurrentWeights : public testing::TestWithParam<WeightsCase> {};

TEST_P(RecurrentWeights, WrittenInOrderAndReadBackBitForBit)
{
    const WeightsCase &p = GetParam();
    layer a = p.make(), b = p.make();
    const layer_kind *kind = get_layer_kind(a.type);
    ASSERT_TRUE(kind->read_weights && kind->write_weights);
    for (layer *s : p.order(a)) fill_parameters(*s);

    FILE *written = tmpfile(), *expected = tmpfile(), *again = tmpfile();
    // The container file must equal the sub-layer records written one after another with the plain
    // connected and convolutional savers.
    kind->write_weights(a, written, 0);
    for (layer *s : p.order(a)) {
        if (s->type == CONNECTED) save_connected_weights(*s, expected);
        else save_convolutional_weights(*s, expected);
    }
    const std::vector<unsigned char> bytes = file_bytes(written);
    EXPECT_EQ(bytes, file_bytes(expected));

    rewind(written);
    kind->read_weights(b, written, 0);
    // Reading must stop exactly at the end, so nothing is left for a following layer to misread.
    EXPECT_EQ(fgetc(written), EOF) << "the reader takes exactly what the writer wrote";
    kind->write_weights(b, again, 0);
    // Writing the read-back layer must give the same bytes, which covers biases and the other
    // arrays too.
    EXPECT_EQ(bytes, file_bytes(again));
    const std::vector<layer *> sa = p.order(a), sb = p.order(b);
    // Weights are compared bit for bit with memcmp.
    for (size_t k = 0; k < sa.size(); ++k)
        EXPECT_EQ(0, memcmp(sa[k]->weights, sb[k]->weights, sa[k]->nweights * sizeof(float))) << "sub-layer " << k;
    for (FILE *f : {written, expected, again}) fclose(f);
    free_layer(a);
    free_layer(b);
}

// Each case lists its container's sub-layers in the order the file holds them.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RecurrentWeights,
    testing::Values(
        WeightsCase{"rnn", [] { return make_rnn_layer(2, 3, 4, 2, 1, TANH, 1, 0); },
                    [](const layer &l) { return std::vector<layer *>{l.input_layer, l.self_layer, l.output_layer}; }},
        WeightsCase{"gru", [] { return make_gru_layer(2, 3, 4, 1, 1); },
                    [](const layer &l) {
                        // All input-side layers come before all state-side layers.
                        return std::vector<layer *>{l.input_z_layer, l.input_r_layer, l.input_h_layer,
                                                    l.state_z_layer, l.state_r_layer, l.state_h_layer};
                    }},
        WeightsCase{"lstm", [] { return make_lstm_layer(2, 3, 4, 1, 1); },
                    [](const layer &l) {
                        // State-side w layers precede the input-side u layers.
                        return std::vector<layer *>{l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo};
                    }},
        WeightsCase{"crnn", [] { return make_crnn_layer(2, 4, 4, 2, 3, 2, 1, 1, 3, 1, 1, 1, LEAKY, 1, 0, 1); },
                    [](const layer &l) { return std::vector<layer *>{l.input_layer, l.self_layer, l.output_layer}; }},
        WeightsCase{"conv_lstm_peephole",
                    [] { return make_conv_lstm_layer(2, 4, 4, 2, 3, 1, 1, 3, 1, 1, 1, LINEAR, 1, 1, 0, 0, 1); },
                    [](const layer &l) {
                        // Peephole layers are written first, then w, then u.
                        return std::vector<layer *>{l.vf, l.vi, l.vo, l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo};
                    }},
        WeightsCase{"conv_lstm_bottleneck",
                    [] { return make_conv_lstm_layer(2, 4, 4, 2, 3, 1, 1, 3, 1, 1, 1, LINEAR, 0, 0, 0, 1, 1); },
                    [](const layer &l) {
                        // The bottleneck variant has a single state-side layer wf with 6 input
                        // channels and no wi; the file holds wf and the four u layers.
                        EXPECT_EQ(l.wf->c, 6);
                        EXPECT_EQ(nullptr, l.wi);
                        return std::vector<layer *>{l.wf, l.uf, l.ui, l.ug, l.uo};
                    }}),
    [](const testing::TestParamInfo<WeightsCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- learning

// Each output must repeat the previous step's input: only the recurrent state can carry it.
TEST(RecurrentLearning, LstmLearnsToDelayASequenceByOneStep)
{
    // One input channel, 8 sequences of 4 steps and 6 hidden units; only hidden unit 0 is read as
    // the prediction.
    const int T = 4, B = 8, hidden = 6;
    layer l = make_lstm_layer(B * T, 1, hidden, T, 0);
    std::vector<char> ws(8);
    // Step-major like the layer: value (t, b) sits at t*B+b.
    vec x(T * B), target(T * B);
    auto cost_of_batch = [&](bool learn) {
        for (int b = 0; b < B; ++b)
            for (int t = 0; t < T; ++t) {
                // Fresh random bits each call, so the cost is measured on data the layer has not
                // trained on.
                x[t * B + b] = random_uniform(0, 1) > 0.5f ? 1.f : 0.f;
                // Target is the previous step's bit and 0 at t = 0: x = 1,0,1,1 gives target
                // 0,1,0,1.
                target[t * B + b] = t ? x[(t - 1) * B + b] : 0.f;
            }
        // Cell and hidden state are cleared so each batch starts its sequences from zero.
        zero(l.c_cpu, B * hidden);
        zero(l.h_cpu, B * hidden);
        forward_lstm_layer(l, pass_state(x.data(), nullptr, 1, ws));
        double cost = 0;
        for (int t = 0; t < T; ++t)
            for (int b = 0; b < B; ++b) {
                // Hidden unit 0 of image (t, b) sits at (t*B+b)*hidden.
                const float err = target[t * B + b] - l.output[(t * B + b) * hidden];
                // Delta is target minus output, the sign the update step expects; other units'
                // deltas are not written here.
                l.delta[(t * B + b) * hidden] = err;
                cost += err * err;
            }
        if (learn) {
            // No input delta is passed, so only the layer's own gradients are computed.
            backward_lstm_layer(l, pass_state(x.data(), nullptr, 1, ws));
            // Batch B*T, learning rate 0.5, momentum 0.9, no decay.
            update_lstm_layer(l, B * T, 0.5f, 0.9f, 0);
        }
        return cost / (T * B);
    };
    double before = 0, after = 0;
    // Before and after are each the mean cost over 20 untrained batches.
    for (int k = 0; k < 20; ++k) before += cost_of_batch(false) / 20;
    for (int it = 0; it < 1500; ++it) cost_of_batch(true);
    for (int k = 0; k < 20; ++k) after += cost_of_batch(false) / 20;
    // Training must cut the mean squared error at least tenfold.
    EXPECT_LT(after, before / 10) << "before " << before << " after " << after;
    free_layer(l);
}

} // namespace
