// The layer-kind table and the release of what a layer owns. Each kind fills its own row; the
// builder, resize_network, the weights reader/writer and the release code walk the table.
#include "core/layer.h"

#include "layers/activation_layer.h"
#include "layers/avgpool_layer.h"
#include "layers/batchnorm_layer.h"
#include "layers/connected_layer.h"
#include "layers/recurrent/conv_lstm_layer.h"
#include "layers/convolutional_layer.h"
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

#ifdef QUILLON_GPU
#include "gpu/kernels/avgpool_layer_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "gpu/kernels/crop_layer_kernels.h"
#include "gpu/kernels/dropout_layer_kernels.h"
#include "gpu/kernels/maxpool_layer_kernels.h"
#include "gpu/network_kernels.h"
#include "gpu/quillon_cuda.h"
#endif

static void forget_borrowed_buffers(layer *l);

// The kinds with parameters copy them with the generic host/device transfers. DEVICE(...) fills
// device slots only in the GPU build.
#ifdef QUILLON_GPU
#define DEVICE_PARAMETER_COPIES .push = push_layer_parameters, .pull = pull_layer_parameters,
#define DEVICE(...) __VA_ARGS__,
// A kind's device operations.
#define DEVICE_PASSES(forward_op, backward_op) .forward_gpu = forward_op, .backward_gpu = backward_op,
#define DEVICE_UPDATE(update_op) .update_gpu = update_op,
// A kind without device operations runs its host ones between explicit copies.
#define HOST_BRIDGE                                                                                     \
    .forward_gpu = forward_layer_on_host, .backward_gpu = backward_layer_on_host,                      \
    .update_gpu = update_layer_on_host,
// The same as a row's last entries.
#define DEVICE_PASSES_LAST(forward_op, backward_op) .forward_gpu = forward_op, .backward_gpu = backward_op
#define HOST_BRIDGE_LAST                                                                                \
    .forward_gpu = forward_layer_on_host, .backward_gpu = backward_layer_on_host,                      \
    .update_gpu = update_layer_on_host
#else
#define DEVICE_PARAMETER_COPIES
#define DEVICE(...)
#define DEVICE_PASSES(forward_op, backward_op)
#define DEVICE_UPDATE(update_op)
#define HOST_BRIDGE
#define DEVICE_PASSES_LAST(forward_op, backward_op)
#define HOST_BRIDGE_LAST
#endif
void empty_func(layer l, network_state state) {}
static void resize_pool(layer *l, int w, int h, int, network *) { resize_maxpool_layer(l, w, h); }
#ifdef QUILLON_GPU
// The first layer of a pass has no gradient to pass back.
static void backward_avgpool_device(layer l, network_state state)
{
    if (state.delta) backward_avgpool_layer_gpu(l, state);
}
#endif

layer *layer_before(network &net, int index, int count)
{
    return index >= 0 && index < count ? &net.layers[index] : nullptr;
}

// ---------------------------------------------------------------- builder wiring

static void wire_softmax(network &net, layer &l, int, int) { net.hierarchy = l.softmax_tree; }

static void wire_route(network &net, layer &l, int count, int last_stop_backward)
{
    for (int j = 0; j < l.n && l.input_layers; ++j)
        if (layer *in = layer_before(net, l.input_layers[j], count)) {
            in->use_bin_output = 0;
            if (last_stop_backward <= count) in->keep_delta_gpu = 1;
        }
}

static void wire_shortcut(network &net, layer &l, int count, int last_stop_backward)
{
    if (layer *prev = layer_before(net, count - 1, count)) prev->use_bin_output = 0;
    if (layer *from = layer_before(net, l.index, count)) {
        from->use_bin_output = 0;
        if (last_stop_backward <= count) from->keep_delta_gpu = 1;
    }
}

