// Whole networks on devices: the device passes, the training step and update, prediction with
// graph capture and replay, per-layer timing, the host bridge, and the network's device memory.
#include "gpu/network_kernels.h"

#include "core/device.h"
#include "core/layer.h"
#include "core/learning_rate.h"
#include "core/network.h"
#include "base/utils.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef QUILLON_GPU
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "image/image.h"
#include "gpu/quillon_cuda.h"
#endif

// ---------------------------------------------------------------- per-layer timing

layer_timing_table &forward_timing_table()
{
    // A single table serves the whole process, shared by every network.
    static layer_timing_table table;
    return table;
}

layer_timing_table &backward_timing_table()
{
    static layer_timing_table table;
    return table;
}

void prepare_timing_table(layer_timing_table &t, int n)
{
    // The table only grows, and new entries start at zero. A time of zero marks an entry that has
    // no sample yet.
    if (n <= (int)t.entries.size()) return;
    t.entries.resize(n, layer_time{0, 0, 0});
    t.sorted.resize(n, layer_time{0, 0, 0});
}

// The first sample is taken as it is; later ones blend at 0.1. For example, an average of 10 ms
// and a new 20 ms gives 0.9·10 + 0.1·20 = 11 ms.
float record_layer_time(layer_timing_table &t, int i, int type, double took_ms)
{
    layer_time &e = t.entries[i];
    if (e.time == 0)
        e = layer_time{(float)took_ms, i, type};
    else
        e.time = (float)(e.time * 0.9 + took_ms * 0.1);
    t.sorted[i] = e;
    return e.time;
}

void rank_layer_times(layer_timing_table &t, int n)
{
    // Sorts the first n entries of the ranked copy, slowest first. The entries indexed by layer
    // are left as they are.
    std::sort(t.sorted.begin(), t.sorted.begin() + n,
              [](const layer_time &a, const layer_time &b) { return a.time > b.time; });
}

void print_ranked_layer_times(const layer_timing_table &t, int n, const char *direction)
{
    info_print(stdout, "\n\nSorted by time (%s):\n", !strcmp(direction, "fw") ? "forward" : "backward");
    for (int i = 0; i < n; ++i)
        info_print(stdout, "%d - %s-sort-layer %d - type: %d - avg_time %lf ms \n", i, direction,
                   t.sorted[i].layer_index, t.sorted[i].layer_type, (double)t.sorted[i].time);
}

#ifdef QUILLON_GPU
// ---------------------------------------------------------------- device passes

