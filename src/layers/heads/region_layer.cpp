// The older anchor head "[region]": cfg section, construction, the interleaving of the planar input
// into records, class softmax (flat or per hierarchy group), the training loss and extraction.
#include "layers/heads/region_layer.h"

#include "layers/heads/box_geometry.h"
#include "layers/heads/head_common.h"
#include "cpu/activation_functions.h"
#include "layers/layer_params.h"
#include "base/tree.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Builds a head of n anchors per cell whose records hold coords box values, one objectness and
// classes scores; with coords = 4, classes = 20 and n = 5 a cell has 5 · 25 = 125 channels.
layer make_region_layer(int batch, int w, int h, int n, int classes, int coords, int max_boxes)
{
    layer l = {};
    layer_under_construction guard(l);
    l.type = REGION;
    l.n = n;
    l.batch = batch;
    l.h = h;
    l.w = w;
    l.classes = classes;
    l.coords = coords;
    l.c = n * (classes + coords + 1);
    l.out_w = w;
    l.out_h = h;
    l.out_c = l.c;
    l.cost = (float *)xcalloc(1, sizeof(float));
    // Unlike make_head_layer, only the n anchors of this head get biases, each pair starting at .5
    // until "anchors" replaces them.
    l.biases = (float *)xcalloc((size_t)n * 2, sizeof(float));
    l.bias_updates = (float *)xcalloc((size_t)n * 2, sizeof(float));
    l.outputs = h * w * n * (classes + coords + 1);
    l.inputs = l.outputs;
    l.max_boxes = max_boxes;
    l.truth_size = 4 + 2;
    l.truths = max_boxes * l.truth_size;
    l.delta = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));
    l.output = (float *)xcalloc((size_t)batch * l.outputs, sizeof(float));
    for (int i = 0; i < n * 2; ++i) l.biases[i] = .5f;

    assign_kind_operations(l);

    info_print(stderr, "detection\n");
    srand((unsigned)time(nullptr));
    return l;
}

layer parse_region(list *options, size_params params)
{
    const int coords = option_find_int(options, "coords", 4);
    const int classes = option_find_int(options, "classes", 20);
    const int num = option_find_int(options, "num", 1);
    const int max_boxes = option_find_int_quiet(options, "max", 200);

    layer l = make_region_layer(params.batch, params.w, params.h, num, classes, coords, max_boxes);
    layer_under_construction guard(l);
    // The previous layer must deliver exactly w · h · n · (classes + coords + 1) values.
    if (l.outputs != params.inputs) {
        printf("Error: l.outputs == params.inputs \n");
        fatal_message(stdout, EXIT_FAILURE, "filters= in the [convolutional]-layer doesn't correspond to classes= or num= in [region]-layer \n");
    }

    l.log = option_find_int_quiet(options, "log", 0);
    l.sqrt = option_find_int_quiet(options, "sqrt", 0);
    l.softmax = option_find_int(options, "softmax", 0);
    l.focal_loss = option_find_int_quiet(options, "focal_loss", 0);
    l.jitter = option_find_float(options, "jitter", .2);
    l.resize = option_find_float_quiet(options, "resize", 1.0);
    l.rescore = option_find_int_quiet(options, "rescore", 0);
    l.thresh = option_find_float(options, "thresh", .5);
    l.classfix = option_find_int_quiet(options, "classfix", 0);
    l.absolute = option_find_int_quiet(options, "absolute", 0);
    l.random = option_find_float_quiet(options, "random", 0);
    l.coord_scale = option_find_float(options, "coord_scale", 1);
    l.object_scale = option_find_float(options, "object_scale", 1);
    l.noobject_scale = option_find_float(options, "noobject_scale", 1);
    l.mask_scale = option_find_float(options, "mask_scale", 1);
    l.class_scale = option_find_float(options, "class_scale", 1);
    l.bias_match = option_find_int_quiet(options, "bias_match", 0);

    // The hierarchy and the class map are loaded only when their keys name a file.
    if (const char *tree_file = option_find_str(options, "tree", nullptr)) l.softmax_tree = read_tree(tree_file);
    if (const char *map_file = option_find_str(options, "map", nullptr)) l.map = read_map(map_file);

    if (const char *a = option_find_str(options, "anchors", nullptr)) {
        // Every comma counts here, '#' included, and at most 2 · n values are read; anchors the
        // text does not reach keep .5.
        int count = 1;
        for (const char *c = a; *c; ++c)
            if (*c == ',') ++count;
        const int wanted = std::min(count, 2 * l.n);
        for (int i = 0; i < wanted; ++i) {
            l.biases[i] = (float)atof(a);
            const char *next = strchr(a, ',');
            if (!next) break;
            a = next + 1;
        }
    }
    return l;
}

