// The network record and its CPU execution: forward and backward over a network_state, training
// on a batch, prediction, batch and input-size changes, batch-norm fusion, XNOR preparation, the
// evaluation copy, recurrent state and release.
#include "core/network.h"

#include "core/device.h"
#include "core/layer.h"
#include "core/precision.h"
#include "core/learning_rate.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

network make_network(int n)
{
    network net = {};
    net.n = n;
    // A network made here has no device arrays: it stays on the CPU until a builder gives it a device.
    net.gpu_index = -1;
    net.layers = (layer *)xcalloc(n, sizeof(layer));
    // One-value cells shared by every by-value copy of the record, so counters survive copying.
    net.seen = (uint64_t *)xcalloc(1, sizeof(uint64_t));
    net.cuda_graph_ready = (int *)xcalloc(1, sizeof(int));
    net.badlabels_reject_threshold = (float *)xcalloc(1, sizeof(float));
    net.delta_rolling_max = (float *)xcalloc(1, sizeof(float));
    net.delta_rolling_avg = (float *)xcalloc(1, sizeof(float));
    net.delta_rolling_std = (float *)xcalloc(1, sizeof(float));
    net.cur_iteration = (int *)xcalloc(1, sizeof(int));
    net.total_bbox = (uint64_t *)xcalloc(1, sizeof(uint64_t));
    net.rewritten_bbox = (uint64_t *)xcalloc(1, sizeof(uint64_t));
    make_network_device_cells(net);
    return net;
}

extern "C" QUILLON_API layer *get_network_layer(network *net, int i)
{
    return &net->layers[i];
}

extern "C" QUILLON_API int network_width(network *net)
{
    return net->w;
}

extern "C" QUILLON_API int network_height(network *net)
{
    return net->h;
}

extern "C" QUILLON_API int network_input_size(network *net) { return net->w * net->h * net->c; }

extern "C" QUILLON_API int network_output_size(network *net) { return get_network_output_size(*net); }

int output_layer_index(const network &net)
{
    int i = net.n - 1;
    while (i > 0 && kind_of(net.layers[i].type).not_output) --i;
    return i;
}

int get_network_output_size(network net)
{
    return net.layers[output_layer_index(net)].outputs;
}

int get_network_input_size(network net)
{
    return net.layers[0].inputs;
}

float *get_network_output(network net)
{
    return net.layers[output_layer_index(net)].output;
}

float get_network_cost(network net)
{
    float sum = 0;
    int count = 0;
    for (int i = 0; i < net.n; ++i) {
        if (net.layers[i].cost) {
            sum += net.layers[i].cost[0];
            ++count;
        }
    }
    // A network without cost cells has no cost; 0 rather than 0/0.
    return count ? sum / count : 0;
}

void forward_network(network net, network_state state)
{
    state.workspace = net.workspace;
    for (int i = 0; i < net.n; ++i) {
        state.index = i;
        layer l = net.layers[i];
        if (l.delta && state.train && l.train) fill_cpu(l.outputs * l.batch, 0, l.delta, 1);
        if (!forward_in_precision(net, i, state) && l.forward) l.forward(l, state);
        state.input = l.output;
    }
}

void backward_network(network net, network_state state)
{
    float *original_input = state.input;
    float *original_delta = state.delta;
    state.workspace = net.workspace;
    for (int i = net.n - 1; i >= 0; --i) {
        state.index = i;
        if (i == 0) {
            state.input = original_input;
            state.delta = original_delta;
        } else {
            const layer &prev = net.layers[i - 1];
            state.input = prev.output;
            state.delta = prev.delta;
        }
        layer l = net.layers[i];
        if (l.stopbackward) break;
        if (l.onlyforward) continue;
        if (l.backward) l.backward(l, state);
    }
}

float train_network_datum(network net, float *x, float *y)
{
    if (network_on_device(net)) return train_network_datum_gpu(net, x, y);
    *net.seen += (uint64_t)net.batch * (net.ranks > 1 ? net.ranks : 1);
    network_state state = {};
    state.index = 0;
    state.net = net;
    state.input = x;
    state.truth = y;
    state.delta = nullptr;
    state.train = 1;
    forward_network(net, state);
    backward_network(net, state);
    const float error = get_network_cost(net);
    if (*net.total_bbox > 0)
        info_print(stderr, " total_bbox = %d, rewritten_bbox = %f %% \n", (int)*net.total_bbox,
                   100 * (float)*net.rewritten_bbox / (float)*net.total_bbox);
    return error;
}

float train_network(network net, data d)
{
    return train_network_waitkey(net, d, 0);
}

float train_network_waitkey(network net, data d, int wait_key)
{
    const float loss = train_network_gradients(net, d);
    apply_network_update(net);
    return loss;
}

