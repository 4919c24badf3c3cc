// Network execution and the training schedule: learning-rate policies, the update gating, the
// moving average and filter rejection schedules, the forward/backward walk, training on a batch,
// batch-norm fusion, resizing, and a small regression trained end to end.
#include "core/network.h"
#include "core/precision.h"

#include "layers/convolutional_layer.h"
#include "layers/maxpool_layer.h"
#include "cpu/thread_pool.h"
#include "core/layer.h"
#include "core/learning_rate.h"
#include "base/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Counting allocator: every malloc, calloc and realloc of the process is counted while enabled.
// Sanitizer builds keep their own allocator, and the check is skipped there.
static long counted_allocations = 0;
// Counting happens only while this flag is set. The tests set it just around the calls they
// measure, so allocations made by the test framework and by setup are not counted.
static bool counting_allocations = false;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// ForwardPassAllocatesNothing reads this macro to decide whether it can count allocations or must
// skip.
#define QUILLON_COUNTING_ALLOCATOR 1
// The overrides below forward to these glibc entry points rather than to malloc itself, which
// would call the override again without end.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
// The process-wide malloc is replaced; each call adds one to the counter while counting is on and
// is otherwise passed straight through.
extern "C" void *malloc(size_t size)
{
    if (counting_allocations) ++counted_allocations;
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size)
{
    if (counting_allocations) ++counted_allocations;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size)
{
    if (counting_allocations) ++counted_allocations;
    return __libc_realloc(p, size);
}
#endif

namespace {

// A network record with its cells, sized for n layers; layers are filled by each test.
network test_network(int n, int batch = 1, int subdivisions = 1)
{
    // batch and subdivisions are set on the returned record because set_iteration multiplies by
    // both.
    network net = make_network(n);
    net.batch = batch;
    net.subdivisions = subdivisions;
    return net;
}

// Stores seen as iteration × batch × subdivisions, so code that reads the iteration as seen /
// (batch × subdivisions) gets back exactly the requested iteration. For example, batch 4,
// subdivisions 16 and iteration 500 store 32000.
void set_iteration(network &net, int iteration)
{
    *net.seen = (uint64_t)iteration * net.batch * net.subdivisions;
}

// Releases the record's own cells; layers made by hand are released by their tests.
void release_cells(network &net)
{
    // Blanking each layer first leaves free_network none of the hand-made or stack arrays those
    // layers point at.
    for (int i = 0; i < net.n; ++i) net.layers[i] = layer{};
    free_network(net);
}

// The policy is a plain int so that a case can carry a value outside the named policies. The name
// labels failures.
struct rate_case {
    const char *name;
    int policy;
    int iteration;
    double expected;
};

} // namespace

TEST(LearningRate, PoliciesAtChosenIterations)
{
    const double lr_min = .00001;
    // The expected values are built from the float .9995f widened to double, which matches what
    // net.gamma actually holds.
    const double gamma = .9995f;
    // Traces with base rate .001: burn-in at 500 of 1000 with power 4 gives .001 × .5⁴. Step 2500
    // / 1000 gives two halvings. Poly at 5000 of 10000 gives (1 - .5)⁴, and at 10000 it gives 0.
    // Sigmoid at 1002 against step 1000 gives exp(gamma × 2). SGDR ends its first 2000 cycle at
    // lr_min, and 4000 sits midway through the doubled 4000 cycle. An unknown policy returns the
    // base rate.
    const rate_case cases[] = {
        {"burn-in half way", CONSTANT, 500, 0.001 * pow(0.5, 4)},
        {"burn-in over", CONSTANT, 1000, 0.001},
        {"constant", CONSTANT, 5000, 0.001},
        {"step", STEP, 2500, 0.001 * pow(0.5, 2)},
        {"exp", EXP, 2000, 0.001 * pow(gamma, 2000)},
        {"poly", POLY, 5000, 0.001 * pow(0.5, 4)},
        {"poly at the end", POLY, 10000, 0},
        {"steps before", STEPS, 1000, 0.001},
        {"sigmoid", SIG, 1002, 0.001 / (1 + exp((double)(.9995f * 2.f)))},
        {"sgdr first cycle end", SGDR, 2000, lr_min},
        {"sgdr second cycle middle", SGDR, 4000, lr_min + 0.5 * (0.001 - lr_min) * (1 + cos(2000 * 3.14159265 / 4000))},
        {"weird policy", 9, 2000, 0.001},
    };
    for (const rate_case &c : cases) {
        network net = test_network(0, 4, 16);
        net.learning_rate = .001f;
        net.learning_rate_min = (float)lr_min;
        net.burn_in = 1000;
        net.power = 4;
        // memcpy places the raw int into the enum field, so 9 reaches the rate code unchanged.
        memcpy(&net.policy, &c.policy, sizeof net.policy);
        net.step = 1000;
        net.scale = .5f;
        net.gamma = .9995f;
        net.max_batches = 10000;
        net.sgdr_cycle = 2000;
        net.sgdr_mult = 2;
        net.steps = nullptr;
        net.num_steps = 0;
        set_iteration(net, c.iteration);
        // The tolerance is relative plus a tiny absolute term, so the zero expected at the end of
        // poly still compares.
        EXPECT_NEAR(get_current_rate(net), c.expected, 1e-6 * c.expected + 1e-12) << c.name;
        release_cells(net);
    }
}

TEST(LearningRate, StepsTakeEffectAtTheirIteration)
{
    // With batch and subdivisions of 1, seen equals the iteration.
    network net = test_network(0);
    int steps[] = {400, 450};
    float scales[] = {.1f, .1f};
    net.learning_rate = .01f;
    net.policy = STEPS;
    net.steps = steps;
    net.scales = scales;
    net.num_steps = 2;
    const struct {
        int iteration;
        float rate;
    } cases[] = {{0, .01f}, {399, .01f}, {400, .001f}, {449, .001f}, {450, .0001f}, {10000, .0001f}};
    for (auto c : cases) {
        set_iteration(net, c.iteration);
        EXPECT_FLOAT_EQ(get_current_rate(net), c.rate) << c.iteration;
    }
    // The pointers to these stack arrays are cleared so the released record no longer refers to
    // them.
    net.steps = nullptr;
    net.scales = nullptr;
    release_cells(net);
}

