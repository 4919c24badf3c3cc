// The Gaussian detection head "[Gaussian_vumo]": cfg section, construction, activation, decoding
// with centre or corner anchoring, the Gaussian negative log-likelihood training loss (on the
// calling thread), extraction with uncertainties, and resize.
#include "layers/heads/gaussian_vumo_layer.h"

#include "cpu/activation_functions.h"
#include "layers/layer_params.h"
#include "base/utils.h"
#include "layers/heads/head_common.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

// These values select which point of the box is tied to the cell: the centre, the top-left or the
// bottom-right corner. Decoding, the loss targets and the cell a truth is given to all branch on
// it.
constexpr int POINT_CENTER = 1;
constexpr int POINT_LEFT_TOP = 2;
constexpr int POINT_RIGHT_BOTTOM = 4;

// The 9 is passed again on resize. It matches the entries this file uses ahead of the class
// planes: 0 to 7 for the mean and sigma of x, y, w and h, and 8 for objectness.
layer make_gaussian_vumo_layer(int batch, int w, int h, int n, int total, int *mask, int classes, int max_boxes)
{
    layer l = make_head_layer(GAUSSIAN_VUMO, batch, w, h, n, total, mask, classes, max_boxes, 9);
    layer_under_construction guard(l);
    assign_kind_operations(l);
    return l;
}

// Any other string, "center" included, anchors on the centre.
static int vumo_point_from_string(const char *s)
{
    if (!strcmp(s, "left_top")) return POINT_LEFT_TOP;
    if (!strcmp(s, "right_bottom")) return POINT_RIGHT_BOTTOM;
    return POINT_CENTER;
}

layer parse_gaussian_vumo(list *options, size_params params)
{
    const int classes = option_find_int(options, "classes", 20);
    const int max_boxes = option_find_int_quiet(options, "max", 200);
    const int total = option_find_int(options, "num", 1);
    int n = total;
    // n starts as total and is handed to read_head_mask along with total. mask maps each of the
    // layer's slots to an anchor index among the total anchors.
    int *mask = read_head_mask(options, total, &n, "Gaussian_vumo");

    layer l = make_gaussian_vumo_layer(params.batch, params.w, params.h, n, total, mask, classes, max_boxes);
    layer_under_construction guard(l);
    check_head_inputs(l, params.inputs, "Gaussian_vumo", "classes= or mask=");

    // read_head_loss_options fills the loss and normaliser fields on l and returns the loss name
    // printed below.
    const char *iou_loss = read_head_loss_options(options, l);
    l.uc_normalizer = option_find_float_quiet(options, "uc_normalizer", 1.0);
    l.iou_thresh_kind = iou_thresh_kind_from_string(option_find_str_quiet(options, "iou_thresh_kind", "iou"));
    read_nms_options(options, l, true);
    l.vumo_point = vumo_point_from_string(option_find_str_quiet(options, "vumo_point", "center"));
    info_print(stderr,
               "[Gaussian_vumo] iou loss: %s (%d), iou_norm: %2.2f, obj_norm: %2.2f, cls_norm: %2.2f, delta_norm: "
               "%2.2f, scale: %2.2f, point: %d\n",
               iou_loss, (int)l.iou_loss, l.iou_normalizer, l.obj_normalizer, l.cls_normalizer, l.delta_normalizer,
               l.scale_x_y, l.vumo_point);

    l.jitter = option_find_float(options, "jitter", .2);
    l.resize = option_find_float_quiet(options, "resize", 1.0);
    l.ignore_thresh = option_find_float(options, "ignore_thresh", .5);
    l.truth_thresh = option_find_float(options, "truth_thresh", 1);
    l.iou_thresh = option_find_float_quiet(options, "iou_thresh", 1);
    l.random = option_find_float_quiet(options, "random", 0);

    // Without a map key, class ids from the truth are used directly.
    if (const char *map_file = option_find_str(options, "map", nullptr)) l.map = read_map(map_file);

    // biases are used as anchor pairs: anchor a has width biases[2*a] and height biases[2*a+1],
    // divided by the network size when decoded.
    read_anchors(option_find_str(options, "anchors", nullptr), l);
    return l;
}

