// mAP bookkeeping against values worked out by hand for each AP convention (ties, duplicates, a
// class without truth, the difficult list), the printed per-class and summary lines, and the
// training loop's weights files: names, resumed iteration counts, clear, and crash-safe saving.
#include "train/map_validation.h"

#include "image/image.h"
#include "core/network.h"
#include "core/parser.h"
#include "base/utils.h"
#include "core/weights.h"
#include "device_test_support.h"

#include <gtest/gtest.h>

#if __has_include(<stb_image.h>)
#include <stb_image.h>
#else
#include <stb/stb_image.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Detections with their own probability arrays, released with the fixture.
struct candidates {
    // Owns the detection structs passed to map_add_image; each one's prob pointer is aimed into
    // the matching entry of probs.
    std::vector<detection> dets;
    // One probability array per detection, indexed like dets; the arrays live as long as the
    // candidates object, so the raw pointers stay usable through the test.
    std::vector<std::vector<float>> probs;
    void add(float x, float y, float w, float h, std::vector<float> prob)
    {
        // The array is moved in first, so probs.back() below is this detection's scores and its
        // size gives the class count.
        probs.push_back(std::move(prob));
        detection d = {};
        d.bbox = box{x, y, w, h};
        d.classes = (int)probs.back().size();
        dets.push_back(d);
        // Every pointer is set again after each add, so dets[i].prob always reads probs[i]
        // whatever the two vectors did while growing.
        for (size_t i = 0; i < dets.size(); ++i) dets[i].prob = probs[i].data();
    }
};

// Builds a truth box from centre and size and fills the edges from them: x 0.25, w 0.2 gives left
// 0.15 and right 0.35.
label_box truth_box(int id, float x, float y, float w, float h)
{
    label_box b = {};
    b.id = id;
    b.x = x;
    b.y = y;
    b.w = w;
    b.h = h;
    b.left = x - w / 2;
    b.right = x + w / 2;
    b.top = y - h / 2;
    b.bottom = y + h / 2;
    return b;
}

// Two objects of class 0 and, between them, a detection on empty ground: TP 0.9, FP 0.8, TP 0.7.
map_accumulator two_hits_one_miss(float conf_thresh = 0.25f)
{
    // One class, so every detection and object below is class 0.
    map_accumulator acc = make_map_accumulator(1);
    candidates c;
    c.add(0.25f, 0.25f, 0.2f, 0.2f, {0.9f});
    // Spans 0.45–0.55 by 0.05–0.15, clear of both objects (0.15–0.35 and 0.65–0.85), so it can
    // only be a false positive.
    c.add(0.50f, 0.10f, 0.1f, 0.1f, {0.8f});
    c.add(0.75f, 0.75f, 0.2f, 0.2f, {0.7f});
    const label_box truth[] = {truth_box(0, 0.25f, 0.25f, 0.2f, 0.2f), truth_box(0, 0.75f, 0.75f, 0.2f, 0.2f)};
    // The arguments after the truth count are the difficult list (none), the image index 0, the
    // IoU threshold 0.5 and the confidence threshold.
    map_add_image(acc, c.dets.data(), 3, truth, 2, nullptr, 0, 0, 0.5f, conf_thresh);
    return acc;
}

// Three names, so a test may use fewer classes and read only the first ones.
char *names3[] = {(char *)"circle", (char *)"square", (char *)"triangle"};

// Runs the same ranked list through the area convention (0 points), 11 points and 101 points,
// checking both the per-class AP and the returned mean.
TEST(AveragePrecision, EachConventionOnAHandWorkedCurve)
{
    // Ranks: TP (P 1, R .5), FP (P .5, R .5), TP (P 2/3, R 1).
    struct row {
        int points;
        double expected;
    } rows[] = {
        {0, 0.5 + 0.5 * 2.0 / 3},                   // area: recall 0-.5 at precision 1, .5-1 at 2/3
        {11, (6 * 1.0 + 5 * 2.0 / 3) / 11},         // targets 0-.5 reach precision 1, .6-1 only 2/3
        {101, (51 * 1.0 + 50 * 2.0 / 3) / 101},     // targets 0-.50 and .51-1
    };
    // A fresh accumulator on each row, since map_finish consumes the list built by
    // two_hits_one_miss.
    for (const row &r : rows) {
        map_accumulator acc = two_hits_one_miss();
        double ap = -1;
        testing::internal::CaptureStdout();
        // The fourth argument picks the convention; ap receives one value per class.
        const float map = map_finish(acc, names3, 1, r.points, 0.5f, 0.25f, &ap);
        // The printed report is captured and thrown away; only the numbers are checked here.
        testing::internal::GetCapturedStdout();
        EXPECT_NEAR(ap, r.expected, 1e-12) << "points " << r.points;
        // With a single class the mean equals that class's AP, narrowed to float.
        EXPECT_FLOAT_EQ(map, (float)r.expected);
    }
}

