// Learning-rate policies, the per-iteration parameter update over all layers, the moving average
// of convolution parameters and the rejection of near-duplicate filters.
#include "core/learning_rate.h"

#include "cpu/convolutional_layer_winograd.h"
#include "core/device.h"
#include "core/layer.h"
#include "layers/layer_params.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"


#include <cmath>
#include <cstdio>
#include <cstring>

int get_current_batch(network net)
{
    // Truncating division, so a partly finished iteration does not count: 6400 images seen at 64
    // images per iteration gives 100, and 6463 still gives 100.
    return (int)(*net.seen / images_per_iteration(net));
}

int get_current_iteration(network net)
{
    return *net.cur_iteration;
}

float get_current_rate(network net)
{
    const int b = get_current_batch(net);
    const float lr = net.learning_rate;
    // Warm-up takes precedence over every policy: with b = 50, burn_in = 100 and power = 4 the
    // rate is lr * 0.5^4 = lr * 0.0625, reaching lr exactly at b = burn_in.
    if (b < net.burn_in) return (float)(lr * pow((double)((float)b / net.burn_in), (double)net.power));

    // Read as an integer: a record filled from outside may hold a number no enumerator has.
    int policy;
    memcpy(&policy, &net.policy, sizeof policy);
    switch (policy) {
    case CONSTANT:
        return lr;
    case STEP:
        // Integer division makes a staircase: b = 2500, step = 1000 and scale = 0.1 give lr *
        // 0.1^2 = lr * 0.01.
        return (float)(lr * pow((double)net.scale, (double)(b / net.step)));
    case EXP:
        return (float)(lr * pow((double)net.gamma, (double)b));
    case POLY:
        // Falls to zero at b = max_batches.
        return (float)(lr * pow((double)(1 - (float)b / net.max_batches), (double)net.power));
    case STEPS: {
        float rate = lr;
        // Expects steps in ascending order: each step already reached multiplies in its scale, and
        // the first step still ahead ends the walk. For example, steps 400, 450 with scales 0.1,
        // 0.1 and b = 420 give lr * 0.1.
        for (int i = 0; i < net.num_steps; ++i) {
            if (net.steps[i] > b) return rate;
            rate *= net.scales[i];
        }
        return rate;
    }
    case SIG:
        // Equals lr / 2 at b = step and, for positive gamma, falls off after it.
        return (float)(lr * (1.0 / (1.0 + exp((double)(net.gamma * (float)(b - net.step))))));
    case RANDOM:
        // A fresh draw on every call, so two calls in the same iteration return different rates.
        return (float)(lr * pow((double)random_uniform(0, 1), (double)net.power));
    case SGDR: {
        int cycle = net.sgdr_cycle;
        int start = 0;
        // Finds the cycle holding b, each cycle sgdr_mult times longer than the last. With cycle
        // 100, mult 2 and b = 250: start = 100, cycle = 200, and 300 is not below 250, so b sits
        // 150 into a 200-long cycle.
        if (cycle < b) {
            do {
                start += cycle;
                cycle *= net.sgdr_mult;
            } while (start + cycle < b);
        }
        // Cosine restart: the rate is lr at the start of a cycle and learning_rate_min at its end.
        return (float)(net.learning_rate_min +
                       0.5 * (lr - net.learning_rate_min) * (1.0 + cos((b - start) * 3.14159265 / cycle)));
    }
    default:
        // An unknown policy keeps the base rate rather than stopping training.
        fprintf(stderr, "Policy is weird!\n");
        return lr;
    }
}

int get_sequence_value(network net)
{
    // Zero sequential subdivisions means sequences are off, so the factor is 1. Otherwise it is
    // the integer ratio, never below 1.
    if (net.sequential_subdivisions == 0) return 1;
    int value = net.subdivisions / net.sequential_subdivisions;
    return value < 1 ? 1 : value;
}

