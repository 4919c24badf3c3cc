// Detection batches: each image cropped, scaled, flipped and colour-distorted with its boxes, and
// mixed with others (mosaic, cutmix, mixup) or degraded (blur, noise) as the request asks.
#include "train/data.h"
#include "train/data_support.h"

#include "image/image.h"
#include "base/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

void blend_image_pair(image new_img, float alpha, image old_img, float beta)
{
    const size_t size = (size_t)new_img.w * new_img.h * new_img.c;
    for (size_t i = 0; i < size; ++i) new_img.data[i] = new_img.data[i] * alpha + old_img.data[i] * beta;
}

static float uniform_between(float a, float b, float r)
{
    const float lo = std::min(a, b), hi = std::max(a, b);
    return (hi - lo) * r + lo;
}

detection_crop compute_detection_crop(int ow, int oh, int w, int h, float jitter, float resize, int letter_box,
                                      const detection_augment &a)
{
    if (!(resize > 0)) resize = 1;
    const int dw = (int)(ow * jitter), dh = (int)(oh * jitter);
    float resize_down = resize, resize_up = resize;
    if (resize_down > 1.0f) resize_down = 1 / resize_down;
    if (resize_up < 1.0f) resize_up = 1 / resize_up;
    const int min_rdw = (int)((1 - (1 / resize_down)) * ow * 0.5);
    const int min_rdh = (int)((1 - (1 / resize_down)) * oh * 0.5);
    const int max_rdw = (int)((1 - (1 / resize_up)) * ow * 0.5);
    const int max_rdh = (int)((1 - (1 / resize_up)) * oh * 0.5);

    detection_crop c{};
    c.pleft = (int)uniform_between((float)-dw, (float)dw, a.r1);
    c.pright = (int)uniform_between((float)-dw, (float)dw, a.r2);
    c.ptop = (int)uniform_between((float)-dh, (float)dh, a.r3);
    c.pbot = (int)uniform_between((float)-dh, (float)dh, a.r4);
    const int hi_w = resize < 1 ? 0 : max_rdw, hi_h = resize < 1 ? 0 : max_rdh;
    c.pleft = (int)((float)c.pleft + uniform_between((float)min_rdw, (float)hi_w, a.resize_r1));
    c.pright = (int)((float)c.pright + uniform_between((float)min_rdw, (float)hi_w, a.resize_r2));
    c.ptop = (int)((float)c.ptop + uniform_between((float)min_rdh, (float)hi_h, a.resize_r1));
    c.pbot = (int)((float)c.pbot + uniform_between((float)min_rdh, (float)hi_h, a.resize_r2));

    if (letter_box) {
        const float img_ar = (float)ow / (float)oh, net_ar = (float)w / (float)h;
        if (img_ar / net_ar > 1) {
            const float delta_h = ((float)ow / net_ar - (float)oh) / 2;
            c.ptop = (int)((float)c.ptop - delta_h);
            c.pbot = (int)((float)c.pbot - delta_h);
        } else {
            const float delta_w = ((float)oh * net_ar - (float)ow) / 2;
            c.pleft = (int)((float)c.pleft - delta_w);
            c.pright = (int)((float)c.pright - delta_w);
        }
    }

    // Large jitter can cut away the whole picture; keep at least one pixel so the crop exists.
    c.swidth = ow - c.pleft - c.pright;
    if (c.swidth < 1) {
        c.pright = ow - c.pleft - 1;
        c.swidth = 1;
    }
    c.sheight = oh - c.ptop - c.pbot;
    if (c.sheight < 1) {
        c.pbot = oh - c.ptop - 1;
        c.sheight = 1;
    }
    c.sx = (float)c.swidth / ow;
    c.sy = (float)c.sheight / oh;
    c.dx = ((float)c.pleft / ow) / c.sx;
    c.dy = ((float)c.ptop / oh) / c.sy;
    return c;
}

static void dump_augmented_image(image sized, const float *truth, int max_boxes, int truth_size, int random_index, int i,
                                 const char *path, int show_imgs)
{
    char *base = path_base_name(path);
    std::string name = format_text("aug_%d_%d_%s_%d", random_index, i, base, (int)random_u32());
    free(base);
    for (int k = 0; k < max_boxes; ++k) {
        const float *s = truth + (size_t)k * truth_size;
        if (s[0] == 0) break;
        const double x = s[0], y = s[1], w = s[2], h = s[3];
        const int left = (int)((x - w / 2) * sized.w), right = (int)((x + w / 2) * sized.w);
        const int top = (int)((y - h / 2) * sized.h), bot = (int)((y + h / 2) * sized.h);
        draw_box(sized, left, top, right, bot, 150, 100, 50);
    }
    save_image_options(sized, name.data());
    if (show_imgs == 1) show_image(sized, name.data());
    info_print(stdout, "\nYou use flag -show_imgs, so will be saved aug_...jpg images. Press Enter: \n");
}

