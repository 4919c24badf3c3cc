// The anchor-based detection head "[vumo]": cfg section, construction, activation of the raw cell
// values, decoding into boxes relative to the network input, extraction of detections above a
// threshold (through a letterbox when needed), resize, and the training pass.
#include "layers/heads/vumo_layer.h"

#include "cpu/activation_functions.h"
#include "layers/heads/box_geometry.h"
#include "layers/heads/head_common.h"
#include "layers/layer_params.h"
#include "base/utils.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

// Builds the layer through make_head_layer with 5 entries per anchor ahead of the classes (box at
// 0 to 3, objectness at 4, classes from 5, as the indices below use them), then adds one track id
// and one class id per image, cell and anchor.
layer make_vumo_layer(int batch, int w, int h, int n, int total, int *mask, int classes, int max_boxes)
{
    layer l = make_head_layer(VUMO, batch, w, h, n, total, mask, classes, max_boxes, 5);
    layer_under_construction guard(l);
    const size_t cells = (size_t)batch * w * h * n;
    l.cell_track_ids = (int *)xcalloc(cells, sizeof(int));
    l.cell_class_ids = (int *)xcalloc(cells, sizeof(int));
    // xcalloc leaves zeros, but 0 is a valid class and track id, so both arrays are set to -1, the
    // marker for a cell that no truth was assigned to; vumo_training_loss restores it before every
    // training pass.
    std::fill(l.cell_track_ids, l.cell_track_ids + cells, -1);
    std::fill(l.cell_class_ids, l.cell_class_ids + cells, -1);
    assign_kind_operations(l);
    info_print(stderr, "vumo\n");
    return l;
}

// Reads the embedding_layer option and links this head to that layer's output, which must come
// earlier in the network and match this head's grid.
static void attach_embedding_layer(const char *text, const size_params &params, layer &l)
{
    int id = parse_int(text);
    // A negative value counts back from this layer: -2 at layer 10 names layer 8.
    if (id < 0) id += params.index;
    info_print(stdout, " embedding_layer_id = %d, ", id);
    // The embedding layer's output is read while this head runs, so it must be built (and run) before.
    if (id < 0 || id >= params.index) {
        fatal_message(stdout, EXIT_FAILURE, "\n Error: embedding_layer = %d must be a layer before this [vumo]-layer %d \n", id, params.index);
    }
    const layer &le = params.net.layers[id];
    // The embedding values are later read with this head's cell indices, so a different width or
    // height would misplace them; the check stops with an error instead.
    if (le.out_w != l.w || le.out_h != l.h) {
        fatal_message(stdout, EXIT_FAILURE, "\n Error: embedding_layer = %d has the size %d x %d, this [vumo]-layer %d x %d \n", id, le.out_w,
               le.out_h, l.w, l.h);
    }
    l.embedding_layer_id = id;
    // Sized like the embedding layer's whole output for all images; fill_vumo_detections reads it
    // as n blocks of embedding_size planes per image.
    l.embedding_output = (float *)xcalloc((size_t)le.batch * le.outputs, sizeof(float));
    // Channels are split evenly among the anchors: 384 filters and 3 anchors give 128 values per
    // anchor; a remainder is only warned about, and wait_for_key holds the program until a key is
    // pressed.
    l.embedding_size = le.out_c / l.n;
    info_print(stdout, " embedding_size = %d \n", l.embedding_size);
    if (le.out_c % l.n != 0) {
        printf(" Warning: filters=%d number in embedding_layer=%d isn't divisable by number of anchors %d \n", le.out_c,
               id, l.n);
        wait_for_key();
    }
}

// Reads the [vumo] section: anchors and mask first, because they fix n for make_vumo_layer, then
// loss, threshold and tracking options, the optional embedding layer and class map, and the anchor
// sizes last.
layer parse_vumo(list *options, size_params params)
{
    const int classes = option_find_int(options, "classes", 20);
    const int total = option_find_int(options, "num", 1);
    // read_head_mask receives n by pointer and may change it, so the layer's anchor count follows
    // the mask rather than num.
    int n = total;
    int *mask = read_head_mask(options, total, &n, "vumo");
    const int max_boxes = option_find_int_quiet(options, "max", 200);

    layer l = make_vumo_layer(params.batch, params.w, params.h, n, total, mask, classes, max_boxes);
    layer_under_construction guard(l);
    check_head_inputs(l, params.inputs, "vumo", "classes= or mask=");

    l.show_details = option_find_int_quiet(options, "show_details", 1);
    const char *iou_loss = read_head_loss_options(options, l);
    l.new_coords = option_find_int_quiet(options, "new_coords", 0);
    info_print(
        stderr,
        "[vumo] params: iou loss: %s (%d), iou_norm: %2.2f, obj_norm: %2.2f, cls_norm: %2.2f, delta_norm: %2.2f, "
        "scale_x_y: %2.2f\n",
        iou_loss, (int)l.iou_loss, l.iou_normalizer, l.obj_normalizer, l.cls_normalizer, l.delta_normalizer,
        l.scale_x_y);

    // Chooses the overlap measure train_truths uses when it tests extra anchors against
    // iou_thresh.
    l.iou_thresh_kind = iou_thresh_kind_from_string(option_find_str_quiet(options, "iou_thresh_kind", "iou"));
    read_nms_options(options, l, false);

    l.jitter = option_find_float(options, "jitter", .2);
    l.resize = option_find_float_quiet(options, "resize", 1.0);
    l.focal_loss = option_find_int_quiet(options, "focal_loss", 0);
    // A prediction whose best class-matching IoU exceeds ignore_thresh is not pushed towards
    // background objectness.
    l.ignore_thresh = option_find_float(options, "ignore_thresh", .5);
    // IoU never exceeds 1, so the default truth_thresh of 1 turns off positive training inside
    // train_predictions; positives then come only from train_truths.
    l.truth_thresh = option_find_float(options, "truth_thresh", 1);
    // With the default 1 neither are extra anchors trained nor box deltas averaged in
    // vumo_process_image.
    l.iou_thresh = option_find_float_quiet(options, "iou_thresh", 1);
    l.random = option_find_float_quiet(options, "random", 0);
    l.track_history_size = option_find_int_quiet(options, "track_history_size", 5);
    l.sim_thresh = option_find_float_quiet(options, "sim_thresh", 0.8);
    l.dets_for_track = option_find_int_quiet(options, "dets_for_track", 1);
    l.dets_for_show = option_find_int_quiet(options, "dets_for_show", 1);
    l.track_ciou_norm = option_find_float_quiet(options, "track_ciou_norm", 0.01);

    // make_vumo_layer has already set l.n, l.w and l.h, which attach_embedding_layer checks
    // against and divides by.
    if (const char *embedding = option_find_str_quiet(options, "embedding_layer", nullptr))
        attach_embedding_layer(embedding, params, l);

    // The map moves label class ids to this head's class ids in check_truth.
    if (const char *map_file = option_find_str(options, "map", nullptr)) l.map = read_map(map_file);

    read_anchors(option_find_str(options, "anchors", nullptr), l);
    return l;
}

