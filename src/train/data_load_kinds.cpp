// The load kinds other than detection (classification, tags, writing, region, swag, compare,
// super-resolution and the old classification form), and the dispatch of one load request to its kind.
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

// Class i is set when its label text occurs anywhere in the path, so a label that is part of a
// directory or another name also matches. Example: labels "dog" and "cat" with the path
// "train/dog_12.jpg" set only entry 0. A count other than 1 is reported, but the set entries stay.
static void fill_truth(const char *path, char **labels, int k, float *truth)
{
    int count = 0;
    for (int i = 0; labels && i < k; ++i) {
        if (labels[i] && strstr(path, labels[i])) {
            truth[i] = 1;
            ++count;
        }
    }
    if (count != 1) printf("Too many or too few labels: %d, %s\n", count, path);
}

// Marks the ancestors of every set class; the walk is bounded so that a cyclic tree cannot hang it.
static void fill_hierarchy(float *truth, int k, const tree *hierarchy)
{
    // Only classes below both k and the tree size are walked. A parent outside that range ends the
    // walk, and the step limit of n ends any cycle.
    const int n = std::min(k, hierarchy->n);
    for (int j = 0; j < n; ++j) {
        if (truth[j] == 0) continue;
        int parent = hierarchy->parent[j];
        for (int steps = 0; parent >= 0 && parent < n && steps < n; ++steps) {
            truth[parent] = 1;
            parent = hierarchy->parent[parent];
        }
    }
}

// The source picture is loaded at its own size and freed here. The caller owns the returned size
// by size crop, which is mirrored half the time and colour-distorted.
static image augment_classification_image(const char *path, const load_args &a, int size)
{
    image im = load_image_color((char *)path, 0, 0);
    image crop = random_augment_image(im, a.angle, a.aspect, a.min, a.max, size);
    if (random_u32() & 1) mirror_image(crop);
    random_distort_image(crop, a.hue, a.saturation, a.exposure);
    free_image(im);
    return crop;
}

// Each X row takes over the data of one augmented picture, and y is a fresh matrix of ycols
// columns per row for the caller to fill.
static data load_augmented_rows(const load_args &a, char **paths, int size, int ycols)
{
    data d{};
    d.X.rows = a.n;
    d.X.cols = size * size * 3;
    d.X.vals = (float **)xcalloc(a.n > 0 ? a.n : 1, sizeof(float *));
    for (int i = 0; i < a.n; ++i) d.X.vals[i] = augment_classification_image(paths[i], a, size).data;
    d.y = make_matrix(a.n, ycols);
    return d;
}

// A size of 0 or less falls back to the network width.
static int classification_size(const load_args &a) { return a.size > 0 ? a.size : a.w; }

static data load_classification_rows(const load_args &a, char **paths)
{
    const int size = classification_size(a);
    data d = load_augmented_rows(a, paths, size, a.classes);
    for (int i = 0; i < a.n; ++i) {
        fill_truth(paths[i], a.labels, a.classes, d.y.vals[i]);
        // With a class tree, each set class also sets its ancestors.
        if (a.class_tree) fill_hierarchy(d.y.vals[i], a.classes, a.class_tree);
    }
    return d;
}

// Pastes a random rectangle of `other` into `im` and returns the pasted fraction of the area.
static float paste_random_rect(image im, image other)
{
    const float lambda = random_unit_float();
    // A side factor of sqrt(1 - lambda) makes the pasted area about 1 - lambda. Example: lambda =
    // 0.75 on a 416 by 416 picture pastes 208 by 208, a fraction of 0.25. The same offsets index
    // both pictures, so other must have im's size.
    const int cw = (int)(im.w * std::sqrt(1 - lambda)), ch = (int)(im.h * std::sqrt(1 - lambda));
    const int x0 = random_int_range(0, im.w - cw), y0 = random_int_range(0, im.h - ch);
    for (int k = 0; k < im.c; ++k)
        for (int y = y0; y < y0 + ch; ++y)
            for (int x = x0; x < x0 + cw; ++x) {
                // Planes are stored one channel after another, at offset x + w * (y + h * k).
                const size_t at = (size_t)x + (size_t)im.w * (y + (size_t)im.h * k);
                im.data[at] = other.data[at];
            }
    return (float)cw * ch / ((float)im.w * im.h);
}