// Per slot, planes of area values follow each other: 0 and 1 are mean and sigma of x, 2 and 3 of
// y, 4 to 7 of w and h, 8 is objectness, then the classes. Logistic runs over everything but the
// two size means, which stay raw for exp decoding. The function pointers let the same order run
// with other array routines; the overload below passes the host ones.
void activate_gaussian_vumo_output(const layer &l, float *out, void (*logistic)(float *, int),
                                   void (*stretch)(float *, int, float, float))
{
    const int area = l.w * l.h;
    // Example: scale_x_y 1.2 gives shift -0.1, mapping logistic 0 to 1 onto -0.1 to 1.1 while 0.5
    // stays 0.5. With 1 the means are unchanged.
    const float shift = -0.5f * (l.scale_x_y - 1);
    for (int b = 0; b < l.batch; ++b)
        for (int s = 0; s < l.n; ++s) {
            const int location = s * area;
            for (int entry : {0, 2}) {
                float *p = out + gaussian_entry_index(l, b, location, entry);
                // 2*area covers the mean plane and its sigma plane, but only the mean plane is
                // stretched.
                logistic(p, 2 * area);
                stretch(p, area, l.scale_x_y, shift);
            }
            logistic(out + gaussian_entry_index(l, b, location, 5), area);
            logistic(out + gaussian_entry_index(l, b, location, 7), area);
            logistic(out + gaussian_entry_index(l, b, location, 8), (1 + l.classes) * area);
        }
}

static void activate_gaussian_vumo_output(const layer &l)
{
    activate_gaussian_vumo_output(
        l, l.output, [](float *p, int n) { activate_array(p, n, LOGISTIC); },
        [](float *p, int n, float scale, float shift) {
            for (int i = 0; i < n; ++i) p[i] = p[i] * scale + shift;
        });
}

// stride is the distance between entry planes. Example: lw 13, col 6 and x offset 0.5 give x 0.5,
// and a raw w of 0 gives the anchor width over netw. With left_top the decoded point is the
// top-left corner, so half the size is added to reach the centre.
box get_gaussian_vumo_box(const float *x, const float *biases, int n, int index, int col, int row, int lw, int lh,
                          int netw, int neth, int stride, int point)
{
    box b;
    b.w = (float)(exp((double)x[index + 4 * stride]) * biases[2 * n] / netw);
    b.h = (float)(exp((double)x[index + 6 * stride]) * biases[2 * n + 1] / neth);
    b.x = (col + x[index + 0 * stride]) / lw;
    b.y = (row + x[index + 2 * stride]) / lh;
    if (point == POINT_LEFT_TOP) {
        b.x += b.w / 2;
        b.y += b.h / 2;
    } else if (point == POINT_RIGHT_BOTTOM) {
        b.x -= b.w / 2;
        b.y -= b.h / 2;
    }
    return b;
}

static float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.f; }