// A record holds the coords box values, the objectness at offset coords and the class scores from
// coords + 1; 4 + 20 + 1 = 25 floats.
static int record_size(const layer &l) { return l.coords + l.classes + 1; }

// Nodes of the hierarchy that are also classes of the head.
static int tree_classes(const layer &l) { return std::min(l.classes, l.softmax_tree->n); }

box get_region_box(const float *x, const float *biases, int n, int index, int col, int row, int w, int h)
{
    box b;
    // x and y are the cell plus a logistic offset in grid units, then divided by the grid: col 3,
    // raw value 0, w = 13 gives (3 + .5) / 13 ≈ 0.269.
    b.x = (col + activate(x[index + 0], LOGISTIC)) / w;
    b.y = (row + activate(x[index + 1], LOGISTIC)) / h;
    // The anchor is in grid cells: exp(tw) · anchor / w, so tw = 0 gives exactly the anchor's
    // width.
    b.w = expf(x[index + 2]) * biases[2 * n] / w;
    b.h = expf(x[index + 3]) * biases[2 * n + 1] / h;
    return b;
}

// Inverts get_region_box to write the deltas for x, y, w and h towards truth, and returns the IoU
// of the prediction before the update.
float delta_region_box(box truth, const float *x, const float *biases, int n, int index, int col, int row, int w,
                       int h, float *delta, float scale)
{
    const box pred = get_region_box(x, biases, n, index, col, row, w, h);
    const float iou = box_iou(pred, truth);
    const float sx = activate(x[index + 0], LOGISTIC);
    const float sy = activate(x[index + 1], LOGISTIC);
    delta[index + 0] = scale * (truth.x * w - col - sx) * gradient(sx, LOGISTIC);
    delta[index + 1] = scale * (truth.y * h - row - sy) * gradient(sy, LOGISTIC);
    // The width target is the log ratio of truth to anchor: truth.w = 0.2, w = 13 and anchor 1.3
    // give log(2.6 / 1.3) ≈ 0.693.
    delta[index + 2] = scale * (logf(truth.w * w / biases[2 * n]) - x[index + 2]);
    delta[index + 3] = scale * (logf(truth.h * h / biases[2 * n + 1]) - x[index + 3]);
    return iou;
}

void delta_region_class(const float *output, float *delta, int index, int class_id, int classes, const tree *hier,
                        float scale, float *avg_cat, int focal_loss)
{
    if (hier) {
        float pred = 1;
        // Climbs from the class to the root; at each level the whole sibling group is pushed to 0
        // and the node itself to 1. The walk stops at parent -1 or at a node past the head's
        // classes.
        while (class_id >= 0 && class_id < std::min(classes, hier->n)) {
            pred *= output[index + class_id];
            const int g = hier->group[class_id];
            const int offset = hier->group_offset[g];
            for (int i = 0; i < hier->group_size[g]; ++i)
                delta[index + offset + i] = scale * (0 - output[index + offset + i]);
            delta[index + class_id] = scale * (1 - output[index + class_id]);
            class_id = hier->parent[class_id];
        }
        *avg_cat += pred;
    } else if (focal_loss) {
        // The small addend keeps logf finite for a zero score.
        const float pt = output[index + class_id] + 1e-15f;
        const float grad = -(1 - pt) * (2 * pt * logf(pt) + pt - 1);
        for (int k = 0; k < classes; ++k)
            delta[index + k] = scale * ((k == class_id ? 1.f : 0.f) - output[index + k]) * 0.5f * grad;
        *avg_cat += output[index + class_id];
    } else {
        for (int k = 0; k < classes; ++k)
            delta[index + k] = scale * ((k == class_id ? 1.f : 0.f) - output[index + k]);
        *avg_cat += output[index + class_id];
    }
}

