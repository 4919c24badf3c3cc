// Images: decoding of fixtures written here, the bilinear resize against a per-pixel reference,
// letterbox and crop geometry, JPEG round trips, colour conversions, bad files, and the drawing and
// printing of detections.
#include "image/image.h"
#include "image/font.h"

#include <gtest/gtest.h>

#if __has_include(<stb_image_write.h>)
#include <stb_image_write.h>
#else
#include <stb/stb_image_write.h>
#endif

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads one sample from the planar layout: a plane of w*h per channel, rows of w inside it. In a
// 5x3 image, pixel (2,1) of channel 1 sits at 2 + 5*(1 + 3*1) = 22. There is no bounds check.
float px(image im, int x, int y, int k)
{
    return im.data[x + im.w * (y + im.h * k)];
}

// Fills every sample with a uniform value in [0, 1) from a Mersenne Twister seeded with seed. The
// same seed gives the same picture on every run, and the tests pass a different seed wherever
// pictures must differ.
image random_image(int w, int h, int c, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(0, 1);
    image im = make_image(w, h, c);
    for (int i = 0; i < w * h * c; ++i) im.data[i] = dist(gen);
    return im;
}

// Returns the whole file as raw bytes, since it is opened in binary mode. A file that cannot be
// opened yields an empty string because the stream is already failed.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every test runs in a fresh directory, since decoding failures append to "bad.list" there.
class ImageFiles : public testing::Test {
protected:
    // Remembers the old directory and builds a directory named from the process id and the test
    // name, so that concurrent processes and tests never share a bad.list. Removing it first
    // clears anything left by an earlier run that crashed. Changing into it makes every relative
    // path in the tests land there.
    void SetUp() override
    {
        old_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("quillon_image_" + std::to_string(getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    // The old directory is restored before the removal, so the process is never left inside a
    // directory that no longer exists.
    void TearDown() override
    {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path old_, dir_;
};

// Interleaved 8-bit samples with distinct values per pixel and channel.
std::vector<unsigned char> pattern(int w, int h, int c)
{
    // 37 is odd and so coprime with 256, which means any 256 consecutive indices give distinct
    // bytes (i = 0 gives 11, i = 1 gives 48, i = 7 gives 270 % 256 = 14). Every fixture here has
    // at most 60 samples, so pixels and channels can be told apart.
    std::vector<unsigned char> bytes((size_t)w * h * c);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (unsigned char)((i * 37 + 11) % 256);
    return bytes;
}

// Each channel count is written as PNG and as BMP, and decoded again. The result must equal
// byte/255 exactly. The source is interleaved (index k + c*x + c*w*y) while the decoded image is
// planar. For example, with c = 3, pixel (2,1) channel 0 is byte 0 + 3*2 + 15*1 = 21.
TEST_F(ImageFiles, DecodesLosslessFixturesExactly)
{
    const int w = 5, h = 3;
    for (int c : {1, 3, 4}) {
        SCOPED_TRACE(c);
        std::vector<unsigned char> bytes = pattern(w, h, c);
        // The row stride is w*c because the rows are packed without padding.
        ASSERT_TRUE(stbi_write_png("f.png", w, h, c, bytes.data(), w * c));
        // BMP is written with three channels for grey and colour input and four for RGBA. It needs
        // its own pattern because its channel count differs from c.
        ASSERT_TRUE(stbi_write_bmp("f.bmp", w, h, c == 4 ? 4 : 3, pattern(w, h, c == 4 ? 4 : 3).data()));
        // Asking for 0 channels keeps the file's own channel count, as the channel check below
        // requires.
        image im = load_image_stb("f.png", 0);
        ASSERT_EQ(im.w, w);
        ASSERT_EQ(im.h, h);
        ASSERT_EQ(im.c, c);
        for (int k = 0; k < c; ++k)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    EXPECT_EQ(px(im, x, y, k), (float)(bytes[k + c * x + c * w * y] / 255.0));
        free_image(im);

        // With 0,0 as the size, load_image_color does not resize. It always yields three channels,
        // so the fourth BMP channel is dropped, and the source is indexed with the BMP's own
        // stride bc.
        image bmp = load_image_color((char *)"f.bmp", 0, 0);
        std::vector<unsigned char> bb = pattern(w, h, c == 4 ? 4 : 3);
        int bc = c == 4 ? 4 : 3;
        ASSERT_EQ(bmp.c, 3);
        for (int k = 0; k < 3; ++k)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) EXPECT_EQ(px(bmp, x, y, k), (float)(bb[k + bc * x + bc * w * y] / 255.0));
        free_image(bmp);
    }
    // No decode failed, so nothing may have been appended to bad.list.
    EXPECT_FALSE(fs::exists("bad.list"));
}

// Sixteen-bit grey and colour files, converted to one and three channels at full precision.
TEST_F(ImageFiles, DecodesSixteenBitFiles)
{
    const int w = 5, h = 3;
    // The multiplier is odd and so coprime with 65536, which keeps the 30 samples distinct. Each
    // is written high byte first, the byte order 16-bit PNM uses.
    auto sample = [](size_t i) { return (unsigned)((i * 40503 + 977) % 65536); };
    for (int c : {1, 3}) {
        // P5 is grey and P6 is colour. The maximum value 65535 makes every sample two bytes.
        std::string body = std::string(c == 1 ? "P5" : "P6") + "\n5 3\n65535\n";
        for (size_t i = 0; i < (size_t)w * h * c; ++i) body += {(char)(sample(i) >> 8), (char)(sample(i) & 0xff)};
        std::ofstream("deep.pnm", std::ios::binary) << body;
        // Each file is read as one and as three channels. When the counts match the samples are
        // compared directly. Grey read as colour repeats the grey value, and colour read as grey
        // must give the weighted sum 77, 150, 29 over 256, whose weights add up to 256.
        for (int want : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c << " -> " << want);
            image im = load_image_stb("deep.pnm", want);
            ASSERT_EQ(im.w, w);
            ASSERT_EQ(im.h, h);
            ASSERT_EQ(im.c, want);
            for (int i = 0; i < w * h; ++i) {
                float v[3];
                // Dividing by 65535 keeps all 16 bits. A decoder that kept only the high byte
                // would miss EXPECT_FLOAT_EQ.
                for (int k = 0; k < c; ++k) v[k] = (float)(sample((size_t)i * c + k) / 65535.0);
                for (int k = 0; k < want; ++k) {
                    float expect = c == want ? v[k] : c == 1 ? v[0] : (77 * v[0] + 150 * v[1] + 29 * v[2]) / 256.0f;
                    // The decoded image is planar, so channel k of pixel i sits at w*h*k + i.
                    EXPECT_FLOAT_EQ(im.data[w * h * k + i], expect);
                }
            }
            free_image(im);
        }
    }
    // Found by fuzzing: a short 16-bit grey file asked for in colour read past the decoder's buffer.
    std::ofstream("short.pgm", std::ios::binary) << std::string("P5\n5 3\n257\n\0\1\2\3\4\5\6\a\b\t\n\v\f\r\016", 26);
    testing::internal::CaptureStderr();
    // Whether this file decodes or falls back is not fixed, so stderr is discarded. Only the
    // channel count and a [0, 1] range are required.
    image im = load_image_color((char *)"short.pgm", 0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(im.c, 3);
    for (int i = 0; i < im.w * im.h * im.c; ++i) EXPECT_TRUE(im.data[i] >= 0 && im.data[i] <= 1);
    free_image(im);
}

// Asking for the file's own size 6x4 returns it unchanged in width. Asking for 3x2 must match
// resize_image applied to the plain three-channel decode, sample for sample.
TEST_F(ImageFiles, LoadImageColorResizesOnlyWhenAsked)
{
    std::vector<unsigned char> bytes = pattern(6, 4, 3);
    ASSERT_TRUE(stbi_write_png("f.png", 6, 4, 3, bytes.data(), 18));
    image same = load_image_color((char *)"f.png", 6, 4);
    image sized = load_image_color((char *)"f.png", 3, 2);
    image ref = load_image_stb("f.png", 3);
    image expect = resize_image(ref, 3, 2);
    ASSERT_EQ(same.w, 6);
    ASSERT_EQ(sized.w, 3);
    ASSERT_EQ(sized.h, 2);
    for (int i = 0; i < 3 * 2 * 3; ++i) EXPECT_EQ(sized.data[i], expect.data[i]);
    for (image im : {same, sized, ref, expect}) free_image(im);
}

TEST_F(ImageFiles, JpegRoundTrip)
{
    const int w = 32, h = 24;
    image im = make_image(w, h, 3);
    // The gradient stays between 0.1 and (31 + 23 + 20)/100 + 0.1 = 0.84, inside [0, 1]. It is
    // smooth enough for lossy JPEG to stay within 0.05.
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) im.data[x + w * (y + h * k)] = (x + y + 10.0f * k) / 100.0f + 0.1f;
    // A name without an extension produces name.jpg, as the existence check requires.
    save_image_options(im, "out");
    ASSERT_TRUE(fs::exists("out.jpg"));
    image back = load_image_stb("out.jpg", 3);
    ASSERT_EQ(back.w, w);
    ASSERT_EQ(back.h, h);
    double err = 0;
    for (int i = 0; i < w * h * 3; ++i) err = std::max(err, (double)std::fabs(back.data[i] - im.data[i]));
    EXPECT_LT(err, 0.05);
    free_image(back);

    testing::internal::CaptureStderr();
    // In this build show_image falls back to a PNG and reports it on stderr.
    show_image(im, "shown");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not compiled with OpenCV, saving to shown.png instead\n");
    // The file the message names, losslessly.
    image shown = load_image_stb("shown.png", 3);
    ASSERT_EQ(shown.w, w);
    // PNG stores 8 bits, so the tolerance is half a quantisation step (0.5/255) plus a small
    // epsilon for float rounding.
    for (int i = 0; i < w * h * 3; ++i) ASSERT_NEAR(shown.data[i], im.data[i], 0.5 / 255 + 1e-6);
    free_image(shown);
    // The fallback writes only the PNG, not a JPEG as well.
    EXPECT_FALSE(fs::exists("shown.jpg"));

    testing::internal::CaptureStderr();
    // A directory that does not exist makes the write fail with a message instead of stopping the
    // process.
    save_image_options(im, "missing_dir/out");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write image missing_dir/out.jpg\n");
    free_image(im);
}

// A failed load must give the 10x10 three-channel placeholder, with all 300 samples zero.
void expect_placeholder(image im)
{
    ASSERT_EQ(im.w, 10);
    ASSERT_EQ(im.h, 10);
    ASSERT_EQ(im.c, 3);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(im.data[i], 0);
}

// Every bad file must give the placeholder, a stderr report and one bad.list line in load order.
TEST_F(ImageFiles, BadFilesGiveThePlaceholderAndABadListLine)
{
    std::vector<unsigned char> bytes = pattern(64, 64, 3);
    ASSERT_TRUE(stbi_write_png("full.png", 64, 64, 3, bytes.data(), 64 * 3));
    std::string png = read_file("full.png");
    // The first half of a valid PNG.
    std::ofstream("truncated.png", std::ios::binary) << png.substr(0, png.size() / 2);
    // A fixed seed keeps the noise file identical on every run.
    std::mt19937 gen(7);
    std::string noise(2000, '\0');
    for (char &ch : noise) ch = (char)(gen() & 0xff);
    std::ofstream("noise.jpg", std::ios::binary) << noise;
    // The temporary stream creates a zero-length file and closes it at once.
    std::ofstream("empty.png", std::ios::binary);
    // A header that declares 30000 x 30000 pixels followed by almost nothing.
    std::ofstream("huge.ppm", std::ios::binary) << "P6\n30000 30000\n255\n" << std::string(64, 'x');
    // Found by fuzzing: a header the decoder accepts with a width of 0 (letterboxing it divided by zero).
    std::ofstream("zero.ppm", std::ios::binary) << "P6\nPdx\x82\x96\xaa\xb4\xc8\xdc\xe6\xfa";
    // Found by fuzzing: the decoder's header reader overflowed an int on a long width.
    std::ofstream("long.pgm", std::ios::binary) << "P5" << std::string(96, '3');
    // Found by fuzzing: an empty data chunk first (after the 8-byte signature and the 25-byte header
    // chunk), where the decoder copied nothing to a null pointer.
    std::ofstream("empty_idat.png", std::ios::binary)
        << png.substr(0, 33) << std::string("\0\0\0\0IDAT\xae\x42\x60\x82", 12) << png.substr(33);

    // A null reason means only the common prefix of the message is checked, because the decoder's
    // wording for these files is not pinned down.
    struct bad_case {
        const char *file;
        const char *reason;
    };
    const bad_case cases[] = {
        {"missing.png", "can't fopen"}, {"noise.jpg", "unknown image type"}, {"empty.png", "unknown image type"},
        {"huge.ppm", "image too large"}, {"truncated.png", nullptr}, {"zero.ppm", nullptr},
        {"long.pgm", "PNM header number too long"}, {"empty_idat.png", "PNG first IDAT chunk empty"},
    };
    std::string expected_list;
    // Each load must print the quoted name and "STB Reason:" and return the placeholder. Its name
    // is appended to the expected bad.list contents in the same order.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        testing::internal::CaptureStderr();
        image im = load_image_color((char *)c.file, 0, 0);
        std::string err = testing::internal::GetCapturedStderr();
        std::string head = std::string("Cannot load image \"") + c.file + "\"\nSTB Reason: ";
        EXPECT_EQ(err.substr(0, head.size()), head);
        if (c.reason) EXPECT_EQ(err, head + c.reason + "\n");
        expect_placeholder(im);
        free_image(im);
        expected_list += std::string(c.file) + "\n";
    }
    EXPECT_EQ(read_file("bad.list"), expected_list);

    // With a 1500-character name, both the message and the bad.list line must say "name is too
    // long" instead of repeating the name.
    std::string long_name(1500, 'a');
    testing::internal::CaptureStderr();
    image im = load_image_stb(long_name.c_str(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot load image \"name is too long\"\nSTB Reason: can't fopen\n");
    free_image(im);
    EXPECT_EQ(read_file("bad.list"), expected_list + "name is too long\n");
    expected_list += "name is too long\n";

    std::vector<unsigned char> bytes2 = pattern(2, 2, 3);
    ASSERT_TRUE(stbi_write_png("ok.png", 2, 2, 3, bytes2.data(), 6));
    testing::internal::CaptureStderr();
    // Five channels is not a valid request. The decoder refuses it and the placeholder is
    // returned.
    image five = load_image_stb("ok.png", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot load image \"ok.png\"\nSTB Reason: bad req_comp\n");
    expect_placeholder(five);
    free_image(five);

    // The decoder may accept a cut JPEG (missing blocks) or refuse it; either way the result is usable.
    image jpg = make_image(32, 32, 3);
    // A uniform colour gives a small JPEG whose first half may still hold complete blocks.
    fill_image(jpg, 0.3f);
    save_image_options(jpg, "cut");
    free_image(jpg);
    std::string cut = read_file("cut.jpg");
    // The file is cut to half its size in place, using trunc.
    std::ofstream("cut.jpg", std::ios::binary | std::ios::trunc) << cut.substr(0, cut.size() / 2);
    testing::internal::CaptureStderr();
    image partial = load_image_color((char *)"cut.jpg", 0, 0);
    testing::internal::GetCapturedStderr();
    // The result is either the full 32x32 decode or the 10x10 placeholder.
    EXPECT_TRUE((partial.w == 32 && partial.h == 32) || (partial.w == 10 && partial.h == 10));
    EXPECT_EQ(partial.c, 3);
    free_image(partial);

    // A placeholder-sized request still resizes it.
    testing::internal::CaptureStderr();
    // The placeholder goes through the same resize as a real picture, so it comes back 4 wide.
    image sized = load_image_color((char *)"missing.png", 4, 4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sized.w, 4);
    free_image(sized);
}

// The resize written the plain way, one value at a time.
image reference_resize(image im, int w, int h)
{
    // Works in two passes: horizontal into part (w columns by im.h rows), then vertical into
    // resized. Each scale is (source - 1)/(target - 1), so the first and last samples line up. For
    // 4 to 7 the scale is 0.5, and x = 3 maps to 1.5, halfway between columns 1 and 2.
    image resized = make_image(w, h, im.c);
    image part = make_image(w, im.h, im.c);
    float w_scale = (float)(im.w - 1) / (w - 1);
    float h_scale = (float)(im.h - 1) / (h - 1);
    for (int k = 0; k < im.c; ++k)
        for (int r = 0; r < im.h; ++r)
            for (int x = 0; x < w; ++x) {
                float val;
                // The last column copies the source's last column, so ix + 1 is never read past
                // the edge. When w is 1 this branch always runs and w_scale is never used.
                if (x == w - 1 || im.w == 1) {
                    val = px(im, im.w - 1, r, k);
                } else {
                    float sx = x * w_scale;
                    int ix = (int)sx;
                    float dx = sx - ix;
                    val = (1 - dx) * px(im, ix, r, k) + dx * px(im, ix + 1, r, k);
                }
                part.data[x + w * (r + im.h * k)] = val;
            }
    for (int k = 0; k < im.c; ++k)
        for (int y = 0; y < h; ++y) {
            // A one-row target reads only source row 0.
            float sy = h == 1 ? 0 : y * h_scale;
            int iy = (int)sy;
            float dy = sy - iy;
            for (int x = 0; x < w; ++x) {
                // The top row's share is stored first and the lower row's share is added
                // afterwards. This fixes the order of the float operations, which matters because
                // the test compares values with exact equality.
                float val = (1 - dy) * px(part, x, iy, k);
                resized.data[x + w * (y + h * k)] = val;
            }
            // On the last target row, or for a one-row source, there is no row iy + 1, so only the
            // top term stays.
            if (y == h - 1 || im.h == 1) continue;
            for (int x = 0; x < w; ++x) {
                float val = dy * px(part, x, iy + 1, k);
                resized.data[x + w * (y + h * k)] += val;
            }
        }
    free_image(part);
    return resized;
}

TEST(Resize, MatchesPerPixelReference)
{
    struct shape {
        int sw, sh, c, w, h;
    };
    // The shapes cover enlarging and shrinking, one and two channels, one-row and one-column
    // sources, and 1x1, one-row and one-column targets.
    const shape shapes[] = {{17, 13, 3, 41, 29}, {640, 480, 3, 416, 312}, {9, 7, 1, 3, 2}, {5, 1, 2, 11, 4},
                            {1, 6, 3, 4, 9},     {8, 8, 3, 1, 1},         {8, 8, 3, 8, 1}, {7, 5, 3, 1, 5}};
    unsigned seed = 1;
    for (const auto &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.sw << "x" << s.sh << " -> " << s.w << "x" << s.h);
        image im = random_image(s.sw, s.sh, s.c, seed++);
        image fast = resize_image(im, s.w, s.h);
        image ref = reference_resize(im, s.w, s.h);
        ASSERT_EQ(fast.w, s.w);
        ASSERT_EQ(fast.h, s.h);
        ASSERT_EQ(fast.c, s.c);
        // Equality is exact, and the failing index is printed.
        for (int i = 0; i < s.w * s.h * s.c; ++i) ASSERT_EQ(fast.data[i], ref.data[i]) << i;
        for (image x : {im, fast, ref}) free_image(x);
    }
}

// The samples 0, 2, 4, 6 resized to 7 use scale 3/6 = 0.5, so target x lands on source 0.5x and
// reads the value x. The last value must be exactly 6, which the copied edge column provides.
TEST(Resize, HandComputedColumnsAndCopies)
{
    image im = make_image(4, 1, 1);
    for (int i = 0; i < 4; ++i) im.data[i] = (float)i * 2;
    image out = resize_image(im, 7, 1);
    const float expected[] = {0, 1, 2, 3, 4, 5, 6};
    for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(out.data[i], expected[i]);
    EXPECT_EQ(out.data[6], 6.0f);

    // A same-size resize still returns a new buffer holding the same values.
    image copy = resize_image(im, 4, 1);
    EXPECT_NE(copy.data, im.data);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(copy.data[i], im.data[i]);

    // A 1x2 column resized to three rows uses scale 0.5, so the middle row is the mean of 0 and 1.
    // The last row copies 1 exactly.
    image tall = make_image(1, 2, 1);
    tall.data[0] = 0;
    tall.data[1] = 1;
    image three = resize_image(tall, 1, 3);
    EXPECT_FLOAT_EQ(three.data[1], 0.5f);
    EXPECT_EQ(three.data[2], 1.0f);
    for (image x : {im, out, copy, tall, three}) free_image(x);

    // A source without pixels gives a zero-filled 3x2x3 target, 18 samples.
    image empty = make_image(0, 0, 3);
    image from_empty = resize_image(empty, 3, 2);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(from_empty.data[i], 0);
    free_image(from_empty);
    free_image(empty);
}

// A host whose fatal handler throws gets nothing leaked back when the resize's intermediate (one row of
// target width per source row) cannot be allocated; the leak checker of the sanitizer build sees it.
TEST(Resize, RefusedIntermediateLeaksNothing)
{
    struct refused {};
    // The handler turns a fatal error into a C++ exception, so the refused allocation can be
    // observed with EXPECT_THROW.
    set_fatal_error_handler([](const char *) { throw refused{}; });
    image tall = make_empty_image(2, 1 << 30, 3);  // sizes only: the intermediate fails before any read
    testing::internal::CaptureStderr();
    EXPECT_THROW(resize_image(tall, 64, 48), refused);
    const std::string err = testing::internal::GetCapturedStderr();
    // The default handler is restored before the message is checked, so later tests in this
    // process do not throw.
    set_fatal_error_handler(nullptr);
    EXPECT_NE(err.find("Calloc error"), std::string::npos) << err;
}

TEST(Letterbox, CentresThePictureOnGrey)
{
    image im = random_image(640, 480, 3, 3);
    // 640x480 is scaled by min(416/640, 416/480) = 0.65 to 416x312. That leaves (416 - 312)/2 = 52
    // grey rows above and below, and rows 52 to 363 must equal the plain resize exactly.
    image boxed = letterbox_image(im, 416, 416);
    image inner = resize_image(im, 416, 312);
    ASSERT_EQ(boxed.w, 416);
    ASSERT_EQ(boxed.h, 416);
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < 416; ++y)
            for (int x = 0; x < 416; ++x) {
                float v = px(boxed, x, y, k);
                if (y < 52 || y >= 364)
                    ASSERT_EQ(v, 0.5f);
                else
                    ASSERT_EQ(v, px(inner, x, y - 52, k));
            }
    for (image x : {im, boxed, inner}) free_image(x);

