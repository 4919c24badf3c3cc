// Host-side decisions of the device convolution (see cudnn_choice.h); no device calls here.
#include "gpu/cudnn_choice.h"

#include "core/layer.h"
#include "core/learning_rate.h"

#include <cmath>

// Groups, strides and dilation below 1 all count as 1.
convolution_shapes convolution_shapes_of(const layer &l)
{
    convolution_shapes s = {};
    s.groups = l.groups < 1 ? 1 : l.groups;
    s.stride_x = l.stride_x < 1 ? 1 : l.stride_x;
    s.stride_y = l.stride_y < 1 ? 1 : l.stride_y;
    // Layer kinds with flat outputs are described as a 1x1 convolution over [batch, inputs, 1, 1]
    // with an outputs x inputs filter, and the remaining settings are forced to 1.
    if (kind_of(l.type).flat_outputs) {
        s.input = {l.batch, l.inputs, 1, 1};
        s.output = {l.batch, l.outputs, 1, 1};
        s.filter = {l.outputs, l.inputs, 1, 1};
        s.norm_param = {1, l.outputs, 1, 1};
        s.dilation = 1;
        s.groups = 1;
        s.stride_x = s.stride_y = 1;
        return s;
    }
    s.dilation = l.dilation < 1 ? 1 : l.dilation;
    s.input = {l.batch, l.c, l.h, l.w};
    s.output = {l.batch, l.out_c, l.out_h, l.out_w};
    // The filter sees only its group's channels: c 64 with 2 groups gives 32.
    s.filter = {l.n, l.c / s.groups, l.size, l.size};
    s.norm_param = {1, l.out_c, 1, 1};
    // The unfolding pads a dilated kernel by pad * dilation, so the device border is the same.
    s.pad_h = s.pad_w = l.pad * s.dilation;
    return s;
}

// Returns the algo id of the fastest candidate that succeeded, isn't excluded and needs strictly
// less than free memory, or -1 if none qualifies. Ties keep the earlier candidate.
// CUDNN_PICK_FASTEST ignores limit, CUDNN_PICK_SMALLEST allows only zero workspace, and any other
// preference allows memory up to limit.
int pick_convolution_algorithm(const algorithm_candidate *candidates, int count, size_t free_memory,
                               cudnn_preference preference, size_t limit, int excluded)
{
    if (preference == CUDNN_PICK_SMALLEST) limit = 0;
    float best_time = 1000000;
    int best = -1;
    for (int i = 0; i < count; ++i) {
        const algorithm_candidate &c = candidates[i];
        if (!c.succeeded || c.algo == excluded || c.memory >= free_memory) continue;
        if (preference != CUDNN_PICK_FASTEST && c.memory > limit) continue;
        if (c.time < best_time) {
            best_time = c.time;
            best = c.algo;
        }
    }
    return best;
}

bool needs_slow_algorithms(size_t need, size_t free_memory, size_t total_memory)
{
    // For example, with total 8 GiB, free 6 GiB and need 4 GiB, need reaches half the total, so
    // this gives true.
    return need > free_memory || need >= total_memory / 2;
}

size_t workspace_available(size_t free_memory, size_t total_memory)
{
    // The smaller of free memory and half of total memory.
    return free_memory < total_memory / 2 ? free_memory : total_memory / 2;
}

bool half_precision_shape(const layer &l)
{
    const int groups = l.groups < 1 ? 1 : l.groups;
    // With groups capped at 1, this requires a non-xnor, ungrouped layer with a kernel larger than
    // 1 whose input channels and filter count are both multiples of 8.
    return !l.xnor && (l.c / groups) % 8 == 0 && l.n % 8 == 0 && groups <= 1 && l.size > 1;
}

bool runs_half_precision(const layer &l, int layer_index, int train, int cudnn_half, int iteration, int burn_in,
                         float loss_scale)
{
    // The first layer never runs in half precision. Training needs iteration past 3 * burn_in and
    // a loss scale other than 1.
    if (layer_index == 0 || !cudnn_half) return false;
    if (train && !(iteration > 3 * burn_in && loss_scale != 1)) return false;
    return half_precision_shape(l);
}

bool runs_half_precision(const layer &l, const network_state &state)
{
    // A network whose cur_iteration is 0 counts as iteration 0.
    const int iteration = state.net.cur_iteration ? get_current_iteration(state.net) : 0;
    return runs_half_precision(l, state.index, state.train, state.net.cudnn_half, iteration, state.net.burn_in,
                               state.net.loss_scale);
}

// Alpha follows a cosine from 1 down to 0. With A == 1 it spans max_batches (0 is treated as 1)
// and applies only in the first half; otherwise it spans burn_in + A and applies only from burn_in
// to A. Outside these windows the function returns false and leaves *alpha unchanged. For example,
// max_batches 1000 at iteration 250 gives about 0.854.
bool assisted_excitation_alpha_gpu(int A, int iteration, int max_batches, int burn_in, float *alpha)
{
    double a = (1 + cos(3.141592 * iteration / (max_batches > 0 ? max_batches : 1))) / 2;
    if (A == 1) {
        if (iteration > max_batches / 2) return false;
    } else {
        if (iteration < burn_in || iteration > A) return false;
        a = (1 + cos(3.141592 * iteration / (burn_in + A > 0 ? burn_in + A : 1))) / 2;
    }
    *alpha = (float)a;
    return true;
}
