// Drawing on planar images: box outlines, class colours, label glyphs and their placement, and the
// drawing and printing of detections.
#include "image/image.h"
#include "image/image_pixels.h"
#include "image/font.h"
#include "base/utils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Corners are clamped into the picture, so a box partly outside is drawn along the border. Only
// the first three channels are written. If x1 > x2, the horizontal edges draw nothing but both
// vertical edges still appear.
void draw_box(image im, int x1, int y1, int x2, int y2, float r, float g, float b)
{
    if (im.w <= 0 || im.h <= 0) return;
    x1 = std::clamp(x1, 0, im.w - 1);
    x2 = std::clamp(x2, 0, im.w - 1);
    y1 = std::clamp(y1, 0, im.h - 1);
    y2 = std::clamp(y2, 0, im.h - 1);
    const float colour[3] = {r, g, b};
    for (int k = 0; k < 3 && k < im.c; ++k) {
        for (int x = x1; x <= x2; ++x) {
            set_pixel(im, x, y1, k, colour[k]);
            set_pixel(im, x, y2, k, colour[k]);
        }
        for (int y = y1; y <= y2; ++y) {
            set_pixel(im, x1, y, k, colour[k]);
            set_pixel(im, x2, y, k, colour[k]);
        }
    }
}

void draw_box_width(image im, int x1, int y1, int x2, int y2, int width, float r, float g, float b)
{
    // Each ring moves one pixel inward on every side. Width 3 at (10,10)-(50,50) draws that ring
    // plus (11,11)-(49,49) and (12,12)-(48,48).
    for (int i = 0; i < width; ++i) draw_box(im, x1 + i, y1 + i, x2 - i, y2 - i, r, g, b);
}

void draw_box_bw(image im, int x1, int y1, int x2, int y2, float brightness)
{
    // Only plane 0 is written.
    if (im.w <= 0 || im.h <= 0 || im.c <= 0) return;
    x1 = std::clamp(x1, 0, im.w - 1);
    x2 = std::clamp(x2, 0, im.w - 1);
    y1 = std::clamp(y1, 0, im.h - 1);
    y2 = std::clamp(y2, 0, im.h - 1);
    for (int x = x1; x <= x2; ++x) {
        set_pixel(im, x, y1, 0, brightness);
        set_pixel(im, x, y2, 0, brightness);
    }
    for (int y = y1; y <= y2; ++y) {
        set_pixel(im, x1, y, 0, brightness);
        set_pixel(im, x2, y, 0, brightness);
    }
}

void draw_box_width_bw(image im, int x1, int y1, int x2, int y2, int width, float brightness)
{
    // One value for all rings is chosen by the parity of width. Width 2 at brightness 0.8 draws
    // every ring at 0.2, while width 3 draws them at 0.8.
    float value = width % 2 ? brightness : 1 - brightness;
    for (int i = 0; i < width; ++i) draw_box_bw(im, x1 + i, y1 + i, x2 - i, y2 - i, value);
}

