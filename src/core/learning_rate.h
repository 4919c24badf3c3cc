// What changes the parameters between training iterations: the iteration counters, the
// learning-rate policies with their warm-up, the per-iteration update of every layer, the weight
// moving average and the periodic replacement of near-duplicate convolution filters.
#pragma once
#include "quillon.h"

int get_current_batch(network net);
int get_current_iteration(network net);
float get_current_rate(network net);
int get_sequence_value(network net);
int get_current_seq_subdivisions(network net);

void update_network(network net);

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

int is_ema_initialized(network net);
void ema_update(network net, float alpha);
void ema_apply(network net);
// The end-of-iteration steps that follow the update: moving average, then filter rejection.
void apply_ema_and_rejection(network net);

void reject_similar_weights(network net, float sim_threshold);
