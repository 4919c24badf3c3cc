// Host side of the device convolution: the cuDNN descriptors a layer owns, the algorithm choice
// under the workspace bounds, the forward, backward and update passes in single and half
// precision, the bit-packed XNOR inference path, assisted excitation and the parameter copies.
// Every device call runs on the device stream and is status-tested.
#include "gpu/kernels/convolutional_kernels.h"

#ifdef QUILLON_GPU
#include "gpu/kernels/activation_kernels.h"
#include "layers/batchnorm_layer.h"
#include "gpu/kernels/blas_kernels.h"
#include "layers/convolutional_layer.h"
#include "gpu/cudnn_choice.h"
#include "gpu/kernels/im2col_kernels.h"
#include "core/layer.h"
#include "base/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// Scaling factors for the cuDNN calls: alpha one takes the result as it is, beta zero overwrites
// the destination, and beta one adds to it.
const float one = 1, zero = 0;
// The epsilon cuDNN batch normalisation adds to the variance before taking its root, in both the
// training and backward calls.
constexpr double norm_epsilon = .00001;

// Null pointers are skipped, so arrays that were never made can be released without a check.
void free_device(void *p)
{
    if (p) cuda_free(p);
}

// Zero bytes are rounded up to one, so the result is still a real allocation. The zeroing is
// queued on the device stream, so later work on that stream sees zeros.
void *device_bytes(size_t bytes)
{
    void *p = nullptr;
    CHECK_CUDA(cudaMalloc(&p, bytes ? bytes : 1));
    CHECK_CUDA(cudaMemsetAsync(p, 0, bytes ? bytes : 1, get_cuda_stream()));
    return p;
}

// A device array of n floats replacing *p (released first), or null for n = 0.
void remake(float *&p, size_t n)
{
    free_device(p);
    p = n ? cuda_make_array(nullptr, n) : nullptr;
}

// Every tensor is described as NCHW from the shape's n, c, h and w.
void set_tensor(cudnnTensorDescriptor_t d, cudnnDataType_t type, const tensor_shape &s)
{
    CHECK_CUDNN(cudnnSetTensor4dDescriptor(d, CUDNN_TENSOR_NCHW, type, s.n, s.c, s.h, s.w));
}

// cuDNN takes the filter's data type before its layout, the reverse of the tensor call, so this
// wrapper keeps the argument order in one place.
void set_filter(cudnnFilterDescriptor_t d, cudnnDataType_t type, const tensor_shape &s)
{
    CHECK_CUDNN(cudnnSetFilter4dDescriptor(d, type, CUDNN_TENSOR_NCHW, s.n, s.c, s.h, s.w));
}

// The geometry first: the group count and math type are set on the finished descriptor.
void set_convolution(cudnnConvolutionDescriptor_t d, const convolution_shapes &s, cudnnMathType_t math)
{
    // The same dilation is used on both axes. The mode is cross-correlation (no kernel flip), and
    // the compute type is float even for the half-precision descriptor.
    CHECK_CUDNN(cudnnSetConvolution2dDescriptor(d, s.pad_h, s.pad_w, s.stride_y, s.stride_x, s.dilation, s.dilation,
                                                CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT));
    CHECK_CUDNN(cudnnSetConvolutionGroupCount(d, s.groups));
    CHECK_CUDNN(cudnnSetConvolutionMathType(d, math));
}

// The free device memory at this moment. The algorithm pick uses it as a bound, so the choice can
// differ from run to run.
size_t free_device_memory()
{
    size_t free_bytes = 0, total = 0;
    CHECK_CUDA(cudaMemGetInfo(&free_bytes, &total));
    return free_bytes;
}

// One direction's search: the library's candidates (max_count gives their number, search fills
// them), then the choice; a failed choice prints which direction found nothing and ends the process.
template <typename Perf, typename MaxCount, typename Search>
int search_algorithm(MaxCount max_count, Search search, int preference, size_t limit, int excluded,
                     const char *direction)
{
    // The vector holds at least one entry, so data() is a valid pointer even when the library
    // reports a zero count.
    int max = 0, returned = 0;
    CHECK_CUDNN(max_count(&max));
    std::vector<Perf> perf(std::max(max, 1));
    CHECK_CUDNN(search(max, &returned, perf.data()));
    std::vector<algorithm_candidate> candidates;
    // Each returned candidate is kept with its algorithm id, its status as a flag, its time and
    // its memory. Candidates that failed are still passed on, marked as not usable.
    for (int i = 0; i < returned; ++i)
        candidates.push_back({(int)perf[i].algo, perf[i].status == CUDNN_STATUS_SUCCESS, perf[i].time, perf[i].memory});
    // The pick weighs the candidates against the free memory, the preference, the workspace limit
    // and one excluded algorithm id.
    const int algo = pick_convolution_algorithm(candidates.data(), (int)candidates.size(), free_device_memory(),
                                                (cudnn_preference)preference, limit, excluded);
    // A negative result means no candidate was accepted. The message names the direction passed by
    // the caller, such as FWD.
    if (algo < 0) {
        printf(" Error: cuDNN isn't found %s algo for convolution.\n", direction);
        wait_for_key();
        exit(0);
    }
    return algo;
}

// The three searches run one after another over the already set descriptors: forward, backward
// data, backward filter. Only the forward search excludes an algorithm, the non-fused Winograd
// one. Each result is stored on the layer's cuDNN state for the passes to cast back.
void choose_algorithms(layer &l, int preference, size_t limit)
{
    layer_cudnn &d = *l.cudnn;
    cudnnHandle_t h = cudnn_handle();
    d.fwd_algo = search_algorithm<cudnnConvolutionFwdAlgoPerf_t>(
        [&](int *max) { return cudnnGetConvolutionForwardAlgorithmMaxCount(h, max); },
        [&](int max, int *returned, cudnnConvolutionFwdAlgoPerf_t *perf) {
            return cudnnGetConvolutionForwardAlgorithm_v7(h, d.input_desc, d.filter_desc, d.conv_desc, d.output_desc,
                                                          max, returned, perf);
        },
        preference, limit, CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED, "FWD");
    d.bwd_data_algo = search_algorithm<cudnnConvolutionBwdDataAlgoPerf_t>(
        [&](int *max) { return cudnnGetConvolutionBackwardDataAlgorithmMaxCount(h, max); },
        [&](int max, int *returned, cudnnConvolutionBwdDataAlgoPerf_t *perf) {
            return cudnnGetConvolutionBackwardDataAlgorithm_v7(h, d.filter_desc, d.output_grad_desc, d.conv_desc,
                                                               d.input_grad_desc, max, returned, perf);
        },
        preference, limit, -1, "BWD-data");
    d.bwd_filter_algo = search_algorithm<cudnnConvolutionBwdFilterAlgoPerf_t>(
        [&](int *max) { return cudnnGetConvolutionBackwardFilterAlgorithmMaxCount(h, max); },
        [&](int max, int *returned, cudnnConvolutionBwdFilterAlgoPerf_t *perf) {
            return cudnnGetConvolutionBackwardFilterAlgorithm_v7(h, d.input_desc, d.output_grad_desc, d.conv_desc,
                                                                 d.filter_grad_desc, max, returned, perf);
        },
        preference, limit, -1, "BWD-filter");

    // Implicit precomputed GEMM forward and algorithm 1 backward run on Tensor Cores in half precision.
    d.fwd_algo16 = d.bwd_data_algo16 = d.bwd_filter_algo16 = 1;
}

