// The import of an annotation set into the library's own layout: boxes clipped to their pictures,
// the seeded split, links to the pictures with label files where the loader looks for them, the
// image lists, the .names and .data files, and the valid pictures' COCO annotations. Also where a
// .data file's COCO ground truth comes from.
#include "dataset/dataset.h"

#include "base/list.h"
#include "base/option_list.h"
#include "base/utils.h"

#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

// Reads only the file header through stbi_info, so no pixels are decoded; it succeeds only when
// stb recognises the format and both sides are positive, and it discards the channel count.
bool picture_size(const std::string &path, int &width, int &height)
{
    int c = 0;
    return stbi_info(path.c_str(), &width, &height, &c) && width > 0 && height > 0;
}

// Returns an empty string when the picture exists, reads and matches; otherwise it returns the
// reason. width and height are filled whenever the header reads. A declared size is checked only
// when both sides are positive, so a caller with no size passes 0 to skip that check.
std::string picture_problem(const std::string &path, double declared_w, double declared_h, int &width, int &height)
{
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec)) return "the picture " + path + " is missing";
    if (!picture_size(path, width, height)) return "the picture " + path + " cannot be read as a picture";
    // Example: the file says 640x480 but the header gives 480x640, so the picture is refused
    // rather than having its boxes scaled against the wrong size.
    if (declared_w > 0 && declared_h > 0 && (declared_w != width || declared_h != height))
        return "the picture " + path + " is " + std::to_string(width) + "x" + std::to_string(height) +
               " but the file says " + std::to_string((long long)declared_w) + "x" + std::to_string((long long)declared_h);
    return "";
}

// Clamps each box's edges to the picture, from 0 to width and from 0 to height. Example: in a
// picture 100 wide, x=-10 w=30 becomes x=0 w=20 and is counted as clipped. x=120 w=10 clamps to
// left=right=100 and is dropped. Objects are copied by value, and the survivors replace the list.
void clip_objects(annotation_set &set, clip_counts &counts)
{
    for (dataset_picture &p : set.pictures) {
        std::vector<dataset_object> kept;
        for (dataset_object o : p.objects) {
            const double left = std::clamp(o.x, 0.0, (double)p.width), right = std::clamp(o.x + o.w, 0.0, (double)p.width);
            const double top = std::clamp(o.y, 0.0, (double)p.height), bottom = std::clamp(o.y + o.h, 0.0, (double)p.height);
            if (right - left <= 0 || bottom - top <= 0) {
                ++counts.dropped;
                continue;
            }
            if (left != o.x || top != o.y || right != o.x + o.w || bottom != o.y + o.h) {
                ++counts.clipped;
                // The recorded area shrinks with the box unless a segmentation gave it.
                if (o.area == o.w * o.h) o.area = (right - left) * (bottom - top);
                o.x = left;
                o.y = top;
                o.w = right - left;
                o.h = bottom - top;
            }
            kept.push_back(o);
        }
        p.objects = std::move(kept);
    }
}

namespace {

// Binary mode keeps "\n" unchanged on every platform. The stream is checked after close() so a
// failed final flush is also reported. On failure the message goes into problems and false is
// returned.
bool write_text(const fs::path &path, const std::string &text, problem_list &problems)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) problems.push_back(path.string() + ": file: cannot be written");
    return (bool)out;
}

// The split's generator: splitmix64, a fixed published sequence, so a seed splits alike everywhere.
uint64_t next_split_value(uint64_t &state)
{
    // Each call advances the state by a fixed constant before mixing, so even seed 0 yields a
    // varied sequence.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The seeded split: a Fisher-Yates shuffle, then the first round(fraction * n) pictures to valid.
void choose_split(std::vector<int> &split, float fraction, unsigned seed)
{
    // Only undecided entries (split < 0) are shuffled. Pictures already marked 0 or 1 by their
    // source keep their side, and the fraction applies only to the rest.
    std::vector<size_t> open;
    for (size_t i = 0; i < split.size(); ++i)
        if (split[i] < 0) open.push_back(i);
    uint64_t state = seed;
    for (size_t i = open.size(); i > 1; --i) std::swap(open[i - 1], open[next_split_value(state) % i]);
    // Example: fraction 0.1 with 25 open pictures gives lround(2.5) = 3 valid. With 4 open it
    // gives lround(0.4) = 0, which the next line raises.
    size_t valid = (size_t)std::lround(fraction * open.size());
    // A positive fraction gets at least one valid picture, but only when two or more are open, so
    // a lone picture stays in train.
    if (fraction > 0 && valid == 0 && open.size() > 1) valid = 1;
    for (size_t j = 0; j < open.size(); ++j) split[open[j]] = j < valid ? 1 : 0;
}

}  // namespace

