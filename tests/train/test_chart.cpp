// The training chart: the loss axis bounds the curve, the mAP points appear only when measured, and
// the file is replaced whole, no more often than the refresh interval unless forced.
#include "train/chart.h"

#include "image/image.h"

#include <gtest/gtest.h>

#if __has_include(<stb_image.h>)
#include <stb_image.h>
#else
#include <stb/stb_image.h>
#endif

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

training_chart constant_loss_chart(float loss, int points)
{
    training_chart c;
    c.title = "test";
    c.max_batches = 100;
    c.max_loss = 4;
    for (int i = 1; i <= points; ++i) {
        c.loss.push_back({i, loss});
        c.rate.push_back({i, 0.001f});
    }
    return c;
}

// The topmost row of the middle column holding the loss curve's colour (0.12, 0.35, 0.8); -1 if none.
int loss_curve_row(image im, int x)
{
    for (int y = 0; y < im.h; ++y) {
        const float r = im.data[x + im.w * y], g = im.data[x + im.w * (y + im.h)], b = im.data[x + im.w * (y + 2 * im.h)];
        if (std::fabs(r - 0.12f) < 1e-3f && std::fabs(g - 0.35f) < 1e-3f && std::fabs(b - 0.8f) < 1e-3f) return y;
    }
    return -1;
}

int count_colour(image im, const float *rgb)
{
    int n = 0;
    for (int i = 0; i < im.w * im.h; ++i)
        n += std::fabs(im.data[i] - rgb[0]) < 1e-3f && std::fabs(im.data[i + im.w * im.h] - rgb[1]) < 1e-3f &&
             std::fabs(im.data[i + 2 * im.w * im.h] - rgb[2]) < 1e-3f;
    return n;
}

std::vector<char> file_bytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(TrainingChart, LossAxisIsBoundedByTheChartMaximum)
{
    // Losses at half the bound, at the bound and far above it: the last runs along the top edge.
    int rows[3];
    const float losses[3] = {2, 4, 40};
    for (int i = 0; i < 3; ++i) {
        training_chart c = constant_loss_chart(losses[i], 100);
        image im = draw_training_chart(c, 800, 500);
        rows[i] = loss_curve_row(im, 400);
        free_image(im);
        ASSERT_GE(rows[i], 0) << losses[i];
    }
    EXPECT_GT(rows[0], rows[1] + 100);
    EXPECT_EQ(rows[1], rows[2]);
}

TEST(TrainingChart, MapPointsOnlyWhenMeasured)
{
    const float map_colour[3] = {0.85f, 0.15f, 0.1f};
    training_chart c = constant_loss_chart(1, 50);
    image without = draw_training_chart(c, 800, 500);
    EXPECT_EQ(count_colour(without, map_colour), 0);
    c.map.push_back({50, 0.75f});
    image with = draw_training_chart(c, 800, 500);
    EXPECT_GT(count_colour(with, map_colour), 40);  // the point, its label, the axis and the legend
    free_image(without);
    free_image(with);
}

TEST(TrainingChart, RefreshWritesWholeFilesAtMostEveryInterval)
{
    const fs::path dir = fs::temp_directory_path() / ("quillon_chart_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    training_chart c = constant_loss_chart(1, 10);
    c.path = (dir / "chart.png").string();

    EXPECT_EQ(refresh_training_chart(c, 100, false), 1);  // the first call always writes
    int w = 0, h = 0, n = 0;
    unsigned char *pixels = stbi_load(c.path.c_str(), &w, &h, &n, 3);
    ASSERT_TRUE(pixels);
    stbi_image_free(pixels);
    EXPECT_FALSE(fs::exists(c.path + ".tmp"));
    const std::vector<char> first = file_bytes(c.path);

    c.loss.push_back({11, 3});
    EXPECT_EQ(refresh_training_chart(c, 100 + chart_refresh_seconds / 2, false), 0);
    EXPECT_EQ(file_bytes(c.path), first);
    EXPECT_EQ(refresh_training_chart(c, 100 + chart_refresh_seconds + 0.5, false), 1);
    EXPECT_NE(file_bytes(c.path), first);
    EXPECT_EQ(refresh_training_chart(c, 100 + chart_refresh_seconds + 0.6, true), 1);

    // A directory that does not exist: a message, nothing left behind.
    c.path = (dir / "missing" / "chart.png").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(refresh_training_chart(c, 1000, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write image " + c.path + "\n");
    fs::remove_all(dir);
}
