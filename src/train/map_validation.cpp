// mAP bookkeeping and validation: matching the candidates of each image to its truth, the
// precision/recall curves and average precision of each class, and the validation pass over a list.
#include "train/map_validation.h"
#include "train/detector_common.h"

#include "layers/heads/box_geometry.h"
#include "train/data.h"
#include "image/image.h"
#include "core/layer.h"
#include "core/network.h"
#include "base/option_list.h"
#include "core/parser.h"
#include "base/utils.h"
#include "core/weights.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

label_box *read_label_boxes(const char *image_path, int classes, int *count)
{
    // The buffer is as long as the image path plus its terminator, and image_path_to_label_path
    // writes the label path into it.
    std::string label_path(strlen(image_path) + 1, '\0');
    image_path_to_label_path(image_path, label_path.data());
    // Classes outside 0..classes-1 are dropped before the count is returned, so map_add_image can
    // index its per-class vectors by id; the caller frees the array.
    label_box *boxes = read_boxes(label_path.c_str(), count);
    *count = drop_out_of_range_labels(boxes, *count, classes);
    return boxes;
}

box label_to_box(const label_box &t)
{
    // Copies only the geometry fields so box_iou can compare a label with a candidate.
    return box{t.x, t.y, t.w, t.h};
}

}  // namespace

map_accumulator make_map_accumulator(int classes)
{
    map_accumulator acc;
    acc.classes = classes;
    // Every per-class vector gets classes zeroed entries, indexed by class id.
    acc.truth_per_class.assign(classes, 0);
    acc.tp_per_class.assign(classes, 0);
    acc.fp_per_class.assign(classes, 0);
    acc.iou_sum_per_class.assign(classes, 0.f);
    return acc;
}

int drop_out_of_range_labels(label_box *boxes, int count, int classes)
{
    // Compacts in place, keeping order; e.g. ids {0, 7, 2} with classes 3 become {0, 2} and 2 is
    // returned, and slots past the new count keep stale entries.
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (boxes[i].id >= 0 && boxes[i].id < classes) boxes[kept++] = boxes[i];
    return kept;
}

void map_add_image(map_accumulator &acc, const detection *dets, int nboxes, const label_box *truth, int num_labels,
                   const label_box *difficult, int num_difficult, int image_pos, float iou_thresh, float conf_thresh)
{
    // Truth is counted per class before matching, so every label counts even if no candidate
    // reaches it.
    for (int j = 0; j < num_labels; ++j) ++acc.truth_per_class[truth[j].id];
    // Marks where this image's entries begin, so the duplicate check below looks only at this
    // image.
    const size_t checkpoint = acc.detections.size();
    for (int i = 0; i < nboxes; ++i) {
        for (int c = 0; c < acc.classes; ++c) {
            const float prob = dets[i].prob[c];
            // The negated comparison skips zero, negative and NaN probabilities; each remaining
            // (candidate, class) pair becomes its own entry.
            if (!(prob > 0)) continue;
            scored_detection entry = {dets[i].bbox, prob, c, image_pos, 0, -1};
            float max_iou = 0;
            int truth_index = -1;
            for (int j = 0; j < num_labels; ++j) {
                if (truth[j].id != c) continue;
                const float iou = box_iou(dets[i].bbox, label_to_box(truth[j]));
                // Picks the same-class label with the highest IoU above iou_thresh; on equal IoU
                // the earlier label stays.
                if (iou > iou_thresh && (truth_index < 0 || iou > max_iou)) {
                    max_iou = iou;
                    truth_index = j;
                }
            }
            bool removed = false;
            if (truth_index >= 0) {
                entry.matched = 1;
                // Truth ids are global: unique_truth_count holds the labels of all earlier images,
                // so label 1 of an image that follows images with 3 and 4 labels gets id 8.
                entry.truth_id = acc.unique_truth_count + truth_index;
            } else if (difficult) {
                for (int j = 0; j < num_difficult && !removed; ++j)
                    removed = difficult[j].id == c && box_iou(dets[i].bbox, label_to_box(difficult[j])) > iou_thresh;
            }
            // Entries below conf_thresh still enter the list, because the curves sweep every
            // score; only the threshold counters below stop at conf_thresh.
            if (!removed) acc.detections.push_back(entry);

            if (!(prob > conf_thresh)) continue;
            // Only matched entries can be TPs. The duplicate scan stops before the last entry,
            // which is this one, and earlier entries of this image count whatever their score.
            bool true_positive = !removed && entry.matched;
            // A second detection of the same object in this image is a false positive.
            for (size_t k = checkpoint; true_positive && k + 1 < acc.detections.size(); ++k)
                if (acc.detections[k].truth_id == entry.truth_id) true_positive = false;
            if (true_positive) {
                ++acc.tp_for_thresh;
                ++acc.tp_per_class[c];
                // avg_iou holds a running sum here; map_finish divides it.
                acc.avg_iou += max_iou;
                acc.iou_sum_per_class[c] += max_iou;
            } else {
                ++acc.fp_for_thresh;
                ++acc.fp_per_class[c];
            }
        }
    }
    // Advanced only after the image, so this image's truth ids start at the old total.
    acc.unique_truth_count += num_labels;
}