int get_current_seq_subdivisions(network net)
{
    int sub = net.init_sequential_subdivisions;
    if (net.num_steps > 0) {
        const int b = get_current_batch(net);
        // The multiplying stops at the first step above b, as in STEPS. The result is then clamped
        // into 1..subdivisions.
        for (int i = 0; i < net.num_steps && net.steps[i] <= b; ++i) sub = (int)(sub * net.seq_scales[i]);
    }
    if (sub < 1) sub = 1;
    if (sub > net.subdivisions) sub = net.subdivisions;
    return sub;
}

void update_network(network net)
{
    const int iteration = get_current_batch(net);
    // Across processes the summed gradients are those of every process's images.
    const int update_batch = (int)images_per_iteration(net) * get_sequence_value(net);
    const float rate = get_current_rate(net);
    for (int i = 0; i < net.n; ++i) {
        // The step counter and the deform switch live only in the copy handed to the update.
        layer l = net.layers[i];
        if (!l.train) continue;
        l.t = get_current_batch(net);
        // Deformation stays on only for the first half of training.
        if (iteration > net.max_batches / 2) l.deform = 0;
        // A layer with burnin_update waits that many burn-in periods: burnin_update 2 with burn_in
        // 1000 keeps it frozen until iteration 2000.
        const bool burnt_in = l.burnin_update == 0 || iteration >= l.burnin_update * net.burn_in;
        // A layer is skipped while the iteration is at or below dont_update, and always when only
        // its batch norm trains.
        if (!burnt_in || l.train_only_bn != 0 || l.dont_update >= iteration) continue;
        if (network_on_device(net)) {
            // On a device, a layer without its own GPU update falls back to the host step, which
            // is still given loss_scale.
            if (l.update_gpu)
                l.update_gpu(l, update_batch, rate, net.momentum, net.decay, net.loss_scale);
            else
                update_layer_on_host(l, update_batch, rate, net.momentum, net.decay, net.loss_scale);
            continue;
        }
        // The CPU update has no loss-scale argument.
        if (l.update) l.update(l, update_batch, rate, net.momentum, net.decay);
    }
}

int is_ema_initialized(network net)
{
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (!kind_of(l.type).keeps_ema || !l.weights_ema) continue;
        for (int k = 0; k < l.nweights; ++k) {
            // Only weights are checked, so an average whose every weight is zero reads as not yet
            // initialized.
            if (!(l.weights_ema[k] == 0)) return 1;
        }
    }
    return 0;
}

// On a device the parameters live there: the host steps below read them fresh and hand them back.
static void pull_to_host(const network &net, const layer &l)
{
    const layer_kind &kind = kind_of(l.type);
    // Pulls only when the network is on a device, the kind can pull and the layer holds device
    // parameters. Otherwise the host arrays are already current.
    if (network_on_device(net) && kind.pull && holds_device_parameters(l)) kind.pull(l);
}

static void push_to_device(const network &net, const layer &l)
{
    const layer_kind &kind = kind_of(l.type);
    if (network_on_device(net) && kind.push && holds_device_parameters(l)) kind.push(l);
}

void ema_update(network net, float alpha)
{
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (!kind_of(l.type).keeps_ema) continue;
        pull_to_host(net, l);
        if (l.weights_ema) {
            for (int k = 0; k < l.nweights; ++k)
                l.weights_ema[k] = (1 - alpha) * l.weights[k] + alpha * l.weights_ema[k];
        }
        // Biases and scales hold one value per filter, l.n in all.
        for (int k = 0; k < l.n; ++k) {
            if (l.biases_ema && l.biases) l.biases_ema[k] = (1 - alpha) * l.biases[k] + alpha * l.biases_ema[k];
            if (l.scales_ema && l.scales) l.scales_ema[k] = (1 - alpha) * l.scales[k] + alpha * l.scales_ema[k];
        }
    }
}

void ema_apply(network net)
{
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (!kind_of(l.type).keeps_ema) continue;
        if (l.weights_ema) {
            for (int k = 0; k < l.nweights; ++k) l.weights[k] = l.weights_ema[k];
            winograd_weights_changed();
        }
        for (int k = 0; k < l.n; ++k) {
            if (l.biases_ema && l.biases) l.biases[k] = l.biases_ema[k];
            if (l.scales_ema && l.scales) l.scales[k] = l.scales_ema[k];
        }
        // Pushed after the overwrite so that device computation uses the averaged parameters.
        push_to_device(net, l);
    }
}

