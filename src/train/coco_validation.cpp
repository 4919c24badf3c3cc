// The COCO side of a validation pass: each picture's candidates as COCO detections in pixels (every
// class with a probability, the 100 best of the picture), its truth from the imported annotations or
// the label files, then the evaluation, the printed figures, the results file and the pictures.
#include "train/coco_validation.h"

#include "base/utils.h"
#include "dataset/dataset.h"
#include "image/image.h"
#include "train/data.h"
#include "train/map_validation.h"
#include "train/validation_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Detections as written to the results file: boxes to a thousandth of a pixel, scores to six
// decimals, and evaluated as written so that the standard tooling finds the same figures.
double rounded(double v, double scale) { return std::round(v * scale) / scale; }

// The cap is applied in add_image after sorting by score, so a picture keeps its 100
// highest-scoring class detections across all classes; the same number is printed in the summary
// header.
constexpr int max_detections_per_picture = 100;

// Receives the pass through the validation_observer overrides. begin sets the class count that
// add_image loops over, so it must come first. add_image fills the per-picture vectors at the
// picture's list position, and finish stores the curve data and class names used for drawing.
struct coco_observer : validation_observer {
    int classes = 0;
    // Read only by add_image, for the confusion matrix; run_coco_validation sets both before
    // starting the pass.
    float conf_thresh, iou_thresh;
    std::vector<std::string> paths;
    std::vector<int> widths, heights;
    std::vector<std::vector<coco_detection>> dets;  // per picture, image field = list position
    // Each picture's label-file boxes in pixel corner form, kept in case the annotations file
    // cannot be loaded and the label files become the truth.
    std::vector<std::vector<coco_truth>> label_truth;
    confusion_matrix confusion;
    // curves, ranks and ap come from finish and are only passed on to draw_pr_curves.
    std::vector<pr_point> curves;
    int ranks = 0;
    std::vector<double> ap;
    std::vector<std::string> names;

    void begin(int count) override
    {
        classes = count;
        confusion = make_confusion_matrix(count);
    }

    void add_image(int image_pos, const char *path, int width, int height, const detection *d, int nboxes,
                   const label_box *truth, int num_labels) override
    {
        // A position past the end grows all five parallel vectors together, so they keep one
        // length; positions that are skipped keep empty entries.
        if ((int)paths.size() <= image_pos) {
            paths.resize(image_pos + 1);
            widths.resize(image_pos + 1);
            heights.resize(image_pos + 1);
            dets.resize(image_pos + 1);
            label_truth.resize(image_pos + 1);
        }
        paths[image_pos] = path;
        widths[image_pos] = width;
        heights[image_pos] = height;
        std::vector<coco_detection> found;
        for (int i = 0; i < nboxes; ++i)
            for (int c = 0; c < classes; ++c) {
                // Written as a negation so that zero, negative and NaN probabilities are all
                // skipped; each class with a positive probability becomes its own detection of the
                // same box.
                if (!(d[i].prob[c] > 0)) continue;
                const box &b = d[i].bbox;
                // The box is centre-form and relative to the picture, while COCO wants the
                // top-left corner and size in pixels. Example: x = 0.5 and w = 0.2 on a 640-wide
                // picture give left (0.5 - 0.1) * 640 = 256 and width 128.
                found.push_back({image_pos, c,
                                 {rounded((b.x - b.w / 2) * width, 1e3), rounded((b.y - b.h / 2) * height, 1e3),
                                  rounded(b.w * width, 1e3), rounded(b.h * height, 1e3)},
                                 rounded(d[i].prob[c], 1e6)});
            }
        // Highest score first. The sort is stable, so equal scores stay in box-then-class order
        // and the detections that survive the cap below do not vary between runs.
        std::stable_sort(found.begin(), found.end(),
                         [](const coco_detection &a, const coco_detection &b) { return a.score > b.score; });
        if (found.size() > (size_t)max_detections_per_picture) found.resize(max_detections_per_picture);
        dets[image_pos] = std::move(found);
        for (int j = 0; j < num_labels; ++j) {
            const label_box &t = truth[j];
            // Truth gets the same pixel conversion without rounding; its area is the box area in
            // pixels and it is never marked as a crowd.
            const coco_box b{(t.x - t.w / 2) * width, (t.y - t.h / 2) * height, t.w * width, t.h * height};
            label_truth[image_pos].push_back({image_pos, t.id, b, b.w * b.h, false});
        }
        // The confusion matrix works on the relative boxes and the two thresholds, not on the
        // capped list.
        add_confusion(confusion, d, nboxes, truth, num_labels, conf_thresh, iou_thresh);
    }

    void finish(const std::vector<pr_point> &c, int r, const std::vector<double> &a, char **n, int count) override
    {
        curves = c;
        ranks = r;
        ap = a;
        // Names missing from n, or past count, fall back to the class index. With count = 2 and
        // three classes, the names are the two given ones and "2".
        for (int k = 0; k < classes; ++k) names.push_back(k < count && n && n[k] ? n[k] : std::to_string(k));
    }
};

void save_picture(image im, const std::string &path)
{
    // The image is freed whether or not the write succeeded; a failed write is only reported.
    if (!save_image_png(im, path.c_str())) fprintf(stderr, "Failed to write image %s\n", path.c_str());
    free_image(im);
}

}  // namespace