TEST(AveragePrecision, ElevenPointsStopAtTheBestRecall)
{
    // A curve that reaches recall 0.55 at precision 0.8: only targets 0, .1, ..., .5 contribute.
    const pr_point curve[] = {{1.0, 0.25, 0, 0, 0}, {0.8, 0.55, 0, 0, 0}};
    // Targets 0, .1 and .2 see both points (best 1.0); .3, .4 and .5 see only recall .55 (0.8); .6
    // to 1 see none and add 0, giving 5.4 / 11.
    EXPECT_NEAR(average_precision(curve, 2, 11), (3 * 1.0 + 3 * 0.8) / 11, 1e-12);
    // Each step of the area takes the best precision at its own rank or any later one.
    EXPECT_NEAR(average_precision(curve, 2, 0), 0.3 * 1.0 + 0.25 * 1.0, 1e-12);
    // An empty curve gives 0 under both the area and the 11-point conventions.
    EXPECT_EQ(average_precision(curve, 0, 0), 0);
    EXPECT_EQ(average_precision(curve, 0, 11), 0);
    // A single recall point has the one target 0: the best precision anywhere.
    EXPECT_NEAR(average_precision(curve, 2, 1), 1.0, 1e-12);
}

// Checks which detection takes the object, how duplicates and other classes are counted at the
// threshold, and how a class with no truth enters the mean.
TEST(MapAccumulator, DuplicatesOtherClassesAndClassesWithoutTruth)
{
    // Class 0 has one object; two detections cover it and one class-1 detection covers it too.
    map_accumulator acc = make_map_accumulator(2);
    candidates c;
    // Exact copy of the object: IoU 1.
    c.add(0.5f, 0.5f, 0.4f, 0.4f, {0.9f, 0.f});
    // Shifted by 0.02 on a 0.4 box: intersection 0.38 × 0.4 = 0.152 over union 0.168, IoU about
    // 0.90, above 0.5, yet the object is already taken.
    c.add(0.52f, 0.5f, 0.4f, 0.4f, {0.8f, 0.f});
    // Covers the object perfectly but only scores class 1.
    c.add(0.5f, 0.5f, 0.4f, 0.4f, {0.f, 0.6f});
    const label_box truth[] = {truth_box(0, 0.5f, 0.5f, 0.4f, 0.4f)};
    map_add_image(acc, c.dets.data(), 3, truth, 1, nullptr, 0, 0, 0.5f, 0.25f);

    // One ranked entry per detection, each under the class it scores.
    ASSERT_EQ(acc.detections.size(), 3u);
    EXPECT_EQ(acc.detections[0].matched, 1);
    EXPECT_EQ(acc.detections[0].truth_id, 0);
    EXPECT_EQ(acc.detections[1].matched, 1);  // matched in the list, a duplicate at the threshold
    EXPECT_EQ(acc.detections[2].matched, 0);  // another class never matches
    EXPECT_EQ(acc.tp_for_thresh, 1);
    // The duplicate and the class-1 detection: 2.
    EXPECT_EQ(acc.fp_for_thresh, 2);
    EXPECT_EQ(acc.tp_per_class[0], 1);
    EXPECT_EQ(acc.fp_per_class[0], 1);
    EXPECT_EQ(acc.fp_per_class[1], 1);
    // avg_iou holds only the true positive's overlap (1); the printed figure below divides by all
    // three detections, giving 33.33 %.
    EXPECT_NEAR(acc.avg_iou, 1.f, 1e-5);

    double ap[2] = {-1, -1};
    testing::internal::CaptureStdout();
    // Two classes, so ap gets two values and the mean is (1 + 0) / 2 = 0.5.
    const float map = map_finish(acc, names3, 3, 0, 0.5f, 0.25f, ap);
    const std::string out = testing::internal::GetCapturedStdout();
    // Class 0: TP then FP (the object is taken) gives recall 1 at precision 1.
    EXPECT_DOUBLE_EQ(ap[0], 1.0);
    // Class 1 has a false positive and no object, so its AP is 0 and it still counts in the mean.
    EXPECT_DOUBLE_EQ(ap[1], 0.0);
    EXPECT_FLOAT_EQ(map, 0.5f);
    EXPECT_NE(out.find("\n detections_count = 3, unique_truth_count = 1  \n"), std::string::npos) << out;
    EXPECT_NE(out.find("class_id = 0, name = circle, ap = 100.00%   \t (TP = 1, FP = 1) \n"), std::string::npos);
    EXPECT_NE(out.find("class_id = 1, name = square, ap = 0.00%   \t (TP = 0, FP = 1) \n"), std::string::npos);
    // Precision 1 / 3 = 0.33, recall 1 / 1, F1 = 2 × 0.33 × 1 / 1.33 = 0.50.
    EXPECT_NE(out.find("\n for conf_thresh = 0.25, precision = 0.33, recall = 1.00, F1-score = 0.50 \n"),
              std::string::npos);
    EXPECT_NE(out.find(" for conf_thresh = 0.25, TP = 1, FP = 2, FN = 0, average IoU = 33.33 % \n"),
              std::string::npos);
    EXPECT_NE(out.find("\n IoU threshold = 50 %, used Area-Under-Curve for each unique Recall \n"),
              std::string::npos);
    EXPECT_NE(out.find(" mean average precision (mAP@0.50) = 0.500000, or 50.00 % \n"), std::string::npos);
}