void apply_ema_and_rejection(network net)
{
    const int iteration = *net.cur_iteration;
    // The average runs only in the second half of training, and an ema_alpha of 0 turns it off.
    if (net.ema_alpha != 0 && iteration >= net.max_batches / 2) {
        if (!is_ema_initialized(net)) {
            ema_update(net, 0);
            info_print(stdout, " EMA initialization \n");
        }
        // With max_batches 10000 the average is updated from 5000 to 8999 and copied into the
        // weights at 9000. After that it is neither updated nor applied again.
        const int apply_point = net.max_batches - 1000;
        if (iteration == apply_point) {
            ema_apply(net);
            info_print(stdout, " ema_apply() \n");
        } else if (iteration < apply_point) {
            ema_update(net, net.ema_alpha);
            info_print(stdout, " ema_update(), ema_alpha = %f \n", net.ema_alpha);
        }
    }
    // Rejection runs after the average, with a fixed cosine threshold of 0.4.
    if (filter_rejection_due(net)) reject_similar_weights(net, 0.4f);
}

bool filter_rejection_due(network net)
{
    const int iteration = *net.cur_iteration;
    // With weights_reject_freq 100 and max_batches 10000, rejection falls on iterations 0, 100, …
    // up to 7400. A frequency of 0 disables it.
    return iteration < net.max_batches * 3 / 4 && net.weights_reject_freq != 0 && iteration % net.weights_reject_freq == 0;
}

void reject_similar_weights(network net, float sim_threshold)
{
    // Starts at 1, so the first layer is never examined.
    for (int i = 1; i < net.n; ++i) {
        bool feeds_head = false;
        // A layer is skipped when any of the next three layers shields its inputs.
        for (int k = i + 1; k <= i + 3 && k < net.n; ++k) feeds_head |= kind_of(net.layers[k].type).shields_inputs;
        if (feeds_head) continue;
        const layer &l = net.layers[i];
        if (!kind_of(l.type).rejects_similar_filters || l.activation == LINEAR || l.n < 1 || !l.weights) continue;
        pull_to_host(net, l);

        // One filter's run of weights; with groups a filter holds c / groups channels, so walking
        // c channels per filter would run past the end of the array.
        const int filter_size = l.nweights / l.n;
        // Below any cosine, so a pair is always recorded. A single filter has no pairs, keeps
        // -1000 and is never rejected, although it is still logged and pushed.
        float max_sim = -1000;
        int w1 = 0, w2 = 0;
        for (int k = 0; k < l.n; ++k) {
            for (int j = k + 1; j < l.n; ++j) {
                const float sim =
                    cosine_similarity(l.weights + (size_t)k * filter_size, l.weights + (size_t)j * filter_size, filter_size);
                // Strict comparison keeps the first pair found on ties.
                if (sim > max_sim) {
                    max_sim = sim;
                    w1 = k;
                    w2 = j;
                }
            }
        }
        info_print(stdout, " reject_similar_weights: i = %d, l.n = %d, w1 = %d, w2 = %d, sim = %f, thresh = %f \n", i,
                   l.n, w1, w2, max_sim, sim_threshold);
        if (max_sim > sim_threshold) {
            info_print(stdout, " rejecting... \n");
            // He-style scale from the fan-in per group: c = 64, size = 3 and groups = 1 give
            // sqrt(2 / 576) ≈ 0.059.
            const float scale = (float)sqrt(2.0 / (l.c * l.size * l.size / (l.groups > 0 ? l.groups : 1)));
            // Only w1, the lower-indexed filter of the pair, is redrawn; its twin w2 is kept.
            float *filter = l.weights + (size_t)w1 * filter_size;
            for (int k = 0; k < filter_size; ++k) filter[k] = scale * random_uniform(-1, 1);
            if (l.biases) l.biases[w1] = 0;
            if (l.scales) l.scales[w1] = 1;
        }
        // Pushed whether or not a filter was replaced.
        push_to_device(net, l);
    }
}