coco_pass run_coco_validation(const char *data_file, const char *cfg_file, const char *weights_file, float conf_thresh,
                              float iou_thresh, int recall_points, network *shared_net, const char *results_json,
                              const char *pictures_prefix)
{
    coco_pass pass;
    pass.stats.fill(-1);
    coco_observer observer;
    observer.conf_thresh = conf_thresh;
    observer.iou_thresh = iou_thresh;
    // The map pass feeds the observer. Once it returns, the observer holds each picture's path,
    // size, detections and label truth, and the confusion matrix.
    pass.map = run_map_validation(data_file, cfg_file, weights_file, conf_thresh, iou_thresh, recall_points, shared_net,
                                  &observer);
    const int classes = observer.classes;

    coco_ground_truth truth;
    problem_list problems;
    // On failure the problems are printed and the loader is called again without a data file,
    // which gives the label-file truth the message announces.
    if (!load_coco_ground_truth(data_file, observer.paths, classes, truth, problems)) {
        for (const std::string &p : problems) fprintf(stderr, "%s\n", p.c_str());
        fprintf(stderr, "The COCO figures are measured against the label files instead.\n");
        load_coco_ground_truth(nullptr, observer.paths, classes, truth, problems);
    }

    // Pictures in ascending id order, as the standard tooling walks them.
    std::vector<int> order;
    int unannotated = 0;
    for (int i = 0; i < (int)observer.paths.size(); ++i) {
        // A negative image id marks a picture absent from the annotations; it is counted and left
        // out of the COCO figures.
        if (truth.image_ids[i] >= 0) order.push_back(i);
        else ++unannotated;
    }
    if (unannotated)
        fprintf(stderr, "%d pictures of the valid list are not in the annotations file and are left out of the COCO figures\n",
                unannotated);
    // Ties on the id are broken by list position, so the order is total. Example: positions 0, 1
    // and 2 with ids 42, 7 and 42 give the order 1, 0, 2.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return truth.image_ids[a] != truth.image_ids[b] ? truth.image_ids[a] < truth.image_ids[b] : a < b;
    });
    std::vector<coco_truth> all_truth;
    std::vector<coco_detection> all_dets;
    std::vector<coco_result_entry> results;
    // index, the rank in this order, becomes the image field seen by coco_evaluate, while the
    // results file keeps the annotation image id.
    for (int index = 0; index < (int)order.size(); ++index) {
        const int i = order[index];
        if (truth.from_annotations) {
            // Annotation objects are taken with their own box, area and crowd flag, without the
            // conversion the label boxes went through.
            for (const dataset_object &o : truth.objects[i])
                all_truth.push_back({index, o.category, {o.x, o.y, o.w, o.h}, o.area, o.crowd});
        } else {
            for (coco_truth t : observer.label_truth[i]) {
                t.image = index;
                all_truth.push_back(t);
            }
        }
        for (coco_detection d : observer.dets[i]) {
            // category_ids turns the class index into the annotation category id for the results
            // file; the evaluation itself keeps class indices.
            results.push_back({truth.image_ids[i], truth.category_ids[d.category], d.box.x, d.box.y, d.box.w, d.box.h,
                               d.score});
            d.image = index;
            all_dets.push_back(d);
        }
    }
    // Only the ordered, annotated pictures take part; unannotated pictures contribute neither
    // truth nor detections.
    const coco_result result = coco_evaluate(all_truth, all_dets, (int)order.size(), classes);
    pass.stats = result.stats;
    info_print(stdout, "\n COCO figures (%s truth, %zu pictures, at most %d detections each):\n%s\n%s",
               truth.from_annotations ? "annotations" : "label-file", order.size(), max_detections_per_picture,
               coco_summary_text(result).c_str(), coco_class_table(result, observer.names).c_str());

    if (results_json) {
        std::string error;
        // A failed write is reported on stderr and leaves the returned figures unchanged.
        if (write_coco_results(results_json, results, error)) info_print(stdout, " COCO results: %s\n", results_json);
        else fprintf(stderr, "%s\n", error.c_str());
    }
    if (pictures_prefix) {
        const std::string prefix = pictures_prefix;
        save_picture(draw_pr_curves(observer.curves, observer.ranks, observer.ap, observer.names, iou_thresh, 1000, 640),
                     prefix + "_pr_curves.png");
        // Cells of about 100 pixels up to a few dozen classes.
        const int side = std::clamp(100 * (classes + 1) + 120, 520, 1800);
        // The matrix picture is 160 pixels wider than it is high, for instance 680 by 520 with
        // three classes.
        save_picture(draw_confusion_matrix(observer.confusion, observer.names, conf_thresh, iou_thresh, side + 160, side),
                     prefix + "_confusion.png");
        info_print(stdout, " Pictures: %s_pr_curves.png, %s_confusion.png\n", pictures_prefix, pictures_prefix);
    }
    return pass;
}

extern "C" QUILLON_API float validate_detector_coco(const char *data_file, const char *cfg_file,
                                                    const char *weights_file, float conf_thresh, float iou_thresh,
                                                    int recall_points, const char *results_json,
                                                    const char *pictures_prefix, double *coco_stats,
                                                    network *existing_net)
{
    const coco_pass pass = run_coco_validation(data_file, cfg_file, weights_file, conf_thresh, iou_thresh,
                                               recall_points, existing_net, results_json, pictures_prefix);
    // When coco_stats is given it receives coco_stat_count values, so the caller's array must hold
    // at least that many.
    if (coco_stats) std::copy(pass.stats.begin(), pass.stats.end(), coco_stats);
    return pass.map;
}