// Workspace bytes of the chosen algorithms on one set of descriptors, or the first refusal.
cudnnStatus_t workspace_of(const layer &l, bool half, size_t *bytes)
{
    // The half flag picks one complete descriptor set, 16-bit or 32-bit, and the matching
    // algorithm ids. The result is the largest workspace among the queries made. The forward query
    // always runs. The backward queries run only for layers that train or are flat, and each one
    // only after the previous query succeeded, so the first refusal is the status returned.
    const layer_cudnn &d = *l.cudnn;
    cudnnHandle_t h = cudnn_handle();
    cudnnTensorDescriptor_t in = half ? d.input_desc16 : d.input_desc, out = half ? d.output_desc16 : d.output_desc;
    cudnnTensorDescriptor_t in_grad = half ? d.input_grad_desc16 : d.input_grad_desc;
    cudnnTensorDescriptor_t out_grad = half ? d.output_grad_desc16 : d.output_grad_desc;
    cudnnFilterDescriptor_t filter = half ? d.filter_desc16 : d.filter_desc;
    cudnnFilterDescriptor_t filter_grad = half ? d.filter_grad_desc16 : d.filter_grad_desc;
    cudnnConvolutionDescriptor_t conv = half ? d.conv_desc16 : d.conv_desc;
    size_t most = 0, s = 0;
    cudnnStatus_t status = cudnnGetConvolutionForwardWorkspaceSize(
        h, in, filter, conv, out, (cudnnConvolutionFwdAlgo_t)(half ? d.fwd_algo16 : d.fwd_algo), &s);
    most = std::max(most, s);
    // Flat (fully connected) layers carry no train flag: they always keep their gradients.
    if (status == CUDNN_STATUS_SUCCESS && (l.train || kind_of(l.type).flat_outputs)) {
        status = cudnnGetConvolutionBackwardFilterWorkspaceSize(
            h, in, out_grad, conv, filter_grad,
            (cudnnConvolutionBwdFilterAlgo_t)(half ? d.bwd_filter_algo16 : d.bwd_filter_algo), &s);
        most = std::max(most, s);
        // The data query runs only when the filter query succeeded.
        if (status == CUDNN_STATUS_SUCCESS)
            status = cudnnGetConvolutionBackwardDataWorkspaceSize(
                h, filter, out_grad, conv, in_grad,
                (cudnnConvolutionBwdDataAlgo_t)(half ? d.bwd_data_algo16 : d.bwd_data_algo), &s);
        most = std::max(most, s);
    }
    *bytes = most;
    return status;
}

// Whether a pass of the layer may take the half path: the device has Tensor Cores (as the network's
// cudnn_half says) and the shape qualifies. Only then are the half algorithms asked about.
bool half_path_possible(const layer &l)
{
    // Both the layer's shape and the device's compute capability must qualify. A device below
    // half_precision_capability never gets the half path.
    return half_precision_shape(l) && current_device_capability() >= half_precision_capability;
}

// The half path of a pass also needs cuDNN to have the half algorithms for the layer's shape.
bool runs_half(const layer &l, const network_state &state)
{
    // half_ready is set only by get_workspace_size16 after cuDNN accepted the half descriptors, so
    // a layer whose workspace was never measured in half stays in single precision.
    return runs_half_precision(l, state) && l.cudnn->half_ready;
}

// A cell of the network's shared half buffers holding at least `need` halves (it only grows).
float *half_buffer(float **cell, size_t *capacity, size_t need)
{
    // The buffer is remade when missing or too small, with its capacity set by grown_capacity. The
    // old contents are not kept. For example, a cell of 1000 halves serves a need of 800 as it is,
    // while a need of 1200 releases it and makes a new one. The cells belong to the network and
    // are shared by every layer and by forward and backward, so their contents only last within
    // one pass.
    if (!*cell || need > *capacity) {
        free_device(*cell);
        *capacity = grown_capacity(*capacity, need);
        *cell = cuda_make_f16_from_f32_array(nullptr, *capacity);
    }
    return *cell;
}

// Swapping twice restores the layer. The passes swap the binarised weights in for the convolution
// and swap them back before returning, so weights_gpu holds the real weights for the update.
void swap_binary(layer &l)
{
    std::swap(l.weights, l.binary_weights);
    std::swap(l.weights_gpu, l.binary_weights_gpu);
}

// n halves at 2 bytes each. The copy is queued on the device stream and not waited for.
void copy_halves(float *dst, const float *src, size_t n)
{
    CHECK_CUDA(cudaMemcpyAsync(dst, src, n * 2, cudaMemcpyDeviceToDevice, get_cuda_stream()));
}

// Bit-packed inference (binarised input and weights, XNOR and population counts), image by image.
void forward_xnor_packed_gpu(layer &l, network_state &state)
{
    // k is the number of input values under one filter and N the number of output positions per
    // image. For example, size 3 with 64 channels gives k = 576, and a 13×13 output gives N = 169.
    layer_cudnn &d = *l.cudnn;
    const int k = l.size * l.size * l.c;
    const int N = l.out_h * l.out_w;
    for (int i = 0; i < l.batch; ++i) {
        float *im = state.input + (size_t)i * l.inputs;
        if (l.c % 32 == 0) {
            // Signs of 32 channels per word; the unfolding moves words as they are.
            repack_input_gpu_bin(im, d.bin_re_packed_input_gpu, l.w, l.h, l.c);
            // The packed input has one word per 32 channels, so the unfolding sees c/32 channels
            // of 32-bit words in place of c floats.
            im2col_ongpu((float *)d.bin_re_packed_input_gpu, l.c / 32, l.h, l.w, l.size, l.stride_x, l.pad,
                         state.workspace);
            // Transposed so each of the N positions becomes a row of k/32 words padded to new_lda
            // bits, the layout the bit GEMM reads.
            transpose_uint32_gpu((uint32_t *)state.workspace, (uint32_t *)d.t_bit_input_gpu, k / 32, N, N,
                                 l.new_lda / 32);
        } else {
            // Rows of bit_align columns whose tail past N must read as 0 bits.
            fill_ongpu(k * l.bit_align, 0, state.workspace, 1);
            // Each unfolded row is laid out at bit_align columns; the pre-fill above zeroes the
            // part past N.
            im2col_align_ongpu(im, l.c, l.h, l.w, l.size, l.stride_x, l.pad, state.workspace, l.bit_align);
            // Every float of the unfolded block becomes one bit, k · bit_align bits in all.
            float_to_bit_gpu(state.workspace, d.bit_input_gpu, (size_t)k * l.bit_align);
            transpose_bin_gpu(d.bit_input_gpu, d.t_bit_input_gpu, k, N, l.bit_align, l.new_lda, 8);
        }
        // The bit GEMM multiplies the l.n packed filters by the N positions and writes image i at
        // offset i · outputs. It scales by mean_arr_gpu and adds the biases. LEAKY is applied
        // inside it when it is the activation, which is why the caller activates afterwards only
        // for other non-linear activations.
        gemm_nn_custom_bin_mean_transposed_gpu(l.n, N, k, d.align_bit_weights_gpu, l.new_lda, d.t_bit_input_gpu,
                                               l.new_lda, l.output_gpu + (size_t)i * l.outputs, N, l.mean_arr_gpu,
                                               l.biases_gpu, l.activation == LEAKY, nullptr, nullptr);
    }
}