// Product of the class's probability and those of its ancestors.
static float hierarchy_probability(const float *x, const tree *hier, int c, int classes)
{
    float p = 1;
    // The climb ends at the root (parent -1) or at a node outside the head's classes.
    while (c >= 0 && c < std::min(classes, hier->n)) {
        p *= x[c];
        c = hier->parent[c];
    }
    return p;
}

// The first four floats of a truth record are its box; tr[4] holds the class id.
static box truth_box(const float *truth) { return box{truth[0], truth[1], truth[2], truth[3]}; }

// Per image the loss runs up to three passes. With a tree, a class-only truth trains just the
// class of the best-scoring record and ends that image. Otherwise every record pushes objectness
// down unless it overlaps a truth, then each truth trains the best-shaped anchor in its cell. The
// cost is the squared magnitude of the whole delta.
static void region_training_loss(const layer &l, network_state state)
{
    const int size = record_size(l);
    const int area = l.w * l.h;
    // Without a seen counter the count is 0, so the early pull to anchors stays on.
    const uint64_t seen = state.net.seen ? *state.net.seen : 0;
    // Deltas are cleared because only some entries are written below.
    memset(l.delta, 0, (size_t)l.batch * l.outputs * sizeof(float));
    *l.cost = 0;
    float avg_iou = 0, recall = 0, avg_cat = 0, avg_obj = 0, avg_anyobj = 0;
    int count = 0, class_count = 0;
    for (int b = 0; b < l.batch; ++b) {
        const float *truths = state.truth + (size_t)b * l.truths;
        if (l.softmax_tree) {
            bool only_class = false;
            for (int t = 0; t < l.max_boxes; ++t) {
                const float *tr = truths + t * l.truth_size;
                // A zero x ends the truth list.
                if (!tr[0]) break;
                const int class_id = (int)tr[4];
                // Coordinates above 100000 mark a truth that carries only a class and no usable
                // box.
                if (tr[0] > 100000 && tr[1] > 100000) {
                    if (class_id < 0 || class_id >= l.classes) break;
                    float maxp = 0;
                    int maxi = 0;
                    // Records follow one another in the interleaved output, so record r of this
                    // image starts at size · r.
                    for (int r = 0; r < l.n * area; ++r) {
                        const int index = size * r + b * l.outputs;
                        const float p = l.output[index + l.coords] *
                                        hierarchy_probability(l.output + index + l.coords + 1, l.softmax_tree,
                                                              class_id, l.classes);
                        if (p > maxp) {
                            maxp = p;
                            maxi = r;
                        }
                    }
                    const int index = size * maxi + b * l.outputs;
                    delta_region_class(l.output, l.delta, index + l.coords + 1, class_id, l.classes, l.softmax_tree,
                                       l.class_scale, &avg_cat, l.focal_loss);
                    ++class_count;
                    only_class = true;
                    break;
                }
            }
            // An image with a class-only truth contributes no box or objectness deltas.
            if (only_class) continue;
        }

        for (int row = 0; row < l.h; ++row)
            for (int col = 0; col < l.w; ++col)
                for (int n = 0; n < l.n; ++n) {
                    const int index = region_record_index(l, b, row * l.w + col, n);
                    const box pred = get_region_box(l.output, l.biases, n, index, col, row, l.w, l.h);
                    float best_iou = 0;
                    int best_class_id = -1;
                    for (int t = 0; t < l.max_boxes; ++t) {
                        const float *tr = truths + t * l.truth_size;
                        const int class_id = (int)tr[4];
                        // Out-of-range class ids are skipped before the end check, so such a
                        // record never counts as the list's end here.
                        if (class_id < 0 || class_id >= l.classes) continue;
                        if (!tr[0]) break;
                        const float iou = box_iou(pred, truth_box(tr));
                        if (iou > best_iou) {
                            best_class_id = class_id;
                            best_iou = iou;
                        }
                    }
                    const int obj = index + l.coords;
                    const float o = l.output[obj];
                    avg_anyobj += o;
                    // By default objectness is pushed to 0; classfix = -1 aims it at the best IoU
                    // instead, and above thresh it gets no delta at all.
                    l.delta[obj] = l.noobject_scale * (0 - o) * gradient(o, LOGISTIC);
                    if (l.classfix == -1) {
                        l.delta[obj] = l.noobject_scale * (best_iou - o) * gradient(o, LOGISTIC);
                    } else if (best_iou > l.thresh) {
                        l.delta[obj] = 0;
                        if (l.classfix > 0) {
                            delta_region_class(l.output, l.delta, index + l.coords + 1, best_class_id, l.classes,
                                               l.softmax_tree, l.class_scale * (l.classfix == 2 ? o : 1), &avg_cat,
                                               l.focal_loss);
                            ++class_count;
                        }
                    }
                    // Early in training every prediction is pulled towards its anchor in the cell centre.
                    if (seen < 12800) {
                        // The prior sits in the cell centre with the anchor's size: col 2, row 5
                        // on a 13 × 13 grid gives centre (2.5 / 13, 5.5 / 13).
                        const box prior = {(col + .5f) / l.w, (row + .5f) / l.h, l.biases[2 * n] / l.w,
                                           l.biases[2 * n + 1] / l.h};
                        delta_region_box(prior, l.output, l.biases, n, index, col, row, l.w, l.h, l.delta, .01f);
                    }
                }

        for (int t = 0; t < l.max_boxes; ++t) {
            const float *tr = truths + t * l.truth_size;
            const box truth = truth_box(tr);
            int class_id = (int)tr[4];
            // Negative ids would index before the class entries.
            if (class_id >= l.classes || class_id < 0) {
                printf("\n Warning: in txt-labels class_id=%d >= classes=%d in cfg-file. In txt-labels class_id "
                       "should be [from 0 to %d] \n",
                       class_id, l.classes, l.classes - 1);
                // wait_for_key is called before the record is skipped.
                wait_for_key();
                continue;
            }
            if (!truth.x) break;
            // A centre at 1 (or beyond) still trains the last cell rather than one outside the grid.
            const int col = std::clamp((int)(truth.x * l.w), 0, l.w - 1);
            const int row = std::clamp((int)(truth.y * l.h), 0, l.h - 1);
            // Anchors are matched by shape alone: both boxes are placed at the origin so only
            // width and height decide the IoU.
            const box truth_shift = {0, 0, truth.w, truth.h};
            float best_iou = 0;
            int best_n = 0;
            // If no anchor overlaps at all, anchor 0 of the cell is trained.
            int best_index = region_record_index(l, b, row * l.w + col, 0);
            for (int n = 0; n < l.n; ++n) {
                const int index = region_record_index(l, b, row * l.w + col, n);
                box pred = get_region_box(l.output, l.biases, n, index, col, row, l.w, l.h);
                // bias_match compares the anchor's own size instead of the current prediction.
                if (l.bias_match) {
                    pred.w = l.biases[2 * n] / l.w;
                    pred.h = l.biases[2 * n + 1] / l.h;
                }
                pred.x = 0;
                pred.y = 0;
                const float iou = box_iou(pred, truth_shift);
                if (iou > best_iou) {
                    best_index = index;
                    best_iou = iou;
                    best_n = n;
                }
            }
            const float iou = delta_region_box(truth, l.output, l.biases, best_n, best_index, col, row, l.w, l.h,
                                               l.delta, l.coord_scale);
            // Recall counts truths whose trained box already overlaps by more than .5.
            if (iou > .5f) recall += 1;
            avg_iou += iou;
            const int obj = best_index + l.coords;
            const float o = l.output[obj];
            avg_obj += o;
            l.delta[obj] = l.object_scale * (1 - o) * gradient(o, LOGISTIC);
            // rescore aims objectness at the achieved IoU instead of 1.
            if (l.rescore) l.delta[obj] = l.object_scale * (iou - o) * gradient(o, LOGISTIC);
            // The map turns the label's class id into the head's class before the class delta.
            if (l.map) class_id = l.map[class_id];
            delta_region_class(l.output, l.delta, best_index + l.coords + 1, class_id, l.classes, l.softmax_tree,
                               l.class_scale, &avg_cat, l.focal_loss);
            ++count;
            ++class_count;
        }
    }
    // The cost is the sum of squares of all deltas.
    const float magnitude = array_magnitude(l.delta, l.outputs * l.batch);
    *l.cost = (float)((double)magnitude * magnitude);
    info_print(stdout, "Region Avg IOU: %f, Class: %f, Obj: %f, No Obj: %f, Avg Recall: %f,  count: %d\n",
               avg_iou / count, avg_cat / class_count, avg_obj / count, avg_anyobj / (l.w * l.h * l.n * l.batch),
               recall / count, count);
}

