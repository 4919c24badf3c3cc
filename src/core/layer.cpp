// The layer-kind table and the release of what a layer owns. Each kind fills its own row; the
// builder, resize_network, the weights reader/writer and the release code walk the table.
#include "core/layer.h"

#include "layers/activation_layer.h"
#include "layers/avgpool_layer.h"
#include "layers/batchnorm_layer.h"
#include "layers/connected_layer.h"
#include "layers/recurrent/conv_lstm_layer.h"
#include "layers/convolutional_layer.h"
#include "core/device.h"
#include "cpu/convolutional_layer_winograd.h"
#include "layers/cost_layer.h"
#include "layers/recurrent/crnn_layer.h"
#include "layers/crop_layer.h"
#include "layers/heads/detection_layer.h"
#include "layers/dropout_layer.h"
#include "layers/heads/gaussian_vumo_layer.h"
#include "layers/recurrent/gru_layer.h"
#include "layers/recurrent/history_layer.h"
#include "layers/implicit_layer.h"
#include "layers/local_layer.h"
#include "layers/recurrent/lstm_layer.h"
#include "layers/maxpool_layer.h"
#include "layers/normalization_layer.h"
#include "layers/heads/region_layer.h"
#include "layers/reorg_layer.h"
#include "layers/reorg_old_layer.h"
#include "layers/recurrent/rnn_layer.h"
#include "layers/route_layer.h"
#include "layers/sam_layer.h"
#include "layers/scale_channels_layer.h"
#include "layers/shortcut_layer.h"
#include "layers/heads/contrastive_layer.h"
#include "layers/softmax_layer.h"
#include "layers/upsample_layer.h"
#include "base/utils.h"
#include "layers/heads/vumo_layer.h"

#include <cstdlib>
#include <cstring>
#include <iterator>


// It is declared ahead because the EMPTY row names it as free_arrays before its definition at the
// end of the file.
static void forget_borrowed_buffers(layer *l);

// A row names a device operation through DEVICE_FN: the function in a GPU build, null otherwise,
// so every row has the same slots and a CPU build references no device code.
#ifdef QUILLON_GPU
#define DEVICE_FN(fn) fn
#else
// In a CPU build every device slot is null, so code that calls a row's device operation must test
// the pointer first.
#define DEVICE_FN(fn) nullptr
#endif
// A step that a GPU build takes in a form that also follows the device copy.
#ifdef QUILLON_GPU
#define HOST_OR_DEVICE_FN(host, device) device
#else
// The GPU build installs the device form, and the CPU build installs the host form in the same
// slot.
#define HOST_OR_DEVICE_FN(host, device) host
#endif
// A no-op pass used by EMPTY for both its host and device slots; it leaves the borrowed output and
// delta untouched.
void empty_func(layer l, network_state state) {}
// Adapts the maxpool resize to the table's signature, ignoring inputs and the network. The maxpool
// and local_avgpool rows share it, since both use maxpool's resize.
static void resize_pool(layer *l, int w, int h, int, network *) { resize_maxpool_layer(l, w, h); }

// Returns null for a negative index or for a layer not yet built (index >= count), so the wiring
// functions can test the pointer instead of range-checking each link.
layer *layer_before(network &net, int index, int count)
{
    return index >= 0 && index < count ? &net.layers[index] : nullptr;
}

// ---------------------------------------------------------------- builder wiring

static void wire_softmax(network &net, layer &l, int, int) { net.hierarchy = l.softmax_tree; }

// Each input a route reads loses its binary output. An input keeps its device delta only when the
// last stop_backward mark lies at or before this layer.
static void wire_route(network &net, layer &l, int count, int last_stop_backward)
{
    // The loop condition also guards a route with no input_layers array.
    for (int j = 0; j < l.n && l.input_layers; ++j)
        if (layer *in = layer_before(net, l.input_layers[j], count)) {
            in->use_bin_output = 0;
            if (last_stop_backward <= count) in->keep_delta_gpu = 1;
        }
}

// Both the immediately preceding layer and the linked layer l.index give up binary output. Only
// the linked one may be told to keep its delta, under the same stop_backward test as route.
static void wire_shortcut(network &net, layer &l, int count, int last_stop_backward)
{
    if (layer *prev = layer_before(net, count - 1, count)) prev->use_bin_output = 0;
    if (layer *from = layer_before(net, l.index, count)) {
        from->use_bin_output = 0;
        if (last_stop_backward <= count) from->keep_delta_gpu = 1;
    }
#ifdef QUILLON_GPU
    // The device tables are built from the input layers' current device arrays, which is why the
    // resize path rebuilds them.
    if (network_on_device(net)) make_shortcut_device_tables(l, net);
#endif
}

// The host resize runs first, then the tables are rebuilt against the inputs' moved device arrays.
static void resize_shortcut(layer *l, int w, int h, int, network *net)
{
    resize_shortcut_layer(l, w, h, net);
#ifdef QUILLON_GPU
    // The inputs, earlier in the network, have moved their device arrays already.
    if (network_on_device(*net)) make_shortcut_device_tables(*l, *net);
#endif
}

