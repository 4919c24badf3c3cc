// Image lists and label files: reading and picking paths, parsing label records into boxes,
// moving them with an augmentation, and writing them into the truth rows of a detection batch.
#include "train/data.h"
#include "train/data_support.h"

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

// Two ints and eight floats, each 4 bytes with no padding, make the asserted 40 bytes.
static_assert(sizeof(label_box) == 40, "label_box is 40 bytes");

// Held for the whole of each pick in get_random_paths_custom and get_sequential_paths, so picks
// made from several threads do not interleave.
static std::mutex path_pick_mutex;
static std::mutex side_file_mutex;  // "bad.list" and "bad_label.list" lines from several workers

// The file is opened, appended to and closed under the lock for each line, so lines from several
// workers stay whole. If the file cannot be opened, the line is dropped without a message.
void append_side_line(const char *file_name, const std::string &line)
{
    std::lock_guard<std::mutex> lock(side_file_mutex);
    FILE *f = fopen(file_name, "a");
    if (!f) return;
    fputs(line.c_str(), f);
    fputc('\n', f);
    fclose(f);
}

// The first vsnprintf only measures and consumes ap, hence the copy for the second pass. The len +
// 1 limit lets it write its terminating null into the slot std::string keeps past its characters.
// A formatting error, which gives a negative length, yields an empty string.
std::string format_text(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(len > 0 ? (size_t)len : 0, '\0');
    if (len > 0) vsnprintf(s.data(), (size_t)len + 1, fmt, ap2);
    va_end(ap2);
    return s;
}

// The buffer gets the image path's length plus one and is then cut back at the null that
// image_path_to_label_path wrote.
std::string label_path_of(const char *image_path)
{
    std::string label(strlen(image_path) + 1, '\0');
    image_path_to_label_path(image_path, label.data());
    label.resize(strlen(label.c_str()));
    return label;
}

namespace {

// A list made only of empty lines would make path selection redraw forever.
void ensure_usable_path(char **paths, int m)
{
    // A null or empty entry counts as unusable; the first usable one ends the check.
    for (int i = 0; i < m; ++i)
        if (paths[i] && paths[i][0]) return;
    quillon_error("The image list holds no usable path");
}

void check_path_list(int m)
{
    // Checked before any pick because the pickers reduce random numbers modulo m.
    if (m <= 0) quillon_error("The image list is empty");
}

float constrain01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

} // namespace

// Every line becomes a path, empty ones included, which is why pick_path rejects them. The array
// has one more slot than count, left null by xcalloc. A list that cannot be opened is fatal.
char **get_paths(const char *filename, int *count)
{
    FILE *file = fopen(filename, "r");
    if (!file) fatal_open_error(filename);
    std::vector<char *> lines;
    while (char *line = fgetl(file)) lines.push_back(line);
    fclose(file);
    char **paths = (char **)xcalloc(lines.size() + 1, sizeof(char *));
    std::copy(lines.begin(), lines.end(), paths);
    *count = (int)lines.size();
    return paths;
}

static char *pick_path(char **paths, int index)
{
    char *p = paths[index];
    // A short path only causes a warning; an empty one returns null so the caller draws again.
    if (strlen(p) <= 4) printf(" Very small path to the image: %s \n", p);
    return p[0] ? p : nullptr;
}

// The returned array points into paths and owns no strings, so only the array itself is freed.
// With contrastive set, each odd position reuses the index of the position before, giving pairs of
// the same picture. An n of 0 or less still returns a one-slot array that the caller can free.
char **get_random_paths_custom(char **paths, int n, int m, int contrastive)
{
    char **out = (char **)xcalloc(n > 0 ? n : 1, sizeof(char *));
    if (n <= 0) return out;
    check_path_list(m);
    std::lock_guard<std::mutex> lock(path_pick_mutex);
    int index = 0;
    bool checked = false;
    for (int i = 0; i < n; ++i) {
        if (!(contrastive && (i % 2) == 1)) index = (int)(random_u32() % (uint32_t)m);
        char *p;
        while (!(p = pick_path(paths, index))) {
            // The list is scanned once, on the first empty pick; if no entry is usable, the error
            // stops the loop instead of letting it redraw forever.
            if (!checked) ensure_usable_path(paths, m);
            checked = true;
            index = (int)(random_u32() % (uint32_t)m);
        }
        out[i] = p;
    }
    return out;
}