// Equal scores keep the order in which detections were added, which matters only when the tied
// entries differ in being hits.
TEST(MapAccumulator, TiesKeepListOrderAndTiedHitsAreOrderFree)
{
    // Two objects, two tied hits, then a miss: AP 1 whatever the order of the tie.
    map_accumulator acc = make_map_accumulator(1);
    candidates c;
    // The miss scores below both hits, so it ranks third: recall reaches 1 at precision 1 before
    // it.
    c.add(0.1f, 0.1f, 0.1f, 0.1f, {0.5f});
    c.add(0.25f, 0.25f, 0.2f, 0.2f, {0.7f});
    c.add(0.75f, 0.75f, 0.2f, 0.2f, {0.7f});
    const label_box truth[] = {truth_box(0, 0.25f, 0.25f, 0.2f, 0.2f), truth_box(0, 0.75f, 0.75f, 0.2f, 0.2f)};
    map_add_image(acc, c.dets.data(), 3, truth, 2, nullptr, 0, 0, 0.5f, 0.25f);
    double ap = -1;
    testing::internal::CaptureStdout();
    map_finish(acc, names3, 1, 0, 0.5f, 0.25f, &ap);
    testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(ap, 1.0);

    // A hit tied with a miss: the one added first ranks first (here the miss, so AP is 0.5).
    map_accumulator tied = make_map_accumulator(1);
    candidates t;
    // A miss at (0.8, 0.1), added before the hit with the same score 0.6.
    t.add(0.8f, 0.1f, 0.1f, 0.1f, {0.6f});
    t.add(0.25f, 0.25f, 0.2f, 0.2f, {0.6f});
    // Only the first object (0.25, 0.25) is given, so the single hit gives recall 1.
    map_add_image(tied, t.dets.data(), 2, truth, 1, nullptr, 0, 0, 0.5f, 0.25f);
    testing::internal::CaptureStdout();
    map_finish(tied, names3, 1, 0, 0.5f, 0.25f, &ap);
    testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(ap, 0.5);
}

// A detection over a difficult object is kept out of the ranked list, so it neither raises recall
// nor lowers precision there.
TEST(MapAccumulator, DifficultObjectsAreNeitherHitsNorMisses)
{
    // One ordinary object and one difficult object; a detection of each.
    map_accumulator acc = make_map_accumulator(1);
    candidates c;
    c.add(0.25f, 0.25f, 0.2f, 0.2f, {0.9f});
    // The difficult object's detection scores higher than the ordinary hit, so with it ranked the
    // miss would come first.
    c.add(0.75f, 0.75f, 0.2f, 0.2f, {0.95f});
    const label_box truth[] = {truth_box(0, 0.25f, 0.25f, 0.2f, 0.2f)};
    const label_box difficult[] = {truth_box(0, 0.75f, 0.75f, 0.2f, 0.2f)};
    // The difficult list follows the truth list, with its own count.
    map_add_image(acc, c.dets.data(), 2, truth, 1, difficult, 1, 0, 0.5f, 0.25f);
    // The difficult detection leaves the ranked list (it still counts as FP at the threshold).
    ASSERT_EQ(acc.detections.size(), 1u);
    // This one false positive is the difficult detection, still counted by the threshold
    // statistics.
    EXPECT_EQ(acc.fp_for_thresh, 1);
    double ap = -1;
    testing::internal::CaptureStdout();
    map_finish(acc, names3, 1, 0, 0.5f, 0.25f, &ap);
    testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(ap, 1.0);

    // Without the difficult list the same detection ranks first as a miss.
    map_accumulator plain = make_map_accumulator(1);
    // Same detections, no difficult list: rank 1 is a miss (P 0), rank 2 the hit (P .5, R 1), so
    // the area is 0.5.
    map_add_image(plain, c.dets.data(), 2, truth, 1, nullptr, 0, 0, 0.5f, 0.25f);
    testing::internal::CaptureStdout();
    map_finish(plain, names3, 1, 0, 0.5f, 0.25f, &ap);
    testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(ap, 0.5);
}

// Truth ids run on across images, and a detection overlapping two objects is matched to the one
// with the larger IoU.
TEST(MapAccumulator, TruthIdsSpanImagesAndTheBestOverlapWins)
{
    map_accumulator acc = make_map_accumulator(1);
    const label_box first[] = {truth_box(0, 0.3f, 0.3f, 0.2f, 0.2f), truth_box(0, 0.7f, 0.7f, 0.2f, 0.2f)};
    // An image with no detections still adds its two objects, ids 0 and 1.
    map_add_image(acc, nullptr, 0, first, 2, nullptr, 0, 0, 0.5f, 0.25f);
    // Second image: two overlapping objects; the detection overlaps the second one more.
    const label_box second[] = {truth_box(0, 0.50f, 0.5f, 0.3f, 0.3f), truth_box(0, 0.54f, 0.5f, 0.3f, 0.3f)};
    candidates c;
    // IoU with the object at 0.50 is 0.075 / 0.105 ≈ 0.71; with the one at 0.54 it is 0.087 /
    // 0.093 ≈ 0.94, so the second wins.
    c.add(0.55f, 0.5f, 0.3f, 0.3f, {0.9f});
    // Image index 1 is stored with the detection as image_pos.
    map_add_image(acc, c.dets.data(), 1, second, 2, nullptr, 0, 1, 0.5f, 0.25f);
    ASSERT_EQ(acc.detections.size(), 1u);
    // Two ids from the first image, then index 1 in the second: 3.
    EXPECT_EQ(acc.detections[0].truth_id, 2 + 1);
    EXPECT_EQ(acc.detections[0].image_pos, 1);
    EXPECT_EQ(acc.unique_truth_count, 4);
    EXPECT_EQ(acc.truth_per_class[0], 4);
}

