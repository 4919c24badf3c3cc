// The convolutional layer: cfg parsing, construction, the CPU passes, resize, the binarised
// (XNOR) helpers and the layer's part of the weights file.
#pragma once
#include "cpu/convolution_finish.h"
#include "layers/layer_params.h"
#include "layers/parameter_arrays.h"
#include "quillon.h"

#include <cstddef>
#include <cstdio>

layer parse_convolutional(list *options, size_params params);
layer make_convolutional_layer(int batch, int steps, int h, int w, int c, int n, int groups, int size, int stride_x,
                               int stride_y, int dilation, int padding, ACTIVATION activation, int batch_normalize,
                               int binary, int xnor, int adam, int use_bin_output, int index, int antialiasing,
                               layer *share_layer, int assisted_excitation, int deform, int train);
void forward_convolutional_layer(layer l, network_state state);
void backward_convolutional_layer(layer l, network_state state);
void update_convolutional_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void list_convolutional_parameters(const layer &l, parameter_array_list &out);
void resize_convolutional_layer(layer *l, int w, int h);

// Fills an anti-aliasing blur layer's fixed filters (3 x 3 binomial or 2 x 2 box) and zero biases.
void set_blur_weights(layer &blur);

// Output extent of one spatial axis.
int convolutional_out_size(int in, int size, int pad, int stride, int dilation);
// Bytes of shared workspace the CPU passes of l need.
size_t get_convolutional_workspace_size(layer l);
// The window keys of the convolutional recurrent kinds: "size" (3), "stride" (1), "dilation" (1),
// "padding" (0), with "pad"=1 making the padding size / 2.
struct conv_window {
    int size, stride, dilation, padding;
};
conv_window read_conv_window(list *options);
// Folds the batch normalisation into the weights and biases and releases its statistics.
void fuse_convolutional_batchnorm(layer &l, int index);
// Columns per band in which the forward pass unfolds and multiplies (out_h·out_w when unbanded).
int convolutional_band_columns(const layer &l);

void binarize_weights(float *weights, int n, int size, float *binary);
void binarize_cpu(float *input, int n, float *binary);
void binary_align_weights(layer *l);
void assisted_excitation_forward(layer l, network_state state);
// The training iteration the assisted-excitation schedule reads: images seen / (batch · subdivisions).
int assisted_excitation_iteration(const network &net);
// Truth values per image of the rows the mask is built from.
int assisted_excitation_truths_per_image();
// The out_w × out_h cells per image that the truth boxes of the rows cover become 1, the others 0.
void assisted_excitation_mask(const layer &l, const float *truth_rows, float *mask);
// The shared workspace bytes of the layer at its present batch and size: the CPU need, and on a
// device the larger of it and the chosen algorithms' (descriptors re-set when the batch changed).
size_t convolutional_workspace_now(const layer &l);

void load_convolutional_weights(layer l, FILE *fp);
void save_convolutional_weights(layer l, FILE *fp);
void save_convolutional_weights_ema(layer l, FILE *fp);

// Releases the arrays only this kind has (Adam moments, binarised and bit-packed buffers); the
// common arrays and the blur sub-layer are released by free_layer_custom.
void free_convolutional_arrays(layer *l);

// Device side (defined in src/gpu; a CPU build never runs it).
// Device state of a built convolutional layer (the builder has made the record's twins): the
// binarised, half-precision and deformation twins, descriptors and algorithms, the workspace need,
// and the same for its blur sub-layer.
void make_convolutional_device(layer &l);
// After the CPU resize: the device buffers follow the new size, descriptors and algorithms are
// chosen again, with the no-workspace fall-back when memory is short.
void resize_convolutional_device(layer *l);
// The packed XNOR weights and their filter means on the device (after binary_align_weights).
void push_binary_weights(layer &l);
// Bytes of workspace the device algorithms need; a changed batch re-sets the descriptors and the
// algorithms first.
size_t convolutional_device_workspace(layer &l);
void forward_convolutional_layer_gpu(layer l, network_state state);
void backward_convolutional_layer_gpu(layer l, network_state state);
void update_convolution_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);
void push_convolutional_layer(layer l);
void pull_convolutional_layer(layer l);
// The half-precision weight copy follows the weights (before a training pass in half precision).
void refresh_convolutional_half_weights(layer &l);
// Caps the workspace its algorithms may take and chooses them again within it.
void set_specified_workspace_limit(layer *l, size_t workspace_size_limit);
