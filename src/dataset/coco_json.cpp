// COCO JSON through nlohmann-json: the instances file read with every refusal named by file, object
// and reason, and the instances and results files written.
#include "dataset/dataset.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using nlohmann::json;

namespace {

// An integer id (COCO ids are whole numbers; 7.0 is accepted, 7.5 is not).
bool read_id(const json &j, const char *key, long long &id)
{
    // Only a numeric member under this key counts; a string such as "7" is refused like a missing
    // id.
    auto it = j.find(key);
    if (it == j.end()) return false;
    if (it->is_number_integer()) {
        id = it->get<long long>();
        return true;
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (std::floor(v) != v) return false;
        id = (long long)v;
        return true;
    }
    return false;
}

// Integers and floats both count, and non-finite values are refused; value is written even when
// the result is false, so callers either reset it or replace it.
bool read_number(const json &j, const char *key, double &value)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return false;
    value = it->get<double>();
    return std::isfinite(value);
}

// The whole text is produced before the file is opened, so a failed dump leaves any existing file
// at path untouched.
bool write_json(const std::string &path, const json &document, std::string &error)
{
    std::string text;
    try {
        text = document.dump();
    } catch (const json::exception &e) {
        error = "cannot write " + path + ": " + e.what();  // a name that is not UTF-8
        return false;
    }
    // Binary mode keeps the trailing newline a single byte on every platform.
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    if (out) out << text << "\n";
    // Closing before the test means a failed flush of the buffered text is also reported as an
    // error.
    out.close();
    if (!out) error = "cannot write " + path;
    return (bool)out;
}

}  // namespace

// This build links nlohmann-json, so the formats are available.
bool dataset_formats_available() { return true; }

