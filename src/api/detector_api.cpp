// The exported Detector class and the plain-function interface around one process-wide detector:
// a network loaded for inference, detections converted into pixel boxes, and the tracker's state.
// In a build without devices the device selection and switching steps have nothing to act on.
#include "quillon.h"

#include "image/image.h"
#include "core/device.h"
#include "core/layer.h"
#include "core/network.h"
#include "core/parser.h"
#include "detection/tracking.h"
#include "base/utils.h"
#include "core/weights.h"

#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

// State behind one Detector: avg_prediction and the three predictions are sized by the last
// layer's outputs, and next_track_id holds one counter per class of the last layer. The
// constructor fills them and the destructor frees them. make_shared value-initializes the struct,
// so prediction_index starts at 0.
struct detector_gpu_t {
    network net;
    image frame_images[3];
    float *avg_prediction;
    float *predictions[3];
    int prediction_index;
    unsigned int *next_track_id;
};

// Requires net.n >= 1; every caller here reads the last layer's outputs or classes through it.
static const layer &last_layer(const network &net) { return net.layers[net.n - 1]; }

// Classes the detection records of this network carry (their prob arrays are sized by the first head).
static int record_classes(const network &net)
{
    // The smaller of the first detection head's classes and the last layer's classes, so class
    // scans never read past a prob array. Example: a first head with 3 classes and a last layer
    // with 80 gives 3.
    for (int i = 0; i < net.n; ++i) {
        if (is_detection_head(net.layers[i].type))
            return std::min(net.layers[i].classes, last_layer(net).classes);
    }
    return last_layer(net).classes;
}

// Boxes start untracked (track_id 0) with no world position (NaN coordinates).
static bbox_t make_bbox(unsigned int x, unsigned int y, unsigned int w, unsigned int h, float prob, int class_id)
{
    bbox_t b;
    b.x = x;
    b.y = y;
    b.w = w;
    b.h = h;
    b.prob = prob;
    b.class_id = (unsigned int)class_id;
    b.track_id = 0;
    b.frame_count = 0;
    b.world_x = b.world_y = b.world_z = std::numeric_limits<float>::quiet_NaN();
    return b;
}

// A box given by its corner and size in pixels, clamped into the w x h picture before the truncation
// to whole pixels; null when the score or a coordinate is not finite (a damaged weights file).
static std::optional<bbox_t> picture_box(double left, double top, double width, double height, int w, int h,
                                         float prob, int class_id)
{
    if (!std::isfinite(prob) || !std::isfinite(left) || !std::isfinite(top) || !std::isfinite(width) ||
        !std::isfinite(height))
        return std::nullopt;
    // Using std::max(w, 0) keeps clamp's upper bound from falling below 0. Example: left -10,
    // width 50 in a 30-pixel-wide picture gives x0 0 and x1 = clamp(40, 0, 30) = 30, so the width
    // is 30.
    const double x0 = std::clamp(left, 0.0, (double)std::max(w, 0)), y0 = std::clamp(top, 0.0, (double)std::max(h, 0));
    // The lower bound x0 keeps x1 - x0 from going negative, and a negative width counts as 0.
    const double x1 = std::clamp(left + std::max(width, 0.0), x0, (double)std::max(w, 0));
    const double y1 = std::clamp(top + std::max(height, 0.0), y0, (double)std::max(h, 0));
    // After clamping, every value lies in 0..w or 0..h, so the casts to unsigned cannot wrap.
    return make_bbox((unsigned int)x0, (unsigned int)y0, (unsigned int)(x1 - x0), (unsigned int)(y1 - y0), prob,
                     class_id);
}

namespace {

// Selects a detector's device for one call and gives the caller's device back afterwards; nothing
// happens without a device.
struct device_scope {
    // -1 means no device was switched, so there is nothing to restore.
    int previous = -1;
    explicit device_scope(int device)
    {
        if (device < 0 || !device_usable()) return;
        const int current = device_current();
        // The device is already current: nothing is switched and nothing is restored.
        if (current == device) return;
        previous = current;
        device_select(device);
    }
    ~device_scope()
    {
        if (previous >= 0) device_select(previous);
    }
    device_scope(const device_scope &) = delete;
    device_scope &operator=(const device_scope &) = delete;
};

}  // namespace

