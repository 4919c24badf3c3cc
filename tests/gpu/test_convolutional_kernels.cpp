// The device passes of the convolutional, batch-normalisation, pooling and connected layers
// against their CPU passes on random data (the same layer record drives both): forward within 1e-5
// (2e-2 in half precision), gradients and updated weights after one step within 1e-4, and the
// device batch normalisation against its own formulas (batch statistics, running averages with
// factor 0.01). Without a usable device every test skips.
#include "layers/batchnorm_layer.h"
#include "layers/connected_layer.h"
#include "layers/convolutional_layer.h"
#include "core/layer.h"
#include "layer_test_support.h"
#include "layers/maxpool_layer.h"
#include "layers/avgpool_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef QUILLON_GPU
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "gpu/quillon_cuda.h"
#include "gpu/device_pass_support.h"

namespace {

// Forward, then backward from the same random gradient, through the layer's host and device slots:
// the outputs and the gradients passed to the input.
void expect_output_and_input_gradient_match(both_sides &run, double forward_tolerance, double gradient_tolerance)
{
    // The host and device passes write separate arrays (l.output and l.output_gpu, later
    // prev_delta and prev_delta_gpu), so running both on one layer record leaves both results side
    // by side for comparison.
    layer &l = run.l;
    l.forward(l, run.cpu_state(1));
    // Both forward passes run with train set to 1, the same mode the backward passes below use.
    l.forward_gpu(l, run.gpu_state(1));
    EXPECT_DEVICE_NEAR(l.output_gpu, l.output, (size_t)l.batch * l.outputs, forward_tolerance);
    // The gradient is drawn only after both forward passes and written to both l.delta and
    // l.delta_gpu, so each backward pass starts from the same values.
    run.set_delta();
    l.backward(l, run.cpu_state(1));
    l.backward_gpu(l, run.gpu_state(1));
    // The constructor fills prev_delta with zeros on both sides, so the two input gradients
    // written by the backward passes can be compared directly.
    EXPECT_DEVICE_NEAR(run.prev_delta_gpu, run.prev_delta.data(), run.prev_delta.size(), gradient_tolerance);
}

// The above, the parameter gradients and one update; channels counts the biases.
void expect_passes_match(both_sides &run, int channels)
{
    layer &l = run.l;
    expect_output_and_input_gradient_match(run, 1e-5, 1e-4);
    // The parameter gradients are compared before the update, because the update leaves them
    // scaled by momentum (the deformable test below checks exactly that), so afterwards they would
    // no longer be the raw gradients.
    EXPECT_DEVICE_NEAR(l.weight_updates_gpu, l.weight_updates, l.nweights, 1e-4);
    EXPECT_DEVICE_NEAR(l.bias_updates_gpu, l.bias_updates, channels, 1e-4);
    // Both sides get the same rate 0.01, momentum 0.9 and decay 0.0005, so the weights agree after
    // one step only if both the gradients and the update rules agree.
    l.update(l, l.batch, .01f, .9f, .0005f);
    l.update_gpu(l, l.batch, .01f, .9f, .0005f, 1);
    EXPECT_DEVICE_NEAR(l.weights_gpu, l.weights, l.nweights, 1e-4);
    EXPECT_DEVICE_NEAR(l.biases_gpu, l.biases, channels, 1e-4);
}

// One convolution geometry. The test passes these fields to make_convolutional_layer as batch, 1,
// h, w, c, n, and so on, not in the order they are declared here.
struct conv_case {
    int batch, c, h, w, n, groups, size, stride_x, stride_y, dilation, pad;
    ACTIVATION activation;
};

} // namespace