namespace {

// The process-wide captured graph and the ready cell of the network it belongs to: one network per
// process replays; another one capturing takes the graph over and the first captures again.
cudaGraph_t captured_graph;
cudaGraphExec_t captured_instance;
// Points at the owning network's graph-ready cell. Null means no graph exists.
int *graph_owner = nullptr;

void destroy_captured_graph()
{
    // Clearing the owner's ready flag makes that network capture again on its next prediction.
    if (!graph_owner) return;
    CHECK_CUDA(cudaGraphExecDestroy(captured_instance));
    CHECK_CUDA(cudaGraphDestroy(captured_graph));
    *graph_owner = 0;
    graph_owner = nullptr;
}

double now_ms()
{
    // Uses the steady clock, so the differences give durations in milliseconds unaffected by
    // wall-clock changes.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Host work and synchronisation are not allowed while the stream records a graph.
bool stream_capturing()
{
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    CHECK_CUDA(cudaStreamIsCapturing(get_cuda_stream(), &status));
    return status != cudaStreamCaptureStatusNone;
}

// Values of the truth the training pass hands the layers.
size_t truth_size(const network &net)
{
    // Truth size is the last layer's truths per image, or the network output size when truths is
    // 0. For example, 1000 outputs at batch 4 gives 4000 values.
    const layer &last = net.layers[net.n - 1];
    return (size_t)(last.truths ? last.truths : get_network_output_size(net)) * net.batch;
}

// Times one layer's step when timing is on and prints it.
struct layer_clock {
    layer_timing_table *table;
    double start = 0;
    void begin()
    {
        if (table) start = now_ms();
    }
    void end(int i, int type, const char *direction)
    {
        if (!table) return;
        // The device is synchronised so that the layer's queued kernels are counted in its time.
        CHECK_CUDA(cudaDeviceSynchronize());
        const double took = now_ms() - start;
        const float avg = record_layer_time(*table, i, type, took);
        info_print(stdout, "\n %s-layer %d - type: %d - %lf ms - avg_time %lf ms \n", direction, i, type, took,
                   (double)avg);
    }
};

layer_timing_table *timing_for(const network &net, layer_timing_table &t)
{
    // Timing is off while a graph is recorded, because it needs device synchronisation. The device
    // is drained first so earlier work is not charged to layer 0.
    if (!net.layer_timing || stream_capturing()) return nullptr;
    prepare_timing_table(t, net.n);
    CHECK_CUDA(cudaDeviceSynchronize());
    return &t;
}

void finish_timing(layer_timing_table *t, int n, const char *direction)
{
    if (!t) return;
    rank_layer_times(*t, n);
    print_ranked_layer_times(*t, n, direction);
}

}  // namespace

void forward_network_gpu(network net, network_state state)
{
    layer_timing_table *timing = timing_for(net, forward_timing_table());
    const bool capturing = stream_capturing();
    state.workspace = net.workspace;
    for (int i = 0; i < net.n; ++i) {
        state.index = i;
        layer l = net.layers[i];
        // Backward operations add into the deltas, so each training pass starts them at zero.
        if (l.delta_gpu && state.train) fill_ongpu(l.outputs * l.batch, 0, l.delta_gpu, 1);
        layer_clock clock{timing};
        clock.begin();
        // A layer with only a host forward runs through the bridge. A layer with neither does
        // nothing, but its output still feeds the next layer.
        if (l.forward_gpu)
            l.forward_gpu(l, state);
        else if (l.forward)
            forward_layer_on_host(l, state);
        clock.end(i, l.type, "fw");
        // The synchronisation is skipped while capturing, because a recording stream cannot be
        // synchronised.
        if (net.wait_for_stream && !capturing) CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
        state.input = l.output_gpu;
    }
    finish_timing(timing, net.n, "fw");
}

void backward_network_gpu(network net, network_state state)
{
    layer_timing_table *timing = timing_for(net, backward_timing_table());
    state.workspace = net.workspace;
    float *const original_input = state.input;
    float *const original_delta = state.delta;
    for (int i = net.n - 1; i >= 0; --i) {
        state.index = i;
        layer l = net.layers[i];
        // A value of 1 always stops the pass here; a larger value stops it until that iteration.
        // The break leaves every layer below without gradients.
        if (l.stopbackward == 1 || l.stopbackward > get_current_iteration(net)) break;
        const layer *prev = i > 0 ? &net.layers[i - 1] : nullptr;
        // Without its own kept delta, the layer below receives its gradient in the shared buffer.
        const bool shared_delta = prev && net.optimized_memory && !prev->keep_delta_gpu;
        // Layer 0 gets the network's own input and delta, which is null unless the pass is
        // adversarial.
        if (!prev) {
            state.input = original_input;
            state.delta = original_delta;
        } else {
            state.input = prev->output_gpu;
            state.delta = shared_delta ? net.state_delta_gpu : prev->delta_gpu;
        }
        // The input and delta for this layer are set above even when it is skipped, so the layers
        // below are unaffected.
        if (l.onlyforward) continue;
        layer_clock clock{timing};
        clock.begin();
        if (l.backward_gpu)
            l.backward_gpu(l, state);
        else if (l.backward)
            backward_layer_on_host(l, state);
        clock.end(i, l.type, "bw");
        // The gradient written into the shared buffer is copied into the layer below's own delta
        // when that is a different buffer. The shared buffer is then zeroed for the next layer,
        // which adds into it again.
        if (shared_delta && state.delta) {
            const int count = prev->outputs * prev->batch;
            if (prev->delta_gpu != state.delta) simple_copy_ongpu(count, state.delta, prev->delta_gpu);
            fill_ongpu(count, 0, net.state_delta_gpu, 1);
        }
    }
    // The input steps along its gradient by the learning rate and is clamped to [0, 1]. The
    // training loop then shows this perturbed input and trains on it.
    if (net.adversarial && original_delta && original_input) {
        const int x_size = get_network_input_size(net) * net.batch;
        info_print(stdout, " x_size = %d, original_delta = %p, original_input = %p, net.learning_rate = %f \n", x_size,
                   (void *)original_delta, (void *)original_input, net.learning_rate);
        axpy_ongpu(x_size, net.learning_rate, original_delta, 1, original_input, 1);
        constrain_min_max_ongpu(x_size, 0, 1, original_input, 1);
    }
    finish_timing(timing, net.n, "bw");
}

void run_training_pass_gpu(network net, float *x, float *y)
{
    const size_t x_size = (size_t)get_network_input_size(net) * net.batch;
    const size_t y_size = truth_size(net);
    // The first call allocates the input and truth cells from x and y. Later calls push into the
    // same buffers, so the input and truth sizes must not grow.
    if (!*net.input_gpu) {
        *net.input_gpu = cuda_make_array(x, x_size);
        *net.truth_gpu = cuda_make_array(y, y_size);
    } else {
        cuda_push_array(*net.input_gpu, x, x_size);
        cuda_push_array(*net.truth_gpu, y, y_size);
    }
    network_state state = {};
    state.index = 0;
    state.net = net;
    state.input = *net.input_gpu;
    state.delta = nullptr;
    state.truth = *net.truth_gpu;
    state.train = 1;
    // The input gradient is collected here: it starts at zero because the backward passes add into
    // it.
    if (net.adversarial) {
        state.delta = cuda_make_array(nullptr, x_size);
        fill_ongpu((int)x_size, 0, state.delta, 1);
    }
    // The half-precision weights are refreshed from the current float weights before the pass uses
    // them.
    if (net.cudnn_half) {
        for (int i = 0; i < net.n; ++i) {
            layer &l = net.layers[i];
            if (const layer_device_fn refresh = kind_of(l.type).refresh_half_weights) refresh(l);
        }
    }
    forward_network_gpu(net, state);
    backward_network_gpu(net, state);
    if (net.adversarial) {
        cuda_free(state.delta);
        // The input perturbed on the device is copied back, so the caller's x now holds the
        // adversarial image.
        cuda_pull_array(*net.input_gpu, x, x_size);
    }
    if (*net.total_bbox > 0)
        info_print(stderr, " total_bbox = %d, rewritten_bbox = %f %% \n", (int)*net.total_bbox,
                   100 * (float)*net.rewritten_bbox / (float)*net.total_bbox);
}

float train_network_datum_gpu(network net, float *x, float *y)
{
    *net.seen += (uint64_t)net.batch * (net.ranks > 1 ? net.ranks : 1);
    const int iteration = get_current_iteration(net);
    // Runs on about half of the iterations after burn-in. The rate grows with progress: an
    // adversarial_lr of 0.05 at iteration 5000 of 10000 gives 0.025.
    if (net.adversarial_lr != 0 && random_int_range(0, 1) == 1 && iteration > net.burn_in) {
        const float saved_rate = net.learning_rate;
        net.adversarial = 1;
        net.learning_rate = net.adversarial_lr * ((float)iteration / net.max_batches);
        const size_t x_size = (size_t)get_network_input_size(net) * net.batch;
        float *zero_truth = (float *)xcalloc(truth_size(net), sizeof(float));
        float *clean = (float *)xcalloc(x_size, sizeof(float));
        memcpy(clean, x, x_size * sizeof(float));
        info_print(stdout, "\n adversarial training, adversarial_lr = %f \n", net.learning_rate);
        // The pass with a zero truth rewrites x in place with the perturbed images.
        run_training_pass_gpu(net, x, zero_truth);
        // Each contrastive pair keeps one clean image.
        if (net.contrastive) {
            const size_t image = x_size / net.batch;
            // Odd images get their clean copies back. With batch 4, images 1 and 3 are restored,
            // so each pair (0,1) and (2,3) holds one perturbed and one clean image.
            for (int b = 1; b < net.batch; b += 2) memcpy(x + b * image, clean + b * image, image * sizeof(float));
        }
        image shown = {net.w, net.h, net.c, x};
        show_image(shown, "adversarial data augmentation");
        free(zero_truth);
        free(clean);
        // The real pass below runs with the normal rate and without the adversarial step.
        net.learning_rate = saved_rate;
        net.adversarial = 0;
    }
    run_training_pass_gpu(net, x, y);
    return get_network_cost(net);
}

void apply_updates_gpu(network net)
{
    cuda_set_device(net.gpu_index);
    update_network(net);
}

float *fetch_network_output_gpu(network net)
{
    // Heads that pull their own output already did so in their forward, or after a graph replay.
    layer &l = net.layers[output_layer_index(net)];
    // The heads' forward operations bring their output over themselves.
    if (!kind_of(l.type).pulls_own_output) cuda_pull_array(l.output_gpu, l.output, (size_t)l.outputs * l.batch);
    return l.output;
}

bool network_runs_on_device(const network &net)
{
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        // A forward that runs only on the host, or through the bridge, cannot be recorded in a
        // graph.
        if (l.forward && !l.forward_gpu) return false;
        if (l.forward_gpu == forward_layer_on_host) return false;
        // Kinds whose device operation hands some of their settings to the host.
        const layer_host_work_fn host_work = kind_of(l.type).hands_work_to_host;
        if (host_work && host_work(l, net)) return false;
    }
    return true;
}