Detector::Detector(std::string cfg_filename, std::string weights_filename, int gpu_id, int batch_size)
    : gpu_id(gpu_id), nms_thresh(.4f), wait_for_stream(false)
{
    detector_state = std::make_shared<detector_gpu_t>();
    detector_gpu_t &d = *detector_state;
    this->cfg_filename = cfg_filename;
    this->weights_filename = weights_filename;

    network &net = d.net;
    const device_scope device(gpu_id);
    // Reports the device only when one is usable. The scope above gives the caller's device back
    // when the constructor returns.
    if (gpu_id >= 0 && device_usable()) {
        device_select(gpu_id);
        info_print(stdout, " Used GPU %d \n", gpu_id);
    }
    net = parse_network_cfg_custom(this->cfg_filename.c_str(), batch_size, batch_size);
    // A refused weights file leaves no network behind: the destructor does not run for a
    // constructor that throws.
    release_on_fatal guard([](void *n) { free_network(*(network *)n); }, &net);
    load_weights(&net, this->weights_filename.c_str());
    // The batch is set again after the weights are loaded.
    set_batch_network(&net, batch_size);
    fuse_conv_batchnorm(net);

    const layer &l = last_layer(net);
    // These buffers are sized by the last layer's outputs, the same count detect copies into them.
    d.avg_prediction = (float *)xcalloc(l.outputs, sizeof(float));
    for (int j = 0; j < 3; ++j) {
        d.predictions[j] = (float *)xcalloc(l.outputs, sizeof(float));
        d.frame_images[j] = make_image(1, 1, 3);
    }
    d.next_track_id = (unsigned int *)xcalloc(l.classes, sizeof(unsigned int));
    // Track ids start at 1 per class, so the 0 written by make_bbox stays distinct from any
    // assigned id.
    for (int j = 0; j < l.classes; ++j) d.next_track_id[j] = 1;
}

Detector::Detector(std::string cfg_filename, std::string weights_filename, int gpu_id, int batch_size,
                   int cpu_threads)
    : Detector(std::move(cfg_filename), std::move(weights_filename), gpu_id, batch_size)
{
    // Runs only after the delegated constructor has succeeded.
    set_cpu_threads(cpu_threads);
}

Detector::~Detector()
{
    detector_gpu_t &d = *detector_state;
    // Frees the buffers with the network's own device current, then gives the caller's device
    // back.
    const device_scope device(d.net.gpu_index);
    free(d.next_track_id);
    free(d.avg_prediction);
    for (int j = 0; j < 3; ++j) {
        free(d.predictions[j]);
        free(d.frame_images[j].data);
    }
    free_network(d.net);
}

int Detector::set_precision(const std::string &precision, const std::string &calibration_file)
{
    // An empty calibration file name is passed on as null.
    return network_set_precision(&detector_state->net, precision.c_str(),
                                 calibration_file.empty() ? nullptr : calibration_file.c_str());
}

int Detector::get_net_width() const { return detector_state->net.w; }
int Detector::get_net_height() const { return detector_state->net.h; }
int Detector::get_net_color_depth() const { return detector_state->net.c; }

// Interleaved 8-bit RGB from the decoder as a planar image_t in 0..1; frees the decoded bytes.
static image_t planar_from_decoded(unsigned char *data, int w, int h)
{
    // Interleaved RGB becomes planar: channel k of pixel (x, y) moves from byte (y*w + x)*3 + k to
    // float k*w*h + y*w + x. Example: green (k 1) at x 1, y 0 moves from byte 4 to index w*h + 1.
    image im = make_image(w, h, 3);
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                im.data[(size_t)k * w * h + (size_t)y * w + x] = (float)(data[((size_t)y * w + x) * 3 + k] / 255.0);
    stbi_image_free(data);
    image_t img;
    img.h = h;
    img.w = w;
    img.c = 3;
    img.data = im.data;
    return img;
}

image_t Detector::load_image(std::string image_filename)
{
    int w = 0, h = 0, c = 0;
    unsigned char *data = nullptr;
    // Only the header is read first. The pixel count is checked in long long before decoding,
    // because a 50000x50000 picture already gives 7.5e9 values, past int. Requesting 3 channels
    // yields RGB whatever c is.
    if (stbi_info(image_filename.c_str(), &w, &h, &c) && (long long)w * h * 3 <= max_image_values)
        data = stbi_load(image_filename.c_str(), &w, &h, &c, 3);
    // A missing file, an undecodable file and a picture over max_image_values all land here.
    if (!data) throw std::runtime_error("file not found");
    return planar_from_decoded(data, w, h);
}

image_t Detector::load_encoded_image(const uint8_t *bytes, size_t data_length)
{
    int w = 0, h = 0, c = 0;
    unsigned char *data = nullptr;
    // The decoder takes an int length; the size is checked before any pixel is allocated.
    if (bytes && data_length > 0 && data_length <= (size_t)INT_MAX &&
        stbi_info_from_memory(bytes, (int)data_length, &w, &h, &c) && (long long)w * h * 3 <= max_image_values)
        data = stbi_load_from_memory(bytes, (int)data_length, &w, &h, &c, 3);
    if (!data) throw std::runtime_error("image data cannot be decoded");
    return planar_from_decoded(data, w, h);
}