TEST(ConvolutionalDevice, PassesMatchTheCpu)
{
    SKIP_WITHOUT_DEVICE();
    // Each case uses a different activation. The geometries are: a plain 3 x 3; stride 2;
    // depth-wise (16 channels, 16 filters, 16 groups); grouped 1 x 1; strides 1 x 2; dilation 2;
    // and a 5 x 5 kernel with pad 2 on a non-square 7 x 9 input with batch 3.
    const conv_case cases[] = {
        {2, 3, 13, 11, 8, 1, 3, 1, 1, 1, 1, LEAKY},   {2, 8, 12, 12, 16, 1, 3, 2, 2, 1, 1, LINEAR},
        {1, 16, 9, 9, 16, 16, 3, 1, 1, 1, 1, LEAKY},  {2, 8, 10, 10, 8, 2, 1, 1, 1, 1, 0, LOGISTIC},
        {2, 4, 15, 15, 6, 1, 3, 1, 2, 1, 1, MISH},    {2, 4, 16, 16, 4, 1, 3, 1, 1, 2, 1, SWISH},
        {3, 6, 7, 9, 5, 1, 5, 1, 1, 1, 2, RELU},
    };
    for (const conv_case &k : cases) {
        // The trace names the failing geometry, since all seven cases share one test.
        SCOPED_TRACE(testing::Message() << "c " << k.c << " n " << k.n << " groups " << k.groups << " size " << k.size
                                        << " stride " << k.stride_x << "x" << k.stride_y << " dilation "
                                        << k.dilation);
        layer l = make_convolutional_layer(k.batch, 1, k.h, k.w, k.c, k.n, k.groups, k.size, k.stride_x, k.stride_y,
                                           k.dilation, k.pad, k.activation, 0, 0, 0, 0, 0, 1, 0, nullptr, 0, 0, 1);
        // Random biases between -0.5 and 0.5 make the bias term part of the compared outputs, and
        // therefore of the bias update.
        for (int i = 0; i < l.n; ++i) l.biases[i] = random_uniform(-.5f, .5f);
        {
            // Inner scope: the run's destructor frees its device arrays while l is still alive.
            // free_layer runs only after the block ends.
            both_sides run(l);
            // The push comes after the constructor has made the device twins, so the random biases
            // set above reach the device before either pass runs.
            push_convolutional_layer(l);
            expect_passes_match(run, l.n);
        }
        free_layer(l);
    }
}

TEST(ConvolutionalDevice, FollowsResizeAndBatchChange)
{
    SKIP_WITHOUT_DEVICE();
    // Batch 3, a 10 x 12 input with 4 channels, 8 filters, a 3 x 3 kernel and stride 2 in both
    // directions.
    layer l = make_convolutional_layer(3, 1, 10, 12, 4, 8, 1, 3, 2, 2, 1, 1, LEAKY, 0, 0, 0, 0, 0, 1, 0, nullptr, 0, 0,
                                       1);
    // The twins are made before the resize, so there is device state for the resize to follow.
    make_device_twins(l);
    resize_convolutional_layer(&l, 20, 14);  // the descriptors and device buffers follow
    {
        // false keeps the twins that were made and then resized above. Fresh twins would hide
        // whether the resize updated them.
        both_sides run(l, false);
        // The run is built after the resize, so its input, delta and workspace already have the
        // new sizes.
        expect_output_and_input_gradient_match(run, 1e-5, 1e-4);
    }
    l.batch = 2;  // as set_batch_network leaves it: the workspace query re-sets the descriptors
    convolutional_workspace_now(l);
    // The descriptor batch is read straight from the layer's cudnn record, to show the workspace
    // query picked up the new batch.
    EXPECT_EQ(l.cudnn->batch, 2);
    {
        both_sides run(l, false);
        expect_output_and_input_gradient_match(run, 1e-5, 1e-4);
    }
    free_layer(l);
}

TEST(ConvolutionalDevice, HalfPrecisionForwardWithinTwoPercent)
{
    SKIP_WITHOUT_DEVICE();
    // The layer is 3 x 3 and ungrouped, with 16 channels and 16 filters. cpu_state puts it at
    // index 1 with train 0, which matches the "inference" case of the half-precision table in
    // test_cudnn_choice.cpp.
    layer l = make_convolutional_layer(2, 1, 12, 12, 16, 16, 1, 3, 1, 1, 1, 1, LEAKY, 0, 0, 0, 0, 0, 1, 0, nullptr, 0,
                                       0, 0);
    {
        both_sides run(l);
        forward_convolutional_layer(l, run.cpu_state(0));
        network_state s = run.gpu_state(0);
        // Only the device state asks for half precision. The host pass above stays in full
        // precision and serves as the reference.
        s.net.cudnn_half = 1;
        forward_convolutional_layer_gpu(l, s);
        // input16_size only changes when the half path sizes its buffer, so a value above zero
        // shows that path was taken rather than the float one.
        EXPECT_GT(run.input16_size, 0u) << "the half path ran";
        EXPECT_DEVICE_NEAR(l.output_gpu, l.output, (size_t)l.batch * l.outputs, 2e-2);
    }
    free_layer(l);
}

