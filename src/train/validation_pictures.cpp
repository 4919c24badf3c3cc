// The validation pictures: the class-agnostic matching behind the confusion matrix, the
// precision-recall curves over the ranks of every class, and the matrix drawn as shaded cells.
#include "train/validation_pictures.h"

#include "image/font.h"
#include "image/image.h"
#include "image/plotting.h"
#include "layers/heads/box_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Dark grey for the axes, ticks, labels and titles; the light grey below is for the grid lines,
// which are drawn before the curves so that the curves lie on top.
const float ink[3] = {0.2f, 0.2f, 0.2f};
const float grid[3] = {0.88f, 0.88f, 0.88f};

// Distinct colours for the classes' curves.
void class_colour(int c, int classes, float *rgb)
{
    // Multiplying by 123457 before taking the remainder spreads neighbouring classes apart in
    // get_color's range: with 10 classes, class 1 gets 7 and class 2 gets 4. std::max(1, classes)
    // keeps the remainder and the range defined when there are no classes, and the 0.85 factor
    // darkens every colour so that it shows on white.
    for (int k = 0; k < 3; ++k) rgb[k] = get_color(2 - k, c * 123457 % std::max(1, classes), std::max(1, classes)) * 0.85f;
}

}  // namespace

confusion_matrix make_confusion_matrix(int classes)
{
    confusion_matrix m;
    m.classes = classes;
    // One extra row and column hold the background, so 3 classes give a 4 by 4 grid of 16 cells,
    // all starting at zero.
    m.counts.assign((size_t)(classes + 1) * (classes + 1), 0);
    return m;
}

// Works in three passes: pick each detection's best class, let detections claim truth boxes from
// the highest score down, then count the truth boxes nobody claimed.
void add_confusion(confusion_matrix &m, const detection *dets, int nboxes, const label_box *truth, int num_labels,
                   float conf_thresh, float iou_thresh)
{
    struct predicted {
        int index, cls;
        float prob;
    };
    std::vector<predicted> kept;
    for (int i = 0; i < nboxes; ++i) {
        int best = -1;
        for (int c = 0; c < m.classes; ++c)
            if (dets[i].prob[c] > conf_thresh && (best < 0 || dets[i].prob[c] > dets[i].prob[best])) best = c;
        // A detection with no class above the threshold is left out entirely and appears in no
        // cell.
        if (best >= 0) kept.push_back({i, best, dets[i].prob[best]});
    }
    // Higher scores claim truth boxes first; stable_sort keeps detections with equal scores in
    // their input order, so the counts are repeatable.
    std::stable_sort(kept.begin(), kept.end(), [](const predicted &a, const predicted &b) { return a.prob > b.prob; });
    // Marks truth boxes already claimed, so each truth box pairs with at most one detection.
    std::vector<char> taken(num_labels, 0);
    for (const predicted &p : kept) {
        int match = -1;
        // Starting at the threshold means only an overlap strictly above it matches: with
        // iou_thresh 0.5, an IoU of exactly 0.5 leaves the detection unmatched.
        float best_iou = iou_thresh;
        for (int j = 0; j < num_labels; ++j) {
            if (taken[j]) continue;
            // The truth box's class is not checked here, which is what lets a detection of the
            // wrong class land off the diagonal.
            const float iou = box_iou(dets[p.index].bbox, box{truth[j].x, truth[j].y, truth[j].w, truth[j].h});
            if (iou > best_iou) {
                best_iou = iou;
                match = j;
            }
        }
        if (match >= 0) {
            taken[match] = 1;
            // at() does no bounds check, so truth ids and predicted classes must lie in
            // 0..classes-1.
            ++m.at(truth[match].id, p.cls);
        } else {
            // A detection that overlaps nothing free is counted in the background row.
            ++m.at(m.classes, p.cls);
        }
    }
    // Truth boxes nobody claimed are misses and are counted in the background column.
    for (int j = 0; j < num_labels; ++j)
        if (!taken[j]) ++m.at(truth[j].id, m.classes);
}

