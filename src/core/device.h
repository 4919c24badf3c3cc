// What the engine, training and the public API ask of a device, declared in every build. The GPU
// build answers from the device runtime; the CPU build has no device and answers plainly (no
// device, nothing to do). Steps that only run on a device end the process in the CPU build.
#pragma once
#include "quillon.h"

#include <cstddef>
#include <cstdio>

// ---------------------------------------------------------------- the machine

// Whether this library was built with device support.
bool build_has_device();
// Whether the machine has a device this build can use; without one, the first call of a GPU build
// prints the line that says everything runs on the CPU.
bool device_usable();
int device_count();
// Copies the device's name into name (not terminated: the caller's buffer is zeroed); false when
// there is no such device.
bool device_name(int device, char *name);
int device_current();
void device_select(int device);
// The device's context for hosts that share it; null without a usable device.
void *device_context(int device);
// The device a network built now runs on: the selected one when it is usable, else -1 (the CPU).
int device_for_new_network();
// Networks built from now on run on that device, or on the CPU for -1 even where a device is
// present (a host that wants host networks); selecting a device again undoes it.
void set_device_for_new_networks(int device);
// Whether a network's arrays live on a device too: it was built for one and the machine has one.
bool network_on_device(const network &net);
// Reads the compute capability of the network's device, chooses half precision from it and says so.
void report_device_capability(network &net);

// ---------------------------------------------------------------- a layer's device twins

// Device twins of the arrays a built layer holds (the builder calls it when the network has a
// device); a layer with share_layer takes its owner's parameter twins.
void make_device_twins(layer &l);
// The twins of a layer whose activation arrays hold `steps` passes of its batch (a recurrent kind's
// sub-layer), then its kind's device state at one step's batch.
void make_step_twins(layer &l);
// After a layer was resized: its activation twins at the new size (parameters keep theirs; a delta
// shared through the network's buffer stays shared).
void resize_device_twins(layer &l, const network &net);
// Copies the parameters (weights, biases, scales, rolling statistics, the update arrays when
// training, the optimiser moments) to their twins, or back (waiting for the copies).
void push_layer_parameters(layer l);
void pull_layer_parameters(layer l);
// Whether the layer's parameters have device twins (a network built without a device has none); the
// kinds that keep their parameters in sub-layers have their device state instead.
inline bool holds_device_parameters(const layer &l) { return l.weights_gpu || l.biases_gpu || l.scales_gpu || l.cudnn; }
// A frozen layer whose delta is kept for the one before it gets that delta's twin.
void make_kept_delta_twin(layer &l);
// Releasing a layer: the random-mask twins (all a pass-through layer owns on the device), the
// descriptors, and the twins (the parameter ones only when the layer owns its parameters).
void release_mask_twins(const layer &l);
void release_layer_descriptors(layer &l);
void release_device_twins(const layer &l, bool owns_parameters);
// Releases a host buffer that was page-locked for the device (a plain buffer without a device).
void release_page_locked(float *p);

// ---------------------------------------------------------------- a network on the device

// The one-value device cells every by-value copy of the network record shares; nothing without a device.
void make_network_device_cells(network &net);
void release_network_device_cells(network &net);
// Eight 1 GiB page-locked blocks that the memory-saving levels hand out as layer outputs.
void reserve_page_locked_outputs();
// The memory-saving levels while training (optimized_memory): from 1 the layer gives up its own
// device delta, from 2 its outputs live in page-locked host memory the device reads directly, from 3
// its delta too; a convolution then picks its algorithms within the network's workspace limit.
// Called by the builder for each layer.
void apply_memory_saving(layer &l, int train, size_t workspace_size_limit);
// The builder's last device step: shared gradient buffers when saving memory in training, the
// half-precision staging buffers, the workspace and the prediction input.
void finish_network_on_device(network &net, int train, size_t workspace_size, int max_inputs, int max_outputs);
// Layers without a kept delta write their gradient into the network's two shared buffers, sized for
// the largest of them; a layer with a kept delta and none yet gets its own.
void share_delta_buffers(network &net);
// The device workspace (workspace_size bytes, announced with message on stream), the device input
// of predictions and its page-locked host staging buffer.
void allocate_network_device_inputs(network &net, size_t workspace_size, FILE *stream, const char *message);
// Releases what allocate_network_device_inputs made and the training pass's input and truth; a
// captured graph that read them is forgotten.
void release_network_device_inputs(network &net);
// A new device workspace of workspace_size bytes (a changed batch); a captured graph is forgotten.
void renew_device_workspace(network &net, size_t workspace_size);
// Everything of a network on the device, when the network is released.
void release_network_device_memory(network &net);
// A captured graph replays the buffers it was recorded with: after they change the next
// prediction captures anew.
void forget_captured_graph(const network &net);

// ---------------------------------------------------------------- passes handed to the device

float train_network_datum_gpu(network net, float *x, float *y);
void apply_updates_gpu(network net);
float *network_predict_gpu(network net, float *input);
// The host bridge: a layer without a device operation runs its host operation between explicit
// copies; what it reads is pulled from the device first, what it writes is pushed back after.
void forward_layer_on_host(layer l, network_state state);
void backward_layer_on_host(layer l, network_state state);
void update_layer_on_host(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);

// ---------------------------------------------------------------- copies between host and device

// Plain copies of n values of one array; the pull waits for the copy.
void pull_from_device(float *device, float *host, size_t n);
void push_to_device(float *device, const float *host, size_t n);
// Waits for the work queued on the selected device.
void wait_for_device();

// ---------------------------------------------------------------- sums across processes on the device

// Bytes of the identifier rank 0 makes and every process receives (through the process collectives)
// to join the device sums; 0 when the build has none (gradients then travel through the host).
size_t device_sum_id_size();
void device_sum_make_id(void *id);
// Joins the device sums as rank of ranks, on the selected device.
void device_sum_join(const void *id, int rank, int ranks);
// Sums n device arrays element-wise across the processes, in place, through device buffers of at
// most capacity values; returns when the sums are in the arrays.
void device_sum_arrays(float *const *arrays, const size_t *counts, size_t n, size_t capacity);
void device_sum_leave();
