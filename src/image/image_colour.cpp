// Colour of planar images: HSV conversion, distortion and its random draw, blur, noise, grayscale
// and thresholding, and the picture-optimisation loss on output values.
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

// Hue is stored as a fraction of the full turn in plane 0, saturation in plane 1 and value in
// plane 2, overwriting R, G and B in place. Planes after the third are left alone. Example: (1,
// 0.5, 0) gives h = 0.5/6 ≈ 0.083, s = 1, v = 1.
void rgb_to_hsv(image im)
{
    if (im.c < 3) return;
    size_t n = (size_t)im.w * im.h;
    float *rp = im.data, *gp = im.data + n, *bp = im.data + 2 * n;
    for (size_t i = 0; i < n; ++i) {
        float r = rp[i], g = gp[i], b = bp[i];
        float max = std::max(r, std::max(g, b));
        float min = std::min(r, std::min(g, b));
        float delta = max - min;
        float h, s, v = max;
        // Black has value 0, and dividing delta by max would be 0/0.
        if (max == 0) {
            s = 0;
            h = 0;
        } else if (delta == 0) {
            // Grey has no hue; 0/0 would put NaN into the hue plane.
            s = 0;
            h = 0;
        } else {
            s = delta / max;
            if (r == max)
                h = (g - b) / delta;
            else if (g == max)
                h = 2 + (b - r) / delta;
            else
                h = 4 + (r - g) / delta;
            // A red maximum with blue above green gives a negative sector. Magenta (1, 0, 1)
            // yields -1, which moves to 5 and then becomes 5/6.
            if (h < 0) h += 6;
            h /= 6;
        }
        rp[i] = h;
        gp[i] = s;
        bp[i] = v;
    }
}

// The hue fraction times 6 picks one of six sectors, and f is the position inside that sector.
// Zero saturation is grey at level v. Example: h = 0.25 gives 1.5, so sector 1 with f = 0.5, and
// red becomes v(1 - s/2), green v and blue p.
void hsv_to_rgb(image im)
{
    if (im.c < 3) return;
    size_t n = (size_t)im.w * im.h;
    float *hp = im.data, *sp = im.data + n, *vp = im.data + 2 * n;
    for (size_t i = 0; i < n; ++i) {
        float h = 6 * hp[i], s = sp[i], v = vp[i];
        float r, g, b;
        if (s == 0) {
            r = g = b = v;
        } else {
            int index = (int)std::floor(h);
            float f = h - index;
            float p = v * (1 - s);
            float q = v * (1 - s * f);
            float t = v * (1 - s * (1 - f));
            switch (index) {
            case 0: r = v, g = t, b = p; break;
            case 1: r = q, g = v, b = p; break;
            case 2: r = p, g = v, b = t; break;
            case 3: r = p, g = q, b = v; break;
            case 4: r = t, g = p, b = v; break;
            default: r = v, g = p, b = q; break;
            }
        }
        hp[i] = r;
        sp[i] = g;
        vp[i] = b;
    }
}

// Hue is shifted and wrapped by one turn, while saturation and value are multiplied, all before
// converting back. With fewer than three channels there is no hue, so only the first plane is
// multiplied by val.
void distort_image(image im, float hue, float sat, float val)
{
    size_t n = (size_t)im.w * im.h;
    if (im.c >= 3) {
        rgb_to_hsv(im);
        for (size_t i = 0; i < n; ++i) {
            im.data[i + n] *= sat;
            im.data[i + 2 * n] *= val;
            float h = im.data[i] + hue;
            if (h > 1) h -= 1;
            if (h < 0) h += 1;
            im.data[i] = h;
        }
        hsv_to_rgb(im);
    } else {
        for (size_t i = 0; i < n; ++i) im.data[i] *= val;
    }
    constrain_image(im);
}

void random_distort_image(image im, float hue, float saturation, float exposure)
{
    // The hue shift is symmetric around zero, so the sign of hue makes no difference.
    float dhue = random_uniform_strong(-std::fabs(hue), std::fabs(hue));
    float dsat = random_scale(saturation);
    float dexp = random_scale(exposure);
    distort_image(im, dhue, dsat, dexp);
}

