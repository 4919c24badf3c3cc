// Writes the shapes detection dataset: noisy pictures of coloured circles, squares and triangles
// of several sizes, some overlapping, each with its label file beside it, the train and valid image
// lists, the class names and the .data file. The same seed always gives the same dataset.
// With --clip it writes the frames of a short video instead: shapes that move, cross and leave the
// picture along known straight paths, and a truth file with every object's box in every frame.
//
// usage: shapes_gen <output directory> [train count] [valid count] [seed]
//        shapes_gen --clip <output directory> [frames] [size]
#include "image/image.h"
#include "quillon.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int image_size = 96;
// The demo picture: the same scene drawn five and a third times larger, with more objects, so that
// the drawn detections can be read; the detector scales it down to its 96 x 96 input.
constexpr int demo_size = 512, demo_objects = 6;
const char *const class_names[] = {"circle", "square", "triangle"};
constexpr int class_count = 3;

struct shape {
    int kind;
    float cx, cy, half;  // pixels
    float rgb[3];
};

bool inside(const shape &s, float x, float y)
{
    const float dx = x - s.cx, dy = y - s.cy;
    switch (s.kind) {
    case 0: return dx * dx + dy * dy <= s.half * s.half;
    case 1: return std::fabs(dx) <= s.half && std::fabs(dy) <= s.half;
    default: {
        // Upright isosceles triangle filling the box: apex at the top centre, base at the bottom.
        const float t = (dy + s.half) / (2 * s.half);  // 0 at the apex, 1 at the base
        return t >= 0 && t <= 1 && std::fabs(dx) <= t * s.half;
    }
    }
}

float overlap(const shape &a, const shape &b)
{
    const float ix = std::max(0.f, std::min(a.cx + a.half, b.cx + b.half) - std::max(a.cx - a.half, b.cx - b.half));
    const float iy = std::max(0.f, std::min(a.cy + a.half, b.cy + b.half) - std::max(a.cy - a.half, b.cy - b.half));
    const float inter = ix * iy;
    const float uni = 4 * a.half * a.half + 4 * b.half * b.half - inter;
    return inter / uni;
}

void make_picture(std::mt19937 &rng, const std::string &stem, int size = image_size, int max_objects = 4)
{
    std::uniform_real_distribution<float> unit(0.f, 1.f);
    const float scale = (float)size / image_size;
    image im = make_image(size, size, 3);
    const int plane = size * size;

    // Background: a random two-colour gradient with pixel noise.
    float base[2][3];
    for (auto &c : base)
        for (float &v : c) v = 0.15f + 0.45f * unit(rng);
    const float angle = 6.2831853f * unit(rng);
    const float ax = std::cos(angle), ay = std::sin(angle);
    std::normal_distribution<float> noise(0.f, 0.06f);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const float t = 0.5f + ((x - size / 2) * ax + (y - size / 2) * ay) / size;
            for (int k = 0; k < 3; ++k)
                im.data[k * plane + y * size + x] = base[0][k] * (1 - t) + base[1][k] * t + noise(rng);
        }

    std::vector<shape> shapes;
    // Dataset pictures hold one to four objects; the demo picture all it asks for.
    const bool dataset = size == image_size;
    const int wanted = dataset ? 1 + (int)(unit(rng) * max_objects) : max_objects;
    for (int attempt = 0; attempt < (dataset ? 50 : 400) && (int)shapes.size() < wanted; ++attempt) {
        shape s;
        s.kind = (int)(unit(rng) * class_count) % class_count;
        s.half = (6 + unit(rng) * 14) * scale;
        s.cx = s.half + unit(rng) * (size - 2 * s.half);
        s.cy = s.half + unit(rng) * (size - 2 * s.half);
        // Saturated colours that stand out from the background by brightness or hue.
        const int bright = (int)(unit(rng) * 3) % 3;
        for (int k = 0; k < 3; ++k) s.rgb[k] = k == bright ? 0.85f + 0.15f * unit(rng) : 0.9f * unit(rng);
        // Some overlap is allowed, but every object stays mostly visible; the demo's objects stand
        // apart, each one in full view.
        bool ok = true;
        for (const shape &o : shapes) {
            shape spaced = s;
            spaced.half += 3 * scale;
            ok = ok && (dataset ? overlap(s, o) < 0.25f : overlap(spaced, o) == 0);
        }
        if (ok) shapes.push_back(s);
    }

    std::string labels;
    for (const shape &s : shapes) {
        for (int y = (int)(s.cy - s.half); y <= (int)(s.cy + s.half) + 1; ++y)
            for (int x = (int)(s.cx - s.half); x <= (int)(s.cx + s.half) + 1; ++x) {
                if (x < 0 || y < 0 || x >= size || y >= size || !inside(s, x + 0.5f, y + 0.5f)) continue;
                for (int k = 0; k < 3; ++k) im.data[k * plane + y * size + x] = s.rgb[k] + noise(rng) * 0.5f;
            }
        char line[96];
        snprintf(line, sizeof line, "%d %.6f %.6f %.6f %.6f\n", s.kind, s.cx / size, s.cy / size, 2 * s.half / size,
                 2 * s.half / size);
        labels += line;
    }
    for (int i = 0; i < 3 * plane; ++i) im.data[i] = std::min(1.f, std::max(0.f, im.data[i]));

    save_image_options(im, stem.c_str());
    free_image(im);
    FILE *f = fopen((stem + ".txt").c_str(), "w");
    if (!f) {
        fprintf(stderr, "shapes_gen: cannot write %s.txt\n", stem.c_str());
        exit(1);
    }
    fputs(labels.c_str(), f);
    fclose(f);
}

