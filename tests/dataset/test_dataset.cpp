// Datasets written by the tests in COCO and VOC form, imported into the library's layout (boxes over
// the edge, unknown categories, missing pictures, names beyond ASCII), exported back, and checked.
#include "dataset/dataset.h"
#include "image/image.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Opens in binary mode so the bytes are compared exactly as written, with no newline translation.
std::string read_text(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, so callers can write into folders that do not exist yet.
void write_text(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Writes a w x h three-channel PNG whose values cycle through sevenths, so every picture has
// readable content of a known size. The ASSERT inside ends only this helper on failure; the
// calling test carries on.
void write_picture(const fs::path &p, int w, int h)
{
    fs::create_directories(p.parent_path());
    image im = make_image(w, h, 3);
    for (int i = 0; i < w * h * 3; ++i) im.data[i] = (float)(i % 7) / 7;
    ASSERT_TRUE(save_image_png(im, p.c_str()));
    free_image(im);
}

// Reads the list through the library's own reader, so the tests compare what the loader would see
// rather than raw text.
std::vector<std::string> lines_of(const fs::path &p)
{
    std::vector<std::string> lines;
    read_list_file(p.string(), lines);
    return lines;
}

// The folder name joins the test's name with the process id, so two test binaries running at once
// do not share a folder; leftovers from an earlier run are removed before it is created, and the
// whole tree is removed on destruction.
struct temp_folder {
    fs::path dir;
    explicit temp_folder(const char *name)
    {
        dir = fs::temp_directory_path() / (std::string("quillon_dataset_") + name + "_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~temp_folder() { fs::remove_all(dir); }
};

// Three pictures: a (100x50) with a box inside, one over the right edge and one beyond it; a second
// picture with a name beyond ASCII holding a crowd region and a box; a third without objects.
// Category ids 7 (cat) and 3 (dog) are listed out of order: the classes follow the ids.
const char *const unicode_name = "\xc3\xb1" "and\xc3\xba \xe5\x9b\xbe.png";  // "ñandú 图.png"

// Text passed as extra_image or extra_annotation is pasted straight after the last entry of its
// array, so it must begin with a comma; a_size replaces the declared size of picture 11 alone,
// which lets a test declare a size that differs from the file on disk.
std::string coco_text(const std::string &extra_image = "", const std::string &extra_annotation = "",
                      const std::string &a_size = "\"width\": 100, \"height\": 50")
{
    return std::string(R"({"categories": [{"id": 7, "name": "cat"}, {"id": 3, "name": "dog"}],
 "images": [{"id": 11, "file_name": "a.png", )") + a_size + R"(},
            {"id": 12, "file_name": ")" + unicode_name + R"(", "width": 64, "height": 64},
            {"id": 13, "file_name": "sub/c.png", "width": 80, "height": 80})" + extra_image + R"(],
 "annotations": [{"id": 1, "image_id": 11, "category_id": 3, "bbox": [10, 10, 20, 10]},
                 {"id": 2, "image_id": 11, "category_id": 7, "bbox": [90, 40, 20, 20], "iscrowd": 0},
                 {"id": 3, "image_id": 11, "category_id": 7, "bbox": [120, 10, 5, 5]},
                 {"id": 4, "image_id": 12, "category_id": 7, "bbox": [0, 0, 32, 32], "area": 700, "iscrowd": 1},
                 {"id": 5, "image_id": 12, "category_id": 3, "bbox": [16, 16, 32, 32]})" + extra_annotation + "]}";
}

// Pictures on disk at the sizes coco_text declares, one of them in a subfolder, so an import finds
// each file and its size agrees.
void write_coco_pictures(const fs::path &folder)
{
    write_picture(folder / "a.png", 100, 50);
    write_picture(folder / unicode_name, 64, 64);
    write_picture(folder / "sub" / "c.png", 80, 80);
}

// Finds the label file the loader would use for a picture placed under the output's JPEGImages
// folder; file_name may hold a subfolder.
std::string label_of(const fs::path &out, const std::string &file_name)
{
    return read_text(label_path_of((out / "JPEGImages" / file_name).string()));
}

}  // namespace

TEST(DatasetImport, CocoIntoTheLoadersLayout)
{
    if (!dataset_formats_available()) GTEST_SKIP() << "built without the annotation formats";
    temp_folder t("coco");
    write_coco_pictures(t.dir / "pictures");
    write_text(t.dir / "instances.json", coco_text());
    const fs::path out = t.dir / "out set";
    // The import's summary goes to standard output and is captured so its counts can be checked.
    testing::internal::CaptureStdout();
    // Every picture to valid, so the annotations file holds them all.
    const int status = dataset_import_coco((t.dir / "instances.json").c_str(), (t.dir / "pictures").c_str(), out.c_str(),
                                           nullptr, nullptr, 1.0f, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Of the five annotations, one is a crowd region, one lies wholly beyond the picture and is
    // dropped, and one is clipped, leaving three objects.
    ASSERT_EQ(status, 0);
    EXPECT_NE(printed.find("3 pictures (0 train, 3 valid), 2 classes, 3 objects; 1 boxes clipped to their picture, 1 "
                           "dropped outside it, 1 crowd regions"),
              std::string::npos)
        << printed;
    // Class order follows the category ids: dog has id 3 and cat id 7, so dog is class 0 even
    // though cat is listed first.
    EXPECT_EQ(read_text(out / "out set.names"), "dog\ncat\n");
    EXPECT_EQ(read_text(out / "out set.data"),
              "classes=2\ntrain=" + (out / "train.txt").string() + "\nvalid=" + (out / "valid.txt").string() +
                  "\nnames=" + (out / "out set.names").string() + "\nbackup=" + (out / "backup").string() +
                  "\nvalid_annotations=" + (out / "valid_annotations.json").string() + "\n");
    EXPECT_TRUE(fs::is_directory(out / "backup"));
    // With every picture sent to valid, the train list is empty but still exists.
    EXPECT_EQ(lines_of(out / "train.txt"), std::vector<std::string>{});
    const std::vector<std::string> valid = {(out / "JPEGImages" / "a.png").string(),
                                            (out / "JPEGImages" / unicode_name).string(),
                                            (out / "JPEGImages" / "sub" / "c.png").string()};
    EXPECT_EQ(lines_of(out / "valid.txt"), valid);
    // The links reach the pictures.
    int w = 0, h = 0;
    // Reads the size through the output path, which holds the name beyond ASCII.
    EXPECT_TRUE(picture_size(valid[1], w, h));
    EXPECT_EQ(w, 64);
    // Centre and size relative to the picture; the box over the right edge clipped to [90, 100] x [40, 50].
    EXPECT_EQ(label_of(out, "a.png"), "0 0.200000 0.300000 0.200000 0.200000\n1 0.950000 0.900000 0.100000 0.200000\n");
    // The crowd region is no object to learn.
    EXPECT_EQ(label_of(out, unicode_name), "0 0.500000 0.500000 0.500000 0.500000\n");
    // A picture without objects still gets a label file, and it is empty.
    EXPECT_EQ(label_of(out, "sub/c.png"), "");

    // The valid annotations keep the ids, the crowd region and its recorded area, named by list path.
    annotation_set back;
    problem_list problems;
    // An empty base folder leaves the file names as the annotations file stores them, which is the
    // list paths.
    ASSERT_TRUE(read_coco_annotations((out / "valid_annotations.json").string(), "", back, problems));
    ASSERT_EQ(back.categories.size(), 2u);
    EXPECT_EQ(back.categories[0].id, 3);
    EXPECT_EQ(back.categories[1].name, "cat");
    ASSERT_EQ(back.pictures.size(), 3u);
    EXPECT_EQ(back.pictures[1].id, 12);
    EXPECT_EQ(back.pictures[1].file_name, valid[1]);
    ASSERT_EQ(back.pictures[1].objects.size(), 2u);
    EXPECT_TRUE(back.pictures[1].objects[0].crowd);
    EXPECT_EQ(back.pictures[1].objects[0].area, 700);
    ASSERT_EQ(back.pictures[0].objects.size(), 2u);
    EXPECT_EQ(back.pictures[0].objects[1].w, 10);
    // The box clipped to [90, 100] x [40, 50] is 10 x 10, so its area is 100 and no longer the 400
    // of the given 20 x 20 box.
    EXPECT_EQ(back.pictures[0].objects[1].area, 100);  // the clipped box's
}

TEST(DatasetImport, CocoRefusalsNameTheFileTheObjectAndTheReason)
{
    if (!dataset_formats_available()) GTEST_SKIP() << "built without the annotation formats";
    temp_folder t("coco_bad");
    write_coco_pictures(t.dir / "pictures");
    // The error messages begin with this path, so it is kept as a string to build the expected
    // text.
    const std::string json = (t.dir / "instances.json").string();
    struct refusal {
        const char *name;
        std::string text;
        std::string expected;
    };
    // Each entry is a whole annotations file, a name for the trace, and a part of the message that
    // must appear on standard error: the file, then the image or annotation id, then the reason.
    const std::vector<refusal> table = {
        {"unknown category", coco_text("", R"(, {"id": 6, "image_id": 11, "category_id": 99, "bbox": [1, 1, 2, 2]})"),
         json + ": annotation id 6: unknown category 99"},
        {"missing picture", coco_text(R"(, {"id": 14, "file_name": "gone.png", "width": 5, "height": 5})"),
         json + ": image id 14: the picture " + (t.dir / "pictures" / "gone.png").string() + " is missing"},
        {"picture of another size", coco_text("", "", "\"width\": 99, \"height\": 50"),
         json + ": image id 11: the picture " + (t.dir / "pictures" / "a.png").string() +
             " is 100x50 but the file says 99x50"},
        {"three numbers in a box", coco_text("", R"(, {"id": 6, "image_id": 11, "category_id": 3, "bbox": [1, 1, 2]})"),
         json + ": annotation id 6: has no \"bbox\" of four numbers"},
        {"negative size", coco_text("", R"(, {"id": 6, "image_id": 11, "category_id": 3, "bbox": [1, 1, -2, 2]})"),
         json + ": annotation id 6: has a box with a negative or non-finite size"},
        {"unknown picture", coco_text("", R"(, {"id": 6, "image_id": 99, "category_id": 3, "bbox": [1, 1, 2, 2]})"),
         json + ": annotation id 6: unknown image 99"},
        {"not JSON", "{\"images\": [", json + ": file: is not JSON"},
        {"no categories", R"({"images": [], "annotations": []})", json + ": file: has no \"categories\" array"},
    };
    for (const refusal &r : table) {
        SCOPED_TRACE(r.name);
        write_text(json, r.text);
        const fs::path out = t.dir / "out";
        // Cleared before each case, so the check that nothing was written cannot be misled by the
        // case before it.
        fs::remove_all(out);
        testing::internal::CaptureStderr();
        const int status = dataset_import_coco(json.c_str(), (t.dir / "pictures").c_str(), out.c_str(), nullptr,
                                               nullptr, 0.5f, 1);
        const std::string err = testing::internal::GetCapturedStderr();
        // A status of 1 means the import refused, and the missing output folder shows it refused
        // before writing anything.
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find(r.expected), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(out));  // nothing written
    }
}

TEST(DatasetImport, SeededSplitIsRepeatableAndCoversEveryPictureOnce)
{
    if (!dataset_formats_available()) GTEST_SKIP() << "built without the annotation formats";
    temp_folder t("split");
    std::string images, sep;
    // Twenty 8 x 8 pictures whose names begin with a percent sign; their JSON entries give no
    // width or height, and there are no annotations, so the split alone is tested.
    for (int i = 0; i < 20; ++i) {
        write_picture(t.dir / "p" / ("%" + std::to_string(i) + ".png"), 8, 8);
        images += sep + "{\"id\": " + std::to_string(i + 1) + ", \"file_name\": \"%" + std::to_string(i) + ".png\"}";
        sep = ", ";
    }
    write_text(t.dir / "i.json", "{\"categories\": [{\"id\": 1, \"name\": \"x\"}], \"images\": [" + images +
                                     "], \"annotations\": []}");
    // Imports into a separate folder under the given seed with a quarter of the pictures sent to
    // valid, and returns the train and valid lists.
    auto split = [&](const char *name, int seed) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(dataset_import_coco((t.dir / "i.json").c_str(), (t.dir / "p").c_str(), (t.dir / name).c_str(),
                                      nullptr, nullptr, 0.25f, seed),
                  0);
        testing::internal::GetCapturedStdout();
        return std::make_pair(lines_of(t.dir / name / "train.txt"), lines_of(t.dir / name / "valid.txt"));
    };
    // a and b share seed 5, c uses seed 6; equal seeds must give equal splits, and the test
    // expects a different seed to pick a different set here.
    const auto a = split("a", 5), b = split("b", 5), c = split("c", 6);
    EXPECT_EQ(a.second.size(), 5u);  // round(0.25 * 20)
    EXPECT_EQ(a.first.size(), 15u);
    std::vector<std::string> names_a, names_b, names_c;
    // File names only, since each split lives in its own output folder and the full paths always
    // differ.
    for (const auto *s : {&a, &b, &c})
        for (const std::string &p : s->second)
            (s == &a ? names_a : s == &b ? names_b : names_c).push_back(fs::path(p).filename().string());
    EXPECT_EQ(names_a, names_b);
    EXPECT_NE(names_a, names_c);
    // Train and valid joined, sorted and reduced to unique entries still number 20, so no picture
    // is left out or listed twice.
    std::vector<std::string> all = a.first;
    all.insert(all.end(), a.second.begin(), a.second.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()) - all.begin(), 20);
}