TEST(ConvolutionalDevice, BitPackedInferenceMatchesTheCpu)
{
    SKIP_WITHOUT_DEVICE();
    // 32 channels take the word-repacking route, 48 the bit-aligned rows.
    for (int c : {32, 48}) {
        SCOPED_TRACE(testing::Message() << c << " channels");
        // The flag third after the activation is 1 here. The conv helper in test_cudnn_choice.cpp
        // passes its xnor argument in that position.
        layer l = make_convolutional_layer(1, 1, 9, 11, c, 16, 1, 3, 1, 1, 1, 1, LEAKY, 0, 0, 1, 0, 0, 1, 0, nullptr,
                                           0, 0, 0);
        for (int i = 0; i < l.n; ++i) l.biases[i] = random_uniform(-.5f, .5f);
        {
            both_sides run(l);
            push_convolutional_layer(l);
            binary_align_weights(&l);  // packs the weights and copies them to the device
            // Train is 0 on both sides: only the bit-packed inference pass is compared.
            forward_convolutional_layer(l, run.cpu_state(0));
            forward_convolutional_layer_gpu(l, run.gpu_state(0));
            EXPECT_DEVICE_NEAR(l.output_gpu, l.output, (size_t)l.batch * l.outputs, 1e-5);
        }
        free_layer(l);
    }
}

TEST(ConvolutionalDevice, AssistedExcitationAddsTheMeanActivationInsideTheBoxes)
{
    SKIP_WITHOUT_DEVICE();
    // Batch 2, a 4 x 8 input with 3 channels, 4 filters of size 1 and no padding, with linear
    // activation. The output is therefore 4 x 8 per filter, with out_w 8.
    layer l = make_convolutional_layer(2, 1, 4, 8, 3, 4, 1, 1, 1, 1, 1, 0, LINEAR, 0, 0, 0, 0, 0, 1, 0, nullptr, 1, 0,
                                       1);
    {
        both_sides run(l);
        // Every other value stays zero. Image 1's first box has x = 0, which ends its list, so
        // image 1 gets no excitation.
        std::vector<float> truth((size_t)l.batch * assisted_excitation_truths_per_image(), 0.f);
        // Box centre x 0.25 with width 0.5 covers x from 0 to 0.5; centre y 0.5 with height 1
        // covers every row.
        truth[0] = .25f, truth[1] = .5f, truth[2] = .5f, truth[3] = 1.f;  // image 0: the left half
        float *truth_gpu = to_device(truth);
        network_state s = run.gpu_state(1);
        s.truth = truth_gpu;
        s.net.max_batches = 1000;
        // With cos(pi / 4) ≈ 0.707, alpha ≈ 0.854.
        run.seen = 250 * l.batch;  // iteration 250 of 1000: alpha = (1 + cos(pi / 4)) / 2
        forward_convolutional_layer_gpu(l, s);
        const std::vector<float> got = pull(l.output_gpu, (size_t)l.batch * l.outputs);

        // Output is linear with no batch normalisation, so repeating the pass with excitation off
        // on the same state gives the pre-excitation output the excited one is built from.
        l.assisted_excitation = 0;  // the plain output of the same pass
        forward_convolutional_layer_gpu(l, s);
        std::vector<float> want = pull(l.output_gpu, (size_t)l.batch * l.outputs);
        const int spatial = l.out_w * l.out_h;
        // Same schedule as the comment above: (1 + cos(pi · 250 / 1000)) / 2.
        const float alpha = (float)((1 + cos(3.141592 * .25)) / 2);
        for (int y = 0; y < l.out_h; ++y)
            for (int x = 0; x < l.out_w / 2; ++x) {
                const int p = y * l.out_w + x;
                float mean = 0;
                // f · spatial + p indexes image 0's slice, since each image's offset is b · n ·
                // spatial with b = 0. Image 1's values are left untouched in want.
                for (int f = 0; f < l.n; ++f) mean += want[(size_t)f * spatial + p];
                // The mean over the 4 filters at each position is taken from the plain output
                // before any of those filters is changed.
                mean /= l.n;
                for (int f = 0; f < l.n; ++f) want[(size_t)f * spatial + p] += alpha * mean;
            }
        EXPECT_LE(relative_error(got, want.data()), 1e-5);
        cuda_free(truth_gpu);
    }
    free_layer(l);
}

