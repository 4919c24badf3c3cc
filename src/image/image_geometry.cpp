// Geometry of planar images: resize, embed, letterbox, crop, channel swaps, mirroring, the
// attention overlay, and the sampled rotation and crop used by augmentation.
#include "image/image.h"
#include "image/image_pixels.h"
#include "base/utils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Two-pass bilinear resize: rows are first stretched to width w into part (w × im.h), then columns
// are stretched to height h. The scale (im.w-1)/(w-1) maps corner pixels onto corner pixels, so 5
// columns resized to 3 sample columns 0, 2 and 4. Same-size input returns a copy, so the caller
// always owns the result.
extern "C" QUILLON_API image resize_image(image im, int w, int h)
{
    if (im.w == w && im.h == h) return copy_image(im);
    if (w <= 0 || h <= 0 || im.w <= 0 || im.h <= 0) return make_image(w, h, im.c);
    // A host's fatal handler may throw when an allocation is refused (a very tall source makes the
    // intermediate large): the buffer already made must not leak then.
    image part = make_image(w, im.h, im.c);
    image resized{};
    try {
        resized = make_image(w, h, im.c);
    } catch (...) {
        free_image(part);
        throw;
    }
    // With w or h equal to 1 these divide by zero, but the result is never read in that case:
    // there are no interpolated columns, and sy is forced to 0.
    float w_scale = (float)(im.w - 1) / (w - 1);
    float h_scale = (float)(im.h - 1) / (h - 1);

    // Column taps are the same for every row: compute them once. The last target column (and
    // every column of a one-pixel-wide source) copies the last source pixel.
    int interpolated = im.w == 1 ? 0 : w - 1;
    std::vector<int> ix(interpolated);
    std::vector<float> fx(interpolated);
    for (int x = 0; x < interpolated; ++x) {
        float sx = x * w_scale;
        ix[x] = (int)sx;
        fx[x] = sx - ix[x];
    }
    for (int k = 0; k < im.c; ++k) {
        for (int r = 0; r < im.h; ++r) {
            const float *src = im.data + (size_t)im.w * (r + (size_t)im.h * k);
            float *dst = part.data + (size_t)w * (r + (size_t)im.h * k);
            for (int x = 0; x < interpolated; ++x) {
                float dx = fx[x];
                dst[x] = (1 - dx) * src[ix[x]] + dx * src[ix[x] + 1];
            }
            for (int x = interpolated; x < w; ++x) dst[x] = src[im.w - 1];
        }
    }
    for (int k = 0; k < im.c; ++k) {
        for (int y = 0; y < h; ++y) {
            // A one-row target would divide by zero in its scale: it takes the first source row.
            float sy = h == 1 ? 0.0f : y * h_scale;
            int iy = (int)sy;
            float dy = sy - iy;
            float *dst = resized.data + (size_t)w * (y + (size_t)h * k);
            const float *a = part.data + (size_t)w * (iy + (size_t)im.h * k);
            // The last row and a one-row source have no row below them to read. At the last row,
            // sy lands on the last source row, so dy is at most a rounding remainder. Example: 3
            // rows resized to 5 give a scale of 0.5, and y = 1 averages source rows 0 and 1.
            if (y == h - 1 || im.h == 1) {
                for (int x = 0; x < w; ++x) dst[x] = (1 - dy) * a[x];
            } else {
                const float *b = a + w;
                for (int x = 0; x < w; ++x) dst[x] = (1 - dy) * a[x] + dy * b[x];
            }
        }
    }
    free_image(part);
    return resized;
}

void embed_image(image source, image dest, int dx, int dy)
{
    // Clips the copied rectangle to dest, working in source coordinates. dx = -3 with a source 10
    // wide and a dest 5 wide copies columns 3..7 to dest 0..4. Rows are overwritten by memcpy, and
    // channels beyond the smaller count are untouched.
    int x0 = std::max(0, -dx), x1 = std::min(source.w, dest.w - dx);
    int y0 = std::max(0, -dy), y1 = std::min(source.h, dest.h - dy);
    if (x0 >= x1 || y0 >= y1) return;
    int channels = std::min(source.c, dest.c);
    for (int k = 0; k < channels; ++k)
        for (int y = y0; y < y1; ++y)
            std::memcpy(dest.data + (dx + x0) + (size_t)dest.w * (dy + y + (size_t)dest.h * k),
                        source.data + x0 + (size_t)source.w * (y + (size_t)source.h * k),
                        (size_t)(x1 - x0) * sizeof(float));
}

