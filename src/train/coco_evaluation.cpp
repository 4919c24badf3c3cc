// The COCO detection metrics, following the published evaluation rules step by step: per image and
// category, detections sorted by score (stable) and cut at 100, truth ordered with the ignored last,
// each detection taking the best remaining truth at or above the threshold; then per category, area
// range and detection limit, the cumulated precision with its monotone envelope read at 101 recall
// points.
#include "train/coco_evaluation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace {

// Areas are in squared pixels, and both bounds count as inside. An area of exactly 1024 is
// therefore both small and medium.
const double area_ranges[coco_area_count][2] = {{0, 1e10}, {0, 32 * 32}, {32 * 32, 96 * 96}, {96 * 96, 1e10}};
const char *const area_labels[coco_area_count] = {"all", "small", "medium", "large"};
// The last limit, 100, is also the cap that evaluate_image applies to each image's detections.
const int max_dets[coco_max_dets_count] = {1, 10, 100};

// The matches of one image and category within one area range.
struct image_evaluation {
    std::vector<double> scores;        // detections by descending score, at most 100
    // Both matched and ignored are indexed t * D + d, where D is scores.size(). The indexes of
    // truth_ignored follow the sorted truth, not the caller's order.
    std::vector<char> matched;         // [t][d]
    std::vector<char> ignored;         // [t][d]
    std::vector<char> truth_ignored;   // [g]
};

// The function sorts the truth and detections, fills a table of detection-by-truth IoUs, then
// greedily matches detections in score order at each threshold separately. Finally it marks
// unmatched detections outside the range as ignored.
image_evaluation evaluate_image(const std::vector<const coco_truth *> &truth_in,
                                const std::vector<const coco_detection *> &dets_in, int area)
{
    const double lo = area_ranges[area][0], hi = area_ranges[area][1];
    auto outside = [&](double a) { return a < lo || a > hi; };
    // Truth: the ones counted first, the ignored (crowd or outside the range) after them.
    std::vector<const coco_truth *> truth(truth_in);
    // The sort is stable, so truth keeps its given order within the counted group and within the
    // ignored group. The matching loop relies on the ignored group coming last so it can stop
    // early.
    std::stable_sort(truth.begin(), truth.end(), [&](const coco_truth *a, const coco_truth *b) {
        return (int)(a->crowd || outside(a->area)) < (int)(b->crowd || outside(b->area));
    });
    std::vector<const coco_detection *> dets(dets_in);
    // The stable sort keeps equal scores in input order, so the cut at 100 and the later merge are
    // deterministic.
    std::stable_sort(dets.begin(), dets.end(),
                     [](const coco_detection *a, const coco_detection *b) { return a->score > b->score; });
    if (dets.size() > (size_t)max_dets[coco_max_dets_count - 1]) dets.resize(max_dets[coco_max_dets_count - 1]);

    const size_t G = truth.size(), D = dets.size();
    image_evaluation e;
    e.truth_ignored.resize(G);
    for (size_t g = 0; g < G; ++g) e.truth_ignored[g] = truth[g]->crowd || outside(truth[g]->area);
    e.matched.assign(coco_iou_count * D, 0);
    e.ignored.assign(coco_iou_count * D, 0);
    for (size_t d = 0; d < D; ++d) e.scores.push_back(dets[d]->score);
    std::vector<double> ious(D * G);
    for (size_t d = 0; d < D; ++d)
        for (size_t g = 0; g < G; ++g) ious[d * G + g] = coco_iou(dets[d]->box, truth[g]->box, truth[g]->crowd);

    std::vector<char> truth_taken(G);
    for (int t = 0; t < coco_iou_count; ++t) {
        // Each threshold starts with all truth free, so a truth taken at 0.5 can still be matched
        // at 0.55.
        std::fill(truth_taken.begin(), truth_taken.end(), 0);
        for (size_t d = 0; d < D; ++d) {
            // A candidate needs an IoU of at least this value. Because only smaller values are
            // skipped, a later truth with an equal IoU replaces an earlier one. For example, at
            // 0.5, truths with IoU 0.6 and 0.6 leave m on the second.
            double best = std::min(coco_iou_threshold(t), 1 - 1e-10);
            long m = -1;
            for (size_t g = 0; g < G; ++g) {
                // A crowd region may absorb any number of detections.
                if (truth_taken[g] && !truth[g]->crowd) continue;
                // Matched to a counted object: the ignored ones that follow cannot take it.
                if (m > -1 && !e.truth_ignored[m] && e.truth_ignored[g]) break;
                if (ious[d * G + g] < best) continue;
                best = ious[d * G + g];
                m = (long)g;
            }
            if (m == -1) continue;
            // A detection matched to ignored truth (crowd or out of range) is flagged ignored, so
            // it is counted as neither true nor false positive.
            e.ignored[t * D + d] = e.truth_ignored[m];
            e.matched[t * D + d] = 1;
            truth_taken[m] = 1;
        }
    }
    // An unmatched detection outside the area range is not held against the range.
    for (size_t d = 0; d < D; ++d) {
        // A detection's size comes from its box, w * h, while truth uses its area field.
        const bool out = outside(dets[d]->box.w * dets[d]->box.h);
        for (int t = 0; t < coco_iou_count; ++t)
            if (!e.matched[t * D + d] && out) e.ignored[t * D + d] = 1;
    }
    return e;
}