float get_color(int c, int x, int max)
{
    static const float colors[6][3] = {{1, 0, 1}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
    // x/max*5 places x among the six anchor colours, and the result blends the two anchors around
    // it. x must lie in 0..max so both indices stay in 0..5. Example: x = 3, max = 10 gives 1.5,
    // halfway between anchors 1 and 2, so channel 1 is 0.5.
    float ratio = ((float)x / max) * 5;
    int i = (int)std::floor(ratio);
    int j = (int)std::ceil(ratio);
    ratio -= i;
    return (1 - ratio) * colors[i][c] + ratio * colors[j][c];
}

void composite_image(image source, image dest, int dx, int dy)
{
    int channels = std::min(source.c, dest.c);
    for (int k = 0; k < channels; ++k)
        for (int y = 0; y < source.h; ++y)
            for (int x = 0; x < source.w; ++x) {
                int tx = dx + x, ty = dy + y;
                if (tx < 0 || ty < 0 || tx >= dest.w || ty >= dest.h) continue;
                float &d = dest.data[tx + (size_t)dest.w * (ty + (size_t)dest.h * k)];
                // Multiplies rather than copies: on a white background the source shows unchanged,
                // and where glyphs overlap the darker value wins. Pixels that fall outside dest
                // are skipped.
                d = pixel(source, x, y, k) * d;
            }
}

image tile_images(image a, image b, int dx)
{
    // An empty a is how a label starts; the label then becomes a copy of the first glyph.
    if (a.w == 0) return copy_image(b);
    // A negative dx overlaps b onto a by that many columns. The canvas starts white so that
    // composite_image keeps the glyph values.
    image c = make_image(a.w + b.w + dx, std::max(a.h, b.h), std::max(a.c, b.c));
    fill_image(c, 1);
    embed_image(a, c, 0, 0);
    composite_image(b, c, a.w + dx, 0);
    return c;
}

image border_image(image a, int border)
{
    image b = make_image(a.w + 2 * border, a.h + 2 * border, a.c);
    fill_image(b, 1);
    embed_image(a, b, border, border);
    return b;
}

image get_label_v3(image **alphabet, const char *text, int size)
{
    // Glyph size comes from the requested height: a picture of 1080 rows asks for 21, giving s =
    // 2. Capped at index 7, the last of the 8 sizes.
    int s = std::min(size / 10, 7);
    image label = make_empty_image(0, 0, 0);
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        if (*p >= 128) continue;
        // Glyphs are spaced by -s - 1 + (s + 1)/2 columns, so s = 2 gives dx = -2, an overlap of
        // two columns. Codes 128 and above are skipped. Each step frees the previous label, so
        // only one partial label is alive at a time.
        image next = tile_images(label, alphabet[s][*p], -s - 1 + (s + 1) / 2);
        free_image(label);
        label = next;
    }
    // The border is 5% of the label height, rounded down, so a 20-pixel label gets 1 pixel.
    image bordered = border_image(label, (int)(label.h * 0.05));
    free_image(label);
    return bordered;
}

void draw_weighted_label(image im, int row, int col, image label, const float *rgb, float alpha)
{
    // The label goes above row when it fits; otherwise it is drawn downward from row.
    if (row - label.h >= 0) row -= label.h;
    int channels = std::min(std::min(label.c, im.c), 3);
    for (int j = 0; j < label.h && row + j < im.h; ++j) {
        if (row + j < 0) continue;
        for (int i = 0; i < label.w && col + i < im.w; ++i) {
            if (col + i < 0) continue;
            for (int k = 0; k < channels; ++k) {
                float &d = im.data[(col + i) + (size_t)im.w * (row + j + (size_t)im.h * k)];
                // The white label background takes on the class colour rgb, and dark glyph pixels
                // darken the picture. Writes are clipped to the picture and to at most three
                // channels, so rgb needs that many entries.
                d = d * (1 - alpha) + pixel(label, i, j, k) * rgb[k] * alpha;
            }
        }
    }
}

image **load_alphabet()
{
    const int nsize = 8;
    // Only codes 32 to 126 are filled in; the other entries stay as xcalloc left them.
    image **alphabets = (image **)xcalloc(nsize, sizeof(image *));
    for (int j = 0; j < nsize; ++j) {
        alphabets[j] = (image *)xcalloc(128, sizeof(image));
        for (int i = 32; i < 127; ++i) {
            char path[256];
            std::snprintf(path, sizeof(path), "data/labels/%d_%d.png", i, j);
            // Character images a user supplies win; the built-in font fills in for missing ones.
            alphabets[j][i] = access(path, F_OK) == 0 ? load_image_color(path, 0, 0) : font_glyph(j, i);
        }
    }
    return alphabets;
}

void free_alphabet(image **alphabet)
{
    if (!alphabet) return;
    // Walks the same layout that load_alphabet builds: 8 sizes of 128 entries each.
    for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 128; ++i) free_image(alphabet[j][i]);
        std::free(alphabet[j]);
    }
    std::free(alphabet);
}