// The activation step over out (the host or the device output): logistic(p, n) on the x, y
// offsets, objectness and classes, then stretch(p, n, scale, shift) of x and y.
template <typename Logistic, typename Stretch>
static void for_each_vumo_activation(const layer &l, float *out, Logistic logistic, Stretch stretch)
{
    const int area = l.w * l.h;
    for (int b = 0; b < l.batch; ++b)
        for (int s = 0; s < l.n; ++s) {
            // Entry 0 of anchor s: the x plane, followed by y, w, h, objectness and the class
            // planes, each area values long.
            float *base = out + head_entry_index(l, b, s * area, 0);
            // Without new_coords the logistic covers x and y, then objectness and classes as one
            // run of 1 + classes planes; w and h stay raw because get_vumo_box exponentiates them.
            // With new_coords no logistic is applied here.
            if (!l.new_coords) {
                logistic(base, 2 * area);
                logistic(out + head_entry_index(l, b, s * area, 4), (1 + l.classes) * area);
            }
            // Stretches the x, y offsets around 0.5: with scale_x_y = 2 the range 0..1 becomes
            // -0.5..1.5, so a centre can reach beyond its cell; at 1 the step is skipped.
            if (l.scale_x_y != 1) stretch(base, 2 * area, l.scale_x_y, -0.5f * (l.scale_x_y - 1));
        }
}

// The caller supplies both steps, so any buffer in this layout can be activated with its own
// routines in the same order.
void activate_vumo_output(const layer &l, float *out, void (*logistic)(float *, int),
                          void (*stretch)(float *, int, float, float))
{
    for_each_vumo_activation(l, out, logistic, stretch);
}

// Host form: in place on l.output, the logistic through activate_array and the stretch as a plain
// multiply-add.
static void activate_vumo_output(const layer &l)
{
    for_each_vumo_activation(
        l, l.output, [](float *p, int n) { activate_array(p, n, LOGISTIC); },
        [](float *p, int n, float scale, float shift) {
            for (int i = 0; i < n; ++i) p[i] = p[i] * scale + shift;
        });
}

// Shared counters are bumped by every image worker at once; atomic increments keep them exact.
static void count_one(uint64_t *counter)
{
    // A null counter is skipped.
    if (counter) std::atomic_ref<uint64_t>(*counter).fetch_add(1, std::memory_order_relaxed);
}

// Packs focal_loss (as a flag), label smoothing, per-class multipliers and the class normalizer
// into a class_delta_rule and lets head_delta_class write the class deltas at index, the class
// planes stride apart.
void vumo_delta_class(const float *output, float *delta, int index, int class_id, int classes, int stride,
                      int focal_loss, float label_smooth_eps, const float *classes_multipliers, float cls_normalizer)
{
    const class_delta_rule rule = {true, focal_loss != 0, label_smooth_eps, classes_multipliers, cls_normalizer};
    head_delta_class(output, delta, index, class_id, classes, stride, rule, nullptr);
}