TEST(LearningRate, SgdrCyclesGrowByTheFactor)
{
    network net = test_network(0);
    net.learning_rate = .01f;
    net.learning_rate_min = .001f;
    net.policy = SGDR;
    net.sgdr_cycle = 100;
    net.sgdr_mult = 2;
    // The lambda sets seen for the iteration and reads the rate.
    auto rate_at = [&](int it) {
        set_iteration(net, it);
        return get_current_rate(net);
    };
    EXPECT_FLOAT_EQ(rate_at(0), .01f);
    // The first cycle is 100 long and ends at the minimum.
    EXPECT_FLOAT_EQ(rate_at(100), .001f);
    // The second cycle is 100 × 2 = 200 long, starting after 100. At position 1 the rate is
    // cos(π·1/200) of the way between min and max.
    EXPECT_FLOAT_EQ(rate_at(101), (float)(.001 + .5 * .009 * (1 + cos(1 * 3.14159265 / 200))));
    EXPECT_FLOAT_EQ(rate_at(300), .001f);
    // The third cycle is 400 long and starts after 100 + 200 = 300.
    EXPECT_FLOAT_EQ(rate_at(301), (float)(.001 + .5 * .009 * (1 + cos(1 * 3.14159265 / 400))));
    // Position 200 of 400 makes the cosine 0, so the rate is the midpoint .0055.
    EXPECT_FLOAT_EQ(rate_at(500), (float)(.001 + .5 * .009 * (1 + cos(200 * 3.14159265 / 400))));
    // The fourth cycle of 800 starts after 100 + 200 + 400 = 700.
    EXPECT_FLOAT_EQ(rate_at(701), (float)(.001 + .5 * .009 * (1 + cos(1 * 3.14159265 / 800))));
    release_cells(net);
}