extern "C" QUILLON_API image letterbox_image(image im, int w, int h)
{
    image boxed = make_image(w, h, im.c);
    fill_image(boxed, 0.5f);
    if (im.w < 1 || im.h < 1) return boxed;  // nothing to scale
    int new_w, new_h;
    // The smaller ratio decides which side fills its target. 1280×720 into 416×416 scales to
    // 416×234, centred 91 rows down on a 0.5 grey background. int64 keeps the product from
    // overflowing.
    if ((float)w / im.w < (float)h / im.h) {
        new_w = w;
        new_h = (int)(((int64_t)im.h * w) / im.w);
    } else {
        new_h = h;
        new_w = (int)(((int64_t)im.w * h) / im.h);
    }
    image resized = resize_image(im, new_w, new_h);
    embed_image(resized, boxed, (w - new_w) / 2, (h - new_h) / 2);
    free_image(resized);
    return boxed;
}

extern "C" QUILLON_API image crop_image(image im, int dx, int dy, int w, int h)
{
    image cropped = make_image(w, h, im.c);
    if (im.w <= 0 || im.h <= 0) return cropped;
    for (int k = 0; k < im.c; ++k) {
        for (int y = 0; y < h; ++y) {
            // Coordinates outside the source repeat its edge pixels, so dx and dy may be negative
            // or run past the border.
            int r = std::clamp(y + dy, 0, im.h - 1);
            const float *src = im.data + (size_t)im.w * (r + (size_t)im.h * k);
            float *dst = cropped.data + (size_t)w * (y + (size_t)h * k);
            for (int x = 0; x < w; ++x) dst[x] = src[std::clamp(x + dx, 0, im.w - 1)];
        }
    }
    return cropped;
}

extern "C" QUILLON_API image resize_min(image im, int min)
{
    int w, h;
    // The shorter side becomes min and the other side scales by integer division, so 640×480 with
    // min 240 gives 320×240. When nothing changes, im itself is returned rather than a copy.
    if (im.w < im.h) {
        w = min;
        h = (im.h * min) / im.w;
    } else {
        h = min;
        w = (im.w * min) / im.h;
    }
    if (w == im.w && h == im.h) return im;
    return resize_image(im, w, h);
}

extern "C" QUILLON_API void rgbgr_image(image im)
{
    if (im.c < 3) return;
    size_t n = (size_t)im.w * im.h;
    // Swaps planes 0 and 2, turning RGB into BGR and back.
    for (size_t i = 0; i < n; ++i) std::swap(im.data[i], im.data[i + 2 * n]);
}

void mirror_image(image im)
{
    for (int k = 0; k < im.c; ++k)
        for (int y = 0; y < im.h; ++y) {
            float *row = im.data + (size_t)im.w * (y + (size_t)im.h * k);
            std::reverse(row, row + im.w);
        }
}

extern "C" QUILLON_API void copy_image_from_bytes(image im, char *pdata)
{
    const unsigned char *bytes = (const unsigned char *)pdata;
    // pdata is interleaved, with c bytes per pixel and rows of w pixels. Reading it as unsigned
    // makes 255 become 1.0.
    for (int k = 0; k < im.c; ++k)
        for (int y = 0; y < im.h; ++y)
            for (int x = 0; x < im.w; ++x)
                im.data[x + (size_t)im.w * y + (size_t)im.w * im.h * k] =
                    (float)(bytes[k + (size_t)im.c * x + (size_t)im.c * im.w * y] / 255.0);
}

extern "C" QUILLON_API void quantize_image(image im)
{
    size_t n = image_size(im);
    // Truncates to a multiple of 1/255 and then adds half a step (1/510), so 0.5 becomes 127/255 +
    // 1/510 ≈ 0.5.
    for (size_t i = 0; i < n; ++i)
        im.data[i] = (float)((int)((double)im.data[i] * 255) / 255.0 + 0.00196078431372549);
}

extern "C" QUILLON_API void make_image_red(image im)
{
    size_t n = (size_t)im.w * im.h;
    for (size_t i = 0; i < n; ++i) {
        float sum = 0;
        for (int k = 0; k < im.c; ++k) {
            sum += im.data[i + n * k];
            im.data[i + n * k] = 0;
        }
        // Each pixel's channel sum goes into plane 0, and the other planes are zeroed.
        if (im.c > 0) im.data[i] = sum;
    }
}

