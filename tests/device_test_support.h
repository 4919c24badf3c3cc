// Helpers for tests that build whole networks, in every build. Where a network runs on a device the
// device copies of its parameters are the ones its passes use and update: a test that sets them by
// hand hands them over, and one that reads them fetches them first, as a host program must. A test of
// the host passes themselves builds its network for the CPU.
#pragma once
#include "core/device.h"
#include "core/layer.h"
#include "core/parser.h"

// Runs transfer (a kind's push or pull) over every layer with device parameters, on the network's device.
inline void transfer_network_parameters(const network &net, layer_transfer_fn layer_kind::*transfer)
{
    if (!network_on_device(net)) return;
    const int current = device_current();
    if (current != net.gpu_index) device_select(net.gpu_index);
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        const layer_transfer_fn fn = kind_of(l.type).*transfer;
        if (fn && holds_device_parameters(l) && !l.share_layer) fn(l);
    }
    if (current != net.gpu_index) device_select(current);
}

// Copies the host parameters of every layer to the device (nothing for a network on the CPU).
inline void push_network_parameters(const network &net) { transfer_network_parameters(net, &layer_kind::push); }

// Copies the device parameters of every layer back to its host arrays, once the device is done with them.
inline void pull_network_parameters(const network &net) { transfer_network_parameters(net, &layer_kind::pull); }

// The cfg's network built for the CPU even where a device is present.
inline network parse_network_cfg_on_cpu(const char *path, int batch, int time_steps)
{
    // Restored even when a refused cfg throws out of the builder.
    struct cpu_for_new_networks {
        const int chosen = device_for_new_network();
        cpu_for_new_networks() { set_device_for_new_networks(-1); }
        ~cpu_for_new_networks() { set_device_for_new_networks(chosen); }
    } scope;
    return parse_network_cfg_custom(path, batch, time_steps);
}