TEST(LearningRate, ExpWithUnitGammaAndRandomStayInRange)
{
    network net = test_network(0);
    net.learning_rate = .01f;
    net.policy = EXP;
    // A gamma of 1 makes gamma^iteration 1 at any iteration, so EXP returns the base rate.
    net.gamma = 1;
    set_iteration(net, 12345);
    EXPECT_FLOAT_EQ(get_current_rate(net), .01f);
    net.policy = RANDOM;
    net.power = 1;
    // lo and hi start outside the expected range, so the first draw sets both. The last check
    // needs at least two different draws among the 200.
    float lo = 1, hi = 0;
    for (int i = 0; i < 200; ++i) {
        const float r = get_current_rate(net);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    EXPECT_GE(lo, 0);
    EXPECT_LE(hi, .01f);
    EXPECT_LT(lo, hi);
    release_cells(net);
}

TEST(LearningRate, WeirdPolicyIsReported)
{
    network net = test_network(0);
    net.learning_rate = .5f;
    const int weird = 8;
    memcpy(&net.policy, &weird, sizeof net.policy);
    testing::internal::CaptureStderr();
    EXPECT_FLOAT_EQ(get_current_rate(net), .5f);
    // Besides the message on stderr, an unknown policy still yields the base rate.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Policy is weird!\n");
    release_cells(net);
}

TEST(LearningRate, SequenceSchedule)
{
    network net = test_network(0);
    net.subdivisions = 16;
    net.sequential_subdivisions = 4;
    // With subdivisions 16 and sequential_subdivisions 4 the value is 4, and zero sequential
    // subdivisions still yields 1.
    EXPECT_EQ(get_sequence_value(net), 4);
    net.sequential_subdivisions = 0;
    EXPECT_EQ(get_sequence_value(net), 1);

    int steps[] = {10, 20};
    float seq_scales[] = {2, 4};
    net.steps = steps;
    net.seq_scales = seq_scales;
    net.num_steps = 2;
    net.init_sequential_subdivisions = 1;
    set_iteration(net, 5);
    // Before the first step only init_sequential_subdivisions applies.
    EXPECT_EQ(get_current_seq_subdivisions(net), 1);
    set_iteration(net, 10);
    EXPECT_EQ(get_current_seq_subdivisions(net), 2);
    set_iteration(net, 20);
    // Both steps have passed: 1 × 2 × 4 = 8.
    EXPECT_EQ(get_current_seq_subdivisions(net), 8);
    // The scales array is read afresh on each call. Here 1 × 2 × 100 = 200 comes out as 16, equal
    // to net.subdivisions, so the value is held at that bound.
    seq_scales[1] = 100;
    EXPECT_EQ(get_current_seq_subdivisions(net), 16);
    net.steps = nullptr;
    net.seq_scales = nullptr;
    release_cells(net);
}

// --- update gating

namespace {
// Captures what the update callback receives: which layer it was, the batch and rate passed, and
// the t and deform fields of the layer copy it was given.
struct update_call {
    int layer_n;
    int batch;
    float rate;
    int t;
    int deform;
};
// The update callback is a bare function pointer with no context argument, so the calls are
// gathered in a global.
std::vector<update_call> update_calls;

// The layer arrives by value, so the t and deform read here are those update_network put into its
// working copy.
void record_update(layer l, int batch, float learning_rate, float momentum, float decay)
{
    update_calls.push_back({l.n, batch, learning_rate, l.t, l.deform});
}
} // namespace

TEST(UpdateNetwork, GatingFlagsAndWorkingCopy)
{
    // With batch 2 and subdivisions 3, each update is expected to receive a batch of 6.
    network net = test_network(5, 2, 3);
    net.learning_rate = .1f;
    net.burn_in = 1000;
    net.power = 1;
    net.max_batches = 4000;
    for (int i = 0; i < 5; ++i) {
        net.layers[i].n = i;
        net.layers[i].train = 1;
        net.layers[i].deform = 1;
        net.layers[i].update = record_update;
    }
    // Layer 1 is updated only from iteration 2000 = burn_in × 2 on. Layer 2 is held back through
    // iteration 500. Layer 3, training only batch-norm, and layer 4, not training, never appear in
    // the calls.
    net.layers[1].burnin_update = 2;
    net.layers[2].dont_update = 500;
    net.layers[3].train_only_bn = 1;
    net.layers[4].train = 0;

    auto updated_at = [&](int iteration) {
        // The recorder is cleared and the seen counter set before each pass, so the returned list
        // holds only that iteration's updates.
        update_calls.clear();
        set_iteration(net, iteration);
        update_network(net);
        std::vector<int> who;
        for (auto &c : update_calls) {
            who.push_back(c.layer_n);
            EXPECT_EQ(c.batch, 6);
            EXPECT_EQ(c.t, iteration);
            // Copies passed after iteration 2000 carry deform 0, and earlier ones carry 1.
            EXPECT_EQ(c.deform, iteration > 2000 ? 0 : 1);
        }
        return who;
    };
    // At 500 the dont_update limit still holds layer 2, and 501 is the first iteration that lets
    // it through.
    EXPECT_EQ(updated_at(500), (std::vector<int>{0}));
    EXPECT_EQ(updated_at(501), (std::vector<int>{0, 2}));
    EXPECT_EQ(updated_at(1999), (std::vector<int>{0, 2}));
    EXPECT_EQ(updated_at(2000), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(updated_at(2001), (std::vector<int>{0, 1, 2}));
    // Past burn-in the rate handed to update is the base rate .1.
    EXPECT_FLOAT_EQ(update_calls[0].rate, .1f);
    // The layers in the array keep t 0 and deform 1, so update_network changed only the copies it
    // passed.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(net.layers[i].t, 0);
        EXPECT_EQ(net.layers[i].deform, 1);
    }
    release_cells(net);
}

// --- moving average and filter rejection

namespace {
// A convolution record with hand-made arrays: n filters of c x size x size weights.
layer hand_conv(int n, int c, int size, bool ema)
{
    // The layer starts zeroed. xcalloc zero-fills each array, and the moving-average arrays exist
    // only when ema is requested.
    layer l = {};
    l.type = CONVOLUTIONAL;
    l.activation = LEAKY;
    l.n = n;
    l.c = c;
    l.size = size;
    l.groups = 1;
    l.nweights = n * c * size * size;
    l.weights = (float *)xcalloc(l.nweights, sizeof(float));
    l.biases = (float *)xcalloc(n, sizeof(float));
    l.scales = (float *)xcalloc(n, sizeof(float));
    if (ema) {
        l.weights_ema = (float *)xcalloc(l.nweights, sizeof(float));
        l.biases_ema = (float *)xcalloc(n, sizeof(float));
        l.scales_ema = (float *)xcalloc(n, sizeof(float));
    }
    return l;
}

void free_hand(layer &l)
{
    // free of a null pointer does nothing, so layers without moving-average arrays are released
    // the same way.
    float *arrays[] = {l.weights, l.biases, l.scales, l.weights_ema, l.biases_ema, l.scales_ema};
    for (float *a : arrays) free(a);
    l = layer{};
}
} // namespace

TEST(Ema, UpdateAndApply)
{
    network net = test_network(1);
    net.layers[0] = hand_conv(2, 1, 1, true);
    layer &l = net.layers[0];
    l.weights[0] = 2;
    l.weights[1] = 4;
    l.biases[0] = 1;
    l.scales[1] = 3;
    // All moving-average arrays are still zero at this point.
    EXPECT_EQ(is_ema_initialized(net), 0);
    // An alpha of 0 copies the current parameters into the averages, for example weights_ema[1] =
    // 4.
    ema_update(net, 0);
    EXPECT_EQ(is_ema_initialized(net), 1);
    EXPECT_FLOAT_EQ(l.weights_ema[1], 4);
    l.weights[1] = 0;
    l.biases[0] = 0;
    // Each average becomes alpha × average + (1 - alpha) × value. For weights, .75 × 4 + .25 × 0 =
    // 3; the bias goes 1 → .75; the scale stays at 3.
    ema_update(net, .75f);
    EXPECT_FLOAT_EQ(l.weights_ema[1], 3);
    EXPECT_FLOAT_EQ(l.biases_ema[0], .75f);
    EXPECT_FLOAT_EQ(l.scales_ema[1], 3);
    // Apply copies the averages back over the live parameters.
    ema_apply(net);
    EXPECT_FLOAT_EQ(l.weights[1], 3);
    EXPECT_FLOAT_EQ(l.biases[0], .75f);
    free_hand(l);
    release_cells(net);
}

TEST(Ema, ScheduleOverTraining)
{
    network net = test_network(1);
    net.layers[0] = hand_conv(1, 1, 1, true);
    net.layers[0].weights[0] = 1;
    net.ema_alpha = .5f;
    net.max_batches = 10000;
    auto messages_at = [&](int iteration) {
        *net.cur_iteration = iteration;
        testing::internal::CaptureStdout();
        apply_ema_and_rejection(net);
        return testing::internal::GetCapturedStdout();
    };
    // With max_batches 10000, averaging starts at half the run, 5000, and that first call also
    // initialises the averages.
    EXPECT_EQ(messages_at(4999), "");
    EXPECT_EQ(messages_at(5000), " EMA initialization \n ema_update(), ema_alpha = 0.500000 \n");
    EXPECT_EQ(messages_at(5001), " ema_update(), ema_alpha = 0.500000 \n");
    EXPECT_EQ(messages_at(8999), " ema_update(), ema_alpha = 0.500000 \n");
    // A distinctive average makes the copy-back at 9000, 90% of the run, visible. After that no
    // further messages appear.
    net.layers[0].weights_ema[0] = 7;
    EXPECT_EQ(messages_at(9000), " ema_apply() \n");
    EXPECT_FLOAT_EQ(net.layers[0].weights[0], 7);
    EXPECT_EQ(messages_at(9001), "");
    free_hand(net.layers[0]);
    release_cells(net);
}

TEST(RejectSimilarWeights, ReplacesTheFirstOfTheClosestPair)
{
    network net = test_network(3);
    net.layers[1] = hand_conv(3, 2, 1, false);
    layer &l = net.layers[1];
    // Three filters of two weights: (1, 0), (1, .1) and (0, 1). The first two have the largest
    // cosine, 1 / √1.01 ≈ .995, which is above the .4 threshold.
    const float w[] = {1, 0, 1, .1f, 0, 1};
    memcpy(l.weights, w, sizeof w);
    l.biases[0] = 5;
    l.scales[0] = 5;
    testing::internal::CaptureStdout();
    // Layers 0 and 2 are blank, so only layer 1 is examined.
    reject_similar_weights(net, .4f);
    const std::string out = testing::internal::GetCapturedStdout();
    char expected[256];
    snprintf(expected, sizeof expected,
             " reject_similar_weights: i = 1, l.n = 3, w1 = 0, w2 = 1, sim = %f, thresh = %f \n rejecting... \n",
             (float)(1 / sqrt(1.01)), .4f);
    EXPECT_EQ(out, expected);
    // Filter 0, the first of the pair, is reset: bias 0, scale 1, and new weights. Filter 2 is
    // left as it was.
    EXPECT_EQ(l.biases[0], 0);
    EXPECT_EQ(l.scales[0], 1);
    EXPECT_EQ(l.weights[4], 0);
    EXPECT_EQ(l.weights[5], 1);
    // The new weight is bounded by √(2/2) = 1, plus a small float margin.
    EXPECT_LE(std::fabs(l.weights[0]), std::sqrt(2.f / 2) + 1e-6f);

    // A layer feeding a detection head within three layers is left alone.
    net.layers[2].type = VUMO;
    testing::internal::CaptureStdout();
    reject_similar_weights(net, .4f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    free_hand(l);
    release_cells(net);
}

TEST(RejectSimilarWeights, RunsEveryFrequencyUntilThreeQuarters)
{
    network net = test_network(2);
    net.layers[1] = hand_conv(2, 1, 1, false);
    net.layers[1].weights[0] = 1;
    net.layers[1].weights[1] = -1;
    // With a frequency of 100 and max_batches 10000, the pass runs at multiples of 100 below three
    // quarters of the run, 7500. Any printed line marks a run.
    net.weights_reject_freq = 100;
    net.max_batches = 10000;
    auto ran_at = [&](int iteration) {
        *net.cur_iteration = iteration;
        testing::internal::CaptureStdout();
        apply_ema_and_rejection(net);
        return !testing::internal::GetCapturedStdout().empty();
    };
    EXPECT_TRUE(ran_at(100));
    EXPECT_FALSE(ran_at(150));
    EXPECT_TRUE(ran_at(7400));
    EXPECT_FALSE(ran_at(7500));
    free_hand(net.layers[1]);
    release_cells(net);
}

// --- the forward and backward walk

namespace {
// Records the order of layer calls as "f" or "b" followed by the layer index from the state.
std::vector<std::string> walk;

void record_forward(layer l, network_state s)
{
    walk.push_back("f" + std::to_string(s.index));
    // The cost is the first input value, which lets tests read back exactly what each pass
    // received.
    if (l.cost) *l.cost = (float)s.input[0];
    l.output[0] = s.input[0] + 1;
}

void record_backward(layer l, network_state s)
{
    walk.push_back("b" + std::to_string(s.index));
}

// n layers of one output each: layer i adds 1 to its input; every layer with a cost cell reports
// its input as the cost.
network chain(int n, int batch = 1)
{
    // Every layer trains and owns a one-float-per-image output and delta. No layer has a cost cell
    // until a test assigns one.
    network net = test_network(n, batch);
    for (int i = 0; i < n; ++i) {
        layer &l = net.layers[i];
        l.type = ACTIVE;
        l.batch = batch;
        l.inputs = l.outputs = 1;
        l.train = 1;
        l.output = (float *)xcalloc(batch, sizeof(float));
        l.delta = (float *)xcalloc(batch, sizeof(float));
        l.forward = record_forward;
        l.backward = record_backward;
    }
    return net;
}
} // namespace

TEST(Execution, BackwardStopsAndSkips)
{
    network net = chain(8);
    net.layers[5].stopbackward = 1;
    float x = 0;
    network_state state = {};
    // state.input gives the first layer something to read when the walk reaches it.
    state.input = &x;
    state.net = net;
    walk.clear();
    backward_network(net, state);
    // The walk goes from the last layer down. At a stopbackward layer it ends without calling that
    // layer.
    EXPECT_EQ(walk, (std::vector<std::string>{"b7", "b6"}));

    net.layers[5].stopbackward = 0;
    net.layers[5].onlyforward = 1;
    walk.clear();
    backward_network(net, state);
    // onlyforward skips just that layer, and the walk continues to layer 0.
    EXPECT_EQ(walk, (std::vector<std::string>{"b7", "b6", "b4", "b3", "b2", "b1", "b0"}));
    free_network(net);
}

TEST(Execution, ForwardZeroesDeltasOnlyWhenTraining)
{
    network net = chain(2);
    net.layers[0].delta[0] = 3;
    net.layers[1].delta[0] = 3;
    net.layers[1].train = 0;
    float x = 5;
    // Each layer adds 1: 5 → 6 → 7. Prediction leaves layer 0's delta as it was.
    EXPECT_EQ(network_predict(net, &x)[0], 7);
    EXPECT_EQ(net.layers[0].delta[0], 3);
    network_state state = {};
    state.input = &x;
    state.train = 1;
    state.net = net;
    forward_network(net, state);
    // A training pass zeroes deltas only for layers whose train flag is set, so layer 1 keeps its
    // 3.
    EXPECT_EQ(net.layers[0].delta[0], 0);
    EXPECT_EQ(net.layers[1].delta[0], 3);
    free_network(net);
}

TEST(Execution, OutputSizeSkipsTrailingCostLayers)
{
    network net = chain(3);
    net.layers[1].outputs = 7;
    net.layers[1].type = COST;
    net.layers[2].type = COST;
    // Trailing COST layers are skipped, so the size is layer 0's, and layer 1's 7 is ignored.
    EXPECT_EQ(get_network_output_size(net), 1);
    EXPECT_EQ(get_network_output(net), net.layers[0].output);
    net.layers[0].type = COST;
    // Even when every layer is COST, the search stops at layer 0 and returns its output.
    EXPECT_EQ(get_network_output(net), net.layers[0].output);
    free_network(net);
}

TEST(Execution, TrainWaitkeyRunsOnePassPerMiniBatch)
{
    const int batch = 2;
    network net = chain(1, batch);
    float cost = 0;
    net.layers[0].cost = &cost;
    data d = {};
    d.X.rows = d.y.rows = 3 * batch;
    d.X.cols = d.y.cols = 1;
    // Six rows make three mini-batches of 2. record_forward reads only input[0], so only the rows
    // 10, 20 and 30 reach the cost, and the zeros fill out each batch.
    std::vector<float> xs = {10, 0, 20, 0, 30, 0}, ys(6);
    std::vector<float *> xr, yr;
    for (int i = 0; i < 6; ++i) {
        xr.push_back(&xs[i]);
        yr.push_back(&ys[i]);
    }
    d.X.vals = xr.data();
    d.y.vals = yr.data();
    walk.clear();
    const float loss = train_network(net, d);
    // seen grows by the batch at each of the three passes, while cur_iteration advances once for
    // the whole train_network call.
    EXPECT_EQ(*net.seen, 3u * batch);
    EXPECT_EQ(*net.cur_iteration, 1);
    EXPECT_EQ(walk, (std::vector<std::string>{"f0", "b0", "f0", "b0", "f0", "b0"}));
    // The loss is the sum of the per-pass costs over the rows: (10 + 20 + 30) / 6 = 10.
    EXPECT_FLOAT_EQ(loss, (10 + 20 + 30) / 6.f);
    // The cost cell is a stack variable, so its pointer is cleared before the network is freed.
    net.layers[0].cost = nullptr;
    free_network(net);
}

TEST(Execution, CostIsTheMeanOfTheCostCells)
{
    network net = chain(3);
    float a = 2, b = 4;
    // With no cost cells the cost is 0, not a division by zero.
    EXPECT_EQ(get_network_cost(net), 0);
    net.layers[0].cost = &a;
    net.layers[2].cost = &b;
    // The mean is taken only over layers that have a cost cell: (2 + 4) / 2 = 3, not a division by
    // all three layers.
    EXPECT_FLOAT_EQ(get_network_cost(net), 3);
    net.layers[0].cost = net.layers[2].cost = nullptr;
    free_network(net);
}

TEST(Execution, CellsAreSharedByCopies)
{
    network net = make_network(2);
    // A plain struct copy shares the seen and cur_iteration cells by pointer, so writes through
    // the copy show in the original.
    network copy = net;
    *copy.seen = 77;
    *copy.cur_iteration = 5;
    EXPECT_EQ(*net.seen, 77u);
    EXPECT_EQ(*net.cur_iteration, 5);
    EXPECT_EQ(get_network_layer(&net, 1), &net.layers[1]);
    net.w = 32;
    net.h = 16;
    EXPECT_EQ(network_width(&net), 32);
    EXPECT_EQ(network_height(&net), 16);
    free_network(net);
}

// --- fusion

TEST(Fusion, FoldsScaleMeanAndVarianceIntoTheFilter)
{
    network net = test_network(1);
    net.layers[0] = hand_conv(1, 2, 1, false);
    layer &l = net.layers[0];
    l.batch_normalize = 1;
    l.scales[0] = 2;
    l.biases[0] = .5f;
    l.rolling_mean = (float *)xcalloc(1, sizeof(float));
    l.rolling_variance = (float *)xcalloc(1, sizeof(float));
    l.rolling_mean[0] = 1;
    // The variance plus .00001 is exactly 4, and its square root 2 cancels the scale of 2. That
    // leaves the weights as they were and makes the bias .5 - 2 × 1 / 2 = -.5.
    l.rolling_variance[0] = 4 - .00001f;
    l.weights[0] = 3;
    l.weights[1] = -1;
    fuse_conv_batchnorm(net);
    EXPECT_NEAR(l.biases[0], -.5f, 1e-6);
    EXPECT_NEAR(l.weights[0], 3, 1e-6);
    EXPECT_NEAR(l.weights[1], -1, 1e-6);
    EXPECT_EQ(l.batch_normalize, 0);
    // Fusion turns batch normalisation off and releases the rolling mean, leaving the convolution
    // to run on the folded filter alone.
    EXPECT_EQ(l.rolling_mean, nullptr);
    free_hand(l);
    release_cells(net);
}

TEST(Fusion, NormalisesShortcutWeights)
{
    network net = test_network(1);
    layer &l = net.layers[0];
    l.type = SHORTCUT;
    l.n = 1;
    l.nweights = 4;
    // With these values, entries 0 and 2 are normalised together, as are entries 1 and 3, each
    // group after subtracting its maximum. So w[0] = 1 / (1 + 1 + .0001), and w[1] = e⁰ / (e⁰ +
    // e⁻² + .0001).
    float w[] = {0, 1, 0, -1};
    l.weights = w;
    l.weights_normalization = SOFTMAX_NORMALIZATION;
    testing::internal::CaptureStdout();
    fuse_conv_batchnorm(net);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " w = 0.000000, w = 1.000000, w = 0.000000, w = -1.000000, l->nweights = 4, j = 0 \n");
    EXPECT_FLOAT_EQ(w[0], 1 / (2 + .0001f));
    EXPECT_FLOAT_EQ(w[2], 1 / (2 + .0001f));
    EXPECT_FLOAT_EQ(w[1], expf(0) / (1 + expf(-2) + .0001f));
    // After normalising, the layer is marked as needing none, so a later pass does not normalise
    // again.
    EXPECT_EQ(l.weights_normalization, NO_NORMALIZATION);

    // Under ReLU normalisation the negative -1 becomes .001 and is divided by its group's sum .001
    // + 3. Entry 1 gets 2 / (2 + 2 + .0001).
    float r[] = {-1, 2, 3, 2};
    l.weights = r;
    l.weights_normalization = RELU_NORMALIZATION;
    testing::internal::CaptureStdout();
    fuse_conv_batchnorm(net);
    testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(r[0], .001f / (3.001f + .0001f));
    EXPECT_FLOAT_EQ(r[1], 2 / (4 + .0001f));
    // The weights point at a stack array and must not be released with the record.
    l.weights = nullptr;
    release_cells(net);
}

TEST(ResizeNetwork, KindWithoutResizeEndsTheProcess)
{
    // EXPECT_EXIT runs the block in a child process, so the exit(1) ends only that child.
    EXPECT_EXIT(
        {
            network net = test_network(1);
            net.layers[0].type = CONNECTED;
            resize_network(&net, 10, 10);
        },
        testing::ExitedWithCode(1), "Resizing type 2 \n(.|\n)*Cannot resize this type of layer");
}

// --- with real convolutions

namespace {

layer conv_layer(int batch, int h, int w, int c, int n, int size, ACTIVATION a, int bn, int train)
{
    // size / 2 is passed as the padding. For the odd sizes used here, outputs keep the input's
    // width and height, as the resize test's out_w 12 and out_h 10 show.
    return make_convolutional_layer(batch, 1, h, w, c, n, 1, size, 1, 1, 1, size / 2, a, bn, 0, 0, 0, 0, 0, 0,
                                    nullptr, 0, 0, train);
}

// Takes ownership of the layers, chains nothing (the caller gives matching shapes) and sizes the
// shared workspace.
network network_of(std::vector<layer> layers, int batch)
{
    // Layers run one at a time, so a single workspace as large as the largest layer's need serves
    // them all. xcalloc here takes that size in bytes.
    network net = test_network((int)layers.size(), batch);
    size_t workspace = 0;
    for (size_t i = 0; i < layers.size(); ++i) {
        net.layers[i] = layers[i];
        workspace = std::max(workspace, layers[i].workspace_size);
    }
    net.workspace = (float *)xcalloc(1, workspace);
    net.w = layers[0].w;
    net.h = layers[0].h;
    net.c = layers[0].c;
    // The record's input shape comes from the first layer and its output count from the last.
    net.inputs = layers[0].inputs;
    net.outputs = layers.back().outputs;
    return net;
}

// Squared-error head: delta = truth - input, cost = the sum of squares; passes the delta back.
void forward_l2(layer l, network_state s)
{
    // Without truth, as during prediction, the input is only copied through and the cost written
    // is 0.
    float sum = 0;
    for (int i = 0; i < l.batch * l.inputs; ++i) {
        l.output[i] = s.input[i];
        if (!s.truth) continue;
        l.delta[i] = s.truth[i] - s.input[i];
        sum += l.delta[i] * l.delta[i];
    }
    *l.cost = sum;
}

void backward_l2(layer l, network_state s)
{
    // The delta is added into the previous layer's delta rather than stored over it, relying on
    // the forward pass having zeroed that delta.
    for (int i = 0; i < l.batch * l.inputs; ++i) s.delta[i] += l.delta[i];
}

layer l2_layer(int batch, int inputs)
{
    layer l = {};
    // The COST type keeps this head out of get_network_output_size.
    l.type = COST;
    l.batch = batch;
    l.inputs = l.outputs = inputs;
    l.train = 1;
    l.output = (float *)xcalloc((size_t)batch * inputs, sizeof(float));
    l.delta = (float *)xcalloc((size_t)batch * inputs, sizeof(float));
    // The cost cell is allocated here, so get_network_cost counts this layer.
    l.cost = (float *)xcalloc(1, sizeof(float));
    l.forward = forward_l2;
    l.backward = backward_l2;
    return l;
}

void randomise(float *a, int n, float lo, float hi)
{
    for (int i = 0; i < n; ++i) a[i] = random_uniform(lo, hi);
}

} // namespace

TEST(Training, SmallRegressionCostFallsByALargeFactor)
{
    // A fixed seed makes the data, and the weights drawn when the layers are made, the same on
    // every run.
    srand(7);
    const int batch = 8, features = 4, hidden = 16, samples = 64;
    // On 1 × 1 images the 1 × 1 convolutions act as dense layers: 4 → 16 leaky → 1 linear,
    // followed by the squared-error head.
    network net = network_of({conv_layer(batch, 1, 1, features, hidden, 1, LEAKY, 0, 1),
                              conv_layer(batch, 1, 1, hidden, 1, 1, LINEAR, 0, 1), l2_layer(batch, 1)},
                             batch);
    net.learning_rate = .05f;
    net.momentum = .9f;
    net.decay = 0;
    net.max_batches = 100000;

    std::vector<float> xs(samples * features), ys(samples);
    const float coefficients[features] = {.8f, -.5f, .3f, .6f};
    // Targets follow y = .2 + Σ coefficient × x, a function the two-layer net can fit.
    for (int s = 0; s < samples; ++s) {
        float y = .2f;
        for (int f = 0; f < features; ++f) {
            xs[s * features + f] = random_uniform(-1, 1);
            y += coefficients[f] * xs[s * features + f];
        }
        ys[s] = y;
    }
    std::vector<float *> xr(batch), yr(batch);
    data d = {};
    d.X.rows = d.y.rows = batch;
    d.X.cols = features;
    d.y.cols = 1;
    // The data rows point into xs and ys. epoch_cost repoints them at each slice of 8 samples
    // instead of copying values.
    d.X.vals = xr.data();
    d.y.vals = yr.data();

    auto epoch_cost = [&] {
        float sum = 0;
        for (int start = 0; start < samples; start += batch) {
            for (int j = 0; j < batch; ++j) {
                xr[j] = &xs[(start + j) * features];
                yr[j] = &ys[start + j];
            }
            sum += train_network(net, d);
        }
        // The result is the average train_network loss over the 64 / 8 = 8 batches of an epoch.
        return sum / (samples / batch);
    };
    const float first = epoch_cost();
    float last = first;
    for (int epoch = 0; epoch < 60; ++epoch) last = epoch_cost();
    // 61 epochs of 8 calls each advance cur_iteration to 488.
    EXPECT_EQ(*net.cur_iteration, 61 * samples / batch);
    EXPECT_LT(last, first / 50) << "first " << first << " last " << last;
    free_network(net);
}

TEST(Fusion, PredictionsMatchTheUnfusedNetwork)
{
    srand(11);
    network net = network_of({conv_layer(2, 7, 6, 3, 5, 3, LEAKY, 1, 0), conv_layer(2, 7, 6, 5, 4, 1, LINEAR, 1, 0)}, 2);
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        randomise(l.weights, l.nweights, -1, 1);
        randomise(l.biases, l.n, -1, 1);
        randomise(l.scales, l.n, .5f, 2);
        randomise(l.rolling_mean, l.n, -1, 1);
        // Variances stay positive, so the square root in the folding is defined.
        randomise(l.rolling_variance, l.n, .2f, 3);
    }
    std::vector<float> input(2 * net.layers[0].inputs);
    randomise(input.data(), (int)input.size(), 0, 1);
    const int outputs = 2 * net.layers[1].outputs;
    // The returned pointer is the network's own output, which the next prediction overwrites, so
    // its values are copied before fusing.
    const float *out = network_predict(net, input.data());
    std::vector<float> unfused(out, out + outputs);
    fuse_conv_batchnorm(net);
    EXPECT_EQ(net.layers[0].batch_normalize, 0);
    out = network_predict(net, input.data());
    // The tolerance is relative for large outputs and absolute below 1, covering the rounding that
    // folding introduces.
    for (int i = 0; i < outputs; ++i) EXPECT_NEAR(out[i], unfused[i], 1e-4 * std::max(1.f, std::fabs(unfused[i]))) << i;
    free_network(net);
}