void gaussian_blur_image(image im, float sigma)
{
    if (!(sigma > 0) || im.w <= 0 || im.h <= 0) return;
    // Covers three standard deviations on each side, with at least one tap per side. Sigma 1.2
    // gives radius ceil(3.6) = 4 and 9 taps.
    const int radius = std::max(1, (int)std::ceil(3 * sigma));
    std::vector<float> kernel(2 * radius + 1);
    float sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += kernel[i + radius] = std::exp(-0.5f * i * i / (sigma * sigma));
    // Normalising the kernel to sum 1 keeps a flat image unchanged.
    for (float &v : kernel) v /= sum;
    std::vector<float> line(std::max(im.w, im.h));
    for (int k = 0; k < im.c; ++k) {
        float *plane = im.data + (size_t)im.w * im.h * k;
        // Rows, then columns, each through a copy of the line so the sums read unblurred values.
        for (int pass = 0; pass < 2; ++pass) {
            // Pass 0 walks rows: step 1 along a line, and the next line starts w values on. Pass 1
            // walks columns: step w along a line, and the next column starts one value on. line is
            // sized for the longer of the two.
            const int length = pass ? im.h : im.w, lines = pass ? im.w : im.h;
            const size_t step = pass ? (size_t)im.w : 1, stride = pass ? 1 : (size_t)im.w;
            for (int l = 0; l < lines; ++l) {
                float *p = plane + stride * l;
                for (int i = 0; i < length; ++i) line[i] = p[step * i];
                for (int i = 0; i < length; ++i) {
                    float v = 0;
                    // Clamped indices repeat the edge pixel beyond the border.
                    for (int j = -radius; j <= radius; ++j) v += kernel[j + radius] * line[std::clamp(i + j, 0, length - 1)];
                    p[step * i] = v;
                }
            }
        }
    }
}

void add_gaussian_noise(image im, float stddev)
{
    const size_t n = image_size(im);
    for (size_t i = 0; i < n; i += 2) {
        // Box-Muller: two independent normal values from two uniform ones.
        const float u1 = std::max(random_unit_float(), 1e-7f), u2 = random_unit_float();
        const float r = stddev * std::sqrt(-2 * std::log(u1)), a = 6.2831853f * u2;
        im.data[i] = std::clamp(im.data[i] + r * std::cos(a), 0.f, 1.f);
        // Values are filled in pairs; with an odd count the last value uses only the cosine draw.
        if (i + 1 < n) im.data[i + 1] = std::clamp(im.data[i + 1] + r * std::sin(a), 0.f, 1.f);
    }
}

image grayscale_image(image im)
{
    // The luma weights sum to 1, and channels after the third are ignored. Pictures with one or
    // two channels have their first plane copied unchanged.
    image gray = make_image(im.w, im.h, 1);
    size_t n = (size_t)im.w * im.h;
    if (im.c < 3) {
        if (im.c > 0) std::memcpy(gray.data, im.data, n * sizeof(float));
        return gray;
    }
    for (size_t i = 0; i < n; ++i)
        gray.data[i] = 0.299f * im.data[i] + 0.587f * im.data[i + n] + 0.114f * im.data[i + 2 * n];
    return gray;
}

image binarize_image(image im, float thresh)
{
    image out = make_image(im.w, im.h, im.c);
    size_t n = image_size(im);
    // Strictly above, so a value equal to thresh becomes 0. The result is a new image.
    for (size_t i = 0; i < n; ++i) out.data[i] = im.data[i] > thresh ? 1.0f : 0.0f;
    return out;
}

// Keeps only outputs more than thresh standard deviations above their mean: the picture is pushed
// towards what already excites the network most.
void apply_picture_loss(float *values, int n, float thresh)
{
    float mean = array_sum(values, n) / n;
    float sd = std::sqrt(array_variance(values, n));
    // The negated test also zeroes NaN values.
    for (int i = 0; i < n; ++i)
        if (!(values[i] > mean + thresh * sd)) values[i] = 0;
}