TEST(ConvolutionalDevice, BatchNormalisationOfTheConvolution)
{
    SKIP_WITHOUT_DEVICE();
    // Batch 4, an 8 x 8 input with 3 channels, 6 filters 3 x 3 with pad 1, so the output is also 8
    // x 8. The flag right after LINEAR is 1 in this layer, unlike the other tests.
    layer l = make_convolutional_layer(4, 1, 8, 8, 3, 6, 1, 3, 1, 1, 1, 1, LINEAR, 1, 0, 0, 0, 0, 1, 0, nullptr, 0,
                                       0, 1);
    // values = 4 · 64 = 256 entries per filter enter each batch statistic.
    const int spatial = l.out_h * l.out_w, values = l.batch * spatial;
    for (int f = 0; f < l.n; ++f) {
        l.scales[f] = random_uniform(.5f, 1.5f);
        l.biases[f] = random_uniform(-.5f, .5f);
    }
    {
        both_sides run(l);
        // Inference: the running statistics, as on the CPU.
        std::vector<float> rolling_mean = random_vector(l.n), rolling_variance = random_vector(l.n, .5f, 2.f);
        std::copy(rolling_mean.begin(), rolling_mean.end(), l.rolling_mean);
        std::copy(rolling_variance.begin(), rolling_variance.end(), l.rolling_variance);
        // The push comes after the copies, so the device reads the same running statistics as the
        // host.
        push_convolutional_layer(l);
        forward_convolutional_layer(l, run.cpu_state(0));
        forward_convolutional_layer_gpu(l, run.gpu_state(0));
        EXPECT_DEVICE_NEAR(l.output_gpu, l.output, (size_t)l.batch * l.outputs, 1e-5);

        // Training from zero running statistics: the batch's own (biased) variance normalises, and
        // the running values take 0.01 of the batch mean and of its unbiased variance.
        std::fill(l.rolling_mean, l.rolling_mean + l.n, 0.f);
        std::fill(l.rolling_variance, l.rolling_variance + l.n, 0.f);
        // The zeroed running statistics are pushed as well, so both sides blend the batch
        // statistics into zero.
        push_convolutional_layer(l);
        forward_convolutional_layer(l, run.cpu_state(1));  // l.x, l.mean, l.variance (unbiased)
        forward_convolutional_layer_gpu(l, run.gpu_state(1));
        std::vector<float> expected((size_t)l.batch * l.outputs), mean_01(l.n), variance_01(l.n);
        for (int f = 0; f < l.n; ++f) {
            // The host records the unbiased variance. Multiplying by (values − 1) / values gives
            // the biased one, here 255 / 256 of it.
            const double biased = l.variance[f] * (values - 1.0) / values;
            for (int b = 0; b < l.batch; ++b)
                for (int p = 0; p < spatial; ++p) {
                    // Entries are laid out image by image, then filter by filter, then position by
                    // position.
                    const size_t i = ((size_t)b * l.n + f) * spatial + p;
                    expected[i] = (float)(l.scales[f] * (l.x[i] - l.mean[f]) / std::sqrt(biased + .00001) + l.biases[f]);
                }
            // Starting from zero, the running value 0.99 · 0 + 0.01 · batch value is just 0.01
            // times the batch value.
            mean_01[f] = .01f * l.mean[f];
            variance_01[f] = .01f * l.variance[f];
        }
        EXPECT_DEVICE_NEAR(l.output_gpu, expected.data(), expected.size(), 1e-4);
        EXPECT_DEVICE_NEAR(l.rolling_mean_gpu, mean_01.data(), l.n, 1e-4);
        EXPECT_DEVICE_NEAR(l.rolling_variance_gpu, variance_01.data(), l.n, 1e-4);
    }
    free_layer(l);
}