// Clipping runs before the split and before the label lines, so dropped boxes never reach a label
// file. split is taken by value and completed here; any entry still below 0 is decided by
// choose_split. A picture that fails its link or label-path checks is skipped and reported, and
// the return is 0 only when no problem was recorded.
int write_imported_dataset(annotation_set &set, std::vector<int> split, const import_options &options)
{
    problem_list problems;
    std::error_code ec;
    // The path is made absolute because the lists and the .data file store full paths that must
    // resolve from any working directory.
    const fs::path out = fs::absolute(fs::path(options.out_folder));
    const fs::path links = out / "JPEGImages";
    fs::create_directories(links, ec);
    fs::create_directories(out / "backup", ec);
    // Only the links folder is checked; if it cannot be created the function returns before
    // writing anything.
    if (!fs::is_directory(links, ec)) {
        fprintf(stderr, "%s: folder: cannot be created\n", links.string().c_str());
        return 1;
    }
    clip_counts counts;
    clip_objects(set, counts);
    choose_split(split, options.valid_fraction, options.seed);

    // Detects two pictures that would map to the same link path. The first one keeps it and later
    // ones are reported and skipped.
    std::set<std::string, text_order> used;
    std::string lists[2];
    // Holds copies of the valid pictures with the same categories, so the COCO file describes only
    // what valid.txt lists.
    annotation_set valid{set.categories, {}};
    int crowd = 0, objects = 0;
    for (size_t i = 0; i < set.pictures.size(); ++i) {
        dataset_picture &p = set.pictures[i];
        // relative_path() drops any root, so an absolute file_name still lands inside JPEGImages.
        const fs::path link = links / fs::path(p.file_name).relative_path();
        const std::string link_path = link.lexically_normal().string();
        const std::string label_path = label_path_of(link_path);
        // The label path must differ from the link path and end in .txt. Otherwise the label file
        // would overwrite the picture or lie where it is not looked for.
        if (label_path == link_path || label_path.size() < 4 || label_path.compare(label_path.size() - 4, 4, ".txt")) {
            problems.push_back(p.path + ": picture: its extension is not one the label-path rule maps to .txt");
            continue;
        }
        if (!used.insert(link_path).second) {
            problems.push_back(p.path + ": picture: a second picture would be linked as " + link_path);
            continue;
        }
        fs::create_directories(link.parent_path(), ec);
        fs::create_directories(fs::path(label_path).parent_path(), ec);
        // An earlier link or copy is removed first, because create_symlink fails when the target
        // name already exists. This lets an import be rerun into the same folder.
        fs::remove(link, ec);
        // The link points at an absolute path so it resolves wherever the link sits.
        fs::create_symlink(fs::absolute(fs::path(p.path)), link, ec);
        if (ec) {
            // A filesystem without links gets a copy.
            ec.clear();
            fs::copy_file(fs::path(p.path), link, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                problems.push_back(p.path + ": picture: cannot be linked or copied to " + link_path);
                continue;
            }
        }
        std::string labels;
        for (const dataset_object &o : p.objects) {
            // Crowd regions are no objects to learn; they stay in the COCO annotations, ignored there.
            if (o.crowd) {
                ++crowd;
                continue;
            }
            // Each line holds the class, centre x, centre y, width and height, all as fractions of
            // the picture. Example: in a 200x100 picture, x=50 y=20 w=40 h=10 gives "c 0.350000
            // 0.250000 0.200000 0.100000".
            char line[160];
            snprintf(line, sizeof line, "%d %.6f %.6f %.6f %.6f\n", o.category, (o.x + o.w / 2) / p.width,
                     (o.y + o.h / 2) / p.height, o.w / p.width, o.h / p.height);
            labels += line;
            ++objects;
        }
        // The file is written even when it has no lines, so every listed picture has a label file.
        write_text(fs::path(label_path), labels, problems);
        // After choose_split every entry is 0 or 1, so the bool index selects lists[0] for train
        // and lists[1] for valid.
        lists[split[i] == 1] += link_path + "\n";
        if (split[i] == 1) {
            dataset_picture copy = p;
            // The COCO file name becomes the link path, the same string written into valid.txt.
            // load_coco_ground_truth matches pictures by that exact text.
            copy.file_name = link_path;
            valid.pictures.push_back(copy);
        }
    }

    // The out folder's own name (absolute() keeps no trailing separator from a name like "set/").
    std::string name = out.string();
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // With no '/', find_last_of gives npos and npos + 1 wraps to 0, so the whole string is kept.
    // Example: "/data/set" gives "set".
    name = name.substr(name.find_last_of('/') + 1);
    // For the root folder, "/" survives the loop and substr(1) is empty, so a fixed name is used
    // instead.
    if (name.empty()) name = "dataset";
    const fs::path train_list = out / "train.txt", valid_list = out / "valid.txt", names = out / (name + ".names"),
                   data = out / (name + ".data"), annotations = out / "valid_annotations.json";
    std::string names_text;
    for (const dataset_category &c : set.categories) names_text += c.name + "\n";
    write_text(train_list, lists[0], problems);
    write_text(valid_list, lists[1], problems);
    write_text(names, names_text, problems);
    std::string error;
    if (!write_coco_annotations(annotations.string(), valid, error)) problems.push_back(error);
    // valid_annotations= is the key that load_coco_ground_truth reads to take its truth from the
    // COCO file.
    write_text(data,
               "classes=" + std::to_string(set.categories.size()) + "\ntrain=" + train_list.string() +
                   "\nvalid=" + valid_list.string() + "\nnames=" + names.string() + "\nbackup=" +
                   (out / "backup").string() + "\nvalid_annotations=" + annotations.string() + "\n",
               problems);
    for (const std::string &p : problems) fprintf(stderr, "%s\n", p.c_str());
    const size_t valid_count = std::count(split.begin(), split.end(), 1);
    printf("%s: %zu pictures (%zu train, %zu valid), %zu classes, %d objects; %d boxes clipped to their picture, "
           "%d dropped outside it, %d crowd regions kept for evaluation only\n",
           data.string().c_str(), set.pictures.size(), set.pictures.size() - valid_count, valid_count,
           set.categories.size(), objects, counts.clipped, counts.dropped, crowd);
    return problems.empty() ? 0 : 1;
}