static data load_data_classification(const load_args &a)
{
    char **paths = get_random_paths_custom(a.paths, a.n, a.m, a.contrastive);
    data d = load_classification_rows(a, paths);
    free(paths);
    // The mosaic kinds stop the program here.
    if (a.mixup == 3 || a.mixup == 4) {
        fatal_message(stdout, 0, "\n mosaic=1 - compile Quillon with OpenCV for using mosaic=1 \n");
    }
    // Half of the batches get mixing. A second batch is loaded; mixup 1 blends the two evenly and
    // mixup 2 pastes a rectangle. The labels are mixed by the same share, either 0.5 or the pasted
    // fraction.
    if ((a.mixup == 1 || a.mixup == 2) && (random_u32() & 1)) {
        char **paths2 = get_random_paths_custom(a.paths, a.n, a.m, 0);
        data d2 = load_classification_rows(a, paths2);
        free(paths2);
        const int size = classification_size(a);
        for (int i = 0; i < a.n; ++i) {
            float part = 0.5f;
            image im = {size, size, 3, d.X.vals[i]}, other = {size, size, 3, d2.X.vals[i]};
            if (a.mixup == 1) blend_image_pair(im, 0.5f, other, 0.5f);
            else part = paste_random_rect(im, other);
            for (int j = 0; j < a.classes; ++j) d.y.vals[i][j] = d.y.vals[i][j] * (1 - part) + d2.y.vals[i][j] * part;
        }
        free_data(d2);
    }
    // Label smoothing: with eps 0.1 and 10 classes, a 1 becomes 0.91 and a 0 becomes 0.01.
    if (a.label_smooth_eps > 0 && a.classes > 0)
        for (int i = 0; i < a.n; ++i)
            for (int j = 0; j < a.classes; ++j)
                d.y.vals[i][j] = d.y.vals[i][j] * (1 - a.label_smooth_eps) + a.label_smooth_eps / a.classes;
    return d;
}

// Tag labels sit beside the pictures: "imgs" becomes "labels" and "_iconl.jpeg" becomes ".txt",
// and a "labels2" directory is tried when the first is missing. A picture without a label file
// keeps an empty row, and tags outside the class range are ignored.
static data load_data_tag(const load_args &a)
{
    char **paths = get_random_paths_custom(a.paths, a.n, a.m, 0);
    const int size = classification_size(a);
    data d = load_augmented_rows(a, paths, size, a.classes);
    int found = 0;
    for (int i = 0; i < a.n; ++i) {
        // The 16 extra characters leave room for the longer replacement texts.
        std::string label(strlen(paths[i]) + 16, '\0');
        find_replace(paths[i], "imgs", "labels", label.data());
        find_replace(label.c_str(), "_iconl.jpeg", ".txt", label.data());
        FILE *file = fopen(label.c_str(), "r");
        if (!file) {
            find_replace(label.c_str(), "labels", "labels2", label.data());
            file = fopen(label.c_str(), "r");
        }
        if (!file) continue;
        ++found;
        int tag;
        while (fscanf(file, "%d", &tag) == 1)
            if (tag >= 0 && tag < a.classes) d.y.vals[i][tag] = 1;
        fclose(file);
    }
    info_print(stdout, "%d/%d\n", found, a.n);
    free(paths);
    return d;
}

// Pictures are loaded at the network size with no augmentation, and classes come from the path as
// in fill_truth.
static data load_data_old_classification(const load_args &a)
{
    char **paths = get_random_paths_custom(a.paths, a.n, a.m, 0);
    data d{};
    d.X.rows = a.n;
    d.X.cols = a.w * a.h * 3;
    d.X.vals = (float **)xcalloc(a.n > 0 ? a.n : 1, sizeof(float *));
    for (int i = 0; i < a.n; ++i) {
        image im = load_image_color(paths[i], a.w, a.h);
        d.X.vals[i] = im.data;
    }
    d.y = make_matrix(a.n, a.classes);
    for (int i = 0; i < a.n; ++i) fill_truth(paths[i], a.labels, a.classes, d.y.vals[i]);
    free(paths);
    return d;
}