TEST(BatchnormDevice, BackwardFollowsTheBatchStatistics)
{
    SKIP_WITHOUT_DEVICE();
    layer l = make_batchnorm_layer(3, 5, 4, 3, 1);
    const int spatial = l.out_h * l.out_w, values = l.batch * spatial;
    // Scales away from 1 make γ visible in dx and in the scale update.
    for (int f = 0; f < l.c; ++f) l.scales[f] = random_uniform(.5f, 1.5f);
    {
        both_sides run(l);
        push_layer_parameters(l);
        // Only the device passes run. The reference below is computed on the host from run.input,
        // which the device input was copied from.
        forward_batchnorm_layer_gpu(l, run.gpu_state(1));
        const std::vector<float> dy = random_vector((size_t)l.batch * l.outputs);
        // dy goes to the device delta only; l.delta on the host is not used in this test.
        cuda_push_array(l.delta_gpu, dy.data(), dy.size());
        backward_batchnorm_layer_gpu(l, run.gpu_state(1));

        // dx = γ / σ · (dy − mean(dy) − x̂ · mean(dy · x̂)) with the biased batch variance.
        std::vector<float> dx(dy.size()), dscale(l.c, 0.f), dbias(l.c, 0.f);
        for (int f = 0; f < l.c; ++f) {
            double mean = 0, var = 0, sum_dy = 0, sum_dy_xhat = 0;
            // Index of image b, position p in channel f, in the same
            // image-then-channel-then-position layout.
            auto at = [&](int b, int p) { return ((size_t)b * l.c + f) * spatial + p; };
            for (int b = 0; b < l.batch; ++b)
                for (int p = 0; p < spatial; ++p) mean += run.input[at(b, p)];
            mean /= values;
            for (int b = 0; b < l.batch; ++b)
                for (int p = 0; p < spatial; ++p) var += std::pow(run.input[at(b, p)] - mean, 2);
            // Dividing by values rather than values − 1 gives the biased variance the formula
            // above uses.
            var /= values;
            const double sd = std::sqrt(var + .00001);
            for (int b = 0; b < l.batch; ++b)
                for (int p = 0; p < spatial; ++p) {
                    const double xhat = (run.input[at(b, p)] - mean) / sd;
                    sum_dy += dy[at(b, p)];
                    sum_dy_xhat += dy[at(b, p)] * xhat;
                }
            for (int b = 0; b < l.batch; ++b)
                for (int p = 0; p < spatial; ++p) {
                    const double xhat = (run.input[at(b, p)] - mean) / sd;
                    dx[at(b, p)] = (float)(l.scales[f] / sd * (dy[at(b, p)] - sum_dy / values - xhat * sum_dy_xhat / values));
                }
            // The scale gradient is Σ dy · x̂ and the bias gradient is Σ dy over every image and
            // position of the channel.
            dscale[f] = (float)sum_dy_xhat;
            dbias[f] = (float)sum_dy;
        }
        EXPECT_DEVICE_NEAR(run.prev_delta_gpu, dx.data(), dx.size(), 1e-4);
        EXPECT_DEVICE_NEAR(l.scale_updates_gpu, dscale.data(), l.c, 1e-4);
        EXPECT_DEVICE_NEAR(l.bias_updates_gpu, dbias.data(), l.c, 1e-4);

        // The update moves biases and scales by rate / batch times their gradients.
        const std::vector<float> scales_before = pull(l.scales_gpu, l.c);
        // Momentum and decay are 0, so only the rate / batch step remains.
        update_batchnorm_layer_gpu(l, l.batch, .1f, 0, 0, 1);
        // dscale is reused as the expected array: the pulled scale plus 0.1 / batch times its
        // gradient.
        for (int f = 0; f < l.c; ++f) dscale[f] = scales_before[f] + .1f / l.batch * dscale[f];
        EXPECT_DEVICE_NEAR(l.scales_gpu, dscale.data(), l.c, 1e-5);
    }
    free_layer(l);
}

