// The anchor-based detection head "[vumo]": its cfg section, construction, the activation and
// decoding of its cells into boxes, counting and extracting detections, resize, and the training
// pass that fills its deltas. What it shares with the other heads is in head_common.h.
#pragma once
#include "layers/heads/box_geometry.h"
#include "layers/heads/head_common.h"
#include "layers/layer_params.h"
#include "quillon.h"

// Index of one entry (0..3 box, 4 objectness, 5.. classes) of output, delta and truth arrays of the
// head for image b at location = slot * w * h + row * w + col.
inline int head_entry_index(const layer &l, int b, int location, int entry)
{
    const int area = l.w * l.h;
    const int slot = location / area;
    const int cell = location % area;
    return b * l.outputs + slot * area * (l.classes + 5) + entry * area + cell;
}

layer parse_vumo(list *options, size_params params);
// Takes ownership of mask (null: slots 0..n-1).
layer make_vumo_layer(int batch, int w, int h, int n, int total, int *mask, int classes, int max_boxes);
void forward_vumo_layer(layer l, network_state state);
void backward_vumo_layer(layer l, network_state state);
// The activation step runs on the device; the output comes to the host, and in training the loss
// runs there and its delta goes back.
void forward_vumo_layer_gpu(layer l, network_state state);
void backward_vumo_layer_gpu(layer l, network_state state);
void resize_vumo_layer(layer *l, int w, int h);
// Releases the head's own arrays (the common ones are released with every layer).
void free_vumo_arrays(layer *l);

// The training part of the forward pass: fills delta, cost and the per-cell track and class ids
// from state.truth. Runs after output was activated and delta zeroed.
void vumo_training_loss(layer l, network_state state);

// One image of a training pass: copies of the layer and the state, the image, and its sums.
struct vumo_train_args {
    layer l;
    network_state state;
    int b;
    float tot_iou;
    float tot_giou_loss;
    float tot_iou_loss;
    int count;
    int class_count;
};

// Worker body (a vumo_train_args *): fills the deltas and cell ids of image b.
void *vumo_process_image(void *args);
// Adds the box deltas of one truth at index and reports the prediction's overlap with it; bumps
// rewritten_bbox when the slot already held box deltas.
box_ious vumo_delta_box(box truth, const float *x, const float *biases, int n, int index, int col, int row, int lw,
                        int lh, int netw, int neth, float *delta, float scale, int stride, float iou_normalizer,
                        IOU_LOSS iou_loss, float max_delta, uint64_t *rewritten_bbox, int new_coords);
// The class deltas of this head: a non-finite difference is not stored, and focal_loss selects the
// focal weighting.
void vumo_delta_class(const float *output, float *delta, int index, int class_id, int classes, int stride,
                      int focal_loss, float label_smooth_eps, const float *classes_multipliers, float cls_normalizer);

int vumo_num_detections(layer l, float thresh);
int vumo_num_detections_batch(layer l, float thresh, int batch);
box get_vumo_box(const float *x, const float *biases, int n, int index, int col, int row, int lw, int lh, int netw,
                 int neth, int stride, int new_coords);
int get_vumo_detections(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                        detection *dets, int letter);
int get_vumo_detections_batch(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                              detection *dets, int letter, int batch);
// As the batch form, writing at most class_capacity class probabilities per detection (the size of
// the prob arrays the caller allocated).
int fill_vumo_detections(layer l, int w, int h, int netw, int neth, float thresh, int relative, detection *dets,
                         int letter, int batch, int class_capacity);

// The activation step over out (the host or the device output) with the given steps: logistic(p, n)
// on the x, y offsets, objectness and classes, then stretch(p, n, scale, shift) of x and y.
void activate_vumo_output(const layer &l, float *out, void (*logistic)(float *, int),
                          void (*stretch)(float *, int, float, float));
// The host forward pass; activated: the values were activated on the device, which also brought
// the embeddings over.
void forward_vumo_on_host(layer l, network_state state, bool activated);