void Detector::free_image(image_t m)
{
    if (m.data) free(m.data);
}

namespace {
// Frees the decoded picture even when detect throws.
struct pixels_guard {
    image_t img;
    ~pixels_guard() { Detector::free_image(img); }
};
}  // namespace

std::vector<bbox_t> Detector::detect(std::string image_filename, float thresh, bool use_mean)
{
    pixels_guard guard{load_image(image_filename)};
    return detect(guard.img, thresh, use_mean);
}

std::vector<bbox_t> Detector::detect_encoded(const uint8_t *data, size_t data_length, float thresh, bool use_mean)
{
    pixels_guard guard{load_encoded_image(data, data_length)};
    return detect(guard.img, thresh, use_mean);
}

// The picture in the network's input shape; another channel count is copied into the network's
// channels (missing ones stay 0) so the pass never reads past the pixels.
static image network_sized_copy(const network &net, image_t img)
{
    // view wraps the caller's pixels without copying them.
    image view = {img.w, img.h, img.c, img.data};
    image sized;
    if (img.w == net.w && img.h == net.h) {
        // A copy is made even at the right size, so the result can always be freed.
        sized = make_image(img.w, img.h, img.c);
        memcpy(sized.data, img.data, (size_t)img.w * img.h * img.c * sizeof(float));
    } else {
        sized = resize_image(view, net.w, net.h);
    }
    // A network built for a batch reads that many pictures: the others are left at 0.
    if (sized.c != net.c || net.batch > 1) {
        // Example: a 416x416 network with 3 channels and batch 2 gets 416*416*6 floats. Only
        // min(sized.c, net.c) channels of the first picture are copied in.
        image fitted = make_image(net.w, net.h, net.c * std::max(net.batch, 1));
        memcpy(fitted.data, sized.data, (size_t)net.w * net.h * std::min(sized.c, net.c) * sizeof(float));
        ::free_image(sized);
        sized = fitted;
    }
    return sized;
}

std::vector<bbox_t> Detector::detect(image_t img, float thresh, bool use_mean)
{
    const device_scope device(gpu_id);
    detector_gpu_t &d = *detector_state;
    network &net = d.net;
    // The stream-wait setting is handed to the network on every call.
    net.wait_for_stream = wait_for_stream;

    image sized = network_sized_copy(net, img);
    const layer &l = last_layer(net);
    float *prediction = network_predict(net, sized.data);
    // Keeps a ring of the last three raw outputs and averages them. Until three frames are stored,
    // the calloc'd zero slots count toward the mean.
    if (use_mean) {
        memcpy(d.predictions[d.prediction_index], prediction, (size_t)l.outputs * sizeof(float));
        average_three_arrays(d.predictions, l.outputs, d.avg_prediction);
        // The slot cycles 0, 1, 2, 0.
        d.prediction_index = (d.prediction_index + 1) % 3;
    }

    int nboxes = 0;
    // The picture's own size is passed, so the boxes come back relative to it.
    detection *dets = get_network_boxes(&net, img.w, img.h, thresh, 0, nullptr, 1, &nboxes, 0);
    const int classes = record_classes(net);
    // nms_thresh 0 turns suppression off.
    if (nms_thresh) do_nms_sort(dets, nboxes, classes, nms_thresh);

    std::vector<bbox_t> boxes;
    for (int i = 0; i < nboxes; ++i) {
        const box b = dets[i].bbox;
        // -1 means no class can be taken, and the detection is skipped.
        const int class_id = array_max_index(dets[i].prob, classes);
        if (class_id < 0) continue;
        const float prob = dets[i].prob[class_id];
        // Written as a negation so a NaN score, or one equal to thresh, is dropped as well.
        if (!(prob > thresh)) continue;
        // Relative centre and size become a pixel corner. Example: 640x480, x .5, y .5, w .25, h
        // .5 gives left 240, top 120, width 160, height 240.
        if (auto p = picture_box(((double)b.x - (double)b.w * 0.5) * img.w, ((double)b.y - (double)b.h * 0.5) * img.h,
                                 (double)img.w * b.w, (double)img.h * b.h, img.w, img.h, prob, class_id))
            boxes.push_back(*p);
    }
    free_detections(dets, nboxes);
    ::free_image(sized);
    return boxes;
}