    // A picture without pixels gives the grey box alone.
    image none = make_image(0, 7, 3);
    // A source of zero width leaves only the 0.5 fill.
    image grey = letterbox_image(none, 4, 4);
    for (int i = 0; i < 4 * 4 * 3; ++i) ASSERT_EQ(grey.data[i], 0.5f);
    free_image(none);
    free_image(grey);

    // Odd leftovers go to the right bar.
    image narrow = random_image(3, 4, 1, 4);
    // A 3x4 picture in a 6x6 box is limited by its height, so only side bars appear. Column 0 and
    // column 5 are grey and column 1 holds picture.
    image nb = letterbox_image(narrow, 6, 6);
    for (int y = 0; y < 6; ++y) {
        EXPECT_EQ(px(nb, 0, y, 0), 0.5f);
        EXPECT_EQ(px(nb, 5, y, 0), 0.5f);
        EXPECT_NE(px(nb, 1, y, 0), 0.5f);
    }
    free_image(narrow);
    free_image(nb);
}

TEST(Geometry, CropRepeatsEdges)
{
    image im = random_image(6, 5, 2, 5);
    // The crop starts at (-10, 2) and is 14x6 inside a 6x5 image. Positions outside the source
    // take the nearest edge pixel, so x - 10 is clamped to 0..5 and y + 2 to 0..4.
    image c = crop_image(im, -10, 2, 14, 6);
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 14; ++x)
                EXPECT_EQ(px(c, x, y, k), px(im, std::clamp(x - 10, 0, 5), std::clamp(y + 2, 0, 4), k));
    free_image(c);
    free_image(im);
}

