// The parts every detection head shares: construction of the anchor-head arrays, the cfg keys
// several heads read, resize, letterbox correction of extracted boxes, and the class and
// box-delta steps of the training losses.
#include "layers/heads/head_common.h"

#include "base/option_list.h"
#include "base/utils.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The array is sized by the commas before the first '#' plus one, so "3,6,9" gives 3 values and a
// text without commas still gives one; parse_int then reads each value and strchr moves p past the
// next comma, stopping early when none is left.
int *parse_head_list(const char *text, int *count_out)
{
    if (!text) return nullptr;
    int commas = 0;
    for (const char *c = text; *c && *c != '#'; ++c)
        if (*c == ',') ++commas;
    const int count = commas + 1;
    int *values = (int *)xcalloc(count, sizeof(int));
    const char *p = text;
    for (int i = 0; i < count; ++i) {
        values[i] = parse_int(p);
        const char *next = strchr(p, ',');
        if (!next) break;
        p = next + 1;
    }
    *count_out = count;
    return values;
}

layer make_head_layer(LAYER_TYPE type, int batch, int w, int h, int n, int total, int *mask, int classes,
                      int max_boxes, int entries)
{
    // The mask is the layer's from here on, also when the checks refuse it.
    layer l = {};
    // l.mask is set before any check, so the layer holds the mask whichever way construction ends.
    layer_under_construction guard(l);
    l.type = type;
    l.mask = mask;
    checked_value("classes", classes, 0, max_layer_values);
    checked_value("num", total, 0, max_layer_values);
    checked_value("max", max_boxes, 0, max_layer_values);
    // The entries term is widened to 64 bits, so classes + entries is formed without int overflow
    // before the whole product is checked.
    checked_product("the outputs", {batch, h, w, n, classes + (int64_t)entries});
    checked_product("the truths", {max_boxes, 4 + 2});
    l.n = n;
    l.total = total;
    l.batch = batch;
    l.w = w;
    l.h = h;
    // Each of the n slots per cell carries classes + entries values; with n = 3, classes = 80 and
    // entries = 9 that is 3 · 89 = 267 channels, and outputs is h · w · 267.
    l.c = n * (classes + entries);
    l.out_w = w;
    l.out_h = h;
    l.out_c = l.c;
    l.classes = classes;
    l.cost = (float *)xcalloc(1, sizeof(float));
    // Biases hold two values for every one of the total anchors, not only the n this head uses, so
    // a mask index up to total - 1 has an anchor to read; bias_updates covers only the n slots.
    l.biases = (float *)xcalloc((size_t)total * 2, sizeof(float));
    for (int i = 0; i < total * 2; ++i) l.biases[i] = .5f;
    if (!mask) {
        l.mask = (int *)xcalloc(n, sizeof(int));
        for (int i = 0; i < n; ++i) l.mask[i] = i;
    }
    l.bias_updates = (float *)xcalloc((size_t)n * 2, sizeof(float));
    l.outputs = h * w * n * (classes + entries);
    l.inputs = l.outputs;
    l.max_boxes = max_boxes;
    // A truth record is six floats: four box values and two more.
    l.truth_size = 4 + 2;
    l.truths = l.max_boxes * l.truth_size;
    l.delta = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));
    l.output = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));
    // Seeds the C generator with the current time, so later rand() calls differ from run to run.
    srand((unsigned)time(nullptr));
    return l;
}

// Any word not listed, misspellings included, silently gives IOU, and IOU is also the fallback for
// "iou" itself.
IOU_LOSS iou_loss_from_string(const char *s)
{
    if (!strcmp(s, "mse")) return MSE;
    if (!strcmp(s, "giou")) return GIOU;
    if (!strcmp(s, "diou")) return DIOU;
    if (!strcmp(s, "ciou")) return CIOU;
    return IOU;
}

IOU_LOSS iou_thresh_kind_from_string(const char *s)
{
    if (!strcmp(s, "iou")) return IOU;
    if (!strcmp(s, "giou")) return GIOU;
    if (!strcmp(s, "diou")) return DIOU;
    if (!strcmp(s, "ciou")) return CIOU;
    fprintf(stderr, " Wrong iou_thresh_kind = %s \n", s);
    return IOU;
}

// max_delta is read first because read_class_multipliers caps each multiplier at it. The returned
// text belongs to the option list.
const char *read_head_loss_options(list *options, layer &l)
{
    l.max_delta = option_find_float_quiet(options, "max_delta", FLT_MAX);
    read_class_multipliers(options, l);
    l.label_smooth_eps = option_find_float_quiet(options, "label_smooth_eps", 0.0f);
    l.scale_x_y = option_find_float_quiet(options, "scale_x_y", 1);
    l.objectness_smooth = option_find_int_quiet(options, "objectness_smooth", 0);
    l.iou_normalizer = option_find_float_quiet(options, "iou_normalizer", 0.75);
    l.obj_normalizer = option_find_float_quiet(options, "obj_normalizer", 1);
    l.cls_normalizer = option_find_float_quiet(options, "cls_normalizer", 1);
    l.delta_normalizer = option_find_float_quiet(options, "delta_normalizer", 1);
    const char *iou_loss = option_find_str_quiet(options, "iou_loss", "mse");
    l.iou_loss = iou_loss_from_string(iou_loss);
    return iou_loss;
}

