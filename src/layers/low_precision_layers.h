// The reduced-precision inference passes of the layers whose work is a product of weights and inputs
// (convolutional and connected): the product as they describe it, its weights made 8-bit or
// bfloat16 once, and the passes that read single-precision inputs and write single-precision
// outputs, so the layers around them are unchanged.
#pragma once
#include "quillon.h"

#include <cstdint>
#include <vector>

enum PRECISION { PRECISION_FP32 = 0, PRECISION_BF16 = 1, PRECISION_INT8 = 2 };
// "fp32", "bf16", "int8"; false for another word.
bool precision_from_text(const char *text, PRECISION *precision);
const char *precision_name(PRECISION precision);

// A layer's product: `groups` blocks of `rows` weight rows over `depth` inputs each, normalisation
// folded into the weights and biases as the fused inference pass has it.
struct lowp_product {
    int groups = 0, rows = 0, depth = 0;
    int channels = 0;  // input channels (inputs per image for a connected layer)
    int taps = 1;      // window positions per channel: a row holds channel by channel `taps` weights
    std::vector<float> weights, biases;
};

// What a pass keeps, made once from the product.
struct lowp_layer {
    PRECISION precision = PRECISION_FP32;
    int groups = 0, rows = 0, depth = 0;
    // The rows' depth in the packed order (window_depth_index in cpu/low_precision), channels in
    // blocks of 4 (8-bit) or 2 (bfloat16) per tap, zero weights where a block runs past the channels.
    int packed_depth = 0;
    // 8-bit: unsigned inputs q = round(x / input_scale) + zero_point; rows of signed weights
    // round(w / weight_scale[row]) and their sums.
    float input_scale = 1;
    int zero_point = 0;
    std::vector<float> weight_scales, scales;
    std::vector<int8_t> weights8;
    std::vector<int32_t> sums;
    // bfloat16 rows.
    std::vector<uint16_t> weights16;
    std::vector<float> biases;
    bool leaky = false;  // the activation applied in the product's finishing
};

// Buffers of the passes, grown on demand and kept by the network's plan.
struct lowp_scratch {
    std::vector<uint32_t> image, panels;
    std::vector<uint8_t> vector8;
    std::vector<float> columns;
};

// The unsigned 8-bit quantisation of inputs in [lo, hi] (widened to hold 0, which stays exact).
void input_quantization(float lo, float hi, float *scale, int *zero_point);
// Symmetric per-row scales: the row's largest magnitude / 127 (1 for a row of zeros).
std::vector<float> weight_scales_of(const lowp_product &p);
// The pass state of a product in a precision; weight_scales (one per row of every group) and the
// input range are used by the 8-bit precision only.
lowp_layer make_lowp_layer(const lowp_product &p, PRECISION precision, ACTIVATION activation,
                           const std::vector<float> &weight_scales, float lo, float hi);

// 8-bit tensors kept between layers as word images (4 channels of a pixel a word, quantize_u8_words'
// layout, image after image: batch x ceil(channels / 4) x pixels). A pass given `input` reads that
// image instead of quantising its single-precision input; given `output` it also writes its output
// quantised with inverse_scale and zero_point, the same bytes as quantising the single-precision
// output afterwards.
struct lowp_words_io {
    const uint32_t *input = nullptr;
    uint32_t *output = nullptr;
    float inverse_scale = 1;
    int zero_point = 0;
};
inline int word_blocks(int channels) { return (channels + 3) / 4; }

// The kinds' entry points (their rows in the kind table): whether the layer has a
// reduced-precision pass (filling p when given), and the pass itself.
bool describe_convolutional_product(const layer &l, lowp_product *p);
void forward_convolutional_lowp(const layer &l, const lowp_layer &q, const float *input, lowp_scratch &s);
// The 8-bit convolution reading and writing word images (io.input needs the channels of each group
// to fill whole words when there are several groups). Writing words, it leaves its single-precision
// output unwritten where it makes the words inside the product (one group, leaky or linear, enough
// columns), and writes it elsewhere.
void forward_convolutional_lowp(const layer &l, const lowp_layer &q, const float *input, lowp_scratch &s,
                                const lowp_words_io &io);
bool describe_connected_product(const layer &l, lowp_product *p);
void forward_connected_lowp(const layer &l, const lowp_layer &q, const float *input, lowp_scratch &s);

// Passes of layers between 8-bit convolutions on word images: exact, since the quantisation is
// monotone (the maximum of quantised values is the quantised maximum) and copies keep bytes.
// Whether the layer's pass has such a form: plain spatial max pooling; nearest upsampling at scale 1.
bool maxpool_has_words_pass(const layer &l);
bool upsample_has_words_pass(const layer &l);
void forward_maxpool_words(const layer &l, const uint32_t *input, uint32_t *output);
void forward_upsample_words(const layer &l, const uint32_t *input, uint32_t *output);