namespace {

// What every picture of one detection request is made to.
struct detection_target {
    int w, h, c;
    int max_boxes, truth_size, classes;
    float jitter, resize;
    int letter_box;
};

// The random values of picture i, in the loader's fixed order. A contrastive pair's second picture
// keeps the crop and mirror, or the colours, of the first unless asked to draw its own.
void draw_detection_augment(detection_augment &aug, int i, int flip, float hue, float saturation, float exposure,
                            int contrastive, int contrastive_jit_flip, int contrastive_color)
{
    aug.resize_r1 = random_unit_float();
    aug.resize_r2 = random_unit_float();
    if (!contrastive || contrastive_jit_flip || (i % 2) == 0) {
        aug.r1 = random_unit_float();
        aug.r2 = random_unit_float();
        aug.r3 = random_unit_float();
        aug.r4 = random_unit_float();
        aug.flip = flip ? (int)(random_u32() & 1) : 0;
    }
    (void)random_unit_float();
    if (!contrastive || contrastive_color || (i % 2) == 0) {
        aug.dhue = random_uniform_strong(-hue, hue);
        aug.dsat = random_scale(saturation);
        aug.dexp = random_scale(exposure);
    }
}

// One picture decoded, cropped with jitter, resized to the target, mirrored and colour-distorted,
// with its boxes written into truth (max_boxes slots, zeroed by the caller).
image augment_detection_picture(const char *path, const detection_target &t, const detection_augment &aug, float *truth)
{
    image orig = load_image_stb((char *)path, t.c);
    const detection_crop cr = compute_detection_crop(orig.w, orig.h, t.w, t.h, t.jitter, t.resize, t.letter_box, aug);
    image cropped = crop_image(orig, cr.pleft, cr.ptop, cr.swidth, cr.sheight);
    image sized = resize_image(cropped, t.w, t.h);
    if (aug.flip) mirror_image(sized);
    distort_image(sized, aug.dhue, aug.dsat, aug.dexp);
    write_detection_truth(path, t.max_boxes, t.truth_size, truth, t.classes, aug.flip, cr.dx, cr.dy,
                          (float)(1.0 / cr.sx), (float)(1.0 / cr.sy), t.w, t.h);
    free_image(orig);
    free_image(cropped);
    return sized;
}

// Random values for an additional picture of a mosaic or cutmix, drawn in full, and whether a mosaic
// keeps its objects whole (mosaic_bound).
struct detection_mixing {
    int flip;
    float hue, saturation, exposure;
    int mosaic_bound;
};

image augment_extra_picture(const char *path, const detection_target &t, const detection_mixing &mix, float *truth)
{
    detection_augment aug{};
    draw_detection_augment(aug, 0, mix.flip, mix.hue, mix.saturation, mix.exposure, 0, 0, 0);
    return augment_detection_picture(path, t, aug, truth);
}

// A rectangle of the network input in pixels, [x0, x1) x [y0, y1).
struct pixel_rect {
    float x0, y0, x1, y1;
};

float overlap_area(pixel_rect a, pixel_rect b)
{
    const float w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0), h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    return w > 0 && h > 0 ? w * h : 0;
}

// What is left of a box after the pictures are mixed is dropped when it is less than a quarter of
// the box or less than two pixels across: it no longer shows the object.
constexpr float kept_area_share = 0.25f;
constexpr float kept_pixels = 2.f;