void read_nms_options(list *options, layer &l, bool corners_known)
{
    l.beta_nms = option_find_float_quiet(options, "beta_nms", 0.6);
    const char *nms_kind = option_find_str_quiet(options, "nms_kind", "default");
    // "cornersnms" is accepted only when corners_known is set; otherwise it, like any unknown
    // word, falls to DEFAULT_NMS.
    if (!strcmp(nms_kind, "greedynms")) l.nms_kind = GREEDY_NMS;
    else if (!strcmp(nms_kind, "diounms")) l.nms_kind = DIOU_NMS;
    else if (corners_known && !strcmp(nms_kind, "cornersnms")) l.nms_kind = CORNERS_NMS;
    else l.nms_kind = DEFAULT_NMS;
    // The message is printed for every word other than "default", including unknown words that
    // were mapped to DEFAULT_NMS.
    if (strcmp(nms_kind, "default") != 0)
        info_print(stdout, "nms_kind: %s (%d), beta = %f \n", nms_kind, (int)l.nms_kind, l.beta_nms);
}

void read_class_multipliers(list *options, layer &l)
{
    const char *text = option_find_str(options, "counters_per_class", nullptr);
    if (!text) return;
    int count = 0;
    int *counts = parse_head_list(text, &count);
    // The list must name exactly one count per class.
    if (count != l.classes) {
        fatal_message(stdout, 0, " number of values in counters_per_class = %d doesn't match with classes = %d \n", count, l.classes);
    }
    int max_count = 0;
    for (int i = 0; i < count; ++i) {
        // Counts below 1 are raised to 1 so the division below never uses zero or a negative
        // count.
        if (counts[i] < 1) counts[i] = 1;
        max_count = std::max(max_count, counts[i]);
    }
    l.classes_multipliers = (float *)xcalloc(count, sizeof(float));
    // Rarer classes weigh more: counts 100, 25 and 0 become 100, 25 and 1, giving multipliers 1, 4
    // and 100, each then capped at max_delta (FLT_MAX unless set).
    for (int i = 0; i < count; ++i) l.classes_multipliers[i] = std::min((float)max_count / counts[i], l.max_delta);
    free(counts);
    info_print(stdout, " classes_multipliers: ");
    for (int i = 0; i < count; ++i) info_print(stdout, "%.1f, ", l.classes_multipliers[i]);
    info_print(stdout, "\n");
}

void read_anchors(const char *text, layer &l)
{
    if (!text) return;
    int count = 0;
    // parse_head_list is used only to count the values up to any '#'; its array is dropped and the
    // values are read again with atof.
    free(parse_head_list(text, &count));
    // Extra values past 2 · total are ignored; anchors the text does not reach keep their .5.
    const int wanted = std::min(count, 2 * l.total);
    const char *p = text;
    for (int i = 0; i < wanted; ++i) {
        l.biases[i] = (float)atof(p);
        const char *next = strchr(p, ',');
        if (!next) break;
        p = next + 1;
    }
}

int *read_head_mask(list *options, int total, int *n, const char *section)
{
    // Without a "mask" key this gives null and leaves *n unchanged, so make_head_layer later
    // builds the identity mask of n slots.
    int *mask = parse_head_list(option_find_str(options, "mask", nullptr), n);
    release_on_fatal guard(free, mask);
    // A slot's anchor indexes the anchor list: an index outside it would decode from foreign memory.
    for (int i = 0; mask && i < *n; ++i)
        if (mask[i] < 0 || mask[i] >= total) {
            fatal_message(stdout, EXIT_FAILURE, " Error: mask = %d in [%s]-layer is outside the num = %d anchors \n", mask[i], section, total);
        }
    return mask;
}

void check_head_inputs(const layer &l, int inputs, const char *section, const char *sizes)
{
    // A mismatch means the preceding layer's filter count does not equal n · (classes + entries)
    // per cell.
    if (l.outputs == inputs) return;
    printf("Error: l.outputs == params.inputs \n");
    fatal_message(stdout, EXIT_FAILURE, "filters= in the [convolutional]-layer doesn't correspond to %s in [%s]-layer \n", sizes, section);
}

void resize_head_layer(layer *l, int w, int h, int entries)
{
    l->w = w;
    l->h = h;
    l->out_w = w;
    l->out_h = h;
    l->outputs = h * w * l->n * (l->classes + entries);
    l->inputs = l->outputs;
    const size_t count = (size_t)l->batch * l->outputs * sizeof(float);
    // A pinned array keeps its buffer and is not resized here.
    if (!l->output_pinned) l->output = (float *)xrealloc(l->output, count);
    if (!l->delta_pinned) l->delta = (float *)xrealloc(l->delta, count);
}

