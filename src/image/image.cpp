// Planar float images: construction, copying, decoding through the stb decoder, and JPEG and PNG
// saving through the stb writer.
#include "image/image.h"
#include "image/image_pixels.h"

#include "base/utils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

static_assert(sizeof(image) == 24, "image crosses the library boundary");

namespace {

image decode_failure(const char *filename, const char *reason)
{
    const char *name = std::strlen(filename) < 1024 ? filename : "name is too long";
    std::fprintf(stderr, "Cannot load image \"%s\"\nSTB Reason: %s\n", name, reason ? reason : "unknown");
    FILE *bad = std::fopen("bad.list", "a");
    if (bad) {
        std::fprintf(bad, "%s\n", name);
        std::fclose(bad);
    }
    return make_image(10, 10, 3);
}

}  // namespace
extern "C" QUILLON_API image make_image(int w, int h, int c)
{
    image out = make_empty_image(w, h, c);
    out.data = (float *)xcalloc((size_t)h * w * c, sizeof(float));
    return out;
}

image make_empty_image(int w, int h, int c)
{
    image out;
    out.w = w;
    out.h = h;
    out.c = c;
    out.data = nullptr;
    return out;
}

extern "C" QUILLON_API void free_image(image m)
{
    if (m.data) std::free(m.data);
}

image copy_image(image im)
{
    image copy = im;
    copy.data = (float *)xcalloc(image_size(im), sizeof(float));
    if (im.data) std::memcpy(copy.data, im.data, image_size(im) * sizeof(float));
    return copy;
}

void fill_image(image im, float value)
{
    std::fill(im.data, im.data + image_size(im), value);
}

void constrain_image(image im)
{
    size_t n = image_size(im);
    for (size_t i = 0; i < n; ++i) im.data[i] = std::clamp(im.data[i], 0.0f, 1.0f);
}


// Sample k of a pixel of `from` samples, as a pixel of `to` samples: grey spreads to colour, colour
// becomes grey by luminance, a missing alpha is opaque, a dropped one is ignored.
static float converted_sample(const float *pixel, int from, int to, int k)
{
    bool alpha_out = to == 2 || to == 4;
    bool alpha_in = from == 2 || from == 4;
    if (alpha_out && k == to - 1) return alpha_in ? pixel[from - 1] : 1.0f;
    if (from >= 3 && to <= 2) return (77 * pixel[0] + 150 * pixel[1] + 29 * pixel[2]) / 256.0f;
    return from <= 2 ? pixel[0] : pixel[k];
}

static bool is_pnm_file(const char *filename)
{
    char magic[2] = {};
    FILE *f = fopen(filename, "rb");
    if (!f) return false;
    size_t got = fread(magic, 1, 2, f);
    fclose(f);
    return got == 2 && magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6');
}

// The decoder reads an any-map header's numbers into an int with no bound, so a long run of digits
// overflows it. Such headers are refused first; nine digits always fit.
static bool pnm_header_numbers_fit(const char *filename)
{
    FILE *f = fopen(filename, "rb");
    if (!f) return true;
    const int p = getc(f), t = getc(f);
    bool fit = true;
    if (p == 'P' && (t == '5' || t == '6')) {
        auto space = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        int c = getc(f);
        for (int k = 0; k < 3 && fit; ++k) {
            for (;;) {
                while (c != EOF && space(c)) c = getc(f);
                if (c != '#') break;
                while (c != EOF && c != '\n' && c != '\r') c = getc(f);
            }
            int digits = 0;
            for (; c >= '0' && c <= '9'; c = getc(f)) ++digits;
            fit = digits <= 9;
        }
    }
    fclose(f);
    return fit;
}

