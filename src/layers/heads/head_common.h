// What the detection heads share: the fields and arrays of an anchor head, the cfg keys several
// heads read, resize, undoing the letterbox on extracted boxes, and the class and box-delta steps
// of their training losses.
#pragma once
#include "base/list.h"
#include "layers/layer_params.h"
#include "quillon.h"

// Values of a comma list up to the first '#'; null text gives null and leaves count_out as it is.
int *parse_head_list(const char *text, int *count_out);

// The fields, arrays and anchors (all .5) common to the anchor heads, entries values per anchor
// besides the classes; takes ownership of mask (null: slots 0..n-1).
layer make_head_layer(LAYER_TYPE type, int batch, int w, int h, int n, int total, int *mask, int classes,
                      int max_boxes, int entries);
// The "mask" list (n set to its length when present), every index checked against the total
// anchors: outside it the process ends naming the section.
int *read_head_mask(list *options, int total, int *n, const char *section);
// Ends the process when the head's size is not the previous layer's output size; sizes names the
// keys that set it.
void check_head_inputs(const layer &l, int inputs, const char *section, const char *sizes);
// The "anchors" list into biases, at most 2·total values; null text leaves them.
void read_anchors(const char *text, layer &l);
// The common part of a head's resize: the grid, sizes and the output and delta arrays (unless
// pinned).
void resize_head_layer(layer *l, int w, int h, int entries);
IOU_LOSS iou_loss_from_string(const char *s);
// Unknown words print " Wrong iou_thresh_kind" and give IOU.
IOU_LOSS iou_thresh_kind_from_string(const char *s);
// "counters_per_class": per-class loss multipliers max_count / count, capped at max_delta.
void read_class_multipliers(list *options, layer &l);
// The loss keys both anchor heads share (delta cap, class multipliers, label smoothing, x/y scale,
// objectness smoothing, the four normalisers, "iou_loss"); returns the "iou_loss" text for the
// head's message.
const char *read_head_loss_options(list *options, layer &l);
// "beta_nms" and "nms_kind" ("greedynms", "diounms" and, where corners_known, "cornersnms"; any
// other word is the default suppression), printed when not "default".
void read_nms_options(list *options, layer &l, bool corners_known);

// The backward pass of a head: its deltas are added to the previous layer's.
void backward_head_layer(layer l, network_state state);
// Releases the mask, class map and class multipliers (the common arrays go with every layer).
void free_head_arrays(layer *l);

// Maps boxes relative to the network input back onto the w x h image: undoes the letterbox when
// letter is set, and scales to pixels unless relative.
void correct_head_boxes(detection *dets, int n, int w, int h, int netw, int neth, int relative, int letter);

// The loss weight of a class: its "counters_per_class" multiplier, or 1.
inline float class_multiplier(const layer &l, int class_id)
{
    return l.classes_multipliers ? l.classes_multipliers[class_id] : 1.f;
}

// Where the anchor heads' class deltas differ.
struct class_delta_rule {
    bool skip_non_finite;  // a non-finite difference leaves the delta as it was instead of storing it
    bool focal_loss;       // weight the deltas by the focal-loss gradient of the truth class
    float label_smooth_eps;
    const float *classes_multipliers;  // null: every class weighs 1
    float cls_normalizer;
};

// Class deltas of one slot (classes planes stride apart from index) towards class_id. A slot
// that already holds a delta for that class (a second truth on it) only refreshes its own class.
// avg_cat, when given, sums the truth class's score.
void head_delta_class(const float *output, float *delta, int index, int class_id, int classes, int stride,
                      const class_delta_rule &rule, float *avg_cat);
// Divides the box_entries box deltas of a slot by the number of classes it is pushed towards.
void average_box_deltas(int class_index, int box_index, int stride, int classes, int box_entries, float *delta);