float train_network_gradients(network net, data d)
{
    const int batch = net.batch;
    const int n = d.X.rows / batch;
    float *X = (float *)xcalloc((size_t)batch * d.X.cols, sizeof(float));
    float *y = (float *)xcalloc((size_t)batch * d.y.cols, sizeof(float));
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < batch; ++j) {
            memcpy(X + (size_t)j * d.X.cols, d.X.vals[i * batch + j], (size_t)d.X.cols * sizeof(float));
            memcpy(y + (size_t)j * d.y.cols, d.y.vals[i * batch + j], (size_t)d.y.cols * sizeof(float));
        }
        net.current_subdivision = i;
        sum += train_network_datum(net, X, y);
    }
    free(X);
    free(y);
    return n > 0 ? sum / ((float)n * batch) : 0;
}

void apply_network_update(network net)
{
    ++*net.cur_iteration;
    if (network_on_device(net))
        apply_updates_gpu(net);
    else
        update_network(net);
    apply_ema_and_rejection(net);
}

extern "C" QUILLON_API float *network_predict(network net, float *input)
{
    if (network_on_device(net)) return network_predict_gpu(net, input);
    network_state state = {};
    state.net = net;
    state.index = 0;
    state.input = input;
    state.truth = nullptr;
    state.train = 0;
    state.delta = nullptr;
    forward_network(net, state);
    return get_network_output(net);
}

extern "C" QUILLON_API float *network_predict_ptr(network *net, float *input)
{
    return network_predict(*net, input);
}

void set_batch_network(network *net, int b)
{
    const bool grows = b > net->batch;
    net->batch = b;
    for (int i = 0; i < net->n; ++i) {
        layer &l = net->layers[i];
        l.batch = b;
        // An anti-aliased convolution blurs the same images.
        if (l.antialiasing && l.input_layer) l.input_layer->batch = b;
    }
    // A smaller batch fits in the arrays there are. A larger one needs every batch-sized array
    // again, on the host and the device, with the descriptors and the workspace: what a resize to
    // the present input size makes.
    if (grows) {
        resize_network(net, net->w, net->h);
        return;
    }
    recalculate_workspace_size(net);
}

void recalculate_workspace_size(network *net)
{
    size_t workspace_size = 0;
    for (int i = 0; i < net->n; ++i) {
        layer &l = net->layers[i];
        const layer_kind &kind = kind_of(l.type);
        if (kind.workspace_size) l.workspace_size = kind.workspace_size(l);
        workspace_size = std::max(workspace_size, l.workspace_size);
    }
    if (network_on_device(*net)) {
        renew_device_workspace(*net, workspace_size);
        return;
    }
    free(net->workspace);
    net->workspace = (float *)xcalloc(1, workspace_size);
}

int resize_network(network *net, int w, int h)
{
    const bool on_device = network_on_device(*net);
    if (on_device) release_network_device_inputs(*net);
    net->w = w;
    net->h = h;
    int inputs = 0;
    size_t workspace_size = 0;
    for (int i = 0; i < net->n; ++i) {
        layer &l = net->layers[i];
        const layer_kind *kind = get_layer_kind(l.type);
        if (!kind || !kind->resize) {
            info_print(stderr, "Resizing type %d \n", (int)l.type);
            quillon_error("Cannot resize this type of layer");
        }
        kind->resize(&l, w, h, inputs, net);
        if (on_device) resize_device_twins(l, *net);
        if (kind->borrows_buffers && i > 0) {
            // A dropout works in place on the previous layer's buffers, which may have moved.
            const layer &prev = net->layers[i - 1];
            l.w = l.out_w = w;
            l.h = l.out_h = h;
            l.output = prev.output;
            l.delta = prev.delta;
            l.output_gpu = prev.output_gpu;
            l.delta_gpu = prev.delta_gpu;
        }
        workspace_size = std::max(workspace_size, l.workspace_size);
        // As in the builder, an anti-aliased layer hands on the shape of its blur.
        const layer &shape = l.antialiasing && l.input_layer ? *l.input_layer : l;
        inputs = shape.outputs;
        w = shape.out_w;
        h = shape.out_h;
    }
    const size_t count = (size_t)net->layers[0].inputs * net->batch;
    if (on_device) {
        // A training network's shared gradient buffers grow with the largest layer.
        if (net->global_delta_gpu) share_delta_buffers(*net);
        allocate_network_device_inputs(*net, workspace_size, stdout, " try to allocate additional workspace_size = %1.2f MB \n");
        info_print(stdout, " CUDA allocate done! \n");
        net->outputs = get_network_output_size(*net);
        net->output = get_network_output(*net);
        return 0;
    }
    free(net->workspace);
    net->workspace = (float *)xcalloc(1, workspace_size);
    if (!net->input_pinned_cpu_flag)
        net->input_pinned_cpu = (float *)xrealloc(net->input_pinned_cpu, count * sizeof(float));
    net->outputs = get_network_output_size(*net);
    net->output = get_network_output(*net);
    return 0;
}

