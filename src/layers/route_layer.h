// "[route]": the concatenation of (one channel group of) the outputs of earlier layers.
#pragma once
#include "layers/layer_params.h"
#include "quillon.h"

#include <cstddef>

layer parse_route(list *options, size_params params);
layer make_route_layer(int batch, int n, int *input_layers, int *input_sizes, int groups, int group_id);
void resize_route_layer(layer *l, network *net);
void forward_route_layer(layer l, network_state state);
void backward_route_layer(layer l, network_state state);
void forward_route_layer_gpu(layer l, network_state state);
void backward_route_layer_gpu(layer l, network_state state);

// Reads a comma-separated list of layer indexes (negative: relative to the layer being built) into
// a new array of *count entries; an index outside the layers already built ends the process with a
// message naming the section.
int *read_layer_indexes(const char *text, size_params params, const char *section, int *count);
// Releases the input sizes (the layer-kind table's release step).
void free_route_arrays(layer *l);

// Each input's part of each image: the input layer, where the part starts in that layer's buffers
// and where it starts in the route's, and its length.
template <typename Fn> void for_each_route_part(const layer &l, const network &net, Fn fn)
{
    int offset = 0;
    for (int i = 0; i < l.n; ++i) {
        const layer &from = net.layers[l.input_layers[i]];
        const int input_size = l.input_sizes[i];
        const int part = input_size / l.groups;
        for (int j = 0; j < l.batch; ++j)
            fn(from, (size_t)j * input_size + part * l.group_id, offset + (size_t)j * l.outputs, part);
        offset += part;
    }
}