// Adds the box delta of one prediction towards truth and returns its IoU, GIoU, DIoU and CIoU
// (plus the gradient outside MSE); index is the x entry and the other three coordinates follow
// stride apart.
box_ious vumo_delta_box(box truth, const float *x, const float *biases, int n, int index, int col, int row, int lw,
                        int lh, int netw, int neth, float *delta, float scale, int stride, float iou_normalizer,
                        IOU_LOSS iou_loss, float max_delta, uint64_t *rewritten_bbox, int new_coords)
{
    // A nonzero box delta means something earlier in this pass already wrote one for this
    // prediction (delta is cleared in forward_vumo_on_host), so it is counted as rewritten and the
    // new delta is added on top.
    if (delta[index] || delta[index + stride] || delta[index + 2 * stride] || delta[index + 3 * stride])
        count_one(rewritten_bbox);

    // The overlaps are measured on the box as predicted, before the zero-size fallback below.
    box_ious all = {};
    box pred = get_vumo_box(x, biases, n, index, col, row, lw, lh, netw, neth, stride, new_coords);
    all.iou = box_iou(pred, truth);
    all.giou = box_giou(pred, truth);
    all.diou = box_diou(pred, truth);
    all.ciou = box_ciou(pred, truth);
    // A collapsed prediction would divide by zero in the gradient.
    if (pred.w == 0) pred.w = 1;
    if (pred.h == 0) pred.h = 1;

    // MSE targets in the raw parametrisation: truth.x = 0.53 on a 13-wide grid at col 6 gives tx =
    // 0.89; a truth 0.25 wide on a 416 input with a 52-pixel anchor gives tw = log(104 / 52) ≈
    // 0.69.
    if (iou_loss == MSE) {
        const float tx = truth.x * lw - col;
        const float ty = truth.y * lh - row;
        float tw = logf(truth.w * netw / biases[2 * n]);
        float th = logf(truth.h * neth / biases[2 * n + 1]);
        // The inverse of get_vumo_box's square law: tw = sqrt(104 / (4 * 52)) ≈ 0.71, and 0.71² *
        // 4 * 52 / 416 ≈ 0.25 gives the width back.
        if (new_coords) {
            tw = sqrtf(truth.w * netw / (4 * biases[2 * n]));
            th = sqrtf(truth.h * neth / (4 * biases[2 * n + 1]));
        }
        const float targets[4] = {tx, ty, tw, th};
        for (int k = 0; k < 4; ++k)
            delta[index + k * stride] += scale * (targets[k] - x[index + k * stride]) * iou_normalizer;
        // In the MSE branch the overlaps serve only the statistics; the delta comes from the
        // targets.
        return all;
    }

    // Other losses take the gradient of the chosen IoU kind with respect to x, y, w and h of the
    // predicted box.
    all.dx_iou = box_iou_gradient(pred, truth, iou_loss);
    float d[4] = {all.dx_iou.dx, all.dx_iou.dy, all.dx_iou.dw, all.dx_iou.dh};
    // Without new_coords, w and h grow as exp of the raw value, so their gradients are scaled by
    // that exp factor; with new_coords they are passed on unchanged.
    if (!new_coords) {
        d[2] *= expf(x[index + 2 * stride]);
        d[3] *= expf(x[index + 3 * stride]);
    }
    for (int k = 0; k < 4; ++k) {
        d[k] *= iou_normalizer;
        // Non-finite values are dropped before the clamp; a max_delta of FLT_MAX means no clamp,
        // otherwise with max_delta 5 a gradient of 7.3 becomes 5.
        if (!std::isfinite(d[k])) d[k] = 0;
        if (max_delta != FLT_MAX) d[k] = std::clamp(d[k], -max_delta, max_delta);
        delta[index + k * stride] += d[k];
    }
    return all;
}

