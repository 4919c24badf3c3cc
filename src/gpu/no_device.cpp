// The device interface of a build without device support: there is no device, so the questions
// get plain answers and the releases have nothing to do. The steps that need a device are only
// reached on a network built for one, which this build never makes; reaching one is a fault.
#include "core/device.h"

#ifndef QUILLON_GPU
#include "base/utils.h"
#include "layers/batchnorm_layer.h"
#include "layers/connected_layer.h"
#include "layers/convolutional_layer.h"
#include "layers/maxpool_layer.h"
#include "layers/recurrent/conv_lstm_layer.h"

#include <cstdlib>

namespace {

[[noreturn]] void no_device() { quillon_error("This build has no device support"); }

}  // namespace

bool build_has_device() { return false; }
bool device_usable() { return false; }
int device_count() { return 0; }
bool device_name(int, char *) { return false; }
int device_current() { return -1; }
void device_select(int) { no_device(); }
void *device_context(int) { return nullptr; }
int device_for_new_network() { return -1; }
void set_device_for_new_networks(int device)
{
    if (device >= 0) no_device();
}
bool network_on_device(const network &) { return false; }
void report_device_capability(network &) {}

void make_device_twins(layer &) { no_device(); }
void resize_device_twins(layer &, const network &) { no_device(); }
void push_layer_parameters(layer) { no_device(); }
void pull_layer_parameters(layer) { no_device(); }
void make_kept_delta_twin(layer &) { no_device(); }
void release_mask_twins(const layer &) {}
void release_layer_descriptors(layer &) {}
void release_device_twins(const layer &, bool) {}
void release_page_locked(float *p) { free(p); }

void make_network_device_cells(network &) {}
void release_network_device_cells(network &) {}
void reserve_page_locked_outputs() { no_device(); }
void apply_memory_saving(layer &, int, size_t) { no_device(); }
void finish_network_on_device(network &, int, size_t, int, int) { no_device(); }
void share_delta_buffers(network &) { no_device(); }
void allocate_network_device_inputs(network &, size_t, FILE *, const char *) { no_device(); }
void release_network_device_inputs(network &) { no_device(); }
void renew_device_workspace(network &, size_t) { no_device(); }
void release_network_device_memory(network &) { no_device(); }
void forget_captured_graph(const network &) {}

float train_network_datum_gpu(network, float *, float *) { no_device(); }
void apply_updates_gpu(network) { no_device(); }
float *network_predict_gpu(network, float *) { no_device(); }
void forward_layer_on_host(layer, network_state) { no_device(); }
void backward_layer_on_host(layer, network_state) { no_device(); }
void update_layer_on_host(layer, int, float, float, float, float) { no_device(); }

void pull_from_device(float *, float *, size_t) { no_device(); }
void push_to_device(float *, const float *, size_t) { no_device(); }
void wait_for_device() { no_device(); }

// Device state of the kinds' layers: a layer has descriptors only on a device.
void resize_batchnorm_device(layer *) { no_device(); }
void follow_batchnorm_batch(layer &) { no_device(); }
size_t connected_device_workspace(layer &) { no_device(); }
void resize_convolutional_device(layer *) { no_device(); }
void push_binary_weights(layer &) { no_device(); }
size_t convolutional_device_workspace(layer &) { no_device(); }
void resize_pool_device(layer *) { no_device(); }
void follow_pool_batch(layer &) { no_device(); }
size_t device_sum_id_size() { return 0; }
void device_sum_make_id(void *) { no_device(); }
void device_sum_join(const void *, int, int) { no_device(); }
void device_sum_arrays(float *const *, const size_t *, size_t, size_t) { no_device(); }
void device_sum_leave() {}
#endif