// Adds the eight box deltas for one slot and one truth to delta. Returns the IoU, or the GIoU when
// an IoU loss other than MSE is used.
float delta_gaussian_vumo_box(box truth, const float *x, const float *biases, int n, int index, int col, int row,
                              int lw, int lh, int netw, int neth, float *delta, float scale, int stride,
                              float iou_normalizer, IOU_LOSS iou_loss, float uc_normalizer, int point,
                              float max_delta)
{
    box pred = get_gaussian_vumo_box(x, biases, n, index, col, row, lw, lh, netw, neth, stride, point);
    const float iou = box_iou(pred, truth);
    const float giou = box_giou(pred, truth);
    // Only the gradient below sees the replacement size of 1; iou and giou were taken from the
    // decoded box.
    if (pred.w == 0) pred.w = 1.0;
    if (pred.h == 0) pred.h = 1.0;

    float px = truth.x, py = truth.y;
    if (point == POINT_LEFT_TOP) {
        px = truth.x - truth.w / 2;
        py = truth.y - truth.h / 2;
    } else if (point == POINT_RIGHT_BOTTOM) {
        px = truth.x + truth.w / 2;
        py = truth.y + truth.h / 2;
    }
    // The truth is turned into raw output units: its anchored point as an offset in the cell, and
    // its size as the log ratio to the anchor. Example: anchored x 0.5 with lw 13 and col 6 gives
    // 0.5; truth w 0.2 at netw 416 with anchor width 83.2 gives log 1 = 0.
    const float targets[4] = {px * lw - col, py * lh - row, logf(truth.w * netw / biases[2 * n]),
                              logf(truth.h * neth / biases[2 * n + 1])};

    float d[8];
    for (int k = 0; k < 4; ++k) {
        const float mean = x[index + (2 * k) * stride];
        const float sigma = x[index + (2 * k + 1) * stride];
        // e is the target's distance in sigmas. After activation sigma lies in 0 to 1, and the
        // density's denominator adds 0.3 to it.
        const float e = (targets[k] - mean) / sigma;
        const float e2 = e * e;
        const float density = expf(-e2 / 2) / (sqrtf(2 * (float)M_PI) * (sigma + 0.3f));
        // t equals 0.5*scale times density/(density+1e-9). That is about half of scale unless the
        // density falls near 1e-9, where t drops toward 0.
        const float t = 0.5f / (density + 1e-9f) * density * scale;
        d[2 * k] = t * e / sigma;
        d[2 * k + 1] = t * (e2 / sigma - 1 / (sigma + 0.3f));
    }

    float result = iou;
    // For an IoU-family loss, the four mean deltas come from the IoU gradient instead, while the
    // sigma deltas keep their Gaussian form. The w and h terms are multiplied by exp of the raw
    // output, the chain rule through the exp decoding.
    if (iou_loss != MSE) {
        const box_gradient g = box_iou_gradient(pred, truth, iou_loss);
        float dx = g.dx, dy = g.dy;
        if (point == POINT_LEFT_TOP) {
            // With corner anchoring the output point is the centre minus or plus half the size,
            // which moves half the size gradient onto x and y.
            dx = g.dx - g.dw / 2;
            dy = g.dy - g.dh / 2;
        } else if (point == POINT_RIGHT_BOTTOM) {
            dx = g.dx + g.dw / 2;
            dy = g.dy + g.dh / 2;
        }
        d[0] = dx;
        d[2] = dy;
        d[4] = g.dw * expf(x[index + 4 * stride]);
        d[6] = g.dh * expf(x[index + 6 * stride]);
        result = giou;
    }

    for (int k = 0; k < 8; ++k) {
        // Mean planes (even k) take iou_normalizer and sigma planes (odd k) take uc_normalizer.
        // Non-finite values become 0, and a set max_delta bounds each value. The += lets several
        // truths add onto one slot.
        float v = d[k] * (k % 2 == 0 ? iou_normalizer : uc_normalizer);
        v = finite_or_zero(v);
        if (max_delta != FLT_MAX) v = std::clamp(v, -max_delta, max_delta);
        delta[index + k * stride] += v;
    }
    return result;
}

// The deltas are stored as computed, non-finite or not, and this head has no focal weighting.
static class_delta_rule gaussian_class_rule(const layer &l)
{
    return {false, false, l.label_smooth_eps, l.classes_multipliers, l.cls_normalizer};
}

// A truth record begins with x, y, w and h; the class id follows at offset 4.
static box truth_record(const float *t) { return box{t[0], t[1], t[2], t[3]}; }

// map translates a truth class id into this layer's class index.
static int mapped_class(const layer &l, int class_id) { return l.map ? l.map[class_id] : class_id; }

// The cell of the point a truth is anchored on.
static void truth_cell(const layer &l, box truth, int *col, int *row)
{
    // Example: with left_top, truth x 0.05 and w 0.2 put the corner at -0.05, which clamps to
    // column 0. Points past the far edge clamp to the last column or row.
    float x = truth.x, y = truth.y;
    if (l.vumo_point == POINT_LEFT_TOP) {
        x -= truth.w / 2;
        y -= truth.h / 2;
    } else if (l.vumo_point == POINT_RIGHT_BOTTOM) {
        x += truth.w / 2;
        y += truth.h / 2;
    }
    *col = (int)std::clamp(x * l.w, 0.f, (float)(l.w - 1));
    *row = (int)std::clamp(y * l.h, 0.f, (float)(l.h - 1));
}