// Appends the boxes of `from` (a truth row of a w x h picture), moved by (dx, dy) pixels, cut to
// `window` and with `hole` (covered by another picture) taken away, after the used slots of `to`.
// A hole that spans the box from edge to edge shrinks it; one that covers only a corner or the
// middle leaves the box whole, still around every visible pixel of its object. With whole_only a
// box the window cuts is dropped instead.
void append_cut_boxes(float *to, const float *from, const detection_target &t, pixel_rect window, pixel_rect hole,
                      float dx, float dy, bool whole_only = false)
{
    const int ts = t.truth_size;
    int used = 0;
    while (used < t.max_boxes && to[(size_t)used * ts] != 0) ++used;
    for (int k = 0; k < t.max_boxes && used < t.max_boxes; ++k) {
        const float *b = from + (size_t)k * ts;
        if (b[0] == 0) break;
        const pixel_rect whole{(b[0] - b[2] / 2) * t.w + dx, (b[1] - b[3] / 2) * t.h + dy,
                               (b[0] + b[2] / 2) * t.w + dx, (b[1] + b[3] / 2) * t.h + dy};
        pixel_rect r{std::max(whole.x0, window.x0), std::max(whole.y0, window.y0), std::min(whole.x1, window.x1),
                     std::min(whole.y1, window.y1)};
        if (whole_only && (r.x0 != whole.x0 || r.y0 != whole.y0 || r.x1 != whole.x1 || r.y1 != whole.y1)) continue;
        if (hole.y0 <= r.y0 && hole.y1 >= r.y1) {
            if (hole.x0 <= r.x0) r.x0 = std::max(r.x0, hole.x1);
            if (hole.x1 >= r.x1) r.x1 = std::min(r.x1, hole.x0);
        }
        if (hole.x0 <= r.x0 && hole.x1 >= r.x1) {
            if (hole.y0 <= r.y0) r.y0 = std::max(r.y0, hole.y1);
            if (hole.y1 >= r.y1) r.y1 = std::min(r.y1, hole.y0);
        }
        const float rw = r.x1 - r.x0, rh = r.y1 - r.y0;
        if (rw < kept_pixels || rh < kept_pixels) continue;
        const float visible = rw * rh - overlap_area(r, hole);
        if (visible < kept_area_share * (whole.x1 - whole.x0) * (whole.y1 - whole.y0)) continue;
        float *o = to + (size_t)used * ts;
        std::copy(b, b + ts, o);
        o[0] = (r.x0 + r.x1) / 2 / t.w;
        o[1] = (r.y0 + r.y1) / 2 / t.h;
        o[2] = rw / t.w;
        o[3] = rh / t.h;
        ++used;
    }
}

constexpr pixel_rect no_hole{0, 0, 0, 0};

// How many boxes of a truth row (of a w x h picture) the window shows in part only.
int objects_cut(const float *truth, const detection_target &t, pixel_rect window)
{
    int cut = 0;
    for (int k = 0; k < t.max_boxes; ++k) {
        const float *b = truth + (size_t)k * t.truth_size;
        if (b[0] == 0) break;
        const pixel_rect r{(b[0] - b[2] / 2) * t.w, (b[1] - b[3] / 2) * t.h, (b[0] + b[2] / 2) * t.w,
                           (b[1] + b[3] / 2) * t.h};
        const float shown = overlap_area(r, window);
        if (shown > 0 && shown < (r.x1 - r.x0) * (r.y1 - r.y0)) ++cut;
    }
    return cut;
}

// mosaic_bound: a tile's window is drawn up to this many times, the first that cuts no object kept
// (else the one that cuts the fewest).
constexpr int bound_window_tries = 16;