// The transform of the first set deformation flag: rotation by quarter turns, sway by the angle in
// degrees (and a flip), stretch, or stretch with sway; reverse maps the deformed copies back.
void deform_weights(const layer &l, float *src, float *dst, int reverse)
{
    // The else-if chain uses only the first flag that is set. Sway receives the angle truncated to
    // an integer, while stretch and stretch with sway receive the float value.
    const int angle = (int)l.angle;
    if (l.rotate)
        rotate_weights_gpu(src, dst, l.nweights, l.n, l.size, reverse);
    else if (l.sway)
        sway_and_flip_weights_gpu(src, dst, l.nweights, l.n, l.size, angle, reverse);
    else if (l.stretch)  // the angle (15 by default) read as a percentage: kernels scaled by 1 ± 0.15
        stretch_weights_gpu(src, dst, l.nweights, l.n, l.size, l.angle / 100, reverse);
    else if (l.stretch_sway)
        stretch_sway_flip_weights_gpu(src, dst, l.nweights, l.n, l.size, l.angle, reverse);
}

// The buffers that follow the layer's size: made at build time and again on resize.
void make_sized_buffers(layer &l)
{
    // values covers the whole output of all steps, and positions one value per output cell per
    // image. remake and free_device release the old arrays first, so this can run again on resize
    // without leaking.
    layer_cudnn &d = *l.cudnn;
    const size_t values = (size_t)l.batch * l.steps * l.outputs, positions = (size_t)l.batch * l.out_w * l.out_h;
    if (l.assisted_excitation) {
        remake(d.truth_mask_gpu, positions);
        remake(d.mean_activation_gpu, positions);
    }
    if (l.antialiasing) remake(d.pre_blur_output_gpu, values);
    if (l.xnor) {
        remake(l.binary_input_gpu, (size_t)l.batch * l.steps * l.inputs);
        const int s = l.size * l.size * l.c;
        free_device(d.bin_re_packed_input_gpu);
        free_device(d.bit_input_gpu);
        free_device(d.t_bit_input_gpu);
        // c/32 words per pixel over h · w pixels, plus one spare word.
        d.bin_re_packed_input_gpu = (uint32_t *)device_bytes(((size_t)(l.c / 32) * l.h * l.w + 1) * sizeof(uint32_t));
        // s · bit_align bits as bytes, plus 4 bytes.
        d.bit_input_gpu = (unsigned char *)device_bytes((size_t)s * l.bit_align / 8 + 4);
        // s is rounded up to the next multiple of 256, with a full 256 added even when it is
        // already a multiple. For example, s = 576 gives 576 − 64 + 256 = 768, and s = 512 gives
        // 768 as well.
        d.t_bit_input_gpu = (unsigned char *)device_bytes((size_t)l.bit_align * (s - s % 256 + 256) / 8);
    }
}

} // namespace

// ---------------------------------------------------------------- descriptors and algorithms

layer_cudnn &cudnn_state(layer &l)
{
    // The state is made on first use and zeroed, so every descriptor and array starts null. Batch
    // −1 never equals a real batch, so the first workspace query always runs setup.
    if (!l.cudnn) {
        l.cudnn = (layer_cudnn *)xcalloc(1, sizeof(layer_cudnn));
        l.cudnn->batch = -1;
    }
    return *l.cudnn;
}

void release_layer_cudnn(layer &l)
{
    // Only non-null descriptors and arrays are released, since zeroed members were never made. The
    // struct is freed last and the pointer cleared, so a second call returns at once.
    layer_cudnn *d = l.cudnn;
    if (!d) return;
    for (cudnnTensorDescriptor_t t : {d->input_desc, d->input_grad_desc, d->output_desc, d->output_grad_desc,
                                      d->input_desc16, d->input_grad_desc16, d->output_desc16, d->output_grad_desc16,
                                      d->norm_output_desc16, d->norm_param_desc, d->norm_output_desc})
        if (t) cudnnDestroyTensorDescriptor(t);
    for (cudnnFilterDescriptor_t f : {d->filter_desc, d->filter_grad_desc, d->filter_desc16, d->filter_grad_desc16})
        if (f) cudnnDestroyFilterDescriptor(f);
    for (cudnnConvolutionDescriptor_t c : {d->conv_desc, d->conv_desc16})
        if (c) cudnnDestroyConvolutionDescriptor(c);
    if (d->pooling_desc) cudnnDestroyPoolingDescriptor(d->pooling_desc);
    for (void *p : {(void *)d->truth_mask_gpu, (void *)d->mean_activation_gpu, (void *)d->pre_blur_output_gpu,
                    (void *)d->update_scratch_gpu, (void *)d->align_bit_weights_gpu,
                    (void *)d->bin_re_packed_input_gpu, (void *)d->bit_input_gpu, (void *)d->t_bit_input_gpu,
                    (void *)d->tree_group_size_gpu, (void *)d->tree_group_offset_gpu})
        free_device(p);
    // Each array of kind_arrays_gpu is released; null entries are skipped.
    for (float *p : d->kind_arrays_gpu) free_device(p);
    // A layer that shares its weights owns its binarised copies still (the owner releases its own).
    if (l.share_layer) {
        free_device(l.binary_weights_gpu);
        free_device(l.binary_input_gpu);
        free_device(l.mean_arr_gpu);
    }
    free(d);
    l.cudnn = nullptr;
}

// Only descriptors still null are created, so a re-setup on resize or a batch change reuses the
// existing ones and only re-sets their values.
void create_convolutional_cudnn_tensors(layer *l)
{
    layer_cudnn &d = cudnn_state(*l);
    for (cudnnTensorDescriptor_t *t : {&d.input_desc, &d.input_grad_desc, &d.output_desc, &d.output_grad_desc,
                                       &d.input_desc16, &d.input_grad_desc16, &d.output_desc16, &d.output_grad_desc16,
                                       &d.norm_output_desc16, &d.norm_param_desc, &d.norm_output_desc})
        if (!*t) CHECK_CUDNN(cudnnCreateTensorDescriptor(t));
    for (cudnnFilterDescriptor_t *f : {&d.filter_desc, &d.filter_grad_desc, &d.filter_desc16, &d.filter_grad_desc16})
        if (!*f) CHECK_CUDNN(cudnnCreateFilterDescriptor(f));
    for (cudnnConvolutionDescriptor_t *c : {&d.conv_desc, &d.conv_desc16})
        if (!*c) CHECK_CUDNN(cudnnCreateConvolutionDescriptor(c));
}

