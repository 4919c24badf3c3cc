// The annotation formats in a build without the JSON and XML libraries: every reader and writer
// refuses with the reason, and everything else of the library works as before.
#include "dataset/dataset.h"

namespace {
const char *const missing = "this build reads and writes no annotation files (built without nlohmann-json and pugixml)";
}

bool dataset_formats_available() { return false; }

bool read_coco_annotations(const std::string &path, const std::string &, annotation_set &, problem_list &problems)
{
    problems.push_back(path + ": file: " + missing);
    return false;
}

bool write_coco_annotations(const std::string &path, const annotation_set &, std::string &error)
{
    error = path + ": " + missing;
    return false;
}

bool write_coco_results(const std::string &path, const std::vector<coco_result_entry> &, std::string &error)
{
    error = path + ": " + missing;
    return false;
}

bool read_voc_folder(const std::string &folder, const std::vector<std::string> *, annotation_set &, std::vector<int> &,
                     problem_list &problems)
{
    problems.push_back(folder + ": folder: " + missing);
    return false;
}