// Four pictures in one: a random split point divides the input into quadrants, and each quadrant
// shows a random window of its own jittered picture at full scale (objects keep the sizes they have
// without mosaic). `first` and its truth fill the top-left quadrant; the truth is replaced.
// An object the tile's edge cuts keeps the part inside the tile, unless too little of it is left
// (append_cut_boxes). With mosaic_bound every box stays the whole object: the window is placed to
// cut as few objects as it can, and the objects it still cuts are dropped (their visible part is
// then unlabelled, the price of never teaching a part as the whole).
image mosaic_pictures(image first, float *truth, char **extra, const detection_target &t, const detection_mixing &mix)
{
    const size_t truth_len = (size_t)t.truth_size * t.max_boxes;
    std::vector<float> parts(truth_len * 4, 0.f), merged(truth_len, 0.f);
    std::copy(truth, truth + truth_len, parts.begin());
    image pictures[4] = {first, {}, {}, {}};
    for (int q = 1; q < 4; ++q) pictures[q] = augment_extra_picture(extra[q - 1], t, mix, parts.data() + q * truth_len);

    const int cut_x = std::clamp((int)random_uniform_strong(0.2f * t.w, 0.8f * t.w), 1, t.w - 1);
    const int cut_y = std::clamp((int)random_uniform_strong(0.2f * t.h, 0.8f * t.h), 1, t.h - 1);
    image canvas = make_image(t.w, t.h, t.c);
    for (int q = 0; q < 4; ++q) {
        const int x0 = q & 1 ? cut_x : 0, x1 = q & 1 ? t.w : cut_x;
        const int y0 = q & 2 ? cut_y : 0, y1 = q & 2 ? t.h : cut_y;
        const int tw = x1 - x0, th = y1 - y0;
        const float *part = parts.data() + q * truth_len;
        int ox = random_int_range(0, t.w - tw), oy = random_int_range(0, t.h - th);
        if (mix.mosaic_bound) {
            auto cut_by = [&](int x, int y) {
                return objects_cut(part, t, {(float)x, (float)y, (float)(x + tw), (float)(y + th)});
            };
            int fewest = cut_by(ox, oy);
            for (int tries = 1; tries < bound_window_tries && fewest > 0; ++tries) {
                const int x = random_int_range(0, t.w - tw), y = random_int_range(0, t.h - th);
                const int cut = cut_by(x, y);
                if (cut < fewest) {
                    fewest = cut;
                    ox = x;
                    oy = y;
                }
            }
        }
        image window = crop_image(pictures[q], ox, oy, tw, th);
        embed_image(window, canvas, x0, y0);
        free_image(window);
        append_cut_boxes(merged.data(), part, t, {(float)x0, (float)y0, (float)x1, (float)y1}, no_hole,
                         (float)(x0 - ox), (float)(y0 - oy), mix.mosaic_bound != 0);
        if (q) free_image(pictures[q]);
    }
    std::copy(merged.begin(), merged.end(), truth);
    return canvas;
}

// A random rectangle of a second picture pasted over the first; the first picture's boxes lose
// what the rectangle covers, the second's are cut to it. The truth is replaced.
image cutmix_pictures(image first, float *truth, const char *extra, const detection_target &t,
                      const detection_mixing &mix)
{
    const size_t truth_len = (size_t)t.truth_size * t.max_boxes;
    std::vector<float> second_truth(truth_len, 0.f), merged(truth_len, 0.f);
    image second = augment_extra_picture(extra, t, mix, second_truth.data());
    const int cw = std::clamp((int)(t.w * random_uniform_strong(0.25f, 0.75f)), 1, t.w);
    const int ch = std::clamp((int)(t.h * random_uniform_strong(0.25f, 0.75f)), 1, t.h);
    const int rx = random_int_range(0, t.w - cw), ry = random_int_range(0, t.h - ch);
    const pixel_rect rect{(float)rx, (float)ry, (float)(rx + cw), (float)(ry + ch)};

    image out = copy_image(first);
    image patch = crop_image(second, rx, ry, cw, ch);
    embed_image(patch, out, rx, ry);
    free_image(patch);
    free_image(second);
    append_cut_boxes(merged.data(), truth, t, {0, 0, (float)t.w, (float)t.h}, rect, 0, 0);
    append_cut_boxes(merged.data(), second_truth.data(), t, rect, no_hole, 0, 0);
    std::copy(merged.begin(), merged.end(), truth);
    return out;
}

// Three further paths per row for cutmix and mosaic, redrawn (a few times at most, for short lists)
// while they repeat the row's own picture or each other: a picture mixed with itself adds little.
char **pick_mixing_paths(char **paths, int m, char *const *first, int n)
{
    char **extra = get_random_paths_custom(paths, 3 * n, m, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 3; ++j) {
            char **slot = extra + 3 * (size_t)i + j;
            auto repeats = [&] {
                if (!strcmp(*slot, first[i])) return true;
                for (int k = 0; k < j; ++k)
                    if (!strcmp(*slot, extra[3 * (size_t)i + k])) return true;
                return false;
            };
            for (int tries = 0; tries < 16 && repeats(); ++tries) {
                char **again = get_random_paths_custom(paths, 1, m, 0);
                *slot = again[0];
                free(again);
            }
        }
    return extra;
}

// Mixing kinds 2 (cutmix), 3 (mosaic) and 4 (either, chosen per picture) with three further paths.
image mix_detection_pictures(image first, float *truth, char **extra, int mixup, const detection_target &t,
                             const detection_mixing &mix)
{
    if (t.w < 2 || t.h < 2) return copy_image(first);  // no room for a split point or a rectangle
    const bool mosaic = mixup == 3 || (mixup == 4 && (random_u32() & 1));
    return mosaic ? mosaic_pictures(first, truth, extra, t, mix) : cutmix_pictures(first, truth, extra[0], t, mix);
}