// Returns -1 when the anchor is not one of this layer's slots.
static int mask_slot(const layer &l, int anchor)
{
    for (int s = 0; s < l.n; ++s)
        if (l.mask[s] == anchor) return s;
    return -1;
}

// Runs three passes per image. First, every predicted slot is checked against every truth to set
// objectness and ignore deltas. Second, every truth trains the slot of its best-shaped anchor.
// Third, each slot's deltas go through average_box_deltas. The squared deltas then give the cost
// and the printed split.
void gaussian_vumo_training_loss(layer l, network_state state)
{
    const int area = l.w * l.h;
    const int netw = state.net.w, neth = state.net.h;
    float avg_iou = 0, recall = 0, recall75 = 0, avg_cat = 0, avg_obj = 0, avg_anyobj = 0;
    int count = 0, class_count = 0;
    *l.cost = 0;

    for (int b = 0; b < l.batch; ++b) {
        // Each image has l.truths values, made of records truth_size values long.
        const float *truths = state.truth + (size_t)b * l.truths;
        for (int row = 0; row < l.h; ++row)
            for (int col = 0; col < l.w; ++col)
                for (int s = 0; s < l.n; ++s) {
                    const int location = s * area + row * l.w + col;
                    const int box_index = gaussian_entry_index(l, b, location, 0);
                    const int obj_index = gaussian_entry_index(l, b, location, 8);
                    const int class_index = gaussian_entry_index(l, b, location, 9);
                    const box pred = get_gaussian_vumo_box(l.output, l.biases, l.mask[s], box_index, col, row, l.w,
                                                           l.h, netw, neth, area, l.vumo_point);
                    float best_match_iou = 0, best_iou = 0;
                    int best_match_t = 0, best_t = 0;
                    for (int t = 0; t < l.max_boxes; ++t) {
                        const float *tr = truths + t * l.truth_size;
                        const box truth = truth_record(tr);
                        // The list ends at the first record whose x is 0, so at most max_boxes
                        // truths are read.
                        if (!truth.x) break;
                        const int class_id = (int)tr[4];
                        // An id out of range is reported with its box and skipped, so it cannot
                        // index past the class planes.
                        if (class_id >= l.classes || class_id < 0) {
                            printf("\n Warning: in txt-labels class_id=%d >= classes=%d in cfg-file. In txt-labels "
                                   "class_id should be [from 0 to %d] \n",
                                   class_id, l.classes, l.classes - 1);
                            printf("\n truth.x = %f, truth.y = %f, truth.w = %f, truth.h = %f, class_id = %d \n",
                                   truth.x, truth.y, truth.w, truth.h, class_id);
                            continue;
                        }
                        bool class_match = false;
                        // Set when any class scores above 0.25, not only the truth's class.
                        for (int k = 0; k < l.classes; ++k)
                            if (l.output[class_index + area * k] > 0.25f) class_match = true;
                        const float iou = box_iou(pred, truth);
                        if (iou > best_match_iou && class_match) {
                            best_match_iou = iou;
                            best_match_t = t;
                        }
                        if (iou > best_iou) {
                            best_iou = iou;
                            best_t = t;
                        }
                    }
                    avg_anyobj += l.output[obj_index];
                    // By default each slot is pushed toward no object.
                    l.delta[obj_index] = l.obj_normalizer * (0 - l.output[obj_index]);
                    // A slot that overlaps a truth above ignore_thresh is not penalised: its
                    // objectness delta becomes 0. With objectness_smooth it is instead pulled
                    // toward the squared IoU, and its classes toward that truth.
                    if (best_match_iou > l.ignore_thresh) {
                        if (l.objectness_smooth) {
                            l.delta[obj_index] =
                                l.obj_normalizer * (best_match_iou * best_match_iou - l.output[obj_index]);
                            const int class_id = mapped_class(l, (int)truths[best_match_t * l.truth_size + 4]);
                            head_delta_class(l.output, l.delta, class_index, class_id, l.classes, area,
                                             gaussian_class_rule(l), nullptr);
                        } else {
                            l.delta[obj_index] = 0;
                        }
                    } else if (state.net.adversarial) {
                        // Example: a predicted box of area 0.04 gives scale 0.2. Larger unmatched
                        // boxes are thus pushed harder toward no object, and away from classes
                        // whose score times objectness exceeds 0.25.
                        float scale = pred.w * pred.h;
                        if (scale > 0) scale = sqrtf(scale);
                        l.delta[obj_index] = scale * l.obj_normalizer * (0 - l.output[obj_index]);
                        for (int k = 0; k < l.classes; ++k) {
                            const int ci = class_index + area * k;
                            if (l.output[ci] * l.output[obj_index] > 0.25f) l.delta[ci] = scale * (0 - l.output[ci]);
                        }
                    }
                    // An IoU cannot exceed the default truth_thresh of 1, so this branch needs a
                    // lower setting. It then makes the slot responsible for the truth it overlaps
                    // best.
                    if (best_iou > l.truth_thresh) {
                        const float *tr = truths + best_t * l.truth_size;
                        const float iou_multiplier = l.objectness_smooth ? best_iou * best_iou : 1.f;
                        l.delta[obj_index] = (iou_multiplier - l.output[obj_index]) * l.obj_normalizer;
                        const int class_id = mapped_class(l, (int)tr[4]);
                        head_delta_class(l.output, l.delta, class_index, class_id, l.classes, area, gaussian_class_rule(l), nullptr);
                        const float multiplier = class_multiplier(l, class_id);
                        // With objectness_smooth, the truth class target becomes the squared IoU
                        // instead of the value head_delta_class set.
                        if (l.objectness_smooth)
                            l.delta[class_index + area * class_id] =
                                (iou_multiplier - l.output[class_index + area * class_id]) * multiplier;
                        const box truth = truth_record(tr);
                        // 2 - w*h weighs boxes: a truth of 0.1 by 0.2 gets 1.98, and one covering
                        // the whole image gets 1.
                        delta_gaussian_vumo_box(truth, l.output, l.biases, l.mask[s], box_index, col, row, l.w, l.h,
                                                netw, neth, l.delta, 2 - truth.w * truth.h, area,
                                                l.iou_normalizer * multiplier, l.iou_loss, l.uc_normalizer,
                                                l.vumo_point, l.max_delta);
                    }
                }

        // Truths whose class was rejected in the first pass are skipped again here.
        for (int t = 0; t < l.max_boxes; ++t) {
            const float *tr = truths + t * l.truth_size;
            const box truth = truth_record(tr);
            if (!truth.x) break;
            // Reported in the pass above; such an id would index outside the class planes.
            if ((int)tr[4] < 0 || (int)tr[4] >= l.classes) continue;
            int col, row;
            truth_cell(l, truth, &col, &row);
            // Truth and anchors are placed at the origin so only shape decides. Example: a 0.2 by
            // 0.2 truth against anchors of 0.1 by 0.1 and 0.25 by 0.25 gives IoU 0.25 and 0.64, so
            // the second anchor wins.
            const box truth_shift = {0, 0, truth.w, truth.h};
            float best_iou = 0;
            int best_n = 0;
            // Searches all total anchors, not only those in this layer's mask.
            for (int a = 0; a < l.total; ++a) {
                const box anchor = {0, 0, l.biases[2 * a] / netw, l.biases[2 * a + 1] / neth};
                const float iou = box_iou(anchor, truth_shift);
                if (iou > best_iou) {
                    best_iou = iou;
                    best_n = a;
                }
            }
            const int class_id = mapped_class(l, (int)tr[4]);
            const float multiplier = class_multiplier(l, class_id);
            // Trains one slot of the truth's cell. Box deltas are added, objectness is pulled
            // toward 1 over whatever the first pass set, the class delta is applied and the
            // statistics are counted.
            auto train_slot = [&](int slot, int anchor) {
                const int location = slot * area + row * l.w + col;
                const int box_index = gaussian_entry_index(l, b, location, 0);
                const int obj_index = gaussian_entry_index(l, b, location, 8);
                const int class_index = gaussian_entry_index(l, b, location, 9);
                const float iou = delta_gaussian_vumo_box(truth, l.output, l.biases, anchor, box_index, col, row, l.w,
                                                          l.h, netw, neth, l.delta, 2 - truth.w * truth.h, area,
                                                          l.iou_normalizer * multiplier, l.iou_loss, l.uc_normalizer,
                                                          l.vumo_point, l.max_delta);
                avg_obj += l.output[obj_index];
                l.delta[obj_index] = multiplier * l.obj_normalizer * (1 - l.output[obj_index]);
                head_delta_class(l.output, l.delta, class_index, class_id, l.classes, area, gaussian_class_rule(l), &avg_cat);
                ++count;
                ++class_count;
                if (iou > .5f) recall += 1;
                if (iou > .75f) recall75 += 1;
                avg_iou += iou;
            };
            const int mask_n = mask_slot(l, best_n);
            // The truth trains here only when its best anchor belongs to this layer; otherwise it
            // gives this layer no positive.
            if (mask_n >= 0) train_slot(mask_n, best_n);
            // An iou_thresh below 1 also trains every other masked anchor whose shape match, by
            // iou_thresh_kind, exceeds it.
            if (l.iou_thresh < 1.0f)
                for (int a = 0; a < l.total; ++a) {
                    const int slot = mask_slot(l, a);
                    if (slot < 0 || a == best_n) continue;
                    const box anchor = {0, 0, l.biases[2 * a] / netw, l.biases[2 * a + 1] / neth};
                    if (box_iou_kind(anchor, truth_shift, l.iou_thresh_kind) > l.iou_thresh) train_slot(slot, a);
                }
        }

        // Runs after every truth of the image, so each slot's deltas are complete. It receives the
        // class and box start indices, the plane stride, the class count and the 8 box planes.
        for (int row = 0; row < l.h; ++row)
            for (int col = 0; col < l.w; ++col)
                for (int s = 0; s < l.n; ++s) {
                    const int location = s * area + row * l.w + col;
                    average_box_deltas(gaussian_entry_index(l, b, location, 9), gaussian_entry_index(l, b, location, 0), area,
                                       l.classes, 8, l.delta);
                }
    }

    // The split works on a copy. It takes the total, then the sum with the sigma planes zeroed
    // (means, objectness and classes), then the sum with the mean planes zeroed too (objectness
    // and classes only). The differences give the printed iou_loss and uc_loss, and the cost is
    // the full sum of squares.
    const size_t total_values = (size_t)l.batch * l.outputs;
    std::vector<float> copy(l.delta, l.delta + total_values);
    auto sum_squares = [&] {
        double s = 0;
        for (float v : copy) s += (double)v * v;
        return s;
    };
    auto zero_planes = [&](std::initializer_list<int> planes) {
        for (int b = 0; b < l.batch; ++b)
            for (int s = 0; s < l.n; ++s)
                for (int p : planes) {
                    float *d = copy.data() + gaussian_entry_index(l, b, s * area, p);
                    std::fill(d, d + area, 0.f);
                }
    };
    const double total = sum_squares();
    zero_planes({1, 3, 5, 7});
    const double box_part = sum_squares();
    zero_planes({0, 2, 4, 6});
    const double class_loss = sum_squares();
    *l.cost = (float)total;
    info_print(
        stderr,
        "Region %d Avg IOU: %f, Class: %f, Obj: %f, No Obj: %f, .5R: %f, .75R: %f,  count: %d, class_loss = %.2f, "
        "iou_loss = %.2f, uc_loss = %.2f, total_loss = %.2f \n",
        state.index, avg_iou / count, avg_cat / class_count, avg_obj / count, avg_anyobj / (l.n * area * l.batch),
        recall / count, recall75 / count, count, class_loss / l.batch, (box_part - class_loss) / l.batch,
        (total - box_part) / l.batch, total / l.batch);
}