// The mean of the entries above -1, or -1 when there is none.
double mean_of_measured(const std::vector<double> &values)
{
    double sum = 0;
    size_t n = 0;
    for (double v : values)
        if (v > -1) {
            sum += v;
            ++n;
        }
    return n ? sum / n : -1;
}

// AP (over recall points) or AR of the categories in [k0, k1) at one area range and limit; iou_index
// -1 averages all thresholds.
double summarize(const coco_result &r, bool ap, int iou_index, int area, int max_det_index, int k0, int k1)
{
    // All recall points of all selected categories and thresholds go into one pool. AP is
    // therefore a single mean over them, not a mean of per-category means.
    std::vector<double> values;
    for (int t = 0; t < coco_iou_count; ++t) {
        if (iou_index >= 0 && t != iou_index) continue;
        for (int k = k0; k < k1; ++k) {
            if (ap)
                for (int i = 0; i < coco_recall_count; ++i) values.push_back(r.precision_at(t, i, k, area, max_det_index));
            else
                values.push_back(r.recall_at(t, k, area, max_det_index));
        }
    }
    return mean_of_measured(values);
}

}  // namespace

double coco_iou_threshold(int t)
{
    // Spaced as numpy's linspace(.5, .95, 10): start + i * step, the last one exactly the end.
    if (t == coco_iou_count - 1) return 0.95;
    // For example, t = 1 gives 1 * 0.05 + 0.5 = 0.55, and t = 5 gives 0.75. That is why the
    // summaries use index 5 for AP75.
    const double step = (0.95 - 0.5) / (coco_iou_count - 1);
    return t * step + 0.5;
}

double coco_recall_threshold(int r)
{
    // Other points are r / 100 computed as r * 0.01, so r = 50 gives 0.5.
    if (r == coco_recall_count - 1) return 1.0;
    return r * (1.0 / (coco_recall_count - 1));
}

// Boxes are left, top, width, height, and no overlap returns 0 early. For example, d at
// (0,0,10,10) and g at (5,0,10,10) overlap in 5 * 10 = 50, giving 50 / 150 ≈ 0.333, or 50 / 100 =
// 0.5 for a crowd truth.
double coco_iou(const coco_box &d, const coco_box &g, bool crowd)
{
    const double w = std::fmin(d.x + d.w, g.x + g.w) - std::fmax(d.x, g.x);
    if (w <= 0) return 0;
    const double h = std::fmin(d.y + d.h, g.y + g.h) - std::fmax(d.y, g.y);
    if (h <= 0) return 0;
    const double i = w * h, da = d.w * d.h, ga = g.w * g.h;
    return i / (crowd ? da : da + ga - i);
}

double coco_result::precision_at(int t, int r, int k, int a, int m) const
{
    return precision[(((size_t)t * coco_recall_count + r) * categories + k) * coco_area_count * coco_max_dets_count +
                     (size_t)a * coco_max_dets_count + m];
}

double coco_result::recall_at(int t, int k, int a, int m) const
{
    return recall[((size_t)t * categories + k) * coco_area_count * coco_max_dets_count + (size_t)a * coco_max_dets_count +
                  m];
}

