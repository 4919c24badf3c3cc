// The network-level steps of training across processes, built on the process group's collectives.
#include "cluster/data_parallel.h"

#include "base/buckets.h"
#include "base/utils.h"
#include "cluster/process_group.h"
#include "core/device.h"
#include "core/layer.h"
#include "core/learning_rate.h"
#include "core/network.h"
#include "cpu/convolutional_layer_winograd.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Set only after cluster_start_network has joined the device sums. cluster_sum_gradients takes the
// device path only while it is set, cluster_leave leaves the device sums only when it is set, and
// it stops a second start from joining again.
bool device_sums_joined = false;

// Runs op over every bucket of the arrays through one host buffer: packed, op, unpacked.
template <typename Op>
void through_host_buckets(const std::vector<float *> &arrays, const std::vector<size_t> &counts, Op op)
{
    // Every process plans the same buckets from the same counts, so each bucket's collective has
    // the same size and order on every rank. The single buffer is resized per bucket and reused,
    // and op always sees one contiguous run of values.
    const std::vector<bucket> buckets = plan_buckets(counts, gradient_bucket_values);
    std::vector<float> buffer;
    for (const bucket &b : buckets) {
        buffer.resize(b.count);
        pack_bucket(b, arrays.data(), buffer.data());
        op(buffer.data(), b.count);
        unpack_bucket(b, buffer.data(), arrays.data());
    }
}

// The host arrays of the listed parameter arrays that pass keep, with their device twins.
struct chosen_arrays {
    // Entry i of host, device and counts describes the same parameter array. A device entry may be
    // null, and the pull and push skip those.
    std::vector<float *> host, device;
    std::vector<size_t> counts;
};
// updates picks the gradient arrays instead of the values. The arrays come in
// network_parameter_arrays order, which is identical on processes that built the same network, so
// the packed buckets line up across ranks.
template <typename Keep> chosen_arrays choose(const network &net, bool updates, Keep keep)
{
    chosen_arrays c;
    for (const parameter_array &a : network_parameter_arrays(net)) {
        if (!keep(a)) continue;
        c.host.push_back(updates ? a.updates : a.values);
        c.device.push_back(updates ? a.updates_gpu : a.values_gpu);
        c.counts.push_back(a.count);
    }
    return c;
}

// On a device the arrays are brought to the host before a host step and taken back after it.
void pull_chosen(const network &net, const chosen_arrays &c)
{
    // Without a device the host arrays are the live ones and there is nothing to copy.
    if (!network_on_device(net)) return;
    for (size_t i = 0; i < c.host.size(); ++i)
        if (c.device[i]) pull_from_device(c.device[i], c.host[i], c.counts[i]);
}

void push_chosen(const network &net, const chosen_arrays &c)
{
    if (!network_on_device(net)) return;
    for (size_t i = 0; i < c.host.size(); ++i)
        if (c.device[i]) push_to_device(c.device[i], c.host[i], c.counts[i]);
    // The wait means the device holds the new values before the next pass reads them.
    wait_for_device();
}

// Rank 0's values into every process; the convolutions' transformed weights are derived anew.
void broadcast_host(const chosen_arrays &c)
{
    // count is in values and the broadcast takes bytes, so it is scaled by sizeof(float).
    through_host_buckets(c.host, c.counts, [](float *buffer, size_t count) { group_broadcast(buffer, count * sizeof(float)); });
    winograd_weights_changed();
}

// An array with no update array takes no gradient, so it is left out of the sums and the zeroing.
bool has_gradient(const parameter_array &a) { return a.updates != nullptr; }

// Every process takes rank 0's trained values.
void give_rank_0_parameters(const network &net)
{
    // Running statistics are excluded: cluster_prepare_save averages them instead of overwriting
    // them with rank 0's.
    const chosen_arrays trained = choose(net, false, [](const parameter_array &a) { return !a.running_statistic; });
    pull_chosen(net, trained);
    broadcast_host(trained);
    push_chosen(net, trained);
}

}  // namespace

int cluster_join() { return group_join(); }
int cluster_rank() { return group_rank(); }
int cluster_size() { return group_size(); }
int cluster_local_rank() { return group_local_rank(); }

// The device sums are left before the process group, the reverse of the order
// cluster_start_network joined them in. Clearing the flag lets a later start join them again.
void cluster_leave()
{
    if (device_sums_joined) device_sum_leave();
    device_sums_joined = false;
    group_leave();
}

// The file is read in 64 KiB chunks, so a file of any size is hashed without being held in memory.
// Each byte is folded in order, so equal contents give equal hashes on every rank.
uint64_t file_contents_hash(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    uint64_t h = 0xcbf29ce484222325ULL;
    unsigned char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
        for (size_t i = 0; i < got; ++i) h = (h ^ chunk[i]) * 0x100000001b3ULL;
    fclose(f);
    return h;
}

