// The contrastive embedding layer "[contrastive]": in training it compares, by cosine similarity,
// the embeddings of every cell to which its detection head assigned a truth, and pulls together
// those of one track while pushing apart those of other tracks of the same class.
#pragma once
#include "base/host_device.h"
#include "layers/layer_params.h"
#include "quillon.h"

#include <cmath>
#include <cstdint>

// One similarity pair; the layout is shared with the device step.
struct contrastive_params {
    float similarity;
    float exp_similarity;
    float pair_probability;
    int32_t anchor_index;
    int32_t other_index;
    int32_t anchor_group;
    int32_t other_group;
};
static_assert(sizeof(contrastive_params) == 28, "seven 4-byte fields");

layer parse_contrastive(list *options, size_params params);
// head: the detection head whose per-cell track and class ids the layer reads (shared, not owned).
// Without a head the layer is built unlinked and its forward pass does nothing.
layer make_contrastive_layer(int batch, int w, int h, int c, int classes, int inputs, const layer *head);
void forward_contrastive_layer(layer l, network_state state);
// Fills the pair_probability of count records.
typedef void (*contrastive_probability_fn)(contrastive_params *records, int count, float temperature);
// The host forward pass with the probability step done by probabilities.
void forward_contrastive_with(layer l, network_state state, contrastive_probability_fn probabilities);
// Device passes (GPU build): the output is the input, copied on the device; in training the host
// pass runs on a host copy of the input with the pair probabilities computed on the device, and its
// delta goes back; the backward pass adds loss_scale times the delta to the state's delta.
void forward_contrastive_layer_gpu(layer l, network_state state);
void backward_contrastive_layer_gpu(layer l, network_state state);
void backward_contrastive_layer(layer l, network_state state);
void free_contrastive_arrays(layer *l);

// Softmax probability of every pair record over the records sharing its other cell.
void contrastive_pair_probabilities(contrastive_params *records, int count, float temperature);

namespace device_body {
// The pair probability of record k among the count records (as the CPU contrastive step).
QUILLON_HD inline void pair_probability(int k, contrastive_params *records, int count, float temperature)
{
    float sum = 0;
    for (int r = 0; r < count; ++r)
        if (records[r].other_index == records[k].other_index && records[r].anchor_index != records[k].anchor_index)
            sum += records[r].exp_similarity;
    const float p = expf(records[k].similarity / temperature) / sum;
    records[k].pair_probability = (sum == 0 || p > 1) ? 0.9999f : p;
}
}  // namespace device_body