// Scaling and attention read the other layer's delta even behind a frozen part.
static void wire_scaling(network &net, layer &l, int count, int)
{
    if (layer *prev = layer_before(net, count - 1, count)) prev->use_bin_output = 0;
    if (layer *from = layer_before(net, l.index, count)) {
        from->use_bin_output = 0;
        from->keep_delta_gpu = 1;
    }
}

// ---------------------------------------------------------------- detection heads

static int grid_candidates(const layer &l, float, int) { return l.w * l.h * l.n; }

static void check_head_classes(int &head_classes, int classes)
{
    if (head_classes < 0) {
        head_classes = classes;
    } else if (head_classes != classes) {
        printf(" Error: Different [vumo] layers have different number of classes = %d and %d - check your cfg-file! \n",
               head_classes, classes);
    }
}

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
    return batch < 0 ? gaussian_vumo_num_detections(l, thresh) : 0;
}

static int fill_gaussian_vumo(const layer &l, const detection_request &r, detection *dets)
{
    if (r.batch >= 0) return 0;
    return fill_gaussian_vumo_detections(l, r.w, r.h, r.net_w, r.net_h, r.thresh, r.relative, dets, r.letter,
                                         r.class_capacity);
}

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
    return l.w * l.h * l.n;
}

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
             if (save_ema)
                 save_convolutional_weights_ema(l, fp);
             else
                 save_convolutional_weights(l, fp);
         },
     .free_arrays = free_convolutional_arrays,
     .forward = forward_convolutional_layer,
     .backward = backward_convolutional_layer,
     .update = update_convolutional_layer,
     DEVICE(.forward_gpu = forward_convolutional_layer_gpu, .backward_gpu = backward_convolutional_layer_gpu,
            .update_gpu = update_convolution_gpu, .push = push_convolutional_layer,
            .pull = pull_convolutional_layer, .make_device = make_convolutional_device)
     .averaged_across_gpus = true,
     .keeps_ema = true,
     .rejects_similar_filters = true,
     .workspace_size = convolutional_workspace_now,
     .fuse = fuse_convolutional_batchnorm,
     .binarize = binarize_convolutional},
    {.type = (LAYER_TYPE)1},
    {.type = CONNECTED,
     .names = {"[connected]", "[conn]"},
     .parse = parse_connected,
     .read_weights = load_connected_weights,
     .write_weights = [](layer l, FILE *fp, int) { save_connected_weights(l, fp); },
     .forward = forward_connected_layer,
     .backward = backward_connected_layer,
     .update = update_connected_layer,
     DEVICE(.forward_gpu = forward_connected_layer_gpu, .backward_gpu = backward_connected_layer_gpu,
            .update_gpu = update_connected_layer_gpu)
     DEVICE_PARAMETER_COPIES
     DEVICE(.make_device = make_connected_device)
     .averaged_across_gpus = true,
     .workspace_size = connected_workspace_now},
    {.type = MAXPOOL,
     .names = {"[maxpool]", "[max]"},
     .parse = parse_maxpool,
     .resize = resize_pool,
     .free_arrays = free_maxpool_arrays,
     .forward = forward_maxpool_layer,
     .backward = backward_maxpool_layer,
     DEVICE(.forward_gpu = forward_maxpool_device, .backward_gpu = backward_maxpool_device,
            .make_device = make_pool_device)
     .workspace_size = pool_workspace_now},
    {.type = LOCAL_AVGPOOL,
     .names = {"[local_avgpool]", "[local_avg]"},
     .parse = parse_local_avgpool,
     .resize = resize_pool,
     .free_arrays = free_maxpool_arrays,
     .forward = forward_local_avgpool_layer,
     .backward = backward_local_avgpool_layer,
     DEVICE(.forward_gpu = forward_local_avgpool_layer_gpu, .backward_gpu = backward_local_avgpool_device,
            .make_device = make_pool_device)
     .workspace_size = pool_workspace_now},
    {.type = SOFTMAX,
     .names = {"[softmax]", "[soft]"},
     .parse = parse_softmax,
     .free_arrays = free_softmax_arrays,
     .forward = forward_softmax_layer,
     .backward = backward_softmax_layer,
     HOST_BRIDGE
     .keeps_delta = true,
     .wire = wire_softmax},
    {.type = DETECTION,
     .names = {"[detection]", nullptr},
     .parse = parse_detection,
     .forward = forward_detection_layer,
     .backward = backward_detection_layer,
     HOST_BRIDGE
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
     DEVICE_PASSES(forward_dropout_layer_gpu, backward_dropout_layer_gpu)
     .borrows_buffers = true,
     .keeps_delta = true},
    {.type = CROP,
     .names = {"[crop]", nullptr},
     .parse = parse_crop,
     .resize = [](layer *l, int w, int h, int, network *) { resize_crop_layer(l, w, h); },
     .forward = forward_crop_layer,
     DEVICE_PASSES_LAST(forward_crop_layer_gpu, nullptr)},
    {.type = ROUTE,
     .names = {"[route]", nullptr},
     .parse = parse_route,
     .resize = [](layer *l, int, int, int, network *net) { resize_route_layer(l, net); },
     .free_arrays = free_route_arrays,
     .forward = forward_route_layer,
     .backward = backward_route_layer,
     DEVICE_PASSES(forward_route_layer_gpu, backward_route_layer_gpu)
     .receptive = RECEPTIVE_MERGE,
     .wire = wire_route},
    {.type = COST,
     .names = {"[cost]", nullptr},
     .parse = parse_cost,
     .resize = [](layer *l, int, int, int inputs, network *) { resize_cost_layer(l, inputs); },
     .forward = forward_cost_layer,
     .backward = backward_cost_layer,
     HOST_BRIDGE
     .keeps_delta = true,
     .not_output = true},
    {.type = NORMALIZATION,
     .names = {"[normalization]", "[lrn]"},
     .parse = parse_normalization,
     .resize = [](layer *l, int w, int h, int, network *) { resize_normalization_layer(l, w, h); },
     .free_arrays = free_normalization_arrays,
     .forward = forward_normalization_layer,
     .backward = backward_normalization_layer,
     HOST_BRIDGE_LAST},
    {.type = AVGPOOL,
     .names = {"[avgpool]", "[avg]"},
     .parse = parse_avgpool,
     .resize = [](layer *l, int w, int h, int, network *) { resize_avgpool_layer(l, w, h); },
     .forward = forward_avgpool_layer,
     .backward = backward_avgpool_layer,
     DEVICE(.forward_gpu = forward_avgpool_layer_gpu, .backward_gpu = backward_avgpool_device)},
    {.type = LOCAL,
     .names = {"[local]", nullptr},
     .parse = parse_local,
     .read_weights = [](layer l, FILE *fp, int) { load_local_weights(l, fp); },
     .write_weights = [](layer l, FILE *fp, int) { save_local_weights(l, fp); },
     .free_arrays = free_local_arrays,
     .forward = forward_local_layer,
     .backward = backward_local_layer,
     .update = update_local_layer,
     HOST_BRIDGE
     DEVICE_PARAMETER_COPIES},
    {.type = SHORTCUT,
     .names = {"[shortcut]", nullptr},
     .parse = [](list *o, size_params p) { return parse_shortcut(o, p, p.net); },
     .resize = [](layer *l, int w, int h, int, network *net) { resize_shortcut_layer(l, w, h, net); },
     .read_weights = [](layer l, FILE *fp, int) { load_shortcut_weights(l, fp); },
     .write_weights = [](layer l, FILE *fp, int) { save_shortcut_weights(l, fp); },
     .free_arrays = free_shortcut_arrays,
     .forward = forward_shortcut_layer,
     .backward = backward_shortcut_layer,
     .update = update_shortcut_layer,
     DEVICE_PASSES(forward_shortcut_layer_gpu, backward_shortcut_layer_gpu) DEVICE_UPDATE(update_layer_on_host)
     DEVICE_PARAMETER_COPIES
     .fuse = normalise_shortcut_weights,
     .wire = wire_shortcut},
    {.type = SCALE_CHANNELS,
     .names = {"[scale_channels]", nullptr},
     .parse = [](list *o, size_params p) { return parse_scale_channels(o, p, p.net); },
     .resize = [](layer *l, int, int, int, network *net) { resize_scale_channels_layer(l, net); },
     .forward = forward_scale_channels_layer,
     .backward = backward_scale_channels_layer,
     DEVICE_PASSES(forward_scale_channels_layer_gpu, backward_scale_channels_layer_gpu)
     .wire = wire_scaling},
    {.type = SAM,
     .names = {"[sam]", nullptr},
     .parse = [](list *o, size_params p) { return parse_sam(o, p, p.net); },
     .resize = [](layer *l, int w, int h, int, network *) { resize_sam_layer(l, w, h); },
     .forward = forward_sam_layer,
     .backward = backward_sam_layer,
     DEVICE_PASSES(forward_sam_layer_gpu, backward_sam_layer_gpu)
     .wire = wire_scaling},
    {.type = ACTIVE,
     .names = {"[activation]", nullptr},
     .parse = parse_activation,
     .forward = forward_activation_layer,
     .backward = backward_activation_layer,
     DEVICE_PASSES_LAST(forward_activation_layer_gpu, backward_activation_layer_gpu)},
    {.type = RNN,
     .names = {"[rnn]", nullptr},
     .parse = parse_rnn,
     .read_weights =
         [](layer l, FILE *fp, int transpose) {
             for (layer *sub : {l.input_layer, l.self_layer, l.output_layer})
                 load_connected_weights(*sub, fp, transpose);
         },
     .write_weights =
         [](layer l, FILE *fp, int) {
             for (layer *sub : {l.input_layer, l.self_layer, l.output_layer}) save_connected_weights(*sub, fp);
         },
     .free_arrays = free_rnn_arrays,
     .forward = forward_rnn_layer,
     .backward = backward_rnn_layer,
     .update = update_rnn_layer,
     HOST_BRIDGE_LAST},
    {.type = GRU,
     .names = {"[gru]", nullptr},
     .parse = parse_gru,
     .read_weights =
         [](layer l, FILE *fp, int transpose) {
             for (layer *sub : {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer,
                                l.state_r_layer, l.state_h_layer})
                 load_connected_weights(*sub, fp, transpose);
         },
     .write_weights =
         [](layer l, FILE *fp, int) {
             for (layer *sub : {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer,
                                l.state_r_layer, l.state_h_layer})
                 save_connected_weights(*sub, fp);
         },
     .free_arrays = free_gru_arrays,
     .forward = forward_gru_layer,
     .backward = backward_gru_layer,
     .update = update_gru_layer,
     HOST_BRIDGE_LAST},
    {.type = LSTM,
     .names = {"[lstm]", nullptr},
     .parse = parse_lstm,
     .read_weights =
         [](layer l, FILE *fp, int transpose) {
             for (layer *sub : {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo})
                 load_connected_weights(*sub, fp, transpose);
         },
     .write_weights =
         [](layer l, FILE *fp, int) {
             for (layer *sub : {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo}) save_connected_weights(*sub, fp);
         },
     .free_arrays = free_lstm_arrays,
     .forward = forward_lstm_layer,
     .backward = backward_lstm_layer,
     .update = update_lstm_layer,
     HOST_BRIDGE_LAST},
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
     HOST_BRIDGE
     .reset_state = reset_conv_lstm_state,
     .save_state = save_conv_lstm_state,
     .restore_state = restore_conv_lstm_state},
    {.type = HISTORY,
     .names = {"[history]", nullptr},
     .parse = parse_history,
     .free_arrays = free_history_arrays,
     .forward = forward_history_layer,
     .backward = backward_history_layer,
     HOST_BRIDGE_LAST},
    {.type = CRNN,
     .names = {"[crnn]", nullptr},
     .parse = parse_crnn,
     .resize = [](layer *l, int w, int h, int, network *) { resize_crnn_layer(l, w, h); },
     .read_weights =
         [](layer l, FILE *fp, int) {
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
     HOST_BRIDGE
     .reset_state = randomise_crnn_state,
     .restore_state = randomise_crnn_state,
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
     DEVICE(.forward_gpu = forward_batchnorm_layer_gpu, .backward_gpu = backward_batchnorm_layer_gpu,
            .update_gpu = update_batchnorm_layer_gpu)
     DEVICE_PARAMETER_COPIES
     DEVICE(.make_device = make_batchnorm_device)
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
     HOST_BRIDGE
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
     DEVICE_PASSES(forward_vumo_layer_gpu, backward_vumo_layer_gpu)
     .count_detections =
         [](const layer &l, float thresh, int batch) {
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
     HOST_BRIDGE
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
     DEVICE_PASSES(forward_reorg_layer_gpu, backward_reorg_layer_gpu)
     .receptive = RECEPTIVE_SHRINK},
    {.type = REORG_OLD,
     .names = {"[reorg]", nullptr},
     .parse = parse_reorg_old,
     .resize = [](layer *l, int w, int h, int, network *) { resize_reorg_layer(l, w, h); },
     .forward = forward_reorg_old_layer,
     .backward = backward_reorg_old_layer,
     HOST_BRIDGE_LAST},
    {.type = UPSAMPLE,
     .names = {"[upsample]", nullptr},
     .parse = parse_upsample,
     .resize = [](layer *l, int w, int h, int, network *) { resize_upsample_layer(l, w, h); },
     .forward = forward_upsample_layer,
     .backward = backward_upsample_layer,
     DEVICE_PASSES(forward_upsample_layer_gpu, backward_upsample_layer_gpu)
     .receptive = RECEPTIVE_SHRINK},
    {.type = (LAYER_TYPE)34},
    {.type = (LAYER_TYPE)35},
    {.type = EMPTY,
     .names = {"[empty]", "[silence]"},
     .parse = parse_empty,
     .free_arrays = forget_borrowed_buffers,
     .forward = empty_func,
     .backward = empty_func,
     .forward_gpu = empty_func,
     .backward_gpu = empty_func,
     .borrows_buffers = true,
     .keeps_delta = true},
    {.type = BLANK},
    {.type = CONTRASTIVE,
     .names = {"[contrastive]", nullptr},
     .parse = parse_contrastive,
     .free_arrays = free_contrastive_arrays,
     .forward = forward_contrastive_layer,
     .backward = backward_contrastive_layer,
     HOST_BRIDGE_LAST},
    {.type = IMPLICIT,
     .names = {"[implicit]", nullptr},
     .parse = parse_implicit,
     .read_weights = [](layer l, FILE *fp, int) { load_implicit_weights(l, fp); },
     .write_weights = [](layer l, FILE *fp, int) { save_implicit_weights(l, fp); },
     .forward = forward_implicit_layer,
     .backward = backward_implicit_layer,
     .update = update_implicit_layer,
     DEVICE_PASSES(forward_implicit_layer_gpu, backward_implicit_layer_gpu) DEVICE_UPDATE(update_implicit_layer_gpu)
     DEVICE_PARAMETER_COPIES},
};

static constexpr bool rows_follow_numbering()
{
    for (int i = 0; i < (int)std::size(layer_kinds); ++i)
        if ((int)layer_kinds[i].type != i) return false;
    return true;
}
static_assert(std::size(layer_kinds) == LAYER_TYPE_COUNT, "one row per LAYER_TYPE value");
static_assert(rows_follow_numbering(), "row i describes the kind numbered i");

const layer_kind *get_layer_kind(LAYER_TYPE type)
{
    if ((int)type < 0 || (int)type >= LAYER_TYPE_COUNT) return nullptr;
    return &layer_kinds[type];
}

const layer_kind &kind_of(LAYER_TYPE type)
{
    const layer_kind *kind = get_layer_kind(type);
    return kind ? *kind : layer_kinds[BLANK];
}

bool is_detection_head(LAYER_TYPE type) { return kind_of(type).count_detections != nullptr; }

LAYER_TYPE string_to_layer_type(const char *name)
{
    for (const layer_kind &k : layer_kinds)
        for (const char *n : k.names)
            if (n && !strcmp(n, name)) return k.type;
    return BLANK;
}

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
    l->output = nullptr;
    l->delta = nullptr;
    l->output_gpu = nullptr;
    l->delta_gpu = nullptr;
}