// blur = n: every other picture on average is smoothed by a Gaussian of 0.5 to n pixels (at least
// 0.5); gaussian_noise = n: every other picture gets pixel noise with a deviation of up to n/20.
void degrade_detection_picture(image im, int blur, int gaussian_noise)
{
    if (blur > 0 && (random_u32() & 1)) {
        gaussian_blur_image(im, random_uniform_strong(0.5f, std::max(0.5f, (float)blur)));
        constrain_image(im);  // the weights' rounding may step a hair past 1
    }
    if (gaussian_noise > 0 && (random_u32() & 1)) add_gaussian_noise(im, random_unit_float() * gaussian_noise / 20.f);
}

}  // namespace

data load_data_detection(int n, char **paths, int m, int w, int h, int c, int max_boxes, int truth_size, int classes,
                         int flip, int gaussian_noise, int blur, int mixup, float jitter, float resize, float hue,
                         float saturation, float exposure, int mini_batch, int track, int augment_speed,
                         int letter_box, int mosaic_bound, int contrastive, int contrastive_jit_flip,
                         int contrastive_color, int show_imgs)
{
    const int random_index = (int)random_u32();
    if (c == 0) c = 3;
    if (n < 0) n = 0;
    const detection_target target{w, h, c, max_boxes, truth_size, classes, jitter, resize, letter_box};
    char **pass_paths[2] = {nullptr, nullptr};
    pass_paths[0] = track ? get_sequential_paths(paths, n, m, mini_batch, augment_speed, contrastive)
                          : get_random_paths_custom(paths, n, m, contrastive);
    int do_mixup = 0;
    if (mixup == 1) {
        do_mixup = (int)(random_u32() & 1);
        if (do_mixup)
            pass_paths[1] = track ? get_sequential_paths(paths, n, m, mini_batch, augment_speed, contrastive)
                                  : get_random_paths_custom(paths, n, m, 0);
    }
    // Cutmix takes one more picture per row, mosaic three more.
    char **extra_paths = mixup >= 2 ? pick_mixing_paths(paths, m, pass_paths[0], n) : nullptr;

    data d{};
    d.X.rows = n;
    d.X.cols = w * h * c;
    d.X.vals = (float **)xcalloc(n > 0 ? n : 1, sizeof(float *));
    d.y = make_matrix(n, truth_size * max_boxes);
    const size_t truth_len = (size_t)truth_size * max_boxes;

    detection_augment aug{};
    for (int pass = 0; pass <= do_mixup; ++pass) {
        bool drawn = false;
        for (int i = 0; i < n; ++i) {
            const char *path = pass_paths[pass][i];
            float *truth = (float *)xcalloc(truth_len > 0 ? truth_len : 1, sizeof(float));
            if (!(drawn && track)) {
                draw_detection_augment(aug, i, flip, hue, saturation, exposure, contrastive, contrastive_jit_flip,
                                       contrastive_color);
                drawn = true;
            }
            image sized = augment_detection_picture(path, target, aug, truth);
            if (extra_paths) {
                const detection_mixing mix{flip, hue, saturation, exposure, mosaic_bound};
                image mixed = mix_detection_pictures(sized, truth, extra_paths + 3 * (size_t)i, mixup, target, mix);
                free_image(sized);
                sized = mixed;
            }
            if (pass == 1) {
                image previous = {w, h, c, d.X.vals[i]};
                blend_image_pair(sized, 0.5f, previous, 0.5f);
                merge_truth_rows(truth, max_boxes, truth_size, d.y.vals[i]);
                free(previous.data);
            }
            d.X.vals[i] = sized.data;
            memcpy(d.y.vals[i], truth, truth_len * sizeof(float));
            free(truth);
        }
    }
    for (int i = 0; i < n; ++i) {
        image sized = {w, h, c, d.X.vals[i]};
        if (blur || gaussian_noise) degrade_detection_picture(sized, blur, gaussian_noise);
        if (show_imgs)
            dump_augmented_image(sized, d.y.vals[i], max_boxes, truth_size, random_index, i, pass_paths[do_mixup][i],
                                 show_imgs);
    }
    free(pass_paths[0]);
    free(pass_paths[1]);
    free(extra_paths);
    return d;
}