// One object of class 1 and no detections at all.
TEST(MapAccumulator, NoDetectionsGiveZeroAndNotANumberStatistics)
{
    map_accumulator acc = make_map_accumulator(2);
    const label_box truth[] = {truth_box(1, 0.5f, 0.5f, 0.2f, 0.2f)};
    map_add_image(acc, nullptr, 0, truth, 1, nullptr, 0, 0, 0.5f, 0.25f);
    double ap[2] = {-1, -1};
    testing::internal::CaptureStdout();
    // 11 points here, so the closing line names the recall-point count instead of the area.
    const float map = map_finish(acc, names3, 3, 11, 0.5f, 0.25f, ap);
    const std::string out = testing::internal::GetCapturedStdout();
    // Both classes score 0: class 0 has nothing, class 1 has an object that was never found.
    EXPECT_EQ(map, 0.f);
    EXPECT_EQ(ap[0], 0);
    EXPECT_EQ(ap[1], 0);
    // TP + FP is 0, so at least one printed ratio has nothing to divide by and prints as nan,
    // while average IoU is still printed as 0.00.
    EXPECT_NE(out.find("nan"), std::string::npos);
    EXPECT_NE(out.find("average IoU = 0.00 % \n"), std::string::npos);
    EXPECT_NE(out.find("used 11 Recall-points \n"), std::string::npos);
}

TEST(MapAccumulator, OutOfRangeLabelClassesAreDropped)
{
    // With 3 classes only ids 0 and 2 are in range; 7 and -1 are not.
    label_box boxes[] = {truth_box(0, .5f, .5f, .1f, .1f), truth_box(7, .5f, .5f, .1f, .1f),
                         truth_box(-1, .5f, .5f, .1f, .1f), truth_box(2, .2f, .2f, .1f, .1f)};
    // The kept boxes move to the front in their order and the count of kept boxes is returned.
    ASSERT_EQ(drop_out_of_range_labels(boxes, 4, 3), 2);
    EXPECT_EQ(boxes[0].id, 0);
    EXPECT_EQ(boxes[1].id, 2);
}

// ---------------------------------------------------------------- weights files