// Each of the mini_batch streams starts at a random index and moves on by speed every time it is
// used; position i takes stream i % mini_batch. Example: m = 10, mini_batch = 2, speed 3 and
// starts 4 and 7 give indices 4, 7, 7, 0.
char **get_sequential_paths(char **paths, int n, int m, int mini_batch, int augment_speed, int contrastive)
{
    char **out = (char **)xcalloc(n > 0 ? n : 1, sizeof(char *));
    if (n <= 0) return out;
    check_path_list(m);
    if (mini_batch < 1) mini_batch = 1;
    int speed = random_int_range(1, augment_speed);
    // Kept at 1 or more so that each stream moves forward.
    if (speed < 1) speed = 1;
    std::lock_guard<std::mutex> lock(path_pick_mutex);
    std::vector<uint32_t> start((size_t)mini_batch);
    for (int t = 0; t < mini_batch; ++t) {
        // Odd streams start on the previous stream's index, so both members of a contrastive pair
        // walk the same pictures.
        if (contrastive && (t % 2) == 1) start[t] = start[t - 1];
        else start[t] = random_u32() % (uint32_t)m;
    }
    bool checked = false;
    for (int i = 0; i < n; ++i) {
        int t = i % mini_batch;
        char *p;
        for (;;) {
            int index = (int)(start[t] % (uint32_t)m);
            // The stream advances before the test, so an empty path is stepped over rather than
            // returned.
            start[t] += (uint32_t)speed;
            if ((p = pick_path(paths, index))) break;
            if (!checked) ensure_usable_path(paths, m);
            checked = true;
        }
        out[i] = p;
    }
    return out;
}

uint32_t label_path_hash(const char *path)
{
    uint32_t h = 5381;
    // Starts at 5381 and multiplies by 33, with 32-bit wraparound. Characters are sign-extended,
    // so bytes above 127 subtract. Example: "a" gives 5381 * 33 + 97 = 177670.
    for (const char *s = path; *s; ++s) h = h * 33 + (uint32_t)(int32_t)(signed char)*s;
    return h;
}