void write_split(std::mt19937 &rng, const std::string &dir, const char *split, int count)
{
    const std::string split_dir = dir + "/" + split;
    mkdir(split_dir.c_str(), 0755);
    const std::string list_path = dir + "/" + split + ".txt";
    FILE *list = fopen(list_path.c_str(), "w");
    if (!list) {
        fprintf(stderr, "shapes_gen: cannot write %s\n", list_path.c_str());
        exit(1);
    }
    for (int i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/%05d", i);
        const std::string stem = split_dir + name;
        make_picture(rng, stem);
        fprintf(list, "%s.jpg\n", stem.c_str());
    }
    fclose(list);
}

// One moving object of a clip: a shape whose centre moves from (x0, y0) by (dx, dy) pixels a frame.
struct moving_shape {
    int kind;
    float x0, y0, dx, dy, half;
    float rgb[3];
};

// The clip's frames as frame_NNNNN.png and truth.txt, one line per visible object and frame:
// "frame object class left top width height" (pixels, the part of the box inside the picture).
// Two squares cross on rows far enough apart to stay separate boxes, a triangle overtakes one and
// leaves through the right edge half-way, and a circle drifts slowly along the bottom; the
// background is fixed, its noise new each frame.
int write_clip(const std::string &dir, int frames, int size)
{
    mkdir(dir.c_str(), 0755);
    const float s = (float)size / image_size;
    const float span = (float)frames;
    const std::vector<moving_shape> objects = {
        {1, 16 * s, 30 * s, (size - 32 * s) / span, 0, 11 * s, {0.95f, 0.2f, 0.15f}},
        {1, size - 16 * s, 66 * s, -(size - 32 * s) / span, 0, 11 * s, {0.15f, 0.3f, 0.95f}},
        {2, 40 * s, 48 * s, 2 * (size - 26 * s) / span, 0.1f * s, 10 * s, {0.95f, 0.9f, 0.1f}},
        {0, 20 * s, 84 * s, 24 * s / span, 0, 9 * s, {0.1f, 0.9f, 0.3f}},
    };
    std::mt19937 rng(11u);
    std::normal_distribution<float> noise(0.f, 0.03f);
    const int plane = size * size;
    FILE *truth = fopen((dir + "/truth.txt").c_str(), "w");
    if (!truth) {
        fprintf(stderr, "shapes_gen: cannot write %s/truth.txt\n", dir.c_str());
        return 1;
    }
    image im = make_image(size, size, 3);
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                for (int k = 0; k < 3; ++k)
                    im.data[k * plane + y * size + x] = 0.25f + 0.2f * (float)(k == 1 ? x : y) / size + noise(rng);
        for (size_t i = 0; i < objects.size(); ++i) {
            const moving_shape &m = objects[i];
            shape sh{m.kind, m.x0 + m.dx * f, m.y0 + m.dy * f, m.half, {m.rgb[0], m.rgb[1], m.rgb[2]}};
            const int left = std::max(0, (int)std::floor(sh.cx - sh.half));
            const int top = std::max(0, (int)std::floor(sh.cy - sh.half));
            const int right = std::min(size, (int)std::ceil(sh.cx + sh.half));
            const int bottom = std::min(size, (int)std::ceil(sh.cy + sh.half));
            if (right - left < 1 || bottom - top < 1) continue;
            for (int y = top; y < bottom; ++y)
                for (int x = left; x < right; ++x)
                    if (inside(sh, x + 0.5f, y + 0.5f))
                        for (int k = 0; k < 3; ++k) im.data[k * plane + y * size + x] = sh.rgb[k];
            fprintf(truth, "%d %zu %d %d %d %d %d\n", f, i, sh.kind, left, top, right - left, bottom - top);
        }
        for (int i = 0; i < 3 * plane; ++i) im.data[i] = std::min(1.f, std::max(0.f, im.data[i]));
        char name[32];
        snprintf(name, sizeof name, "/frame_%05d.png", f);
        if (!save_image_png(im, (dir + name).c_str())) {
            fprintf(stderr, "shapes_gen: cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
    }
    free_image(im);
    fclose(truth);
    printf("shapes_gen: %d frames of %d x %d in %s\n", frames, size, size, dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--clip" && argc <= 5) {
        const int frames = argc > 3 ? atoi(argv[3]) : 120, size = argc > 4 ? atoi(argv[4]) : 192;
        if (frames < 2 || size < image_size) {
            fprintf(stderr, "shapes_gen: a clip needs 2 frames or more and a size of %d or more\n", image_size);
            return 1;
        }
        return write_clip(argv[2], frames, size);
    }
    if (argc < 2 || argc > 5) {
        fprintf(stderr, "usage: shapes_gen <output directory> [train count] [valid count] [seed]\n"
                        "       shapes_gen --clip <output directory> [frames] [size]\n");
        return 1;
    }
    const std::string dir = argv[1];
    const int train_count = argc > 2 ? atoi(argv[2]) : 2000;
    const int valid_count = argc > 3 ? atoi(argv[3]) : 200;
    const unsigned seed = argc > 4 ? (unsigned)strtoul(argv[4], nullptr, 10) : 7u;
    if (train_count < 1 || valid_count < 1) {
        fprintf(stderr, "shapes_gen: the image counts must be positive\n");
        return 1;
    }
    mkdir(dir.c_str(), 0755);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "shapes_gen: cannot create directory %s\n", dir.c_str());
        return 1;
    }

    std::mt19937 rng(seed);
    write_split(rng, dir, "train", train_count);
    std::mt19937 valid_rng(seed + 1000003u);
    write_split(valid_rng, dir, "valid", valid_count);
    std::mt19937 demo_rng(seed + 2000003u);
    make_picture(demo_rng, dir + "/demo", demo_size, demo_objects);

    FILE *names = fopen((dir + "/shapes.names").c_str(), "w");
    for (const char *n : class_names) fprintf(names, "%s\n", n);
    fclose(names);
    mkdir((dir + "/backup").c_str(), 0755);
    FILE *data = fopen((dir + "/shapes.data").c_str(), "w");
    fprintf(data, "classes = %d\ntrain = %s/train.txt\nvalid = %s/valid.txt\nnames = %s/shapes.names\nbackup = %s/backup\n",
            class_count, dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
    fclose(data);
    printf("shapes_gen: %d training and %d validation images and the %d x %d demo.jpg in %s\n", train_count,
           valid_count, demo_size, demo_size, dir.c_str());
    return 0;
}