// A 2 x 2 stride-2 max pooling after a convolution of few channels over wide rows is pooled by the
// convolution as its rows come out, and the pooling layer then skips its pass. Both outputs must be
// what each layer computes alone: the convolution run again without a network behind it, the
// pooling by the plain loop. Odd heights are not pooled ahead; they must come out right all the same.
TEST(PoolingAhead, ConvolutionAndPoolingOutputsAreThoseOfTheLayersAlone)
{
    struct Case {
        int batch, h, w, c, n, pad;
    };
    // The cases include an odd height, 49, and padding 0. Batch 2 checks that images do not bleed
    // into each other.
    const Case cases[] = {{1, 64, 64, 3, 16, 1}, {2, 50, 52, 5, 7, 1}, {1, 48, 61, 4, 9, 0},
                          {1, 49, 64, 3, 8, 1},  {2, 26, 96, 16, 12, 1}};
    const int saved_threads = get_cpu_threads();
    srand(23);
    for (const Case &k : cases) {
        network net = network_of({conv_layer(k.batch, k.h, k.w, k.c, k.n, 3, LEAKY, 1, 0),
                                  make_maxpool_layer(k.batch, k.h, k.w, k.n, 2, 2, 2, k.pad, 0, k.n, 0, 0, 0)},
                                 k.batch);
        layer &conv = net.layers[0], &pool = net.layers[1];
        randomise(conv.weights, conv.nweights, -1, 1);
        randomise(conv.biases, conv.n, -1, 1);
        randomise(conv.scales, conv.n, .5f, 2);
        randomise(conv.rolling_mean, conv.n, -1, 1);
        randomise(conv.rolling_variance, conv.n, .2f, 3);
        std::vector<float> input((size_t)k.batch * conv.inputs);
        randomise(input.data(), (int)input.size(), -1, 1);
        const size_t conv_values = (size_t)k.batch * conv.outputs, pool_values = (size_t)k.batch * pool.outputs;
        for (int threads : {1, 2, 3}) {
            // Each shape is run at 1, 2 and 3 threads. The least-work scale is 1 for a single
            // thread and 0 otherwise, and it is restored to 1 after the loop.
            SCOPED_TRACE(testing::Message() << k.batch << " x " << k.h << " x " << k.w << " x " << k.c << " -> "
                                            << k.n << ", pad " << k.pad << ", " << threads << " threads");
            set_cpu_threads(threads);
            set_parallel_least_work_scale(threads == 1 ? 1 : 0);
            // Filling the pool output with -7 first exposes any element the fused pass leaves
            // unwritten.
            std::fill(pool.output, pool.output + pool_values, -7.f);
            network_predict(net, input.data());
            const std::vector<float> convolved(conv.output, conv.output + conv_values),
                pooled(pool.output, pool.output + pool_values);

            // A state with no network behind it makes the convolution run on its own, giving the
            // reference output to compare bit for bit.
            network_state alone = {};
            alone.input = input.data();
            alone.workspace = net.workspace;
            conv.forward(conv, alone);
            EXPECT_EQ(memcmp(convolved.data(), conv.output, conv_values * sizeof(float)), 0);
            std::vector<float> expected(pool_values);
            forward_maxpool_plain(conv.output, expected.data(), nullptr, 2, pool.w, pool.h, pool.out_w, pool.out_h,
                                  k.batch * pool.c, k.pad, 2, 2, 1);
            EXPECT_EQ(memcmp(expected.data(), pooled.data(), pool_values * sizeof(float)), 0);
        }
        free_network(net);
    }
    // Thread settings are process-wide, so they are restored for later tests.
    set_cpu_threads(saved_threads);
    set_parallel_least_work_scale(1);
}