// activated lets a caller whose output is already activated skip that step here.
void forward_gaussian_vumo_on_host(layer l, network_state state, bool activated)
{
    const size_t count = (size_t)l.batch * l.outputs;
    memcpy(l.output, state.input, count * sizeof(float));
    if (!activated) activate_gaussian_vumo_output(l);
    // delta is cleared first because box deltas are added with += and several truths can reach one
    // slot.
    memset(l.delta, 0, count * sizeof(float));
    if (state.train) gaussian_vumo_training_loss(l, state);
}

// The host path activates its copy of the input.
void forward_gaussian_vumo_layer(layer l, network_state state) { forward_gaussian_vumo_on_host(l, state, false); }

void backward_gaussian_vumo_layer(layer l, network_state state) { backward_head_layer(l, state); }

void resize_gaussian_vumo_layer(layer *l, int w, int h)
{
    // The same 9 as at construction.
    resize_head_layer(l, w, h, 9);
}

void free_gaussian_vumo_arrays(layer *l) { free_head_arrays(l); }

// Counts slots of image 0 whose objectness exceeds thresh. The fill below uses the same test, so
// for one thresh it writes exactly this many detections.
int gaussian_vumo_num_detections(layer l, float thresh)
{
    int count = 0;
    for (int s = 0; s < l.n; ++s)
        for (int i = 0; i < l.w * l.h; ++i)
            if (l.output[gaussian_entry_index(l, 0, s * l.w * l.h + i, 8)] > thresh) ++count;
    return count;
}

