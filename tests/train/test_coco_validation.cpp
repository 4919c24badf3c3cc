// The bundled shapes detector measured both ways: the IoU-0.5 output stays exactly as it was, the
// COCO figures agree whether the truth comes from the label files or from the annotations imported
// from the set's own COCO export, and the results file carries the imported ids.
#include "dataset/dataset.h"
#include "quillon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define HAVE_JSON_READER 1
#endif

namespace fs = std::filesystem;

namespace {

struct shapes_set {
    fs::path dir;
    shapes_set()
    {
        dir = fs::temp_directory_path() / ("quillon_coco_validation_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string command =
            std::string(QUILLON_BINARY_DIR "/shapes_gen ") + (dir / "shapes").string() + " 2 40 7 > /dev/null";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    ~shapes_set() { fs::remove_all(dir); }
    std::string data() const { return (dir / "shapes" / "shapes.data").string(); }
};

const char *const cfg = QUILLON_SOURCE_DIR "/examples/shapes/shapes.cfg";
const char *const weights = QUILLON_SOURCE_DIR "/examples/shapes/shapes.weights";

// The processor's fast paths are announced once per process, in whichever pass comes first.
std::string without_notices(const std::string &text)
{
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        // The device's set-up notices come with the first network only.
        if (line.rfind(" Used ", 0) != 0 && line.rfind("Create CUDA-stream", 0) != 0 &&
            line.rfind(" Create cudnn-handle", 0) != 0)
            kept += line + "\n";
    return kept;
}

}  // namespace

TEST(CocoValidation, ShapesDetectorMeasuredBothWays)
{
    shapes_set set;
    testing::internal::CaptureStdout();
    const float map = validate_detector_map(set.data().c_str(), cfg, weights, 0.25f, 0.5f, 101, 0, nullptr);
    const std::string plain = without_notices(testing::internal::GetCapturedStdout());

    double label_stats[12];
    const std::string prefix = (set.dir / "pictures").string();
    testing::internal::CaptureStdout();
    const float coco_map = validate_detector_coco(set.data().c_str(), cfg, weights, 0.25f, 0.5f, 101, nullptr,
                                                  prefix.c_str(), label_stats, nullptr);
    const std::string with_coco = without_notices(testing::internal::GetCapturedStdout());
    // Today's output first, unchanged, then the COCO figures.
    EXPECT_EQ(coco_map, map);
    ASSERT_GE(with_coco.size(), plain.size());
    EXPECT_EQ(with_coco.substr(0, plain.size()), plain);
    EXPECT_NE(with_coco.find(" Average Precision  (AP) @[ IoU=0.50:0.95 | area=   all | maxDets=100 ] = ", plain.size()),
              std::string::npos);
    EXPECT_NE(with_coco.find(" class  name  ", plain.size()), std::string::npos);
    // The AP at IoU 0.50 over 101 points differs from today's only where the matching rules differ
    // (at least 0.50 against above 0.50, duplicates matched per picture): barely, for this detector.
    EXPECT_NEAR(label_stats[1], map, 0.01);
    EXPECT_GT(label_stats[0], 0.3);
    EXPECT_LT(label_stats[0], label_stats[1]);
    int w = 0, h = 0;
    EXPECT_TRUE(picture_size(prefix + "_pr_curves.png", w, h));
    EXPECT_TRUE(picture_size(prefix + "_confusion.png", w, h));

    if (!dataset_formats_available()) GTEST_SKIP() << "built without the annotation formats";
    // Exported to COCO and imported back: the same figures from the annotations.
    const std::string train_json = (set.dir / "train.json").string(), valid_json = (set.dir / "valid.json").string();
    const fs::path imported = set.dir / "imported";
    testing::internal::CaptureStdout();
    ASSERT_EQ(dataset_export_coco(set.data().c_str(), train_json.c_str(), 1), 0);
    ASSERT_EQ(dataset_export_coco(set.data().c_str(), valid_json.c_str(), 0), 0);
    const std::string shapes_folder = (set.dir / "shapes").string();
    ASSERT_EQ(dataset_import_coco(train_json.c_str(), shapes_folder.c_str(), imported.c_str(), valid_json.c_str(),
                                  shapes_folder.c_str(), 0, 1),
              0);
    const std::string results = (set.dir / "results.json").string();
    double annotation_stats[12];
    validate_detector_coco((imported / "imported.data").c_str(), cfg, weights, 0.25f, 0.5f, 101, results.c_str(),
                           nullptr, annotation_stats, nullptr);
    const std::string second = testing::internal::GetCapturedStdout();
    EXPECT_NE(second.find("COCO figures (annotations truth, 40 pictures"), std::string::npos);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(annotation_stats[i], label_stats[i], 1e-6) << i;

#ifdef HAVE_JSON_READER
    std::ifstream in(results);
    const nlohmann::json detections = nlohmann::json::parse(in);
    ASSERT_TRUE(detections.is_array());
    ASSERT_FALSE(detections.empty());
    for (const nlohmann::json &d : detections) {
        ASSERT_EQ(d.size(), 4u);
        EXPECT_GE(d["image_id"].get<long long>(), 1);
        EXPECT_LE(d["image_id"].get<long long>(), 40);
        EXPECT_GE(d["category_id"].get<long long>(), 1);
        EXPECT_LE(d["category_id"].get<long long>(), 3);
        EXPECT_EQ(d["bbox"].size(), 4u);
        EXPECT_GT(d["score"].get<double>(), 0);
    }
#endif
}