extern "C" QUILLON_API image make_attention_image(int img_size, float *original_delta_cpu, float *original_input_cpu,
                                                  int w, int h, int c, float alpha)
{
    image attention = make_empty_image(w, h, c);
    // attention wraps the caller's delta buffer, so make_image_red and the normalisation below
    // rewrite that buffer in place, and it is not freed here. img_size must count the values of
    // both buffers and of the w×h×c result.
    attention.data = original_delta_cpu;
    make_image_red(attention);

    float min = 999999, max = -999999, sum = 0;
    for (int i = 0; i < img_size; ++i) {
        float v = original_delta_cpu[i];
        min = std::min(min, v);
        max = std::max(max, v);
        sum += v;
    }
    // Each value becomes its distance from the mean, relative to the range, times 4. With min 0,
    // max 2 and mean 0.5, a value of 2 gives 3.
    float mean = img_size > 0 ? sum / img_size : 0;
    float range = max - min;
    // A flat gradient has no attention anywhere rather than 0/0.
    for (int i = 0; i < img_size; ++i)
        original_delta_cpu[i] = range > 0 ? std::fabs(mean - original_delta_cpu[i]) / range * 4 : 0;

    // Shrinking by four and enlarging again smooths the map before it is blended with the input by
    // alpha.
    image small = resize_image(attention, w / 4, h / 4);
    image enlarged = resize_image(small, w, h);
    free_image(small);
    for (int i = 0; i < img_size; ++i)
        enlarged.data[i] = enlarged.data[i] * alpha + (1 - alpha) * original_input_cpu[i];
    return enlarged;
}

float bilinear_interpolate(image im, float x, float y, int k)
{
    int ix = (int)std::floor(x);
    int iy = (int)std::floor(y);
    float dx = x - ix;
    float dy = y - iy;
    // The weights come from the fractional parts: x = 2.25, y = 1.5 gives 0.375 for (2,1) and
    // (2,2), and 0.125 for (3,1) and (3,2). floor puts negative coordinates on the lower side, so
    // -0.5 gives ix -1.
    return (1 - dy) * (1 - dx) * pixel_or_zero(im, ix, iy, k) + dy * (1 - dx) * pixel_or_zero(im, ix, iy + 1, k) +
           (1 - dy) * dx * pixel_or_zero(im, ix + 1, iy, k) + dy * dx * pixel_or_zero(im, ix + 1, iy + 1, k);
}

image rotate_crop_image(image im, float rad, float s, int w, int h, float dx, float dy, float aspect)
{
    double cx = im.w / 2.0, cy = im.h / 2.0;
    double cs = std::cos((double)rad), sn = std::sin((double)rad);
    image rot = make_image(w, h, im.c);
    for (int k = 0; k < im.c; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Inverse mapping: each output pixel, taken relative to the output centre and
                // shifted by dx, dy, is divided by s and stretched by aspect horizontally. It is
                // then rotated by rad about the source centre, so every output pixel gets a
                // sample.
                double u = (x - w / 2.0) / s * aspect + dx / s * aspect;
                double t = (y - h / 2.0) / s + dy / s;
                float rx = (float)(cs * u - sn * t + cx);
                float ry = (float)(sn * u + cs * t + cy);
                rot.data[x + (size_t)w * (y + (size_t)h * k)] = bilinear_interpolate(im, rx, ry, k);
            }
    return rot;
}

image random_augment_image(image im, float angle, float aspect, int low, int high, int size)
{
    aspect = random_scale(aspect);
    int r = random_int_range(low, high);
    // r is the drawn target length for the shorter side after the aspect stretch, and scale maps
    // that side onto it.
    int min = (int)std::min((float)im.h, im.w * aspect);
    float scale = (float)r / min;
    float rad = (float)(random_uniform(-angle, angle) * 2 * M_PI / 360);
    // The largest shift is half of the scaled size's excess over size, or zero when it fits.
    // 500×400 at aspect 1 with r = 300 gives scale 0.75 and 375×300, so for size 256 the shifts
    // reach 59.5 and 22.
    float dx = std::max(0.0f, (im.w * scale / aspect - size) / 2);
    float dy = std::max(0.0f, (im.h * scale - size) / 2);
    dx = random_uniform(-dx, dx);
    dy = random_uniform(-dy, dy);
    return rotate_crop_image(im, rad, scale, size, size, dx, dy, aspect);
}