namespace {

// One truth record of an image as the head may use it. Batches come from label files, so every
// value is checked before it indexes anything or feeds a logarithm.
struct checked_truth {
    box b;
    int raw_class;    // as written (saturated), for the warning
    int class_id;     // after the head's map; -1 when outside the head's classes
    int track_id;     // -1 when not representable
    bool trainable;   // finite centre and a positive finite size
};

// Converts a label float to int without undefined overflow: NaN gives fallback, values at or above
// 2^31 (also +infinity) give INT_MAX, at or below INT_MIN give INT_MIN, others truncate toward
// zero, so 7.9 gives 7.
int saturated_int(float v, int fallback)
{
    if (std::isnan(v)) return fallback;
    if (v >= (float)INT_MAX) return INT_MAX;
    if (v <= (float)INT_MIN) return INT_MIN;
    return (int)v;
}

// Reads one label row: the box from the first four floats, the class at f[4], the track id at
// f[5].
checked_truth check_truth(const layer &l, const float *f)
{
    checked_truth t;
    t.b = box_from_floats(f, 1);
    t.raw_class = saturated_int(f[4], -1);
    t.class_id = -1;
    // The map is indexed only with an id inside [0, classes), and its result must fall in the same
    // range: with 80 classes a label 85, or one mapped to 90, ends at -1.
    if (t.raw_class >= 0 && t.raw_class < l.classes) {
        const int id = l.map ? l.map[t.raw_class] : t.raw_class;
        if (id >= 0 && id < l.classes) t.class_id = id;
    }
    // NaN and infinities give -1 here, so saturated_int only sees finite values.
    t.track_id = std::isfinite(f[5]) ? saturated_int(f[5], -1) : -1;
    t.trainable = std::isfinite(t.b.x) && std::isfinite(t.b.y) && std::isfinite(t.b.w) && std::isfinite(t.b.h) &&
                  t.b.w > 0 && t.b.h > 0;
    return t;
}

// Number of truth records of image b before the first one whose x is 0.
int truth_count(const layer &l, const network_state &state, int b)
{
    // Without truth no records are read.
    if (!state.truth) return 0;
    const float *truth = state.truth + (size_t)b * l.truths;
    int t = 0;
    while (t < l.max_boxes && truth[t * l.truth_size] != 0) ++t;
    return t;
}

const float *truth_row(const layer &l, const network_state &state, int b, int t)
{
    // Offsets are built in size_t so large batches with many boxes do not overflow int.
    return state.truth + (size_t)b * l.truths + (size_t)t * l.truth_size;
}

// The grid cell of a coordinate, kept inside the grid for centres on or beyond the border.
int grid_cell(float v, int size)
{
    const float c = v * size;
    // !(c > 0) also catches NaN and negatives: -0.1 maps to column 0; 0.53 on 13 cells gives 6.89
    // and column 6; 1.0 gives 13, clamped to 12.
    if (!(c > 0)) return 0;
    if (c >= size) return size - 1;
    return (int)c;
}

// Prints the box and appends the same line to bad_label.list through the shell; only %f numbers go
// into the command, and its exit status is discarded.
void report_wrong_label(box t)
{
    printf(" Wrong label: truth.x = %f, truth.y = %f, truth.w = %f, truth.h = %f \n", t.x, t.y, t.w, t.h);
    char command[1024];
    snprintf(command, sizeof(command),
             "echo \"Wrong label: truth.x = %f, truth.y = %f, truth.w = %f, truth.h = %f\" >> bad_label.list", t.x,
             t.y, t.w, t.h);
    const int status = system(command);
    (void)status;
}

// Box, objectness and class deltas of one truth at one slot of its cell, and the worker's sums.
void train_truth_at_slot(vumo_train_args &args, const checked_truth &truth, int anchor, int slot, int col, int row)
{
    const layer &l = args.l;
    const network &net = args.state.net;
    const int stride = l.w * l.h;
    const int location = slot * stride + row * l.w + col;
    const int box_index = head_entry_index(l, args.b, location, 0);
    const int obj_index = head_entry_index(l, args.b, location, 4);
    const int class_index = head_entry_index(l, args.b, location, 5);
    const float multiplier = class_multiplier(l, truth.class_id);

    // Box loss scale 2 - w * h favours small truths: 0.1 by 0.2 gives 1.98, a full-image box 1.
    const box_ious ious = vumo_delta_box(truth.b, l.output, l.biases, anchor, box_index, col, row, l.w, l.h, net.w,
                                         net.h, l.delta, 2 - truth.b.w * truth.b.h, stride,
                                         l.iou_normalizer * multiplier, l.iou_loss, l.max_delta, net.rewritten_bbox,
                                         l.new_coords);
    count_one(net.total_bbox);
    args.tot_iou += ious.iou;
    args.tot_iou_loss += 1 - ious.iou;
    args.tot_giou_loss += 1 - ious.giou;

    // With objectness_smooth a delta already set by train_predictions for this prediction is kept;
    // otherwise the target becomes 1, overriding any background delta written earlier.
    if (!l.objectness_smooth || l.delta[obj_index] == 0)
        l.delta[obj_index] = multiplier * l.obj_normalizer * (1 - l.output[obj_index]);
    vumo_delta_class(l.output, l.delta, class_index, truth.class_id, l.classes, stride, l.focal_loss,
                     l.label_smooth_eps, l.classes_multipliers, l.cls_normalizer);
    // count feeds the IoU averages and the cost; class_count stays in the worker's args.
    ++args.count;
    ++args.class_count;
}

// Objectness of every prediction against the truths of its image: background, ignored, or (above
// truth_thresh) trained as positive.
void train_predictions(vumo_train_args &args, int truths)
{
    const layer &l = args.l;
    const network &net = args.state.net;
    const int stride = l.w * l.h;
    for (int row = 0; row < l.h; ++row)
        for (int col = 0; col < l.w; ++col)
            for (int s = 0; s < l.n; ++s) {
                const int location = s * stride + row * l.w + col;
                const int box_index = head_entry_index(l, args.b, location, 0);
                const int obj_index = head_entry_index(l, args.b, location, 4);
                const int class_index = head_entry_index(l, args.b, location, 5);
                const box pred = get_vumo_box(l.output, l.biases, l.mask[s], box_index, col, row, l.w, l.h, net.w,
                                              net.h, stride, l.new_coords);
                // Zeroed before any use, so a diverged objectness cannot spread into the deltas.
                if (!std::isfinite(l.output[obj_index])) l.output[obj_index] = 0;

                // A prediction counts as class-matching when any class score exceeds 0.25; only
                // such predictions can reach the ignore rule through best_match_iou.
                bool class_match = false;
                for (int k = 0; k < l.classes && !class_match; ++k)
                    class_match = l.output[class_index + stride * k] > 0.25f;

                float best_match_iou = 0;
                float best_iou = 0;
                int best_t = -1;
                checked_truth best = {};
                // Each truth row is checked again per prediction; truths with an unknown class are
                // reported and skipped, untrainable ones skipped silently.
                for (int t = 0; t < truths; ++t) {
                    const checked_truth truth = check_truth(l, truth_row(l, args.state, args.b, t));
                    if (truth.class_id < 0) {
                        printf("\n Warning: in txt-labels class_id=%d >= classes=%d in cfg-file. In txt-labels "
                               "class_id should be [from 0 to %d] \n",
                               truth.raw_class, l.classes, l.classes - 1);
                        printf("\n truth.x = %f, truth.y = %f, truth.w = %f, truth.h = %f, class_id = %d \n",
                               truth.b.x, truth.b.y, truth.b.w, truth.b.h, truth.raw_class);
                        continue;
                    }
                    if (!truth.trainable) continue;
                    const float iou = box_iou(pred, truth.b);
                    if (class_match && iou > best_match_iou) best_match_iou = iou;
                    // The first trainable truth is taken even at IoU 0, so best_t is set whenever
                    // the image has one.
                    if (best_t < 0 || iou > best_iou) {
                        best_iou = iou;
                        best_t = t;
                        best = truth;
                    }
                }

                const float objectness = l.output[obj_index];
                l.delta[obj_index] = l.obj_normalizer * (0 - objectness);
                if (best_match_iou > l.ignore_thresh) {
                    // With smoothing the larger of the background delta and a pull towards the
                    // matched IoU wins: obj_normalizer 1, objectness 0.6 and IoU 0.7 give 0.1 over
                    // -0.6; without smoothing the prediction is ignored (delta 0).
                    if (l.objectness_smooth) {
                        const float d = l.obj_normalizer * (best_match_iou - objectness);
                        if (d > l.delta[obj_index]) l.delta[obj_index] = d;
                    } else {
                        l.delta[obj_index] = 0;
                    }
                } else if (net.adversarial) {
                    float scale = pred.w * pred.h;
                    if (scale > 0) scale = sqrtf(scale);
                    l.delta[obj_index] = scale * l.obj_normalizer * (0 - objectness);
                    bool found = false;
                    for (int k = 0; k < l.classes; ++k) {
                        const int i = class_index + stride * k;
                        if (l.output[i] * objectness > 0.25f) {
                            l.delta[i] = scale * (0 - l.output[i]);
                            found = true;
                        }
                    }
                    if (found) {
                        for (int k = 0; k < l.classes; ++k) {
                            const int i = class_index + stride * k;
                            if (l.output[i] * objectness < 0.25f) l.delta[i] = scale * (1 - l.output[i]);
                        }
                        for (int k = 0; k < 4; ++k)
                            l.delta[box_index + k * stride] += scale * (0 - l.output[box_index + k * stride]);
                    }
                }

                // Positive training above truth_thresh; with smoothing the objectness target is
                // IoU squared, 0.9 giving 0.81.
                if (best_t >= 0 && best_iou > l.truth_thresh) {
                    const float iou_multiplier = best_iou * best_iou;
                    l.delta[obj_index] = l.objectness_smooth ? l.obj_normalizer * (iou_multiplier - objectness)
                                                             : l.obj_normalizer * (1 - objectness);
                    const int class_id = best.class_id;
                    const float multiplier = class_multiplier(l, class_id);
                    vumo_delta_class(l.output, l.delta, class_index, class_id, l.classes, stride, l.focal_loss,
                                     l.label_smooth_eps, l.classes_multipliers, l.cls_normalizer);
                    // With smoothing the truth class's delta from vumo_delta_class is replaced by
                    // the same IoU-squared target, weighted by the class multiplier.
                    if (l.objectness_smooth) {
                        const int i = class_index + stride * class_id;
                        l.delta[i] = multiplier * (iou_multiplier - l.output[i]);
                    }
                    // Its overlaps are not added to the worker's IoU sums; only the bbox counter
                    // moves.
                    vumo_delta_box(best.b, l.output, l.biases, l.mask[s], box_index, col, row, l.w, l.h, net.w,
                                   net.h, l.delta, 2 - best.b.w * best.b.h, stride, l.iou_normalizer * multiplier,
                                   l.iou_loss, l.max_delta, net.rewritten_bbox, l.new_coords);
                    count_one(net.total_bbox);
                }
            }
}

// Position of anchor in this head's mask, or -1 when another head owns it: mask 3, 4, 5 gives slot
// 1 for anchor 4 and -1 for anchor 0.
int first_slot_of_anchor(const layer &l, int anchor)
{
    for (int s = 0; s < l.n; ++s)
        if (l.mask[s] == anchor) return s;
    return -1;
}

// Anchor size as a fraction of the network input, at the origin so that IoU against a truth shape
// compares only width and height: 52 pixels on a 416 input give 0.125.
box anchor_shape(const layer &l, const network &net, int a)
{
    return box{0, 0, l.biases[2 * a] / net.w, l.biases[2 * a + 1] / net.h};
}

// Every truth at its cell: the best-fitting anchor, and with iou_thresh < 1 every other anchor of
// this head that fits well enough.
void train_truths(vumo_train_args &args, int truths)
{
    const layer &l = args.l;
    const network &net = args.state.net;
    for (int t = 0; t < truths; ++t) {
        const checked_truth truth = check_truth(l, truth_row(l, args.state, args.b, t));
        const box &tb = truth.b;
        // Out-of-range or unusable boxes are reported, but a box that is merely outside [0, 1]
        // still trains when its size is usable, its cell clamped by grid_cell.
        if (tb.x < 0 || tb.y < 0 || tb.x > 1 || tb.y > 1 || tb.w < 0 || tb.h < 0 || !truth.trainable)
            report_wrong_label(tb);
        if (truth.class_id < 0 || !truth.trainable) continue;

        const int col = grid_cell(tb.x, l.w);
        const int row = grid_cell(tb.y, l.h);
        const box shape = {0, 0, tb.w, tb.h};
        float best_iou = 0;
        int best_anchor = 0;
        // The best anchor is sought among all total anchors, not just this head's; a truth whose
        // best anchor belongs to another head trains here only if iou_thresh admits one of this
        // head's anchors.
        for (int a = 0; a < l.total; ++a) {
            const float iou = box_iou(anchor_shape(l, net, a), shape);
            if (iou > best_iou) {
                best_iou = iou;
                best_anchor = a;
            }
        }

        const int mask_n = first_slot_of_anchor(l, best_anchor);
        if (mask_n >= 0) {
            // Same image, anchor, row, column order as the cell arrays; a later truth at the same
            // cell and slot overwrites the ids.
            const int cell = args.b * l.n * l.w * l.h + mask_n * l.w * l.h + row * l.w + col;
            l.cell_track_ids[cell] = truth.track_id;
            l.cell_class_ids[cell] = truth.class_id;
            train_truth_at_slot(args, truth, best_anchor, mask_n, col, row);
        }

        // Every other anchor of this head whose overlap of kind iou_thresh_kind exceeds iou_thresh
        // is trained too: with iou_thresh 0.2 an anchor of shape IoU 0.3 joins.
        if (l.iou_thresh < 1) {
            for (int a = 0; a < l.total; ++a) {
                const int slot = first_slot_of_anchor(l, a);
                if (slot < 0 || a == best_anchor) continue;
                const float iou = box_iou_kind(anchor_shape(l, net, a), shape, l.iou_thresh_kind);
                if (iou > l.iou_thresh) train_truth_at_slot(args, truth, a, slot, col, row);
            }
        }
    }
}

} // namespace