void forward_region_layer(layer l, network_state state)
{
    const int size = record_size(l);
    const int area = l.w * l.h;
    const int per_position = size * l.n;
    // Transposes the planar input (value k of cell i at k · area + i) into records (at i ·
    // per_position + k); with area 169 and per_position 125, value 26 of cell 10 lands at 10 · 125
    // + 26.
    for (int b = 0; b < l.batch; ++b) {
        const float *in = state.input + (size_t)b * l.outputs;
        float *out = l.output + (size_t)b * l.outputs;
        for (int k = 0; k < per_position; ++k)
            for (int i = 0; i < area; ++i) out[i * per_position + k] = in[k * area + i];
    }
    const int records = l.batch * l.n * area;
    for (int r = 0; r < records; ++r) {
        float *classes = l.output + (size_t)r * size + l.coords + 1;
        if (l.softmax_tree) {
            const tree *t = l.softmax_tree;
            for (int g = 0; g < t->groups; ++g) {
                // Groups past the head's classes would spill into the next record.
                const int count = std::min(t->group_size[g], l.classes - t->group_offset[g]);
                if (count > 0) softmax(classes + t->group_offset[g], count, 1, classes + t->group_offset[g]);
            }
        } else if (l.softmax) {
            softmax(classes, l.classes, 1, classes);
        }
    }
    // Objectness and the training loss act on the records just produced.
    forward_region_records(l, state);
}