double average_precision(const pr_point *curve, int ranks, int recall_points)
{
    // An empty list gives AP 0.
    if (ranks <= 0) return 0;
    // Area under the curve: walks the ranks backward, keeping the highest precision seen so far
    // and adding each recall step times it; the final term covers recall from 0 to the first rank.
    // E.g. (recall, precision) (0.5, 1), (0.5, 0.5), (1, 0.67) gives 0.5·0.67 + 0 + 0.5·1 ≈ 0.83.
    if (recall_points == 0) {
        double last_recall = curve[ranks - 1].recall;
        double max_precision = curve[ranks - 1].precision;
        double ap = 0;
        for (int r = ranks - 2; r >= 0; --r) {
            if (curve[r].precision > max_precision) max_precision = curve[r].precision;
            ap += (last_recall - curve[r].recall) * max_precision;
            last_recall = curve[r].recall;
        }
        return ap + last_recall * max_precision;
    }
    double sum = 0;
    // N points use the targets k/(N−1), e.g. N = 11 gives 0, 0.1 … 1; each target adds the best
    // precision of any rank whose recall reaches it, or 0 if none does.
    for (int k = 0; k < recall_points; ++k) {
        // One recall point has no spacing: its only target is recall 0.
        const double target = recall_points > 1 ? (double)k / (recall_points - 1) : 0.0;
        double best = 0;
        for (int r = 0; r < ranks; ++r)
            if (curve[r].recall >= target && curve[r].precision > best) best = curve[r].precision;
        sum += best;
    }
    return sum / recall_points;
}

