// The export of a .data set's labels as COCO JSON, with the strict label reader it shares with the
// check. Pictures and categories keep the ids of the imported annotations when the .data file names
// them, so that a set imported from COCO goes back out with its own ids.
#include "dataset/dataset.h"

#include "base/list.h"
#include "base/option_list.h"
#include "base/utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

// Every line is kept, blank ones included, so callers see list positions as they are in the file.
bool read_list_file(const std::string &path, std::vector<std::string> &lines)
{
    std::ifstream in{fs::path(path)};
    if (!in) return false;
    // lines is cleared only once the file has opened, so a failed read leaves it as it was.
    lines.clear();
    for (std::string line; std::getline(in, line);) {
        // Strips the carriage return left by Windows line endings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return true;
}

bool read_data_description(const std::string &data_file, data_description &d, std::string &error)
{
    // Tests that the file opens first, so a missing file is reported with this message.
    if (!std::ifstream(fs::path(data_file))) {
        error = data_file + ": cannot be opened";
        return false;
    }
    list *options = read_data_options(data_file.c_str());
    // A missing key takes the fallback, and a null fallback gives "".
    auto text = [&](const char *key, const char *fallback) {
        const char *v = option_find_str_quiet(options, key, fallback);
        return std::string(v ? v : "");
    };
    d.train = text("train", "data/train.txt");
    d.valid = text("valid", d.train.c_str());
    d.names = text("names", "data/names.list");
    d.annotations = text("valid_annotations", nullptr);
    const bool names_read = read_list_file(d.names, d.class_names);
    while (!d.class_names.empty() && d.class_names.back().empty()) d.class_names.pop_back();
    // An explicit classes= wins over the name count even when the two differ.
    d.classes = option_find_int_quiet(options, "classes", (int)d.class_names.size());
    // Freed before the names result is checked, so both returns release the options.
    free_options(options);
    if (!names_read) {
        error = d.names + " (names= in " + data_file + "): cannot be opened";
        return false;
    }
    return true;
}

// number counts every line, blank ones too, so reported line numbers match the file.
bool parse_label_file(const std::string &path, int classes, std::vector<label_record> &records,
                      std::vector<label_problem> &problems, int *out_of_range)
{
    std::ifstream in{fs::path(path)};
    if (!in) return false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Whitespace-only lines, including a lone carriage return, are skipped.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() != 5) {
            problems.push_back({number, std::to_string(f.size()) + " fields instead of 5 (class x y w h)"});
            continue;
        }
        char *end = nullptr;
        const long id = strtol(f[0].c_str(), &end, 10);
        // A non-null *end catches trailing text, so "3a" is refused.
        if (*end || f[0].empty()) {
            problems.push_back({number, "the class " + f[0] + " is not a whole number"});
            continue;
        }
        if (id < 0 || id >= classes) {
            problems.push_back({number, "the class " + f[0] + " lies outside 0.." + std::to_string(classes - 1)});
            continue;
        }
        double v[4];
        bool numbers = true;
        for (int k = 0; k < 4; ++k) {
            v[k] = strtod(f[k + 1].c_str(), &end);
            // strtod accepts "nan" and "inf", which isfinite then refuses.
            numbers = numbers && !*end && std::isfinite(v[k]);
        }
        if (!numbers) {
            problems.push_back({number, "x y w h must be numbers"});
            continue;
        }
        if (v[2] <= 0 || v[3] <= 0 || v[2] > 1 || v[3] > 1) {
            problems.push_back({number, "the width and height must lie in (0, 1]"});
            continue;
        }
        // A centre of exactly 0 is refused, while 1 is accepted.
        if (v[0] <= 0 || v[0] > 1 || v[1] <= 0 || v[1] > 1) {
            problems.push_back({number, "the centre must lie in (0, 1]"});
            continue;
        }
        // Six decimals are what label files usually carry: a box that ends within that of the edge is inside.
        const double slack = 1e-6;
        // Such boxes are counted but kept; e.g. x = 0.95 with w = 0.2 reaches 1.05 and is counted,
        // while x = 0.9 with w = 0.2 ends at 1.0 and is not.
        if (out_of_range && (v[0] - v[2] / 2 < -slack || v[0] + v[2] / 2 > 1 + slack || v[1] - v[3] / 2 < -slack ||
                             v[1] + v[3] / 2 > 1 + slack))
            ++*out_of_range;
        records.push_back({number, (int)id, v[0], v[1], v[2], v[3]});
    }
    return true;
}

std::string label_path_of(const std::string &picture_path)
{
    // The buffer holds the picture path's length plus a terminator and is then trimmed to the C
    // string that image_path_to_label_path wrote.
    std::string label(picture_path.size() + 1, '\0');
    image_path_to_label_path(picture_path.c_str(), label.data());
    label.resize(strlen(label.c_str()));
    return label;
}