// The target for each picture is its "-label.png" twin, loaded as one channel and resized to
// label_w by label_h.
static data load_data_writing(const load_args &a)
{
    char **paths = get_random_paths_custom(a.paths, a.n, a.m, 0);
    data d{};
    d.X.rows = a.n;
    d.X.cols = a.w * a.h * 3;
    d.X.vals = (float **)xcalloc(a.n > 0 ? a.n : 1, sizeof(float *));
    d.y.rows = a.n;
    d.y.cols = a.label_w * a.label_h;
    d.y.vals = (float **)xcalloc(a.n > 0 ? a.n : 1, sizeof(float *));
    for (int i = 0; i < a.n; ++i) {
        d.X.vals[i] = load_image_color(paths[i], a.w, a.h).data;
        std::string label(strlen(paths[i]) + 16, '\0');
        find_replace(paths[i], ".png", "-label.png", label.data());
        image grey = load_image_stb(label.data(), 1);
        image sized = resize_image(grey, a.label_w, a.label_h);
        free_image(grey);
        d.y.vals[i] = sized.data;
    }
    free(paths);
    return d;
}

// Jittered crop shared by the region and swag kinds: returns the resized crop and its box mapping.
static image jittered_crop(image orig, int w, int h, float jitter, float *dx, float *dy, float *sx, float *sy)
{
    // Each side moves by a random amount within the jitter share of the picture; a negative amount
    // widens the crop past the picture's edge.
    const int dw = (int)(orig.w * jitter), dh = (int)(orig.h * jitter);
    const int pleft = (int)random_uniform_strong((float)-dw, (float)dw);
    const int pright = (int)random_uniform_strong((float)-dw, (float)dw);
    const int ptop = (int)random_uniform_strong((float)-dh, (float)dh);
    const int pbot = (int)random_uniform_strong((float)-dh, (float)dh);
    const int swidth = std::max(1, orig.w - pleft - pright), sheight = std::max(1, orig.h - ptop - pbot);
    // dx, dy, sx and sy map relative coordinates of the original onto the crop as e * s - d, the
    // way adjust_label_boxes uses them. Example: width 100 with pleft = pright = 10 gives swidth
    // 80, sx = 1.25 and dx = 0.125, so an edge at 0.2 (pixel 20) lands at 0.125, which is pixel 10
    // of the crop.
    const float fx = (float)swidth / orig.w, fy = (float)sheight / orig.h;
    image cropped = crop_image(orig, pleft, ptop, swidth, sheight);
    image sized = resize_image(cropped, w, h);
    free_image(cropped);
    *dx = ((float)pleft / orig.w) / fx;
    *dy = ((float)ptop / orig.h) / fy;
    *sx = 1 / fx;
    *sy = 1 / fy;
    return sized;
}

// No class limit is passed, so the callers check ids themselves; the caller frees the boxes.
static label_box *adjusted_boxes(const char *path, float dx, float dy, float sx, float sy, int flip, int *count)
{
    std::string label = label_path_of(path);
    label_box *boxes = read_boxes(label.c_str(), count);
    shuffle_label_boxes(boxes, *count);
    adjust_label_boxes(boxes, *count, dx, dy, sx, sy, flip);
    return boxes;
}

// The target is a grid_w by grid_w grid of cells with 5 + classes values each: a presence flag, a
// one-hot class, the centre offset inside the cell, and w and h. The boxes were shuffled, so when
// two centres share a cell a random one wins.
static data load_data_region(const load_args &a)
{
    char **paths = get_random_paths_custom(a.paths, a.n, a.m, 0);
    const int grid = a.grid_w > 0 ? a.grid_w : 1;
    const int cell = 5 + std::max(a.classes, 0);
    data d{};
    d.X.rows = a.n;
    d.X.cols = a.w * a.h * 3;
    d.X.vals = (float **)xcalloc(a.n > 0 ? a.n : 1, sizeof(float *));
    d.y = make_matrix(a.n, grid * grid * cell);
    for (int i = 0; i < a.n; ++i) {
        image orig = load_image_color(paths[i], 0, 0);
        float dx, dy, sx, sy;
        image sized = jittered_crop(orig, a.w, a.h, a.jitter, &dx, &dy, &sx, &sy);
        const int flip = (int)(random_u32() & 1);
        if (flip) mirror_image(sized);
        random_distort_image(sized, a.hue, a.saturation, a.exposure);
        d.X.vals[i] = sized.data;
        free_image(orig);
        int count = 0;
        label_box *boxes = adjusted_boxes(paths[i], dx, dy, sx, sy, flip, &count);
        float *truth = d.y.vals[i];
        for (int b = 0; b < count; ++b) {
            const label_box &l = boxes[b];
            // Tiny boxes and centres outside [0, 1) are skipped, and the 999999 sentinel is among
            // them.
            if (l.w < .005f || l.h < .005f || !(l.x >= 0 && l.x < 1 && l.y >= 0 && l.y < 1)) continue;
            // Example: with grid 7, a centre at x = 0.5 falls in column 3 at offset 3.5 - 3 = 0.5.
            const int col = (int)(l.x * grid), row = (int)(l.y * grid);
            float *t = truth + (size_t)(col + row * grid) * cell;
            if (t[0]) continue;
            t[0] = 1;
            if (l.id >= 0 && l.id < a.classes) t[1 + l.id] = 1;
            t[1 + a.classes] = l.x * grid - col;
            t[2 + a.classes] = l.y * grid - row;
            t[3 + a.classes] = l.w;
            t[4 + a.classes] = l.h;
        }
        free(boxes);
    }
    free(paths);
    return d;
}