detection_with_class *get_actual_detections(detection *dets, int n, float thresh, int *selected_count, char **names)
{
    // At least one element is allocated, so an n of 0 still returns memory the caller can free.
    detection_with_class *result = (detection_with_class *)xcalloc(n > 0 ? n : 1, sizeof(detection_with_class));
    int selected = 0;
    for (int i = 0; i < n; ++i) {
        int best_class = -1;
        // Starting best at thresh keeps only probabilities strictly above it, and on equal
        // probabilities the lower class index wins. names must have dets[i].classes entries.
        float best = thresh;
        for (int j = 0; j < dets[i].classes; ++j) {
            if (std::strncmp(names[j], "dont_show", 9) == 0) continue;
            if (dets[i].prob[j] > best) {
                best_class = j;
                best = dets[i].prob[j];
            }
        }
        if (best_class >= 0) {
            result[selected].det = dets[i];
            result[selected].best_class = best_class;
            ++selected;
        }
    }
    if (selected_count) *selected_count = selected;
    return result;
}

namespace {

int compare_by_left(const void *pa, const void *pb)
{
    const box &a = ((const detection_with_class *)pa)->det.bbox;
    const box &b = ((const detection_with_class *)pb)->det.bbox;
    // Ascending by left edge x - w/2, so the printed lines run left to right.
    float diff = (a.x - a.w / 2) - (b.x - b.w / 2);
    return diff < 0 ? -1 : diff > 0 ? 1 : 0;
}

int compare_by_probability(const void *pa, const void *pb)
{
    const detection_with_class *a = (const detection_with_class *)pa;
    const detection_with_class *b = (const detection_with_class *)pb;
    // Ascending by probability, so the most probable boxes are drawn last and end up on top.
    float diff = a->det.prob[a->best_class] - b->det.prob[b->best_class];
    return diff < 0 ? -1 : diff > 0 ? 1 : 0;
}

void print_detection_line(const char *name, float prob, box b, image im, int ext_output)
{
    info_print(stdout, "%s: %.0f%%", name, prob * 100);
    // Pixel coordinates come from the relative box: x 0.5 and w 0.2 on a 640-wide picture give
    // left_x 256 and width 128.
    if (ext_output)
        info_print(stdout, "\t(left_x: %4.0f   top_y: %4.0f   width: %4.0f   height: %4.0f)\n",
                   std::round((b.x - b.w / 2) * im.w), std::round((b.y - b.h / 2) * im.h), std::round(b.w * im.w),
                   std::round(b.h * im.h));
    else
        info_print(stdout, "\n");
}

}  // namespace

namespace {

// One box in its class colour with its label above the top left corner, as every drawing of
// detections shows them. The corners are clamped into the picture.
void draw_labelled_box(image im, int left, int top, int right, int bot, int class_id, int classes,
                       const std::string &text, image **alphabet)
{
    // The line width is 0.2% of the picture height, at least 1, so 1080 rows give 2.
    const int width = std::max(1, (int)(im.h * 0.002));
    // Spreads neighbouring class ids over the colour range: class 1 of 80 gives 123457 % 80 = 17.
    // The long long cast keeps the product from overflowing int.
    const int offset = (int)(((long long)class_id * 123457) % std::max(classes, 1));
    // The channel order is reversed: red takes get_color channel 2 and blue takes channel 0.
    float rgb[3] = {get_color(2, offset, classes), get_color(1, offset, classes), get_color(0, offset, classes)};
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, im.w - 1);
    bot = std::min(bot, im.h - 1);
    // One-channel pictures get a fixed 0.8 outline instead of the class colour.
    if (im.c == 1)
        draw_box_width_bw(im, left, top, right, bot, width, 0.8f);
    else
        draw_box_width(im, left, top, right, bot, width, rgb[0], rgb[1], rgb[2]);
    if (alphabet) {
        image label = get_label_v3(alphabet, text.c_str(), (int)(im.h * 0.02));
        draw_weighted_label(im, top + width, left, label, rgb, 0.7f);
        free_image(label);
    }
}

}  // namespace

