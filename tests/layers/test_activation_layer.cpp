// The [activation] layer: construction, its table row, forward and the overwriting backward.
#include "layers/activation_layer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cpu/activation_functions.h"
#include "core/layer.h"
#include "base/option_list.h"
#include "base/utils.h"

namespace {

// Fills only the shape fields, leaving the rest zero, and derives inputs as h * w * c; for
// example, 3 x 4 x 5 gives 60.
size_params shape(int batch, int h, int w, int c)
{
    size_params p = {};
    p.batch = batch;
    p.h = h;
    p.w = w;
    p.c = c;
    p.inputs = h * w * c;
    return p;
}

// Frees just the output and delta buffers, the two arrays these tests read from the layer.
void release(layer &l)
{
    free(l.output);
    free(l.delta);
}

} // namespace

TEST(ActivationLayer, ParseTakesShapeAndName)
{
    list *options = make_list();
    read_option(copy_string("activation=leaky"), options);
    testing::internal::CaptureStderr();
    // The layer takes batch, inputs and the spatial shape from size_params, and the activation
    // from the option list.
    layer l = parse_activation(options, shape(2, 3, 4, 5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Activation Layer: 60 inputs\n");
    EXPECT_EQ(l.type, ACTIVE);
    EXPECT_EQ(l.activation, LEAKY);
    EXPECT_EQ(l.batch, 2);
    EXPECT_EQ(l.inputs, 60);
    EXPECT_EQ(l.outputs, 60);
    EXPECT_EQ(l.h, 3);
    EXPECT_EQ(l.w, 4);
    EXPECT_EQ(l.c, 5);
    EXPECT_EQ(l.out_h, 3);
    EXPECT_EQ(l.out_w, 4);
    EXPECT_EQ(l.out_c, 5);
    EXPECT_EQ(l.update, nullptr);
    // Output and delta each hold batch * inputs = 2 * 60 = 120 floats, and every one must start at
    // zero.
    for (int i = 0; i < 120; ++i) ASSERT_EQ(l.output[i], 0.f);
    for (int i = 0; i < 120; ++i) ASSERT_EQ(l.delta[i], 0.f);
    release(l);
    free_options(options);
}

TEST(ActivationLayer, ParseDefaultsToLinear)
{
    list *options = make_list();
    testing::internal::CaptureStderr();
    layer l = parse_activation(options, shape(1, 1, 1, 4));
    // With no activation key, the default notice is printed before the layer's own line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "activation: Using default 'linear'\nActivation Layer: 4 inputs\n");
    EXPECT_EQ(l.activation, LINEAR);
    release(l);
    free_options(options);
}

TEST(ActivationLayer, ForwardActivatesAndBackwardOverwrites)
{
    testing::internal::CaptureStderr();
    layer l = make_activation_layer(2, 3, LEAKY);
    testing::internal::GetCapturedStderr();
    std::vector<float> input = {-1, 2, 0.5f, 3, -4, 0};
    network_state state = {};
    state.input = input.data();
    l.forward(l, state);
    // Leaky scales negatives by 0.1, so -1 becomes -0.1 and -4 becomes -0.4; positives and zero
    // pass through unchanged.
    const std::vector<float> expected = {-0.1f, 2, 0.5f, 3, -0.4f, 0};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(l.output[i], expected[i]);
    // Forward writes only to l.output and leaves the caller's input untouched.
    EXPECT_EQ(input[0], -1.f);

    for (int i = 0; i < 6; ++i) l.delta[i] = 1.f + i;
    std::vector<float> previous(6, 100.f);
    state.delta = previous.data();
    l.backward(l, state);
    // The 100s are replaced, not added to: each slot gets delta times the activation's slope at
    // the input. Element 0 gives 1 * 0.1, element 3 gives 4 * 1, and element 5, at input 0, gives
    // 6 * 0.1 = 0.6.
    EXPECT_EQ(previous, (std::vector<float>{0.1f, 2, 3, 4, 0.5f, 0.6f}));

    // A first layer has no previous delta.
    state.delta = nullptr;
    // With a null previous delta, backward must skip the write and must not crash.
    l.backward(l, state);
    release(l);
}

TEST(ActivationLayer, KindTableRow)
{
    // The registry row links ACTIVE to its parser and has no resize entry.
    const layer_kind *row = get_layer_kind(ACTIVE);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->parse, parse_activation);
    EXPECT_EQ(row->resize, nullptr);
    EXPECT_EQ(string_to_layer_type("[activation]"), ACTIVE);
}