TEST(PoolingDevice, PassesMatchTheCpu)
{
    SKIP_WITHOUT_DEVICE();
    // One pooling setup. AVGPOOL ignores these fields and uses a whole-map average layer; the
    // others go to make_maxpool_layer, with LOCAL_AVGPOOL choosing averaging over windows.
    struct Case {
        LAYER_TYPE type;
        int size, stride_x, stride_y, padding, depth;
    } cases[] = {
        {MAXPOOL, 2, 2, 2, 1, 0},       {MAXPOOL, 3, 1, 1, 2, 0},       {MAXPOOL, 3, 2, 1, 2, 0},
        {MAXPOOL, 1, 1, 1, 0, 1},       {LOCAL_AVGPOOL, 3, 1, 1, 2, 0}, {LOCAL_AVGPOOL, 2, 2, 2, 1, 0},
        {AVGPOOL, 0, 0, 0, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << k.type << " size " << k.size << " stride " << k.stride_x << "x"
                                        << k.stride_y);
        layer l = k.type == AVGPOOL ? make_avgpool_layer(2, 9, 7, 6)
                                    : make_maxpool_layer(2, 7, 9, 6, k.size, k.stride_x, k.stride_y, k.padding,
                                                         k.depth, 2, 0, k.type == LOCAL_AVGPOOL, 1);
        {
            both_sides run(l);
            // Pooling is held to a tighter tolerance than the convolution's 1e-5 and 1e-4.
            expect_output_and_input_gradient_match(run, 1e-6, 1e-5);
        }
        free_layer(l);
    }
}

TEST(ConnectedDevice, PassesMatchTheCpu)
{
    SKIP_WITHOUT_DEVICE();
    for (ACTIVATION a : {LINEAR, LEAKY, LOGISTIC}) {
        // As in test_cudnn_choice.cpp, this makes a layer with batch 3, 37 inputs and 11 outputs.
        layer l = make_connected_layer(3, 1, 37, 11, a, 0);
        for (int i = 0; i < l.outputs; ++i) l.biases[i] = random_uniform(-.5f, .5f);
        {
            both_sides run(l);
            push_layer_parameters(l);
            // A connected layer has one bias per output, so outputs is what counts the biases.
            expect_passes_match(run, l.outputs);
        }
        free_layer(l);
    }
}