// Per-image worker started by vumo_training_loss: the indices it writes are built with args.b, so
// workers touch separate parts of delta and the cell arrays, and their sums go to their own args.
// train_predictions runs first so that train_truths' positive deltas overwrite the background
// ones.
void *vumo_process_image(void *ptr)
{
    vumo_train_args &args = *(vumo_train_args *)ptr;
    const layer &l = args.l;
    const int truths = truth_count(l, args.state, args.b);
    train_predictions(args, truths);
    train_truths(args, truths);

    // When several anchors can be trained per truth, each prediction with a nonzero objectness
    // delta has its class and box entries handed to average_box_deltas.
    if (l.iou_thresh < 1) {
        const int stride = l.w * l.h;
        for (int row = 0; row < l.h; ++row)
            for (int col = 0; col < l.w; ++col)
                for (int s = 0; s < l.n; ++s) {
                    const int location = s * stride + row * l.w + col;
                    const int obj_index = head_entry_index(l, args.b, location, 4);
                    if (l.delta[obj_index] == 0) continue;
                    average_box_deltas(head_entry_index(l, args.b, location, 5), head_entry_index(l, args.b, location, 0),
                                       stride, l.classes, 4, l.delta);
                }
    }
    return nullptr;
}

// Discards deltas that look like wrong labels late in training, and small ones past the
// equidistant point. The running statistics live in the network and carry over between heads.
static void reject_bad_deltas(const layer &l, const network &net)
{
    const int it = *net.cur_iteration;
    // The sigma and percentage modes start after three quarters of max_batches: 7500 of 10000.
    const int start = net.max_batches * 3 / 4;
    const bool by_sigmas = net.num_sigmas_reject_badlabels != 0 && start < it;
    const bool by_percentage = net.badlabels_rejection_percentage != 0 && start < it;
    const bool by_equidistant = net.equidistant_point != 0 && net.equidistant_point < it;
    if (!by_sigmas && !by_percentage && !by_equidistant) return;

    const size_t total = (size_t)l.batch * l.outputs;
    float *delta = l.delta;
    // How far training has moved from equidistant_point to max_batches: point 6000, max 10000 and
    // iteration 8000 give 0.5, so ep_threshold is 0.7 times the rolling average before this pass
    // updates it.
    const float progress = (float)(it - net.equidistant_point) / (float)(net.max_batches - net.equidistant_point);
    float ep_threshold = progress * *net.delta_rolling_avg * 1.4f;

    size_t counter = 0;
    double sum = 0;
    float cur_max = 0;
    // Statistics count only nonzero deltas, the entries this pass trained.
    for (size_t i = 0; i < total; ++i)
        if (delta[i] != 0) {
            ++counter;
            sum += fabsf(delta[i]);
            cur_max = std::max(cur_max, fabsf(delta[i]));
        }
    // Without any delta there is nothing to measure or reject; averaging over none would poison
    // the running statistics with NaN.
    if (counter == 0) return;
    const float cur_avg = (float)(sum / counter);
    // The rolling maximum starts at the first measured maximum; then both statistics move 1%
    // towards each pass's value.
    if (*net.delta_rolling_max == 0) *net.delta_rolling_max = cur_max;
    *net.delta_rolling_max = *net.delta_rolling_max * 0.99f + cur_max * 0.01f;
    *net.delta_rolling_avg = cur_avg * 0.01f + *net.delta_rolling_avg * 0.99f;

    if (by_sigmas) {
        const float std_old = *net.delta_rolling_std;
        // A schedule of under two iterations has no late phase to ramp through.
        const float p = start > 0 ? (float)(it - start) / start : 1.f;
        double squares = 0;
        for (size_t i = 0; i < total; ++i)
            if (delta[i] != 0) {
                const double d = delta[i] - *net.delta_rolling_avg;
                squares += d * d;
            }
        const float cur_std = (float)sqrt(squares / counter);
        *net.delta_rolling_std = cur_std * 0.01f + std_old * 0.99f;
        // Built from the previous standard deviation; the threshold falls from the rolling max
        // towards final_threshold as p grows: rolling max 10, final 4 and p 0.2 give 10 - 6 * 0.2
        // = 8.8, never below final_threshold.
        const float final_threshold = *net.delta_rolling_avg + std_old * net.num_sigmas_reject_badlabels;
        const float threshold = std::max(
            final_threshold, *net.delta_rolling_max - fabsf(*net.delta_rolling_max - final_threshold) * p);
        for (size_t i = 0; i < total; ++i)
            if (fabsf(delta[i]) > threshold) delta[i] = 0;
        info_print(stdout, " rolling_std = %f, rolling_max = %f, rolling_avg = %f \n", std_old, *net.delta_rolling_max,
                   *net.delta_rolling_avg);
        info_print(stdout, " badlabels loss_threshold = %f, start_it = %d, progress = %f \n", threshold, start,
                   p * 100);
        // Replaces the equidistant threshold with the smaller of final_threshold and the rolling
        // average, times progress.
        ep_threshold = std::min(final_threshold, *net.delta_rolling_avg) * progress;
    }

    if (by_percentage) {
        // The threshold persists in the network across passes and starts at the rolling max.
        float &threshold = *net.badlabels_reject_threshold;
        if (threshold == 0) threshold = *net.delta_rolling_max;
        info_print(stdout, " badlabels_reject_threshold = %f \n", threshold);
        size_t all = 0;
        size_t rejected = 0;
        for (size_t i = 0; i < total; ++i)
            if (delta[i] != 0) {
                ++all;
                if (fabsf(delta[i]) > threshold) {
                    delta[i] = 0;
                    ++rejected;
                }
            }
        // Rejected share scaled by classes + 5: 2 rejections among 1000 nonzero deltas with 80
        // classes give 2 * 85 / 1000 * 100 = 17.
        const float cur_percent = all ? (float)rejected * (l.classes + 5) / all * 100 : 0;
        // A share above the target raises the threshold by 0.01 so fewer deltas are rejected;
        // otherwise it drops by 0.01 while above 0.01.
        if (cur_percent > net.badlabels_rejection_percentage) {
            threshold += 0.01f;
            info_print(stdout, " increase!!! \n");
        } else if (threshold > 0.01f) {
            threshold -= 0.01f;
            info_print(stdout, " decrease!!! \n");
        }
        info_print(stdout,
                   " badlabels_reject_threshold = %f, cur_percent = %f, badlabels_rejection_percentage = %f, "
                   "delta_rolling_max = %f \n",
                   threshold, cur_percent, net.badlabels_rejection_percentage, *net.delta_rolling_max);
    }

    if (by_equidistant) {
        info_print(stdout, " equidistant_point loss_threshold = %f, start_it = %d, progress = %3.1f %% \n",
                   ep_threshold, net.equidistant_point, progress * 100);
        // Small deltas under ep_threshold are zeroed, leaving the larger ones.
        for (size_t i = 0; i < total; ++i)
            if (fabsf(delta[i]) < ep_threshold) delta[i] = 0;
    }
}