std::vector<std::vector<bbox_t>> Detector::detectBatch(image_t img, int batch_size, int width, int height,
                                                       float thresh, bool make_nms)
{
    const device_scope device(gpu_id);
    network &net = detector_state->net;
    net.wait_for_stream = wait_for_stream;
    image view = {img.w, img.h, img.c, img.data};
    image_detections *r = network_predict_batch(&net, view, batch_size, width, height, thresh, .5f, nullptr, 0, 0);
    const int classes = record_classes(net);

    std::vector<std::vector<bbox_t>> result(batch_size);
    for (int b = 0; b < batch_size; ++b) {
        detection *dets = r[b].dets;
        // Suppression runs only when the caller asks for it and nms_thresh is nonzero.
        if (make_nms && nms_thresh) do_nms_sort(dets, r[b].num, classes, nms_thresh);
        for (int i = 0; i < r[b].num; ++i) {
            const box bb = dets[i].bbox;
            const int class_id = array_max_index(dets[i].prob, classes);
            if (class_id < 0) continue;
            const float prob = dets[i].prob[class_id];
            if (!(prob > thresh)) continue;
            // These boxes are already in pixels of width x height, so only the shift from centre
            // to corner is applied.
            if (auto p = picture_box((double)bb.x - (double)bb.w / 2, (double)bb.y - (double)bb.h / 2, bb.w, bb.h,
                                     width, height, prob, class_id))
                result[b].push_back(*p);
        }
    }
    free_batch_detections(r, batch_size);
    return result;
}

std::vector<bbox_t> Detector::tracking_id(std::vector<bbox_t> cur_bbox_vec, bool const change_history,
                                          int const frames_story, int const max_dist)
{
    // Uses the last layer's class count, the same count that sized next_track_id.
    const int classes = last_layer(detector_state->net).classes;
    return track_boxes_by_distance(cur_bbox_vec, track_history, detector_state->next_track_id, classes,
                                   change_history, frames_story, max_dist);
}

void *Detector::get_cuda_context()
{
    return device_context(gpu_id);
}

// ---------------------------------------------------------------- plain-function interface

static std::unique_ptr<Detector> process_detector;

extern "C" QUILLON_API int init(const char *configurationFilename, const char *weightsFilename, int gpu,
                                int batch_size)
{
    // The new detector is built before the swap. If its constructor throws, the previous detector
    // stays in place and the exception reaches the caller. The old one is destroyed when next goes
    // out of scope.
    std::unique_ptr<Detector> next(new Detector(configurationFilename, weightsFilename, gpu, batch_size));
    process_detector.swap(next);
    return 1;
}

// Copies the first boxes into a plain-interface caller's array; returns the full count.
static int copy_out_boxes(const std::vector<bbox_t> &boxes, bbox_t *out)
{
    // Copies at most DETECT_IMAGE_MAX_BOXES boxes but returns the full count, so a result above
    // that limit means the list was cut. out must hold that many boxes.
    const size_t copied = std::min(boxes.size(), (size_t)DETECT_IMAGE_MAX_BOXES);
    std::copy(boxes.begin(), boxes.begin() + copied, out);
    return (int)boxes.size();
}

extern "C" QUILLON_API int detect_image(const char *filename, bbox_t *out)
{
    // Foreign callers cannot receive C++ exceptions: an unreadable image yields no boxes.
    if (!process_detector || !filename || !out) return 0;
    try {
        // Uses a fixed threshold of .2 and no averaging.
        return copy_out_boxes(process_detector->detect(filename, .2f, false), out);
    } catch (const std::exception &) {
        return 0;
    }
}

extern "C" QUILLON_API int detect_mat(const uint8_t *data, const size_t data_length, bbox_t *out)
{
    // Unlike detect_image, failure here is reported as -1.
    if (!process_detector || !out) return -1;
    try {
        return copy_out_boxes(process_detector->detect_encoded(data, data_length, .2f, false), out);
    } catch (const std::exception &) {
        return -1;
    }
}

extern "C" QUILLON_API int dispose(void)
{
    // Destroys the process detector. Later detect calls return their failure value until init runs
    // again.
    process_detector.reset();
    return 1;
}

extern "C" QUILLON_API int get_device_count(void)
{
    return device_count();
}

extern "C" QUILLON_API int get_device_name(int gpu, char *deviceName)
{
    return device_name(gpu, deviceName) ? 1 : 0;
}

extern "C" QUILLON_API bool built_with_cuda(void)
{
    return build_has_device();
}

// Reports exactly what built_with_cuda reports.
extern "C" QUILLON_API bool built_with_cudnn(void) { return built_with_cuda(); }

// Always false in this build.
extern "C" QUILLON_API bool built_with_opencv(void) { return false; }