// One random picture per call, with up to 30 target slots of x, y, w, h and a one-hot class;
// further boxes are dropped.
static data load_data_swag(const load_args &a)
{
    const int index = (int)(random_u32() % (uint32_t)std::max(a.m, 1));
    char *path = a.paths[index];
    const int cell = 4 + std::max(a.classes, 0), slots = 30;
    data d{};
    d.X.rows = 1;
    d.X.cols = a.w * a.h * 3;
    d.X.vals = (float **)xcalloc(1, sizeof(float *));
    d.y = make_matrix(1, slots * cell);
    image orig = load_image_color(path, 0, 0);
    float dx, dy, sx, sy;
    image sized = jittered_crop(orig, a.w, a.h, a.jitter, &dx, &dy, &sx, &sy);
    const int flip = (int)(random_u32() & 1);
    if (flip) mirror_image(sized);
    d.X.vals[0] = sized.data;
    free_image(orig);
    int count = 0;
    label_box *boxes = adjusted_boxes(path, dx, dy, sx, sy, flip, &count);
    int used = 0;
    for (int b = 0; b < count && used < slots; ++b) {
        const label_box &l = boxes[b];
        if (l.w < .005f || l.h < .005f || l.x == 999999) continue;
        float *t = d.y.vals[0] + (size_t)used * cell;
        t[0] = l.x;
        t[1] = l.y;
        t[2] = l.w;
        t[3] = l.h;
        if (l.id >= 0 && l.id < a.classes) t[4 + l.id] = 1;
        ++used;
    }
    free(boxes);
    return d;
}

// Per-class scores of one image ("id score" lines); classes without a line keep -1.
static void read_compare_scores(const char *path, int classes, std::vector<float> &scores)
{
    // A later line for the same id overwrites the earlier score. A missing file leaves every score
    // at -1 and is noted in bad.list.
    scores.assign((size_t)std::max(classes, 0), -1.f);
    std::string label = label_path_of(path);
    FILE *file = fopen(label.c_str(), "r");
    if (!file) {
        printf("Can't open label file. (This can be normal only if you use MSCOCO): %s \n", label.c_str());
        append_side_line("bad.list", label);
        return;
    }
    int id;
    float score;
    while (fscanf(file, "%d %f", &id, &score) == 2)
        if (id >= 0 && id < classes) scores[id] = score;
    fclose(file);
}

// Draws 2 * n paths and pairs positions 2i and 2i + 1, and each X row holds both pictures one
// after the other. For each class, the target pair marks which picture scores higher; a tie,
// including both scores missing, leaves both 0.
static data load_data_compare(const load_args &a)
{
    const int pairs = a.n;
    char **paths = get_random_paths_custom(a.paths, 2 * pairs, a.m, 0);
    const size_t plane = (size_t)a.w * a.h * 3;
    data d{};
    d.X.rows = pairs;
    d.X.cols = (int)(2 * plane);
    d.X.vals = (float **)xcalloc(pairs > 0 ? pairs : 1, sizeof(float *));
    d.y = make_matrix(pairs, 2 * std::max(a.classes, 0));
    std::vector<float> s1, s2;
    for (int i = 0; i < pairs; ++i) {
        float *row = (float *)xcalloc(2 * plane, sizeof(float));
        image im1 = load_image_color(paths[2 * i], a.w, a.h), im2 = load_image_color(paths[2 * i + 1], a.w, a.h);
        memcpy(row, im1.data, plane * sizeof(float));
        memcpy(row + plane, im2.data, plane * sizeof(float));
        free_image(im1);
        free_image(im2);
        d.X.vals[i] = row;
        read_compare_scores(paths[2 * i], a.classes, s1);
        read_compare_scores(paths[2 * i + 1], a.classes, s2);
        for (int j = 0; j < a.classes; ++j) {
            d.y.vals[i][2 * j] = s1[j] > s2[j] ? 1.f : 0.f;
            d.y.vals[i][2 * j + 1] = s2[j] > s1[j] ? 1.f : 0.f;
        }
    }
    free(paths);
    return d;
}

