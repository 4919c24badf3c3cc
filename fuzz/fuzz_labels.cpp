// Label-file text through the training loader's label reader and box augmentation into truth rows.
#include "train/data.h"
#include "fuzz_support.h"

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace {
// Set once by the initializer and read for every input; the truth writer opens the label file that
// matches this path.
std::string image_path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    // The truth writer maps an image path to its label path: ".../x.jpg" reads ".../x.txt".
    const std::string dir = fuzz_scratch_path("labels");
    mkdir(dir.c_str(), 0755);
    // The ".jpg" ending must stay four characters long, because each input's label path is made by
    // cutting the last four characters.
    image_path = dir + "/sample.jpg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string label = image_path.substr(0, image_path.size() - 4) + ".txt";
    FILE *f = fopen(label.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    try {
        const int max_boxes = 8, truth_size = 6;
        std::vector<float> truth((size_t)max_boxes * truth_size, 0);
        // The first two bytes also set the transform: byte 0 gives dx in 0 to 255/512, and byte 1
        // gives sx in 0.5 to about 1.5 (byte 128 gives sx = 1).
        const float dx = size ? (float)data[0] / 512 : 0, sx = size > 1 ? 0.5f + (float)data[1] / 256 : 1;
        write_detection_truth(image_path.c_str(), max_boxes, truth_size, truth.data(), 3, (int)(size & 1), dx, -dx,
                              sx, 1 / sx, 32, 32);
        for (int i = 0; i < max_boxes; ++i) {
            const float *t = &truth[(size_t)i * truth_size];
            // A zero first value marks an unused truth row.
            if (!t[0]) continue;
            for (int k = 0; k < 4; ++k)
                if (!std::isfinite(t[k]) || t[k] < 0 || t[k] > 1) abort();
            // Three classes were passed in, so a class index must lie in 0..2.
            if (t[4] < 0 || t[4] >= 3) abort();
        }
    } catch (const fuzz_refusal &) {
    }
    return 0;
}
