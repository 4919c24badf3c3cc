// A layer's parameter arrays as every kind with parameters handles them: read from and written to
// the weights file, and moved by the momentum step of an update.
#pragma once
#include "quillon.h"

#include <cstddef>
#include <cstdio>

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