// The decoder copies a PNG's first data chunk into a buffer it allocates only for data, so an empty
// first IDAT chunk hands a null pointer to memcpy (undefined behaviour, found by fuzzing). No encoder
// writes one; such files are refused before the decoder reads them.
static bool png_first_data_chunk_empty(const char *filename)
{
    FILE *f = fopen(filename, "rb");
    if (!f) return false;
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char head[8];
    bool empty = false;
    if (fread(head, 1, 8, f) == 8 && !memcmp(head, signature, 8)) {
        // Chunk by chunk: length (big-endian), type, data, checksum.
        while (fread(head, 1, 8, f) == 8) {
            const unsigned long length = (unsigned long)head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3];
            if (!memcmp(head + 4, "IDAT", 4)) {
                empty = length == 0;
                break;
            }
            if (length > (1ul << 31) || fseek(f, (long)length + 4, SEEK_CUR)) break;
        }
    }
    fclose(f);
    return empty;
}

// Portable any-map samples are big-endian; some decoder releases hand them over unswapped. Ask the
// decoder once with a one-pixel file whose sample is 0x0102.
static bool pnm_16_bit_samples_swapped()
{
    static const bool swapped = [] {
        static const unsigned char probe[] = {'P', '5', '\n', '1', ' ', '1', '\n', '6', '5', '5', '3', '5', '\n', 1, 2};
        int w, h, c;
        unsigned short *v = stbi_load_16_from_memory(probe, sizeof probe, &w, &h, &c, 1);
        bool result = v && v[0] == 0x0201;
        stbi_image_free(v);
        return result;
    }();
    return swapped;
}

// The decoder's pixels, released however the conversion ends (a refused allocation may unwind
// through a host's error handler).
struct decoder_free {
    void operator()(void *p) const { stbi_image_free(p); }
};
template <class T> using decoded = std::unique_ptr<T, decoder_free>;

// Sixteen-bit files are decoded at their own sample count and converted here: the decoder's own
// conversion of a 16-bit grey file to colour treats its samples as bytes and reads past its buffer.
static image load_image_16(const char *filename, int channels)
{
    int w, h, c;
    const decoded<unsigned short> held(stbi_load_16(filename, &w, &h, &c, 0));
    const unsigned short *data = held.get();
    if (!data) return decode_failure(filename, stbi_failure_reason());
    if (w < 1 || h < 1 || c < 1 || c > 4) return decode_failure(filename, "bad image");
    if ((long long)w * h * channels > max_image_values) return decode_failure(filename, "image too large");
    bool swap = is_pnm_file(filename) && pnm_16_bit_samples_swapped();
    image im = make_image(w, h, channels);
    size_t n = (size_t)w * h;
    float pixel[4];
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < c; ++k) {
            unsigned short v = data[i * c + k];
            if (swap) v = (unsigned short)(v >> 8 | v << 8);
            pixel[k] = (float)(v / 65535.0);
        }
        for (int k = 0; k < channels; ++k) im.data[n * k + i] = converted_sample(pixel, c, channels, k);
    }
    return im;
}

image load_image_stb(const char *filename, int channels)
{
    // The decoder aborts on a component count it cannot produce; refuse it here instead.
    if (channels < 0 || channels > 4) return decode_failure(filename, "bad req_comp");
    if (!pnm_header_numbers_fit(filename)) return decode_failure(filename, "PNM header number too long");
    if (png_first_data_chunk_empty(filename)) return decode_failure(filename, "PNG first IDAT chunk empty");
    int w, h, c;
    if (!stbi_info(filename, &w, &h, &c)) return decode_failure(filename, stbi_failure_reason());
    if (w < 1 || h < 1) return decode_failure(filename, "empty image");
    int out_c = channels ? channels : c;
    if ((long long)w * h * out_c > max_image_values) return decode_failure(filename, "image too large");
    if (stbi_is_16_bit(filename)) return load_image_16(filename, out_c);
    const decoded<unsigned char> held(stbi_load(filename, &w, &h, &c, channels));
    const unsigned char *data = held.get();
    if (!data) return decode_failure(filename, stbi_failure_reason());
    if (w < 1 || h < 1) return decode_failure(filename, "empty image");
    if (channels) c = channels;
    if ((long long)w * h * c > max_image_values) return decode_failure(filename, "image too large");
    image im = make_image(w, h, c);
    for (int k = 0; k < c; ++k) {
        float *plane = im.data + (size_t)w * h * k;
        for (int y = 0; y < h; ++y) {
            const unsigned char *row = data + (size_t)c * w * y + k;
            float *out = plane + (size_t)w * y;
            for (int x = 0; x < w; ++x) out[x] = (float)(row[(size_t)c * x] / 255.0);
        }
    }
    return im;
}