coco_result coco_evaluate(const std::vector<coco_truth> &truth, const std::vector<coco_detection> &detections,
                          int images, int categories)
{
    coco_result r;
    r.categories = categories;
    const size_t K = categories, A = coco_area_count, M = coco_max_dets_count;
    // Every entry starts at -1, so any category and area that is skipped below stays unmeasured
    // and is left out of the summaries.
    r.precision.assign(coco_iou_count * coco_recall_count * K * A * M, -1);
    r.recall.assign(coco_iou_count * K * A * M, -1);
    auto precision_ref = [&](int t, int i, int k, int a, int m) -> double & {
        return r.precision[(((size_t)t * coco_recall_count + i) * K + k) * A * M + (size_t)a * M + m];
    };
    auto recall_ref = [&](int t, int k, int a, int m) -> double & {
        return r.recall[((size_t)t * K + k) * A * M + (size_t)a * M + m];
    };

    // Objects and detections of each (category, image), in the order given.
    std::vector<std::vector<const coco_truth *>> truth_of(K * images);
    std::vector<std::vector<const coco_detection *>> dets_of(K * images);
    // Entries with an image or category index outside the given counts are dropped without notice.
    for (const coco_truth &g : truth)
        if (g.image >= 0 && g.image < images && g.category >= 0 && g.category < categories)
            truth_of[(size_t)g.category * images + g.image].push_back(&g);
    for (const coco_detection &d : detections)
        if (d.image >= 0 && d.image < images && d.category >= 0 && d.category < categories)
            dets_of[(size_t)d.category * images + d.image].push_back(&d);

    for (int k = 0; k < categories; ++k)
        for (int a = 0; a < coco_area_count; ++a) {
            std::vector<image_evaluation> evals;
            for (int i = 0; i < images; ++i) {
                const auto &g = truth_of[(size_t)k * images + i];
                const auto &d = dets_of[(size_t)k * images + i];
                // Images with only detections are kept, so their detections count as false
                // positives. Images with only truth are kept so their truth adds to counted_truth.
                if (g.empty() && d.empty()) continue;
                evals.push_back(evaluate_image(g, d, a));
            }
            if (evals.empty()) continue;
            size_t counted_truth = 0;
            for (const image_evaluation &e : evals)
                for (char ig : e.truth_ignored) counted_truth += !ig;
            // Without counted truth, recall has no denominator, so this category and area keeps
            // its -1 entries.
            if (counted_truth == 0) continue;
            for (int m = 0; m < coco_max_dets_count; ++m) {
                // The first max_dets[m] detections of each image, merged by score (stable in image order).
                struct entry {
                    double score;
                    const image_evaluation *e;
                    size_t d;
                };
                std::vector<entry> merged;
                // Each image's scores are already sorted and capped at 100, so its first
                // max_dets[m] entries are its best ones.
                for (const image_evaluation &e : evals)
                    for (size_t d = 0; d < e.scores.size() && d < (size_t)max_dets[m]; ++d)
                        merged.push_back({e.scores[d], &e, d});
                // A stable sort keeps ties in image order. That is why the header asks for images
                // in ascending id order.
                std::stable_sort(merged.begin(), merged.end(),
                                 [](const entry &x, const entry &y) { return x.score > y.score; });
                const size_t nd = merged.size();
                for (int t = 0; t < coco_iou_count; ++t) {
                    std::vector<double> rc(nd), pr(nd);
                    double tp = 0, fp = 0;
                    for (size_t j = 0; j < nd; ++j) {
                        const image_evaluation &e = *merged[j].e;
                        const size_t D = e.scores.size(), d = merged[j].d;
                        // An ignored detection adds nothing to tp or fp, but it still gets an rc
                        // and pr entry equal to the previous one.
                        const bool ignored = e.ignored[t * D + d], matched = e.matched[t * D + d];
                        if (!ignored) (matched ? tp : fp) += 1;
                        rc[j] = tp / counted_truth;
                        // The tooling adds the spacing of 1.0 to the denominator.
                        pr[j] = tp / (fp + tp + DBL_EPSILON);
                    }
                    // Recall is the cumulative value after the last merged detection, or 0 when
                    // there are no detections.
                    recall_ref(t, k, a, m) = nd ? rc[nd - 1] : 0;
                    // Sweeping backwards turns precision into its non-increasing envelope. For
                    // example, [0.5, 1.0, 0.67] becomes [1.0, 1.0, 0.67].
                    for (size_t j = nd; j-- > 1;)
                        if (pr[j] > pr[j - 1]) pr[j - 1] = pr[j];
                    for (int i = 0; i < coco_recall_count; ++i) {
                        // The first rank whose recall reaches the point; beyond the last rank, 0.
                        const size_t j = std::lower_bound(rc.begin(), rc.end(), coco_recall_threshold(i)) - rc.begin();
                        precision_ref(t, i, k, a, m) = j < nd ? pr[j] : 0;
                    }
                }
            }
        }

    const int K1 = categories;
    // The order must match the lines table in coco_summary_text. IoU index 0 is 0.50 and 5 is
    // 0.75; area 0 is all and 1 to 3 are small to large; max-det index 2 is 100.
    r.stats = {summarize(r, true, -1, 0, 2, 0, K1),  summarize(r, true, 0, 0, 2, 0, K1),
               summarize(r, true, 5, 0, 2, 0, K1),   summarize(r, true, -1, 1, 2, 0, K1),
               summarize(r, true, -1, 2, 2, 0, K1),  summarize(r, true, -1, 3, 2, 0, K1),
               summarize(r, false, -1, 0, 0, 0, K1), summarize(r, false, -1, 0, 1, 0, K1),
               summarize(r, false, -1, 0, 2, 0, K1), summarize(r, false, -1, 1, 2, 0, K1),
               summarize(r, false, -1, 2, 2, 0, K1), summarize(r, false, -1, 3, 2, 0, K1)};
    for (int k = 0; k < categories; ++k)
        r.per_class.push_back({summarize(r, true, -1, 0, 2, k, k + 1), summarize(r, true, 0, 0, 2, k, k + 1),
                               summarize(r, true, 5, 0, 2, k, k + 1), summarize(r, true, -1, 1, 2, k, k + 1),
                               summarize(r, true, -1, 2, 2, k, k + 1), summarize(r, true, -1, 3, 2, k, k + 1),
                               summarize(r, false, -1, 0, 2, k, k + 1)});
    return r;
}