void free_sublayer(layer *l)
{
    if (!l) return;
    free_layer(*l);
    free(l);
}

#ifdef QUILLON_GPU
// Values per parameter-channel array (biases, scales, batch-norm statistics) of a kind; 0 where the
// kind keeps none on the device.
static int channel_count(const layer &l)
{
    switch (l.type) {
    case CONVOLUTIONAL: return l.n;
    case BATCHNORM: return l.c;
    case CONNECTED:
    case LOCAL: return l.outputs;
    default: return 0;
    }
}

// The twin of a host array: a device copy of its n values, or null when the host array is absent.
static float *twin_of(const float *host, size_t n) { return host && n ? cuda_make_array((float *)host, n) : nullptr; }

static void make_array_twins(layer &l);

void make_device_twins(layer &l)
{
    make_array_twins(l);
    if (const layer_device_fn make_device = kind_of(l.type).make_device) make_device(l);
}

static void make_array_twins(layer &l)
{
    const size_t values = (size_t)l.outputs * l.batch;
    const size_t channels = channel_count(l);
    const layer_kind &kind = kind_of(l.type);
    if (!kind.borrows_buffers) {
        l.output_gpu = twin_of(l.output, values);
        l.delta_gpu = twin_of(l.delta, values);
    }
    l.activation_input_gpu = twin_of(l.activation_input, values);
    l.x_gpu = twin_of(l.x, values);
    l.x_norm_gpu = twin_of(l.x_norm, values);
    if (l.indexes) l.indexes_gpu = cuda_make_int_array(values);
    if (l.type == DROPOUT) {
        l.rand_gpu = twin_of(l.rand, (size_t)l.inputs * l.batch);
        l.drop_blocks_scale_gpu = cuda_make_array(nullptr, l.batch);
    }
    if (l.type == CROP) l.rand_gpu = cuda_make_array(nullptr, (size_t)l.batch * 8);
    if (l.share_layer) {
        // Parameters stay the owner's, on the device too.
        const layer &o = *l.share_layer;
        l.weights_gpu = o.weights_gpu, l.weight_updates_gpu = o.weight_updates_gpu;
        l.biases_gpu = o.biases_gpu, l.bias_updates_gpu = o.bias_updates_gpu;
        l.scales_gpu = o.scales_gpu, l.scale_updates_gpu = o.scale_updates_gpu;
        l.rolling_mean_gpu = o.rolling_mean_gpu, l.rolling_variance_gpu = o.rolling_variance_gpu;
        return;
    }
    l.weights_gpu = twin_of(l.weights, l.nweights);
    l.weight_updates_gpu = twin_of(l.weight_updates, l.nweights);
    l.m_gpu = twin_of(l.m, l.nweights);
    l.v_gpu = twin_of(l.v, l.nweights);
    float *layer::*const per_channel[][2] = {
        {&layer::biases, &layer::biases_gpu},           {&layer::bias_updates, &layer::bias_updates_gpu},
        {&layer::scales, &layer::scales_gpu},           {&layer::scale_updates, &layer::scale_updates_gpu},
        {&layer::rolling_mean, &layer::rolling_mean_gpu}, {&layer::rolling_variance, &layer::rolling_variance_gpu},
        {&layer::mean, &layer::mean_gpu},               {&layer::variance, &layer::variance_gpu},
        {&layer::mean_delta, &layer::mean_delta_gpu},   {&layer::variance_delta, &layer::variance_delta_gpu},
        {&layer::bias_m, &layer::bias_m_gpu},           {&layer::bias_v, &layer::bias_v_gpu},
        {&layer::scale_m, &layer::scale_m_gpu},         {&layer::scale_v, &layer::scale_v_gpu},
    };
    for (auto &pair : per_channel) l.*pair[1] = twin_of(l.*pair[0], channels);
}