// Under a reduced-precision plan the first convolution and its pooling keep their own single-precision
// passes, pooling ahead included: their outputs are the bits of the same network without a plan,
// whatever the thread count, while the layer after them runs in bfloat16.
TEST(PoolingAhead, UnderAReducedPrecisionPlanTheSinglePrecisionLayersKeepTheirBits)
{
    const int saved_threads = get_cpu_threads();
    srand(29);
    network net = network_of({conv_layer(1, 64, 96, 3, 16, 3, LEAKY, 1, 0),
                              make_maxpool_layer(1, 64, 96, 16, 2, 2, 2, 1, 0, 16, 0, 0, 0),
                              conv_layer(1, 32, 48, 16, 8, 3, LEAKY, 0, 0)},
                             1);
    // The maxpool at index 1 has no weights, and only the first convolution normalises, so only it
    // gets scales and rolling statistics.
    for (int i : {0, 2}) {
        layer &l = net.layers[i];
        randomise(l.weights, l.nweights, -1, 1);
        randomise(l.biases, l.n, -1, 1);
    }
    layer &conv = net.layers[0];
    randomise(conv.scales, conv.n, .5f, 2);
    randomise(conv.rolling_mean, conv.n, -1, 1);
    randomise(conv.rolling_variance, conv.n, .2f, 3);
    std::vector<float> input((size_t)conv.inputs);
    randomise(input.data(), (int)input.size(), -1, 1);
    // The first prediction, before any plan is set, supplies the single-precision reference bits
    // for all three layers.
    network_predict(net, input.data());
    const std::vector<float> convolved(conv.output, conv.output + conv.outputs),
        pooled(net.layers[1].output, net.layers[1].output + net.layers[1].outputs),
        single(net.layers[2].output, net.layers[2].output + net.layers[2].outputs);
    std::string error;
    // On failure the plan call returns false and explains why in error.
    ASSERT_TRUE(set_network_precision(net, PRECISION_BF16, nullptr, error)) << error;
    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        set_cpu_threads(threads);
        // A stale pool output cannot pass the pooled check, because it is overwritten with -7
        // first.
        std::fill(net.layers[1].output, net.layers[1].output + net.layers[1].outputs, -7.f);
        network_predict(net, input.data());
        EXPECT_EQ(memcmp(convolved.data(), conv.output, convolved.size() * sizeof(float)), 0);
        EXPECT_EQ(memcmp(pooled.data(), net.layers[1].output, pooled.size() * sizeof(float)), 0);
        // The last layer did run in bfloat16: close to single precision, not the same.
        EXPECT_NE(memcmp(single.data(), net.layers[2].output, single.size() * sizeof(float)), 0);
    }
    // The plan is released before the network itself.
    free_precision_plan(net);
    free_network(net);
    set_cpu_threads(saved_threads);
}

