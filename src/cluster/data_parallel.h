// Data-parallel training across processes, one network per process: every process starts from rank
// 0's parameters, sums its gradients with the others' before every update, so that N processes of
// batch B train as one process of batch N x B, and agrees with the others on files, random choices,
// the loss and the statistics it saves. One process alone (no launcher, or a build without MPI)
// takes the same calls as plain steps.
#pragma once
#include "quillon.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Values per buffer the gradients are summed in: a few large collectives rather than one per array.
constexpr size_t gradient_bucket_values = (size_t)4 << 20;

// Joins the job (see process_group.h); returns the number of processes.
int cluster_join();
int cluster_rank();
int cluster_size();
int cluster_local_rank();
void cluster_leave();

// A file every process must hold with the same contents: what it is ("cfg") and its path.
struct cluster_file {
    const char *role;
    const char *path;
};
// Whether every process's files hash as rank 0's do. When one differs (or cannot be read where rank
// 0's can), rank 0 prints "Training refused: rank <r>'s <role> file <path> differs from rank 0's",
// the differing rank names its own path, and every process ends with status 1.
void cluster_check_same_files(const std::vector<cluster_file> &files);

// Makes net a share of the job's batch (net.ranks) and gives it rank 0's parameters, statistics and
// counters; on a device, the device sums are joined when the build has them.
void cluster_start_network(network &net);
// Sums the gradient arrays of every process's network in place (on the device where the network and
// the build allow), before the update.
void cluster_sum_gradients(const network &net);
// After the update: only rank 0 keeps the momentum in its gradient arrays, the others start the next
// iteration from zero, so that the next sum carries the momentum once.
void cluster_after_update(const network &net);
// Before a save: the batch-norm running statistics averaged over the processes, and rank 0's
// parameters given to every process (the sums of different processes may differ in the last bit).
void cluster_prepare_save(const network &net);
// One training iteration of this process's share d of the job's batch: gradients, their sum across
// the processes, the update, the momentum kept once. Returns the loss per image averaged over the
// processes.
float cluster_train_iteration(const network &net, data d);
// The mean of every process's value.
float cluster_mean(float value);
// Rank 0's bytes into every process's buffer.
void cluster_broadcast(void *bytes, size_t size);

// The gradient sum as one network's arrays lay it out, for callers that combine processes
// themselves: the gradient arrays of net (host or device, where the network lives) and their counts.
struct gradient_arrays {
    std::vector<float *> arrays;
    std::vector<size_t> counts;
};
gradient_arrays network_gradient_arrays(const network &net);
// 64-bit FNV-1a of a file's contents; 0 when it cannot be read.
uint64_t file_contents_hash(const char *path);
