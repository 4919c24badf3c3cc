// Per-element bodies of the device kernels around the convolution: binarisation of inputs and
// weights, assisted excitation, precision conversion; and their launchers (the cuDNN passes build
// on them).
#pragma once
#include "layers/convolutional_layer.h"
#include "gpu/quillon_cuda.h"

#include <math.h>

namespace device_body {

// Filter f: every weight becomes ± the mean magnitude of its filter.
QUILLON_HD inline void binarize_filter(int f, const float *weights, int size, float *binary)
{
    float mean = 0;
    for (int i = 0; i < size; ++i) mean += fabsf(weights[(size_t)f * size + i]);
    mean = mean / size;
    for (int i = 0; i < size; ++i) binary[(size_t)f * size + i] = weights[(size_t)f * size + i] > 0 ? mean : -mean;
}

// Weight i of the fast path, given the summed magnitudes of the filters.
QUILLON_HD inline void binarize_with_mean(size_t i, const float *weights, int size, float *binary, const float *mean)
{
    const float m = mean[i / size] / size;
    binary[i] = weights[i] > 0 ? m : -m;
}

// Position p of image b (index b · size + p): the mean activation over the channels.
QUILLON_HD inline void calc_avg_activation(int index, const float *src, float *dst, int size, int channels)
{
    const int p = index % size, b = index / size;
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += src[((size_t)b * channels + c) * size + p];
    dst[index] = sum / channels;
}

QUILLON_HD inline void assisted_activation(int index, float alpha, float *output, const float *gt,
                                           const float *a_avg, int size, int channels)
{
    const int p = index % size, b = index / size;
    for (int c = 0; c < channels; ++c) output[((size_t)b * channels + c) * size + p] += alpha * gt[index] * a_avg[index];
}

}  // namespace device_body

#ifdef QUILLON_GPU
void binarize_gpu(float *x, int n, float *binary);
void binarize_weights_gpu(float *weights, int n, int size, float *binary);
void fast_binarize_weights_gpu(float *weights, int n, int size, float *binary, float *mean_arr_gpu);
void calc_avg_activation_gpu(float *src, float *dst, int size, int channels, int batches);
void assisted_activation_gpu(float alpha, float *output, float *gt_gpu, float *a_avg_gpu, int size, int channels,
                             int batches);
void cuda_convert_f32_to_f16(float *input_f32, size_t size, float *output_f16);
void cuda_convert_f16_to_f32(float *input_f16, size_t size, float *output_f32);

// ---------------------------------------------------------------- cuDNN passes (host side)

// What a layer owns for the device library: descriptors (all NCHW), the chosen algorithms and the
// device buffers only the device passes use. Created on first use, destroyed with the layer.
struct layer_cudnn {
    cudnnTensorDescriptor_t input_desc, input_grad_desc, output_desc, output_grad_desc;
    cudnnFilterDescriptor_t filter_desc, filter_grad_desc;
    cudnnTensorDescriptor_t input_desc16, input_grad_desc16, output_desc16, output_grad_desc16;
    cudnnFilterDescriptor_t filter_desc16, filter_grad_desc16;
    cudnnTensorDescriptor_t norm_output_desc16, norm_param_desc, norm_output_desc;
    // Single precision runs with plain multiply-adds: Tensor-Core math would let the library
    // compute float convolutions in a 10-bit-mantissa format on newer devices. The half path has
    // its own descriptor with Tensor-Core math.
    cudnnConvolutionDescriptor_t conv_desc, conv_desc16;
    cudnnPoolingDescriptor_t pooling_desc;
    int fwd_algo, bwd_data_algo, bwd_filter_algo;
    int fwd_algo16, bwd_data_algo16, bwd_filter_algo16;
    int batch;  // the batch the descriptors describe; -1 before they are set
    // The half-precision workspace was asked for and cuDNN has the half algorithms for this shape;
    // without it every pass runs in single precision.
    bool half_ready;

    float *truth_mask_gpu, *mean_activation_gpu;  // assisted excitation, batch · out_h · out_w each
    float *pre_blur_output_gpu;                   // the output before the anti-aliasing blur
    float *update_scratch_gpu;                    // the transformed updates of the reversed step
    // Bit-packed XNOR inference.
    unsigned char *align_bit_weights_gpu;
    uint32_t *bin_re_packed_input_gpu;
    unsigned char *bit_input_gpu;       // packed unfolded input when channels are not groups of 32
    unsigned char *t_bit_input_gpu;     // its transpose, one row per output position
    // A softmax over a class hierarchy: the sizes and offsets of its groups.
    int *tree_group_size_gpu, *tree_group_offset_gpu;
    // The device arrays of the kinds without twins in the record (recurrent states, gates and
    // scratch, the local layer's columns, the normalisation's sums), each kind naming its slots.
    float *kind_arrays_gpu[24];
};

// The layer's state, created empty on first use.
layer_cudnn &cudnn_state(layer &l);
// Destroys the descriptors and frees the buffers of l.cudnn (the record's twins are released
// with the layer).
void release_layer_cudnn(layer &l);

void create_convolutional_cudnn_tensors(layer *l);
// Sets every descriptor from the layer's present batch and shape and chooses the algorithms
// (preference of cudnn_choice.h; limit in bytes for CUDNN_PICK_WITHIN_LIMIT).
void cudnn_convolutional_setup(layer *l, int preference, size_t workspace_size_specify);
size_t get_workspace_size32(const layer &l);
// The half-precision workspace when the layer could take the half path on this device and cuDNN has
// the algorithms for its shape (the layer is then ready for it); 0 otherwise, without asking cuDNN
// when the half path is out of the question.
size_t get_workspace_size16(const layer &l);
size_t convolution_workspace_size(const layer &l);
// Grows the network's shared half-precision buffers to what the layer's half passes take at its
// present batch (and its blur layer's), so that no pass allocates: a graph capture forbids it.
void reserve_convolution_half_buffers(const layer &l, const network &net);

// The momentum step of a layer's parameters on the device: weight_step (the weight updates, or
// their transformed copy) decayed and applied to the weights, then biases and scales over
// `channels` values; the layer's own update arrays keep momentum times their value.
void momentum_update_gpu(const layer &l, float *weight_step, int channels, float rate, float momentum, float decay,
                         int batch, float loss_scale);
void assisted_excitation_forward_gpu(layer l, network_state state);

// The activation of a layer's output and its gradient on the device, for every kind of the table
// (the channel-normalising kinds over channels × spatial positions).
void activate_output_gpu(float *output, float *activation_input, int n, int batch, int channels, int spatial,
                         ACTIVATION a);
void gradient_output_gpu(float *output, float *activation_input, float *delta, int n, int batch, int channels,
                         int spatial, ACTIVATION a);

// A device array that follows its layer's new size: released and made again with n floats
// (uninitialised); nothing when the layer has none.
void renew_device_array(float *&p, size_t n);

// n halves of device memory, converted from src when given.
float *cuda_make_f16_from_f32_array(float *src, size_t n);
#endif