image draw_pr_curves(const std::vector<pr_point> &curves, int ranks, const std::vector<double> &ap,
                     const std::vector<std::string> &names, float iou_thresh, int w, int h)
{
    image im = make_image(w, h, 3);
    fill_image(im, 1);
    // The class count comes from ap, so curves must hold at least classes * ranks points.
    const int classes = (int)ap.size(), text_h = font_glyph_height(0);
    // The plot spans left to right, with a 220-pixel legend column to its right; top leaves room
    // for the title drawn in the larger font.
    const int legend_w = 220, left = 64, right = w - legend_w - 20, top = 16 + font_glyph_height(1) + 12,
              bottom = h - 2 * text_h - 20;
    auto to_x = [&](double r) { return left + (float)((right - left) * r); };
    // Image rows grow downward, so precision 1 maps to top and 0 to bottom: with top 40 and bottom
    // 300, precision 0.5 maps to 170.
    auto to_y = [&](double p) { return bottom - (float)((bottom - top) * p); };
    // Eleven grid lines at 0.0, 0.1 … 1.0 on both axes, with recall labels centred under each line
    // and precision labels right-aligned to the left of the axis.
    for (int i = 0; i <= 10; ++i) {
        const float x = to_x(i / 10.0), y = to_y(i / 10.0);
        plot_line(im, x, top, x, bottom, 1, grid);
        plot_line(im, left, y, right, y, 1, grid);
        const std::string label = plot_number(i / 10.0);
        draw_text(im, (int)x - font_text_width(label.c_str(), 0) / 2, bottom + 6, label.c_str(), 0, ink);
        draw_text(im, left - 8 - font_text_width(label.c_str(), 0), (int)y - text_h / 2, label.c_str(), 0, ink);
    }
    plot_line(im, left, top, left, bottom, 1, ink);
    plot_line(im, left, bottom, right, bottom, 1, ink);
    draw_text(im, (left + right - font_text_width("recall", 0)) / 2, bottom + 10 + text_h, "recall", 0, ink);
    draw_text(im, 8, top - text_h - 4, "precision", 0, ink);
    char title[96];
    double mean = 0;
    for (double a : ap) mean += a;
    // The mAP is the plain mean of the per-class APs in percent; with no classes it prints 0
    // instead of dividing by zero.
    snprintf(title, sizeof title, "precision and recall at IoU %.2f   mAP %.2f%%", iou_thresh,
             classes ? mean / classes * 100 : 0.0);
    draw_text(im, left, 6, title, 1, ink);

    for (int c = 0; c < classes; ++c) {
        float rgb[3];
        class_colour(c, classes, rgb);
        // The curve starts at full precision and no recall, then follows the ranks where the class moves.
        float px = to_x(0), py = to_y(1);
        bool started = false;
        for (int r = 0; r < ranks; ++r) {
            const pr_point &p = curves[(size_t)c * ranks + r];
            // A rank where the class has no detections yet has no defined precision, so it is
            // skipped.
            if (p.tp + p.fp == 0) continue;
            if (r > 0) {
                const pr_point &q = curves[(size_t)c * ranks + r - 1];
                // A rank whose counts match the one before gives the same point again, so only
                // ranks where the class changes are plotted.
                if (q.tp == p.tp && q.fp == p.fp) continue;
            }
            const float x = to_x(p.recall), y = to_y(p.precision);
            // The first plotted point only sets where the line begins; after that, each kept point
            // is joined to the one before it.
            if (started) plot_line(im, px, py, x, y, 2, rgb);
            px = x;
            py = y;
            started = true;
        }
        // Legend entries stack downward from the top, one text line plus 6 pixels apart, beside
        // the class's line sample.
        const int ly = top + c * (text_h + 6);
        if (ly + text_h > bottom) continue;  // more classes than the legend holds
        plot_line(im, right + 20, ly + text_h / 2, right + 44, ly + text_h / 2, 3, rgb);
        char entry[160];
        // The name is left empty when names has fewer entries than there are classes, but the AP
        // is still shown.
        snprintf(entry, sizeof entry, "%s  %.1f%%", c < (int)names.size() ? names[c].c_str() : "", ap[c] * 100);
        draw_text(im, right + 50, ly, entry, 0, ink);
    }
    return im;
}