// One "<class id> <x> <y> <w> <h>" line. Returns false for a blank line (why stays null) and for a
// line that does not parse (why says what is wrong): five fields, an integer id of 0 or more, finite
// numbers.
static bool parse_label_line(const char *line, label_box &b, const char **why)
{
    const char *p = line;
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    // Only spaces, tabs and carriage returns are skipped. A blank line returns false with why
    // still null, so read_boxes skips it without a message.
    if (!*p) return false;
    char *end = nullptr;
    errno = 0;
    const long id = strtol(p, &end, 10);
    // The id must end at whitespace or at the end of the line, so "3.5" or "3x" is rejected rather
    // than read as 3.
    if (end == p || (*end && *end != ' ' && *end != '\t')) {
        *why = "the class id is not an integer";
        return false;
    }
    // A leading minus parses but fails here, as does any value beyond int.
    if (errno == ERANGE || id < 0 || id > INT_MAX) {
        *why = "the class id is out of range";
        return false;
    }
    float v[4];
    p = end;
    for (float &x : v) {
        // strtof skips leading whitespace itself. "inf" and "nan" parse and are then rejected as
        // not finite.
        x = strtof(p, &end);
        if (end == p) {
            *why = "expected 5 columns: class x y width height";
            return false;
        }
        if (!std::isfinite(x)) {
            *why = "a coordinate is not a finite number";
            return false;
        }
        p = end;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    // Anything left after the fourth number, apart from trailing whitespace, counts as an extra
    // column.
    if (*p) {
        *why = "expected 5 columns: class x y width height";
        return false;
    }
    b.id = (int)id;
    b.x = v[0];
    b.y = v[1];
    b.w = v[2];
    b.h = v[3];
    // The edges are derived once here so that adjust_label_boxes can transform them directly.
    b.left = b.x - b.w / 2;
    b.right = b.x + b.w / 2;
    b.top = b.y - b.h / 2;
    b.bottom = b.y + b.h / 2;
    return true;
}

// Kept boxes are returned in file order, in an array grown by doubling from one slot, which the
// caller frees. A missing file is noted in bad.list and yields that one-slot array with count 0.
label_box *read_boxes(const char *filename, int *count, int classes)
{
    size_t capacity = 1;
    label_box *boxes = (label_box *)xcalloc(capacity, sizeof(label_box));
    *count = 0;
    FILE *file = fopen(filename, "r");
    if (!file) {
        printf("Can't open label file. (This can be normal only if you use MSCOCO): %s \n", filename);
        append_side_line("bad.list", filename);
        return boxes;
    }
    // Each file's track ids start at a base taken from its path hash, a multiple of 4000 below 16
    // million. Example: hash % 4000 = 7 gives base 28000, and the third kept box gets 28002.
    const int64_t base = (int64_t)(label_path_hash(filename) % 4000) * 4000;
    int n = 0;
    int line_number = 0;
    // The loop's third clause frees each line, including after the continue statements.
    for (char *line; (line = fgetl(file)); free(line)) {
        ++line_number;
        const char *why = nullptr;
        label_box b{};
        if (!parse_label_line(line, b, &why)) {
            if (why) fprintf(stderr, "Label file %s, line %d: %s, line skipped: %s\n", filename, line_number, why, line);
            continue;
        }
        // With the default INT_MAX, no id can fail this test.
        if (b.id >= classes) {
            fprintf(stderr, "Label file %s, line %d: the class id is not below classes = %d, line skipped: %s\n",
                    filename, line_number, classes, line);
            append_side_line("bad_label.list",
                             format_text("%s Wrong annotation: class_id = %d. But class_id should be [from 0 to %d]",
                                         filename, b.id, classes - 1));
            continue;
        }
        if ((size_t)n == capacity) {
            capacity *= 2;
            boxes = (label_box *)xrealloc(boxes, capacity * sizeof(label_box));
        }
        // n counts only kept boxes, so skipped lines leave no gaps in the track ids; the min
        // guards the conversion to int.
        b.track_id = (int)std::min<int64_t>(base + n, INT_MAX);
        boxes[n++] = b;
    }
    fclose(file);
    *count = n;
    return boxes;
}

void shuffle_label_boxes(label_box *boxes, int count)
{
    // Each position swaps with a random one from the whole array. A count of 0 never runs the
    // loop, so the modulo never sees zero.
    for (int i = 0; i < count; ++i) std::swap(boxes[i], boxes[random_u32() % (uint32_t)count]);
}

// Applies the crop and flip of an augmentation: each edge e becomes e * s - d in the crop's
// relative frame. Boxes that are non-finite, centred exactly at 0,0 or wholly outside the picture
// get 999999 in x, y, w and h, which write_detection_truth reports and the region and swag loaders
// skip. Example: left 0.2 with sx = 1.25 and dx = 0.1 becomes 0.15.
void adjust_label_boxes(label_box *boxes, int count, float dx, float dy, float sx, float sy, int flip)
{
    for (int i = 0; i < count; ++i) {
        label_box &b = boxes[i];
        // Non-finite values would slip through every range test below; treat them as out of range.
        bool finite = std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.w) && std::isfinite(b.h);
        if (!finite || (b.x == 0 && b.y == 0) || b.x + b.w / 2 < 0 || b.y + b.h / 2 < 0 || b.x - b.w / 2 > 1 ||
            b.y - b.h / 2 > 1) {
            b.x = b.y = b.w = b.h = 999999;
            continue;
        }
        b.left = b.left * sx - dx;
        b.right = b.right * sx - dx;
        b.top = b.top * sy - dy;
        b.bottom = b.bottom * sy - dy;
        if (flip) {
            float swap = b.left;
            // Mirroring swaps the roles of the edges: a box from 0.1 to 0.3 ends up from 0.7 to
            // 0.9.
            b.left = 1.f - b.right;
            b.right = 1.f - swap;
        }
        b.left = constrain01(b.left);
        b.right = constrain01(b.right);
        b.top = constrain01(b.top);
        b.bottom = constrain01(b.bottom);
        // Centre and size are rebuilt from the clamped edges, so a box that crosses the border is
        // cut at it. Edges -0.1 and 0.3 become 0 and 0.3, giving x = 0.15 and w = 0.3.
        b.x = (b.left + b.right) / 2;
        b.y = (b.top + b.bottom) / 2;
        b.w = constrain01(b.right - b.left);
        b.h = constrain01(b.bottom - b.top);
    }
}

