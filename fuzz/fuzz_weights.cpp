// Arbitrary weights bytes into a small fixed detector, then one detection through the Detector class:
// every box must lie inside the picture and the JSON frame must hold finite numbers only.
#include "fuzz_support.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *const detector_cfg = R"([net]
width=32
height=32
channels=3

[convolutional]
batch_normalize=1
filters=8
size=3
stride=2
pad=1
activation=leaky

[convolutional]
filters=21
size=1
activation=linear

[vumo]
mask=0,1,2
anchors=4,4, 8,8, 16,16
classes=2
num=3
)";

std::string cfg_path;

// The JSON frame of the same detections through the plain-function path: no "inf" or "nan" token.
void check_json_frame(const std::string &cfg, const std::string &weights)
{
    network *net = load_network_custom(cfg.c_str(), weights.c_str(), 0, 1);
    image im = make_image(40, 24, 3);
    for (int i = 0; i < im.w * im.h * im.c; ++i) im.data[i] = (float)(i % 13) / 12;
    network_predict_image(net, im);
    int n = 0;
    detection *dets = get_network_boxes(net, im.w, im.h, 0.01f, 0.5f, nullptr, 1, &n, 0);
    do_nms_sort(dets, n, 2, 0.4f);
    char first[] = "a", second[] = "b", file[] = "x.jpg";
    char *names[] = {first, second};
    char *json = detection_to_json(dets, n, 2, names, 1, file);
    if (json && (strstr(json, "inf") || strstr(json, "nan"))) abort();
    free(json);
    free_detections(dets, n);
    free_image(im);
    free_network_ptr(net);
    free(net);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    cfg_path = fuzz_write_file("detector.cfg", (const uint8_t *)detector_cfg, strlen(detector_cfg));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string weights = fuzz_write_file("detector.weights", data, size);
    try {
        Detector detector(cfg_path, weights, 0, 1);
        std::vector<float> pixels(40 * 24 * 3);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (float)(i % 17) / 16;
        image_t img{24, 40, 3, pixels.data()};
        check_json_frame(cfg_path, weights);
        for (const bbox_t &b : detector.detect(img, 0.01f)) {
            if (b.x > (unsigned)img.w || b.y > (unsigned)img.h || b.w > img.w - b.x || b.h > img.h - b.y ||
                !std::isfinite(b.prob))
                abort();
        }
    } catch (const fuzz_refusal &) {
    }
    return 0;
}