image draw_confusion_matrix(const confusion_matrix &m, const std::vector<std::string> &names, float conf_thresh,
                            float iou_thresh, int w, int h)
{
    image im = make_image(w, h, 3);
    fill_image(im, 1);
    // n counts the background as well, so the grid has classes + 1 rows and columns.
    const int n = m.classes + 1, text_h = font_glyph_height(0);
    // The last index is the background; other classes use their name when there is one, otherwise
    // their number.
    auto name_of = [&](int k) { return k == m.classes ? std::string("background") : k < (int)names.size() ? names[k] : std::to_string(k); };
    int label_w = 0;
    // The widest row label decides where the grid starts, so that no row name runs into the cells.
    for (int k = 0; k < n; ++k) label_w = std::max(label_w, font_text_width(name_of(k).c_str(), 0));
    const int left = 24 + label_w + 8, top = 16 + font_glyph_height(1) + 3 * text_h + 16;
    // Square cells sized to fit both the width and the height, at least 8 pixels: with w 800, left
    // 120 and 11 rows, the width allows (800 − 120 − 16) / 11 = 60.
    const int cell = std::max(8, std::min((w - left - 16) / n, (h - top - 16) / n));
    char title[128];
    snprintf(title, sizeof title, "confusion matrix at confidence %.2f, IoU %.2f", conf_thresh, iou_thresh);
    draw_text(im, 8, 6, title, 1, ink);
    draw_text(im, 8, 10 + font_glyph_height(1), "rows: true class, columns: predicted class", 0, ink);
    for (int r = 0; r < n; ++r) {
        int row_sum = 0;
        // Each cell's shade is its share of the true class's row, so the row total is needed
        // first.
        for (int c = 0; c < n; ++c) row_sum += m.at(r, c);
        const std::string row_name = name_of(r);
        draw_text(im, left - 8 - font_text_width(row_name.c_str(), 0), top + r * cell + (cell - text_h) / 2,
                  row_name.c_str(), 0, ink);
        for (int c = 0; c < n; ++c) {
            const int count = m.at(r, c);
            // An empty row gives every cell a share of 0, and so draws it white, instead of
            // dividing by zero.
            const float share = row_sum ? (float)count / row_sum : 0.f;
            // White to deep blue by the share of the row.
            const float rgb[3] = {1 - 0.85f * share, 1 - 0.65f * share, 1 - 0.2f * share};
            const int x0 = left + c * cell, y0 = top + r * cell;
            plot_fill_rect(im, x0, y0, x0 + cell - 1, y0 + cell - 1, rgb);
            const std::string text = std::to_string(count);
            const int tw = font_text_width(text.c_str(), 0);
            const float white[3] = {1, 1, 1};
            // A count is written only when it fits inside its cell; it turns white on cells darker
            // than half the row.
            if (tw < cell) draw_text(im, x0 + (cell - tw) / 2, y0 + (cell - text_h) / 2, text.c_str(), 0, share > 0.5f ? white : ink);
        }
    }
    for (int c = 0; c < n; ++c) {
        // Column names above, shortened to their cell.
        std::string name = name_of(c);
        while (name.size() > 1 && font_text_width(name.c_str(), 0) > cell - 2) name.pop_back();
        draw_text(im, left + c * cell + (cell - font_text_width(name.c_str(), 0)) / 2, top - text_h - 6, name.c_str(), 0,
                  ink);
    }
    // n + 1 lines on each axis outline the n cells, including the outer border.
    for (int k = 0; k <= n; ++k) {
        plot_line(im, left + k * cell, top, left + k * cell, top + n * cell, 1, grid);
        plot_line(im, left, top + k * cell, left + n * cell, top + k * cell, 1, grid);
    }
    return im;
}
