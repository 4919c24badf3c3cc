// The host-side decisions of the device convolution, kept free of the device libraries so every
// build tests them: descriptor shapes derived from a layer, the choice among measured algorithms
// under the free-memory and workspace bounds, the fall-back to no-workspace algorithms, the
// half-precision eligibility and the assisted-excitation schedule of the device pass.
#pragma once
#include "quillon.h"

#include <cstddef>

// How the algorithm search weighs workspace against speed.
enum cudnn_preference {
    CUDNN_PICK_FASTEST = 0,       // the fastest, whatever workspace it needs (below free memory)
    CUDNN_PICK_SMALLEST = 1,      // only algorithms that need no workspace
    CUDNN_PICK_WITHIN_LIMIT = 2,  // only algorithms whose workspace fits the given limit
};

struct tensor_shape {
    int n, c, h, w;
};

// Everything the descriptors of a convolution are set from. A connected layer is a 1 x 1
// convolution over a 1 x 1 image of `inputs` channels.
struct convolution_shapes {
    tensor_shape input, output, filter, norm_param;
    int pad_h, pad_w;  // zero border on each side
    int stride_y, stride_x;
    int dilation;
    int groups;
};
convolution_shapes convolution_shapes_of(const layer &l);

// One measured candidate of the library's search.
struct algorithm_candidate {
    int algo;
    bool succeeded;
    float time;     // milliseconds
    size_t memory;  // workspace bytes
};
// The algorithm to use among count candidates: succeeded, not `excluded` (-1: none), workspace
// below the free memory and, unless the preference is the fastest, within the limit (0 for the
// smallest); the least time wins, the first of equal times. -1 when none qualifies.
int pick_convolution_algorithm(const algorithm_candidate *candidates, int count, size_t free_memory,
                               cudnn_preference preference, size_t limit, int excluded);

// Whether a resized layer whose algorithms need `need` bytes of workspace must fall back to the
// no-workspace algorithms: more than the free memory, or half the device or more.
bool needs_slow_algorithms(size_t need, size_t free_memory, size_t total_memory);
// The memory reported with the fall-back: the smaller of the free memory and half the device.
size_t workspace_available(size_t free_memory, size_t total_memory);

// Devices from compute capability 7.0 (700) have Tensor Cores: a network built on one sets cudnn_half.
constexpr int half_precision_capability = 700;

// Whether the layer's shape is one the half-precision path takes: channel and filter counts multiples
// of 8, a kernel larger than 1 x 1, no groups, not XNOR.
bool half_precision_shape(const layer &l);

// Whether a pass of the convolutional layer l runs in half precision (Tensor Cores): the network
// asks for it, the layer is not the first nor XNOR, the channel and filter counts are multiples of
// 8, the kernel is larger than 1 x 1 and there are no groups; a training pass also needs the
// iteration past 3 x burn_in and a loss scale other than 1.
bool runs_half_precision(const layer &l, int layer_index, int train, int cudnn_half, int iteration, int burn_in,
                         float loss_scale);
bool runs_half_precision(const layer &l, const network_state &state);

// The device pass's assisted-excitation factor at an iteration (A = the layer's
// assisted_excitation); false when the pass skips it at that iteration.
bool assisted_excitation_alpha_gpu(int A, int iteration, int max_batches, int burn_in, float *alpha);

// The half-precision buffers shared by a network's layers only grow: the capacity to hold `need`
// values given `have`, or `have` when it suffices.
inline size_t grown_capacity(size_t have, size_t need) { return need > have ? need : have; }
