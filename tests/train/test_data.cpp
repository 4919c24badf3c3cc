// Training data: label parsing and validation, truth rows, the detection crop arithmetic, batch
// augmentation and the threaded loader with its worker pool.
#include "train/data.h"

#include "image/image.h"
#include "train/matrix.h"
#include "base/utils.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
}

// Binary PNM: lossless, so decoded pixels are known exactly.
void write_ppm(const std::string &path, int w, int h, const std::vector<unsigned char> &rgb)
{
    FILE *f = fopen(path.c_str(), "wb");
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    fwrite(rgb.data(), 1, rgb.size(), f);
    fclose(f);
}

int count_threads()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// A joined thread can stay listed for a moment: the kernel wakes the joiner when it clears the
// thread's id, before it takes the thread off the list. Wait up to two seconds for the expected count.
int settled_thread_count(int expected)
{
    int n = count_threads();
    for (int i = 0; i < 2000 && n != expected; ++i) {
        usleep(1000);
        n = count_threads();
    }
    return n;
}

// Each test runs in its own scratch directory, since the loader appends to side files there.
class DataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quillon_data_XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir;
    char old_cwd[4096];
};

} // namespace

TEST_F(DataTest, ReadBoxesTable)
{
    struct Case {
        const char *text;
        std::vector<std::vector<double>> boxes;  // id x y w h
    };
    const Case cases[] = {
        {"", {}},
        {"0 0.5 0.5 0.2 0.4\n", {{0, .5f, .5f, .2f, .4f}}},
        {"1 0.1 0.2 0.3 0.4\r\n2 0.9 0.8 0.1 0.05\n", {{1, .1f, .2f, .3f, .4f}, {2, .9f, .8f, .1f, .05f}}},
        // A line that does not parse is skipped and the next one still read.
        {"3 0.5 0.5 0.2\n1 0.1 0.2 0.3 0.4\n", {{1, .1f, .2f, .3f, .4f}}},
        {"0 0.5 0.5 0.2 0.2\nx 0.5 0.5 0.2 0.2\n1 0.5 0.5 0.1 0.1\n", {{0, .5f, .5f, .2f, .2f}, {1, .5f, .5f, .1f, .1f}}},
        {"0 0.5\n0.5 0.2 0.2\n", {}},  // one record per line
        {"0 0.5 0.5 0.2 0.2 7\n", {}},
        {"1.5 0.5 0.5 0.2 0.2\n", {}},
        {"99999999999 0.5 0.5 0.2 0.2\n", {}},
        {"-3 0.5 0.5 0.2 0.2\n", {}},
        {"0 nan 0.5 0.2 0.2\n0 0.5 0.5 inf 0.2\n0 0.5 0.5 0.2 1e99\n", {}},
        {"\n  \n2 0.5 0.5 0.2 0.2", {{2, .5f, .5f, .2f, .2f}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_file("l.txt", c.text);
        int count = -1;
        label_box *b = read_boxes("l.txt", &count);
        ASSERT_EQ(count, (int)c.boxes.size());
        const int base = (int)(label_path_hash("l.txt") % 4000) * 4000;
        for (int k = 0; k < count; ++k) {
            EXPECT_EQ(b[k].id, (int)c.boxes[k][0]);
            const std::vector<double> &v = c.boxes[k];
            EXPECT_FLOAT_EQ(b[k].x, (float)v[1]);
            EXPECT_FLOAT_EQ(b[k].h, (float)v[4]);
            EXPECT_FLOAT_EQ(b[k].left, (float)v[1] - (float)v[3] / 2);
            EXPECT_FLOAT_EQ(b[k].bottom, (float)v[2] + (float)v[4] / 2);
            EXPECT_EQ(b[k].track_id, base + k);
        }
        free(b);
    }
}

TEST_F(DataTest, MalformedLabelLinesAreReportedWithFileAndLine)
{
    write_file("l.txt", "0 0.5 0.5 0.2 0.2\n0 0.5 nan 0.2 0.2\n7 0.5\n");
    testing::internal::CaptureStderr();
    int count = -1;
    label_box *b = read_boxes("l.txt", &count);
    std::string err = testing::internal::GetCapturedStderr();
    free(b);
    EXPECT_EQ(count, 1);
    EXPECT_NE(err.find("Label file l.txt, line 2: a coordinate is not a finite number"), std::string::npos) << err;
    EXPECT_NE(err.find("Label file l.txt, line 3: expected 5 columns"), std::string::npos) << err;
}

TEST_F(DataTest, ClassIdBeyondTheClassesIsReportedWithFileAndLine)
{
    // The third line names class 5 of three: skipped and reported like a line that does not parse,
    // and listed in the side file of bad labels.
    ASSERT_EQ(mkdir("img", 0755), 0);
    write_file("img/a.txt", "0 0.5 0.5 0.2 0.2\n1 0.3 0.3 0.1 0.1\n5 0.5 0.5 0.2 0.4\n");
    std::vector<float> truth(6 * 4, 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    write_detection_truth("img/a.jpg", 4, 6, truth.data(), 3, 0, 0, 0, 1, 1, 100, 100);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Label file img/a.txt, line 3: the class id is not below classes = 3, line skipped: "
                   "5 0.5 0.5 0.2 0.4\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file("bad_label.list"),
              "img/a.txt Wrong annotation: class_id = 5. But class_id should be [from 0 to 2]\n");
    std::multiset<float> ids;
    for (int k = 0; k < 4; ++k)
        if (truth[(size_t)k * 6] != 0) ids.insert(truth[(size_t)k * 6 + 4]);
    EXPECT_EQ(ids, (std::multiset<float>{0, 1}));
}

TEST_F(DataTest, LabelPathHashIsDjb2OverSignedBytes)
{
    EXPECT_EQ(label_path_hash(""), 5381u);
    EXPECT_EQ(label_path_hash("a"), 5381u * 33 + 'a');
    EXPECT_EQ(label_path_hash("\xff"), 5381u * 33 - 1);
}

TEST_F(DataTest, MissingLabelFileIsReportedAndEmpty)
{
    testing::internal::CaptureStdout();
    int count = -1;
    label_box *b = read_boxes("nothere.txt", &count);
    std::string out = testing::internal::GetCapturedStdout();
    free(b);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, "Can't open label file. (This can be normal only if you use MSCOCO): nothere.txt \n");
    EXPECT_EQ(read_file("bad.list"), "nothere.txt\n");
}

TEST_F(DataTest, WriteDetectionTruthValidatesEveryLine)
{
    struct Case {
        const char *line;
        std::vector<float> slot;  // expected x y w h id of slot 0, empty when rejected
        const char *message;      // expected on stdout (after the label path substitution)
        const char *bad_label;    // expected "bad_label.list" content
    };
    const Case cases[] = {
        {"1 0.5 0.5 0.2 0.4", {.5f, .5f, .2f, .4f, 1}, "", ""},
        {"5 0.5 0.5 0.2 0.4", {}, "",  // reported on stderr with its line
         "img/a.txt Wrong annotation: class_id = 5. But class_id should be [from 0 to 2]\n"},
        {"0 0 0 0.2 0.2", {}, "\n Wrong annotation: x = 0, y = 0, < 0 or > 1, file: img/a.txt \n",
         "img/a.txt Wrong annotation: x = 0 or y = 0\n"},
        {"0 1.5 0.5 0.2 0.2", {}, "\n Wrong annotation: x = 0, y = 0, < 0 or > 1, file: img/a.txt \n",
         "img/a.txt Wrong annotation: x = 0 or y = 0\n"},
        {"0 nan 0.5 0.2 0.2", {}, "", ""},  // refused by the label reader (on stderr)
        {"0 0.5 0.5 inf 0.2", {}, "", ""},
        {"0 0.5 0.5 0.005 0.2", {}, "", ""},  // narrower than one network pixel
        {"0 0.5 0.5 1.2 0.2", {.5f, .5f, 1, .2f, 0}, "", ""},
        {"-1 0.5 0.5 0.2 0.2", {}, "", ""},
    };
    ASSERT_EQ(mkdir("img", 0755), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        write_file("img/a.txt", c.line);
        remove("bad_label.list");
        std::vector<float> truth(6 * 4, 0);
        testing::internal::CaptureStdout();
        int min_w_h = write_detection_truth("img/a.jpg", 4, 6, truth.data(), 3, 0, 0, 0, 1, 1, 100, 100);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(read_file("bad_label.list"), c.bad_label);
        if (c.slot.empty()) {
            EXPECT_EQ(truth[0], 0);
            EXPECT_EQ(min_w_h, 0);
            continue;
        }
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(truth[k], c.slot[k], 1e-6) << k;
        EXPECT_EQ(truth[5], (float)((label_path_hash("img/a.txt") % 4000) * 4000));
        EXPECT_EQ(min_w_h, (int)(std::min(c.slot[2], c.slot[3]) * 100));
        EXPECT_EQ(truth[6], 0);
    }
}

TEST_F(DataTest, TruthRowsArePackedAndCapped)
{
    write_file("b.txt", "0 0.5 0.5 0.2 0.2\n7 0.5 0.5 0.2 0.2\n1 0.3 0.3 0.1 0.1\n2 0.6 0.6 0.3 0.3\n"
                        "0 0 0 0.1 0.1\n1 0.4 0.4 0.2 0.2\n");
    for (int max_boxes : {2, 3, 8}) {
        std::vector<float> truth(7 * max_boxes, 0);
        testing::internal::CaptureStdout();
        write_detection_truth("b.jpg", max_boxes, 7, truth.data(), 3, 0, 0, 0, 1, 1, 100, 100);
        testing::internal::GetCapturedStdout();
        int used = 0;
        while (used < max_boxes && truth[used * 7] != 0) ++used;
        for (int k = used; k < max_boxes; ++k)
            for (int f = 0; f < 7; ++f) EXPECT_EQ(truth[k * 7 + f], 0);
        for (int k = 0; k < used; ++k) EXPECT_EQ(truth[k * 7 + 6], 0);
        // Two of the six records are rejected; the rest never leave gaps.
        EXPECT_LE(used, std::min(max_boxes, 4));
        if (max_boxes == 8) EXPECT_EQ(used, 4);
    }
}

TEST(DataCrop, HandComputedOffsets)
{
    struct Case {
        int ow, oh, w, h;
        float jitter, resize;
        int letter_box;
        detection_augment a;
        int pleft, pright, ptop, pbot;
    };
    const Case cases[] = {
        {200, 100, 100, 100, 0, 1, 0, {.3f, .6f, .1f, .2f, .3f, .4f, 0, 0, 1, 1}, 0, 0, 0, 0},
        // dw = 40, dh = 20: U(-40, 40, .75) = 20, U(-40, 40, .25) = -20, U(-20, 20, .5) = 0, U(-20, 20, 1) = 20
        {200, 100, 100, 100, .2f, 1, 0, {.5f, .5f, .75f, .25f, .5f, 1, 0, 0, 1, 1}, 20, -20, 0, 20},
        // letterbox of a 2:1 picture into a square net: delta_h = 50
        {200, 100, 100, 100, .2f, 1, 1, {.5f, .5f, .75f, .25f, .5f, 1, 0, 0, 1, 1}, 20, -20, -50, -30},
        {100, 200, 100, 100, 0, 1, 1, {.5f, .5f, 0, 0, 0, 0, 0, 0, 1, 1}, -50, -50, 0, 0},
        // resize 1.5: min_rdw = -50, max_rdw = 33, min_rdh = -25, max_rdh = 16;
        // pleft = (int)(20 + U(-50, 33, .5)) = 11, ptop = (int)(0 + U(-25, 16, .5)) = -4,
        // pbot = (int)(20 + U(-25, 16, .25)) = 5
        {200, 100, 100, 100, .2f, 1.5f, 0, {.5f, .25f, .75f, .25f, .5f, 1, 0, 0, 1, 1}, 11, -49, -4, 5},
        // resize 0.5 only shrinks: min_rdw = -100, the upper bound is 0
        {200, 100, 100, 100, 0, .5f, 0, {.5f, 1, 0, 0, 0, 0, 0, 0, 1, 1}, -50, 0, -25, 0},
    };
    for (const Case &c : cases) {
        detection_crop r = compute_detection_crop(c.ow, c.oh, c.w, c.h, c.jitter, c.resize, c.letter_box, c.a);
        EXPECT_EQ(r.pleft, c.pleft);
        EXPECT_EQ(r.pright, c.pright);
        EXPECT_EQ(r.ptop, c.ptop);
        EXPECT_EQ(r.pbot, c.pbot);
        EXPECT_EQ(r.swidth, c.ow - c.pleft - c.pright);
        EXPECT_EQ(r.sheight, c.oh - c.ptop - c.pbot);
        EXPECT_FLOAT_EQ(r.sx, (float)r.swidth / c.ow);
        EXPECT_FLOAT_EQ(r.dx, ((float)c.pleft / c.ow) / r.sx);
        EXPECT_FLOAT_EQ(r.dy, ((float)c.ptop / c.oh) / r.sy);
    }
}

TEST(DataCrop, ExtremeJitterStillLeavesAPicture)
{
    detection_augment a{1, 1, 1, 1, 1, 1, 0, 0, 1, 1};
    detection_crop r = compute_detection_crop(100, 100, 64, 64, .9f, 2, 0, a);
    EXPECT_GE(r.swidth, 1);
    EXPECT_GE(r.sheight, 1);
}

TEST(DataTruth, AdjustMapsCropAndFlip)
{
    // Box 0.4..0.6 x 0.2..0.6 in a crop starting at 10% that keeps 80% of the width.
    label_box b{0, 0, .5f, .4f, .2f, .4f, .4f, .6f, .2f, .6f};
    const float sx = 0.8f, dx = 0.1f / sx;
    label_box plain = b, flipped = b;
    adjust_label_boxes(&plain, 1, dx, 0, 1 / sx, 1, 0);
    adjust_label_boxes(&flipped, 1, dx, 0, 1 / sx, 1, 1);
    EXPECT_NEAR(plain.left, (0.4f - 0.1f) / sx, 1e-6);
    EXPECT_NEAR(plain.right, (0.6f - 0.1f) / sx, 1e-6);
    EXPECT_NEAR(plain.x, 0.5f, 1e-6);
    EXPECT_NEAR(plain.w, 0.25f, 1e-6);
    EXPECT_NEAR(flipped.x, 1 - plain.x, 1e-6);
    EXPECT_NEAR(flipped.w, plain.w, 1e-6);
    EXPECT_NEAR(flipped.y, plain.y, 1e-6);
    // A box pushed out of the crop collapses to zero width at the edge.
    label_box out = {0, 0, .05f, .5f, .1f, .1f, 0, .1f, .45f, .55f};
    adjust_label_boxes(&out, 1, 0.5f, 0, 1, 1, 0);
    EXPECT_EQ(out.w, 0);
}

TEST(DataTruth, MergeListsNewBoxesFirst)
{
    const int ts = 6, mb = 3;
    float fresh[ts * mb] = {.1f, .1f, .1f, .1f, 1, 11};
    float old[ts * mb] = {.2f, .2f, .2f, .2f, 2, 22, .3f, .3f, .3f, .3f, 3, 33, .4f, .4f, .4f, .4f, 4, 44};
    merge_truth_rows(fresh, mb, ts, old);
    const float want[ts * mb] = {.1f, .1f, .1f, .1f, 1, 11, .2f, .2f, .2f, .2f, 2, 0, .3f, .3f, .3f, .3f, 3, 0};
    for (int i = 0; i < ts * mb; ++i) EXPECT_EQ(fresh[i], want[i]) << i;
}

TEST(DataBatch, ConcatPutsLastRecordFirstAndSlices)
{
    data records[3];
    for (int r = 0; r < 3; ++r) {
        records[r] = data{};
        records[r].X = make_matrix(r, 2);
        records[r].y = make_matrix(r, 1);
        for (int i = 0; i < r; ++i) records[r].X.vals[i][0] = records[r].y.vals[i][0] = (float)(10 * r + i);
    }
    data d = concat_loaded_batches(records, 3);
    ASSERT_EQ(d.X.rows, 3);
    EXPECT_EQ(d.shallow, 0);
    const float want[] = {20, 21, 10};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.y.vals[i][0], want[i]);
    data s = slice_data_rows(d, 1, 2);
    ASSERT_EQ(s.X.rows, 2);
    EXPECT_EQ(s.X.vals[0], d.X.vals[1]);
    EXPECT_EQ(s.shallow, 1);
    free_data(s);
    free_data(d);
}