float map_finish(map_accumulator &acc, char **names, int names_count, int recall_points, float iou_thresh,
                 float conf_thresh, double *ap_per_class, std::vector<pr_point> *curves_out)
{
    const int classes = acc.classes;
    std::vector<scored_detection> &dets = acc.detections;
    // The stable sort puts the highest score first, and equal scores keep insertion order (image,
    // then candidate, then class).
    std::stable_sort(dets.begin(), dets.end(),
                     [](const scored_detection &a, const scored_detection &b) { return a.score > b.score; });
    const int ranks = (int)dets.size();
    info_print(stdout, "\n detections_count = %d, unique_truth_count = %d  \n", ranks, acc.unique_truth_count);

    std::vector<int> detections_per_class(classes, 0);
    // These counts are used only by the consistency line printed at the last rank.
    for (const scored_detection &d : dets) ++detections_per_class[d.class_id];

    // Curves are stored class after class: curve c occupies [c * ranks, (c + 1) * ranks).
    std::vector<pr_point> curves((size_t)classes * ranks);
    // One flag per truth id, so each truth box can be claimed by only one entry.
    std::vector<char> truth_taken(acc.unique_truth_count, 0);
    for (int r = 0; r < ranks; ++r) {
        if (r % 100 == 0) info_print(stdout, " rank = %d of ranks = %d \r", r, ranks);
        // Carries each class's cumulative tp and fp forward, so every class has a point at every
        // rank, not only at ranks holding its own entries.
        if (r > 0)
            for (int c = 0; c < classes; ++c) {
                curves[(size_t)c * ranks + r].tp = curves[(size_t)c * ranks + r - 1].tp;
                curves[(size_t)c * ranks + r].fp = curves[(size_t)c * ranks + r - 1].fp;
            }
        const scored_detection &d = dets[r];
        pr_point &own = curves[(size_t)d.class_id * ranks + r];
        // The highest-scoring match claims the truth; later entries matched to the same truth
        // count as FP.
        if (d.matched && !truth_taken[d.truth_id]) {
            truth_taken[d.truth_id] = 1;
            ++own.tp;
        } else {
            ++own.fp;
        }
        for (int c = 0; c < classes; ++c) {
            pr_point &p = curves[(size_t)c * ranks + r];
            const int truth = acc.truth_per_class[c];
            // A class with no truth keeps recall 0 and, having no TPs, precision 0, so its AP is 0
            // under either method.
            p.fn = truth - p.tp;
            p.precision = p.tp + p.fp > 0 ? (double)p.tp / (p.tp + p.fp) : 0;
            p.recall = truth > 0 ? (double)p.tp / truth : 0;
            // At the last rank, tp + fp of a class should equal its entry count; a difference is
            // printed.
            if (r == ranks - 1 && detections_per_class[c] != p.tp + p.fp)
                info_print(stdout, " class_id: %d - detections = %d, tp+fp = %d, tp = %d, fp = %d \n", c,
                           detections_per_class[c], p.tp + p.fp, p.tp, p.fp);
        }
    }

    double ap_sum = 0;
    for (int c = 0; c < classes; ++c) {
        const double ap = average_precision(curves.data() + (size_t)c * ranks, ranks, recall_points);
        if (ap_per_class) ap_per_class[c] = ap;
        // A null or short name list prints an empty name.
        info_print(stdout, "class_id = %d, name = %s, ap = %2.2f%%   \t (TP = %d, FP = %d) \n", c,
                   c < names_count && names ? names[c] : "", ap * 100, acc.tp_per_class[c], acc.fp_per_class[c]);
        ap_sum += ap;
    }
    // The plain mean over all classes, including those without truth, which score 0.
    const float mean_average_precision = classes > 0 ? (float)(ap_sum / classes) : 0.f;
    // Moved out only after every AP has been computed from it.
    if (curves_out) *curves_out = std::move(curves);

    // These statistics come from map_add_image's threshold counters, not from the curves.
    const int tp = acc.tp_for_thresh, fp = acc.fp_for_thresh;
    const float precision = (float)tp / ((float)tp + (float)fp);
    // The denominator is tp plus the missed truth, which totals unique_truth_count.
    const float recall = (float)tp / ((float)tp + (float)(acc.unique_truth_count - tp));
    const float f1_score = 2.f * precision * recall / (precision + recall);
    info_print(stdout, "\n for conf_thresh = %1.2f, precision = %1.2f, recall = %1.2f, F1-score = %1.2f \n",
               conf_thresh, precision, recall, f1_score);
    // Averaged over TP + FP, not over TPs alone; e.g. 3 TPs with IoU sum 2.1 and 1 FP give 0.525.
    const float avg_iou = tp + fp > 0 ? acc.avg_iou / (float)(tp + fp) : acc.avg_iou;
    info_print(stdout, " for conf_thresh = %0.2f, TP = %d, FP = %d, FN = %d, average IoU = %2.2f %% \n", conf_thresh,
               tp, fp, acc.unique_truth_count - tp, avg_iou * 100);

    info_print(stdout, "\n IoU threshold = %2.0f %%, ", iou_thresh * 100);
    if (recall_points)
        info_print(stdout, "used %d Recall-points \n", recall_points);
    else
        info_print(stdout, "used Area-Under-Curve for each unique Recall \n");
    info_print(stdout, " mean average precision (mAP@%0.2f) = %f, or %2.2f %% \n", iou_thresh, mean_average_precision,
               mean_average_precision * 100);
    return mean_average_precision;
}