// Scaling and attention read the other layer's delta even behind a frozen part.
static void wire_scaling(network &net, layer &l, int count, int)
{
    if (layer *prev = layer_before(net, count - 1, count)) prev->use_bin_output = 0;
    if (layer *from = layer_before(net, l.index, count)) {
        from->use_bin_output = 0;
        // Unlike route and shortcut, the delta is kept whatever the position of stop_backward.
        from->keep_delta_gpu = 1;
    }
}

// ---------------------------------------------------------------- detection heads

static int grid_candidates(const layer &l, float, int) { return l.w * l.h * l.n; }

// A negative head_classes means no head has been seen yet, and the first head sets it. A later
// head with a different count only prints the message; the first value stays.
static void check_head_classes(int &head_classes, int classes)
{
    if (head_classes < 0) {
        head_classes = classes;
    } else if (head_classes != classes) {
        printf(" Error: Different [vumo] layers have different number of classes = %d and %d - check your cfg-file! \n",
               head_classes, classes);
    }
}

// A negative batch (the single-image pass) is passed on as image 0. Every filled head of this kind
// is checked against the class count of the first.
static int fill_vumo(const layer &l, const detection_request &r, detection *dets)
{
    const int filled = fill_vumo_detections(l, r.w, r.h, r.net_w, r.net_h, r.thresh, r.relative, dets, r.letter,
                                            r.batch < 0 ? 0 : r.batch, r.class_capacity);
    check_head_classes(*r.head_classes, l.classes);
    return filled;
}

// The batch pass does not collect this head's candidates.
static int count_gaussian_vumo(const layer &l, float thresh, int batch)
{
    // It counts only in the single-image pass; fill_gaussian_vumo matches this by filling nothing
    // when batch >= 0.
    return batch < 0 ? gaussian_vumo_num_detections(l, thresh) : 0;
}

static int fill_gaussian_vumo(const layer &l, const detection_request &r, detection *dets)
{
    if (r.batch >= 0) return 0;
    return fill_gaussian_vumo_detections(l, r.w, r.h, r.net_w, r.net_h, r.thresh, r.relative, dets, r.letter,
                                         r.class_capacity);
}

// The count returned is the whole grid regardless of threshold. For example, a 13 x 13 grid with 5
// anchors gives 845.
static int fill_region(const layer &l, const detection_request &r, detection *dets)
{
    fill_region_detections(l, r.w, r.h, r.net_w, r.net_h, r.thresh, r.map, r.relative, dets, r.letter,
                           r.class_capacity);
    return l.w * l.h * l.n;
}

// Its boxes come out in the units of the size it is given: 1 x 1 keeps them relative.
static int fill_detection(const layer &l, const detection_request &r, detection *dets)
{
    fill_detection_detections(l, r.relative ? 1 : r.w, r.relative ? 1 : r.h, r.thresh, dets, r.class_capacity);
    // Like region, it reports every grid candidate, not only those over the threshold.
    return l.w * l.h * l.n;
}

// Only XNOR layers are aligned. With binary output the activation is switched to LINEAR.
static void binarize_convolutional(layer &l)
{
    if (!l.xnor) return;
    binary_align_weights(&l);
    if (l.use_bin_output) l.activation = LINEAR;
}