namespace {

// A replayed graph does not run the heads' host copies: every head and the output layer are
// brought over after it.
void pull_outputs_after_replay(network &net)
{
    // The output layer and every detection head are pulled in full, because their forward copies
    // to the host were skipped while recording.
    const int out = output_layer_index(net);
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        if (i == out || is_detection_head(l.type))
            cuda_pull_array(l.output_gpu, l.output, (size_t)l.outputs * l.batch);
    }
}

}  // namespace

float *network_predict_gpu(network net, float *input)
{
    if (cuda_get_device() != net.gpu_index) cuda_set_device(net.gpu_index);
    const size_t size = (size_t)get_network_input_size(net) * net.batch;
    // The captured graph records its input copy from this fixed page-locked buffer. Every call,
    // replays included, must therefore put its input here.
    memcpy(net.input_pinned_cpu, input, size * sizeof(float));
    network_state state = {};
    state.index = 0;
    state.net = net;
    state.input = net.input_state_gpu;
    state.truth = nullptr;
    state.delta = nullptr;
    state.train = 0;
    // This path runs on the first call, or after the graph was destroyed or taken over by another
    // network.
    if (!*net.cuda_graph_ready) {
        // Host work cannot be recorded: a network with host-bridged layers runs without a graph.
        bool capture = net.use_cuda_graph == 1;
        if (capture && !network_runs_on_device(net)) {
            static bool told = false;
            if (!told) info_print(stderr, " Graph capture needs every layer on the device: running without it \n");
            told = true;
            capture = false;
        }
        cudaStream_t stream = nullptr;
        if (capture) {
            // Nothing may be created or allocated while the stream records: the auxiliary streams, their
            // handles, the random-number generator and the half-precision buffers at this batch are made first.
            for (int i = 0; i < 16; ++i) switch_stream(i);
            stream = switch_stream(0);
            random_generator();
            if (net.cudnn_half)
                for (int i = 0; i < net.n; ++i) reserve_convolution_half_buffers(net.layers[i], net);
            // cuBLAS is bound to the capture stream so its kernels are recorded too.
            CHECK_CUBLAS(cublasSetStream(blas_handle(), stream));
            CHECK_CUDA(cudaDeviceSynchronize());
            info_print(stdout, "Try to capture graph... \n");
            CHECK_CUDA(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
        }
        // When capturing, this copy is recorded rather than run, and each replay repeats it from
        // the page-locked buffer.
        cuda_push_array(net.input_state_gpu, net.input_pinned_cpu, size);
        // Layers with `stream` and `wait_stream` work on auxiliary streams, which the graph takes in.
        if (capture) fork_aux_streams(stream);
        forward_network_gpu(net, state);
        if (capture) {
            join_aux_streams(stream);
            switch_stream(0);
            cudaGraph_t graph = nullptr;
            CHECK_CUDA(cudaStreamEndCapture(stream, &graph));
            // Any earlier graph is destroyed, whether it is this network's or another one's. That
            // clears its owner's ready flag.
            destroy_captured_graph();
            captured_graph = graph;
            CHECK_CUDA(cudaGraphInstantiate(&captured_instance, captured_graph, 0));
            graph_owner = net.cuda_graph_ready;
            *net.cuda_graph_ready = 1;
            info_print(stdout, " graph is captured... \n");
            CHECK_CUDA(cudaDeviceSynchronize());
        }
        CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
        // The capture recorded the pass without running it.
        if (capture) {
            // Capture only recorded the pass, so the graph is launched once to produce this call's
            // outputs.
            CHECK_CUDA(cudaGraphLaunch(captured_instance, stream));
            CHECK_CUDA(cudaStreamSynchronize(stream));
            pull_outputs_after_replay(net);
        }
    } else {
        cudaStream_t stream = switch_stream(0);
        // The replay includes the recorded input copy from the page-locked buffer filled above.
        CHECK_CUDA(cudaGraphLaunch(captured_instance, stream));
        CHECK_CUDA(cudaStreamSynchronize(stream));
        pull_outputs_after_replay(net);
    }
    float *out = fetch_network_output_gpu(net);
    // Wait-stream events are reset after every prediction, whether it was replayed or run
    // directly.
    reset_wait_stream_events();
    return out;
}

// ---------------------------------------------------------------- host bridge

namespace {

// The other layers whose output a layer reads (and whose delta its backward writes).
std::vector<int> linked_layers(const layer &l, const network &net)
{
    std::vector<int> linked;
    switch (kind_of(l.type).links) {
    case LINKS_INPUT_LAYERS:
        // A null input-layer list gives no links, whatever n is.
        for (int i = 0; i < l.n && l.input_layers; ++i) linked.push_back(l.input_layers[i]);
        break;
    case LINKS_INDEX: linked.push_back(l.index); break;
    case LINKS_EMBEDDING:
        if (l.embedding_output) linked.push_back(l.embedding_layer_id);
        break;
    case LINKS_NONE: break;
    }
    // Ids outside [0, n) are dropped, negative ones included.
    linked.erase(std::remove_if(linked.begin(), linked.end(), [&](int k) { return k < 0 || k >= net.n; }),
                 linked.end());
    return linked;
}

void pull_if(float *device, float *host, size_t n)
{
    if (device && host && n) cuda_pull_array(device, host, n);
}

void push_if(float *device, const float *host, size_t n)
{
    if (device && host && n) cuda_push_array(device, host, n);
}

size_t values_of(const layer &l) { return (size_t)l.outputs * l.batch; }

// Host copies of the state's device arrays for one host step.
struct host_state {
    std::vector<float> input, truth, delta, workspace;
    network_state state;

    host_state(const layer &l, network_state s, bool with_delta) : state(s)
    {
        // The network's workspace is device memory during a device pass.
        const layer_kind &kind = kind_of(l.type);
        // The workspace uses the larger of the layer's size and the kind's own size, plus one
        // float. For example, 10 bytes gives 10/4 + 1 = 3 floats.
        const size_t bytes = std::max(l.workspace_size, kind.workspace_size ? kind.workspace_size(l) : 0);
        workspace.resize(bytes / sizeof(float) + 1);
        state.workspace = workspace.data();
        const size_t in = (size_t)l.inputs * l.batch;
        if (s.input) {
            input.resize(in);
            cuda_pull_array(s.input, input.data(), in);
            state.input = input.data();
        }
        if (s.truth) {
            // The truth is capped at the network's truth size so the pull never reads past the
            // device truth. For example, wanting 4000 values when the network holds 3000 pulls
            // 3000.
            const size_t wanted = (size_t)(l.truths ? l.truths : l.outputs) * l.batch;
            truth.resize(std::min(wanted, truth_size(s.net)));
            cuda_pull_array(s.truth, truth.data(), truth.size());
            state.truth = truth.data();
        }
        // The forward pass never gets a delta; backward asks for one.
        state.delta = nullptr;
        if (with_delta && s.delta) {
            delta.resize(in);
            cuda_pull_array(s.delta, delta.data(), in);
            state.delta = delta.data();
        }
    }
};

// Parameters with device twins travel around every host step: the device copy is the one that
// counts, whichever operations of the layer run where.
void pull_parameters(const layer &l)
{
    const layer_kind &kind = kind_of(l.type);
    // A sharing layer is skipped, because its owner moves those parameters.
    if (kind.pull && holds_device_parameters(l) && !l.share_layer) kind.pull(l);
}

void push_parameters(const layer &l)
{
    const layer_kind &kind = kind_of(l.type);
    if (kind.push && holds_device_parameters(l) && !l.share_layer) kind.push(l);
}

}  // namespace

void forward_layer_on_host(layer l, network_state state)
{
    const network &net = state.net;
    pull_parameters(l);
    for (int k : linked_layers(l, net)) pull_if(net.layers[k].output_gpu, net.layers[k].output, values_of(net.layers[k]));
    host_state host(l, state, false);
    // The device zeroing in forward_network_gpu does not reach the host delta. This delta is
    // pushed back below, so it starts at zero here.
    if (l.delta && state.train) memset(l.delta, 0, values_of(l) * sizeof(float));
    l.forward(l, host.state);
    // The parameters are pushed back because the host forward may change them, such as rolling
    // statistics.
    push_parameters(l);
    push_if(l.output_gpu, l.output, values_of(l));
    // Loss layers fill their delta during forward, so it goes back to the device while training.
    if (state.train) push_if(l.delta_gpu, l.delta, values_of(l));
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
}

void backward_layer_on_host(layer l, network_state state)
{
    const network &net = state.net;
    const std::vector<int> linked = linked_layers(l, net);
    for (int k : linked) {
        const layer &o = net.layers[k];
        pull_if(o.output_gpu, o.output, values_of(o));
        // The backward pass reads the linked outputs and adds into the linked deltas, so both are
        // brought to the host.
        pull_if(o.delta_gpu, o.delta, values_of(o));
    }
    // The layer's own delta holds the gradient the layers above accumulated on the device.
    pull_if(l.delta_gpu, l.delta, values_of(l));
    pull_parameters(l);
    host_state host(l, state, true);
    // A layer it reads that is also the one below shares one gradient, as on the host.
    bool delta_is_linked = false;
    // When a linked layer is also the one below, both gradients go into its host delta. Separate
    // copies would be pushed back one over the other, and one gradient would be lost.
    for (int k : linked)
        if (state.delta && net.layers[k].delta_gpu == state.delta && net.layers[k].delta) {
            host.state.delta = net.layers[k].delta;
            delta_is_linked = true;
        }
    l.backward(l, host.state);
    push_parameters(l);
    // A linked delta goes back through the loop below instead.
    if (state.delta && !delta_is_linked) cuda_push_array(state.delta, host.delta.data(), host.delta.size());
    for (int k : linked) push_if(net.layers[k].delta_gpu, net.layers[k].delta, values_of(net.layers[k]));
    // The backward pass may change the layer's own delta in place, for example when applying the
    // activation gradient.
    push_if(l.delta_gpu, l.delta, values_of(l));
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
}

void update_layer_on_host(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale)
{
    // Only kinds with a host update take part; the others keep their device parameters unchanged.
    if (!l.update) return;
    pull_parameters(l);
    l.update(l, batch, learning_rate, momentum, decay);
    push_parameters(l);
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
}

// ---------------------------------------------------------------- device memory of a network

void apply_memory_saving(layer &l, int train, size_t workspace_size_limit)
{
    const layer_kind &kind = kind_of(l.type);
    if (!train || !l.optimized_memory || kind.borrows_buffers) return;
    const size_t values = (size_t)l.outputs * l.batch;
    // Levels 1 and 3+ drop the layer's own delta: share_delta_buffers later hands it the shared
    // buffer or a pooled one. Level 2 keeps its own delta.
    if (l.delta_gpu && (l.optimized_memory == 1 || l.optimized_memory >= 3)) {
        cuda_free(l.delta_gpu);
        l.delta_gpu = nullptr;
    }
    if (l.optimized_memory < 2) return;
    // From level 2 the activation buffers move into the page-locked pool, at the same size.
    for (float **twin : {&l.output_gpu, &l.activation_input_gpu, &l.x_gpu}) {
        if (!*twin) continue;
        cuda_free(*twin);
        *twin = cuda_make_array_pinned_preallocated(values);
    }
    if (kind.limit_workspace) kind.limit_workspace(&l, workspace_size_limit);
}

void share_delta_buffers(network &net)
{
    if (!net.optimized_memory) return;
    for (int k = 0; k < net.n; ++k) {
        layer &l = net.layers[k];
        if (kind_of(l.type).borrows_buffers) continue;
        const size_t values = (size_t)l.outputs * l.batch;
        if (!l.keep_delta_gpu) {
            // The shared buffers grow to the largest layer that does not keep its delta. For
            // example, layers of 8000 and then 20000 values cause a reallocation at 20000. The
            // state buffer starts at zero because gradients are added into it.
            if (net.max_delta_gpu_size < values) {
                net.max_delta_gpu_size = values;
                if (net.global_delta_gpu) cuda_free(net.global_delta_gpu);
                if (net.state_delta_gpu) cuda_free(net.state_delta_gpu);
                net.global_delta_gpu = cuda_make_array(nullptr, values);
                net.state_delta_gpu = cuda_make_array(nullptr, values);
                fill_ongpu((int)values, 0, net.state_delta_gpu, 1);
            }
            // The layer's own delta is freed unless it is already shared or comes from the pool
            // (level 3+).
            if (l.delta_gpu && l.delta_gpu != net.global_delta_gpu && l.optimized_memory < 3) cuda_free(l.delta_gpu);
            l.delta_gpu = net.global_delta_gpu;
        } else if (!l.delta_gpu) {
            l.delta_gpu = l.optimized_memory >= 3 ? cuda_make_array_pinned_preallocated(values)
                                                  : cuda_make_array(nullptr, values);
        }
    }
    // Layers given the shared buffer before it grew point at the new one.
    for (int k = 0; k < net.n; ++k) {
        layer &l = net.layers[k];
        if (!l.keep_delta_gpu && !kind_of(l.type).borrows_buffers) l.delta_gpu = net.global_delta_gpu;
        // A kind that borrows buffers writes into the delta of the layer below, read after the
        // first loop.
        if (kind_of(l.type).borrows_buffers && k > 0) l.delta_gpu = net.layers[k - 1].delta_gpu;
    }
}

void allocate_network_device_inputs(network &net, size_t workspace_size, FILE *stream, const char *message)
{
    cuda_set_device(net.gpu_index);
    // A network without layers still takes its input: the size its [net] section gives.
    const size_t count = (size_t)(net.n > 0 ? net.layers[0].inputs : net.inputs) * net.batch;
    net.input_state_gpu = cuda_make_array(nullptr, count);
    float *pinned = nullptr;
    if (cudaHostAlloc((void **)&pinned, count * sizeof(float), cudaHostAllocMapped) == cudaSuccess) {
        net.input_pinned_cpu = pinned;
        net.input_pinned_cpu_flag = 1;
    } else {
        // Page-locking is a speed-up only: an ordinary buffer works the same.
        cudaGetLastError();
        net.input_pinned_cpu = (float *)xcalloc(count, sizeof(float));
        // The flag decides which release release_network_device_inputs uses.
        net.input_pinned_cpu_flag = 0;
    }
    info_print(stream, message, (double)workspace_size / 1000000);
    // The extra float keeps the workspace non-empty when the size is 0, and covers a size that is
    // not a multiple of four bytes.
    net.workspace = cuda_make_array(nullptr, workspace_size / sizeof(float) + 1);
}

void release_network_device_inputs(network &net)
{
    cuda_set_device(net.gpu_index);
    if (net.workspace) cuda_free(net.workspace);
    net.workspace = nullptr;
    for (float **cell : {net.input_gpu, net.truth_gpu})
        if (cell && *cell) {
            cuda_free(*cell);
            *cell = nullptr;
        }
    if (net.input_state_gpu) cuda_free(net.input_state_gpu);
    net.input_state_gpu = nullptr;
    if (net.input_pinned_cpu_flag)
        cuda_free_host(net.input_pinned_cpu);
    else
        free(net.input_pinned_cpu);
    net.input_pinned_cpu = nullptr;
    net.input_pinned_cpu_flag = 0;
    // The captured graph recorded these buffers' addresses, so it cannot outlive them.
    forget_captured_graph(net);
}

void forget_captured_graph(const network &net)
{
    // The graph is destroyed only when this network owns it; another network's graph stays.
    if (net.cuda_graph_ready && net.cuda_graph_ready == graph_owner) destroy_captured_graph();
}

// ---------------------------------------------------------------- the network's own device memory

void make_network_device_cells(network &net)
{
    // Each cell is a heap slot holding one pointer. Copies of the network, which the passes take
    // by value, therefore see buffers that any of them allocates.
    net.input_gpu = (float **)xcalloc(1, sizeof(float *));
    net.truth_gpu = (float **)xcalloc(1, sizeof(float *));
    net.input16_gpu = (float **)xcalloc(1, sizeof(float *));
    net.output16_gpu = (float **)xcalloc(1, sizeof(float *));
    net.max_input16_size = (size_t *)xcalloc(1, sizeof(size_t));
    net.max_output16_size = (size_t *)xcalloc(1, sizeof(size_t));
}

void release_network_device_cells(network &net)
{
    free(net.input_gpu);
    free(net.truth_gpu);
    free(net.input16_gpu);
    free(net.output16_gpu);
    free(net.max_input16_size);
    free(net.max_output16_size);
}

// Reserves an 8 GiB page-locked pool (8 << 30 bytes) for the memory-saving levels.
void reserve_page_locked_outputs() { pre_allocate_pinned_memory((size_t)8 << 30); }

void finish_network_on_device(network &net, int train, size_t workspace_size, int max_inputs, int max_outputs)
{
    // The shared delta buffers are settled before the workspace and inputs are allocated.
    if (net.optimized_memory && train) share_delta_buffers(net);
    get_cuda_stream();
    if (net.cudnn_half) {
        *net.max_input16_size = max_inputs;
        *net.max_output16_size = max_outputs;
        *net.input16_gpu = cuda_make_array(nullptr, ((size_t)max_inputs + 1) / 2);
        *net.output16_gpu = cuda_make_array(nullptr, ((size_t)max_outputs + 1) / 2);
    }
    allocate_network_device_inputs(net, workspace_size, stderr, " Allocate additional workspace_size = %1.2f MB \n");
}

void renew_device_workspace(network &net, size_t workspace_size)
{
    cuda_set_device(net.gpu_index);
    // The captured graph recorded the old workspace address, so it is dropped before the workspace
    // is freed.
    forget_captured_graph(net);
    if (net.workspace) cuda_free(net.workspace);
    info_print(stdout, "\n try to allocate additional workspace_size = %1.2f MB \n", (double)workspace_size / 1000000);
    net.workspace = cuda_make_array(nullptr, workspace_size / sizeof(float) + 1);
    info_print(stdout, " CUDA allocate done! \n");
}

void release_network_device_memory(network &net)
{
    release_network_device_inputs(net);
    if (net.global_delta_gpu) cuda_free(net.global_delta_gpu);
    if (net.state_delta_gpu) cuda_free(net.state_delta_gpu);
    for (float **cell : {net.input16_gpu, net.output16_gpu})
        if (cell && *cell) cuda_free(*cell);
    // The page-locked blocks hold the layer outputs of the memory-saving levels.
    if (net.optimized_memory >= 2) release_pinned_blocks();
}
#endif
