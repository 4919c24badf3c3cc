// The reduced-precision plan of a network, its calibration and the calibration file (text, the
// numbers in hexadecimal floating point so that they read back bit for bit).
#include "core/precision.h"
#include "base/utils.h"
#include "core/device.h"
#include "core/layer.h"
#include "core/network.h"
#include "image/image.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// The layer-kind table row for this layer's type.
const layer_kind &row_of(const layer &l)
{
    return kind_of(l.type);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than the 512-byte buffer is cut off by vsnprintf.
std::string format(const char *fmt, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// Asks the kind to fill in its reduced-precision product shape. It is only reached for layers
// whose kind has lowp_describe.
lowp_product product_of(const layer &l)
{
    lowp_product p;
    row_of(l).lowp_describe(l, &p);
    return p;
}

} // namespace

// A null product asks the kind whether it has a reduced pass at all. The first layer never does,
// and neither does a layer feeding a layer that counts detections.
bool runs_in_reduced_precision(const network &net, int index)
{
    const layer &l = net.layers[index];
    if (index == 0 || !row_of(l).lowp_describe || !row_of(l).lowp_describe(l, nullptr)) return false;
    return !(index + 1 < net.n && row_of(net.layers[index + 1]).count_detections);
}

// For each layer, the layers that read its output, with no duplicates. Every layer except a route
// reads the one before it. Kinds with links add their linked layers too, and indices outside the
// network are ignored. Example: a route at 12 with inputs {11, 8} is added to the readers of 11
// and of 8.
std::vector<std::vector<int>> layer_readers(const network &net)
{
    std::vector<std::vector<int>> readers(net.n);
    auto add = [&](int from, int j) {
        if (from >= 0 && from < net.n && std::find(readers[from].begin(), readers[from].end(), j) == readers[from].end())
            readers[from].push_back(j);
    };
    for (int j = 0; j < net.n; ++j) {
        const layer &l = net.layers[j];
        if (j > 0 && l.type != ROUTE) add(j - 1, j);
        switch (row_of(l).links) {
        case LINKS_INPUT_LAYERS:
            for (int k = 0; k < l.n && l.input_layers; ++k) add(l.input_layers[k], j);
            break;
        case LINKS_INDEX: add(l.index, j); break;
        case LINKS_EMBEDDING:
            if (l.embedding_output) add(l.embedding_layer_id, j);
            break;
        case LINKS_NONE: break;
        }
    }
    return readers;
}

namespace {

// Words for the whole batch: word_blocks(out_c) blocks times out_w times out_h, per image.
size_t word_image_size(const layer &l)
{
    return (size_t)l.batch * word_blocks(l.out_c) * l.out_w * l.out_h;
}

// Grows the image to the layer's size but never shrinks it.
uint32_t *word_image(lowp_tensor &t, const layer &l)
{
    if (t.image.size() < word_image_size(l)) t.image.resize(word_image_size(l));
    return t.image.data();
}

// A route of word images is their concatenation when each input's part fills whole words, but for
// the last input's (its padding is the route's).
bool route_has_words_pass(const network &net, const layer &l)
{
    if (l.type != ROUTE || l.groups < 1 || !l.input_layers) return false;
    for (int k = 0; k < l.n; ++k) {
        const layer &from = net.layers[l.input_layers[k]];
        const int part = from.out_c / l.groups;
        // The input's channels must split evenly into the groups. Each part must also be a
        // multiple of 4, unless there is one group and this is the last input. Example: with one
        // group, inputs of 8 then 6 channels pass, but 6 then 8 fail.
        if (from.out_c % l.groups || ((l.groups > 1 || k + 1 < l.n) && part % 4)) return false;
        if (from.out_w != l.out_w || from.out_h != l.out_h) return false;
    }
    return true;
}

// For each image, copies each input's group slice into the output at a running offset, one block
// of pixels at a time. Example: a part of 8 channels with group_id 1 starts at block 2 of its
// input.
void forward_route_words(const network &net, const layer &l, precision_plan &plan, uint32_t *out)
{
    const size_t pixels = (size_t)l.out_w * l.out_h;
    const size_t out_words = (size_t)word_blocks(l.out_c) * pixels;
    size_t offset = 0;
    for (int k = 0; k < l.n; ++k) {
        const layer &from = net.layers[l.input_layers[k]];
        const int part = from.out_c / l.groups, first = l.group_id * part / 4;
        const size_t in_words = (size_t)word_blocks(from.out_c) * pixels, words = (size_t)word_blocks(part) * pixels;
        const uint32_t *in = plan.outputs[l.input_layers[k]].image.data();
        for (int b = 0; b < l.batch; ++b)
            std::copy_n(in + b * in_words + first * pixels, words, out + b * out_words + offset);
        offset += words;
    }
}

bool between_convolutions(const network &net, const layer &l)
{
    return maxpool_has_words_pass(l) || upsample_has_words_pass(l) || route_has_words_pass(net, l);
}

// Which layers write words: those that may (8-bit convolutions, and the passes between them whose
// inputs all write words), every reader of which takes words of one scale and zero point. A layer
// that does not take words makes its inputs write single precision, so the choice is repeated
// until it holds.
void plan_words(const network &net, precision_plan &plan)
{
    const int n = net.n;
    const std::vector<std::vector<int>> readers = layer_readers(net);
    // What each layer may be: an 8-bit convolution (reading words when its groups' channels fill
    // whole words), a pass between convolutions, or neither.
    enum { NEITHER, CONVOLUTION, BETWEEN };
    std::vector<int> kind(n, NEITHER);
    for (int i = 1; i < n; ++i) {
        const layer &l = net.layers[i];
        if (plan.layers[i].precision == PRECISION_INT8 && l.type == CONVOLUTIONAL)
            kind[i] = CONVOLUTION;
        else if (between_convolutions(net, l))
            kind[i] = BETWEEN;
    }
    auto reads_words = [&](int j) {
        const layer &l = net.layers[j];
        // A grouped convolution reads words only when each group's channel count is a multiple of
        // 4.
        return kind[j] == CONVOLUTION && (l.groups == 1 || (l.c / l.groups) % 4 == 0);
    };
    auto inputs_of = [&](int i) {
        const layer &l = net.layers[i];
        return l.type == ROUTE ? std::vector<int>(l.input_layers, l.input_layers + l.n) : std::vector<int>{i - 1};
    };
    std::vector<char> on(n);
    for (int i = 0; i < n; ++i) on[i] = kind[i] != NEITHER;
    on[output_layer_index(net)] = 0;
    struct form {
        bool set = false;
        float scale = 0;
        int zero_point = 0;
    };
    std::vector<form> forms(n);
    for (bool changed = true; changed;) {
        changed = false;
        forms.assign(n, form{});
        // Readers normally come after the layer they read, so their forms are already set this
        // round.
        for (int i = n - 1; i >= 0; --i) {
            if (!on[i]) continue;
            bool ok = !readers[i].empty();
            if (kind[i] == BETWEEN)
                for (int k : inputs_of(i)) ok = ok && k >= 0 && k < n && on[k];
            for (int j : readers[i]) {
                form f;
                // Only the immediately next convolution takes words directly. Any other reader
                // leaves the form unset, which turns the layer off.
                if (j == i + 1 && reads_words(j))
                    f = {true, plan.layers[j].input_scale, plan.layers[j].zero_point};
                else if (on[j] && kind[j] == BETWEEN)
                    f = forms[j];
                if (!f.set || (forms[i].set && (f.scale != forms[i].scale || f.zero_point != forms[i].zero_point)))
                    ok = false;
                else
                    forms[i] = f;
            }
            if (!ok) {
                on[i] = 0;
                changed = true;
            }
        }
    }
    plan.outputs.resize(n);
    for (int i = 0; i < n; ++i) {
        if (!on[i]) continue;
        lowp_tensor &t = plan.outputs[i];
        t.words = true;
        // Layers still on store the reciprocal of their readers' scale and their zero point, and
        // get their word image.
        t.inverse_scale = 1 / forms[i].scale;
        t.zero_point = forms[i].zero_point;
        word_image(t, net.layers[i]);
    }
}

} // namespace

// Returns false to let the caller run the layer's usual pass. There is no plan while training. A
// layer reads words only when the previous layer writes them, and only if this one has an output
// entry, so `in` implies `out`.
bool forward_in_precision(const network &net, int index, const network_state &state)
{
    if (!net.precision || state.train) return false;
    precision_plan &plan = *net.precision;
    const lowp_layer &q = plan.layers[index];
    const layer &l = net.layers[index];
    lowp_tensor *out = plan.outputs.empty() ? nullptr : &plan.outputs[index];
    const lowp_tensor *in = out && index > 0 && plan.outputs[index - 1].words ? &plan.outputs[index - 1] : nullptr;
    // A single-precision layer that writes words is one of the passes between convolutions, run
    // directly on words.
    if (q.precision == PRECISION_FP32) {
        if (!out || !out->words) {
            // A layer and the next both in their own single-precision passes: the layer may do the
            // next one's work as it goes (a convolution pooling its rows ahead), as without a plan.
            const bool next_own = index + 1 < net.n && plan.layers[index + 1].precision == PRECISION_FP32 &&
                                  (plan.outputs.empty() || !plan.outputs[index + 1].words);
            if (!next_own || !l.forward) return false;
            network_state own = state;
            // The copy carries no plan, so the layer runs as it would in a network without one.
            own.net.precision = nullptr;
            l.forward(l, own);
            return true;
        }
        uint32_t *o = word_image(*out, l);
        if (l.type == ROUTE)
            forward_route_words(net, l, plan, o);
        else if (l.type == MAXPOOL)
            forward_maxpool_words(l, in->image.data(), o);
        else
            forward_upsample_words(l, in->image.data(), o);
        return true;
    }
    // A reduced convolution that reads or writes words goes through the word path; otherwise it
    // uses the kind's own reduced pass.
    if (in || (out && out->words)) {
        lowp_words_io io;
        io.input = in ? in->image.data() : nullptr;
        if (out->words) {
            io.output = word_image(*out, l);
            io.inverse_scale = out->inverse_scale;
            io.zero_point = out->zero_point;
        }
        forward_convolutional_lowp(l, q, state.input, plan.scratch, io);
        return true;
    }
    row_of(l).lowp_forward(l, q, state.input, plan.scratch);
    return true;
}

void free_precision_plan(network &net)
{
    // Deleting a null plan does nothing, so this also works on a network without one.
    delete net.precision;
    net.precision = nullptr;
}

// ---------------------------------------------------------------- calibration

namespace {

// Sums over the pictures of each one's low and high input quantiles; they are divided by the
// number measured.
struct range_sums {
    double lo = 0, hi = 0;
};

// The picture at the network's input size, as detection and mAP measurement give it.
image network_picture(const network &net, const std::string &path)
{
    image im = load_image_color((char *)path.c_str(), 0, 0);
    image sized = net.letter_box ? letterbox_image(im, net.w, net.h) : resize_image(im, net.w, net.h);
    free_image(im);
    return sized;
}

} // namespace

// The plan is taken out during measurement, so every layer runs in full precision, and it is put
// back afterwards. A picture the callback refuses is skipped. Before each reduced layer, the low
// and high quantiles of its input are taken from the first image, then averaged over the pictures
// that were read.
bool measure_calibration(network &net, int count, const std::function<bool(int, float *)> &input, calibration &out,
                         std::string &error)
{
    std::unique_ptr<precision_plan> kept(net.precision);
    net.precision = nullptr;
    std::vector<range_sums> sums(net.n);
    std::vector<float> values, batch((size_t)net.batch * net.inputs);
    int measured = 0;
    for (int picture = 0; picture < count; ++picture) {
        if (!input(picture, batch.data())) continue;
        // Every image of the batch is the picture; the first is measured.
        for (int b = 1; b < net.batch; ++b)
            std::copy(batch.begin(), batch.begin() + net.inputs, batch.begin() + (size_t)b * net.inputs);
        network_state state = {};
        state.net = net;
        state.input = batch.data();
        state.workspace = net.workspace;
        for (int i = 0; i < net.n; ++i) {
            state.index = i;
            const layer &l = net.layers[i];
            if (runs_in_reduced_precision(net, i)) {
                const size_t n = (size_t)l.inputs;
                values.assign(state.input, state.input + n);
                // For n values and quantile q, high is the index floor(q*(n-1)) and low is
                // floor((1-q)*(n-1)).
                const size_t low = (size_t)((1 - calibration_quantile) * (double)(n - 1));
                const size_t high = (size_t)(calibration_quantile * (double)(n - 1));
                std::nth_element(values.begin(), values.begin() + high, values.end());
                sums[i].hi += values[high];
                // After the first partition everything before `high` is no larger than it, so the
                // low quantile is found in that part alone.
                std::nth_element(values.begin(), values.begin() + low, values.begin() + high);
                sums[i].lo += values[low];
            }
            // A layer with no forward pass leaves its output as it was; the next layer still reads
            // it.
            if (l.forward) l.forward(l, state);
            state.input = l.output;
        }
        ++measured;
    }
    net.precision = kept.release();
    if (!measured) {
        error = "no picture of the list could be read";
        return false;
    }
    out = {};
    out.layers = net.n;
    out.pictures = measured;
    // Entries follow layer order and cover only the layers with a reduced pass; calibration_fits
    // and set_network_precision rely on that order.
    for (int i = 0; i < net.n; ++i) {
        if (!runs_in_reduced_precision(net, i)) continue;
        const lowp_product p = product_of(net.layers[i]);
        calibration_layer e;
        e.index = i;
        e.kind = row_of(net.layers[i]).names[0];
        e.groups = p.groups;
        e.rows = p.rows;
        e.depth = p.depth;
        e.channels = p.channels;
        e.lo = (float)(sums[i].lo / measured);
        e.hi = (float)(sums[i].hi / measured);
        e.weight_scales = weight_scales_of(p);
        out.entries.push_back(e);
    }
    return true;
}

bool measure_calibration(network &net, const std::vector<std::string> &pictures, calibration &out, std::string &error)
{
    return measure_calibration(
        net, (int)pictures.size(),
        [&](int i, float *input) {
            const std::string &path = pictures[i];
            // The file is opened first so that a missing picture is reported and skipped instead
            // of being handed to the image loader.
            FILE *f = fopen(path.c_str(), "rb");
            if (!f) {
                fprintf(stderr, " calibration: cannot read '%s', skipped\n", path.c_str());
                return false;
            }
            fclose(f);
            image sized = network_picture(net, path);
            std::copy(sized.data, sized.data + net.inputs, input);
            free_image(sized);
            return true;
        },
        out, error);
}

// ---------------------------------------------------------------- the file

namespace {

constexpr const char *file_magic = "quillon-calibration 1";

} // namespace

// Writes the magic line, two comment lines, the counts, then one line per entry with its range.
// The weight scales follow, eight to a line. Hexadecimal %a keeps the floats exact.
bool write_calibration(const char *path, const calibration &c, std::string &error)
{
    FILE *f = fopen(path, "wb");
    if (!f) {
        error = format("cannot write '%s'", path);
        return false;
    }
    fprintf(f, "%s\n", file_magic);
    fprintf(f, "# ranges: mean over the pictures of each picture's %g and %g quantiles of a layer's input\n",
            1 - calibration_quantile, calibration_quantile);
    fprintf(f, "# weights: per-row symmetric scales, largest magnitude / 127\n");
    fprintf(f, "layers %d pictures %d entries %zu\n", c.layers, c.pictures, c.entries.size());
    for (const calibration_layer &e : c.entries) {
        fprintf(f, "layer %d %s groups %d rows %d depth %d channels %d range %a %a\n", e.index, e.kind.c_str(),
                e.groups, e.rows, e.depth, e.channels, e.lo, e.hi);
        fprintf(f, "scales");
        for (size_t r = 0; r < e.weight_scales.size(); ++r)
            fprintf(f, "%s%a", r % 8 ? " " : "\n ", e.weight_scales[r]);
        fprintf(f, "\n");
    }
    fprintf(f, "end\n");
    // A failure while flushing on close is reported as a failed write.
    if (fclose(f) != 0) {
        error = format("cannot write '%s'", path);
        return false;
    }
    return true;
}

namespace {

// Reads the next word of the file into word; false at its end.
bool next_word(FILE *f, char (&word)[128])
{
    // Skips whitespace and '#' comments through the end of their line. A '#' inside a word stays
    // in the word. Characters beyond 127 are dropped, but the rest of the word is still consumed.
    int ch;
    while ((ch = fgetc(f)) != EOF) {
        if (ch == '#') {
            while ((ch = fgetc(f)) != EOF && ch != '\n') {
            }
            continue;
        }
        if (!isspace(ch)) break;
    }
    if (ch == EOF) return false;
    size_t n = 0;
    do {
        if (n + 1 < sizeof word) word[n++] = (char)ch;
    } while ((ch = fgetc(f)) != EOF && !isspace(ch));
    word[n] = 0;
    return true;
}

// Each method reads one word, and on failure sets the error with the file's name.
struct word_reader {
    FILE *f;
    std::string &error;
    const char *path;
    char word[128];

    bool expect(const char *what)
    {
        if (next_word(f, word) && !strcmp(word, what)) return true;
        error = format("'%s' is not a calibration file: '%s' expected", path, what);
        return false;
    }
    bool integer(int &v)
    {
        char *end;
        if (next_word(f, word)) {
            const long x = strtol(word, &end, 10);
            // The whole word must be a decimal count from 0 to 2^30 - 1.
            if (!*end && x >= 0 && x < (1L << 30)) {
                v = (int)x;
                return true;
            }
        }
        error = format("'%s' is not a calibration file: a count expected", path);
        return false;
    }
    bool number(float &v, bool positive)
    {
        char *end;
        if (next_word(f, word)) {
            v = strtof(word, &end);
            // Ranges may be any finite value; scales must also be above zero.
            if (!*end && std::isfinite(v) && (!positive || v > 0)) return true;
        }
        error = format("'%s' is not a calibration file: a%s number expected", path, positive ? " positive" : "");
        return false;
    }
    bool text(std::string &v)
    {
        if (next_word(f, word)) {
            v = word;
            return true;
        }
        error = format("'%s' is not a calibration file: it ends early", path);
        return false;
    }
};

} // namespace

// Reads the grammar write_calibration writes, in the same order, and the file must end with "end".
// The closer closes the file on every return.
bool read_calibration(const char *path, calibration &c, std::string &error)
{
    FILE *f = path ? fopen(path, "rb") : nullptr;
    if (!f) {
        error = format("cannot read the calibration file '%s'", path ? path : "(none)");
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> closer(f, fclose);
    word_reader r{f, error, path, {}};
    c = {};
    int entries = 0;
    if (!r.expect("quillon-calibration") || !r.expect("1") || !r.expect("layers") || !r.integer(c.layers) ||
        !r.expect("pictures") || !r.integer(c.pictures) || !r.expect("entries") || !r.integer(entries))
        return false;
    for (int i = 0; i < entries; ++i) {
        calibration_layer e;
        if (!r.expect("layer") || !r.integer(e.index) || !r.text(e.kind) || !r.expect("groups") ||
            !r.integer(e.groups) || !r.expect("rows") || !r.integer(e.rows) || !r.expect("depth") ||
            !r.integer(e.depth) || !r.expect("channels") || !r.integer(e.channels) || !r.expect("range") ||
            !r.number(e.lo, false) || !r.number(e.hi, false) || !r.expect("scales"))
            return false;
        // The scale count is capped before the resize, so a damaged count cannot ask for a huge
        // allocation.
        if ((size_t)e.groups * e.rows > (1u << 24)) {
            error = format("'%s' is not a calibration file: layer %d has too many rows", path, e.index);
            return false;
        }
        e.weight_scales.resize((size_t)e.groups * e.rows);
        for (float &s : e.weight_scales)
            if (!r.number(s, true)) return false;
        c.entries.push_back(std::move(e));
    }
    return r.expect("end");
}

// The entries must name exactly the layers with a reduced pass, in order, with the same kind and
// product shape. Each layer's own weight scales must also stay within the calibrated ones.
bool calibration_fits(const network &net, const calibration &c, std::string &error)
{
    if (c.layers != net.n) {
        error = format("it was measured on a network of %d layers, this one has %d", c.layers, net.n);
        return false;
    }
    size_t next = 0;
    for (int i = 0; i < net.n; ++i) {
        if (!runs_in_reduced_precision(net, i)) {
            if (next < c.entries.size() && c.entries[next].index == i) {
                error = format("it calibrates layer %d, which has no 8-bit pass in this network", i);
                return false;
            }
            continue;
        }
        if (next >= c.entries.size() || c.entries[next].index != i) {
            error = format("it has no range for layer %d", i);
            return false;
        }
        const calibration_layer &e = c.entries[next++];
        const lowp_product p = product_of(net.layers[i]);
        if (e.kind != row_of(net.layers[i]).names[0] || e.groups != p.groups || e.rows != p.rows ||
            e.depth != p.depth || e.channels != p.channels) {
            error = format("layer %d differs: the file has %s of %d x %d rows over %d inputs from %d channels, the "
                           "network %s of %d x %d over %d from %d",
                           i, e.kind.c_str(), e.groups, e.rows, e.depth, e.channels, row_of(net.layers[i]).names[0],
                           p.groups, p.rows, p.depth, p.channels);
            return false;
        }
        // Scales measured on other weights would clip these: a few parts in a thousand above the
        // rounding of the file are allowed.
        const std::vector<float> own = weight_scales_of(p);
        for (size_t r = 0; r < own.size(); ++r)
            if (own[r] > e.weight_scales[r] * 1.002f) {
                error = format("the weights of layer %d exceed its calibrated scales: it was measured with other "
                               "weights",
                               i);
                return false;
            }
    }
    // Entries left over calibrate layers past the last reduced layer of this network.
    if (next != c.entries.size()) {
        error = format("it calibrates layer %d, which has no 8-bit pass in this network", c.entries[next].index);
        return false;
    }
    return true;
}

// The current plan is replaced only after the new one is built. A refusal leaves the network with
// its old plan, and single precision simply removes it. The entries are consumed in the order
// calibration_fits checked them, so the lookup stays in range.
bool set_network_precision(network &net, PRECISION precision, const calibration *c, std::string &error,
                           bool keep_words)
{
    if (network_on_device(net)) {
        error = "reduced precision runs on the CPU only; this network runs on a device";
        return false;
    }
    if (precision == PRECISION_INT8 && (!c || !calibration_fits(net, *c, error))) {
        if (!c) error = "8-bit inference needs a calibration file";
        return false;
    }
    if (precision == PRECISION_FP32) {
        free_precision_plan(net);
        return true;
    }
    auto plan = std::make_unique<precision_plan>();
    plan->precision = precision;
    plan->layers.resize(net.n);
    size_t next = 0;
    for (int i = 0; i < net.n; ++i) {
        if (!runs_in_reduced_precision(net, i)) continue;
        const layer &l = net.layers[i];
        const lowp_product p = product_of(l);
        if (precision == PRECISION_INT8) {
            const calibration_layer &e = c->entries[next++];
            plan->layers[i] = make_lowp_layer(p, precision, l.activation, e.weight_scales, e.lo, e.hi);
        } else {
            plan->layers[i] = make_lowp_layer(p, precision, l.activation, {}, 0, 0);
        }
    }
    // Words are passed between layers only for 8-bit plans, and only when the caller keeps them.
    if (precision == PRECISION_INT8 && keep_words) plan_words(net, *plan);
    free_precision_plan(net);
    net.precision = plan.release();
    return true;
}

// ---------------------------------------------------------------- exported

extern "C" QUILLON_API int network_set_precision(network *net, const char *precision, const char *calibration_file)
{
    // Returns 0 on success and -1 on failure, with the error printed to stderr. A failed read of
    // the calibration file keeps the reader's own message.
    PRECISION p;
    std::string error;
    calibration c;
    if (!net) {
        error = "no network";
    } else if (!precision_from_text(precision, &p)) {
        error = format("unknown precision '%s' (fp32, bf16 or int8)", precision ? precision : "(null)");
    } else if (p == PRECISION_INT8 && !read_calibration(calibration_file, c, error)) {
    } else if (set_network_precision(*net, p, p == PRECISION_INT8 ? &c : nullptr, error)) {
        return 0;
    } else if (p == PRECISION_INT8) {
        // An 8-bit failure is reported as a mismatch between the calibration file and the network.
        error = format("the calibration file '%s' does not fit the network: %s", calibration_file, error.c_str());
    }
    fprintf(stderr, "network_set_precision: %s\n", error.c_str());
    return -1;
}

// Returns the number of pictures measured, or -1 with a message. Empty lines of the list are
// skipped. On the error paths where the list was opened but not read, it is closed at the end.
extern "C" QUILLON_API int network_calibrate(network *net, const char *picture_list, const char *calibration_file)
{
    std::string error;
    std::vector<std::string> pictures;
    FILE *list = picture_list ? fopen(picture_list, "rb") : nullptr;
    calibration c;
    if (!net || network_on_device(*net)) {
        error = "calibration runs on the CPU: build the network without a device";
    } else if (!list) {
        error = format("cannot read the picture list '%s'", picture_list ? picture_list : "(none)");
    } else {
        while (char *line = fgetl(list)) {
            if (*line) pictures.push_back(line);
            free(line);
        }
        fclose(list);
        list = nullptr;
        if (pictures.empty())
            error = format("the picture list '%s' is empty", picture_list);
        else if (measure_calibration(*net, pictures, c, error) && write_calibration(calibration_file, c, error))
            return c.pictures;
    }
    if (list) fclose(list);
    fprintf(stderr, "network_calibrate: %s\n", error.c_str());
    return -1;
}