void draw_detections_v3(image im, detection *dets, int n, float thresh, char **names, image **alphabet, int classes,
                        int ext_output)
{
    int selected = 0;
    detection_with_class *chosen = get_actual_detections(dets, n, thresh, &selected, names);

    // This sort orders the lines for printing; the second sort reorders chosen in place, so all
    // printing happens first.
    if (selected > 1) std::qsort(chosen, (size_t)selected, sizeof(*chosen), compare_by_left);
    for (int i = 0; i < selected; ++i) {
        const detection &d = chosen[i].det;
        int best = chosen[i].best_class;
        int nclass = std::min(classes, d.classes);
        print_detection_line(names[best], d.prob[best], d.bbox, im, ext_output);
        // Secondary classes above thresh are printed as separate lines with the same box. nclass
        // keeps j within both names and prob.
        for (int j = 0; j < nclass; ++j)
            if (j != best && d.prob[j] > thresh) print_detection_line(names[j], d.prob[j], d.bbox, im, ext_output);
    }

    if (selected > 1) std::qsort(chosen, (size_t)selected, sizeof(*chosen), compare_by_probability);
    for (int i = 0; i < selected; ++i) {
        const detection &d = chosen[i].det;
        int best = chosen[i].best_class;
        int nclass = std::min(classes, d.classes);
        box b = d.bbox;
        int left = (int)((b.x - b.w / 2.0) * im.w);
        int right = (int)((b.x + b.w / 2.0) * im.w);
        int top = (int)((b.y - b.h / 2.0) * im.h);
        int bot = (int)((b.y + b.h / 2.0) * im.h);

        std::string text;
        if (alphabet) {
            // Many secondary classes are cut at the text limit rather than overflowing it.
            char score[32];
            std::snprintf(score, sizeof(score), ": %.2f", d.prob[best]);
            // The label reads "name: 0.91", followed by ", other" for each secondary class above
            // thresh.
            text = std::string(names[best]) + score;
            for (int j = 0; j < nclass; ++j)
                if (j != best && d.prob[j] > thresh) text += std::string(", ") + names[j];
            if (text.size() > 4095) text.resize(4095);
        }
        draw_labelled_box(im, left, top, right, bot, best, classes, text, alphabet);

        if (d.mask) {
            // The 14×14 image only wraps the detection's mask values, so it is not freed here; the
            // resized and binarized copies are.
            image mask = make_empty_image(14, 14, 1);
            mask.data = d.mask;
            image resized = resize_image(mask, (int)(b.w * im.w), (int)(b.h * im.h));
            image tmask = binarize_image(resized, 0.5f);
            // embed_image writes min(1, im.c) channels, so the binary mask goes into the first
            // plane at the box's top-left corner, clamped at zero.
            embed_image(tmask, im, std::max(left, 0), std::max(top, 0));
            free_image(resized);
            free_image(tmask);
        }
    }
    std::free(chosen);
}

void draw_tracked_boxes(image im, const bbox_t *boxes, int n, char **names, int classes, image **alphabet)
{
    for (int i = 0; i < n; ++i) {
        const bbox_t &b = boxes[i];
        const int class_id = (int)b.class_id;
        std::string text;
        if (alphabet) {
            // Names are looked up only for ids below classes; other ids are shown as their number.
            // Cutting the name at 4000 characters keeps the text bounded.
            const std::string name = class_id < classes && names && names[class_id] ? names[class_id] : std::to_string(class_id);
            char rest[48];
            // A track id of 0 leaves out the " #id" part.
            if (b.track_id) std::snprintf(rest, sizeof rest, " #%u: %.2f", b.track_id, b.prob);
            else std::snprintf(rest, sizeof rest, ": %.2f", b.prob);
            text = name.substr(0, 4000) + rest;
        }
        // Corners in long arithmetic: unsigned boxes near the 32-bit limit must not wrap.
        const long long right = std::min<long long>((long long)b.x + b.w, INT_MAX);
        const long long bot = std::min<long long>((long long)b.y + b.h, INT_MAX);
        // Passing at least class_id + 1 as the class count keeps the colour offset within
        // get_color's range for ids beyond names.
        draw_labelled_box(im, (int)std::min<unsigned>(b.x, INT_MAX), (int)std::min<unsigned>(b.y, INT_MAX), (int)right,
                          (int)bot, class_id, std::max(classes, class_id + 1), text, alphabet);
    }
}