// Groups and strides below 1 are raised to 1 before the shapes are computed, so the descriptors
// never get a zero group count or stride. The 32-bit and 16-bit sets are built from the same
// shapes and differ only in data type. The float convolution uses FMA math and the half one Tensor
// Core math. Algorithms are chosen last, from the finished descriptors.
void cudnn_convolutional_setup(layer *l, int preference, size_t workspace_size_specify)
{
    if (l->groups < 1) l->groups = 1;
    if (l->stride_x < 1) l->stride_x = 1;
    if (l->stride_y < 1) l->stride_y = 1;
    create_convolutional_cudnn_tensors(l);
    layer_cudnn &d = *l->cudnn;
    const convolution_shapes s = convolution_shapes_of(*l);

    set_tensor(d.input_desc, CUDNN_DATA_FLOAT, s.input);
    set_tensor(d.input_grad_desc, CUDNN_DATA_FLOAT, s.input);
    set_tensor(d.output_desc, CUDNN_DATA_FLOAT, s.output);
    set_tensor(d.output_grad_desc, CUDNN_DATA_FLOAT, s.output);
    set_filter(d.filter_desc, CUDNN_DATA_FLOAT, s.filter);
    set_filter(d.filter_grad_desc, CUDNN_DATA_FLOAT, s.filter);
    set_tensor(d.input_desc16, CUDNN_DATA_HALF, s.input);
    set_tensor(d.input_grad_desc16, CUDNN_DATA_HALF, s.input);
    set_tensor(d.output_desc16, CUDNN_DATA_HALF, s.output);
    set_tensor(d.output_grad_desc16, CUDNN_DATA_HALF, s.output);
    set_filter(d.filter_desc16, CUDNN_DATA_HALF, s.filter);
    set_filter(d.filter_grad_desc16, CUDNN_DATA_HALF, s.filter);
    set_tensor(d.norm_output_desc16, CUDNN_DATA_HALF, s.output);
    set_tensor(d.norm_param_desc, CUDNN_DATA_FLOAT, s.norm_param);
    set_tensor(d.norm_output_desc, CUDNN_DATA_FLOAT, s.output);
    set_convolution(d.conv_desc, s, CUDNN_FMA_MATH);
    set_convolution(d.conv_desc16, s, CUDNN_TENSOR_OP_MATH);
    // The batch the descriptors now describe, which the workspace functions compare against
    // l.batch.
    d.batch = l->batch;

    // The smallest-workspace preference ignores the caller's limit and passes 0.
    choose_algorithms(*l, preference, preference == CUDNN_PICK_SMALLEST ? 0 : workspace_size_specify);
}

size_t get_workspace_size32(const layer &l)
{
    // Without descriptors the size falls back to get_convolutional_workspace_size. Otherwise any
    // cuDNN refusal ends in CHECK_CUDNN.
    if (!l.cudnn || !l.cudnn->conv_desc) return get_convolutional_workspace_size(l);
    size_t bytes = 0;
    CHECK_CUDNN(workspace_of(l, false, &bytes));
    return bytes;
}

size_t get_workspace_size16(const layer &l)
{
    if (!l.cudnn || !l.cudnn->conv_desc16) return 0;
    layer_cudnn &d = *l.cudnn;
    // Cleared first, so every call decides half_ready again from the current shape and algorithms.
    // A layer without descriptors returns 0 before this and keeps its old value.
    d.half_ready = false;
    if (!half_path_possible(l)) return 0;
    size_t bytes = 0;
    const cudnnStatus_t status = workspace_of(l, true, &bytes);
    // cuDNN has no half-precision kernel for some shapes: the layer then stays in single precision.
    if (status == CUDNN_STATUS_NOT_SUPPORTED) return 0;
    CHECK_CUDNN(status);
    // Set only after every half query succeeded. runs_half depends on it.
    d.half_ready = true;
    return bytes;
}

size_t convolution_workspace_size(const layer &l)
{
    // The larger of the two sizes, so one workspace serves whichever precision a pass takes.
    return std::max(get_workspace_size32(l), get_workspace_size16(l));
}

void set_specified_workspace_limit(layer *l, size_t workspace_size_limit)
{
    // Re-chooses the algorithms within the given byte limit, then sets the workspace to what they
    // need. Unlike the resize path, this may shrink workspace_size.
    cudnn_convolutional_setup(l, CUDNN_PICK_WITHIN_LIMIT, workspace_size_limit);
    l->workspace_size = convolution_workspace_size(*l);
}

// The array is typed as float but holds n halves, 2 bytes each, with at least one element
// allocated. The values are converted from src only when src is given; otherwise the contents are
// left as allocated.
float *cuda_make_f16_from_f32_array(float *src, size_t n)
{
    float *dst = nullptr;
    CHECK_CUDA(cudaMalloc((void **)&dst, (n ? n : 1) * 2));
    if (!dst) fatal_error("Cuda malloc failed", "src/convolutional_kernels", __func__, __LINE__);
    if (src) cuda_convert_f32_to_f16(src, n, dst);
    return dst;
}

// ---------------------------------------------------------------- building and resizing

void make_convolutional_device(layer &l)
{
    // For a layer that shares weights, the owner's half weights, half updates and deformation
    // buffer are reused, so the layer makes none of its own. Setup runs after the sized buffers
    // and binary weights exist. The workspace covers both the im2col path and the cuDNN
    // algorithms. An input layer, used for the blur, gets its own device arrays and weights, and
    // the workspace grows to cover it too.
    cudnn_state(l);
    if (l.binary || l.xnor) {
        l.binary_weights_gpu = cuda_make_array(l.binary_weights, l.nweights);
        if (l.xnor) l.mean_arr_gpu = cuda_make_array(l.mean_arr, l.n);
    }
    if (l.share_layer) {
        l.weights_gpu16 = l.share_layer->weights_gpu16;
        l.weight_updates_gpu16 = l.share_layer->weight_updates_gpu16;
        l.weight_deform_gpu = l.share_layer->weight_deform_gpu;
    } else {
        l.weights_gpu16 = cuda_make_f16_from_f32_array(l.weights_gpu, l.nweights);
        if (l.train) l.weight_updates_gpu16 = cuda_make_f16_from_f32_array(l.weight_updates_gpu, l.nweights);
        if (l.deform) l.weight_deform_gpu = cuda_make_array(nullptr, l.nweights);
    }
    make_sized_buffers(l);
    // Packed weights reach the device only when the host already holds aligned bit weights;
    // otherwise the packed forward path is not taken.
    if (l.xnor && l.align_bit_weights) push_binary_weights(l);

    cudnn_convolutional_setup(&l, CUDNN_PICK_FASTEST, 0);
    l.workspace_size = std::max(get_convolutional_workspace_size(l), convolution_workspace_size(l));
    if (l.input_layer) {
        make_device_twins(*l.input_layer);
        push_convolutional_layer(*l.input_layer);
        l.workspace_size = std::max(l.workspace_size, l.input_layer->workspace_size);
    }
}