void cluster_check_same_files(const std::vector<cluster_file> &files)
{
    // A lone process has nothing to compare with. It skips every collective, which matches because
    // it is the only process.
    if (group_size() == 1) return;
    std::vector<uint64_t> mine(files.size()), first(files.size());
    // Both vectors start from this process's own hashes, and the broadcast then overwrites first
    // with rank 0's. On rank 0 the two stay equal, so rank 0 never flags itself.
    for (size_t i = 0; i < files.size(); ++i) mine[i] = first[i] = file_contents_hash(files[i].path);
    group_broadcast(first.data(), first.size() * sizeof(uint64_t));
    // For example, if files 0 and 2 differ, the mask is 1 | 4 = 5.
    int differing = 0;  // one bit per file
    for (size_t i = 0; i < files.size(); ++i) {
        if (mine[i] == first[i]) continue;
        differing |= 1 << i;
        fprintf(stderr, "Rank %d: the %s file %s differs from rank 0's\n", group_rank(), files[i].role, files[i].path);
    }
    // Every process receives every mask, so all of them reach the same verdict and exit together,
    // rather than some being left waiting in a later collective.
    const std::vector<int> all = group_gather(differing);
    bool refused = false;
    for (size_t r = 0; r < all.size(); ++r)
        for (size_t i = 0; i < files.size(); ++i) {
            if (!(all[r] & (1 << i))) continue;
            refused = true;
            if (group_rank() == 0)
                fprintf(stderr, "Training refused: rank %zu's %s file %s differs from rank 0's\n", r, files[i].role,
                        files[i].path);
        }
    // The rank loop runs on every process so that each one sets refused, but only rank 0 prints
    // the lines for all ranks.
    if (!refused) return;
    // Output is flushed before leaving the group, so the messages appear before the process ends.
    fflush(stderr);
    cluster_leave();
    exit(1);
}

void cluster_start_network(network &net)
{
    // net.ranks is recorded even when alone, so the later calls that test net.ranks skip their
    // collectives.
    net.ranks = group_size();
    if (net.ranks == 1) return;
    // The counters come from rank 0, so every process resumes at the same iteration and image
    // count.
    group_broadcast(net.seen, sizeof *net.seen);
    group_broadcast(net.cur_iteration, sizeof *net.cur_iteration);
    // Every process built and read the same files: only rank 0's random initial values differ.
    const chosen_arrays values = choose(net, false, [](const parameter_array &) { return true; });
    broadcast_host(values);
    push_chosen(net, values);
    // The identifier is made once, by rank 0, and broadcast, because device_sum_join needs the
    // same identifier on every rank. The flag keeps this from happening more than once per join.
    if (network_on_device(net) && device_sum_id_size() > 0 && !device_sums_joined) {
        std::vector<unsigned char> id(device_sum_id_size());
        if (group_rank() == 0) device_sum_make_id(id.data());
        group_broadcast(id.data(), id.size());
        device_sum_join(id.data(), group_rank(), group_size());
        device_sums_joined = true;
    }
}

gradient_arrays network_gradient_arrays(const network &net)
{
    const chosen_arrays c = choose(net, true, has_gradient);
    // The arrays point at device memory when the network lives there, otherwise at host memory.
    return {network_on_device(net) ? c.device : c.host, c.counts};
}

void cluster_sum_gradients(const network &net)
{
    if (net.ranks <= 1) return;
    // The device path is used only after the device sums were joined. Otherwise the gradients go
    // pull, summed per bucket on the host, push.
    if (network_on_device(net) && device_sums_joined) {
        const gradient_arrays g = network_gradient_arrays(net);
        device_sum_arrays(g.arrays.data(), g.counts.data(), g.arrays.size(), gradient_bucket_values);
        return;
    }
    const chosen_arrays c = choose(net, true, has_gradient);
    pull_chosen(net, c);
    through_host_buckets(c.host, c.counts, group_sum);
    push_chosen(net, c);
}

void cluster_after_update(const network &net)
{
    // Only the non-zero ranks clear their gradient arrays. Both the device and the host copy are
    // zeroed, so the two agree.
    if (net.ranks <= 1 || group_rank() == 0) return;
    const chosen_arrays c = choose(net, true, has_gradient);
    std::vector<float> zeros;
    for (size_t i = 0; i < c.host.size(); ++i) {
        if (network_on_device(net) && c.device[i]) {
            // The zero buffer only grows, and the elements it gains are value-initialised, so it
            // always holds at least counts[i] zeros.
            zeros.resize(c.counts[i]);
            push_to_device(c.device[i], zeros.data(), c.counts[i]);
        }
        memset(c.host[i], 0, c.counts[i] * sizeof(float));
    }
    if (network_on_device(net)) wait_for_device();
}

void cluster_prepare_save(const network &net)
{
    if (net.ranks <= 1) return;
    const chosen_arrays statistics = choose(net, false, [](const parameter_array &a) { return a.running_statistic; });
    pull_chosen(net, statistics);
    // For example, with 4 processes share is 0.25: the four ranks' statistics are summed, then
    // scaled back to their mean.
    const float share = 1.f / group_size();
    through_host_buckets(statistics.host, statistics.counts, [share](float *buffer, size_t count) {
        group_sum(buffer, count);
        for (size_t i = 0; i < count; ++i) buffer[i] *= share;
    });
    push_chosen(net, statistics);
    // This runs after the statistics are averaged, so the saved file agrees on every rank for both
    // statistics and parameters.
    give_rank_0_parameters(net);
}

float cluster_train_iteration(const network &net, data d)
{
    // The order matters: every rank must sum before it updates, and cluster_after_update must
    // follow the update it clears.
    const float loss = train_network_gradients(net, d);
    cluster_sum_gradients(net);
    apply_network_update(net);
    cluster_after_update(net);
    // Rejected filters take random values of each process's own.
    if (net.ranks > 1 && filter_rejection_due(net)) give_rank_0_parameters(net);
    // cluster_mean is a collective, so every rank must reach it on every iteration.
    return cluster_mean(loss);
}

float cluster_mean(float value)
{
    if (group_size() == 1) return value;
    // For example, losses 2 and 4 on two ranks sum to 6, and 6 / 2 gives 3.
    group_sum(&value, 1);
    return value / group_size();
}

void cluster_broadcast(void *bytes, size_t size) { group_broadcast(bytes, size); }