TEST(ConvolutionalDevice, DeformableUpdateMatchesTheCpuUpdateOfTheAveragedGroups)
{
    SKIP_WITHOUT_DEVICE();
    // The weights are four groups, each a deformation of the first. The device update maps the
    // updates back, averages them over the groups, steps as the CPU update does, and deforms the
    // first group into the others again; the reference runs those steps on the host.
    struct deform_case {
        const char *key;
        device_body::deform_kind kind;
        float angle;  // as the layer hands it to the transform
    } cases[] = {{"rotate", device_body::DEFORM_ROTATE, 0},
                 {"sway", device_body::DEFORM_SWAY, 15},
                 {"stretch", device_body::DEFORM_STRETCH, .15f},
                 {"stretch_sway", device_body::DEFORM_STRETCH_SWAY, 15}};
    const int batch = 2;
    for (const deform_case &k : cases) {
        SCOPED_TRACE(k.key);
        // The deformation key set to 1 is what splits the weights into four deformed groups.
        Options o{{"filters", "8"}, {"size", "3"}, {"stride", "1"}, {"pad", "1"}, {"activation", "linear"}, {k.key, "1"}};
        layer l = parse_convolutional(o.l, params_for(6, 6, 2, batch));
        make_device_twins(l);
        // nweights is split into four equal groups of quarter weights each.
        const size_t n = l.nweights, quarter = n / 4;
        // Updates range from -5 to 5, much wider than the weights, so a wrong mapping or average
        // shows clearly in the result.
        const std::vector<float> weights = random_vector(n), updates = random_vector(n, -5, 5);
        std::copy(weights.begin(), weights.end(), l.weights);
        std::copy(updates.begin(), updates.end(), l.weight_updates);
        for (int f = 0; f < l.n; ++f) l.bias_updates[f] = random_uniform(-1, 1);
        // The device starts from the raw weights and updates. The host reference below builds its
        // averaged updates on the host only.
        push_convolutional_layer(l);

        std::vector<float> mapped_back(n), averaged(n), expanded(n), expected(n);
        // The final argument 1 maps each group's updates back onto the first group's layout. The
        // forward deformation below passes 0.
        for (size_t i = 0; i < n; ++i)
            device_body::deform_weights(i, k.kind, updates.data(), mapped_back.data(), (int)n, l.size, k.angle, 1);
        // Each first-group position is averaged with the three positions it maps to, and the mean
        // is written into all four groups.
        for (size_t i = 0; i < quarter; ++i) {
            const float mean = (mapped_back[i] + mapped_back[quarter + i] + mapped_back[2 * quarter + i] +
                                mapped_back[3 * quarter + i]) / 4;
            for (int g = 0; g < 4; ++g) averaged[g * quarter + i] = mean;
        }
        // The host update runs on the averaged updates, standing in for the device's own
        // averaging.
        std::copy(averaged.begin(), averaged.end(), l.weight_updates);
        update_convolutional_layer(l, batch, .01f, .9f, .0005f);
        // i % quarter repeats the first group's updated weights four times before they are
        // deformed into the other groups.
        for (size_t i = 0; i < n; ++i) expanded[i] = l.weights[i % quarter];
        for (size_t i = 0; i < n; ++i)
            device_body::deform_weights(i, k.kind, expanded.data(), expected.data(), (int)n, l.size, k.angle, 0);

        // The device update receives the same rate, momentum, decay and batch as the host update
        // above.
        update_convolution_gpu(l, batch, .01f, .9f, .0005f, 1);
        std::vector<float> got_weights(n), got_updates(n);
        cuda_pull_array(l.weights_gpu, got_weights.data(), n);
        cuda_pull_array(l.weight_updates_gpu, got_updates.data(), n);
        EXPECT_LE(relative_error(got_weights, expected.data()), 1e-5);
        // After the host update, l.weight_updates holds what its update rule left of the averaged
        // updates, which the device array must match.
        EXPECT_LE(relative_error(got_updates, l.weight_updates), 1e-5) << "momentum times the averaged updates";
        free_layer(l);
    }
}

// A layer on an auxiliary stream works on that stream of the device it lives on: every device has
// its own auxiliary streams and cuDNN handles (a stream or handle of another device is refused).
TEST(ConvolutionalDevice, AnAuxiliaryStreamLayerRunsOnEveryDevice)
{
    // Both device 0 and device 1 are used, so fewer than two devices skips the test.
    if (!cuda_device_usable() || get_device_count() < 2) GTEST_SKIP() << "fewer than 2 devices";
    cudaStream_t side[2] = {};
    for (int device : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "device " << device);
        // The device is chosen before the stream is switched, so the stream belongs to that
        // device.
        cuda_set_device(device);
        side[device] = switch_stream(2);  // the arrays are made on the stream the layer works on
        layer l = make_convolutional_layer(2, 1, 9, 9, 8, 8, 1, 3, 1, 1, 1, 1, LEAKY, 0, 0, 0, 0, 0, 1, 0, nullptr, 0,
                                           0, 0);
        // The layer works on auxiliary stream 2 and names stream 3 as wait_stream.
        l.stream = 2;
        l.wait_stream = 3;
        {
            both_sides run(l);
            push_convolutional_layer(l);
            forward_convolutional_layer(l, run.cpu_state(0));
            forward_convolutional_layer_gpu(l, run.gpu_state(0));
            std::vector<float> out((size_t)l.batch * l.outputs);
            cuda_pull_array(l.output_gpu, out.data(), out.size());
            EXPECT_LE(relative_error(out, l.output), 1e-5);
        }
        free_layer(l);
    }
    // Stream 2 of device 0 and stream 2 of device 1 must be different handles.
    EXPECT_NE(side[0], side[1]);
    // Device 0 is selected again for whatever runs after this test.
    cuda_set_device(0);
}

#else

// Keeps the test suite present in builds without device support, reported as skipped.
TEST(ConvolutionalDevice, NeedsTheGpuBuild) { GTEST_SKIP() << "built without QUILLON_GPU"; }

#endif