// The row order is the enumeration's numbering; unused values keep empty rows so that a kind's
// value indexes its row directly.
static constexpr layer_kind layer_kinds[] = {
    {.type = CONVOLUTIONAL,
     .names = {"[convolutional]", "[conv]"},
     .parse = parse_convolutional,
     .resize = [](layer *l, int w, int h, int, network *) { resize_convolutional_layer(l, w, h); },
     .read_weights = [](layer l, FILE *fp, int) { load_convolutional_weights(l, fp); },
     .write_weights =
         [](layer l, FILE *fp, int save_ema) {
             // save_ema chooses between writing the EMA weights and the plain weights.
             if (save_ema)
                 save_convolutional_weights_ema(l, fp);
             else
                 save_convolutional_weights(l, fp);
         },
     .free_arrays = free_convolutional_arrays,
     .forward = forward_convolutional_layer,
     .backward = backward_convolutional_layer,
     .update = update_convolutional_layer,
     .parameter_arrays = list_convolutional_parameters,
     .forward_gpu = DEVICE_FN(forward_convolutional_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_convolutional_layer_gpu),
     .update_gpu = DEVICE_FN(update_convolution_gpu),
     .push = DEVICE_FN(push_convolutional_layer),
     .pull = DEVICE_FN(pull_convolutional_layer),
     .make_device = DEVICE_FN(make_convolutional_device),
     .refresh_half_weights = DEVICE_FN(refresh_convolutional_half_weights),
     .limit_workspace = DEVICE_FN(set_specified_workspace_limit),
     .channels = CHANNELS_PER_FILTER,
     .averaged_across_gpus = true,
     .keeps_ema = true,
     .rejects_similar_filters = true,
     .workspace_size = convolutional_workspace_now,
     .fuse = fuse_convolutional_batchnorm,
     .binarize = binarize_convolutional,
     .lowp_describe = describe_convolutional_product,
     .lowp_forward = forward_convolutional_lowp},
    {.type = (LAYER_TYPE)1},
    {.type = CONNECTED,
     .names = {"[connected]", "[conn]"},
     .parse = parse_connected,
     .read_weights = load_connected_weights,
     .write_weights = [](layer l, FILE *fp, int) { save_connected_weights(l, fp); },
     .forward = forward_connected_layer,
     .backward = backward_connected_layer,
     .update = update_connected_layer,
     .parameter_arrays = list_connected_parameters,
     .forward_gpu = DEVICE_FN(forward_connected_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_connected_layer_gpu),
     .update_gpu = DEVICE_FN(update_connected_layer_gpu),
     .push = DEVICE_FN(push_layer_parameters),
     .pull = DEVICE_FN(pull_layer_parameters),
     .make_device = DEVICE_FN(make_connected_device),
     .channels = CHANNELS_PER_OUTPUT,
     .flat_outputs = true,
     .averaged_across_gpus = true,
     .workspace_size = connected_workspace_now,
     .lowp_describe = describe_connected_product,
     .lowp_forward = forward_connected_lowp},
    {.type = MAXPOOL,
     .names = {"[maxpool]", "[max]"},
     .parse = parse_maxpool,
     .resize = resize_pool,
     .free_arrays = free_maxpool_arrays,
     .forward = forward_maxpool_layer,
     .backward = backward_maxpool_layer,
     .forward_gpu = DEVICE_FN(forward_maxpool_device),
     .backward_gpu = DEVICE_FN(backward_maxpool_device),
     .make_device = DEVICE_FN(make_pool_device),
     .workspace_size = pool_workspace_now},
    {.type = LOCAL_AVGPOOL,
     .names = {"[local_avgpool]", "[local_avg]"},
     .parse = parse_local_avgpool,
     .resize = resize_pool,
     .free_arrays = free_maxpool_arrays,
     .forward = forward_local_avgpool_layer,
     .backward = backward_local_avgpool_layer,
     .forward_gpu = DEVICE_FN(forward_local_avgpool_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_local_avgpool_device),
     .make_device = DEVICE_FN(make_pool_device),
     .workspace_size = pool_workspace_now},
    {.type = SOFTMAX,
     .names = {"[softmax]", "[soft]"},
     .parse = parse_softmax,
     .free_arrays = free_softmax_arrays,
     .forward = forward_softmax_layer,
     .backward = backward_softmax_layer,
     .forward_gpu = DEVICE_FN(forward_softmax_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_softmax_layer_gpu),
     .make_device = DEVICE_FN(make_softmax_device),
     .keeps_delta = true,
     .wire = wire_softmax},
    {.type = DETECTION,
     .names = {"[detection]", nullptr},
     .parse = parse_detection,
     .forward = forward_detection_layer,
     .backward = backward_detection_layer,
     .forward_gpu = DEVICE_FN(forward_detection_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_detection_layer_gpu),
     .count_detections = grid_candidates,
     .fill_detections = fill_detection,
     .wants_aligned_input = true},
    {.type = DROPOUT,
     .names = {"[dropout]", nullptr},
     .parse = parse_dropout,
     .resize = [](layer *l, int, int, int inputs, network *) { resize_dropout_layer(l, inputs); },
     .free_arrays = free_dropout_arrays,
     .forward = forward_dropout_layer,
     .backward = backward_dropout_layer,
     .forward_gpu = DEVICE_FN(forward_dropout_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_dropout_layer_gpu),
     .masks = MASKS_PER_INPUT,
     .borrows_buffers = true,
     .keeps_delta = true},
    {.type = CROP,
     .names = {"[crop]", nullptr},
     .parse = parse_crop,
     .resize = [](layer *l, int w, int h, int, network *) { resize_crop_layer(l, w, h); },
     .forward = forward_crop_layer,
     .forward_gpu = DEVICE_FN(forward_crop_layer_gpu),
     .masks = MASKS_PER_IMAGE},
    {.type = ROUTE,
     .names = {"[route]", nullptr},
     .parse = parse_route,
     .resize = [](layer *l, int, int, int, network *net) { resize_route_layer(l, net); },
     .free_arrays = free_route_arrays,
     .forward = forward_route_layer,
     .backward = backward_route_layer,
     .forward_gpu = DEVICE_FN(forward_route_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_route_layer_gpu),
     .links = LINKS_INPUT_LAYERS,
     .receptive = RECEPTIVE_MERGE,
     .wire = wire_route},
    {.type = COST,
     .names = {"[cost]", nullptr},
     .parse = parse_cost,
     .resize = [](layer *l, int, int, int inputs, network *) { resize_cost_layer(l, inputs); },
     .forward = forward_cost_layer,
     .backward = backward_cost_layer,
     .forward_gpu = DEVICE_FN(forward_cost_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_cost_layer_gpu),
     .keeps_delta = true,
     .not_output = true},
    {.type = NORMALIZATION,
     .names = {"[normalization]", "[lrn]"},
     .parse = parse_normalization,
     .resize = [](layer *l, int w, int h, int, network *) { resize_normalization_layer(l, w, h); },
     .free_arrays = free_normalization_arrays,
     .forward = forward_normalization_layer,
     .backward = backward_normalization_layer,
     .forward_gpu = DEVICE_FN(forward_normalization_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_normalization_layer_gpu),
     .make_device = DEVICE_FN(make_normalization_device),
     .resize_device = DEVICE_FN(make_normalization_device)},
    {.type = AVGPOOL,
     .names = {"[avgpool]", "[avg]"},
     .parse = parse_avgpool,
     .resize = [](layer *l, int w, int h, int, network *) { resize_avgpool_layer(l, w, h); },
     .forward = forward_avgpool_layer,
     .backward = backward_avgpool_layer,
     .forward_gpu = DEVICE_FN(forward_avgpool_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_avgpool_device)},
    {.type = LOCAL,
     .names = {"[local]", nullptr},
     .parse = parse_local,
     .read_weights = [](layer l, FILE *fp, int) { load_local_weights(l, fp); },
     .write_weights = [](layer l, FILE *fp, int) { save_local_weights(l, fp); },
     .free_arrays = free_local_arrays,
     .forward = forward_local_layer,
     .backward = backward_local_layer,
     .update = update_local_layer,
     .parameter_arrays = list_local_parameters,
     .forward_gpu = DEVICE_FN(forward_local_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_local_layer_gpu),
     .update_gpu = DEVICE_FN(update_local_layer_gpu),
     .push = DEVICE_FN(push_layer_parameters),
     .pull = DEVICE_FN(pull_layer_parameters),
     .make_device = DEVICE_FN(make_local_device),
     .channels = CHANNELS_PER_OUTPUT},
    {.type = SHORTCUT,
     .names = {"[shortcut]", nullptr},
     .parse = [](list *o, size_params p) { return parse_shortcut(o, p, p.net); },
     .resize = resize_shortcut,
     .read_weights = [](layer l, FILE *fp, int) { load_shortcut_weights(l, fp); },
     .write_weights = [](layer l, FILE *fp, int) { save_shortcut_weights(l, fp); },
     .free_arrays = free_shortcut_arrays,
     .forward = forward_shortcut_layer,
     .backward = backward_shortcut_layer,
     .update = update_shortcut_layer,
     .parameter_arrays = list_shortcut_parameters,
     .forward_gpu = DEVICE_FN(forward_shortcut_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_shortcut_layer_gpu),
     .update_gpu = DEVICE_FN(update_shortcut_layer_gpu),
     .push = DEVICE_FN(push_layer_parameters),
     .pull = DEVICE_FN(pull_layer_parameters),
     .hands_work_to_host = shortcut_hands_work_to_host,
     .links = LINKS_INPUT_LAYERS,
     .fuse = normalise_shortcut_weights,
     .wire = wire_shortcut},
    {.type = SCALE_CHANNELS,
     .names = {"[scale_channels]", nullptr},
     .parse = [](list *o, size_params p) { return parse_scale_channels(o, p, p.net); },
     .resize = [](layer *l, int, int, int, network *net) { resize_scale_channels_layer(l, net); },
     .forward = forward_scale_channels_layer,
     .backward = backward_scale_channels_layer,
     .forward_gpu = DEVICE_FN(forward_scale_channels_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_scale_channels_layer_gpu),
     .links = LINKS_INDEX,
     .wire = wire_scaling},
    {.type = SAM,
     .names = {"[sam]", nullptr},
     .parse = [](list *o, size_params p) { return parse_sam(o, p, p.net); },
     .resize = [](layer *l, int w, int h, int, network *) { resize_sam_layer(l, w, h); },
     .forward = forward_sam_layer,
     .backward = backward_sam_layer,
     .forward_gpu = DEVICE_FN(forward_sam_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_sam_layer_gpu),
     .links = LINKS_INDEX,
     .wire = wire_scaling},
    {.type = ACTIVE,
     .names = {"[activation]", nullptr},
     .parse = parse_activation,
     .forward = forward_activation_layer,
     .backward = backward_activation_layer,
     .forward_gpu = DEVICE_FN(forward_activation_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_activation_layer_gpu)},
    {.type = RNN,
     .names = {"[rnn]", nullptr},
     .parse = parse_rnn,
     .read_weights =
         [](layer l, FILE *fp, int transpose) {
             // The three sub-layers are read in the order the writer below uses, so a saved file
             // reads back into the same sub-layers; transpose is passed on to each.
             for (layer *sub : {l.input_layer, l.self_layer, l.output_layer})
                 load_connected_weights(*sub, fp, transpose);
         },
     .write_weights =
         [](layer l, FILE *fp, int) {
             // This must stay in the reader's order.
             for (layer *sub : {l.input_layer, l.self_layer, l.output_layer}) save_connected_weights(*sub, fp);
         },
     .free_arrays = free_rnn_arrays,
     .forward = forward_rnn_layer,
     .backward = backward_rnn_layer,
     .update = update_rnn_layer,
     .parameter_arrays = list_rnn_parameters,
     .forward_gpu = DEVICE_FN(forward_rnn_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_rnn_layer_gpu),
     .update_gpu = DEVICE_FN(update_rnn_layer_gpu),
     .push = DEVICE_FN(push_rnn_layer),
     .pull = DEVICE_FN(pull_rnn_layer),
     .make_device = DEVICE_FN(make_rnn_device)},
    {.type = GRU,
     .names = {"[gru]", nullptr},
     .parse = parse_gru,
     .read_weights =
         [](layer l, FILE *fp, int transpose) {
             // The input sub-layers z, r, h come first, then the state ones, and the writer below
             // repeats this order.
             for (layer *sub : {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer,
                                l.state_r_layer, l.state_h_layer})
                 load_connected_weights(*sub, fp, transpose);
         },
     .write_weights =
         [](layer l, FILE *fp, int) {
             // This matches the reader's six-layer order exactly.
             for (layer *sub : {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer,
                                l.state_r_layer, l.state_h_layer})
                 save_connected_weights(*sub, fp);
         },
     .free_arrays = free_gru_arrays,
     .forward = forward_gru_layer,
     .backward = backward_gru_layer,
     .update = update_gru_layer,
     .parameter_arrays = list_gru_parameters,
     .forward_gpu = DEVICE_FN(forward_gru_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_gru_layer_gpu),
     .update_gpu = DEVICE_FN(update_gru_layer_gpu),
     .push = DEVICE_FN(push_gru_layer),
     .pull = DEVICE_FN(pull_gru_layer),
     .make_device = DEVICE_FN(make_gru_device)},
    {.type = LSTM,
     .names = {"[lstm]", nullptr},
     .parse = parse_lstm,
     .read_weights =
         [](layer l, FILE *fp, int transpose) {
             // The four w sub-layers come before the four u ones, in f, i, g, o order, mirrored by
             // the writer.
             for (layer *sub : {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo})
                 load_connected_weights(*sub, fp, transpose);
         },
     .write_weights =
         [](layer l, FILE *fp, int) {
             // This must stay in the reader's order for weight files to round-trip.
             for (layer *sub : {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo}) save_connected_weights(*sub, fp);
         },
     .free_arrays = free_lstm_arrays,
     .forward = forward_lstm_layer,
     .backward = backward_lstm_layer,
     .update = update_lstm_layer,
     .parameter_arrays = list_lstm_parameters,
     .forward_gpu = DEVICE_FN(forward_lstm_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_lstm_layer_gpu),
     .update_gpu = DEVICE_FN(update_lstm_layer_gpu),
     .push = DEVICE_FN(push_lstm_layer),
     .pull = DEVICE_FN(pull_lstm_layer),
     .make_device = DEVICE_FN(make_lstm_device)},
    {.type = CONV_LSTM,
     .names = {"[conv_lstm]", nullptr},
     .parse = parse_conv_lstm,
     .resize = [](layer *l, int w, int h, int, network *) { resize_conv_lstm_layer(l, w, h); },
     .read_weights = [](layer l, FILE *fp, int) { load_conv_lstm_weights(l, fp); },
     .write_weights = [](layer l, FILE *fp, int) { save_conv_lstm_weights(l, fp); },
     .free_arrays = free_conv_lstm_arrays,
     .forward = forward_conv_lstm_layer,
     .backward = backward_conv_lstm_layer,
     .update = update_conv_lstm_layer,
     .parameter_arrays = list_conv_lstm_parameters,
     .forward_gpu = DEVICE_FN(forward_conv_lstm_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_conv_lstm_layer_gpu),
     .update_gpu = DEVICE_FN(update_conv_lstm_layer_gpu),
     .push = DEVICE_FN(push_lstm_layer),
     .pull = DEVICE_FN(pull_lstm_layer),
     .make_device = DEVICE_FN(make_lstm_device),
     .resize_device = DEVICE_FN(resize_conv_lstm_device),
     .refresh_half_weights = DEVICE_FN(refresh_conv_lstm_half_weights),
     .reset_state = HOST_OR_DEVICE_FN(reset_conv_lstm_state, reset_conv_lstm_state_gpu),
     .save_state = HOST_OR_DEVICE_FN(save_conv_lstm_state, save_conv_lstm_state_gpu),
     .restore_state = HOST_OR_DEVICE_FN(restore_conv_lstm_state, restore_conv_lstm_state_gpu)},
    {.type = HISTORY,
     .names = {"[history]", nullptr},
     .parse = parse_history,
     .free_arrays = free_history_arrays,
     .forward = forward_history_layer,
     .backward = backward_history_layer,
     .forward_gpu = DEVICE_FN(forward_history_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_history_layer_gpu),
     .make_device = DEVICE_FN(make_history_device)},
    {.type = CRNN,
     .names = {"[crnn]", nullptr},
     .parse = parse_crnn,
     .resize = [](layer *l, int w, int h, int, network *) { resize_crnn_layer(l, w, h); },
     .read_weights =
         [](layer l, FILE *fp, int) {
             // The CRNN sub-layers are convolutions, so they use the convolutional format in RNN
             // order. The transpose flag is not used.
             for (layer *sub : {l.input_layer, l.self_layer, l.output_layer}) load_convolutional_weights(*sub, fp);
         },
     .write_weights =
         [](layer l, FILE *fp, int) {
             for (layer *sub : {l.input_layer, l.self_layer, l.output_layer}) save_convolutional_weights(*sub, fp);
         },
     .free_arrays = free_crnn_arrays,
     .forward = forward_crnn_layer,
     .backward = backward_crnn_layer,
     .update = update_crnn_layer,
     .parameter_arrays = list_crnn_parameters,
     .forward_gpu = DEVICE_FN(forward_rnn_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_rnn_layer_gpu),
     .update_gpu = DEVICE_FN(update_rnn_layer_gpu),
     .push = DEVICE_FN(push_rnn_layer),
     .pull = DEVICE_FN(pull_rnn_layer),
     .make_device = DEVICE_FN(make_rnn_device),
     .resize_device = DEVICE_FN(resize_crnn_device),
     .refresh_half_weights = DEVICE_FN(refresh_crnn_half_weights),
     .reset_state = HOST_OR_DEVICE_FN(randomise_crnn_state, randomise_crnn_state_gpu),
     .restore_state = HOST_OR_DEVICE_FN(randomise_crnn_state, randomise_crnn_state_gpu),
     .passes_train_only_bn = true},
    {.type = BATCHNORM,
     .names = {"[batchnorm]", nullptr},
     .parse = parse_batchnorm,
     .resize = [](layer *l, int w, int h, int, network *) { resize_batchnorm_layer(l, w, h); },
     .read_weights = [](layer l, FILE *fp, int) { load_batchnorm_weights(l, fp); },
     .write_weights = [](layer l, FILE *fp, int) { save_batchnorm_weights(l, fp); },
     .forward = forward_batchnorm_layer,
     .backward = backward_batchnorm_layer,
     .update = update_batchnorm_layer,
     .parameter_arrays = list_batchnorm_parameters,
     .forward_gpu = DEVICE_FN(forward_batchnorm_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_batchnorm_layer_gpu),
     .update_gpu = DEVICE_FN(update_batchnorm_layer_gpu),
     .push = DEVICE_FN(push_layer_parameters),
     .pull = DEVICE_FN(pull_layer_parameters),
     .make_device = DEVICE_FN(make_batchnorm_device),
     .channels = CHANNELS_PER_INPUT,
     .workspace_size = batchnorm_workspace_now},
    {.type = NETWORK, .names = {"[net]", "[network]"}},
    {.type = (LAYER_TYPE)26},
    {.type = REGION,
     .names = {"[region]", nullptr},
     .parse = parse_region,
     .resize = [](layer *l, int w, int h, int, network *) { resize_region_layer(l, w, h); },
     .free_arrays = free_region_arrays,
     .forward = forward_region_layer,
     .backward = backward_region_layer,
     .forward_gpu = DEVICE_FN(forward_region_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_region_layer_gpu),
     // Its objectness is activated on the host, in inference too.
     .hands_work_to_host = [](const layer &, const network &) { return true; },
     .pulls_own_output = true,
     .count_detections = grid_candidates,
     .fill_detections = fill_region,
     .anchor_head = true,
     .wants_aligned_input = true},
    {.type = VUMO,
     .names = {"[vumo]", nullptr},
     .parse = parse_vumo,
     .resize = [](layer *l, int w, int h, int, network *) { resize_vumo_layer(l, w, h); },
     .free_arrays = free_vumo_arrays,
     .forward = forward_vumo_layer,
     .backward = backward_vumo_layer,
     .forward_gpu = DEVICE_FN(forward_vumo_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_vumo_layer_gpu),
     .links = LINKS_EMBEDDING,
     .pulls_own_output = true,
     .count_detections =
         [](const layer &l, float thresh, int batch) {
             // A negative batch counts over the whole layer, otherwise only the given image of the
             // batch.
             return batch < 0 ? vumo_num_detections(l, thresh) : vumo_num_detections_batch(l, thresh, batch);
         },
     .fill_detections = fill_vumo,
     .anchor_head = true,
     .wants_aligned_input = true,
     .shields_inputs = true,
     .assigns_cell_ids = true},
    {.type = GAUSSIAN_VUMO,
     .names = {"[Gaussian_vumo]", nullptr},
     .parse = parse_gaussian_vumo,
     .resize = [](layer *l, int w, int h, int, network *) { resize_gaussian_vumo_layer(l, w, h); },
     .free_arrays = free_gaussian_vumo_arrays,
     .forward = forward_gaussian_vumo_layer,
     .backward = backward_gaussian_vumo_layer,
     .forward_gpu = DEVICE_FN(forward_gaussian_vumo_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_gaussian_vumo_layer_gpu),
     .pulls_own_output = true,
     .count_detections = count_gaussian_vumo,
     .fill_detections = fill_gaussian_vumo,
     .anchor_head = true,
     .uncertain_boxes = true},
    {.type = (LAYER_TYPE)30},
    {.type = REORG,
     .names = {"[reorg3d]", nullptr},
     .parse = parse_reorg,
     .resize = [](layer *l, int w, int h, int, network *) { resize_reorg_layer(l, w, h); },
     .forward = forward_reorg_layer,
     .backward = backward_reorg_layer,
     .forward_gpu = DEVICE_FN(forward_reorg_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_reorg_layer_gpu),
     .receptive = RECEPTIVE_SHRINK},
    {.type = REORG_OLD,
     .names = {"[reorg]", nullptr},
     .parse = parse_reorg_old,
     .resize = [](layer *l, int w, int h, int, network *) { resize_reorg_layer(l, w, h); },
     .forward = forward_reorg_old_layer,
     .backward = backward_reorg_old_layer,
     .forward_gpu = DEVICE_FN(forward_reorg_old_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_reorg_old_layer_gpu)},
    {.type = UPSAMPLE,
     .names = {"[upsample]", nullptr},
     .parse = parse_upsample,
     .resize = [](layer *l, int w, int h, int, network *) { resize_upsample_layer(l, w, h); },
     .forward = forward_upsample_layer,
     .backward = backward_upsample_layer,
     .forward_gpu = DEVICE_FN(forward_upsample_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_upsample_layer_gpu),
     .receptive = RECEPTIVE_SHRINK},
    {.type = (LAYER_TYPE)34},
    {.type = (LAYER_TYPE)35},
    {.type = EMPTY,
     .names = {"[empty]", "[silence]"},
     .parse = parse_empty,
     .free_arrays = forget_borrowed_buffers,
     .forward = empty_func,
     .backward = empty_func,
     .forward_gpu = DEVICE_FN(empty_func),
     .backward_gpu = DEVICE_FN(empty_func),
     .borrows_buffers = true,
     .keeps_delta = true},
    {.type = BLANK},
    {.type = CONTRASTIVE,
     .names = {"[contrastive]", nullptr},
     .parse = parse_contrastive,
     .free_arrays = free_contrastive_arrays,
     .forward = forward_contrastive_layer,
     .backward = backward_contrastive_layer,
     .forward_gpu = DEVICE_FN(forward_contrastive_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_contrastive_layer_gpu)},
    {.type = IMPLICIT,
     .names = {"[implicit]", nullptr},
     .parse = parse_implicit,
     .read_weights = [](layer l, FILE *fp, int) { load_implicit_weights(l, fp); },
     .write_weights = [](layer l, FILE *fp, int) { save_implicit_weights(l, fp); },
     .forward = forward_implicit_layer,
     .backward = backward_implicit_layer,
     .update = update_implicit_layer,
     .parameter_arrays = list_implicit_parameters,
     .forward_gpu = DEVICE_FN(forward_implicit_layer_gpu),
     .backward_gpu = DEVICE_FN(backward_implicit_layer_gpu),
     .update_gpu = DEVICE_FN(update_implicit_layer_gpu),
     .push = DEVICE_FN(push_layer_parameters),
     .pull = DEVICE_FN(pull_layer_parameters)},
};