void correct_head_boxes(detection *dets, int n, int w, int h, int netw, int neth, int relative, int letter)
{
    int new_w = netw;
    int new_h = neth;
    // An image without extent has no letterbox to undo.
    if (letter && w > 0 && h > 0) {
        // The image was fitted by the tighter ratio: with netw = neth = 416 and a 640 × 480 image,
        // 0.65 < 0.867, so new_w = 416 and new_h = 480 · 416 / 640 = 312.
        if ((float)netw / w < (float)neth / h) {
            new_w = netw;
            new_h = (h * netw) / w;
        } else {
            new_h = neth;
            new_w = (w * neth) / h;
        }
        // A very thin picture rounds to no rows or columns; keep one so the mapping stays finite.
        new_w = std::max(new_w, 1);
        new_h = std::max(new_h, 1);
    }
    for (int i = 0; i < n; ++i) {
        box b = dets[i].bbox;
        // This removes the padding and stretches back: with new_h = 312 the top band is (416 -
        // 312) / 2 / 416 = 0.125, so y = 0.5 maps to (0.5 - 0.125) / 0.75 = 0.5, and h grows by
        // 416 / 312.
        b.x = (b.x - (netw - new_w) / 2. / netw) / ((float)new_w / netw);
        b.y = (b.y - (neth - new_h) / 2. / neth) / ((float)new_h / neth);
        b.w *= (float)netw / new_w;
        b.h *= (float)neth / new_h;
        // relative keeps coordinates in 0..1 of the image; otherwise they become pixels of the w ×
        // h image.
        if (!relative) {
            b.x *= w;
            b.w *= w;
            b.y *= h;
            b.h *= h;
        }
        dets[i].bbox = b;
    }
}

void backward_head_layer(layer l, network_state state)
{
    // No delta buffer upstream means there is nowhere to pass the gradient.
    if (!state.delta) return;
    const size_t count = (size_t)l.batch * l.inputs;
    // Adds instead of storing, so deltas already in state.delta are kept.
    for (size_t i = 0; i < count; ++i) state.delta[i] += l.delta[i];
}

void free_head_arrays(layer *l)
{
    free(l->mask);
    free(l->map);
    free(l->classes_multipliers);
    // The pointers are cleared so a second call frees nothing twice, since free(nullptr) does
    // nothing.
    l->mask = nullptr;
    l->map = nullptr;
    l->classes_multipliers = nullptr;
}

void head_delta_class(const float *output, float *delta, int index, int class_id, int classes, int stride,
                      const class_delta_rule &rule, float *avg_cat)
{
    // With label smoothing eps = 0.1 the truth class aims at 0.95 and every other class at 0.05.
    const auto target = [&](int k) {
        const float y = k == class_id ? 1.f : 0.f;
        return rule.label_smooth_eps ? y * (1 - rule.label_smooth_eps) + 0.5f * rule.label_smooth_eps : y;
    };
    const auto store = [&](int i, float d) {
        if (!rule.skip_non_finite || std::isfinite(d)) delta[i] = d;
    };
    const int own = index + stride * class_id;
    // A nonzero delta on the truth class marks a slot already trained for that class, so only that
    // class is refreshed and the others keep their earlier deltas.
    if (delta[own]) {
        store(own, target(class_id) - output[own]);
        if (rule.classes_multipliers) delta[own] *= rule.classes_multipliers[class_id];
        if (avg_cat) *avg_cat += output[own];
        return;
    }
    if (rule.focal_loss) {
        const float alpha = 0.5f;
        // The tiny addend keeps logf away from zero when the score is 0.
        const float pt = output[own] + 0.000000000000001f;
        // The truth class's focal gradient scales every class delta, each halved by alpha;
        // smoothing, multipliers and cls_normalizer are not used on this path.
        const float grad = -(1 - pt) * (2 * pt * logf(pt) + pt - 1);
        for (int k = 0; k < classes; ++k)
            delta[index + stride * k] = ((k == class_id ? 1.f : 0.f) - output[index + stride * k]) * alpha * grad;
        if (avg_cat) *avg_cat += output[own];
        return;
    }
    for (int k = 0; k < classes; ++k) {
        const int i = index + stride * k;
        store(i, target(k) - output[i]);
        // cls_normalizer acts only together with multipliers: multiplier 4, cls_normalizer 1 and
        // output .2 towards 1 give (1 - .2) · 4 = 3.2.
        if (k == class_id && rule.classes_multipliers) delta[i] *= rule.classes_multipliers[class_id] * rule.cls_normalizer;
    }
    if (avg_cat) *avg_cat += output[own];
}

void average_box_deltas(int class_index, int box_index, int stride, int classes, int box_entries, float *delta)
{
    int n = 0;
    // Classes with a positive delta are those the slot is pushed towards; with two of them each
    // box delta is halved.
    for (int k = 0; k < classes; ++k)
        if (delta[class_index + stride * k] > 0) ++n;
    if (n == 0) return;
    for (int k = 0; k < box_entries; ++k) delta[box_index + k * stride] /= n;
}