static float squared(float v) { return v * v; }

// The cost of the pass and its summary line.
static void report_vumo_loss(const layer &l, const network_state &state, float tot_iou, float tot_iou_loss,
                             float tot_giou_loss, int count)
{
    const int total = l.batch * l.outputs;
    const char *word = l.iou_loss == MSE ? "mse" : l.iou_loss == GIOU ? "giou" : "iou";
    // loss is the square of array_magnitude over the whole delta of all images.
    const float loss = squared(array_magnitude(l.delta, total));
    // Without show_details the cost is that loss and only the total is printed, per image.
    if (!l.show_details) {
        *l.cost = loss;
        info_print(stderr,
                   "v3 (%s loss, Normalizer: (iou: %.2f, obj: %.2f, cls: %.2f) Region %d Avg (IOU: %f), count: %d, "
                   "total_loss = %f \n",
                   word, l.iou_normalizer, l.obj_normalizer, l.cls_normalizer, state.index, tot_iou / count, count,
                   loss / l.batch);
        return;
    }
    // The squares of every entry but the four box planes, summed in array order.
    const int area = l.w * l.h;
    const int planes = l.classes + 5;
    float sum = 0;
    for (int i = 0; i < total; ++i) {
        // Plane of entry i within its anchor: with a 13 x 13 grid (area 169) and 85 planes, entry
        // 845 of an image gives 845 / 169 = 5, the first class plane, counted; entry 200 gives
        // plane 1 (y), skipped.
        const int plane = (i % l.outputs) / area % planes;
        if (plane >= 4) sum += l.delta[i] * l.delta[i];
    }
    // squared(sqrtf(sum)) is sum again, scaled by obj_normalizer.
    const float class_loss = l.obj_normalizer * squared(sqrtf(sum));
    if (l.iou_loss == MSE)
        *l.cost = loss;
    else
        *l.cost = l.iou_normalizer * (l.iou_loss == GIOU ? tot_giou_loss : tot_iou_loss) / count + class_loss;
    info_print(stderr,
               "v3 (%s loss, Normalizer: (iou: %.2f, obj: %.2f, cls: %.2f) Region %d Avg (IOU: %f), count: %d, "
               "class_loss = %f, iou_loss = %f, total_loss = %f \n",
               word, l.iou_normalizer, l.obj_normalizer, l.cls_normalizer, state.index, tot_iou / count, count,
               class_loss / l.batch, (loss - class_loss) / l.batch, loss / l.batch);
}