// Builds truth entries aligned index by index with pictures. Without a valid_annotations entry,
// class k gets category id k+1 and picture i gets image id i+1. With one, categories take the
// file's ids in file order, and each picture is matched by its exact file name. An unmatched
// picture keeps image id -1 and has no objects.
bool load_coco_ground_truth(const char *data_file, const std::vector<std::string> &pictures, int classes,
                            coco_ground_truth &truth, problem_list &problems)
{
    // Without a .data file the truth is the label files'.
    list *options = data_file ? read_data_options(data_file) : nullptr;
    const char *annotations = options ? option_find_str_quiet(options, "valid_annotations", nullptr) : nullptr;
    // Resetting first ensures nothing from an earlier call survives in truth, including
    // from_annotations.
    truth = coco_ground_truth();
    truth.image_ids.assign(pictures.size(), -1);
    truth.objects.assign(pictures.size(), {});
    bool ok = true;
    if (!annotations) {
        for (int k = 0; k < classes; ++k) truth.category_ids.push_back(k + 1);
        for (size_t i = 0; i < pictures.size(); ++i) truth.image_ids[i] = (long long)i + 1;
    } else {
        annotation_set set;
        // An empty image folder is passed because only ids, names and boxes are needed here, not
        // readable pictures.
        ok = read_coco_annotations(annotations, "", set, problems);
        // Class k of the network is matched to the file's k-th category, so the counts must agree.
        if (ok && (int)set.categories.size() != classes) {
            problems.push_back(std::string(annotations) + ": file: has " + std::to_string(set.categories.size()) +
                               " categories but the network has " + std::to_string(classes) + " classes");
            ok = false;
        }
        if (ok) {
            truth.from_annotations = true;
            for (const dataset_category &c : set.categories) truth.category_ids.push_back(c.id);
            std::map<std::string, const dataset_picture *, text_order> by_name;
            // When two pictures share a file name, the later one replaces the earlier in the map.
            for (const dataset_picture &p : set.pictures) by_name[p.file_name] = &p;
            for (size_t i = 0; i < pictures.size(); ++i) {
                auto it = by_name.find(pictures[i]);
                if (it == by_name.end()) continue;
                truth.image_ids[i] = it->second->id;
                truth.objects[i] = it->second->objects;
            }
        }
    }
    if (options) free_options(options);
    return ok;
}