// A nonzero train_list exports the train list, otherwise the valid list; the result is 1 after any
// picture or label-line problem, even though the file is still written.
extern "C" QUILLON_API int dataset_export_coco(const char *data_file, const char *out_json, int train_list)
{
    data_description d;
    std::string error;
    if (!read_data_description(data_file, d, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string list_path = train_list ? d.train : d.valid;
    std::vector<std::string> pictures;
    if (!read_list_file(list_path, pictures)) {
        fprintf(stderr, "%s: cannot be opened\n", list_path.c_str());
        return 1;
    }
    annotation_set set;
    // Class k gets category id k + 1 and its name, or its index when the names run short.
    for (int k = 0; k < d.classes; ++k)
        set.categories.push_back({k + 1, k < (int)d.class_names.size() ? d.class_names[k] : std::to_string(k)});
    // The ids of the imported annotations, where there are some.
    std::map<std::string, long long, text_order> imported_ids;
    long long next_image_id = 1;
    if (!d.annotations.empty()) {
        annotation_set imported;
        problem_list problems;
        // image_folder is empty, so each picture is checked at its file_name as written, and any
        // problem in the file stops the export.
        if (!read_coco_annotations(d.annotations, "", imported, problems)) {
            for (const std::string &p : problems) fprintf(stderr, "%s\n", p.c_str());
            return 1;
        }
        // The imported categories come sorted by id, so with equal counts class k takes the k-th
        // imported id.
        if ((int)imported.categories.size() == d.classes)
            for (int k = 0; k < d.classes; ++k) set.categories[k].id = imported.categories[k].id;
        for (const dataset_picture &p : imported.pictures) {
            imported_ids[p.file_name] = p.id;
            // New pictures get ids past the largest imported one; e.g. imported ids 5 and 9 start
            // new ids at 10.
            next_image_id = std::max(next_image_id, p.id + 1);
        }
    }
    int status = 0;
    long long object_id = 1;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const std::string &path = pictures[i];
        // Blank lines are skipped but still advance i, so the other pictures keep their list
        // positions.
        if (path.empty()) continue;
        dataset_picture p;
        // Named from the list's folder when the picture lies under it, so that the file imports from there.
        const std::string relative = fs::path(path).lexically_relative(fs::path(list_path).parent_path()).string();
        p.file_name = !relative.empty() && relative.rfind("..", 0) != 0 ? relative : path;
        // The lookup uses the path as listed, so it matches only when the list names a picture
        // exactly as the annotations' file_name does.
        auto known = imported_ids.find(path);
        // Without an annotations file the id is the list position + 1, matching the ids of
        // label-file ground truth.
        p.id = known != imported_ids.end() ? known->second : (d.annotations.empty() ? (long long)i + 1 : next_image_id++);
        if (!picture_size(path, p.width, p.height)) {
            fprintf(stderr, "%s: picture: missing or unreadable\n", path.c_str());
            status = 1;
            continue;
        }
        std::vector<label_record> records;
        std::vector<label_problem> problems;
        const std::string label = label_path_of(path);
        // A missing label file is reported but leaves status unchanged.
        if (!parse_label_file(label, d.classes, records, problems)) {
            fprintf(stderr, "%s: label file: missing (the picture is exported without objects)\n", label.c_str());
        }
        // Bad lines set status, but the good records of the same file are still exported.
        for (const label_problem &q : problems) {
            fprintf(stderr, "%s:%d: %s\n", label.c_str(), q.line, q.reason.c_str());
            status = 1;
        }
        for (const label_record &r : records) {
            dataset_object o;
            o.id = object_id++;
            o.category = r.id;
            // Centre and size become left, top, width and height in pixels; e.g. x = 0.5 and w =
            // 0.2 on 640 pixels give left 256 and width 128.
            o.x = (r.x - r.w / 2) * p.width;
            o.y = (r.y - r.h / 2) * p.height;
            o.w = r.w * p.width;
            o.h = r.h * p.height;
            // The area is the box's own, since label files carry no segmentation.
            o.area = o.w * o.h;
            p.objects.push_back(o);
        }
        set.pictures.push_back(p);
    }
    clip_counts counts;
    // Before writing, boxes reaching outside the picture are clipped, and boxes left without area
    // are dropped.
    clip_objects(set, counts);
    // A write failure returns 1 whatever status holds.
    if (!write_coco_annotations(out_json, set, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    size_t objects = 0;
    for (const dataset_picture &p : set.pictures) objects += p.objects.size();
    printf("%s: %zu pictures, %zu objects of %d classes from %s; %d boxes clipped to their picture, %d dropped\n",
           out_json, set.pictures.size(), objects, d.classes, list_path.c_str(), counts.clipped, counts.dropped);
    return status;
}