// ---------------------------------------------------------------- validation

extern "C" QUILLON_API float validate_detector_map(const char *data_file, const char *cfg_file,
                                                   const char *weights_file, float conf_thresh, float iou_thresh,
                                                   int recall_points, int letter_box, network *shared_net)
{
    // Forwards without an observer.
    return run_map_validation(data_file, cfg_file, weights_file, conf_thresh, iou_thresh, recall_points, shared_net,
                              nullptr);
}

float run_map_validation(const char *data_file, const char *cfg_file, const char *weights_file, float conf_thresh,
                         float iou_thresh, int recall_points, network *shared_net, validation_observer *observer)
{
    list *options = read_data_options(data_file);
    const char *valid_images = option_find_str(options, "valid", "data/train.txt");
    const char *difficult_images = option_find(options, "difficult");
    const char *name_list = option_find_str(options, "names", "data/names.list");
    // With a shared network, valid falls back to the train list instead of the fixed default.
    if (shared_net) {
        const char *train_images = option_find_str(options, "train", "data/train.txt");
        valid_images = option_find_str(options, "valid", train_images);
    }

    network own_net = {};
    if (shared_net) {
        // The shared network's recurrent state is saved and cleared so validation starts fresh; it
        // is restored at the end.
        save_recurrent_state(*shared_net);
        reset_recurrent_state(*shared_net);
    } else {
        // Its own network is built from the cfg, weights are loaded when given, and batchnorm is
        // fused before inference; it is freed at the end.
        own_net = parse_network_cfg_custom(cfg_file, 1, 1);
        if (weights_file) load_weights(&own_net, weights_file);
        fuse_conv_batchnorm(own_net);
        calculate_binary_weights(own_net);
    }
    network &net = shared_net ? *shared_net : own_net;

    const int last_classes = net.layers[net.n - 1].classes;
    int names_count = 0;
    char **names = read_class_names(name_list, last_classes, &names_count);
    // A mismatch is reported and waits for a key, then continues with the padded names.
    if (names_count != last_classes) {
        report_names_mismatch(name_list, names_count, last_classes, cfg_file);
        wait_for_key();
    }

    srand((unsigned)time(nullptr));
    info_print(stdout, "\n calculation mAP (mean average precision)...\n");
    int m = 0;
    char **paths = get_paths(valid_images, &m);
    int difficult_count = 0;
    // Difficult labels are paired with the valid list by index.
    char **paths_difficult = difficult_images ? get_paths(difficult_images, &difficult_count) : nullptr;

    const layer l = last_detection_layer(net);
    const int classes = l.classes;
    map_accumulator acc = make_map_accumulator(classes);
    if (observer) observer->begin(classes);

    // A low threshold lets nearly all candidates reach the curves; conf_thresh applies only to the
    // statistics.
    const float thresh = 0.005f;
    const float hier_thresh = 0;
    // Up to four loader threads, each with its own buffers.
    const int nthreads = std::min(4, m);
    std::vector<image> val(nthreads), val_resized(nthreads), buf(nthreads), buf_resized(nthreads);
    std::vector<pthread_t> thr(nthreads);

    load_args args = {};
    args.w = net.w;
    args.h = net.h;
    args.c = net.c;
    args.type = net.letter_box ? LOAD_LETTERBOX : LOAD_IMAGE;

    const time_t start = time(nullptr);
    // Starts loading the first nthreads images before the loop.
    for (int t = 0; t < nthreads; ++t) {
        args.path = paths[t];
        args.im = &buf[t];
        args.resized = &buf_resized[t];
        thr[t] = load_data_in_thread(args);
    }
    // Each pass handles the images loaded by the previous one, i − nthreads … i − 1, while loading
    // i … i + nthreads − 1; e.g. m = 10 and 4 threads handle 0–3, 4–7 and 8–9 at i = 4, 8 and 12.
    for (int i = nthreads; i < m + nthreads; i += nthreads) {
        info_print(stderr, "\r%d", i);
        for (int t = 0; t < nthreads && i + t - nthreads < m; ++t) {
            // Joined before its buffers are read, and copied out before the next load reuses
            // buf[t].
            pthread_join(thr[t], nullptr);
            val[t] = buf[t];
            val_resized[t] = buf_resized[t];
        }
        for (int t = 0; t < nthreads && i + t < m; ++t) {
            args.path = paths[i + t];
            args.im = &buf[t];
            args.resized = &buf_resized[t];
            thr[t] = load_data_in_thread(args);
        }
        for (int t = 0; t < nthreads && i + t - nthreads < m; ++t) {
            const int image_index = i + t - nthreads;
            const char *path = paths[image_index];
            network_predict(net, val_resized[t].data);

            int nboxes = 0;
            // With letterboxing the boxes are requested for the picture's width and height;
            // otherwise for 1 by 1.
            detection *dets = net.letter_box
                                  ? get_network_boxes(&net, val[t].w, val[t].h, thresh, hier_thresh, nullptr, 1,
                                                      &nboxes, 1)
                                  : get_network_boxes(&net, 1, 1, thresh, hier_thresh, nullptr, 0, &nboxes, 0);
            // Suppression runs before matching, so the duplicates it removes never count as FPs.
            suppress_detections(dets, nboxes, l);

            int num_labels = 0;
            label_box *truth = read_label_boxes(path, classes, &num_labels);
            int num_difficult = 0;
            label_box *truth_difficult = nullptr;
            // A difficult list shorter than the valid list yields a zeroed one-element array with
            // count 0, so nothing is removed for that image.
            if (paths_difficult && image_index < difficult_count)
                truth_difficult = read_label_boxes(paths_difficult[image_index], classes, &num_difficult);
            else if (paths_difficult)
                truth_difficult = (label_box *)xcalloc(1, sizeof(label_box));

            map_add_image(acc, dets, nboxes, truth, num_labels, truth_difficult, num_difficult, image_index,
                          iou_thresh, conf_thresh);
            if (observer) observer->add_image(image_index, path, val[t].w, val[t].h, dets, nboxes, truth, num_labels);

            // The label arrays, candidates and both images are freed once the observer has seen
            // them.
            free(truth_difficult);
            free(truth);
            free_detections(dets, nboxes);
            free_image(val[t]);
            free_image(val_resized[t]);
        }
    }

    std::vector<double> ap(classes);
    std::vector<pr_point> curves;
    // Read before map_finish, whose sort leaves the size unchanged.
    const int ranks = (int)acc.detections.size();
    // Curves are moved out only when an observer will receive them.
    const float mean_average_precision = map_finish(acc, names, std::max(names_count, classes), recall_points,
                                                    iou_thresh, conf_thresh, ap.data(), observer ? &curves : nullptr);

    info_print(stderr, "Total Detection Time: %d Seconds\n", (int)(time(nullptr) - start));
    info_print(stdout, "\nSet -points flag:\n");
    info_print(stdout, " `-points 101` for MS COCO \n");
    info_print(stdout, " `-points 11` for PascalVOC 2007 (uncomment `difficult` in voc.data) \n");
    info_print(stdout, " `-points 0` (AUC) for ImageNet, PascalVOC 2010-2012, your custom dataset\n");
    if (observer) observer->finish(curves, ranks, ap, names, std::max(names_count, classes));

    // After padding, the name array holds max(names_count, last_classes) strings.
    free_class_names(names, std::max(names_count, last_classes));
    for (int i = 0; i < m; ++i) free(paths[i]);
    free(paths);
    if (paths_difficult) {
        for (int i = 0; i < difficult_count; ++i) free(paths_difficult[i]);
        free(paths_difficult);
    }
    free_options(options);
    // The shared network gets its saved recurrent state back; its own network is freed.
    if (shared_net) restore_recurrent_state(*shared_net);
    else free_network(own_net);
    return mean_average_precision;
}