std::vector<char> file_bytes(const fs::path &p)
{
    // Reads the whole file; a file that cannot be opened gives an empty vector.
    std::ifstream f(p, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path &p, const std::string &text)
{
    std::ofstream f(p);
    f << text;
}

// A tiny training set and detector cfg in a fresh directory.
struct training_fixture {
    // Removed with everything in it by the destructor.
    fs::path dir;
    explicit training_fixture(const char *name, int max_batches, const char *random = "0")
    {
        // The process id in the name keeps runs started at the same time apart; remove_all clears
        // what an aborted run left.
        dir = fs::temp_directory_path() / (std::string("quillon_detector_") + name + "_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "backup");
        std::string list;
        for (int i = 0; i < 4; ++i) {
            // Four 32 × 32 pictures with a fixed pattern that differs per index, so runs repeat
            // exactly.
            image im = make_image(32, 32, 3);
            for (int k = 0; k < 32 * 32 * 3; ++k) im.data[k] = (float)((k * 7 + i * 13) % 97) / 97;
            const std::string stem = (dir / ("img" + std::to_string(i))).string();
            // Saved from the stem; the list below names each as stem plus ".jpg".
            save_image_options(im, stem.c_str());
            free_image(im);
            // Two objects per picture, classes 0 and 1, as class, centre x, centre y, width and
            // height in picture fractions.
            write_text(stem + ".txt", "0 0.5 0.5 0.4 0.4\n1 0.25 0.25 0.2 0.3\n");
            list += stem + ".jpg\n";
        }
        write_text(dir / "train.txt", list);
        write_text(dir / "names.txt", "a\nb\n");
        // The valid list is the train list, so mAP passes measure on the training pictures.
        write_text(dir / "tiny.data", "train=" + (dir / "train.txt").string() + "\nvalid=" +
                                          (dir / "train.txt").string() + "\nnames=" + (dir / "names.txt").string() +
                                          "\nbackup=" + (dir / "backup").string() + "\n");
        // The first convolution halves 32 to 16; filters=14 equals 2 × (5 + 2) for the two masked
        // anchors and two classes; random comes from the constructor argument.
        write_text(dir / "tiny.cfg", "[net]\nbatch=2\nsubdivisions=1\nwidth=32\nheight=32\nchannels=3\n"
                                     "learning_rate=0.001\nmomentum=0.9\ndecay=0.0005\nmax_batches=" +
                                         std::to_string(max_batches) +
                                         "\npolicy=constant\n\n"
                                         "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\nstride=2\npad=1\n"
                                         "activation=leaky\n\n"
                                         "[convolutional]\nfilters=14\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
                                         "[vumo]\nmask=0,1\nanchors=8,8,16,16\nclasses=2\nnum=2\njitter=0\n"
                                         "random=" + std::string(random) + "\n");
    }
    ~training_fixture() { fs::remove_all(dir); }
    std::string data() const { return (dir / "tiny.data").string(); }
    std::string cfg() const { return (dir / "tiny.cfg").string(); }
    // Backup file name for a suffix: "_last" gives backup/tiny_last.weights.
    fs::path backup(const std::string &suffix) const { return dir / "backup" / ("tiny" + suffix + ".weights"); }

    // Weights of this cfg's network at the given iteration.
    std::string weights_at(int iteration) const
    {
        // A fresh network from this cfg, only to write a starting file with the chosen iteration
        // in it.
        network net = parse_network_cfg_custom(cfg().c_str(), 0, 0);
        *net.cur_iteration = iteration;
        // Kept outside the backup directory, so it never shows up among the files a run leaves
        // there.
        const std::string path = (dir / ("start_" + std::to_string(iteration) + ".weights")).string();
        save_weights(net, path.c_str());
        free_network(net);
        return path;
    }
};

// Returns the 8-byte count stored at byte 12 of a weights file, or 0 when the file is shorter than
// 20 bytes; with batch=2 the tests expect twice the iteration.
uint64_t seen_in(const fs::path &p)
{
    const std::vector<char> bytes = file_bytes(p);
    uint64_t seen = 0;
    if (bytes.size() >= 20) memcpy(&seen, bytes.data() + 12, sizeof seen);
    return seen;
}

// Standard input of the child becomes a pipe holding text (and then closed), as in a service or CI job.
void stdin_from(const std::string &text)
{
    int fds[2];
    // Exit code 90 marks a failed setup, not a failure of the code under test.
    if (pipe(fds) != 0 || write(fds[1], text.data(), text.size()) != (ssize_t)text.size()) exit(90);
    // Closing the write end lets a reader get end-of-file after the text instead of waiting.
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
}

// A backup directory that cannot be written must stop the run with code 1 before any iteration.
TEST(TrainDetectorDeath, MissingBackupDirectoryEndsTheRunBeforeTraining)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests leave loader threads running
    training_fixture f("no_backup", 2);
    fs::remove_all(f.dir / "backup");
    int gpu = 0;
    // It used to train, fail at the first save and then hang in the exit for ever.
    EXPECT_EXIT(
        {
            alarm(60);
            train_detector(f.data().c_str(), f.cfg().c_str(), nullptr, &gpu, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 0);
        },
        testing::ExitedWithCode(1), "The backup directory .*/backup \\(backup= in .*tiny.data\\) is not a writable directory");
}

// With no valid list, a run that measures mAP must exit (code 255) and not block reading standard
// input.
TEST(TrainDetectorDeath, MissingValidListDoesNotWaitForAKeyOnAPipe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests leave loader threads running
    training_fixture f("no_valid", 2);
    write_text(f.dir / "tiny.data", "train=" + (f.dir / "train.txt").string() + "\nvalid=" +
                                        (f.dir / "none.txt").string() + "\nnames=" + (f.dir / "names.txt").string() +
                                        "\nbackup=" + (f.dir / "backup").string() + "\n");
    int gpu = 0;
    EXPECT_EXIT(
        {
            alarm(60);
            int open_end[2];
            if (pipe(open_end) != 0 || dup2(open_end[0], STDIN_FILENO) < 0) exit(90);  // never written, never closed
            train_detector(f.data().c_str(), f.cfg().c_str(), nullptr, &gpu, 1, 0, 1, 1, 0.25f, 0.5f, 0, 0, 0);
        },
        testing::ExitedWithCode(255), "");
}

// Reads one picture path from standard input whose length is over 400 characters and checks the
// prediction line names all of it.
TEST(TestDetectorDeath, ImagePathsOnStandardInputHaveNoLengthLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests leave loader threads running
    training_fixture f("long_path", 1);
    const std::string weights = f.weights_at(0);
    fs::path deep = f.dir;
    // Six folders of 60 letters each add 360 characters before the file name.
    for (int i = 0; i < 6; ++i) deep /= std::string(60, (char)('a' + i));
    fs::create_directories(deep);
    const fs::path picture = deep / "picture.jpg";
    fs::copy_file(f.dir / "img0.jpg", picture);
    ASSERT_GT(picture.string().size(), 400u);
    const fs::path out = f.dir / "out.txt";
    EXPECT_EXIT(
        {
            alarm(60);
            stdin_from(picture.string() + "\n");
            if (!freopen(out.c_str(), "w", stdout)) exit(91);
            if (chdir(f.dir.c_str()) != 0) exit(92);
            test_detector(f.data().c_str(), f.cfg().c_str(), weights.c_str(), nullptr, 0.25f, 0.5f, 1, 0, 0, nullptr,
                          0, 0, nullptr, nullptr);
            fflush(stdout);
            std::ifstream in(out);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            exit(text.find(picture.string() + ": Predicted in") != std::string::npos ? 0 : 93);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TrainDetector, ResumedRunContinuesTheCountAndNamesItsFiles)
{
    // max_batches 1001 with weights saved at 998, so three iterations run.
    training_fixture f("resume", 1001);
    const std::string start = f.weights_at(998);
    int gpu = 0;
    testing::internal::CaptureStdout();
    // No resume or clear flag: the count carries on from the number stored in the starting
    // weights.
    train_detector(f.data().c_str(), f.cfg().c_str(), start.c_str(), &gpu, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Iterations 999, 1000 and 1001 ran: 1000 is both a numbered and a "last" save.
    EXPECT_NE(out.find("\n 999: "), std::string::npos);
    EXPECT_NE(out.find("\n 1001: "), std::string::npos);
    EXPECT_EQ(out.find("\n 998: "), std::string::npos);
    EXPECT_EQ(out.find("Resizing"), std::string::npos);  // random=0: one size throughout
    EXPECT_TRUE(fs::exists(f.backup("_1000")));
    EXPECT_TRUE(fs::exists(f.backup("_last")));
    EXPECT_TRUE(fs::exists(f.backup("_final")));
    EXPECT_FALSE(fs::exists(f.backup("_best")));
    EXPECT_FALSE(fs::exists(f.backup("_ema")));
    // 1000 iterations of batch 2: 2000 images seen.
    EXPECT_EQ(seen_in(f.backup("_1000")), 1000u * 2);
    EXPECT_EQ(seen_in(f.backup("_final")), 1001u * 2);
    // Nothing but the weights files, the chart named at the start, the cfg kept for resuming and the
    // metrics log is left in the backup directory.
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(f.dir / "backup"))
        if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    // Sorted, so the order the run wrote them in does not matter.
    EXPECT_EQ(files, (std::vector<std::string>{"chart.png", "tiny_1000.weights", "tiny_final.weights",
                                               "tiny_last.weights", "tiny_metrics.csv", "tiny_run.cfg"}));
    EXPECT_TRUE(fs::exists(f.dir / "backup" / "chart.png"));
    EXPECT_NE(out.find(" Training chart: " + (f.dir / "backup" / "chart.png").string()), std::string::npos);
}

TEST(TrainDetector, WritesAChartThatDecodesAndFollowsTheRun)
{
    training_fixture f("chart", 4);
    const fs::path chart = f.dir / "backup" / "chart.png";
    int gpu = 0;
    // Trains from weights saved at the given iteration, then decodes the chart as RGB and returns
    // its pixels for comparison.
    auto train_from = [&](int iteration, int measure_map) {
        const std::string start = f.weights_at(iteration);
        testing::internal::CaptureStdout();
        train_detector(f.data().c_str(), f.cfg().c_str(), start.c_str(), &gpu, 1, 0, 1, measure_map, 0.25f, 0.5f, 0,
                       0, 0);
        testing::internal::GetCapturedStdout();
        int w = 0, h = 0, c = 0;
        // The last argument asks for 3 channels whatever the file holds.
        unsigned char *pixels = stbi_load(chart.string().c_str(), &w, &h, &c, 3);
        EXPECT_TRUE(pixels != nullptr);
        EXPECT_GT(w, 0);
        EXPECT_GT(h, 0);
        // A failed decode gives an empty copy instead of reading through a null pointer.
        std::vector<unsigned char> copy(pixels, pixels + (pixels ? (size_t)w * h * 3 : 0));
        stbi_image_free(pixels);
        // No temporary file next to the chart may be left after the run.
        EXPECT_FALSE(fs::exists(chart.string() + ".tmp"));
        return copy;
    };
    // Iterations 1 to 4 with no mAP pass.
    const std::vector<unsigned char> first = train_from(0, 0);
    const std::vector<unsigned char> second = train_from(2, 1);  // two more iterations and a mAP pass
    // Same dimensions, so any change between the two runs shows in the pixels.
    ASSERT_EQ(first.size(), second.size());
    EXPECT_NE(first, second);
}

// Starting weights at 998 but the count restarts at 1, so max_batches 2 means two iterations.
TEST(TrainDetector, ClearRestartsTheCountAndMapPassWritesBest)
{
    training_fixture f("clear", 2);
    const std::string start = f.weights_at(998);
    int gpu = 0;
    testing::internal::CaptureStdout();
    // Against the plain call, the second integer after &gpu is 1 and the mAP flag is 1.
    train_detector(f.data().c_str(), f.cfg().c_str(), start.c_str(), &gpu, 1, 1, 1, 1, 0.25f, 0.5f, 0, 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n 1: "), std::string::npos);
    EXPECT_NE(out.find("\n 2: "), std::string::npos);
    // The last iteration always measures mAP, and the first pass always writes "best".
    EXPECT_NE(out.find("New best mAP!\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(f.backup("_best")));
    EXPECT_TRUE(fs::exists(f.backup("_final")));
    EXPECT_FALSE(fs::exists(f.backup("_last")));
    // Two iterations after the restart: 4 images seen.
    EXPECT_EQ(seen_in(f.backup("_final")), 2u * 2);
}

// Starting weights already past max_batches: no iteration runs and the final file keeps the stored
// count.
TEST(TrainDetector, FinishedWeightsOnlyWriteTheFinalFile)
{
    training_fixture f("finished", 5);
    const std::string start = f.weights_at(7);
    int gpu = 0;
    testing::internal::CaptureStdout();
    train_detector(f.data().c_str(), f.cfg().c_str(), start.c_str(), &gpu, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(f.backup("_final")));
    // Count 7 from the starting file: 14.
    EXPECT_EQ(seen_in(f.backup("_final")), 7u * 2);
}

TEST(TrainDetector, MultiScaleStartsAtTheLargestSize)
{
    struct row {
        const char *random;
        const char *coef_line;
        // random=1 prints coef 1.40: round(1.40 + 1) × 32 = 64; 2.6 gives round(3.6) × 32 = 128.
        const char *size_line;  // step 32: round(coef * 32 / 32 + 1) * 32
    } rows[] = {{"1", "Resizing, random_coef = 1.40 \n", "\n 64 x 64 \n"},
                {"2.6", "Resizing, random_coef = 2.60 \n", "\n 128 x 128 \n"}};
    for (const row &r : rows) {
        // Fixtures are built and removed one row at a time, so the shared name "multiscale" never
        // clashes.
        training_fixture f("multiscale", 2, r.random);
        int gpu = 0;
        testing::internal::CaptureStdout();
        train_detector(f.data().c_str(), f.cfg().c_str(), nullptr, &gpu, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(r.coef_line), std::string::npos) << out;
        EXPECT_NE(out.find(r.size_line), std::string::npos) << out;
        EXPECT_TRUE(fs::exists(f.backup("_final")));
    }
}

// A save that is killed part way must not damage the file already at the target path.
TEST(SaveWeights, AnInterruptedSaveLeavesThePreviousFileWhole)
{
    training_fixture f("interrupted", 10);
    network net = parse_network_cfg_custom(f.cfg().c_str(), 0, 0);
    const std::string path = f.backup("_last").string();
    *net.cur_iteration = 100;
    save_weights(net, path.c_str());
    const std::vector<char> before = file_bytes(path);
    // Over 200 bytes, so the cut at 100 below falls inside the weights.
    ASSERT_GT(before.size(), 200u);

    // The second save is cut off after 100 bytes, as by a crash or a full disk.
    *net.cur_iteration = 200;
    // Layer 0's weights change and are pushed before saving, so the second file would differ from
    // the first.
    for (int i = 0; i < net.layers[0].nweights; ++i) net.layers[0].weights[i] += 1;
    push_network_parameters(net);
    auto save_cut_off = [&] {
        // Restores the default action for SIGXFSZ so going past the limit kills the child.
        signal(SIGXFSZ, SIG_DFL);
        rlimit limit = {};
        limit.rlim_cur = limit.rlim_max = 100;
        // The child may not write more than 100 bytes to any file.
        setrlimit(RLIMIT_FSIZE, &limit);
        save_weights(net, path.c_str());
        exit(0);
    };
    // The child must die by SIGXFSZ rather than reach exit(0).
    EXPECT_EXIT(save_cut_off(), testing::KilledBySignal(SIGXFSZ), "");
    // The earlier file is untouched, byte for byte.
    EXPECT_EQ(file_bytes(path), before);

    // An uninterrupted save replaces the file and leaves nothing else behind but the debris of the
    // interrupted one, which never carries the final name.
    save_weights(net, path.c_str());
    // The full save replaced the file: iteration 200, batch 2.
    EXPECT_EQ(seen_in(path), 200u * 2);
    free_network(net);
}

TEST(SaveWeights, AnUnwritableDirectoryEndsTheProcess)
{
    training_fixture f("unwritable", 10);
    network net = parse_network_cfg_custom(f.cfg().c_str(), 1, 1);
    // A path whose directory is missing ends the process with code 1 and the path in the message.
    EXPECT_EXIT(save_weights(net, "/nonexistent-directory/x.weights"), testing::ExitedWithCode(1),
                "Couldn't open file: /nonexistent-directory/x.weights");
    free_network(net);
}

}  // namespace

namespace {

// Splits a CSV file on commas with no quoting; the header line is returned apart and is not a row,
// and empty fields are kept ("1,,2" gives "1", "", "2").
std::vector<std::vector<std::string>> metrics_rows(const fs::path &p, std::string *header = nullptr)
{
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    if (header) *header = line;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
            fields.push_back(line.substr(start, comma - start));
        // The field after the last comma, empty when the line ends in a comma.
        fields.push_back(line.substr(start));
        rows.push_back(fields);
    }
    return rows;
}

}  // namespace

// A run of 150 iterations saves "last" at 100; a resumed run starts from that file, goes on at 101
// and rewrites the log rows from there.
TEST(TrainDetector, ResumeContinuesFromTheLastWeightsAndRewritesTheLogFromThere)
{
    training_fixture f("resume_last", 150);
    int gpu = 0;
    testing::internal::CaptureStdout();
    // Fourteen integers here; the second-to-last is the resume flag, 0 on this first run.
    train_detector_custom(f.data().c_str(), f.cfg().c_str(), nullptr, &gpu, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 0, 0);
    testing::internal::GetCapturedStdout();
    const fs::path log = f.dir / "backup" / "tiny_metrics.csv";
    std::string header;
    // One row per iteration, header excluded.
    ASSERT_EQ(metrics_rows(log, &header).size(), 150u);
    EXPECT_EQ(header, "iteration,loss,avg_loss,learning_rate,images_per_second,elapsed_seconds,map,coco_ap,coco_ap50,"
                      "coco_ap75,coco_ap_small,coco_ap_medium,coco_ap_large,coco_ar1,coco_ar10,coco_ar100,"
                      "coco_ar_small,coco_ar_medium,coco_ar_large");
    // The "last" file holds iteration 100 (200 images), not 150.
    EXPECT_EQ(seen_in(f.backup("_last")), 100u * 2);

    // A comment and spacing do not change the cfg; the run goes on from iteration 100.
    {
        // The temporary stream appends and closes at the end of the statement.
        std::ofstream(f.cfg(), std::ios::app) << "\n# tuned later\n";
    }
    testing::internal::CaptureStdout();
    // Resume flag 1 and no weights argument: the run reads backup/tiny_last.weights itself.
    train_detector_custom(f.data().c_str(), f.cfg().c_str(), nullptr, &gpu, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 1, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" Resuming from " + f.backup("_last").string()), std::string::npos);
    EXPECT_NE(out.find("\n 101: "), std::string::npos);
    EXPECT_EQ(out.find("\n 100: "), std::string::npos);
    EXPECT_EQ(seen_in(f.backup("_final")), 150u * 2);
    // Every iteration once, in order: the rows after the resumed weights were written again.
    const auto rows = metrics_rows(log);
    ASSERT_EQ(rows.size(), 150u);
    for (size_t i = 0; i < rows.size(); ++i) {
        // 19 fields, matching the header.
        ASSERT_EQ(rows[i].size(), 19u);
        EXPECT_EQ(rows[i][0], std::to_string(i + 1));
        EXPECT_EQ(rows[i][3], "0.001");  // the constant rate
        EXPECT_EQ(rows[i][6], "");       // no mAP passes in this run
    }
    // Elapsed time goes on from the first run's figure instead of starting again.
    EXPECT_GE(std::stod(rows[149][5]), std::stod(rows[99][5]));  // elapsed time carries on
}

// Resuming needs the "last" file, and a cfg that matches the copy saved by the earlier run.
TEST(TrainDetectorDeath, ResumeRefusesAChangedCfgOrMissingWeights)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests leave loader threads running
    training_fixture f("resume_refused", 100);
    int gpu = 0;
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            train_detector_custom(f.data().c_str(), f.cfg().c_str(), nullptr, &gpu, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 1, 0);
        },
        testing::ExitedWithCode(1), "Nothing to resume: .*tiny_last.weights is missing");
    testing::internal::CaptureStdout();
    // A full plain run leaves tiny_last.weights and tiny_run.cfg for the second check.
    train_detector_custom(f.data().c_str(), f.cfg().c_str(), nullptr, &gpu, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 0, 0);
    testing::internal::GetCapturedStdout();
    std::string cfg;
    {
        std::ifstream in(f.cfg());
        cfg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // "learning_rate=0.001" is 19 characters, so exactly that setting is replaced.
    cfg.replace(cfg.find("learning_rate=0.001"), 19, "learning_rate=0.002");
    write_text(f.cfg(), cfg);
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            train_detector_custom(f.data().c_str(), f.cfg().c_str(), nullptr, &gpu, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 1, 0);
        },
        testing::ExitedWithCode(1), "Cannot resume: .*tiny.cfg differs from .*tiny_run.cfg");
}