void resize_device_twins(layer &l, const network &net)
{
    if (kind_of(l.type).borrows_buffers) {
        if (l.type == DROPOUT && l.rand_gpu) {
            cuda_free(l.rand_gpu);
            l.rand_gpu = twin_of(l.rand, (size_t)l.inputs * l.batch);
        }
        return;
    }
    const size_t values = (size_t)l.outputs * l.batch;
    // Buffers of the page-locked pool are never released one by one.
    const bool pooled_outputs = l.optimized_memory >= 2 && l.train;
    auto renew = [&](float *&twin, const float *host, bool pooled) {
        if (!twin) return;
        if (!pooled) cuda_free(twin);
        twin = pooled ? cuda_make_array_pinned_preallocated(values) : cuda_make_array((float *)host, values);
    };
    renew(l.output_gpu, l.output, pooled_outputs);
    renew(l.activation_input_gpu, l.activation_input, pooled_outputs);
    renew(l.x_gpu, l.x, pooled_outputs);
    renew(l.x_norm_gpu, l.x_norm, false);
    if (l.delta_gpu && l.delta_gpu != net.global_delta_gpu)
        renew(l.delta_gpu, l.delta, l.optimized_memory >= 3 && l.keep_delta_gpu && l.train);
    if (l.indexes_gpu) {
        cuda_free(l.indexes_gpu);
        l.indexes_gpu = cuda_make_int_array(values);
    }
}