void renew_device_array(float *&p, size_t n)
{
    // Only arrays that already exist are remade, so buffers a layer never had stay null after a
    // resize.
    if (p) remake(p, n);
}

void resize_convolutional_device(layer *l)
{
    const size_t values = (size_t)l->batch * l->steps * l->outputs;
    // Buffers of the memory-saving pools belong to the pools.
    if (l->optimized_memory < 2)
        for (float **p : {&l->output_gpu, &l->x_gpu, &l->activation_input_gpu}) renew_device_array(*p, values);
    if (l->optimized_memory == 0) renew_device_array(l->delta_gpu, values);
    renew_device_array(l->x_norm_gpu, values);
    make_sized_buffers(*l);

    // The fastest algorithms are tried first. When needs_slow_algorithms judges their workspace
    // too large for the device memory, setup runs again for the smallest workspace.
    cudnn_convolutional_setup(l, CUDNN_PICK_FASTEST, 0);
    const size_t need = convolution_workspace_size(*l);
    size_t free_bytes = 0, total = 0;
    CHECK_CUDA(cudaMemGetInfo(&free_bytes, &total));
    if (needs_slow_algorithms(need, free_bytes, total)) {
        printf(" used slow CUDNN algo without Workspace! Need memory: %zu, available: %zu\n", need,
               workspace_available(free_bytes, total));
        cudnn_convolutional_setup(l, CUDNN_PICK_SMALLEST, 0);
    }
    // The workspace size only grows, so a larger size kept for other layers or paths survives the
    // resize.
    l->workspace_size = std::max(l->workspace_size, convolution_workspace_size(*l));
}

void push_binary_weights(layer &l)
{
    // The packed array is remade at align_bit_weights_size bytes on every push, so a changed
    // packed size is followed. mean_arr_gpu is made on first use.
    layer_cudnn &d = cudnn_state(l);
    free_device(d.align_bit_weights_gpu);
    d.align_bit_weights_gpu = (unsigned char *)device_bytes(l.align_bit_weights_size);
    CHECK_CUDA(cudaMemcpyAsync(d.align_bit_weights_gpu, l.align_bit_weights, l.align_bit_weights_size,
                               cudaMemcpyHostToDevice, get_cuda_stream()));
    if (!l.mean_arr_gpu) l.mean_arr_gpu = cuda_make_array(nullptr, l.n);
    cuda_push_array(l.mean_arr_gpu, l.mean_arr, l.n);
    // The host arrays may change right after; the copies must have left them.
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
}

// ---------------------------------------------------------------- activation on the device

void activate_output_gpu(float *output, float *activation_input, int n, int batch, int channels, int spatial,
                         ACTIVATION a)
{
    // LINEAR changes nothing. SWISH, MISH and HARD_MISH also record their input in
    // activation_input for the backward pass. The channel normalisations work per image over
    // channels and spatial positions; the two softmax variants differ only in the final flag, 0 or
    // 1.
    switch (a) {
    case LINEAR: break;
    case SWISH: activate_array_swish_ongpu(output, n, activation_input, output); break;
    case MISH: activate_array_mish_ongpu(output, n, activation_input, output); break;
    case HARD_MISH: activate_array_hard_mish_ongpu(output, n, activation_input, output); break;
    case NORM_CHAN: activate_array_normalize_channels_ongpu(output, n, batch, channels, spatial, output); break;
    case NORM_CHAN_SOFTMAX:
        activate_array_normalize_channels_softmax_ongpu(output, n, batch, channels, spatial, output, 0);
        break;
    case NORM_CHAN_SOFTMAX_MAXVAL:
        activate_array_normalize_channels_softmax_ongpu(output, n, batch, channels, spatial, output, 1);
        break;
    default: activate_array_ongpu(output, n, a); break;
    }
}

void gradient_output_gpu(float *output, float *activation_input, float *delta, int n, int batch, int channels,
                         int spatial, ACTIVATION a)
{
    // The MISH variants form the gradient from the recorded activation input alone. Both softmax
    // variants share one gradient, which is multiplied into delta in place.
    switch (a) {
    case LINEAR: break;
    case SWISH: gradient_array_swish_ongpu(output, n, activation_input, delta); break;
    case MISH: gradient_array_mish_ongpu(n, activation_input, delta); break;
    case HARD_MISH: gradient_array_hard_mish_ongpu(n, activation_input, delta); break;
    case NORM_CHAN: gradient_array_normalize_channels_ongpu(output, n, batch, channels, spatial, delta); break;
    case NORM_CHAN_SOFTMAX:
    case NORM_CHAN_SOFTMAX_MAXVAL:
        gradient_array_normalize_channels_softmax_ongpu(output, n, batch, channels, spatial, delta);
        break;
    default: gradient_array_ongpu(output, n, a, delta); break;
    }
}

// ---------------------------------------------------------------- passes