TEST(TrainDetector, PatienceStopsAfterPassesWithoutABetterMapAndKeepsTheBestWeights)
{
    // The valid pictures hold no objects: every pass measures mAP 0, so the second pass (iteration
    // 200) cannot beat the first (100).
    training_fixture f("patience", 1000);
    // Two copies of a training picture, each with an empty label file, form the valid list.
    for (int i = 0; i < 2; ++i) {
        const std::string stem = (f.dir / ("empty" + std::to_string(i))).string();
        fs::copy_file(f.dir / "img0.jpg", stem + ".jpg");
        write_text(stem + ".txt", "");
        // Appends, so the second picture goes after the first.
        std::ofstream(f.dir / "valid.txt", std::ios::app) << stem << ".jpg\n";
    }
    std::string data;
    {
        std::ifstream in(f.data());
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Searching with the leading newline matches the valid line; the train line holds the same
    // path but starts the file.
    const std::string valid_line = "\nvalid=" + (f.dir / "train.txt").string() + "\n";
    ASSERT_NE(data.find(valid_line), std::string::npos);
    data.replace(data.find(valid_line), valid_line.size(), "\nvalid=" + (f.dir / "valid.txt").string() + "\n");
    write_text(f.data(), data);
    int gpu = 0;
    testing::internal::CaptureStdout();
    // The mAP flag and the last argument are both 1 here.
    train_detector_custom(f.data().c_str(), f.cfg().c_str(), nullptr, &gpu, 1, 0, 1, 1, 0.25f, 0.5f, 0, 0, 0, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n 200: "), std::string::npos);
    EXPECT_EQ(out.find("\n 201: "), std::string::npos);
    EXPECT_NE(out.find("Stopped early: 1 mAP passes without a better mAP than"), std::string::npos) << out;
    EXPECT_NE(out.find("(iteration 100); " + f.backup("_final").string() + " holds those weights"), std::string::npos);
    // The final file holds the best weights, from iteration 100, not the last ones.
    EXPECT_EQ(file_bytes(f.backup("_final")), file_bytes(f.backup("_best")));
    // The "last" file still holds iteration 200.
    EXPECT_EQ(seen_in(f.backup("_last")), 200u * 2);
    // The passes are logged with their COCO figures; the pictures are drawn beside the weights.
    const auto rows = metrics_rows(f.dir / "backup" / "tiny_metrics.csv");
    ASSERT_EQ(rows.size(), 200u);
    // Rows 99 and 199 are iterations 100 and 200, the mAP passes; field 18 is the last COCO
    // column.
    for (int i : {99, 199}) {
        EXPECT_NE(rows[i][6], "") << i;
        EXPECT_NE(rows[i][18], "") << i;
    }
    // Row 100 is iteration 101, with no pass.
    EXPECT_EQ(rows[100][6], "");
    EXPECT_TRUE(fs::exists(f.dir / "backup" / "tiny_pr_curves.png"));
    EXPECT_TRUE(fs::exists(f.dir / "backup" / "tiny_confusion.png"));
}