// The parameter arrays that travel between host and device, with their lengths.
template <typename Fn> static void for_each_parameter(const layer &l, Fn fn)
{
    const size_t channels = channel_count(l);
    fn(l.weights, l.weights_gpu, (size_t)l.nweights);
    fn(l.biases, l.biases_gpu, channels);
    fn(l.scales, l.scales_gpu, channels);
    fn(l.rolling_mean, l.rolling_mean_gpu, channels);
    fn(l.rolling_variance, l.rolling_variance_gpu, channels);
    if (l.train) {
        fn(l.weight_updates, l.weight_updates_gpu, (size_t)l.nweights);
        fn(l.bias_updates, l.bias_updates_gpu, channels);
        fn(l.scale_updates, l.scale_updates_gpu, channels);
    }
    fn(l.m, l.m_gpu, (size_t)l.nweights);
    fn(l.v, l.v_gpu, (size_t)l.nweights);
}

void push_layer_parameters(layer l)
{
    for_each_parameter(l, [](float *host, float *device, size_t n) {
        if (host && device && n) cuda_push_array(device, host, n);
    });
    CHECK_CUDA(cudaPeekAtLastError());
}

void pull_layer_parameters(layer l)
{
    for_each_parameter(l, [](float *host, float *device, size_t n) {
        if (host && device && n) cuda_pull_array_async(device, host, n);
    });
    CHECK_CUDA(cudaPeekAtLastError());
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
    winograd_weights_changed();
}

