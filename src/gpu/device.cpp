// The machine side of the device interface in the GPU build: whether a device is usable, which one
// is selected, its name and context, and the plain copies between host and device.
#include "core/device.h"

#ifdef QUILLON_GPU
#include "base/utils.h"
#include "gpu/cudnn_choice.h"
#include "gpu/quillon_cuda.h"

#include <cstring>

bool build_has_device() { return true; }

bool device_usable() { return cuda_device_usable(); }

int device_count()
{
    int count = 0;
    if (cuda_device_usable() && cudaGetDeviceCount(&count) == cudaSuccess) return count;
    return 0;
}

bool device_name(int device, char *name)
{
    cudaDeviceProp prop;
    if (device < 0 || device >= device_count() || cudaGetDeviceProperties(&prop, device) != cudaSuccess) return false;
    memcpy(name, prop.name, strnlen(prop.name, sizeof prop.name));
    return true;
}

int device_current() { return cuda_get_device(); }

void device_select(int device) { cuda_set_device(device); }

void *device_context(int device)
{
    if (device < 0 || !cuda_device_usable()) return nullptr;
    const int old_device = cuda_get_device();
    cuda_set_device(device);
    void *context = cuda_get_context();
    cuda_set_device(old_device);
    return context;
}

// Without a usable device the GPU build builds and runs networks exactly as the CPU build.
int device_for_new_network() { return cuda_device_usable() ? gpu_index : -1; }

// The process-wide index only says where new networks go; -1 selects no device.
void set_device_for_new_networks(int device)
{
    if (device < 0) gpu_index = -1;
    else cuda_set_device(device);
}

bool network_on_device(const network &net) { return net.gpu_index >= 0 && cuda_device_usable(); }

void report_device_capability(network &net)
{
    char name[256] = {};
    const int capability = get_gpu_compute_capability(net.gpu_index, name);
    net.cudnn_half = capability >= half_precision_capability;
    info_print(stderr, " %d : compute_capability = %d, cudnn_half = %d, GPU: %s \n", net.gpu_index, capability,
               net.cudnn_half, name);
}

void pull_from_device(float *device, float *host, size_t n) { cuda_pull_array(device, host, n); }

void push_to_device(float *device, const float *host, size_t n) { cuda_push_array(device, host, n); }

void wait_for_device() { CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream())); }
#endif