namespace {

int report_problems(const problem_list &problems)
{
    for (const std::string &p : problems) fprintf(stderr, "%s\n", p.c_str());
    fprintf(stderr, "nothing imported: %zu problem%s\n", problems.size(), problems.size() == 1 ? "" : "s");
    // Always returns 1, so a caller can return its result directly as a failure.
    return 1;
}

// Writes the set, or refuses it when the reading found problems.
int finish_import(const problem_list &problems, annotation_set &set, const std::vector<int> &split,
                  const char *out_folder, float valid_fraction, int seed)
{
    // Any problem found while reading refuses the whole import, and no file is written.
    if (!problems.empty()) return report_problems(problems);
    import_options options;
    options.out_folder = out_folder;
    options.valid_fraction = valid_fraction;
    // The seed is cast to unsigned, so a negative seed wraps but still splits the same way each
    // time.
    options.seed = (unsigned)seed;
    return write_imported_dataset(set, split, options);
}

}  // namespace

// Without valid_json every picture starts undecided (-1) and valid_fraction decides. With it,
// instances pictures are train (0) and the second file's pictures valid (1), so nothing is open
// and valid_fraction has no effect.
extern "C" QUILLON_API int dataset_import_coco(const char *instances_json, const char *image_folder,
                                               const char *out_folder, const char *valid_json,
                                               const char *valid_image_folder, float valid_fraction, int seed)
{
    annotation_set set;
    problem_list problems;
    // The return value is not used; the problems list alone decides whether finish_import writes
    // anything.
    read_coco_annotations(instances_json, image_folder, set, problems);
    std::vector<int> split(set.pictures.size(), valid_json ? 0 : -1);
    if (valid_json) {
        annotation_set valid;
        read_coco_annotations(valid_json, valid_image_folder ? valid_image_folder : image_folder, valid, problems);
        // Both files must describe the same classes.
        bool same = valid.categories.size() == set.categories.size();
        // Categories must agree position by position in both id and name, not just as sets.
        for (size_t k = 0; same && k < set.categories.size(); ++k)
            same = valid.categories[k].id == set.categories[k].id && valid.categories[k].name == set.categories[k].name;
        // The mismatch is reported only when the reads raised nothing, so a failed read does not
        // also produce a category complaint.
        if (problems.empty() && !same)
            problems.push_back(std::string(valid_json) + ": file: its categories differ from those of " + instances_json);
        // The valid pictures live in their own folder of links, so equal file names cannot meet.
        for (dataset_picture &p : valid.pictures) {
            // Example: "a/1.jpg" becomes "valid/a/1.jpg", which is linked under JPEGImages/valid/.
            p.file_name = (fs::path("valid") / fs::path(p.file_name).relative_path()).string();
            set.pictures.push_back(p);
            split.push_back(1);
        }
    }
    return finish_import(problems, set, split, out_folder, valid_fraction, seed);
}

extern "C" QUILLON_API int dataset_import_voc(const char *voc_folder, const char *out_folder, const char *names_file,
                                              float valid_fraction, int seed)
{
    std::vector<std::string> names;
    if (names_file && !read_list_file(names_file, names)) {
        fprintf(stderr, "%s: cannot be opened\n", names_file);
        return 1;
    }
    // Blank lines are removed so they cannot become classes with empty names.
    names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
    annotation_set set;
    std::vector<int> split;
    problem_list problems;
    read_voc_folder(voc_folder, names_file ? &names : nullptr, set, split, problems);
    return finish_import(problems, set, split, out_folder, valid_fraction, seed);
}