// A pass-through layer owns only its random-mask twins.
static void release_mask_twins(const layer &l)
{
    for (float *p : {l.rand_gpu, l.drop_blocks_scale_gpu})
        if (p) cuda_free(p);
}

static void release_device_twins(const layer &l, bool owns_parameters)
{
    // Buffers of the memory-saving pools belong to the pools, not to the layer.
    if (l.optimized_memory < 2) {
        if (l.output_gpu) cuda_free(l.output_gpu);
        if (l.activation_input_gpu) cuda_free(l.activation_input_gpu);
        if (l.x_gpu) cuda_free(l.x_gpu);
    }
    if (l.delta_gpu && (l.optimized_memory == 0 || (l.keep_delta_gpu && l.optimized_memory < 3)))
        cuda_free(l.delta_gpu);
    if (l.x_norm_gpu) cuda_free(l.x_norm_gpu);
    if (l.indexes_gpu) cuda_free(l.indexes_gpu);
    release_mask_twins(l);
    if (!owns_parameters) return;
    float *const owned[] = {l.weights_gpu,        l.weight_updates_gpu, l.biases_gpu,       l.bias_updates_gpu,
                            l.scales_gpu,         l.scale_updates_gpu,  l.mean_gpu,         l.variance_gpu,
                            l.rolling_mean_gpu,   l.rolling_variance_gpu, l.m_gpu,          l.v_gpu,
                            l.bias_m_gpu,         l.bias_v_gpu,         l.scale_m_gpu,      l.scale_v_gpu,
                            l.mean_delta_gpu,     l.variance_delta_gpu, l.binary_weights_gpu, l.binary_input_gpu,
                            l.mean_arr_gpu,       l.weights_gpu16,      l.weight_updates_gpu16, l.weight_deform_gpu,
                            l.loss_gpu};
    for (float *p : owned)
        if (p) cuda_free(p);
    if (l.input_sizes_gpu) cuda_free(l.input_sizes_gpu);
}
#endif

