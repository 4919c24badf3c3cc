// Reduced-precision inference of a whole network on the CPU: which layers run in bfloat16 or 8-bit
// (the plan network_set_precision makes and forward_network follows), the calibration that measures
// their input ranges over pictures, and the calibration file.
#pragma once
#include "layers/low_precision_layers.h"
#include "quillon.h"

#include <functional>
#include <string>
#include <vector>

// What a layer writes for the layers after it. 8-bit words (the word images of lowp_words_io,
// quantised with its readers' scale and zero point) when every reader takes them: 8-bit
// convolutions that quantise their input with that scale and zero point, and max pooling, upsampling
// and routes whose own readers take words; its single-precision output may then be left unwritten.
// Any other reader keeps the layer in single precision.
struct lowp_tensor {
    bool words = false;
    float inverse_scale = 1;
    int zero_point = 0;
    std::vector<uint32_t> image;  // grown when the plan is made (and after a resize, once)
};

struct precision_plan {
    PRECISION precision = PRECISION_FP32;
    std::vector<lowp_layer> layers;  // one per layer; those left in single precision run their own pass
    std::vector<lowp_tensor> outputs;  // one per layer (8-bit): the form of its output
    lowp_scratch scratch;
};

// Layers that run in reduced precision: the kinds with such a pass, except the first layer (it reads
// the picture) and a layer whose output a detection head reads directly (its boxes and scores).
bool runs_in_reduced_precision(const network &net, int index);
// Runs layer index in its reduced precision when the plan has it and the pass is inference; false
// when the layer's own pass must run.
bool forward_in_precision(const network &net, int index, const network_state &state);
void free_precision_plan(network &net);

// The calibration of a network: per layer that runs in 8-bit, what it is and the range of its
// input (lo, hi), and its weight rows' symmetric scales (largest magnitude / 127).
struct calibration_layer {
    int index = 0;
    std::string kind;
    int groups = 0, rows = 0, depth = 0, channels = 0;
    float lo = 0, hi = 0;
    std::vector<float> weight_scales;
};
struct calibration {
    int layers = 0;    // layers of the network
    int pictures = 0;  // pictures measured
    std::vector<calibration_layer> entries;
};
// The quantile of each picture's input values taken as its range; the range is the mean over the
// pictures of those quantiles (0.01 % and 99.99 %).
constexpr double calibration_quantile = 0.9999;

// Measures the calibration of net over pictures (the network runs in single precision); false with
// error set when no picture can be read. The other form takes `count` inputs from input(i, values),
// which fills one image of network input values or returns false to skip it.
bool measure_calibration(network &net, const std::vector<std::string> &pictures, calibration &out, std::string &error);
bool measure_calibration(network &net, int count, const std::function<bool(int, float *)> &input, calibration &out,
                         std::string &error);
bool write_calibration(const char *path, const calibration &c, std::string &error);
bool read_calibration(const char *path, calibration &c, std::string &error);
// Whether the calibration describes this network's reduced-precision layers and their weights.
bool calibration_fits(const network &net, const calibration &c, std::string &error);
// Makes the plan (replacing the network's); c is read for 8-bit only. keep_words false keeps every
// tensor between layers in single precision (the same results, slower; for comparisons).
bool set_network_precision(network &net, PRECISION precision, const calibration *c, std::string &error,
                           bool keep_words = true);
// The layers that read layer i's output: the next one (except a route, which reads only the layers
// it lists) and every layer that names it (routes, shortcuts and the other linking kinds).
std::vector<std::vector<int>> layer_readers(const network &net);
