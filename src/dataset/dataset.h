// Datasets as annotation tools keep them, one header for the subsystem: the in-memory annotation
// set, the COCO JSON and VOC XML readers and the COCO writers (coco_json.cpp, voc_xml.cpp; without
// the format libraries no_formats.cpp refuses them), the import into the library's own layout
// (dataset_import.cpp), the export of a .data set (dataset_export.cpp), and the check of a .data set
// with its histogram picture (dataset_check.cpp).
#pragma once

#include <string>
#include <vector>

// Orders for the sets and maps of the dataset files. Local to each file that includes them, they
// keep the standard containers' code, which would otherwise be emitted with default visibility,
// out of the shared library's exported symbols.
namespace {
struct text_order {
    bool operator()(const std::string &a, const std::string &b) const { return a < b; }
};
struct id_order {
    bool operator()(long long a, long long b) const { return a < b; }
};
}  // namespace

// One object, in pixels of its picture (left, top, width, height). area decides the COCO size range:
// the segmentation's area when the source records one, the box's otherwise.
struct dataset_object {
    long long id = 0;
    int category = 0;  // index into annotation_set::categories
    double x = 0, y = 0, w = 0, h = 0;
    double area = 0;
    bool crowd = false;
};

struct dataset_picture {
    long long id = 0;
    std::string file_name;  // as the annotations name it
    std::string path;       // where the picture is read from
    int width = 0, height = 0;
    std::vector<dataset_object> objects;
};

struct dataset_category {
    long long id = 0;
    std::string name;
};

// Categories in class order (the order of the .names file); pictures in file order.
struct annotation_set {
    std::vector<dataset_category> categories;
    std::vector<dataset_picture> pictures;
};

// Problems are collected as "file: object: reason" lines; a reader that finds any returns false.
using problem_list = std::vector<std::string>;

// False when the build has no JSON and XML libraries (the readers and writers then refuse).
bool dataset_formats_available();

// Reads a COCO instances file: categories sorted by id become the classes; pictures are looked up
// in image_folder by file_name. Objects keep their ids, areas and crowd marks.
bool read_coco_annotations(const std::string &path, const std::string &image_folder, annotation_set &set,
                           problem_list &problems);
// Writes the set as a COCO instances file (file_name as in the set).
bool write_coco_annotations(const std::string &path, const annotation_set &set, std::string &error);

// One detection of a COCO results file.
struct coco_result_entry {
    long long image_id, category_id;
    double x, y, w, h, score;
};
bool write_coco_results(const std::string &path, const std::vector<coco_result_entry> &results, std::string &error);

// Reads a VOC-style folder (Annotations/*.xml, JPEGImages/, optionally ImageSets/Main/train.txt and
// val.txt). Without fixed names, the classes are the object names found, sorted; with them, other
// names are problems. split receives per picture 0 (train), 1 (valid) or -1 (not given).
bool read_voc_folder(const std::string &folder, const std::vector<std::string> *fixed_names, annotation_set &set,
                     std::vector<int> &split, problem_list &problems);

// The size of a picture file without decoding it; false when it cannot be read as a picture.
bool picture_size(const std::string &path, int &width, int &height);
// Why an annotated picture cannot be used ("the picture <path> is missing", "... cannot be read as a
// picture", "... is 100x50 but the file says 99x50"), or "" when it can; a declared size of 0 is not
// compared. Fills width and height.
std::string picture_problem(const std::string &path, double declared_w, double declared_h, int &width, int &height);

// Boxes partly outside their picture are clipped, boxes left without area dropped; both counted.
struct clip_counts {
    int clipped = 0, dropped = 0;
};
void clip_objects(annotation_set &set, clip_counts &counts);

struct import_options {
    std::string out_folder;
    float valid_fraction = 0.1f;
    unsigned seed = 1;
};
// Writes the library's layout for a set: links to the pictures under <out>/JPEGImages/, label files
// where the loader looks for them (<out>/labels/), train.txt and valid.txt, the .names and .data
// files named after the out folder, the valid pictures' annotations as COCO JSON (for the COCO
// figures, with crowd regions and the original ids) and an empty backup folder. split gives each
// picture's list (0 train, 1 valid, -1 chosen by the seeded split). Returns 0, or 1 after printing
// the problems.
int write_imported_dataset(annotation_set &set, std::vector<int> split, const import_options &options);

// The ground truth of a .data file's pictures in COCO terms: from its valid_annotations file when
// it names one, otherwise from the label files (image id = list position + 1, category id = class + 1).
struct coco_ground_truth {
    bool from_annotations = false;
    std::vector<long long> category_ids;  // per class
    // Per picture of the list: its id and objects (pixels), or id -1 when the annotations lack it.
    std::vector<long long> image_ids;
    std::vector<std::vector<dataset_object>> objects;
};
// For the pictures of list (paths as written there; data_file null for the label files); false with
// problems for an unreadable annotations file. Label-file truth is filled by the caller, which knows the picture sizes.
bool load_coco_ground_truth(const char *data_file, const std::vector<std::string> &pictures, int classes,
                            coco_ground_truth &truth, problem_list &problems);

// One record of a label file, and why a line is not one.
struct label_record {
    int line;
    int id;
    double x, y, w, h;  // relative centre and size
};
struct label_problem {
    int line;
    std::string reason;
};
// Reads a label file strictly, line by line: five fields (class 0..classes-1, centre and size within
// 0..1, size above 0); blank lines are skipped. out_of_range receives the records whose box reaches
// outside the picture (they are kept). False when the file cannot be opened.
bool parse_label_file(const std::string &path, int classes, std::vector<label_record> &records,
                      std::vector<label_problem> &problems, int *out_of_range = nullptr);

// Where the loader looks for a picture's label file.
std::string label_path_of(const std::string &picture_path);

// The lists, names and class count of a .data file.
struct data_description {
    std::string train, valid, names, annotations;
    int classes = 0;
    std::vector<std::string> class_names;
};
// False (with the reason) when the .data file or its names file cannot be read.
bool read_data_description(const std::string &data_file, data_description &d, std::string &error);
// The lines of a list file, trailing carriage returns removed; false when it cannot be opened.
bool read_list_file(const std::string &path, std::vector<std::string> &lines);