// Resets cell ids and cost, runs one worker thread per image on its own args (each holds a copy of
// the layer struct, whose arrays are shared), joins all before summing, then rejects bad deltas
// and reports.
void vumo_training_loss(layer l, network_state state)
{
    const size_t cells = (size_t)l.batch * l.w * l.h * l.n;
    std::fill(l.cell_track_ids, l.cell_track_ids + cells, -1);
    std::fill(l.cell_class_ids, l.cell_class_ids + cells, -1);
    *l.cost = 0;

    vumo_train_args *args = (vumo_train_args *)xcalloc(l.batch, sizeof(vumo_train_args));
    pthread_t *threads = (pthread_t *)xcalloc(l.batch, sizeof(pthread_t));
    for (int b = 0; b < l.batch; ++b) {
        args[b].l = l;
        args[b].state = state;
        args[b].b = b;
        // A failed thread creation stops the program.
        if (pthread_create(&threads[b], nullptr, vumo_process_image, &args[b]))
            fatal_error("Thread creation failed", QUILLON_FILE, "forward_vumo_layer", __LINE__);
    }
    float tot_iou = 0;
    float tot_giou_loss = 0;
    float tot_iou_loss = 0;
    int count = 0;
    // Each worker's sums are read only after its join.
    for (int b = 0; b < l.batch; ++b) {
        pthread_join(threads[b], nullptr);
        tot_iou += args[b].tot_iou;
        tot_giou_loss += args[b].tot_giou_loss;
        tot_iou_loss += args[b].tot_iou_loss;
        count += args[b].count;
    }
    free(threads);
    free(args);

    // Rejection runs on the finished delta of all images, before the cost is computed from it.
    reject_bad_deltas(l, state.net);
    // A pass with no trained box would divide by zero in the averages; 1 keeps them at 0.
    if (count == 0) count = 1;
    report_vumo_loss(l, state, tot_iou, tot_iou_loss, tot_giou_loss, count);
}

// activated: the values were activated on the device, which also brought the embeddings over.
void forward_vumo_on_host(layer l, network_state state, bool activated)
{
    const size_t count = (size_t)l.batch * l.outputs;
    // The head works on a copy of its input; activation and the loss change only l.output and
    // l.delta.
    memcpy(l.output, state.input, count * sizeof(float));
    if (!activated) activate_vumo_output(l);
    // The host pass has no device copy to bring the embeddings over, so it takes them from the
    // embedding layer, which ran earlier in this pass.
    if (l.embedding_output && !activated) {
        const layer &le = state.net.layers[l.embedding_layer_id];
        memcpy(l.embedding_output, le.output, (size_t)le.batch * le.outputs * sizeof(float));
    }
    // Cleared here so that vumo_delta_box's += starts from zero and its rewritten count sees only
    // this pass's deltas.
    memset(l.delta, 0, count * sizeof(float));
    // Outside training the pass ends after activation with the delta left at zero.
    if (state.train) vumo_training_loss(l, state);
}

void forward_vumo_layer(layer l, network_state state) { forward_vumo_on_host(l, state, false); }

void backward_vumo_layer(layer l, network_state state) { backward_head_layer(l, state); }