void forward_convolutional_layer_gpu(layer l, network_state state)
{
    // state is a copy, so a layer with train off runs this pass, and the blur it calls, as
    // inference without changing the caller's state.
    if (!l.train) state.train = 0;
    if (l.stream >= 0) switch_stream(l.stream);
    if (l.wait_stream >= 0) wait_stream(l.wait_stream);
    layer_cudnn &d = *l.cudnn;
    cudnnHandle_t handle = cudnn_handle();
    // The number of weights per filter. With groups each filter sees only c/groups channels, e.g.
    // size 3, 64 channels and 2 groups give 288.
    const int filter_size = l.size * l.size * l.c / l.groups;
    const size_t out_values = (size_t)l.outputs * l.batch;
    const int spatial = l.out_h * l.out_w;

    if (l.binary) {
        // The binarised weights are formed from the current real weights on every pass, then
        // swapped in so the convolution below uses them.
        binarize_weights_gpu(l.weights_gpu, l.n, filter_size, l.binary_weights_gpu);
        swap_binary(l);
    }
    if (l.xnor) {
        // The binarised weights are re-formed when training, since the real weights change, and
        // when no packed weights exist.
        if (!d.align_bit_weights_gpu || state.train)
            fast_binarize_weights_gpu(l.weights_gpu, l.n, filter_size, l.binary_weights_gpu, l.mean_arr_gpu);
        // The packed path handles neither dilation nor unequal strides.
        if (d.align_bit_weights_gpu && !state.train && l.c >= 32 && l.stride_x == l.stride_y && l.dilation == 1) {
            forward_xnor_packed_gpu(l, state);
            // LEAKY was already applied inside the bit GEMM. Returning here also skips the swap
            // back, which is correct because nothing was swapped on this path. It skips the
            // assisted excitation, blur and coordinate steps as well.
            if (l.activation != LINEAR && l.activation != LEAKY)
                activate_output_gpu(l.output_gpu, l.activation_input_gpu, (int)out_values, l.batch, l.out_c, spatial,
                                    l.activation);
            return;
        }
        // On the unpacked xnor path the binarised weights are swapped in and the input is
        // binarised into binary_input_gpu. The backward pass reads that buffer again.
        swap_binary(l);
        binarize_gpu(state.input, l.c * l.h * l.w * l.batch, l.binary_input_gpu);
        state.input = l.binary_input_gpu;
    }

    // The input is converted into the shared half buffer and convolved into output16, overwriting
    // it with beta 0.
    if (runs_half(l, state)) {
        const size_t in_values = (size_t)l.batch * l.c * l.w * l.h;
        float *input16 = half_buffer(state.net.input16_gpu, state.net.max_input16_size, in_values);
        float *output16 = half_buffer(state.net.output16_gpu, state.net.max_output16_size, out_values);
        cuda_convert_f32_to_f16(state.input, in_values, input16);
        CHECK_CUDNN(cudnnConvolutionForward(handle, &one, d.input_desc16, input16, d.filter_desc16, l.weights_gpu16,
                                            d.conv_desc16, (cudnnConvolutionFwdAlgo_t)d.fwd_algo16, state.workspace,
                                            l.workspace_size, &zero, d.output_desc16, output16));
        // When training with normalisation, the raw half convolution output is kept in x_gpu and
        // cuDNN normalises it into output16. Biases and scales are applied by cuDNN. The running
        // mean and variance are updated with an averaging factor of 0.01, and the batch mean and
        // variance are saved for backward.
        if (l.batch_normalize && state.train && !state.net.adversarial && l.x_gpu) {
            // Normalised in half precision with single-precision statistics; x keeps the half input.
            copy_halves(l.x_gpu, output16, out_values);
            CHECK_CUDNN(cudnnBatchNormalizationForwardTraining(
                handle, CUDNN_BATCHNORM_SPATIAL, &one, &zero, d.norm_output_desc16, l.x_gpu, d.norm_output_desc16,
                output16, d.norm_param_desc, l.scales_gpu, l.biases_gpu, .01, l.rolling_mean_gpu,
                l.rolling_variance_gpu, norm_epsilon, l.mean_gpu, l.variance_gpu));
            cuda_convert_f16_to_f32(output16, out_values, l.output_gpu);
        } else {
            // Otherwise the output is converted back and normalised with the rolling statistics,
            // as in inference. The biases are added after any scaling, whether the layer
            // normalises or not.
            cuda_convert_f16_to_f32(output16, out_values, l.output_gpu);
            if (l.batch_normalize) {
                normalize_gpu(l.output_gpu, l.rolling_mean_gpu, l.rolling_variance_gpu, l.batch, l.out_c, spatial);
                scale_bias_gpu(l.output_gpu, l.scales_gpu, l.batch, l.out_c, spatial);
            }
            add_bias_gpu(l.output_gpu, l.biases_gpu, l.batch, l.out_c, spatial);
        }
    } else {
        // The single-precision path writes straight into output_gpu. Normalisation, or else the
        // biases per filter, follow.
        CHECK_CUDNN(cudnnConvolutionForward(handle, &one, d.input_desc, state.input, d.filter_desc, l.weights_gpu,
                                            d.conv_desc, (cudnnConvolutionFwdAlgo_t)d.fwd_algo, state.workspace,
                                            l.workspace_size, &zero, d.output_desc, l.output_gpu));
        if (l.batch_normalize)
            forward_batchnorm_layer_gpu(l, state);
        else
            add_bias_gpu(l.output_gpu, l.biases_gpu, l.batch, l.n, spatial);
    }

    activate_output_gpu(l.output_gpu, l.activation_input_gpu, (int)out_values, l.batch, l.out_c, spatial,
                        l.activation);

    // The real weights are restored before any update can read them.
    if (l.binary || l.xnor) swap_binary(l);
    if (state.net.try_fix_nan) fix_nan_and_inf(l.output_gpu, out_values);
    // Assisted excitation runs only in training and after the activation, so it edits the
    // activated output.
    if (l.assisted_excitation && state.train) assisted_excitation_forward_gpu(l, state);
    // The blur layer runs on this layer's activated output with a fresh state. The unblurred
    // output is saved in pre_blur_output_gpu for the backward pass, and the blurred result
    // replaces the output. The network index is passed on only in inference.
    if (l.antialiasing) {
        network_state s = {};
        s.train = state.train;
        s.workspace = state.workspace;
        s.net = state.net;
        if (!state.train) s.index = state.index;
        s.input = l.output_gpu;
        forward_convolutional_layer_gpu(*l.input_layer, s);
        simple_copy_ongpu((int)out_values, l.output_gpu, d.pre_blur_output_gpu);
        simple_copy_ongpu(l.input_layer->outputs * l.input_layer->batch, l.input_layer->output_gpu, l.output_gpu);
    }
    // Flag 0 is the forward direction; the backward pass calls the same kernel with 1.
    if (l.coordconv) coord_conv_gpu(l.output_gpu, (int)out_values, l.out_w, l.out_h, l.out_c, l.batch, 0);
}