// The target is a crop of w * scale by h * scale at a random offset, which is 0 when the picture
// is too small, mirrored half the time. The input is that crop shrunk to w by h. Example: scale 2
// and w = 64 take a 128-pixel-wide crop, and its data becomes the target row.
static data load_data_super(const load_args &a)
{
    const int scale = a.scale > 0 ? a.scale : 1;
    char **paths = get_random_paths_custom(a.paths, a.n, a.m, 0);
    const int hw = a.w * scale, hh = a.h * scale;
    data d{};
    d.X.rows = a.n;
    d.X.cols = a.w * a.h * 3;
    d.X.vals = (float **)xcalloc(a.n > 0 ? a.n : 1, sizeof(float *));
    d.y.rows = a.n;
    d.y.cols = hw * hh * 3;
    d.y.vals = (float **)xcalloc(a.n > 0 ? a.n : 1, sizeof(float *));
    for (int i = 0; i < a.n; ++i) {
        image im = load_image_color(paths[i], 0, 0);
        const int dx = random_int_range(0, std::max(0, im.w - hw)), dy = random_int_range(0, std::max(0, im.h - hh));
        image crop = crop_image(im, dx, dy, hw, hh);
        if (random_u32() & 1) mirror_image(crop);
        image small = resize_image(crop, a.w, a.h);
        d.X.vals[i] = small.data;
        d.y.vals[i] = crop.data;
        free_image(im);
    }
    free(paths);
    return d;
}

extern "C" QUILLON_API void *load_thread(void *ptr)
{
    // The thread owns the arguments block and frees it after copying. A zero exposure, saturation
    // or aspect is read as 1. The result goes through a.d, or through a.im and a.resized for the
    // picture kinds; an unknown type writes nothing.
    load_args a = *(load_args *)ptr;
    free(ptr);
    if (a.exposure == 0) a.exposure = 1;
    if (a.saturation == 0) a.saturation = 1;
    if (a.aspect == 0) a.aspect = 1;
    switch (a.type) {
    case LOAD_CLASSIFICATION: *a.d = load_data_classification(a); break;
    case LOAD_DETECTION:
        *a.d = load_data_detection(a.n, a.paths, a.m, a.w, a.h, a.c, a.max_boxes, a.truth_size, a.classes, a.flip,
                                   a.gaussian_noise, a.blur, a.mixup, a.jitter, a.resize, a.hue, a.saturation,
                                   a.exposure, a.mini_batch, a.track, a.augment_speed, a.letter_box, a.mosaic_bound,
                                   a.contrastive, a.contrastive_jit_flip, a.contrastive_color, a.show_imgs);
        break;
    case LOAD_REGION: *a.d = load_data_region(a); break;
    // Both the loaded picture and its resized copy are handed back, and the caller owns both.
    case LOAD_IMAGE:
        *a.im = load_image_stb(a.path, a.c);
        *a.resized = resize_image(*a.im, a.w, a.h);
        break;
    case LOAD_LETTERBOX:
        *a.im = load_image_stb(a.path, a.c);
        *a.resized = letterbox_image(*a.im, a.w, a.h);
        break;
    case LOAD_COMPARE: *a.d = load_data_compare(a); break;
    case LOAD_WRITING: *a.d = load_data_writing(a); break;
    case LOAD_SWAG: *a.d = load_data_swag(a); break;
    case LOAD_TAG: *a.d = load_data_tag(a); break;
    case LOAD_OLD_CLASSIFICATION: *a.d = load_data_old_classification(a); break;
    case LOAD_SUPER: *a.d = load_data_super(a); break;
    default: break;
    }
    // The thread result carries nothing; output travels through the pointers in the arguments.
    return nullptr;
}