// The check runs in a constant expression, so a misplaced row is caught at build time rather than
// at lookup.
static constexpr bool rows_follow_numbering()
{
    for (int i = 0; i < (int)std::size(layer_kinds); ++i)
        if ((int)layer_kinds[i].type != i) return false;
    return true;
}
// Together with the next assertion, this lets any in-range LAYER_TYPE index layer_kinds directly,
// including the placeholder rows that fill unused values.
static_assert(std::size(layer_kinds) == LAYER_TYPE_COUNT, "one row per LAYER_TYPE value");
// Placeholder rows such as (LAYER_TYPE)1 exist only to keep this true; removing one would shift
// every later row.
static_assert(rows_follow_numbering(), "row i describes the kind numbered i");

// Returns null for a value outside the enumeration instead of reading past the table.
const layer_kind *get_layer_kind(LAYER_TYPE type)
{
    if ((int)type < 0 || (int)type >= LAYER_TYPE_COUNT) return nullptr;
    return &layer_kinds[type];
}

const layer_kind &kind_of(LAYER_TYPE type)
{
    const layer_kind *kind = get_layer_kind(type);
    // An out-of-range type falls back to the BLANK row, whose slots are all null or false, so kind
    // queries answer "no" rather than failing.
    return kind ? *kind : layer_kinds[BLANK];
}