namespace {

// A 60x30 picture whose left third is red, the rest blue, with its label file beside it.
std::string make_detection_fixture(const std::string &name)
{
    const int w = 60, h = 30;
    std::vector<unsigned char> rgb(w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char *p = &rgb[(y * w + x) * 3];
            p[0] = x < 20 ? 255 : (unsigned char)(4 * y);
            p[1] = (unsigned char)(4 * x);
            p[2] = x < 20 ? 0 : 255;
        }
    write_ppm(name + ".ppm", w, h, rgb);
    write_file(name + ".txt", "0 0.2 0.5 0.2 0.4\n1 0.7 0.3 0.3 0.2\n");
    return name + ".ppm";
}

float row_distance(const float *a, const float *b, size_t n)
{
    float m = 0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

} // namespace

TEST_F(DataTest, LetterboxedBatchMatchesHandComputedCropAndFlip)
{
    std::string path = make_detection_fixture("pic");
    char *paths[] = {path.data()};
    const int w = 40, h = 40, n = 16;
    data d = load_data_detection(n, paths, 1, w, h, 3, 4, 6, 2, 1, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0);
    // No jitter: the crop is the 2:1 picture widened to a square, 15 rows of edge repeated above
    // and below; every box keeps x and w while y and h shrink to half.
    image orig = load_image_stb(path.data(), 3);
    image crop = crop_image(orig, 0, -15, 60, 60);
    image plain = resize_image(crop, w, h);
    image mirrored = copy_image(plain);
    mirror_image(mirrored);
    const size_t cols = (size_t)w * h * 3;
    ASSERT_EQ(d.X.rows, n);
    ASSERT_EQ(d.X.cols, (int)cols);
    int flips = 0;
    for (int i = 0; i < n; ++i) {
        const bool is_plain = row_distance(d.X.vals[i], plain.data, cols) < 1e-5;
        const bool is_mirror = row_distance(d.X.vals[i], mirrored.data, cols) < 1e-5;
        ASSERT_TRUE(is_plain != is_mirror) << i;
        flips += is_mirror;
        std::vector<std::vector<float>> want = {{.2f, .25f + .5f * .5f, .2f, .2f, 0}, {.7f, .25f + .3f * .5f, .3f, .1f, 1}};
        for (auto &b : want)
            if (is_mirror) b[0] = 1 - b[0];
        const float *t = d.y.vals[i];
        ASSERT_EQ(t[12], 0);
        // The two boxes come in a shuffled order.
        for (int s = 0; s < 2; ++s) {
            const auto &b = want[(int)t[s * 6 + 4]];
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(t[s * 6 + k], b[k], 1e-5) << i << " " << s << " " << k;
        }
    }
    EXPECT_GT(flips, 0);
    EXPECT_LT(flips, n);
    free_image(orig);
    free_image(crop);
    free_image(plain);
    free_image(mirrored);
    free_data(d);
}

TEST_F(DataTest, AugmentedBoxesStayInsideTheImage)
{
    std::string path = make_detection_fixture("pic");
    char *paths[] = {path.data()};
    for (int letter_box : {0, 1}) {
        testing::internal::CaptureStdout();
        data d = load_data_detection(32, paths, 1, 32, 24, 0, 5, 6, 2, 1, 0, 0, 1, .3f, 1.5f, .1f, 1.5f, 1.5f, 0, 0,
                                     0, letter_box, 0, 0, 0, 0, 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(d.X.rows, 32);
        for (int i = 0; i < d.y.rows; ++i) {
            for (int j = 0; j < d.X.cols; ++j) ASSERT_TRUE(d.X.vals[i][j] >= 0 && d.X.vals[i][j] <= 1);
            const float *t = d.y.vals[i];
            for (int s = 0; s < 5 && t[s * 6] != 0; ++s) {
                const float x = t[s * 6], y = t[s * 6 + 1], bw = t[s * 6 + 2], bh = t[s * 6 + 3];
                EXPECT_GT(x, 0);
                EXPECT_LE(x, 1);
                EXPECT_GT(y, 0);
                EXPECT_LE(y, 1);
                EXPECT_GE(x - bw / 2, -1e-6);
                EXPECT_LE(x + bw / 2, 1 + 1e-6);
                EXPECT_GE(y - bh / 2, -1e-6);
                EXPECT_LE(y + bh / 2, 1 + 1e-6);
                EXPECT_GE(bw, 1.f / 32);
                EXPECT_GE(bh, 1.f / 24);
            }
        }
        free_data(d);
    }
}

// The training loop's fatal path: a fatal error while the loader's workers wait for their next
// request ended in a process that never exited (its condition variables were destroyed under them).
TEST_F(DataTest, FatalErrorWhileLoaderThreadsWaitEndsTheProcess)
{
    // A fresh process: a fork would inherit the pool's records without its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_ppm("a.ppm", 8, 8, std::vector<unsigned char>(8 * 8 * 3, 40));
    write_file("a.txt", "0 0.5 0.5 0.5 0.5\n");
    EXPECT_EXIT(
        {
            alarm(30);
            std::string name = "a.ppm";
            char *paths[] = {name.data()};
            data d{};
            load_args args{};
            args.threads = 2;
            args.paths = paths;
            args.m = 1;
            args.n = 2;
            args.w = args.h = 16;
            args.c = 3;
            args.max_boxes = 2;
            args.truth_size = 6;
            args.classes = 1;
            args.resize = 1;
            args.d = &d;
            args.type = LOAD_DETECTION;
            pthread_join(load_data(args), nullptr);
            fatal_open_error("backup/none.weights");
        },
        testing::ExitedWithCode(1), "Couldn't open file: backup/none.weights");
}

TEST_F(DataTest, ThreadedLoaderReturnsRowsFromTheList)
{
    // Image k is a flat grey of level 10k with one box of class k, so every row names its source.
    const int images = 12, w = 16, h = 16;
    std::vector<std::string> names;
    for (int k = 0; k < images; ++k) {
        std::string name = "g" + std::to_string(k);
        write_ppm(name + ".ppm", 8, 8, std::vector<unsigned char>(8 * 8 * 3, (unsigned char)(10 * k)));
        write_file(name + ".txt", std::to_string(k) + " 0.5 0.5 0.5 0.5\n");
        names.push_back(name + ".ppm");
    }
    std::vector<char *> paths;
    for (auto &s : names) paths.push_back(s.data());
    // A first thread start may bring up helper threads of the runtime; count after it.
    pthread_t warm;
    pthread_create(&warm, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
    pthread_join(warm, nullptr);
    // Only the main thread should be left from earlier tests; let any joined one leave the list.
    const int before = settled_thread_count(1);
    for (int threads : {1, 2, 8}) {
        for (int n : {10, 5}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, n = " << n);
            data d{};
            load_args args{};
            args.threads = threads;
            args.paths = paths.data();
            args.m = images;
            args.n = n;
            args.w = w;
            args.h = h;
            args.c = 3;
            args.max_boxes = 3;
            args.truth_size = 6;
            args.classes = images;
            args.resize = 1;
            args.d = &d;
            args.type = LOAD_DETECTION;
            testing::internal::CaptureStderr();
            pthread_t t = load_data(args);
            pthread_join(t, nullptr);
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(d.X.rows, n);
            ASSERT_EQ(d.y.rows, n);
            EXPECT_EQ(d.shallow, 0);
            std::set<float *> distinct;
            for (int i = 0; i < n; ++i) {
                distinct.insert(d.X.vals[i]);
                const int k = (int)d.y.vals[i][4];
                ASSERT_TRUE(k >= 0 && k < images);
                EXPECT_NEAR(d.y.vals[i][0], .5f, 1e-6);
                for (int j = 0; j < d.X.cols; ++j) ASSERT_NEAR(d.X.vals[i][j], (10 * k) / 255.0, 1e-6);
            }
            EXPECT_EQ((int)distinct.size(), n);
            free_data(d);
        }
        EXPECT_EQ(settled_thread_count(before + threads), before + threads);
        load_args stop{};
        stop.threads = threads;
        EXPECT_EQ(free_load_threads(stop), threads);
        EXPECT_EQ(settled_thread_count(before), before);
    }
    load_args none{};
    EXPECT_EQ(free_load_threads(none), 1);
}

TEST_F(DataTest, SingleImageRequests)
{
    std::string path = make_detection_fixture("pic");
    for (load_kind kind : {LOAD_IMAGE, LOAD_LETTERBOX}) {
        image im{}, resized{};
        load_args args{};
        args.path = path.data();
        args.w = 30;
        args.h = 30;
        args.c = 3;
        args.im = &im;
        args.resized = &resized;
        args.type = kind;
        pthread_t t = load_data_in_thread(args);
        pthread_join(t, nullptr);
        EXPECT_EQ(im.w, 60);
        EXPECT_EQ(im.h, 30);
        EXPECT_EQ(resized.w, 30);
        EXPECT_EQ(resized.h, 30);
        // The letterbox leaves grey bars above and below the 30x15 picture.
        if (kind == LOAD_LETTERBOX) EXPECT_EQ(resized.data[0], 0.5f);
        else EXPECT_NE(resized.data[0], 0.5f);
        free_image(im);
        free_image(resized);
    }
}

namespace {

// Pictures of squares in colours of their own on black, written losslessly with their label files,
// so that the pixels of every object are known after any augmentation that keeps colours.
struct square_pictures {
    struct object {
        float rgb[3];
    };
    std::vector<std::string> paths;
    std::map<int, object> by_track_id;  // the loader's track id of each label line

    explicit square_pictures(int count)
    {
        // Channels of 0, 0.5 and 1 with at least one at 1: 19 colours, none of them a resize's blend
        // of another with the black background.
        std::vector<std::array<float, 3>> palette;
        for (int code = 0; code < 27; ++code) {
            const std::array<float, 3> rgb{code % 3 / 2.f, code / 3 % 3 / 2.f, code / 9 / 2.f};
            if (std::max({rgb[0], rgb[1], rgb[2]}) == 1) palette.push_back(rgb);
        }
        const int size = 64, per_picture = 3;
        int colour = 0;
        for (int p = 0; p < count; ++p) {
            image im = make_image(size, size, 3);
            std::string labels;
            const std::string stem = "squares" + std::to_string(p);
            char label_path[64];
            image_path_to_label_path((stem + ".png").c_str(), label_path);
            const int base = (int)(label_path_hash(label_path) % 4000) * 4000;
            for (int k = 0; k < per_picture; ++k) {
                // Three squares of 12 to 18 pixels apart from each other and from the edges (a crop
                // beyond the picture repeats its edge pixels).
                const int side = 12 + 3 * ((p + k) % 3), x0 = 2 + 20 * k, y0 = 2 + (20 * (k + p)) % 40;
                const float *rgb = palette.at(colour++).data();
                const int right = x0 + side, bottom = y0 + side;
                for (int y = y0; y < bottom; ++y)
                    for (int x = x0; x < right; ++x)
                        for (int c = 0; c < 3; ++c) im.data[c * size * size + y * size + x] = rgb[c];
                char line[96];
                snprintf(line, sizeof line, "%d %f %f %f %f\n", k, (x0 + right) / 2.0 / size,
                         (y0 + bottom) / 2.0 / size, (double)(right - x0) / size, (double)(bottom - y0) / size);
                labels += line;
                by_track_id[base + k] = {{rgb[0], rgb[1], rgb[2]}};
            }
            save_image_png(im, (stem + ".png").c_str());
            free_image(im);
            write_file(stem + ".txt", labels);
            paths.push_back(stem + ".png");
        }
    }
};

bool has_colour(image im, int x, int y, const float *rgb)
{
    for (int c = 0; c < 3; ++c)
        if (std::fabs(im.data[(size_t)c * im.w * im.h + (size_t)y * im.w + x] - rgb[c]) > 0.06f) return false;
    return true;
}

data load_mixed_batch(std::vector<char *> &paths, int n, int size, int mixup, int blur, int noise,
                      int mosaic_bound = 0, float jitter = .15f)
{
    return load_data_detection(n, paths.data(), (int)paths.size(), size, size, 3, 12, 6, 3, 1, noise, blur, mixup,
                               jitter, 1, 0, 1, 1, 0, 0, 0, 0, mosaic_bound, 0, 0, 0, 0);
}

} // namespace

TEST_F(DataTest, MixedPicturesKeepEveryBoxOnItsObject)
{
    square_pictures squares(6);
    std::vector<char *> paths;
    for (auto &p : squares.paths) paths.push_back(p.data());
    const int size = 64, n = 24;
    for (auto [mixup, bound] : {std::pair{2, 0}, {3, 0}, {4, 0}, {3, 1}}) {
        SCOPED_TRACE(testing::Message() << "mixup " << mixup << ", mosaic_bound " << bound);
        seed_random_u32(1000 + mixup);
        data d = load_mixed_batch(paths, n, size, mixup, 0, 0, bound);
        seed_random_u32(0);
        int boxes = 0;
        for (int i = 0; i < n; ++i) {
            image im = {size, size, 3, d.X.vals[i]};
            for (int s = 0; s < 12 && d.y.vals[i][s * 6] != 0; ++s, ++boxes) {
                const float *t = d.y.vals[i] + s * 6;
                SCOPED_TRACE(testing::Message() << "row " << i << " box " << s);
                ASSERT_EQ(squares.by_track_id.count((int)t[5]), 1u);
                const float *rgb = squares.by_track_id[(int)t[5]].rgb;
                // Inside the picture.
                const float left = (t[0] - t[2] / 2) * size, right = (t[0] + t[2] / 2) * size;
                const float top = (t[1] - t[3] / 2) * size, bottom = (t[1] + t[3] / 2) * size;
                ASSERT_GE(left, -1e-3f);
                ASSERT_LE(right, size + 1e-3f);
                ASSERT_GE(top, -1e-3f);
                ASSERT_LE(bottom, size + 1e-3f);
                // The object's pixels reached from inside the box stay inside it (a pixel of slack for
                // the resize), and a box of some size is mostly made of its object. Pixels not joined
                // to the box may be another copy of the same picture or a dropped sliver of it.
                const int x0 = std::max(0, (int)left - 3), x1 = std::min(size, (int)right + 4);
                const int y0 = std::max(0, (int)top - 3), y1 = std::min(size, (int)bottom + 4);
                auto in_box = [&](int x, int y, float slack) {
                    return x + 0.5f >= left - slack && x + 0.5f <= right + slack && y + 0.5f >= top - slack &&
                           y + 0.5f <= bottom + slack;
                };
                std::vector<std::pair<int, int>> todo;
                std::set<std::pair<int, int>> reached;
                int inside = 0, area = 0;
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x) {
                        if (!in_box(x, y, 0)) continue;
                        ++area;
                        if (!has_colour(im, x, y, rgb)) continue;
                        ++inside;
                        todo.push_back({x, y});
                        reached.insert({x, y});
                    }
                while (!todo.empty()) {
                    auto [x, y] = todo.back();
                    todo.pop_back();
                    ASSERT_TRUE(in_box(x, y, 1)) << "object pixel " << x << "," << y << " outside its box";
                    for (auto [nx, ny] : {std::pair{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}})
                        if (nx >= x0 && nx < x1 && ny >= y0 && ny < y1 && has_colour(im, nx, ny, rgb) &&
                            reached.insert({nx, ny}).second)
                            todo.push_back({nx, ny});
                }
                if (right - left >= 6 && bottom - top >= 6) EXPECT_GE(inside, area / 8);
            }
        }
        EXPECT_GT(boxes, n);  // mixed pictures carry the boxes of several pictures
        free_data(d);
    }
}

TEST_F(DataTest, MosaicBoundKeepsEveryObjectWhole)
{
    // Without jitter every square keeps its size in its tile (12, 15 or 18 pixels square): a box of
    // another size or shape is the part of an object that a tile's edge cut.
    square_pictures squares(6);
    std::vector<char *> paths;
    for (auto &p : squares.paths) paths.push_back(p.data());
    const int size = 64, n = 32;
    auto mosaics = [&](int bound, int &boxes) {
        seed_random_u32(77);
        data d = load_mixed_batch(paths, n, size, 3, 0, 0, bound, 0);
        seed_random_u32(0);
        int cut = 0;
        boxes = 0;
        for (int i = 0; i < n; ++i)
            for (int s = 0; s < 12 && d.y.vals[i][s * 6] != 0; ++s, ++boxes) {
                const float w = d.y.vals[i][s * 6 + 2] * size, h = d.y.vals[i][s * 6 + 3] * size;
                const bool whole = std::fabs(w - h) < 1e-3f && (std::fabs(w - 12) < 1e-3f ||
                                                               std::fabs(w - 15) < 1e-3f || std::fabs(w - 18) < 1e-3f);
                cut += !whole;
            }
        free_data(d);
        return cut;
    };
    int boxes_cut = 0, boxes_bound = 0;
    EXPECT_GT(mosaics(0, boxes_cut), n / 4);  // by default a cut object keeps its part inside the tile
    EXPECT_EQ(mosaics(1, boxes_bound), 0);
    EXPECT_GT(boxes_bound, n);                 // placed windows still show objects of several pictures
    EXPECT_GT(boxes_bound, boxes_cut / 2);
}

TEST_F(DataTest, AFixedSeedReproducesAMixedBatch)
{
    square_pictures squares(4);
    std::vector<char *> paths;
    for (auto &p : squares.paths) paths.push_back(p.data());
    auto load = [&](uint64_t seed) {
        seed_random_u32(seed);
        data d = load_mixed_batch(paths, 6, 32, 4, 2, 3);
        seed_random_u32(0);
        return d;
    };
    data a = load(5), b = load(5), c = load(6);
    bool differs = false;
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < a.X.cols; ++j) ASSERT_EQ(a.X.vals[i][j], b.X.vals[i][j]);
        for (int j = 0; j < a.y.cols; ++j) ASSERT_EQ(a.y.vals[i][j], b.y.vals[i][j]);
        for (int j = 0; j < a.X.cols; ++j) differs = differs || a.X.vals[i][j] != c.X.vals[i][j];
    }
    EXPECT_TRUE(differs);
    free_data(a);
    free_data(b);
    free_data(c);
}