TEST(Geometry, ResizeMin)
{
    image wide = make_image(200, 100, 3);
    // The shorter side becomes 50 and the aspect ratio is kept, so 200x100 becomes 100x50 in a new
    // buffer.
    image r = resize_min(wide, 50);
    EXPECT_EQ(r.w, 100);
    EXPECT_EQ(r.h, 50);
    EXPECT_NE(r.data, wide.data);
    image sq = make_image(100, 100, 3);
    // When the shorter side already equals the minimum, the same buffer comes back. That is why
    // same is not freed on its own.
    image same = resize_min(sq, 100);
    EXPECT_EQ(same.data, sq.data);
    for (image x : {wide, r, sq}) free_image(x);
}

TEST(Geometry, EmbedClipsAndMirrorReverses)
{
    image src = random_image(3, 3, 1, 6);
    image dst = make_image(4, 4, 1);
    // The source is placed at x offset 2 and y offset -1, so destination (x, y) reads source (x -
    // 2, y + 1). Source row 0 and column 2 fall outside. Destination points off the placed area,
    // or mapping past the source bottom, stay 0.
    embed_image(src, dst, 2, -1);
    EXPECT_EQ(px(dst, 2, 0, 0), px(src, 0, 1, 0));
    EXPECT_EQ(px(dst, 3, 1, 0), px(src, 1, 2, 0));
    EXPECT_EQ(px(dst, 2, 2, 0), 0);
    EXPECT_EQ(px(dst, 1, 0, 0), 0);

    image m = copy_image(src);
    // A horizontal flip: column x takes column 2 - x of a width-3 image.
    mirror_image(m);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(px(m, x, y, 0), px(src, 2 - x, y, 0));
    for (image x : {src, dst, m}) free_image(x);
}

