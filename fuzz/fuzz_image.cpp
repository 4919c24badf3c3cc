// Image bytes through decoding, letterboxing and resizing to a network size.
#include "fuzz_support.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    return 0;
}

static void check_finite(image im)
{
    for (size_t i = 0; i < (size_t)im.w * im.h * im.c; ++i)
        if (!std::isfinite(im.data[i])) abort();
}

// Frees its image however the input ends: a refusal thrown from a later step (a resize too large
// for the allocation limit, say) must not leak the decoded picture, or a long run fills memory.
struct held_image {
    image im{};
    held_image &operator=(image other)
    {
        free_image(im);
        im = other;
        return *this;
    }
    ~held_image() { free_image(im); }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write_file("picture", data, size);
    try {
        held_image im, boxed, sized;
        im = load_image_color(path.data(), 0, 0);
        if (im.im.data) {
            boxed = letterbox_image(im.im, 64, 48);
            sized = resize_image(im.im, 48, 64);
            check_finite(boxed.im);
            check_finite(sized.im);
        }
    } catch (const fuzz_refusal &) {
    }
    return 0;
}