TEST(DatasetExport, RoundTripThroughCocoKeepsIdsAndBoxes)
{
    if (!dataset_formats_available()) GTEST_SKIP() << "built without the annotation formats";
    temp_folder t("round");
    write_coco_pictures(t.dir / "pictures");
    write_text(t.dir / "instances.json", coco_text());
    const fs::path first = t.dir / "first", second = t.dir / "second";
    testing::internal::CaptureStdout();
    ASSERT_EQ(dataset_import_coco((t.dir / "instances.json").c_str(), (t.dir / "pictures").c_str(), first.c_str(),
                                  nullptr, nullptr, 1.0f, 1),
              0);
    const std::string exported = (t.dir / "exported.json").string();
    // Exports the first imported set, found through its .data file, back into COCO form.
    ASSERT_EQ(dataset_export_coco((first / "first.data").c_str(), exported.c_str(), 0), 0);
    testing::internal::GetCapturedStdout();

    annotation_set set;
    problem_list problems;
    // Named from the list's folder: the pictures import from the first set's folder.
    ASSERT_TRUE(read_coco_annotations(exported, first.string(), set, problems)) << problems[0];
    ASSERT_EQ(set.pictures.size(), 3u);
    // The exported name is relative to the list's folder, so it keeps the JPEGImages prefix.
    EXPECT_EQ(set.pictures[0].file_name, "JPEGImages/a.png");
    const long long ids[] = {11, 12, 13};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set.pictures[i].id, ids[i]);
    // Categories come back ordered by id, matching the class order of the first import.
    EXPECT_EQ(set.categories[0].id, 3);
    EXPECT_EQ(set.categories[1].id, 7);
    // The boxes the labels hold, in pixels: the clipped one included, the crowd region not.
    struct expected_box {
        int picture, category;
        double x, y, w, h;
    };
    // Pixel boxes as left, top, width, height: the clipped cat box is 10 x 10 at (90, 40), and
    // picture 1 holds only the dog box because the crowd region never reached the labels.
    const expected_box boxes[] = {{0, 0, 10, 10, 20, 10}, {0, 1, 90, 40, 10, 10}, {1, 0, 16, 16, 32, 32}};
    size_t found = 0;
    for (const expected_box &b : boxes) {
        const auto &objects = set.pictures[b.picture].objects;
        for (const dataset_object &o : objects)
            if (o.category == b.category) {
                ++found;
                EXPECT_NEAR(o.x, b.x, 1e-3);
                EXPECT_NEAR(o.y, b.y, 1e-3);
                EXPECT_NEAR(o.w, b.w, 1e-3);
                EXPECT_NEAR(o.h, b.h, 1e-3);
            }
    }
    EXPECT_EQ(found, 3u);
    // The third picture has no objects, and an empty label file comes back as no objects.
    EXPECT_TRUE(set.pictures[2].objects.empty());

    // Imported again, the label files come out byte for byte the same.
    testing::internal::CaptureStdout();
    // The exported names already start with JPEGImages, so imported from the first set's folder
    // the pictures land one level deeper, under JPEGImages/JPEGImages.
    ASSERT_EQ(dataset_import_coco(exported.c_str(), first.c_str(), second.c_str(), nullptr, nullptr, 1.0f, 1), 0);
    testing::internal::GetCapturedStdout();
    for (const char *name : {"a.png", "sub/c.png"})
        EXPECT_EQ(read_text(label_path_of((second / "JPEGImages" / "JPEGImages" / name).string())),
                  label_of(first, name));
    EXPECT_EQ(read_text(label_path_of((second / "JPEGImages" / "JPEGImages" / unicode_name).string())),
              label_of(first, unicode_name));
}