// In this table the rows with count_detections are detection, region, vumo and Gaussian_vumo.
bool is_detection_head(LAYER_TYPE type) { return kind_of(type).count_detections != nullptr; }

// This is a linear scan over both name slots, skipping a null second slot. The comparison is exact
// and case-sensitive, and the first row that matches wins; an unknown name gives BLANK.
LAYER_TYPE string_to_layer_type(const char *name)
{
    for (const layer_kind &k : layer_kinds)
        for (const char *n : k.names)
            if (n && !strcmp(n, name)) return k.type;
    return BLANK;
}

// Only the connected row sets flat_outputs in this table.
bool outputs_form_one_image(LAYER_TYPE type) { return kind_of(type).flat_outputs; }

// The table is indexed without a range check, so l.type must be a valid kind. The six operations
// are copied into the layer, and its passes call through these copies; in a CPU build the three
// device ones are null.
void assign_kind_operations(layer &l)
{
    const layer_kind &k = layer_kinds[l.type];
    l.forward = k.forward;
    l.backward = k.backward;
    l.update = k.update;
    l.forward_gpu = k.forward_gpu;
    l.backward_gpu = k.backward_gpu;
    l.update_gpu = k.update_gpu;
}


// An EMPTY layer borrows the previous layer's output and delta; they are released there.
static void forget_borrowed_buffers(layer *l)
{
    // Nulling the pointers keeps the borrowed buffers out of any later release; the previous layer
    // that owns them releases them.
    l->output = nullptr;
    l->delta = nullptr;
    l->output_gpu = nullptr;
    l->delta_gpu = nullptr;
}