TEST(ResizeNetwork, PredictsAtTheNewSizeAsAFreshNetworkWould)
{
    srand(5);
    // The same layer shapes are built at 8 × 8 and at 10 × 12. The fresh network receives the
    // first one's parameters below, so the two differ only in how they reached the new size.
    auto build = [](int h, int w) {
        return network_of({conv_layer(1, h, w, 2, 3, 3, LEAKY, 1, 0), conv_layer(1, h, w, 3, 2, 3, LINEAR, 0, 0)}, 1);
    };
    network net = build(8, 8);
    network fresh = build(10, 12);
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        randomise(l.weights, l.nweights, -1, 1);
        randomise(l.biases, l.n, -1, 1);
        if (l.batch_normalize) {
            randomise(l.scales, l.n, .5f, 2);
            randomise(l.rolling_mean, l.n, -1, 1);
            randomise(l.rolling_variance, l.n, .2f, 3);
        }
        layer &f = fresh.layers[i];
        std::copy(l.weights, l.weights + l.nweights, f.weights);
        std::copy(l.biases, l.biases + l.n, f.biases);
        if (l.batch_normalize) {
            std::copy(l.scales, l.scales + l.n, f.scales);
            std::copy(l.rolling_mean, l.rolling_mean + l.n, f.rolling_mean);
            std::copy(l.rolling_variance, l.rolling_variance + l.n, f.rolling_variance);
        }
    }
    // resize_network takes the width first, then the height, and returns 0 on success.
    EXPECT_EQ(resize_network(&net, 12, 10), 0);
    EXPECT_EQ(net.w, 12);
    EXPECT_EQ(net.h, 10);
    EXPECT_EQ(net.layers[1].out_w, 12);
    EXPECT_EQ(net.layers[1].out_h, 10);
    // The output size is 12 × 10 pixels × 2 filters of the last layer, 240 values.
    EXPECT_EQ(get_network_output_size(net), 12 * 10 * 2);
    std::vector<float> input(12 * 10 * 2);
    randomise(input.data(), (int)input.size(), 0, 1);
    const float *a = network_predict(net, input.data());
    // The resized output is copied before the fresh network runs.
    std::vector<float> resized(a, a + 240);
    const float *b = network_predict(fresh, input.data());
    for (int i = 0; i < 240; ++i) EXPECT_FLOAT_EQ(resized[i], b[i]) << i;
    free_network(net);
    free_network(fresh);
}