// Only objectness is squashed here; x and y go through the logistic inside get_region_box, and w
// and h stay raw for exp.
void forward_region_records(layer l, network_state state)
{
    const int size = record_size(l);
    const int records = l.batch * l.n * l.w * l.h;
    for (int r = 0; r < records; ++r) {
        float &o = l.output[(size_t)r * size + l.coords];
        o = activate(o, LOGISTIC);
    }
    if (state.train) region_training_loss(l, state);
}

// Undoes the transposition of the forward pass, adding each record delta to its planar position in
// the previous layer's delta.
void backward_region_layer(layer l, network_state state)
{
    if (!state.delta) return;
    const int area = l.w * l.h;
    const int per_position = record_size(l) * l.n;
    for (int b = 0; b < l.batch; ++b) {
        const float *d = l.delta + (size_t)b * l.outputs;
        float *out = state.delta + (size_t)b * l.inputs;
        for (int k = 0; k < per_position; ++k)
            for (int i = 0; i < area; ++i) out[k * area + i] += d[i * per_position + k];
    }
}

void resize_region_layer(layer *l, int w, int h)
{
    l->w = w;
    l->h = h;
    l->out_w = w;
    l->out_h = h;
    // The new size follows the same per-cell record count as construction.
    l->outputs = h * w * l->n * (l->classes + l->coords + 1);
    l->inputs = l->outputs;
    const size_t bytes = (size_t)l->batch * l->outputs * sizeof(float);
    l->output = (float *)xrealloc(l->output, bytes);
    l->delta = (float *)xrealloc(l->delta, bytes);
}

void free_region_arrays(layer *l)
{
    free(l->map);
    l->map = nullptr;
    // Both the class map and the hierarchy belong to the layer; the pointers are cleared after
    // release.
    free_tree(l->softmax_tree);
    l->softmax_tree = nullptr;
}

