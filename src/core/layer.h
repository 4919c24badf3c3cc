// The layer-kind table (one row per LAYER_TYPE: section names and the per-kind entry points that
// the builder, resize_network, the weights reader/writer and the release code dispatch on), and
// the release of what a layer owns.
#pragma once
#include "core/parser.h"
#include "layers/parameter_arrays.h"
#include "layers/low_precision_layers.h"
#include "quillon.h"

#include <cstdio>

// Uniform entry-point shapes. A kind whose own function has another shape fills its row with a
// captureless lambda that adapts it.
typedef layer (*layer_parse_fn)(list *options, size_params params);
// Called with the new input width and height, the input values per image (the previous layer's
// outputs) and the network being resized.
typedef void (*layer_resize_fn)(layer *l, int w, int h, int inputs, network *net);
// Reads the layer's arrays from an open weights file; transpose is the file's flag for CONNECTED.
typedef void (*layer_read_weights_fn)(layer l, FILE *fp, int transpose);
// Writes the layer's arrays; save_ema selects the EMA copies where the kind has them.
typedef void (*layer_write_weights_fn)(layer l, FILE *fp, int save_ema);
// Releases the arrays of the kind-specific fields (the common ones are released by free_layer_custom).
typedef void (*layer_free_fn)(layer *l);
// Copies a layer's host arrays to the device twins (push) or back (pull).
typedef void (*layer_transfer_fn)(layer l);

// What the network hands each detection head when it collects candidates. batch < 0: the
// single-image pass (image 0); otherwise the image of the batch pass.
struct detection_request {
    int w, h;  // size of the picture the boxes are scaled to
    int net_w, net_h;
    float thresh;
    int *map;
    int relative;
    int letter;
    int batch;
    int class_capacity;  // classes each record's prob array holds
    int *head_classes;   // the class count the first head that checks it found; -1 before
};
// Candidates the head holds above thresh for the request's pass.
typedef int (*layer_count_detections_fn)(const layer &l, float thresh, int batch);
// Writes the head's candidates from dets on; returns how many records it used.
typedef int (*layer_fill_detections_fn)(const layer &l, const detection_request &r, detection *dets);
// Recurrent state kept between passes: cleared, stored and put back around a validation pass.
typedef void (*layer_state_fn)(const layer &l);
// Bytes of the network's shared workspace the layer needs at its present size; on a device the
// layer's descriptors are first re-set when its batch changed (set_batch_network asks every layer).
typedef size_t (*layer_workspace_fn)(const layer &l);
// Folds what inference does not need into the parameters (batch-norm statistics, input weights);
// index is the layer's place in the network.
typedef void (*layer_fuse_fn)(layer &l, int index);
// Prepares the bit-packed weights of an XNOR layer.
typedef void (*layer_binarize_fn)(layer &l);
// Device state of a built layer beyond its arrays' twins (descriptors, algorithm choice, buffers
// only the device passes use); called once the twins exist.
typedef void (*layer_device_fn)(layer &l);
// Builder wiring with earlier layers: count is the layer's index, last_stop_backward the last frozen one.
typedef void (*layer_wire_fn)(network &net, layer &l, int count, int last_stop_backward);

// Values per parameter-channel array (biases, scales, batch-norm statistics) of a kind.
enum parameter_channels {
    CHANNELS_NONE,       // no such arrays on the device
    CHANNELS_PER_FILTER, // one per filter (n)
    CHANNELS_PER_INPUT,  // one per input channel (c)
    CHANNELS_PER_OUTPUT, // one per output value (outputs)
};

// The random masks a kind keeps on the device.
enum device_masks {
    MASKS_NONE,
    MASKS_PER_INPUT,  // one value per input value and one block scale per image, renewed on resize
    MASKS_PER_IMAGE,  // eight values per image
};

// Which earlier layers' outputs a kind reads (and whose delta its backward pass writes).
enum layer_links {
    LINKS_NONE,
    LINKS_INPUT_LAYERS,  // every layer of input_layers
    LINKS_INDEX,         // the layer at index
    LINKS_EMBEDDING,     // the embedding layer, when the layer writes embeddings
};

// Whether a layer's device passes hand this layer's work to the host (a captured graph cannot hold it).
typedef bool (*layer_host_work_fn)(const layer &l, const network &net);
// Caps the workspace a layer's device algorithms may take (the memory-saving levels).
typedef void (*layer_workspace_limit_fn)(layer *l, size_t limit);
// Whether a layer has a reduced-precision inference pass; fills the product it computes when p is given.
typedef bool (*layer_lowp_describe_fn)(const layer &l, lowp_product *p);
// The reduced-precision pass: single-precision input in, the layer's output written.
typedef void (*layer_lowp_forward_fn)(const layer &l, const lowp_layer &q, const float *input, lowp_scratch &s);