// A null sub-layer is ignored. Otherwise its contents are released and then the record itself is
// freed.
void free_sublayer(layer *l)
{
    if (!l) return;
    free_layer(*l);
    free(l);
}

// release_on_fatal is given a callback that runs free_layer on the layer record l, so a layer
// still being built has its arrays released on a fatal error.
layer_under_construction::layer_under_construction(layer &l)
    : release_on_fatal([](void *record) { free_layer(*(layer *)record); }, &l)
{
}

// A buffer that the memory-saving levels placed in page-locked memory goes back through
// release_page_locked, and any other buffer through free.
static void free_activation_buffer(float *p, int pinned)
{
    if (!p) return;
    if (pinned)
        release_page_locked(p);
    else
        free(p);
}

extern "C" QUILLON_API void free_layer_custom(layer l, int keep_cudnn_descriptors)
{
    // A null kind (an out-of-range type) skips the kind-specific steps and still releases the
    // common arrays.
    const layer_kind *kind = get_layer_kind(l.type);

    // Kind-specific arrays first: a kind may take over common pointers here (an RNN's or CRNN's
    // output is its output sub-layer's) and clear them so they are not released twice. A layer that
    // shares another layer's parameters shares their optimiser and packed arrays too.
    if (kind && kind->free_arrays && !l.share_layer) kind->free_arrays(&l);
    // What a pass-through layer holds is its owner's.
    if (kind && kind->borrows_buffers) {
        // Only the random-mask twins are released here; the outputs and deltas belong to the layer
        // whose buffers are borrowed.
        release_mask_twins(l);
        return;
    }

    // The descriptors are released unless the caller asked to keep them.
    if (!keep_cudnn_descriptors) release_layer_descriptors(l);
    // A layer that uses another layer's parameters still owns its own activations.
    if (l.share_layer) {
        // A sharing layer frees its activations, deltas and outputs. The false argument leaves the
        // parameter twins to the owning layer.
        for (float *p : {l.activation_input, l.x, l.x_norm}) free(p);
        free_activation_buffer(l.delta, l.delta_pinned);
        free_activation_buffer(l.output, l.output_pinned);
        release_device_twins(l, false);
        return;
    }

    // Recurrent kinds released their sub-layers (and forgot borrowed outputs) in their own rows.
    if (l.antialiasing) free_sublayer(l.input_layer);

    // free accepts null, so arrays a kind never allocated are skipped without checks.
    free(l.input_layers);
    free(l.cost);
    // The list covers parameters, their updates and EMA copies, batch-norm statistics and their
    // deltas, and the saved activations.
    float *const owned[] = {l.biases,         l.bias_updates,     l.scales,     l.scale_updates, l.weights_ema,
                            l.biases_ema,     l.scales_ema,       l.weights,    l.weight_updates, l.activation_input,
                            l.mean,           l.variance,         l.mean_delta, l.variance_delta, l.rolling_mean,
                            l.rolling_variance, l.x,              l.x_norm};
    for (float *p : owned) free(p);
    free_activation_buffer(l.delta, l.delta_pinned);
    free_activation_buffer(l.output, l.output_pinned);

    // true marks this layer as the parameter owner, so its parameter twins are released along with
    // the rest.
    release_device_twins(l, true);
}

// The plain release also releases the descriptors.
extern "C" QUILLON_API void free_layer(layer l) { free_layer_custom(l, 0); }

bool kind_assigns_cell_ids(LAYER_TYPE type) { return kind_of(type).assigns_cell_ids; }

// The arrays are listed layer by layer, in each kind's own listing order, and kinds without
// parameter_arrays add nothing. This deterministic order is what the cross-process bucket packing
// depends on.
parameter_array_list network_parameter_arrays(const network &net)
{
    parameter_array_list out;
    for (int i = 0; i < net.n; ++i)
        if (const layer_parameter_arrays_fn list = kind_of(net.layers[i].type).parameter_arrays) list(net.layers[i], out);
    return out;
}