static void free_activation_buffer(float *p, int pinned)
{
    if (!p) return;
#ifdef QUILLON_GPU
    if (pinned) {
        cuda_free_host(p);
        return;
    }
#endif
    free(p);
}

extern "C" QUILLON_API void free_layer_custom(layer l, int keep_cudnn_descriptors)
{
    const layer_kind *kind = get_layer_kind(l.type);

    // Kind-specific arrays first: a kind may take over common pointers here (an RNN's or CRNN's
    // output is its output sub-layer's) and clear them so they are not released twice. A layer that
    // shares another layer's parameters shares their optimiser and packed arrays too.
    if (kind && kind->free_arrays && !l.share_layer) kind->free_arrays(&l);
    // What a pass-through layer holds is its owner's.
    if (kind && kind->borrows_buffers) {
#ifdef QUILLON_GPU
        release_mask_twins(l);
#endif
        return;
    }

#ifdef QUILLON_GPU
    if (!keep_cudnn_descriptors) release_layer_cudnn(l);
#endif
    // A layer that uses another layer's parameters still owns its own activations.
    if (l.share_layer) {
        for (float *p : {l.activation_input, l.x, l.x_norm}) free(p);
        free_activation_buffer(l.delta, l.delta_pinned);
        free_activation_buffer(l.output, l.output_pinned);
#ifdef QUILLON_GPU
        release_device_twins(l, false);
#endif
        return;
    }

    // Recurrent kinds released their sub-layers (and forgot borrowed outputs) in their own rows.
    if (l.antialiasing) free_sublayer(l.input_layer);

    free(l.input_layers);
    free(l.cost);
    float *const owned[] = {l.biases,         l.bias_updates,     l.scales,     l.scale_updates, l.weights_ema,
                            l.biases_ema,     l.scales_ema,       l.weights,    l.weight_updates, l.activation_input,
                            l.mean,           l.variance,         l.mean_delta, l.variance_delta, l.rolling_mean,
                            l.rolling_variance, l.x,              l.x_norm};
    for (float *p : owned) free(p);
    free_activation_buffer(l.delta, l.delta_pinned);
    free_activation_buffer(l.output, l.output_pinned);

#ifdef QUILLON_GPU
    release_device_twins(l, true);
#endif
}

extern "C" QUILLON_API void free_layer(layer l) { free_layer_custom(l, 0); }

bool kind_assigns_cell_ids(LAYER_TYPE type) { return kind_of(type).assigns_cell_ids; }
