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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write_file("picture", data, size);
    try {
        image im = load_image_color(path.data(), 0, 0);
        if (im.data) {
            image boxed = letterbox_image(im, 64, 48);
            image sized = resize_image(im, 48, 64);
            check_finite(boxed);
            check_finite(sized);
            free_image(boxed);
            free_image(sized);
        }
        free_image(im);
    } catch (const fuzz_refusal &) {
    }
    return 0;
}