void backward_convolutional_layer_gpu(layer l, network_state state)
{
    layer_cudnn &d = *l.cudnn;
    cudnnHandle_t handle = cudnn_handle();
    const size_t out_values = (size_t)l.outputs * l.batch;
    const int spatial = l.out_h * l.out_w;

    // The steps run in the reverse of the forward order: coordinates, blur, activation, then
    // normalisation and convolution.
    if (l.coordconv) coord_conv_gpu(l.delta_gpu, (int)out_values, l.out_w, l.out_h, l.out_c, l.batch, 1);
    // The incoming delta becomes the blur layer's delta. The blur's backward pass then adds its
    // input gradient into the zeroed l.delta_gpu. Restoring the unblurred output afterwards lets
    // the activation gradient see the values it actually produced.
    if (l.antialiasing) {
        layer &blur = *l.input_layer;
        network_state s = {};
        s.train = state.train;
        s.workspace = state.workspace;
        s.net = state.net;
        s.delta = l.delta_gpu;
        s.input = d.pre_blur_output_gpu;
        simple_copy_ongpu(blur.outputs * blur.batch, l.delta_gpu, blur.delta_gpu);
        // The blur's input gradient is added to what the delta holds, which must start from zero.
        fill_ongpu((int)out_values, 0, l.delta_gpu, 1);
        backward_convolutional_layer_gpu(blur, s);
        simple_copy_ongpu((int)out_values, d.pre_blur_output_gpu, l.output_gpu);
    }
    if (state.net.try_fix_nan) constrain_ongpu((int)out_values, 1, l.delta_gpu, 1);
    gradient_output_gpu(l.output_gpu, l.activation_input_gpu, l.delta_gpu, (int)out_values, l.batch, l.out_c, spatial,
                        l.activation);
    // Without normalisation the bias gradient is summed from delta here. With normalisation the
    // normalisation's backward pass writes it.
    if (!l.batch_normalize) backward_bias_gpu(l.bias_updates_gpu, l.delta_gpu, l.batch, l.n, spatial);

    float *original_input = state.input;
    // The filter gradient is taken against the binarised input the forward pass used. The real
    // input is kept for the HARDTAN gradient.
    if (l.xnor) state.input = l.binary_input_gpu;
    const bool learns_weights = !state.net.adversarial && !l.train_only_bn;
    const size_t in_values = (size_t)l.batch * l.c * l.w * l.h;

    // The shared half buffers are overwritten with this layer's input and delta, so their forward
    // contents are gone.
    if (runs_half(l, state)) {
        float *input16 = half_buffer(state.net.input16_gpu, state.net.max_input16_size, in_values);
        float *delta16 = half_buffer(state.net.output16_gpu, state.net.max_output16_size, out_values);
        cuda_convert_f32_to_f16(state.input, in_values, input16);
        cuda_convert_f32_to_f16(l.delta_gpu, out_values, delta16);
        if (l.batch_normalize) {
            // The data gradient of the normalisation is written, as halves, into output_gpu, which
            // serves as scratch and loses its values. Beta 1 on the parameters adds the scale and
            // bias gradients to the existing updates. The result is then copied into delta16.
            CHECK_CUDNN(cudnnBatchNormalizationBackward(
                handle, CUDNN_BATCHNORM_SPATIAL, &one, &zero, &one, &one, d.norm_output_desc16, l.x_gpu,
                d.norm_output_desc16, delta16, d.norm_output_desc16, l.output_gpu, d.norm_param_desc, l.scales_gpu,
                l.scale_updates_gpu, l.bias_updates_gpu, norm_epsilon, l.mean_gpu, l.variance_gpu));
            copy_halves(delta16, l.output_gpu, out_values);
        }
        if (learns_weights) {
            // The float updates are converted to half first, so the beta-1 filter gradient adds to
            // them in half precision. They are converted back to float afterwards.
            cuda_convert_f32_to_f16(l.weight_updates_gpu, l.nweights, l.weight_updates_gpu16);
            CHECK_CUDNN(cudnnConvolutionBackwardFilter(
                handle, &one, d.input_desc16, input16, d.output_grad_desc16, delta16, d.conv_desc16,
                (cudnnConvolutionBwdFilterAlgo_t)d.bwd_filter_algo16, state.workspace, l.workspace_size, &one,
                d.filter_grad_desc16, l.weight_updates_gpu16));
            cuda_convert_f16_to_f32(l.weight_updates_gpu16, l.nweights, l.weight_updates_gpu);
        }
        if (state.delta) {
            if (l.binary || l.xnor) swap_binary(l);
            // Replaces the previous layer's gradient (beta 0), unlike the single-precision path.
            CHECK_CUDNN(cudnnConvolutionBackwardData(
                handle, &one, d.filter_desc16, l.weights_gpu16, d.output_grad_desc16, delta16, d.conv_desc16,
                (cudnnConvolutionBwdDataAlgo_t)d.bwd_data_algo16, state.workspace, l.workspace_size, &zero,
                d.input_grad_desc16, input16));
            cuda_convert_f16_to_f32(input16, in_values, state.delta);
            if (l.binary || l.xnor) swap_binary(l);
            // The input gradient is multiplied by the HARDTAN derivative at the real, unbinarised
            // input.
            if (l.xnor) gradient_array_ongpu(original_input, (int)in_values, HARDTAN, state.delta);
        }
    } else {
        // The float normalisation backward runs before the filter gradient, so that reads
        // delta_gpu after the normalisation's backward.
        if (l.batch_normalize) backward_batchnorm_layer_gpu(l, state);
        if (learns_weights)
            CHECK_CUDNN(cudnnConvolutionBackwardFilter(
                handle, &one, d.input_desc, state.input, d.output_grad_desc, l.delta_gpu, d.conv_desc,
                (cudnnConvolutionBwdFilterAlgo_t)d.bwd_filter_algo, state.workspace, l.workspace_size, &one,
                d.filter_grad_desc, l.weight_updates_gpu));
        if (state.delta) {
            if (l.binary || l.xnor) swap_binary(l);
            CHECK_CUDNN(cudnnConvolutionBackwardData(
                handle, &one, d.filter_desc, l.weights_gpu, d.output_grad_desc, l.delta_gpu, d.conv_desc,
                (cudnnConvolutionBwdDataAlgo_t)d.bwd_data_algo, state.workspace, l.workspace_size, &one,
                d.input_grad_desc, state.delta));
            if (l.binary || l.xnor) swap_binary(l);
            if (l.xnor) gradient_array_ongpu(original_input, (int)in_values, HARDTAN, state.delta);
        }
    }

    // With try_fix_nan, NaN and infinite values are reset in the previous layer's delta and in the
    // updates, and the weights are repaired.
    if (state.net.try_fix_nan) {
        if (state.delta) reset_nan_and_inf(state.delta, (size_t)l.inputs * l.batch);
        reset_nan_and_inf(l.weight_updates_gpu, l.nweights);
        fix_nan_and_inf(l.weights_gpu, l.nweights);
    }
}

void momentum_update_gpu(const layer &l, float *weight_step, int channels, float rate, float momentum, float decay,
                         int batch, float loss_scale)
{
    // Weight decay is folded into the step: step −= decay · batch · loss_scale · w. For example,
    // decay 0.0005, batch 64 and scale 1 give a factor of −0.032. The step is then added at
    // rate/batch, and momentum scales weight_updates_gpu even when the step came from scratch.
    // Biases and scales get no decay.
    axpy_ongpu(l.nweights, -decay * batch * loss_scale, l.weights_gpu, 1, weight_step, 1);
    axpy_ongpu(l.nweights, rate / batch, weight_step, 1, l.weights_gpu, 1);
    scal_ongpu(l.nweights, momentum, l.weight_updates_gpu, 1);
    axpy_ongpu(channels, rate / batch, l.bias_updates_gpu, 1, l.biases_gpu, 1);
    scal_ongpu(channels, momentum, l.bias_updates_gpu, 1);
    if (l.scales_gpu && l.scale_updates_gpu) {
        axpy_ongpu(channels, rate / batch, l.scale_updates_gpu, 1, l.scales_gpu, 1);
        scal_ongpu(channels, momentum, l.scale_updates_gpu, 1);
    }
}

