// Data-parallel training over several devices: threads per copy, batch slicing, counter
// bookkeeping and parameter averaging; the copies' device arrays travel through the device interface.
#include "train/multi_device.h"

#include "core/device.h"
#include "core/layer.h"
#include "core/learning_rate.h"
#include "core/network.h"
#include "base/utils.h"
#include "train/data.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

void count_multi_device_iteration(network *nets, int n)
{
    network &first = nets[0];
    *first.cur_iteration += n - 1;
    *first.seen = (uint64_t)first.batch * first.subdivisions * (uint64_t)*first.cur_iteration;
}

// The other copies count only their own images between averagings; from here they start ahead by
// the images the rest will see over the next interval, so every counter is exact again at the next
// averaging (the first copy's is set from its iteration count after every iteration anyway).
void share_seen_counter(network *nets, int n, int interval)
{
    const network &first = nets[0];
    *first.seen += (uint64_t)interval * (n - 1) * first.batch * first.subdivisions;
    for (int i = 1; i < n; ++i) *nets[i].seen = *first.seen;
}

void average_into_first(float *const *arrays, int n, size_t count)
{
    float *sum = arrays[0];
    for (int i = 1; i < n; ++i)
        for (size_t j = 0; j < count; ++j) sum[j] += arrays[i][j];
    const float scale = 1.f / n;
    for (size_t j = 0; j < count; ++j) sum[j] *= scale;
}

namespace {

// Starts a thread or ends the process: a copy that never trains would leave the others waiting.
template <typename Fn> std::thread start_thread(Fn fn)
{
    try {
        return std::thread(std::move(fn));
    } catch (const std::system_error &) {
        quillon_error("Thread creation failed");
    }
}

// The averaged parameter arrays of a layer: host array, device twin, values.
struct averaged_array {
    float *layer::*host;
    float *layer::*device;
    size_t count;
};

std::vector<averaged_array> averaged_arrays(const layer &l)
{
    if (!kind_of(l.type).averaged_across_gpus) return {};
    if (kind_of(l.type).channels == CHANNELS_PER_OUTPUT)
        return {{&layer::biases, &layer::biases_gpu, (size_t)l.outputs},
                {&layer::weights, &layer::weights_gpu, (size_t)l.outputs * l.inputs}};
    std::vector<averaged_array> arrays = {{&layer::biases, &layer::biases_gpu, (size_t)l.n},
                                          {&layer::weights, &layer::weights_gpu, (size_t)l.nweights}};
    if (l.scales) arrays.push_back({&layer::scales, &layer::scales_gpu, (size_t)l.n});
    return arrays;
}

// Brings copy's layer j arrays to the host (no-op for a copy without a device).
void pull_averaged(const network &copy, int j, const std::vector<averaged_array> &arrays)
{
    if (!network_on_device(copy)) return;
    device_select(copy.gpu_index);
    const layer &l = copy.layers[j];
    for (const averaged_array &a : arrays)
        if (l.*a.device) pull_from_device(l.*a.device, l.*a.host, a.count);
}

void sync_layer(network *nets, int n, int j)
{
    const std::vector<averaged_array> arrays = averaged_arrays(nets[0].layers[j]);
    if (arrays.empty()) return;
    for (int i = 0; i < n; ++i) pull_averaged(nets[i], j, arrays);
    std::vector<float *> copies(n);
    for (const averaged_array &a : arrays) {
        for (int i = 0; i < n; ++i) copies[i] = nets[i].layers[j].*a.host;
        if (!copies[0]) continue;
        average_into_first(copies.data(), n, a.count);
    }
    // Every copy takes the average: the host arrays of the others, and every device twin.
    const layer &avg = nets[0].layers[j];
    for (int i = 0; i < n; ++i) {
        const layer &l = nets[i].layers[j];
        for (const averaged_array &a : arrays)
            if (i > 0 && l.*a.host && l.*a.host != avg.*a.host) memcpy(l.*a.host, avg.*a.host, a.count * sizeof(float));
        if (!network_on_device(nets[i])) continue;
        device_select(nets[i].gpu_index);
        for (const averaged_array &a : arrays)
            if (l.*a.device) push_to_device(l.*a.device, avg.*a.host, a.count);
        wait_for_device();
    }
}

}  // namespace

void sync_multi_gpu(network *nets, int n, int interval)
{
    share_seen_counter(nets, n, interval);
    std::vector<std::thread> threads;
    threads.reserve(nets[0].n);
    for (int j = 0; j < nets[0].n; ++j) threads.push_back(start_thread([=] { sync_layer(nets, n, j); }));
    for (std::thread &t : threads) t.join();
}

float train_multi_gpu(network *nets, int n, data d, int interval)
{
    std::vector<float> errors(n, 0.f);
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (int i = 0; i < n; ++i) {
        threads.push_back(start_thread([&errors, nets, d, i, n] {
            if (network_on_device(nets[i])) device_select(nets[i].gpu_index);
            data part = slice_data_rows(d, i, n);
            errors[i] = train_network(nets[i], part);
            free_data(part);
        }));
    }
    for (std::thread &t : threads) t.join();
    float sum = 0;
    for (float e : errors) sum += e;
    count_multi_device_iteration(nets, n);
    if (interval > 0 && get_current_iteration(nets[0]) % interval == 0) {
        info_print(stdout, "Syncing... ");
        fflush(stdout);
        sync_multi_gpu(nets, n, interval);
        info_print(stdout, "Done!\n");
    }
    return sum / n;
}