std::string coco_summary_text(const coco_result &result)
{
    struct line {
        bool ap;
        const char *iou;
        int area, max_det;
    };
    // Each row labels the stats entry at the same index, so the two lists must change together.
    static const line lines[coco_stat_count] = {
        {true, "0.50:0.95", 0, 100}, {true, "0.50", 0, 100},       {true, "0.75", 0, 100},
        {true, "0.50:0.95", 1, 100}, {true, "0.50:0.95", 2, 100},  {true, "0.50:0.95", 3, 100},
        {false, "0.50:0.95", 0, 1},  {false, "0.50:0.95", 0, 10},  {false, "0.50:0.95", 0, 100},
        {false, "0.50:0.95", 1, 100}, {false, "0.50:0.95", 2, 100}, {false, "0.50:0.95", 3, 100}};
    std::string text;
    for (int i = 0; i < coco_stat_count; ++i) {
        const line &l = lines[i];
        char buffer[160];
        snprintf(buffer, sizeof buffer, " %-18s %s @[ IoU=%-9s | area=%6s | maxDets=%3d ] = %0.3f\n",
                 l.ap ? "Average Precision" : "Average Recall", l.ap ? "(AP)" : "(AR)", l.iou, area_labels[l.area],
                 l.max_det, result.stats[i]);
        text += buffer;
    }
    return text;
}

std::string coco_class_table(const coco_result &result, const std::vector<std::string> &names)
{
    // The width is at least 5, the length of the "name" header. It grows to the longest name, or
    // to the longest number for categories without a name.
    size_t width = 5;
    for (int k = 0; k < result.categories; ++k)
        width = std::max(width, k < (int)names.size() ? names[k].size() : std::to_string(k).size());
    char buffer[512];
    snprintf(buffer, sizeof buffer, " %5s  %-*s  %6s  %6s  %6s  %6s  %6s  %6s  %6s\n", "class", (int)width, "name", "AP",
             "AP50", "AP75", "APs", "APm", "APl", "AR100");
    std::string text = buffer;
    for (int k = 0; k < result.categories; ++k) {
        const std::string name = k < (int)names.size() ? names[k] : std::to_string(k);
        // n tracks the end of the text so far, so each of the seven figures is appended after the
        // name.
        int n = snprintf(buffer, sizeof buffer, " %5d  %-*s", k, (int)width, name.c_str());
        for (double v : result.per_class[k]) n += snprintf(buffer + n, sizeof buffer - n, "  %6.3f", v);
        text += buffer;
        text += "\n";
    }
    return text;
}