TEST(Geometry, RotateCropWithoutRotationIsIdentity)
{
    image im = random_image(8, 6, 2, 7);
    // With these arguments the output must equal the input, within float rounding.
    image out = rotate_crop_image(im, 0, 1, 8, 6, 0, 0, 1);
    for (int i = 0; i < 8 * 6 * 2; ++i) EXPECT_FLOAT_EQ(out.data[i], im.data[i]);
    free_image(out);

    image two = make_image(2, 2, 1);
    two.data[0] = 1, two.data[1] = 2, two.data[2] = 3, two.data[3] = 4;
    // The four samples 1, 2, 3, 4 average to 2.5 at the centre. Positions outside the image count
    // as zero: at (1.5, 0), half of column 1's value 2 plus half of nothing gives 1, and (-1, -1)
    // gives 0.
    EXPECT_FLOAT_EQ(bilinear_interpolate(two, 0.5f, 0.5f, 0), 2.5f);
    EXPECT_FLOAT_EQ(bilinear_interpolate(two, 1.5f, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(bilinear_interpolate(two, -1, -1, 0), 0);
    free_image(two);
    free_image(im);

    image src = random_image(20, 16, 3, 8);
    // The content is random, so only the output shape is checked: 10x10 with the source's three
    // channels.
    image aug = random_augment_image(src, 10, 1.2f, 12, 20, 10);
    EXPECT_EQ(aug.w, 10);
    EXPECT_EQ(aug.h, 10);
    EXPECT_EQ(aug.c, 3);
    free_image(aug);
    free_image(src);
}

TEST(Colour, HsvRoundTripAndHandValues)
{
    image im = random_image(16, 8, 3, 9);
    image orig = copy_image(im);
    // Every HSV component must land in [0, 1], and converting back must recover the RGB within
    // 1e-5.
    rgb_to_hsv(im);
    for (int i = 0; i < 16 * 8 * 3; ++i) {
        EXPECT_GE(im.data[i], 0);
        EXPECT_LE(im.data[i], 1);
    }
    hsv_to_rgb(im);
    for (int i = 0; i < 16 * 8 * 3; ++i) EXPECT_NEAR(im.data[i], orig.data[i], 1e-5);
    free_image(im);
    free_image(orig);

    struct hsv_case {
        float r, g, b, h, s, v;
    };
    // Hue is a fraction of a full turn. Red is 0, green 1/3 and blue 2/3, while (1, 0, 0.5) lies
    // at 330/360 = 11/12. Grey has no saturation and a hue of 0, and black is zero in every
    // component.
    const hsv_case cases[] = {
        {1, 0, 0, 0, 1, 1},          {0, 1, 0, 1.0f / 3, 1, 1},    {0, 0, 1, 2.0f / 3, 1, 1},
        {1, 0, 0.5f, 11.0f / 12, 1, 1}, {0.5f, 0.5f, 0.5f, 0, 0, 0.5f}, {0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        image p = make_image(1, 1, 3);
        p.data[0] = c.r, p.data[1] = c.g, p.data[2] = c.b;
        rgb_to_hsv(p);
        EXPECT_NEAR(p.data[0], c.h, 1e-6);
        EXPECT_NEAR(p.data[1], c.s, 1e-6);
        EXPECT_NEAR(p.data[2], c.v, 1e-6);
        free_image(p);
    }
}

TEST(Colour, DistortWrapsHueAndClamps)
{
    image p = make_image(1, 1, 3);
    p.data[0] = 0.9f, p.data[1] = 1, p.data[2] = 1;
    // HSV (0.9, 1, 1) is turned into RGB, then the hue is shifted by 0.3. 1.2 wraps to 0.2.
    hsv_to_rgb(p);
    distort_image(p, 0.3f, 1, 1);
    rgb_to_hsv(p);
    EXPECT_NEAR(p.data[0], 0.2f, 1e-5);
    free_image(p);

    image g = make_image(2, 1, 1);
    g.data[0] = 0.4f, g.data[1] = 0.8f;
    // On one channel the expectations are the third factor times each sample, clamped at 1: 0.4
    // becomes 0.8, and 0.8 becomes 1.6, clamped to 1.
    distort_image(g, 0.5f, 3, 2);
    EXPECT_FLOAT_EQ(g.data[0], 0.8f);
    EXPECT_EQ(g.data[1], 1.0f);
    free_image(g);

    image r = random_image(5, 5, 3, 10);
    // Random distortion must keep every sample in [0, 1].
    random_distort_image(r, 0.1f, 1.5f, 1.5f);
    for (int i = 0; i < 75; ++i) {
        EXPECT_GE(r.data[i], 0);
        EXPECT_LE(r.data[i], 1);
    }
    free_image(r);
}

TEST(Colour, ChannelOperations)
{
    image im = make_image(2, 1, 3);
    const float v[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    // In planar order, the red plane holds 0.1 and 0.2, green 0.3 and 0.4, and blue 0.5 and 0.6,
    // for the two pixels.
    std::copy(v, v + 6, im.data);

    image gray = grayscale_image(im);
    EXPECT_EQ(gray.c, 1);
    EXPECT_FLOAT_EQ(gray.data[0], 0.299f * 0.1f + 0.587f * 0.3f + 0.114f * 0.5f);
    // Threshold 0.3: data[2] equals it and becomes 0, while data[3] (0.4) is above it and becomes
    // 1.
    image bin = binarize_image(im, 0.3f);
    EXPECT_EQ(bin.data[1], 0);
    EXPECT_EQ(bin.data[2], 0);
    EXPECT_EQ(bin.data[3], 1);

    // Swaps the red and blue planes, so data[0] becomes 0.5 and data[4] becomes 0.1.
    rgbgr_image(im);
    EXPECT_EQ(im.data[0], 0.5f);
    EXPECT_EQ(im.data[4], 0.1f);

    // Red receives the sum of all three channels, 0.5 + 0.3 + 0.1. Green and blue are cleared.
    make_image_red(im);
    EXPECT_FLOAT_EQ(im.data[0], 0.5f + 0.3f + 0.1f);
    EXPECT_EQ(im.data[2], 0);
    EXPECT_EQ(im.data[5], 0);

    image q = make_image(3, 1, 1);
    q.data[0] = 1, q.data[1] = 0, q.data[2] = 0.5f;
    // Each value is floored to one of 255 levels, then half a level is added. 1 gives 255/255 +
    // 0.5/255, 0 gives 0.5/255, and 0.5 gives 127.5, floored to 127, so 127/255 + 0.5/255.
    quantize_image(q);
    EXPECT_EQ(q.data[0], (float)(1 + 0.5 / 255));
    EXPECT_EQ(q.data[1], (float)(0.5 / 255));
    EXPECT_EQ(q.data[2], (float)(127 / 255.0 + 0.5 / 255));

    image b = make_image(2, 2, 3);
    std::vector<unsigned char> bytes = pattern(2, 2, 3);
    // Interleaved bytes become planar samples divided by 255.
    copy_image_from_bytes(b, (char *)bytes.data());
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) EXPECT_EQ(px(b, x, y, k), (float)(bytes[k + 3 * x + 6 * y] / 255.0));
    for (image x : {im, gray, bin, q, b}) free_image(x);
}

TEST(Colour, AttentionImageBlendsWithInput)
{
    const int w = 8, h = 8, c = 3, n = w * h * c;
    image delta = random_image(w, h, c, 11);
    image input = random_image(w, h, c, 12);
    // With the last argument 0, the result must equal the input exactly.
    image att = make_attention_image(n, delta.data, input.data, w, h, c, 0);
    ASSERT_EQ(att.w, w);
    ASSERT_EQ(att.h, h);
    for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(att.data[i], input.data[i]);
    // The red conversion leaves only channel 0 non-zero before normalisation.
    free_image(att);

    image flat = make_image(w, h, c);
    // An all-zero delta with the last argument 1 must give an all-zero image.
    image a2 = make_attention_image(n, flat.data, input.data, w, h, c, 1);
    for (int i = 0; i < n; ++i) EXPECT_EQ(a2.data[i], 0);
    for (image x : {delta, input, flat, a2}) free_image(x);
}

TEST(Colour, PictureLossKeepsOnlyStrongOutputs)
{
    float v[] = {0, 0, 0, 0, 0, 0, 0, 10};
    // Only the 10 survives among the zeros.
    apply_picture_loss(v, 8, 1);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i], 0);
    EXPECT_EQ(v[7], 10);
    float w[] = {1, 2, 3, 4};
    // For {1, 2, 3, 4} with 0, the two smaller values sum to zero and 3 and 4 are kept.
    apply_picture_loss(w, 4, 0);
    EXPECT_EQ(w[0] + w[1], 0);
    EXPECT_EQ(w[2], 3);
    EXPECT_EQ(w[3], 4);
}

TEST(Drawing, BoxOutlines)
{
    image im = make_image(6, 5, 3);
    // The box's left edge at -3 is clipped to column 0 and its bottom at 9 to row 4. Rows 1 and 4
    // and columns 0 and 4 get the colours, while the inside and the pixels outside the box stay 0.
    draw_box(im, -3, 1, 4, 9, 0.2f, 0.4f, 0.6f);
    for (int x = 0; x <= 4; ++x) {
        EXPECT_EQ(px(im, x, 1, 0), 0.2f);
        EXPECT_EQ(px(im, x, 4, 2), 0.6f);
    }
    for (int y = 1; y <= 4; ++y) {
        EXPECT_EQ(px(im, 0, y, 1), 0.4f);
        EXPECT_EQ(px(im, 4, y, 1), 0.4f);
    }
    EXPECT_EQ(px(im, 2, 2, 0), 0);
    EXPECT_EQ(px(im, 5, 1, 0), 0);
    EXPECT_EQ(px(im, 2, 0, 0), 0);

    image bw = make_image(6, 6, 1);
    // A two-pixel outline with 0.8 on a zero image is expected to read 1 - 0.8 = 0.2 in both outer
    // rings. The pixel at (2,2) lies inside and stays 0.
    draw_box_width_bw(bw, 0, 0, 5, 5, 2, 0.8f);
    EXPECT_FLOAT_EQ(px(bw, 0, 0, 0), 0.2f);
    EXPECT_FLOAT_EQ(px(bw, 1, 1, 0), 0.2f);
    EXPECT_EQ(px(bw, 2, 2, 0), 0);
    // On one channel only the first colour component, 1, is written.
    draw_box(bw, 0, 0, 5, 5, 1, 1, 1);
    EXPECT_EQ(px(bw, 0, 0, 0), 1);
    free_image(im);
    free_image(bw);
}

TEST(Drawing, Colours)
{
    // With x = 0 the three channels are (1, 0, 1).
    EXPECT_EQ(get_color(2, 0, 80), 1);
    EXPECT_EQ(get_color(1, 0, 80), 0);
    EXPECT_EQ(get_color(0, 0, 80), 1);
    // Pins the x = 17 used below: 123457 mod 80.
    EXPECT_EQ(123457 % 80, 17);
    // 17/80*5 = 1.0625: between (0,0,1) and (0,1,1).
    EXPECT_NEAR(get_color(1, 17, 80), 0.0625, 1e-6);
    EXPECT_NEAR(get_color(0, 17, 80), 0, 1e-6);
    EXPECT_NEAR(get_color(2, 17, 80), 1, 1e-6);
}

TEST(Drawing, LabelsTileAndBorder)
{
    image *sizes[8];
    // The value-initialised vector gives 8 sizes of 128 entries each. Only the printable codes 32
    // to 126 get a 4x10 glyph of 0.5.
    std::vector<image> glyphs(8 * 128);
    for (int s = 0; s < 8; ++s) {
        sizes[s] = &glyphs[s * 128];
        for (int ch = 32; ch < 127; ++ch) {
            sizes[s][ch] = make_image(4, 10, 3);
            fill_image(sizes[s][ch], 0.5f);
        }
    }
    // Size index 0: each tile overlaps the previous glyph by one column; border (int)(10*0.05) = 0.
    image label = get_label_v3(sizes, "abc", 5);
    // After the first glyph, each glyph adds 3 columns because one column is shared. The shared
    // column holds the product 0.5 * 0.5 = 0.25.
    EXPECT_EQ(label.w, 4 + 3 + 3);
    EXPECT_EQ(label.h, 10);
    EXPECT_FLOAT_EQ(px(label, 3, 0, 0), 0.25f);
    EXPECT_FLOAT_EQ(px(label, 4, 0, 0), 0.5f);
    free_image(label);

    image bordered = border_image(sizes[0]['a'], 2);
    // A border of 2 on each side makes 4 + 2*2 = 8. The border is 1 and the glyph's 0.5 is kept
    // inside it.
    EXPECT_EQ(bordered.w, 8);
    EXPECT_EQ(px(bordered, 0, 0, 0), 1);
    EXPECT_EQ(px(bordered, 2, 2, 0), 0.5f);
    free_image(bordered);

    image im = make_image(20, 20, 3);
    fill_image(im, 1);
    image lab = make_image(2, 3, 3);
    const float rgb[3] = {1, 0, 0.5f};
    // The 2x3 label lands at row 1 and column 18 of a white image. It covers rows 1 to 3 and the
    // two columns left before the edge.
    draw_weighted_label(im, 1, 18, lab, rgb, 0.5f);
    // No room above row 1: the label stays at row 1; columns beyond the image are cut.
    EXPECT_FLOAT_EQ(px(im, 18, 1, 0), 0.5f);
    EXPECT_FLOAT_EQ(px(im, 19, 3, 0), 0.5f);
    EXPECT_EQ(px(im, 18, 0, 0), 1);
    EXPECT_EQ(px(im, 18, 4, 0), 1);
    free_image(im);
    free_image(lab);
    for (image &g : glyphs) free_image(g);
}

TEST(Drawing, PrintsDetectionsSortedWithExtendedOutput)
{
    char n0[] = "cat", n1[] = "dont_show_dog", n2[] = "bird";
    char *names[] = {n0, n1, n2};
    // Every probability is multiplied by objectness 1. Detection 1 passes 0.5 for both cat and
    // dog, and detection 2 passes for bird alone.
    float p0[] = {0.0f, 0.9f, 0.3f};  // only a hidden class wins: neither printed nor drawn
    float p1[] = {0.8f, 0.6f, 0.0f};
    float p2[] = {0.0f, 0.0f, 0.555f};
    detection dets[3] = {};
    float *probs[] = {p0, p1, p2};
    const box boxes[] = {{0.1f, 0.1f, 0.1f, 0.1f}, {0.6f, 0.5f, 0.2f, 0.4f}, {0.3f, 0.25f, 0.2f, 0.1f}};
    for (int i = 0; i < 3; ++i) {
        dets[i].bbox = boxes[i];
        dets[i].classes = 3;
        dets[i].prob = probs[i];
        dets[i].objectness = 1;
    }
    int count = 0;
    // Detection 0 is dropped, and the two kept report cat (0) and bird (2). The array is released
    // with std::free.
    detection_with_class *sel = get_actual_detections(dets, 3, 0.5f, &count, names);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(sel[0].best_class, 0);
    EXPECT_EQ(sel[1].best_class, 2);
    std::free(sel);

    image im = make_image(100, 200, 3);
    testing::internal::CaptureStdout();
    // In a 100x200 image, box 1 has left (0.6 - 0.1)*100 = 50, top (0.5 - 0.2)*200 = 60, width 20
    // and height 80. Bird has left (0.3 - 0.1)*100 = 20 and top (0.25 - 0.05)*200 = 40, so it is
    // printed first. 0.555 prints as 56%, and each passing class of a box gets its own line.
    draw_detections_v3(im, dets, 3, 0.5f, names, nullptr, 3, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "bird: 56%\t(left_x:   20   top_y:   40   width:   20   height:   20)\n"
              "cat: 80%\t(left_x:   50   top_y:   60   width:   20   height:   80)\n"
              "dont_show_dog: 60%\t(left_x:   50   top_y:   60   width:   20   height:   80)\n");
    // The box outline of "cat" (class 0 of 3: magenta).
    EXPECT_EQ(px(im, 50, 60, 0), 1);
    EXPECT_EQ(px(im, 50, 60, 1), 0);
    EXPECT_EQ(px(im, 50, 60, 2), 1);

    testing::internal::CaptureStdout();
    // With a final argument of 0, only name and percentage are printed.
    draw_detections_v3(im, dets, 3, 0.5f, names, nullptr, 3, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bird: 56%\ncat: 80%\ndont_show_dog: 60%\n");
    free_image(im);
}

}  // namespace

TEST_F(ImageFiles, MissingCharacterImagesComeFromTheBuiltInFont)
{
    // A user's character image wins over the font; every other glyph is drawn by the font, quietly.
    fs::create_directories("data/labels");
    // 72 is 'H', and _0 is size index 0. 0.25*255 = 63.75 is stored as 64, so it is read back as
    // 64/255.
    image own = make_image(5, 7, 3);
    fill_image(own, 0.25f);
    ASSERT_TRUE(save_image_png(own, "data/labels/72_0.png"));
    free_image(own);

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Missing character files are neither reported nor added to bad.list. The font fills them
    // without printing anything.
    image **alphabet = load_alphabet();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists("bad.list"));

    // The user's 5-wide file replaces the font glyph for 'H'.
    EXPECT_EQ(alphabet[0]['H'].w, 5);
    EXPECT_FLOAT_EQ(px(alphabet[0]['H'], 2, 3, 1), 64 / 255.f);
    for (int s = 0; s < font_size_count; ++s) {
        SCOPED_TRACE(s);
        // Glyphs grow with the size index and have ink on a white background.
        image g = font_glyph(s, 'W');
        EXPECT_EQ(alphabet[s]['W'].w, g.w);
        EXPECT_EQ(alphabet[s]['W'].h, g.h);
        EXPECT_EQ(g.h, font_glyph_height(s));
        if (s) EXPECT_GT(g.h, font_glyph_height(s - 1));
        float darkest = 1;
        for (int i = 0; i < g.w * g.h * 3; ++i) darkest = std::min(darkest, g.data[i]);
        EXPECT_LT(darkest, 0.1f);
        for (int y = 0; y < g.h; ++y) EXPECT_EQ(px(g, 0, y, 0), 1) << "a white column on the left";
        free_image(g);
    }

    // A label of built-in glyphs: each glyph's pixels where it does not overlap its neighbour, and
    // the product of the two in the shared column.
    image label = get_label_v3(alphabet, "ok", 5);
    image o = font_glyph(0, 'o'), k = font_glyph(0, 'k');
    ASSERT_EQ(label.w, o.w + k.w - 1);
    ASSERT_EQ(label.h, o.h);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < label.h; ++y)
            for (int x = 0; x < label.w; ++x) {
                float want = x < o.w - 1 ? px(o, x, y, c) : px(k, x - (o.w - 1), y, c);
                if (x == o.w - 1) want = px(o, x, y, c) * px(k, 0, y, c);
                ASSERT_FLOAT_EQ(px(label, x, y, c), want) << x << "," << y;
            }
    // The width helper must agree with the label that is actually built.
    EXPECT_EQ(font_text_width("ok", 0), label.w);

    // draw_text blends the colour in by ink coverage: full ink gives the colour, none leaves the picture.
    image canvas = make_image(label.w, label.h, 3);
    fill_image(canvas, 0.5f);
    const float rgb[3] = {1, 0, 0.25f};
    // With ink = 1 - glyph value, each sample must become 0.5*(1 - ink) + colour*ink. Only o's
    // columns before the shared one are checked.
    draw_text(canvas, 0, 0, "ok", 0, rgb);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < label.h; ++y)
            for (int x = 0; x < o.w - 1; ++x) {
                const float ink = 1 - px(o, x, y, c);
                ASSERT_NEAR(px(canvas, x, y, c), 0.5f * (1 - ink) + rgb[c] * ink, 1e-6);
            }
    free_image(canvas);
    free_image(o);
    free_image(k);
    free_image(label);
    free_alphabet(alphabet);
}