// Reads the records of the first image only, since no batch offset is applied, and scales each box
// by w and h.
void get_region_boxes(layer l, int w, int h, float thresh, float **probs, box *boxes, int only_objectness,
                      const int *map)
{
    float *predictions = l.output;
    const int size = record_size(l);
    for (int i = 0; i < l.w * l.h; ++i) {
        const int row = i / l.w;
        const int col = i % l.w;
        for (int n = 0; n < l.n; ++n) {
            const int index = i * l.n + n;
            const int box_index = index * size;
            const int class_index = box_index + l.coords + 1;
            float scale = predictions[box_index + l.coords];
            // With classfix = -1 weak objectness below .5 removes the record.
            if (l.classfix == -1 && scale < .5f) scale = 0;
            boxes[index] = get_region_box(predictions, l.biases, n, box_index, col, row, l.w, l.h);
            boxes[index].x *= w;
            boxes[index].y *= h;
            boxes[index].w *= w;
            boxes[index].h *= h;

            if (l.softmax_tree) {
                // Each node's probability becomes its product with all its ancestors'.
                float *p = predictions + class_index;
                for (int j = 0; j < tree_classes(l); ++j) {
                    const int parent = l.softmax_tree->parent[j];
                    if (parent >= 0) p[j] *= p[parent];
                }
                if (map) {
                    for (int j = 0; j < l.classes; ++j) {
                        const int m = map[j];
                        // Each class j takes the score of the node map[j]; a map entry outside the
                        // classes gives 0.
                        const float prob = m >= 0 && m < l.classes ? scale * p[m] : 0;
                        probs[index][j] = prob > thresh ? prob : 0;
                    }
                } else {
                    bool found = false;
                    // Walking from the last class down, only the first node above .5 keeps its
                    // score, every other one is zeroed in the output too, and the objectness alone
                    // decides against thresh.
                    for (int j = l.classes - 1; j >= 0; --j) {
                        if (!found && p[j] > .5f)
                            found = true;
                        else
                            p[j] = 0;
                        probs[index][j] = scale > thresh ? p[j] : 0;
                    }
                }
            } else {
                for (int j = 0; j < l.classes; ++j) {
                    const float prob = scale * predictions[class_index + j];
                    probs[index][j] = prob > thresh ? prob : 0;
                }
            }
            // only_objectness replaces class 0's probability with the raw objectness.
            if (only_objectness) probs[index][0] = scale;
        }
    }
}

void custom_get_region_detections(layer l, int w, int h, int netw, int neth, float thresh, int *map, float hier,
                                  int relative, detection *dets, int letter)
{
    // Forwards with room for every class of the layer.
    fill_region_detections(l, w, h, netw, neth, thresh, map, relative, dets, letter, l.classes);
}

void fill_region_detections(layer l, int w, int h, int netw, int neth, float thresh, const int *map, int relative,
                            detection *dets, int letter, int class_capacity)
{
    // At most class_capacity probabilities are copied into each detection.
    const int classes = std::min(l.classes, class_capacity);
    const int m = l.w * l.h * l.n;
    box *boxes = (box *)xcalloc(m, sizeof(box));
    float **probs = (float **)xcalloc(m, sizeof(float *));
    for (int j = 0; j < m; ++j) probs[j] = (float *)xcalloc(l.classes, sizeof(float));
    // Boxes are built with w = h = 1 so they stay relative to the network input until
    // correct_head_boxes.
    get_region_boxes(l, 1, 1, thresh, probs, boxes, 0, map);
    for (int j = 0; j < m; ++j) {
        dets[j].classes = classes;
        dets[j].bbox = boxes[j];
        // Objectness is set to 1 because the probabilities already contain it.
        dets[j].objectness = 1;
        // best_class_index stays -1 when every probability is 0.
        dets[j].best_class_index = -1;
        float highest = 0;
        for (int i = 0; i < classes; ++i) {
            dets[j].prob[i] = probs[j][i];
            if (probs[j][i] > highest) {
                highest = probs[j][i];
                dets[j].best_class_index = i;
            }
        }
        free(probs[j]);
    }
    free(boxes);
    free(probs);
    // The letterbox and pixel scaling are applied once all records are filled.
    correct_head_boxes(dets, m, w, h, netw, neth, relative, letter);
}