bool read_coco_annotations(const std::string &path, const std::string &image_folder, annotation_set &set,
                           problem_list &problems)
{
    // problems may already hold lines from earlier calls, so only lines added here decide the
    // result; any reported problem returns false, even one that drops no entry.
    const size_t problems_before = problems.size();
    auto problem = [&](const std::string &object, const std::string &reason) {
        problems.push_back(path + ": " + object + ": " + reason);
    };
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) {
        problem("file", "cannot be opened");
        return false;
    }
    json document;
    try {
        // Any parse error throws a json exception, and it is reported with its message as a single
        // problem for the whole file.
        document = json::parse(in);
    } catch (const json::exception &e) {
        problem("file", std::string("is not JSON (") + e.what() + ")");
        return false;
    }
    // is_object and contains are tested before operator[], so a missing key is reported instead of
    // being inserted as null; all three arrays must be present, even when empty.
    for (const char *key : {"images", "annotations", "categories"})
        if (!document.is_object() || !document.contains(key) || !document[key].is_array()) {
            problem("file", std::string("has no \"") + key + "\" array");
            return false;
        }

    // Classes in ascending id order.
    std::vector<dataset_category> categories;
    for (size_t i = 0; i < document["categories"].size(); ++i) {
        const json &c = document["categories"][i];
        dataset_category category;
        const std::string object = "category " + std::to_string(i);
        // A category that is not an object or has no whole-number id is skipped and named by its
        // position, since it has no id to name it by.
        if (!c.is_object() || !read_id(c, "id", category.id)) {
            problem(object, "has no whole-number \"id\"");
            continue;
        }
        if (!c.contains("name") || !c["name"].is_string()) {
            problem("category id " + std::to_string(category.id), "has no \"name\" text");
            continue;
        }
        category.name = c["name"].get<std::string>();
        // An empty name or one with a line break is reported, but the category is still kept.
        if (category.name.find_first_of("\r\n") != std::string::npos || category.name.empty())
            problem("category id " + std::to_string(category.id), "has an empty name or one with a line break");
        categories.push_back(category);
    }
    // A category's class is its index after this sort, and the stable sort keeps categories with
    // equal ids in file order.
    std::stable_sort(categories.begin(), categories.end(),
                     [](const dataset_category &a, const dataset_category &b) { return a.id < b.id; });
    // emplace keeps the first index for a repeated id; e.g. ids 3, 1, 3 sort to 1, 3, 3 and map to
    // classes 0 and 1, so annotations of category 3 go to class 1 while the second 3 stays in
    // categories.
    std::map<long long, int, id_order> class_of;
    for (size_t k = 0; k < categories.size(); ++k)
        if (!class_of.emplace(categories[k].id, (int)k).second)
            problem("category id " + std::to_string(categories[k].id), "is listed twice");

    std::map<long long, size_t, id_order> picture_of;
    std::vector<dataset_picture> pictures;
    std::set<std::string, text_order> file_names;
    // Each image goes through the id, file_name, picture and duplicate checks in that order; a
    // refused image is left out of both pictures and picture_of.
    for (size_t i = 0; i < document["images"].size(); ++i) {
        const json &im = document["images"][i];
        dataset_picture picture;
        if (!im.is_object() || !read_id(im, "id", picture.id)) {
            problem("image " + std::to_string(i), "has no whole-number \"id\"");
            continue;
        }
        const std::string object = "image id " + std::to_string(picture.id);
        if (!im.contains("file_name") || !im["file_name"].is_string() || im["file_name"].get<std::string>().empty()) {
            problem(object, "has no \"file_name\"");
            continue;
        }
        picture.file_name = im["file_name"].get<std::string>();
        // A repeated file_name is reported, but the image is kept.
        if (!file_names.insert(picture.file_name).second) problem(object, "names " + picture.file_name + " a second time");
        // The file name is joined to image_folder; an absolute file_name replaces the folder, and
        // an empty folder leaves the file name as it is.
        picture.path = (std::filesystem::path(image_folder) / std::filesystem::path(picture.file_name)).string();
        double w = 0, h = 0;
        // If either declared size is missing or not a finite number, both become 0, so
        // picture_problem does not compare the size at all.
        if (!read_number(im, "width", w) || !read_number(im, "height", h)) w = h = 0;
        const std::string why = picture_problem(picture.path, w, h, picture.width, picture.height);
        if (!why.empty()) {
            problem(object, why);
            continue;
        }
        // The recorded index is the position the push below gives the picture; a repeated id keeps
        // the first picture, and the duplicate's file has already been checked by then.
        if (!picture_of.emplace(picture.id, pictures.size()).second) {
            problem(object, "is listed twice");
            continue;
        }
        pictures.push_back(picture);
    }

    // Each annotation needs whole-number id, image_id and category_id, a known category, a kept
    // image and a box of four numbers, checked in that order; the first failure skips the
    // annotation.
    for (size_t i = 0; i < document["annotations"].size(); ++i) {
        const json &a = document["annotations"][i];
        dataset_object o;
        if (!a.is_object() || !read_id(a, "id", o.id)) {
            problem("annotation " + std::to_string(i), "has no whole-number \"id\"");
            continue;
        }
        const std::string object = "annotation id " + std::to_string(o.id);
        long long image_id = 0, category_id = 0;
        if (!read_id(a, "image_id", image_id)) {
            problem(object, "has no whole-number \"image_id\"");
            continue;
        }
        if (!read_id(a, "category_id", category_id)) {
            problem(object, "has no whole-number \"category_id\"");
            continue;
        }
        auto category = class_of.find(category_id);
        if (category == class_of.end()) {
            problem(object, "unknown category " + std::to_string(category_id));
            continue;
        }
        auto picture = picture_of.find(image_id);
        // Rescans the images array for this id so that an annotation of a refused image adds no
        // second line; for each such annotation the scan is linear in the number of images.
        if (picture == picture_of.end()) {
            // A picture refused above has already been reported.
            bool listed = false;
            for (const json &im : document["images"]) {
                long long id = 0;
                listed |= im.is_object() && read_id(im, "id", id) && id == image_id;
            }
            if (!listed) problem(object, "unknown image " + std::to_string(image_id));
            continue;
        }
        // a is const, and const operator[] must not be used with a missing key, so contains is
        // checked first.
        const json *bbox = a.contains("bbox") ? &a["bbox"] : nullptr;
        if (!bbox || !bbox->is_array() || bbox->size() != 4 ||
            !std::all_of(bbox->begin(), bbox->end(), [](const json &v) { return v.is_number(); })) {
            problem(object, "has no \"bbox\" of four numbers");
            continue;
        }
        o.x = (*bbox)[0].get<double>();
        o.y = (*bbox)[1].get<double>();
        o.w = (*bbox)[2].get<double>();
        o.h = (*bbox)[3].get<double>();
        // Any NaN or infinite coordinate makes the sum non-finite, so one test covers all four
        // numbers.
        if (!std::isfinite(o.x + o.y + o.w + o.h) || o.w < 0 || o.h < 0) {
            problem(object, "has a box with a negative or non-finite size");
            continue;
        }
        // Without a usable area, the box's own area is used (e.g. a 10 by 20 box gives 200),
        // overwriting anything read_number left behind.
        if (!read_number(a, "area", o.area)) o.area = o.w * o.h;
        long long crowd = 0;
        // A missing iscrowd means 0, and any nonzero whole number marks a crowd region.
        if (a.contains("iscrowd") && !read_id(a, "iscrowd", crowd)) {
            problem(object, "has an \"iscrowd\" that is not 0 or 1");
            continue;
        }
        o.crowd = crowd != 0;
        // category->second is the class index from the sorted categories, not the COCO id.
        o.category = category->second;
        pictures[picture->second].objects.push_back(o);
    }
    // The set is filled and its earlier contents replaced even when problems were reported.
    set.categories = std::move(categories);
    set.pictures = std::move(pictures);
    return problems.size() == problems_before;
}

bool write_coco_annotations(const std::string &path, const annotation_set &set, std::string &error)
{
    // All three arrays are present even when the set is empty.
    json document = {{"images", json::array()}, {"annotations", json::array()}, {"categories", json::array()}};
    for (const dataset_category &c : set.categories) document["categories"].push_back({{"id", c.id}, {"name", c.name}});
    for (const dataset_picture &p : set.pictures) {
        document["images"].push_back(
            {{"id", p.id}, {"file_name", p.file_name}, {"width", p.width}, {"height", p.height}});
        // category_id goes back from the class index to the category's COCO id, so each o.category
        // must be a valid index into set.categories.
        for (const dataset_object &o : p.objects)
            document["annotations"].push_back({{"id", o.id},
                                               {"image_id", p.id},
                                               {"category_id", set.categories[o.category].id},
                                               {"bbox", {o.x, o.y, o.w, o.h}},
                                               {"area", o.area},
                                               {"iscrowd", o.crowd ? 1 : 0}});
    }
    return write_json(path, document, error);
}

// The results are written as a bare array of detections in the given order, with category_id as
// given.
bool write_coco_results(const std::string &path, const std::vector<coco_result_entry> &results, std::string &error)
{
    json document = json::array();
    for (const coco_result_entry &r : results)
        document.push_back({{"image_id", r.image_id},
                            {"category_id", r.category_id},
                            {"bbox", {r.x, r.y, r.w, r.h}},
                            {"score", r.score}});
    return write_json(path, document, error);
}