image load_image(const char *filename, int w, int h, int c)
{
    image out = load_image_stb(filename, c);
    if (h && w && (h != out.h || w != out.w)) {
        image resized = resize_image(out, w, h);
        free_image(out);
        out = resized;
    }
    return out;
}

extern "C" QUILLON_API image load_image_color(char *filename, int w, int h)
{
    return load_image(filename, w, h, 3);
}

void save_image_options(image im, const char *name)
{
    std::string file = std::string(name) + ".jpg";
    size_t n = (size_t)im.w * im.h;
    unsigned char *bytes = (unsigned char *)xcalloc(image_size(im) ? image_size(im) : 1, 1);
    for (int k = 0; k < im.c; ++k) {
        for (size_t i = 0; i < n; ++i) {
            float v = 255 * im.data[i + n * k];
            // Out-of-range values wrap like the integer conversion would; non-finite ones become 0.
            int iv = (v > (float)INT_MIN && v < (float)INT_MAX) ? (int)v : 0;
            bytes[k + im.c * i] = (unsigned char)iv;
        }
    }
    if (!stbi_write_jpg(file.c_str(), im.w, im.h, im.c, bytes, 80))
        std::fprintf(stderr, "Failed to write image %s\n", file.c_str());
    std::free(bytes);
}

void image_to_interleaved_bytes(image im, unsigned char *bytes)
{
    const size_t n = (size_t)im.w * im.h;
    for (int k = 0; k < im.c; ++k)
        for (size_t i = 0; i < n; ++i) {
            const float v = im.data[i + n * k];
            // Written as (v > 0 ? ...) so that NaN becomes 0.
            bytes[k + im.c * i] = (unsigned char)std::lround(255 * (v > 0 ? (v < 1 ? v : 1) : 0));
        }
}

void image_from_interleaved_bytes(const unsigned char *bytes, image im)
{
    const size_t n = (size_t)im.w * im.h;
    for (int k = 0; k < im.c; ++k)
        for (size_t i = 0; i < n; ++i) im.data[i + n * k] = (float)(bytes[k + im.c * i] / 255.0);
}

int save_image_png(image im, const char *path)
{
    std::vector<unsigned char> bytes(image_size(im) ? image_size(im) : 1);
    image_to_interleaved_bytes(im, bytes.data());
    return stbi_write_png(path, im.w, im.h, im.c, bytes.data(), im.w * im.c) ? 1 : 0;
}

std::vector<unsigned char> encode_jpeg(image im, int quality)
{
    std::vector<unsigned char> bytes(image_size(im) ? image_size(im) : 1), jpeg;
    image_to_interleaved_bytes(im, bytes.data());
    auto append = [](void *context, void *data, int size) {
        auto *out = static_cast<std::vector<unsigned char> *>(context);
        out->insert(out->end(), (unsigned char *)data, (unsigned char *)data + size);
    };
    if (!stbi_write_jpg_to_func(append, &jpeg, im.w, im.h, im.c, bytes.data(), quality)) jpeg.clear();
    return jpeg;
}

void show_image(image im, const char *name)
{
    // The message names a PNG file, so that is the file written (a JPEG there would leave the
    // reader looking for a file that does not exist).
    info_print(stderr, "Not compiled with OpenCV, saving to %s.png instead\n", name);
    const std::string file = std::string(name) + ".png";
    if (!save_image_png(im, file.c_str())) std::fprintf(stderr, "Failed to write image %s\n", file.c_str());
}
