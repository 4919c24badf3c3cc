// VOC-style folders through pugixml: one XML file per picture under Annotations/, the pictures under
// JPEGImages/, and the split, when given, in ImageSets/Main/train.txt and val.txt.
#include "dataset/dataset.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

// The picture ids (file stems) listed in a split file, or an empty set when there is none.
std::set<std::string, text_order> split_ids(const fs::path &file)
{
    // A missing or unreadable file yields an empty set, because getline fails on the first call.
    std::set<std::string, text_order> ids;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        // Trailing CR, spaces and tabs are stripped, and only the first word is kept. Example:
        // "000005 1" gives "000005".
        if (!line.empty()) ids.insert(line.substr(0, line.find_first_of(" \t")));
    }
    return ids;
}

// Succeeds only when the child exists and its whole text parses as a finite number. Example:
// "12.5" passes, while "12px", "" and "inf" fail.
bool child_number(const pugi::xml_node &node, const char *name, double &value)
{
    const pugi::xml_node child = node.child(name);
    if (!child) return false;
    const std::string text = child.text().as_string();
    char *end = nullptr;
    value = strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && std::isfinite(value);
}

}  // namespace

// Annotation files are sorted by path, so picture and object ids come out the same on every run.
// Each split entry is 1 for val, 0 for train, or -1 when the split files are absent or either is
// empty. Returns true only when this call added no problem.
bool read_voc_folder(const std::string &folder, const std::vector<std::string> *fixed_names, annotation_set &set,
                     std::vector<int> &split, problem_list &problems)
{
    // Counting from the current size ignores problems the caller already holds.
    const size_t problems_before = problems.size();
    const fs::path root(folder), annotations = root / "Annotations", pictures = root / "JPEGImages";
    std::error_code ec;
    if (!fs::is_directory(annotations, ec)) {
        problems.push_back(folder + ": folder: has no Annotations folder");
        return false;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry &e : fs::directory_iterator(annotations, ec))
        if (e.is_regular_file() && e.path().extension() == ".xml") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    const std::set<std::string, text_order> train_ids = split_ids(root / "ImageSets" / "Main" / "train.txt");
    const std::set<std::string, text_order> valid_ids = split_ids(root / "ImageSets" / "Main" / "val.txt");
    // The split files are used only when both list something; otherwise every picture is left for
    // the seeded split.
    const bool split_given = !train_ids.empty() && !valid_ids.empty();

    // Objects keep their names until the classes are known.
    struct named_object {
        // picture is the picture's index in found, so an object can be attached once its class is
        // known.
        size_t picture;
        std::string file, object_name, name;
        dataset_object object;
    };
    std::vector<named_object> objects;
    std::vector<dataset_picture> found;
    std::vector<int> found_split;
    long long next_object_id = 1;
    for (const fs::path &file : files) {
        const std::string where = file.string();
        pugi::xml_document document;
        const pugi::xml_parse_result parsed = document.load_file(file.c_str());
        if (!parsed) {
            problems.push_back(where + ": file: is not XML (" + parsed.description() + ")");
            continue;
        }
        const pugi::xml_node annotation = document.child("annotation");
        if (!annotation) {
            problems.push_back(where + ": file: has no <annotation> element");
            continue;
        }
        dataset_picture picture;
        // Ids count accepted pictures from 1. Pictures later dropped from the split leave gaps.
        picture.id = (long long)found.size() + 1;
        const std::string stem = file.stem().string();
        picture.file_name = annotation.child("filename") ? annotation.child("filename").text().as_string() : "";
        if (picture.file_name.empty()) picture.file_name = stem + ".jpg";
        picture.path = (pictures / fs::path(picture.file_name)).string();
        double w = 0, h = 0;
        const pugi::xml_node size = annotation.child("size");
        // A missing or malformed size becomes 0x0, which skips the declared-size check in
        // picture_problem.
        if (!size || !child_number(size, "width", w) || !child_number(size, "height", h)) w = h = 0;
        const std::string why = picture_problem(picture.path, w, h, picture.width, picture.height);
        if (!why.empty()) {
            problems.push_back(where + ": picture: " + why);
            // A refused picture is skipped along with all its objects.
            continue;
        }
        int index = 0;
        for (const pugi::xml_node &node : annotation.children("object")) {
            const std::string object_name = "object " + std::to_string(index++);
            const std::string name = node.child("name").text().as_string();
            if (name.empty()) {
                problems.push_back(where + ": " + object_name + ": has no <name>");
                continue;
            }
            const pugi::xml_node box = node.child("bndbox");
            double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
            if (!box || !child_number(box, "xmin", xmin) || !child_number(box, "ymin", ymin) ||
                !child_number(box, "xmax", xmax) || !child_number(box, "ymax", ymax)) {
                problems.push_back(where + ": " + object_name + " (" + name + "): has no <bndbox> of four numbers");
                continue;
            }
            if (xmax < xmin || ymax < ymin) {
                problems.push_back(where + ": " + object_name + " (" + name + "): xmax or ymax lies before xmin or ymin");
                continue;
            }
            // Pixel numbers count from 1 and include both ends.
            dataset_object o;
            o.id = next_object_id++;
            // Example: xmin=1 xmax=10 becomes x=0 w=10, covering pixels 1 through 10.
            o.x = xmin - 1;
            o.y = ymin - 1;
            o.w = xmax - xmin + 1;
            o.h = ymax - ymin + 1;
            o.area = o.w * o.h;
            // found.size() is the index this picture will take when it is pushed below.
            objects.push_back({found.size(), where, object_name, name, o});
        }
        // A stem listed in val.txt counts as valid even if train.txt also lists it. A stem in
        // neither file is marked 2 and removed at the end.
        found_split.push_back(split_given ? (valid_ids.count(stem) ? 1 : train_ids.count(stem) ? 0 : 2) : -1);
        found.push_back(picture);
    }

    std::vector<std::string> names;
    if (fixed_names) {
        // Fixed names keep their order, so line k is class k. Otherwise the classes are the
        // distinct names found, in text_order.
        names = *fixed_names;
    } else {
        std::set<std::string, text_order> seen;
        for (const named_object &o : objects) seen.insert(o.name);
        names.assign(seen.begin(), seen.end());
    }
    std::map<std::string, int, text_order> class_of;
    // emplace keeps the first index when a name repeats in the fixed list.
    for (size_t k = 0; k < names.size(); ++k) class_of.emplace(names[k], (int)k);
    for (named_object &o : objects) {
        auto it = class_of.find(o.name);
        // This can only happen with fixed names, since the found names always cover every object.
        if (it == class_of.end()) {
            problems.push_back(o.file + ": " + o.object_name + ": unknown category " + o.name);
            continue;
        }
        o.object.category = it->second;
        found[o.picture].objects.push_back(o.object);
    }
    set.categories.clear();
    // Category ids start at 1, one above the class index used in the label files.
    for (size_t k = 0; k < names.size(); ++k) set.categories.push_back({(long long)k + 1, names[k]});
    // Pictures in neither split file are left out.
    set.pictures.clear();
    split.clear();
    for (size_t i = 0; i < found.size(); ++i) {
        if (found_split[i] == 2) continue;
        set.pictures.push_back(found[i]);
        split.push_back(found_split[i]);
    }
    return problems.size() == problems_before;
}