namespace {

// Writes a minimal VOC annotation file, with file name, size, depth and the given object elements,
// next to its picture in the usual Annotations and JPEGImages folders.
void write_voc(const fs::path &root, const std::string &name, const std::string &picture, int w, int h,
               const std::string &objects)
{
    write_picture(root / "JPEGImages" / picture, w, h);
    write_text(root / "Annotations" / (name + ".xml"),
               "<annotation><filename>" + picture + "</filename><size><width>" + std::to_string(w) +
                   "</width><height>" + std::to_string(h) + "</height><depth>3</depth></size>" + objects +
                   "</annotation>\n");
}

// difficult is always 0, so no object is filtered out for that reason.
std::string voc_object(const std::string &name, int xmin, int ymin, int xmax, int ymax)
{
    return "<object><name>" + name + "</name><difficult>0</difficult><bndbox><xmin>" + std::to_string(xmin) +
           "</xmin><ymin>" + std::to_string(ymin) + "</ymin><xmax>" + std::to_string(xmax) + "</xmax><ymax>" +
           std::to_string(ymax) + "</ymax></bndbox></object>";
}

}  // namespace

TEST(DatasetImport, VocWithItsGivenSplit)
{
    if (!dataset_formats_available()) GTEST_SKIP() << "built without the annotation formats";
    temp_folder t("voc");
    const fs::path voc = t.dir / "voc";
    // Pixel numbers count from 1 and include both ends: 1..20 is 20 pixels from the left edge.
    write_voc(voc, "p1", "p1.png", 100, 50, voc_object("dog", 1, 1, 20, 10) + voc_object("cat", 91, 41, 110, 50));
    write_voc(voc, "\xc3\xa9lan", "\xc3\xa9lan.png", 40, 40, voc_object("dog", 11, 11, 30, 30));
    write_voc(voc, "p3", "p3.png", 40, 40, "");
    write_text(voc / "ImageSets" / "Main" / "train.txt", "p1\n");
    write_text(voc / "ImageSets" / "Main" / "val.txt", "\xc3\xa9lan\n");  // p3 is in neither: left out
    const fs::path out = t.dir / "out";
    testing::internal::CaptureStdout();
    // Without a names file the classes are taken from the objects' names; they come out as cat
    // then dog, and the split comes from the ImageSets lists rather than the fraction.
    ASSERT_EQ(dataset_import_voc(voc.c_str(), out.c_str(), nullptr, 0.5f, 1), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("2 pictures (1 train, 1 valid), 2 classes, 3 objects; 1 boxes clipped"), std::string::npos)
        << printed;
    EXPECT_EQ(read_text(out / "out.names"), "cat\ndog\n");
    EXPECT_EQ(lines_of(out / "train.txt"), std::vector<std::string>{(out / "JPEGImages" / "p1.png").string()});
    EXPECT_EQ(lines_of(out / "valid.txt"), std::vector<std::string>{(out / "JPEGImages" / "\xc3\xa9lan.png").string()});
    // The dog box 1..20 x 1..10 becomes pixels 0..20 x 0..10 in a 100 x 50 picture: centre 10/100
    // = 0.1 and 5/50 = 0.1, size 0.2 and 0.2. The cat box 91..110 is clipped to 90..100: centre
    // 0.95, width 0.1.
    EXPECT_EQ(label_of(out, "p1.png"), "1 0.100000 0.100000 0.200000 0.200000\n0 0.950000 0.900000 0.100000 0.200000\n");
    // The box 11..30 in a 40 x 40 picture covers pixels 10..30: centre 20/40 = 0.5 and size 20/40
    // = 0.5.
    EXPECT_EQ(label_of(out, "\xc3\xa9lan.png"), "1 0.500000 0.500000 0.500000 0.500000\n");

    // Fixed classes make other names refusals; so is a missing picture.
    write_text(t.dir / "dog.names", "dog\n");
    // p4 names a picture that was never written, so the import must report it missing.
    write_text(voc / "Annotations" / "p4.xml", "<annotation><filename>p4.png</filename></annotation>");
    testing::internal::CaptureStderr();
    // A names file holding only dog turns p1's cat into an unknown category, and the refusal
    // writes no output folder.
    EXPECT_EQ(dataset_import_voc(voc.c_str(), (t.dir / "out2").c_str(), (t.dir / "dog.names").c_str(), 0.5f, 1), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find((voc / "Annotations" / "p1.xml").string() + ": object 1: unknown category cat"), std::string::npos)
        << err;
    EXPECT_NE(err.find((voc / "Annotations" / "p4.xml").string() + ": picture: the picture " +
                       (voc / "JPEGImages" / "p4.png").string() + " is missing"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(t.dir / "out2"));
}

TEST(DatasetCheck, FindsEveryKindOfProblemAndDrawsTheHistograms)
{
    temp_folder t("check");
    const fs::path d = t.dir;
    write_picture(d / "JPEGImages" / "good.png", 100, 100);
    write_picture(d / "JPEGImages" / "empty.png", 100, 100);
    write_picture(d / "JPEGImages" / "nolabel.png", 10, 10);
    write_text(d / "JPEGImages" / "broken.png", "not a picture");
    write_text(d / "labels" / "good.txt",
               "0 0.5 0.5 0.2 0.2\n1 0.5 0.5 0.9\n\n5 0.5 0.5 0.1 0.1\n1 0.95 0.5 0.2 0.4\n1 0.5 0.5 0 0.1\n");
    write_text(d / "labels" / "empty.txt", "");
    // The train list names a missing picture and one that is not a picture; the valid list names a
    // picture with an empty label file and one with none.
    write_text(d / "train.txt", (d / "JPEGImages" / "good.png").string() + "\n" + (d / "JPEGImages" / "gone.png").string() +
                                    "\n" + (d / "JPEGImages" / "broken.png").string() + "\n");
    write_text(d / "valid.txt", (d / "JPEGImages" / "empty.png").string() + "\n" +
                                    (d / "JPEGImages" / "nolabel.png").string() + "\n");
    write_text(d / "names.txt", "ring\nbox\n");
    write_text(d / "set.data", "classes=2\ntrain=" + (d / "train.txt").string() + "\nvalid=" + (d / "valid.txt").string() +
                                   "\nnames=" + (d / "names.txt").string() + "\n");
    testing::internal::CaptureStdout();
    const int status = dataset_check((d / "set.data").c_str(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    // Any problem found makes the check return 1.
    EXPECT_EQ(status, 1);
    const std::string good_labels = (d / "labels" / "good.txt").string();
    for (const std::string &expected :
         {good_labels + ":2: 4 fields instead of 5 (class x y w h)",
          good_labels + ":4: the class 5 lies outside 0..1",
          good_labels + ":6: the width and height must lie in (0, 1]",
          good_labels + ": 1 box reaches outside the picture",
          (d / "train.txt").string() + ":2: picture " + (d / "JPEGImages" / "gone.png").string() + " is missing",
          (d / "train.txt").string() + ":3: picture " + (d / "JPEGImages" / "broken.png").string() + " cannot be read",
          (d / "labels" / "nolabel.txt").string() + ": label file of " + (d / "JPEGImages" / "nolabel.png").string() +
              " is missing",
          std::string("5 pictures, 2 objects; 1 empty pictures"),
          std::string("problems: 1 missing pictures, 1 unreadable pictures, 1 missing label files, 3 bad label lines, "
                      "1 boxes reaching outside their picture"),
          std::string("    0 ring                     1\n    1 box                      1\n"),
          // 20x20 and 20x40 pixels: sides 20 and 28.3
          std::string(" <8: 0 8-16: 0 16-32: 2 32-64: 0"), std::string("small (< 32^2): 2, medium: 0")})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    int w = 0, h = 0;
    // The histograms are drawn into a 1000 x 760 picture named after the data file, in its folder.
    EXPECT_TRUE(picture_size((d / "set_check.png").string(), w, h));
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 760);
}
