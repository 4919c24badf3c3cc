// Windowed pooling: the maximum ("[maxpool]", also across channel groups) and the local average
// ("[local_avgpool]"), both built by one constructor, with the optional anti-aliasing blur.
#pragma once
#include "layers/layer_params.h"
#include "quillon.h"

layer parse_maxpool(list *options, size_params params);
layer parse_local_avgpool(list *options, size_params params);
layer make_maxpool_layer(int batch, int h, int w, int c, int size, int stride_x, int stride_y, int padding,
                         int maxpool_depth, int out_channels, int antialiasing, int avgpool, int train);
void resize_maxpool_layer(layer *l, int w, int h);
void forward_maxpool_layer(layer l, network_state state);
// Left by a convolution that pooled its output for the next layer as it computed it (2 x 2 windows at
// stride 2, inference): that layer's next pass from input to output, on the calling thread, then has
// nothing left to do. Any other pooling pass forgets it.
void note_pooled_ahead(const float *input, const float *output);
void backward_maxpool_layer(layer l, network_state state);
void forward_local_avgpool_layer(layer l, network_state state);
void backward_local_avgpool_layer(layer l, network_state state);

// Windowed maximum with equal strides in both directions: the AVX routine where it applies
// (stride 1, or size 2 with stride 2, on a processor with AVX), the plain loop otherwise. indexes
// may be null.
void forward_maxpool_cpu(const float *src, float *dst, int *indexes, int size, int w, int h, int out_w, int out_h,
                         int c, int pad, int stride, int batch);
// The plain windowed maximum that defines the result (strides may differ).
void forward_maxpool_plain(const float *src, float *dst, int *indexes, int size, int w, int h, int out_w, int out_h,
                           int c, int pad, int stride_x, int stride_y, int batch);
// The blur's workspace need; on a device the pooling descriptors are re-set for a changed batch.
size_t pool_workspace_now(const layer &l);
// Releases the index array (the layer-kind table's release step).
void free_maxpool_arrays(layer *l);

// The device passes of the kinds' table rows: the catalogue kernels, the blur after the maximum,
// and no gradient where the pass carries none.
void forward_maxpool_device(layer l, network_state state);
void backward_maxpool_device(layer l, network_state state);
void backward_local_avgpool_device(layer l, network_state state);
// Pooling descriptors (a pooling and two tensor descriptors) at the layer's present shape; the
// device passes do not read them.
void create_maxpool_cudnn_tensors(layer *l);
void cudnn_maxpool_setup(layer *l);
void cudnn_local_avgpool_setup(layer *l);
// Device state of a built windowed pooling layer: its descriptors and its blur sub-layer.
void make_pool_device(layer &l);

// After the host resize: the device arrays at the new size and the descriptors set again.
void resize_pool_device(layer *l);
// The descriptors follow a changed batch.
void follow_pool_batch(layer &l);
void forward_local_avgpool_layer_gpu(layer l, network_state state);