TEST(NetworkRecord, BaseArgsCarryTheInputSizeAndAugmentation)
{
    network net = test_network(1);
    net.w = 320;
    net.h = 256;
    net.min_crop = 100;
    net.max_crop = 600;
    net.angle = 7;
    net.aspect = 1.5f;
    net.exposure = 1.2f;
    net.saturation = 1.3f;
    net.hue = .1f;
    const load_args a = get_base_args(&net);
    EXPECT_EQ(a.w, 320);
    EXPECT_EQ(a.h, 256);
    // size takes the width, and the crop bounds become min and max.
    EXPECT_EQ(a.size, 320);
    EXPECT_EQ(a.min, 100);
    EXPECT_EQ(a.max, 600);
    EXPECT_EQ(a.angle, 7);
    EXPECT_EQ(a.aspect, 1.5f);
    EXPECT_EQ(a.exposure, 1.2f);
    EXPECT_EQ(a.saturation, 1.3f);
    EXPECT_EQ(a.hue, .1f);
    // Fields with no counterpart on the network come out zero or null.
    EXPECT_EQ(a.center, 0);
    EXPECT_EQ(a.n, 0);
    EXPECT_EQ(a.paths, nullptr);
    release_cells(net);
}

TEST(NetworkRecord, EvaluationCopyTakesTheParametersIntoItsOwnArrays)
{
    // The training copy runs batch 4 with training on. The evaluation copy runs batch 1 with
    // training off.
    network train = network_of({conv_layer(4, 5, 5, 2, 3, 3, LEAKY, 1, 1), conv_layer(4, 5, 5, 3, 2, 1, LINEAR, 0, 1)}, 4);
    network eval = network_of({conv_layer(1, 5, 5, 2, 3, 3, LEAKY, 1, 0), conv_layer(1, 5, 5, 3, 2, 1, LINEAR, 0, 0)}, 1);
    srand(3);
    for (int i = 0; i < 2; ++i) {
        const layer &l = train.layers[i];
        // The layer is const, but its arrays are not, so their values can be set through it.
        for (int k = 0; k < l.nweights; ++k) l.weights[k] = random_uniform(-1, 1);
        for (int f = 0; f < l.n; ++f) l.biases[f] = random_uniform(-1, 1);
    }
    const layer &t = train.layers[0];
    for (int f = 0; f < t.n; ++f) {
        t.scales[f] = random_uniform(.5f, 1.5f);
        t.rolling_mean[f] = random_uniform(-1, 1);
        t.rolling_variance[f] = random_uniform(.5f, 2);
    }
    // A layout the weights reader would transpose is copied as it is in memory.
    train.layers[0].flipped = eval.layers[0].flipped = 1;
    // Values are copied into the evaluation network's own arrays. The pointers differ, and its
    // batch and train flag stay as they were.
    copy_weights_net(train, &eval);
    for (int i = 0; i < 2; ++i) {
        const layer &from = train.layers[i], &to = eval.layers[i];
        EXPECT_NE(to.weights, from.weights);
        EXPECT_EQ(std::vector<float>(to.weights, to.weights + to.nweights),
                  std::vector<float>(from.weights, from.weights + from.nweights)) << i;
        EXPECT_EQ(std::vector<float>(to.biases, to.biases + to.n), std::vector<float>(from.biases, from.biases + from.n));
        EXPECT_EQ(to.batch, 1);
        EXPECT_EQ(to.train, 0);
    }
    const layer &e = eval.layers[0];
    // A pointer-to-member loop compares the three batch-norm arrays of layer 0 in turn.
    for (float *layer::*a : {&layer::scales, &layer::rolling_mean, &layer::rolling_variance})
        EXPECT_EQ(std::vector<float>(e.*a, e.*a + e.n), std::vector<float>(t.*a, t.*a + t.n));
    // Later training steps leave the copy as it was.
    const float copied = e.weights[0];
    t.weights[0] += 1;
    EXPECT_EQ(e.weights[0], copied);
    EXPECT_EQ(train.layers[0].batch, 4);
    free_network(eval);
    free_network(train);
}

