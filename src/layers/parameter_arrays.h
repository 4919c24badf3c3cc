// A layer's parameter arrays as every kind with parameters handles them: read from and written to
// the weights file, and moved by the momentum step of an update.
#pragma once
#include "quillon.h"

#include <cstddef>
#include <cstdio>
#include <vector>

// One parameter array of a layer, for code that treats every kind alike (training across processes):
// the values, the array the backward passes accumulate the gradient in (null where none does), the
// device twins (null without a device) and the count. Running statistics (batch normalisation's
// rolling mean and variance) move with the data, not with a gradient.
struct parameter_array {
    float *values, *updates;
    float *values_gpu, *updates_gpu;
    size_t count;
    bool running_statistic;
};
using parameter_array_list = std::vector<parameter_array>;
// Each kind with parameters lists them through one of these (sub-layers included, a layer that
// shares another's arrays excluded so that no array appears twice).
typedef void (*layer_parameter_arrays_fn)(const layer &l, parameter_array_list &out);

// Appends the trained array values (with its gradient array updates) when the layer holds it.
void add_trained_array(parameter_array_list &out, float *values, float *updates, float *values_gpu,
                       float *updates_gpu, size_t count);
// Appends a layer's batch-normalisation statistics (rolling mean and variance, count each) when it has them.
void add_running_statistics(parameter_array_list &out, const layer &l, size_t count);

// Transposes a row-major rows x cols matrix in place.
void transpose_matrix(float *a, int rows, int cols);

// Reads up to n floats into a; when some but not all arrive, prints the short-file warning naming
// the array ("l.weights") and the layer index. Returns the count read.
size_t read_weights_array(float *a, size_t n, FILE *fp, const char *name, int index);
// Reads up to n floats into a without any warning. Returns the count read.
size_t read_weights_array_quiet(float *a, size_t n, FILE *fp);
void write_weights_array(const float *a, size_t n, FILE *fp);

// The step every layer update takes on one array: updates holds the summed gradient (the descent
// direction) and keeps momentum times it for the next step; values moves by rate times updates.
// With decay, -decay * batch times the values joins the gradient first (weights; biases and scales
// are not decayed).
void momentum_step(int n, float rate, float momentum, float *values, float *updates);
void decayed_momentum_step(int n, float rate, float momentum, float decay, int batch, float *values, float *updates);
// The step size of a layer that honours its cfg "learning_rate" factor: rate * factor / batch.
// Convolutional, batch-norm, implicit and shortcut layers apply it; connected and locally connected
// layers step by rate / batch.
float scaled_step_rate(const layer &l, float rate, int batch);