// Fills up to max_boxes rows of truth_size floats, laid out as x, y, w, h, class id and track id,
// from the label file of the image at path, moved by the given crop and flip. Returns the smallest
// side in network pixels among the written boxes, or 0 when none is written.
int write_detection_truth(const char *path, int max_boxes, int truth_size, float *truth, int classes, int flip, float dx,
                          float dy, float sx, float sy, int net_w, int net_h)
{
    std::string label = label_path_of(path);
    const char *lp = label.c_str();
    int count = 0;
    label_box *boxes = read_boxes(lp, &count, classes);
    shuffle_label_boxes(boxes, count);
    adjust_label_boxes(boxes, count, dx, dy, sx, sy, flip);
    // The cap applies to the shuffled list, before the tests below drop any box.
    if (count > max_boxes) count = max_boxes;
    const float lowest_w = 1.f / net_w, lowest_h = 1.f / net_h;
    int min_w_h = 0;
    int slot = 0;
    for (int i = 0; i < count; ++i) {
        const label_box &b = boxes[i];
        float x = b.x, y = b.y, w = b.w, h = b.h;
        const int id = b.id;
        // Boxes under one network pixel are skipped silently. Sentinel boxes have w = 999999, so
        // they pass here and are reported next. Example: net_w = 416 makes the lowest width about
        // 0.0024.
        if (w < lowest_w || h < lowest_h) continue;
        if (x == 999999 || y == 999999) {
            printf("\n Wrong annotation: x = 0, y = 0, < 0 or > 1, file: %s \n", lp);
            append_side_line("bad_label.list", format_text("%s Wrong annotation: x = 0 or y = 0", lp));
            continue;
        }
        // Written rows have x above 0, which lets merge_truth_rows take a zero x as the first free
        // row.
        if (x <= 0 || x > 1 || y <= 0 || y > 1) {
            printf("\n Wrong annotation: x = %f, y = %f, file: %s \n", x, y, lp);
            append_side_line("bad_label.list", format_text("%s Wrong annotation: x = %f, y = %f", lp, x, y));
            continue;
        }
        if (w > 1) {
            printf("\n Wrong annotation: w = %f, file: %s \n", w, lp);
            append_side_line("bad_label.list", format_text("%s Wrong annotation: w = %f", lp, w));
            w = 1;
        }
        if (h > 1) {
            printf("\n Wrong annotation: h = %f, file: %s \n", h, lp);
            append_side_line("bad_label.list", format_text("%s Wrong annotation: h = %f", lp, h));
            h = 1;
        }
        const float fields[6] = {x, y, w, h, (float)id, (float)b.track_id};
        float *out = truth + (size_t)slot * truth_size;
        // A truth_size under 6 keeps only the leading fields.
        for (int k = 0; k < 6 && k < truth_size; ++k) out[k] = fields[k];
        // The first written box sets the minimum from its width; after that, any smaller width or
        // height lowers it. Example: a single 40 by 25 pixel box returns 25.
        int pw = (int)(w * net_w), ph = (int)(h * net_h);
        if (slot == 0 || pw < min_w_h) min_w_h = pw;
        if (ph < min_w_h) min_w_h = ph;
        ++slot;
    }
    free(boxes);
    return min_w_h;
}

// Appends old_truth's rows after the used rows of truth until either runs out; a row whose first
// value is 0 ends both. Only x, y, w, h and id are copied, and the remaining fields of each moved
// row become 0. Example: max_boxes 4 with 2 used rows and 3 old rows copies only 2.
void merge_truth_rows(float *truth, int max_boxes, int truth_size, const float *old_truth)
{
    int t = 0;
    while (t < max_boxes && truth[(size_t)t * truth_size] != 0) ++t;
    for (int i = 0; i < max_boxes && t < max_boxes; ++i, ++t) {
        const float *src = old_truth + (size_t)i * truth_size;
        if (src[0] == 0) break;
        float *dst = truth + (size_t)t * truth_size;
        for (int k = 0; k < truth_size; ++k) dst[k] = k < 5 ? src[k] : 0;
    }
}