extern "C" QUILLON_API void fuse_conv_batchnorm(network net)
{
    for (int j = 0; j < net.n; ++j) {
        layer &l = net.layers[j];
        const layer_kind &kind = kind_of(l.type);
        if (!kind.fuse) continue;
        kind.fuse(l, j);
        // The device computes with its own copies, pushed when the weights were loaded: they take
        // the folded parameters too (through the kind's push, which also renews a convolution's
        // half-precision copy).
        if (kind.push && holds_device_parameters(l) && !l.share_layer) kind.push(l);
    }
}

extern "C" QUILLON_API void calculate_binary_weights(network net)
{
    for (int j = 0; j < net.n; ++j) {
        layer &l = net.layers[j];
        if (const layer_binarize_fn binarize = kind_of(l.type).binarize) binarize(l);
    }
}

void copy_weights_net(network net_train, network *net_map)
{
    // Through each kind's weights-file writer and reader, in memory: they move exactly what training
    // changes (parameters and batch-norm statistics, those of sub-layers included). The evaluation
    // network keeps everything else of its own: arrays, device buffers, descriptors and workspace
    // sized for its batch, and a captured graph that reads nothing of the training network's.
    char *bytes = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&bytes, &size);
    if (!out) quillon_error("open_memstream failed");
    const int n = std::min(net_train.n, net_map->n);
    for (int k = 0; k < n; ++k) {
        const layer &l = net_train.layers[k];
        const layer_kind &kind = kind_of(l.type);
        if (!kind.write_weights || l.share_layer) continue;
        if (kind.pull && holds_device_parameters(l)) kind.pull(l);
        kind.write_weights(l, out, 0);
    }
    const bool written = fflush(out) == 0 && !ferror(out);
    fclose(out);
    if (!written) quillon_error("The evaluation copy of the weights was not written");
    FILE *in = size ? fmemopen(bytes, size, "rb") : nullptr;
    if (size && !in) quillon_error("fmemopen failed");
    for (int k = 0; in && k < n; ++k) {
        // The reader's own adjustments of a weights file (a transposed layout, scales left out)
        // do not apply: the values come from a layer of the same cfg as they are in memory.
        layer target = net_map->layers[k];
        target.flipped = 0;
        target.dontloadscales = 0;
        const layer_kind &kind = kind_of(target.type);
        if (!kind.read_weights || target.share_layer) continue;
        kind.read_weights(target, in, 0);
        if (kind.push && holds_device_parameters(target)) kind.push(target);
    }
    if (in) fclose(in);
    free(bytes);
}

// Each layer's recurrent state through its kind's step of the given column.
static void for_each_recurrent_state(network net, layer_state_fn layer_kind::*step)
{
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (const layer_state_fn f = kind_of(l.type).*step) f(l);
    }
}

void reset_recurrent_state(network net) { for_each_recurrent_state(net, &layer_kind::reset_state); }

void save_recurrent_state(network net) { for_each_recurrent_state(net, &layer_kind::save_state); }

void restore_recurrent_state(network net) { for_each_recurrent_state(net, &layer_kind::restore_state); }

// The recurrent state lives on the device only in GPU builds; the CPU state is left alone.
extern "C" QUILLON_API void reset_rnn(network *net) { (void)net; }

extern "C" QUILLON_API load_args get_base_args(network *net)
{
    load_args args = {};
    args.w = net->w;
    args.h = net->h;
    args.size = net->w;
    args.min = net->min_crop;
    args.max = net->max_crop;
    args.angle = net->angle;
    args.aspect = net->aspect;
    args.exposure = net->exposure;
    args.saturation = net->saturation;
    args.hue = net->hue;
    args.center = net->center;
    return args;
}

extern "C" QUILLON_API void free_network(network net)
{
    free_precision_plan(net);
    for (int i = 0; i < net.n; ++i) free_layer(net.layers[i]);
    free(net.layers);
    free(net.seq_scales);
    free(net.scales);
    free(net.steps);
    free(net.seen);
    free(net.badlabels_reject_threshold);
    free(net.delta_rolling_max);
    free(net.delta_rolling_avg);
    free(net.delta_rolling_std);
    free(net.cur_iteration);
    free(net.total_bbox);
    free(net.rewritten_bbox);
    // The device memory first: forgetting a captured graph clears the ready cell of its network.
    if (network_on_device(net))
        release_network_device_memory(net);
    else
        free(net.workspace);
    free(net.cuda_graph_ready);
    release_network_device_cells(net);
    // Resizing keeps an ordinary host input buffer even without a device.
    if (!net.input_pinned_cpu_flag) free(net.input_pinned_cpu);
}

extern "C" QUILLON_API void free_network_ptr(network *net)
{
    free_network(*net);
}