TEST_F(DataTest, BlurAndNoiseChangeOnlyThePixels)
{
    square_pictures squares(1);
    std::vector<char *> paths{squares.paths[0].data()};
    // The same seed with and without degradation: the boxes agree, about half the pictures differ
    // (each degradation is applied to a picture with probability 1/2).
    for (auto [blur, noise] : {std::pair{3, 0}, std::pair{0, 4}}) {
        SCOPED_TRACE(testing::Message() << "blur " << blur << ", noise " << noise);
        seed_random_u32(11);
        data plain = load_mixed_batch(paths, 16, 32, 0, 0, 0);
        seed_random_u32(11);
        data degraded = load_mixed_batch(paths, 16, 32, 0, blur, noise);
        seed_random_u32(0);
        int changed = 0;
        for (int i = 0; i < 16; ++i) {
            for (int j = 0; j < plain.y.cols; ++j) ASSERT_EQ(plain.y.vals[i][j], degraded.y.vals[i][j]);
            float diff = 0;
            for (int j = 0; j < plain.X.cols; ++j) {
                ASSERT_TRUE(degraded.X.vals[i][j] >= 0 && degraded.X.vals[i][j] <= 1);
                diff = std::max(diff, std::fabs(plain.X.vals[i][j] - degraded.X.vals[i][j]));
            }
            changed += diff > 0.01f;
        }
        EXPECT_GT(changed, 2);
        EXPECT_LT(changed, 14);
        free_data(plain);
        free_data(degraded);
    }
}

TEST_F(DataTest, MixupRowsListNewBoxesFirst)
{
    std::string path = make_detection_fixture("pic");
    char *paths[] = {path.data()};
    int mixed = 0;
    for (int tries = 0; tries < 40 && !mixed; ++tries) {
        data d = load_data_detection(2, paths, 1, 20, 10, 3, 6, 6, 2, 0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0);
        // A mixed row holds the picture's two boxes twice, the copied ones without track ids.
        const float *t = d.y.vals[0];
        if (t[12] != 0) {
            mixed = 1;
            EXPECT_NE(t[5], 0);
            EXPECT_EQ(t[12 + 5], 0);
            EXPECT_EQ(t[18 + 5], 0);
            EXPECT_EQ(t[24], 0);
        }
        free_data(d);
    }
    EXPECT_EQ(mixed, 1);
}
