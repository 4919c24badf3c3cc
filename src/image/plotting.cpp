// Plotting primitives and the bar chart, drawn with the built-in font.
#include "image/plotting.h"

#include "image/font.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Only the first three channels are written, or fewer when the image has fewer, at the planar
// index x + w·(y + h·k), computed in size_t so large images do not overflow int; the colour array
// must hold at least that many values.
void plot_point(image im, int x, int y, const float *rgb)
{
    if (x < 0 || y < 0 || x >= im.w || y >= im.h) return;
    for (int k = 0; k < 3 && k < im.c; ++k) im.data[x + (size_t)im.w * (y + (size_t)im.h * k)] = rgb[k];
}

// Both corners are inclusive, and the start is clamped to 0 while the loops stop at the image
// edge; a rectangle with x1 < x0 or y1 < y0 draws nothing.
void plot_fill_rect(image im, int x0, int y0, int x1, int y1, const float *rgb)
{
    for (int y = std::max(y0, 0); y <= y1 && y < im.h; ++y)
        for (int x = std::max(x0, 0); x <= x1 && x < im.w; ++x) plot_point(im, x, y, rgb);
}

// The step count is the larger of |dx| and |dy| rounded up, with a floor of 1 so a zero-length
// line still stamps one square and the division by steps stays defined; (0,0)-(10,3) gives 10
// steps, one per column.
void plot_line(image im, float x0, float y0, float x1, float y1, int thickness, const float *rgb)
{
    const int steps = std::max(1, (int)std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))));
    // The stamped square spans lo..hi around each point: thickness 1 gives 0..0, 2 gives 0..1, 3
    // gives -1..1 and 4 gives -1..2.
    const int lo = -(thickness - 1) / 2, hi = thickness / 2;
    for (int i = 0; i <= steps; ++i) {
        const int x = (int)std::lround(x0 + (x1 - x0) * i / steps), y = (int)std::lround(y0 + (y1 - y0) * i / steps);
        plot_fill_rect(im, x + lo, y + lo, x + hi, y + hi, rgb);
    }
}

// Every pixel within squared distance r² of the centre is set; r = 0 sets only the centre, and a
// negative r draws nothing because the loops run from -r down to r.
void plot_disc(image im, int cx, int cy, int r, const float *rgb)
{
    for (int y = -r; y <= r; ++y)
        for (int x = -r; x <= r; ++x)
            if (x * x + y * y <= r * r) plot_point(im, cx + x, cy + y, rgb);
}

double plot_tick_step(double range, int count)
{
    // power is the largest power of ten not above raw; for range 37 and count 5, raw is 7.4 and
    // power 1, none of 1, 2 or 5 reaches 7.4, so the step is 10. The range must be positive for
    // the logarithm to be finite.
    const double raw = range / count, power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1., 2., 5.})
        if (m * power >= raw) return m * power;
    return 10 * power;
}

std::string plot_number(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

void plot_bar_chart(image im, int x0, int y0, int x1, int y1, const std::string &title,
                    const std::vector<std::string> &labels, const std::vector<double> &values, const float *rgb)
{
    static const float ink[3] = {0.2f, 0.2f, 0.2f}, grid[3] = {0.88f, 0.88f, 0.88f};
    const int text_h = font_glyph_height(0);
    draw_text(im, x0, y0, title.c_str(), 1, ink);
    // A 56-pixel margin on the left holds the axis numbers; the top leaves room for the title and
    // for the value printed over the tallest bar, and the bottom leaves room for the bar labels.
    const int left = x0 + 56, right = x1, top = y0 + font_glyph_height(1) + text_h + 8, bottom = y1 - text_h - 8;
    double top_value = 0;
    for (double v : values) top_value = std::max(top_value, v);
    // With no values, or none above zero, the axis top falls back to 1 so the scale never divides
    // by zero.
    if (top_value <= 0) top_value = 1;
    const double step = plot_tick_step(top_value, 5);
    // The axis top is rounded up to a whole number of steps: a top value of 37 with step 10 gives
    // 40.
    const double axis_top = std::ceil(top_value / step) * step;
    auto to_y = [&](double v) { return bottom - (float)((bottom - top) * v / axis_top); };
    // The small tolerance keeps the grid line at axis_top even when repeated additions of step
    // land just above it.
    for (double v = 0; v <= axis_top * (1 + 1e-9); v += step) {
        const int y = (int)std::lround(to_y(v));
        plot_line(im, left, y, right, y, 1, grid);
        const std::string label = plot_number(v);
        draw_text(im, left - 6 - font_text_width(label.c_str(), 0), y - text_h / 2, label.c_str(), 0, ink);
    }
    plot_line(im, left, top, left, bottom, 1, ink);
    plot_line(im, left, bottom, right, bottom, 1, ink);
    const int n = std::max<int>(1, (int)values.size());
    const float slot = (float)(right - left) / n;
    // Labels that would overlap their neighbours are written for every k-th bar only.
    int widest = 1;
    for (const std::string &l : labels) widest = std::max(widest, font_text_width(l.c_str(), 0));
    // For a widest label of 40 pixels and 15-pixel slots, (40 + 6) / 15 rounds up to 4, so labels
    // go under bars 0, 4, 8 and so on.
    const int every = std::max(1, (int)std::ceil((widest + 6) / std::max(1.f, slot)));
    for (int i = 0; i < (int)values.size(); ++i) {
        // Each bar fills the middle 70% of its slot, with 15% of the slot left free on each side.
        const int bx0 = (int)(left + i * slot + slot * 0.15f), bx1 = (int)(left + (i + 1) * slot - slot * 0.15f);
        const int by = (int)std::lround(to_y(values[i]));
        // std::max keeps a bar at least one column wide in narrow slots; a value of 0 or below
        // puts by at or under the axis, so nothing is filled.
        plot_fill_rect(im, bx0, by, std::max(bx0, bx1), bottom - 1, rgb);
        if (i % every) continue;
        // Bars beyond the end of labels get no label, but their value is still printed.
        if (i < (int)labels.size()) {
            const int tw = font_text_width(labels[i].c_str(), 0);
            draw_text(im, (bx0 + bx1 - tw) / 2, bottom + 4, labels[i].c_str(), 0, ink);
        }
        const std::string value = plot_number(values[i]);
        const int vw = font_text_width(value.c_str(), 0);
        // The value goes over its bar only when its text is narrower than the width of the `every`
        // slots it may use.
        if (vw < slot * every) draw_text(im, (bx0 + bx1 - vw) / 2, by - text_h - 2, value.c_str(), 0, ink);
    }
}