void update_convolution_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale)
{
    // The weights are four groups of a quarter each, every group a deformation of the first: the
    // updates mapped back are averaged over the groups, and after the step the first group is
    // deformed into the other three again.
    const int group_size = l.nweights / 4;
    // The weight updates are mapped back through the inverse deformation, then averaged over the
    // four groups and copied into each.
    if (l.deform) {
        deform_weights(l, l.weight_updates_gpu, l.weight_deform_gpu, 1);
        reduce_and_expand_array_gpu(l.weight_deform_gpu, l.weight_updates_gpu, group_size, 4);
    }
    reset_nan_and_inf(l.weight_updates_gpu, l.nweights);
    fix_nan_and_inf(l.weights_gpu, l.nweights);
    // Gradient centralisation runs only for layers that also normalise, and after the NaN repair.
    if (l.grad_centr && l.batch_normalize)
        gradient_centralization_gpu(l.size, l.size, l.c / l.groups, l.n, l.weight_updates_gpu);

    // For example, learning rate 0.001, learning_rate_scale 1 and loss_scale 128 give 0.001/128
    // per unit of scaled gradient.
    const float rate = learning_rate * l.learning_rate_scale / loss_scale;
    if (l.adam) {
        adam_update_gpu(l.weights_gpu, l.weight_updates_gpu, l.m_gpu, l.v_gpu, l.B1, l.B2, l.eps, decay, rate,
                        l.nweights, batch, l.t);
        adam_update_gpu(l.biases_gpu, l.bias_updates_gpu, l.bias_m_gpu, l.bias_v_gpu, l.B1, l.B2, l.eps, decay, rate,
                        l.n, batch, l.t);
        // The scales are updated by Adam only when the layer has both scale gradients and their
        // moment arrays.
        if (l.scales_gpu && l.scale_updates_gpu && l.scale_m_gpu)
            adam_update_gpu(l.scales_gpu, l.scale_updates_gpu, l.scale_m_gpu, l.scale_v_gpu, l.B1, l.B2, l.eps, decay,
                            rate, l.n, batch, l.t);
    } else {
        float *step = l.weight_updates_gpu;
        // With reverse, the step is the updates transformed by mult_inverse_array_gpu into a
        // scratch array made once at nweights floats. The momentum update then reads that instead
        // of the raw updates.
        if (l.reverse) {
            layer_cudnn &d = cudnn_state(l);
            if (!d.update_scratch_gpu) d.update_scratch_gpu = cuda_make_array(nullptr, l.nweights);
            mult_inverse_array_gpu(l.weight_updates_gpu, d.update_scratch_gpu, l.nweights, l.reverse, 1, 0, 1);
            step = d.update_scratch_gpu;
        }
        momentum_update_gpu(l, step, l.n, rate, momentum, decay, batch, loss_scale);
    }
    if (l.deform) {
        // After the step, the first group is copied to all four, and each copy is deformed from
        // the first again.
        expand_array_gpu(l.weights_gpu, l.weight_deform_gpu, group_size, 4);
        deform_weights(l, l.weight_deform_gpu, l.weights_gpu, 0);
    }
    // The weights are clipped only when a clip value is set.
    if (l.clip) constrain_ongpu(l.nweights, l.clip, l.weights_gpu, 1);
}

void push_convolutional_layer(layer l)
{
    push_layer_parameters(l);
    // The half weights are refreshed only by the owner; a layer that shares weights uses the
    // owner's half copy.
    if (l.weights_gpu16 && !l.share_layer) cuda_convert_f32_to_f16(l.weights_gpu, l.nweights, l.weights_gpu16);
    CHECK_CUDA(cudaPeekAtLastError());
}

void pull_convolutional_layer(layer l) { pull_layer_parameters(l); }

void assisted_excitation_forward_gpu(layer l, network_state state)
{
    // The update returns early when the schedule gives no alpha for this iteration or when there
    // is no truth.
    const int iteration = assisted_excitation_iteration(state.net);
    float alpha = 0;
    if (!assisted_excitation_alpha_gpu(l.assisted_excitation, iteration, state.net.max_batches, state.net.burn_in,
                                       &alpha) ||
        !state.truth)
        return;
    layer_cudnn &d = *l.cudnn;
    const int spatial = l.out_w * l.out_h;
    const size_t truth_values = (size_t)l.batch * assisted_excitation_truths_per_image();
    // The network's truth rows are as long as its last layer asks for; slots past them read as empty.
    size_t available = truth_values;
    if (state.net.layers && state.net.n > 0) {
        const layer &last = state.net.layers[state.net.n - 1];
        // For example, a last layer with 0 truths and 500 outputs, at batch 4, limits the copy to
        // 2000 values.
        available = std::min(available, (size_t)(last.truths ? last.truths : last.outputs) * l.batch);
    }
    // The truth is zero-filled, so the slots past what was copied read as empty.
    std::vector<float> truth(truth_values, 0.f), mask((size_t)l.batch * spatial);
    CHECK_CUDA(cudaMemcpyAsync(truth.data(), state.truth, available * sizeof(float), cudaMemcpyDeviceToHost,
                               get_cuda_stream()));
    // The host must wait for the copy before the mask is built from the truth.
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
    assisted_excitation_mask(l, truth.data(), mask.data());
    cuda_push_array(d.truth_mask_gpu, mask.data(), mask.size());
    // The per-position mean activation is taken from the current output before the excitation
    // mixes it in at strength alpha inside the masked boxes.
    calc_avg_activation_gpu(l.output_gpu, d.mean_activation_gpu, spatial, l.out_c, l.batch);
    assisted_activation_gpu(alpha, l.output_gpu, d.truth_mask_gpu, d.mean_activation_gpu, spatial, l.out_c, l.batch);
    // The mask is a local: its copy must be done before it goes.
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
}

size_t convolutional_device_workspace(layer &l)
{
    // The descriptors describe the batch; a changed batch re-sets them and the algorithms.
    if (l.cudnn->batch != l.batch) cudnn_convolutional_setup(&l, CUDNN_PICK_FASTEST, 0);
    return convolution_workspace_size(l);
}

void reserve_convolution_half_buffers(const layer &l, const network &net)
{
    // The blur layer is reserved first. The shared half buffers grow to this layer's input and
    // output sizes, so later passes do not allocate. Layers without a ready half path are skipped.
    if (l.input_layer) reserve_convolution_half_buffers(*l.input_layer, net);
    if (!l.cudnn || !l.cudnn->half_ready) return;
    half_buffer(net.input16_gpu, net.max_input16_size, (size_t)l.batch * l.c * l.w * l.h);
    half_buffer(net.output16_gpu, net.max_output16_size, (size_t)l.outputs * l.batch);
}

void refresh_convolutional_half_weights(layer &l)
{
    // Re-derives the half weights from the float weights, for example after the float weights
    // changed on the device; nothing happens when either array is missing.
    if (l.weights_gpu && l.weights_gpu16) cuda_convert_f32_to_f16(l.weights_gpu, l.nweights, l.weights_gpu16);
}
#endif