// How a kind changes the receptive field the builder reports.
enum receptive_rule {
    RECEPTIVE_GROW,    // by its window and stride
    RECEPTIVE_SHRINK,  // the stride divides the scale (upsampling, 3-D reorganisation)
    RECEPTIVE_MERGE,   // the widest of its inputs
};

struct layer_kind {
    LAYER_TYPE type;
    const char *names[2];  // section names, brackets included; null where the kind has fewer
    layer_parse_fn parse;  // null: the kind is not built (its sections are reported as not recognised)
    layer_resize_fn resize;  // null: the kind cannot be resized
    layer_read_weights_fn read_weights;  // null: the kind stores nothing in the weights file
    layer_write_weights_fn write_weights;
    layer_free_fn free_arrays;  // null: no kind-specific arrays

    // Operation slots, copied into every layer record of the kind by assign_kind_operations; null
    // where the kind has no such step.
    layer_forward_fn forward;
    layer_backward_fn backward;
    layer_update_fn update;
    layer_parameter_arrays_fn parameter_arrays;  // null: no parameters (kinds with an update have it)
    layer_forward_fn forward_gpu;
    layer_backward_fn backward_gpu;
    layer_update_gpu_fn update_gpu;
    layer_transfer_fn push;
    layer_transfer_fn pull;
    layer_device_fn make_device;  // null: the twins are all the kind needs
    layer_device_fn resize_device;  // after a resize, once the twins followed: null when they are all it has
    layer_device_fn refresh_half_weights;  // null: no half-precision weight copies to refresh before training
    layer_workspace_limit_fn limit_workspace;  // null: its device algorithms take no workspace limit
    layer_host_work_fn hands_work_to_host;  // null: its device passes stay on the device
    parameter_channels channels;  // per-channel parameter arrays with device twins
    device_masks masks;           // random masks kept on the device
    layer_links links;            // earlier layers the host bridge copies around a host step
    bool pulls_own_output;        // its device forward pass brings its output to the host itself
    bool flat_outputs;  // its outputs are one 1 x 1 image of `outputs` channels (a 1 x 1 convolution on the
                        // device); it carries no train flag and always keeps its gradients

    // Detection heads: null where the kind yields no detections.
    layer_count_detections_fn count_detections;
    layer_fill_detections_fn fill_detections;
    bool anchor_head;          // predicts boxes against anchors; training and mAP take their settings from it
    bool uncertain_boxes;      // its detection records carry a box uncertainty
    bool wants_aligned_input;  // the builder warns when the network input is not a multiple of 32
    bool shields_inputs;       // filter rejection leaves the three layers before it alone

    // Parameters and state.
    bool averaged_across_gpus;    // its weights, biases and scales are averaged over GPU copies
    bool keeps_ema;               // keeps moving averages of its parameters
    bool rejects_similar_filters; // filter rejection may reinitialise its filters
    layer_state_fn reset_state;   // null: no recurrent state
    layer_state_fn save_state;
    layer_state_fn restore_state;
    layer_workspace_fn workspace_size;  // null: the size set when built or resized stays
    layer_fuse_fn fuse;
    layer_binarize_fn binarize;

    // Builder facts.
    bool borrows_buffers;  // works in place on the previous layer's output and delta
    bool keeps_delta;      // its delta is kept on the device for the layer before it
    bool not_output;       // the network's output is the last layer of another kind
    bool passes_train_only_bn;  // its sub-layers take over a train_only_bn set on it
    receptive_rule receptive;
    layer_wire_fn wire;
    bool assigns_cell_ids;  // fills per-cell track and class ids in training (an embedding layer learns from them)

    // Reduced-precision inference (core/precision): null where the kind always runs in single precision.
    layer_lowp_describe_fn lowp_describe;
    layer_lowp_forward_fn lowp_forward;
};

constexpr int LAYER_TYPE_COUNT = IMPLICIT + 1;

// The row of a kind; null for values outside the enumeration. Rows of the unused values (1, 26, 30,
// 34, 35) exist and are empty.
const layer_kind *get_layer_kind(LAYER_TYPE type);
// The row of a kind; the empty BLANK row for values outside the enumeration.
const layer_kind &kind_of(LAYER_TYPE type);

// Maps a section header (after whitespace removal, e.g. "[conv]") to its kind; BLANK when no kind
// has that name. Case-sensitive.
LAYER_TYPE string_to_layer_type(const char *name);

// The builder's do-nothing operation (EMPTY layers, a shortcut merged into an XNOR convolution).
void empty_func(layer l, network_state state);

// Whether layers of the kind yield detections.
bool is_detection_head(LAYER_TYPE type);

// Every parameter array of the network, layer by layer, each once (see parameter_array).
parameter_array_list network_parameter_arrays(const network &net);

// The layer at index when 0 <= index < count, else null.
layer *layer_before(network &net, int index, int count);