TEST(Colour, GaussianBlurKeepsMassAndSpreadsBySigma)
{
    for (float sigma : {0.7f, 1.5f, 3.f}) {
        SCOPED_TRACE(sigma);
        image im = make_image(41, 41, 2);
        // The impulse sits at the centre of channel 0.
        im.data[20 + 41 * 20] = 1;          // an impulse in channel 0
        // An image header over channel 1's plane, without a copy, so fill_image writes only that
        // plane.
        fill_image({41, 41, 1, im.data + 41 * 41}, 0.3f);  // a flat channel 1
        // The total must stay 1 and the x variance must be about sigma squared. The flat plane
        // must stay 0.3 everywhere, borders included.
        gaussian_blur_image(im, sigma);
        double mass = 0, var_x = 0;
        for (int y = 0; y < 41; ++y)
            for (int x = 0; x < 41; ++x) {
                mass += px(im, x, y, 0);
                var_x += px(im, x, y, 0) * (x - 20) * (x - 20);
                ASSERT_NEAR(px(im, x, y, 1), 0.3f, 1e-5);
            }
        EXPECT_NEAR(mass, 1, 1e-4);
        EXPECT_NEAR(var_x, sigma * sigma, 0.03 * sigma * sigma + 0.02);
        EXPECT_NEAR(px(im, 19, 20, 0), px(im, 20, 19, 0), 1e-6);  // the same kernel along both axes
        free_image(im);
    }
}

TEST(Colour, GaussianNoiseHasTheAskedDeviationAndStaysInRange)
{
    for (float stddev : {0.02f, 0.1f}) {
        SCOPED_TRACE(stddev);
        image im = make_image(200, 200, 3);
        fill_image(im, 0.5f);
        // The added noise must have a mean near 0 and an RMS within 3% of stddev over 120000
        // samples.
        add_gaussian_noise(im, stddev);
        double sum = 0, sq = 0;
        const int n = 200 * 200 * 3;
        for (int i = 0; i < n; ++i) {
            sum += im.data[i] - 0.5;
            sq += (im.data[i] - 0.5) * (im.data[i] - 0.5);
        }
        EXPECT_NEAR(sum / n, 0, 0.002);
        EXPECT_NEAR(std::sqrt(sq / n), stddev, 0.03 * stddev);
        free_image(im);
    }
    image bright = make_image(50, 50, 1);
    fill_image(bright, 1);
    // Noise on a fully white image must still leave every sample within [0, 1].
    add_gaussian_noise(bright, 0.3f);
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE(bright.data[i] >= 0 && bright.data[i] <= 1);
    free_image(bright);
}