// Resizes the shared head arrays through resize_head_layer, then the per-cell arrays for the new
// grid; the ids are refilled with -1 by the next training pass, and embedding_output becomes
// embedding_size values per image, anchor and cell.
void resize_vumo_layer(layer *l, int w, int h)
{
    resize_head_layer(l, w, h, 5);
    const size_t cells = (size_t)l->batch * l->n * h * w;
    if (l->embedding_output)
        l->embedding_output = (float *)xrealloc(l->embedding_output, cells * l->embedding_size * sizeof(float));
    l->cell_track_ids = (int *)xrealloc(l->cell_track_ids, cells * sizeof(int));
    l->cell_class_ids = (int *)xrealloc(l->cell_class_ids, cells * sizeof(int));
}

// Pointers are set to null after freeing, so a second call frees nothing twice, as free(nullptr)
// does nothing.
void free_vumo_arrays(layer *l)
{
    free_head_arrays(l);
    free(l->cell_track_ids);
    free(l->cell_class_ids);
    free(l->embedding_output);
    l->cell_track_ids = nullptr;
    l->cell_class_ids = nullptr;
    l->embedding_output = nullptr;
}

// Decodes one prediction into a box relative to the network input; n indexes biases (an anchor
// id), index is the x entry and stride the plane size.
box get_vumo_box(const float *x, const float *biases, int n, int index, int col, int row, int lw, int lh, int netw,
                 int neth, int stride, int new_coords)
{
    box b;
    // col 6 and offset 0.89 on a 13-wide grid give x = 0.53.
    b.x = (col + x[index + 0 * stride]) / lw;
    b.y = (row + x[index + 1 * stride]) / lh;
    // Square law: a raw 0.5 with a 52-pixel anchor on a 416 input gives 0.25 * 4 * 52 / 416 =
    // 0.125.
    if (new_coords) {
        b.w = x[index + 2 * stride] * x[index + 2 * stride] * 4 * biases[2 * n] / netw;
        b.h = x[index + 3 * stride] * x[index + 3 * stride] * 4 * biases[2 * n + 1] / neth;
    } else {
        // Exponential law, computed in double: a raw 0.693 gives about 2 * 52 / 416 = 0.25.
        b.w = (float)(exp((double)x[index + 2 * stride]) * biases[2 * n] / netw);
        b.h = (float)(exp((double)x[index + 3 * stride]) * biases[2 * n + 1] / neth);
    }
    return b;
}

// Counts predictions of image batch whose objectness exceeds thresh, with the same test as
// fill_vumo_detections, so it sizes the dets array that call fills.
int vumo_num_detections_batch(layer l, float thresh, int batch)
{
    int count = 0;
    for (int n = 0; n < l.n; ++n)
        for (int i = 0; i < l.w * l.h; ++i)
            if (l.output[head_entry_index(l, batch, n * l.w * l.h + i, 4)] > thresh) ++count;
    return count;
}

int vumo_num_detections(layer l, float thresh) { return vumo_num_detections_batch(l, thresh, 0); }

// Writes one detection per prediction of image batch above thresh, cell by cell and anchors within
// a cell, so dets needs vumo_num_detections_batch entries; correct_head_boxes then maps the boxes
// to the image size w x h, through the letterbox when letter is set.
int fill_vumo_detections(layer l, int w, int h, int netw, int neth, float thresh, int relative, detection *dets,
                         int letter, int batch, int class_capacity)
{
    const float *predictions = l.output;
    const int area = l.w * l.h;
    // At most class_capacity probabilities are written: 80 classes and capacity 20 fill the first
    // 20.
    const int classes = std::min(l.classes, class_capacity);
    int count = 0;
    for (int i = 0; i < area; ++i) {
        const int row = i / l.w;
        const int col = i % l.w;
        for (int n = 0; n < l.n; ++n) {
            const float objectness = predictions[head_entry_index(l, batch, n * area + i, 4)];
            if (!(objectness > thresh)) continue;
            detection &d = dets[count];
            const int box_index = head_entry_index(l, batch, n * area + i, 0);
            d.bbox = get_vumo_box(predictions, l.biases, l.mask[n], box_index, col, row, l.w, l.h, netw, neth, area,
                                  l.new_coords);
            d.objectness = objectness;
            d.classes = classes;
            // Embeddings are copied only when the layer has them and the detection has room, at
            // most the smaller of the two sizes.
            if (l.embedding_output && d.embeddings) {
                const int size = std::min(l.embedding_size, d.embedding_size);
                // Image batch's block holds n anchors of embedding_size planes each; value k of
                // anchor n at this cell lies in plane k of that anchor's block.
                const float *e = l.embedding_output + (size_t)batch * l.n * l.embedding_size * area;
                for (int k = 0; k < size; ++k)
                    d.embeddings[k] = e[n * (l.embedding_size * area) + k * area + row * l.w + col];
            }
            for (int j = 0; j < classes; ++j) {
                const int class_index = head_entry_index(l, batch, n * area + i, 5 + j);
                // Class probability is objectness times class score, zeroed at or below thresh:
                // objectness 0.8 and score 0.5 give 0.4.
                const float prob = objectness * predictions[class_index];
                d.prob[j] = prob > thresh ? prob : 0;
            }
            ++count;
        }
    }
    correct_head_boxes(dets, count, w, h, netw, neth, relative, letter);
    return count;
}

// Image 0 with every class of the layer.
int get_vumo_detections(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                        detection *dets, int letter)
{
    return fill_vumo_detections(l, w, h, netw, neth, thresh, relative, dets, letter, 0, l.classes);
}

// Same as get_vumo_detections for image batch.
int get_vumo_detections_batch(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                              detection *dets, int letter, int batch)
{
    return fill_vumo_detections(l, w, h, netw, neth, thresh, relative, dets, letter, batch, l.classes);
}