TEST(NetworkRecord, SetBatchChangesEveryLayerAndSizesTheWorkspace)
{
    network net = network_of({conv_layer(4, 5, 5, 2, 3, 3, LEAKY, 0, 0), conv_layer(4, 5, 5, 3, 2, 3, LEAKY, 0, 0)}, 4);
    set_batch_network(&net, 2);
    EXPECT_EQ(net.batch, 2);
    EXPECT_EQ(net.layers[0].batch, 2);
    EXPECT_EQ(net.layers[1].batch, 2);
    // For layer 1: 3 input channels × 5 × 5 output positions × a 3 × 3 kernel, in floats. That is
    // larger than layer 0's 2-channel need, so layer 1 sets the shared size.
    EXPECT_EQ(net.layers[1].workspace_size, (size_t)3 * 5 * 5 * 9 * sizeof(float));
    EXPECT_NE(net.workspace, nullptr);
    free_network(net);
}

TEST(NetworkRecord, SetBatchToALargerOneForwardsAsANetworkBuiltForIt)
{
    auto build = [](int batch) {
        // Reseeding at each build means any rand()-driven initialisation gives both networks the
        // same starting weights.
        srand(5);
        return network_of({conv_layer(batch, 5, 5, 2, 3, 3, LEAKY, 1, 0), conv_layer(batch, 5, 5, 3, 2, 1, MISH, 0, 0)},
                          batch);
    };
    network grown = build(1), built = build(3);
    set_batch_network(&grown, 3);  // the arrays were made for one image
    EXPECT_EQ(grown.layers[1].batch, 3);
    std::vector<float> x(3 * 5 * 5 * 2);
    for (float &v : x) v = random_uniform(-1, 1);
    // The last layer's output per image is 5 × 5 × 2, and there are three images.
    const size_t n = 3 * 5 * 5 * 2;
    const float *reference = network_predict(built, x.data());
    const std::vector<float> expected(reference, reference + n);
    const float *got = network_predict(grown, x.data());
    // ASSERT stops at the first mismatch instead of reporting all 150 values.
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], expected[i], 1e-5) << i;
    free_network(grown);
    free_network(built);
}

TEST(Execution, ForwardPassAllocatesNothing)
{
#ifndef QUILLON_COUNTING_ALLOCATOR
    // The sanitizer keeps its own allocator, which the counting overrides do not reach.
    GTEST_SKIP() << "the sanitizer's allocator is not counted";
#else
    // The last layer is large enough for the Winograd route.
    network net = network_of({conv_layer(2, 9, 9, 3, 8, 3, LEAKY, 1, 0), conv_layer(2, 9, 9, 8, 4, 1, MISH, 0, 0),
                              conv_layer(2, 9, 9, 4, 64, 3, LINEAR, 1, 0), conv_layer(2, 9, 9, 64, 64, 3, LEAKY, 1, 0)},
                             2);
    std::vector<float> input(2 * net.layers[0].inputs, .5f);
    // One uncounted pass runs first, so only the passes after it are required to allocate nothing.
    network_predict(net, input.data());
    counted_allocations = 0;
    counting_allocations = true;
    for (int i = 0; i < 3; ++i) network_predict(net, input.data());
    counting_allocations = false;
    EXPECT_EQ(counted_allocations, 0);
    // No warm-up pass follows fusion, so the first prediction on the folded filters is itself
    // counted.
    fuse_conv_batchnorm(net);
    counted_allocations = 0;
    counting_allocations = true;
    network_predict(net, input.data());
    counting_allocations = false;
    EXPECT_EQ(counted_allocations, 0);
    free_network(net);
#endif
}
