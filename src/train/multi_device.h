// Data-parallel training over several devices: each network copy trains on its share of the batch
// in a thread of its own, the counters are brought together and the parameters are averaged
// periodically. The slicing, the threads, the counters and the arithmetic run in every build.
#pragma once
#include "quillon.h"

#include <cstddef>

// After one iteration on n copies: the first copy's iteration counter counts every copy's step and
// its images-seen counter follows it (batch x subdivisions x iteration).
void count_multi_device_iteration(network *nets, int n);
// Before averaging: the first copy's images-seen counter gains the images the other copies will
// see in `interval` iterations; every copy takes the first copy's value.
void share_seen_counter(network *nets, int n, int interval);
// Averages count values of n arrays into the first one (element-wise sum, then times 1/n).
void average_into_first(float *const *arrays, int n, size_t count);
// Each copy trains on its share of d in a thread of its own (on its own device); the counters are
// brought together and every `interval` iterations the parameters are averaged. Returns the mean
// of the copies' losses.
float train_multi_gpu(network *nets, int n, data d, int interval);
// Averages the convolutional and connected parameters of the n copies and gives every copy the result.
void sync_multi_gpu(network *nets, int n, int interval);
