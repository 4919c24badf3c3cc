// The training chart: axes with tick labels, the average-loss curve bounded by the cfg's
// max_chart_loss, the learning rate scaled to its largest value, the mAP passes as labelled points,
// and a legend, drawn onto a white picture and written as PNG through a temporary file.
#include "train/chart.h"

#include "image/font.h"
#include "image/image.h"
#include "image/plotting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

const float ink[3] = {0.2f, 0.2f, 0.2f};
const float grid[3] = {0.88f, 0.88f, 0.88f};
const float loss_colour[3] = {0.12f, 0.35f, 0.8f};
const float rate_colour[3] = {0.1f, 0.6f, 0.25f};
const float map_colour[3] = {0.85f, 0.15f, 0.1f};

}  // namespace

image draw_training_chart(const training_chart &chart, int w, int h)
{
    image im = make_image(w, h, 3);
    fill_image(im, 1);
    const int text_h = font_glyph_height(0);
    const int caption_y = 8 + font_glyph_height(1);  // axis captions under the title
    // The plot box keeps 64 pixels on each side for tick labels. Above it there is room for the
    // title at y 6 and the axis captions. Below it, 3 * text_h + 14 pixels hold the iteration
    // ticks, the "iteration" caption and the legend row.
    const int left = 64, right = w - 64, top = caption_y + text_h + text_h / 2 + 4, bottom = h - 3 * text_h - 14;
    // Clamping to at least 1 keeps to_x from dividing by zero when max_batches is 0 or negative,
    // so an unconfigured chart still draws.
    const int max_iter = std::max(1, chart.max_batches);
    const float max_loss = chart.max_loss > 0 ? chart.max_loss : 1;
    auto to_x = [&](int iteration) { return left + (float)(right - left) * iteration / max_iter; };
    // to_y takes a share of the axis in 0..1, clamped so an out-of-range value sits on the top or
    // bottom edge. For example, with top 50 and bottom 500, a share of 0.5 maps to 500 - 450 * 0.5
    // = 275.
    auto to_y = [&](float share) { return bottom - (float)(bottom - top) * std::clamp(share, 0.f, 1.f); };

    // Grid and tick labels: iterations below, loss on the left, mAP on the right.
    const double x_step = std::max(1., std::round(plot_tick_step(max_iter, 8)));
    // The step from plot_tick_step is rounded to a whole number of iterations, and at least 1, so
    // every tick lands on an integer iteration. The 1e-9 slack keeps the tick at max_iter itself.
    for (double i = 0; i <= max_iter + 1e-9; i += x_step) {
        const int x = (int)std::lround(to_x((int)i));
        plot_line(im, x, top, x, bottom, 1, grid);
        const std::string label = plot_number(i);
        draw_text(im, x - font_text_width(label.c_str(), 0) / 2, bottom + 6, label.c_str(), 0, ink);
    }
    const double y_step = plot_tick_step(max_loss, 8);
    // The relative slack lets the tick at max_loss survive rounding error built up by adding
    // y_step repeatedly.
    for (double v = 0; v <= max_loss * (1 + 1e-6); v += y_step) {
        const int y = (int)std::lround(to_y((float)(v / max_loss)));
        plot_line(im, left, y, right, y, 1, grid);
        const std::string label = plot_number(v);
        draw_text(im, left - 6 - font_text_width(label.c_str(), 0), y - text_h / 2, label.c_str(), 0, ink);
    }
    // The right-hand percentage scale appears only once there is an mAP point. It uses the same
    // to_y as the shares, 0% at the bottom and 100% at the top.
    if (!chart.map.empty())
        for (int p = 0; p <= 100; p += 20) {
            const std::string label = std::to_string(p) + "%";
            draw_text(im, right + 6, (int)std::lround(to_y(p / 100.f)) - text_h / 2, label.c_str(), 0, map_colour);
        }
    // The frame is drawn after the grid, so the axis lines lie over the grid lines.
    plot_line(im, left, top, left, bottom, 1, ink);
    plot_line(im, left, bottom, right, bottom, 1, ink);
    plot_line(im, right, top, right, bottom, 1, ink);
    const char *x_title = "iteration";
    draw_text(im, (left + right - font_text_width(x_title, 0)) / 2, bottom + 8 + text_h, x_title, 0, ink);
    draw_text(im, left - font_text_width("loss", 0) / 2, caption_y, "loss", 0, loss_colour);
    if (!chart.map.empty()) draw_text(im, right - font_text_width("mAP", 0) / 2, caption_y, "mAP", 0, map_colour);

    // The curves: the learning rate under the loss, the mAP passes on top.
    float top_rate = 0;
    // The rate curve is scaled by its own largest value, so its peak touches the top of the plot.
    // When there are no points, or all rates are 0, top_rate stays 0 and the loop draws nothing
    // instead of dividing by zero.
    for (const auto &p : chart.rate) top_rate = std::max(top_rate, p.second);
    for (size_t i = 1; i < chart.rate.size() && top_rate > 0; ++i)
        plot_line(im, to_x(chart.rate[i - 1].first), to_y(chart.rate[i - 1].second / top_rate),
                  to_x(chart.rate[i].first), to_y(chart.rate[i].second / top_rate), 1, rate_colour);
    // The loss is drawn as line segments between consecutive points, so a single point draws
    // nothing. It is thicker than the rate curve and drawn after it.
    for (size_t i = 1; i < chart.loss.size(); ++i)
        plot_line(im, to_x(chart.loss[i - 1].first), to_y(chart.loss[i - 1].second / max_loss),
                  to_x(chart.loss[i].first), to_y(chart.loss[i].second / max_loss), 2, loss_colour);
    // label_end is the right edge, plus a 4-pixel gap, of the last label placed above its point. A
    // label placed below resets it to left, so the next label may go above again. For example, a
    // label at tx 300 and 40 wide gives label_end 344, and a next label at tx 330 goes below.
    int label_end = left;
    for (size_t i = 0; i < chart.map.size(); ++i) {
        const float x = to_x(chart.map[i].first), y = to_y(chart.map[i].second);
        if (i) plot_line(im, to_x(chart.map[i - 1].first), to_y(chart.map[i - 1].second), x, y, 1, map_colour);
        plot_disc(im, (int)std::lround(x), (int)std::lround(y), 4, map_colour);
        char text[16];
        snprintf(text, sizeof text, "%.1f%%", chart.map[i].second * 100);
        // The label is centred on its point but clamped so it stays between the left and right
        // edges of the plot.
        const int tw = font_text_width(text, 0), tx = std::clamp((int)x - tw / 2, left, right - tw);
        // A label that would run into the previous one goes under its point instead.
        const bool below = tx < label_end;
        draw_text(im, tx, below ? (int)y + 6 : (int)y - 8 - text_h, text, 0, map_colour);
        label_end = below ? left : tx + tw + 4;
    }

    // Title and legend.
    char title[256];
    // The heading reports the last loss point's iteration and value, or 0 for both before any loss
    // is recorded.
    const int iteration = chart.loss.empty() ? 0 : chart.loss.back().first;
    snprintf(title, sizeof title, "%s   iteration %d of %d   avg loss %.4g", chart.title.c_str(), iteration,
             chart.max_batches, chart.loss.empty() ? 0.0 : chart.loss.back().second);
    std::string heading = title;
    if (!chart.map.empty()) {
        float best = 0;
        for (const auto &p : chart.map) best = std::max(best, p.second);
        // The title buffer is reused for the best-mAP suffix only after its first text has been
        // copied into heading.
        snprintf(title, sizeof title, "   best mAP %.1f%%", best * 100);
        heading += title;
    }
    draw_text(im, left, 6, heading.c_str(), 1, ink);

    // The loss and learning-rate entries are always listed, even with no rate points, when the
    // text reads "top 0". The mAP entry appears only with mAP points.
    std::vector<std::pair<std::string, const float *>> entries = {{"average loss", loss_colour}};
    char rate_text[64];
    snprintf(rate_text, sizeof rate_text, "learning rate (top %g)", top_rate);
    entries.push_back({rate_text, rate_colour});
    char map_text[64];
    snprintf(map_text, sizeof map_text, "mAP@%.2f", chart.iou_thresh);
    if (!chart.map.empty()) entries.push_back({map_text, map_colour});
    // The legend in one row under the plot, out of the curves' way.
    int legend_w = 0;
    // This per-entry advance must match the one in the drawing loop below: a 24-pixel swatch and a
    // gap up to 30, the text, then 24 pixels of spacing. Otherwise the centred row would drift.
    for (const auto &e : entries) legend_w += 30 + font_text_width(e.first.c_str(), 0) + 24;
    int x = (left + right - legend_w) / 2;
    const int y = h - text_h - 4;
    for (const auto &e : entries) {
        plot_line(im, x, y + text_h / 2, x + 24, y + text_h / 2, 3, e.second);
        draw_text(im, x + 30, y, e.first.c_str(), 0, ink);
        x += 30 + font_text_width(e.first.c_str(), 0) + 24;
    }
    return im;
}

int refresh_training_chart(training_chart &chart, double now, bool force)
{
    // A negative last_write means nothing was written yet, so the first call always writes.
    // Otherwise, with last_write 100 and now 103, 3 < 5 and nothing is written.
    if (!force && chart.last_write >= 0 && now - chart.last_write < chart_refresh_seconds) return 0;
    // The time is recorded before the attempt, so a failed write also waits out the interval
    // before it is retried.
    chart.last_write = now;
    image im = draw_training_chart(chart, 1000, 600);
    const std::string temporary = chart.path + ".tmp";
    // Short-circuiting means the rename is tried only after the PNG has been saved completely to
    // the temporary path.
    const bool written = save_image_png(im, temporary.c_str()) && std::rename(temporary.c_str(), chart.path.c_str()) == 0;
    free_image(im);
    if (!written) {
        // The temporary file is removed on any failure, so a partial file does not linger next to
        // the chart.
        std::remove(temporary.c_str());
        fprintf(stderr, "Failed to write image %s\n", chart.path.c_str());
    }
    return written ? 1 : 0;
}