// Writes one detection per slot of image 0 above thresh, in cell then slot order, packed from
// dets[0], and returns the count.
int fill_gaussian_vumo_detections(layer l, int w, int h, int netw, int neth, float thresh, int relative,
                                  detection *dets, int letter, int class_capacity)
{
    const float *predictions = l.output;
    const int area = l.w * l.h;
    const int classes = std::min(l.classes, class_capacity);
    int count = 0;
    for (int i = 0; i < area; ++i) {
        const int row = i / l.w;
        const int col = i % l.w;
        for (int s = 0; s < l.n; ++s) {
            const int location = s * area + i;
            const float objectness = predictions[gaussian_entry_index(l, 0, location, 8)];
            if (!(objectness > thresh)) continue;
            detection &d = dets[count];
            const int box_index = gaussian_entry_index(l, 0, location, 0);
            d.bbox = get_gaussian_vumo_box(predictions, l.biases, l.mask[s], box_index, col, row, l.w, l.h, netw,
                                           neth, area, l.vumo_point);
            d.objectness = objectness;
            d.classes = classes;
            // The four sigma planes are copied out when the detection has a uc array, and summed
            // either way.
            float uncertainty = 0;
            for (int k = 0; k < 4; ++k) {
                const float u = predictions[box_index + (2 * k + 1) * area];
                if (d.uc) d.uc[k] = u;
                uncertainty += u;
            }
            d.points = l.vumo_point;
            // Example: sigmas 0.1, 0.2, 0.1 and 0.2 give certainty 0.85. With objectness 0.9 and
            // class 0.8 the probability is 0.612, kept only above thresh.
            const float certainty = 1 - uncertainty / 4;
            for (int j = 0; j < classes; ++j) {
                const float prob =
                    certainty * objectness * predictions[gaussian_entry_index(l, 0, location, 9 + j)];
                d.prob[j] = prob > thresh ? prob : 0;
            }
            ++count;
        }
    }
    // Box correction to the image size runs only over the count entries written.
    correct_head_boxes(dets, count, w, h, netw, neth, relative, letter);
    return count;
}

int get_gaussian_vumo_detections(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                                 detection *dets, int letter)
{
    // map is not used here; every class is written.
    return fill_gaussian_vumo_detections(l, w, h, netw, neth, thresh, relative, dets, letter, l.classes);
}
