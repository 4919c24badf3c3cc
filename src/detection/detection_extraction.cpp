// Detection extraction: the candidates of every detection head of a network counted, allocated and
// filled, and the prediction steps that size an image for the network and run it.
#include "detection/detection_extraction.h"

#include "base/utils.h"
#include "core/layer.h"
#include "core/network.h"
#include "image/image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Candidates of every detection head, counted, allocated in one array and filled head by head in
// layer order; count and fill use the same strict threshold, so the fill ends at the array's end.

// The head whose class count and extras size every detection record of the network.
static const layer &detection_template_layer(const network &net)
{
    for (int i = 0; i < net.n; ++i)
        if (is_detection_head(net.layers[i].type)) return net.layers[i];
    return net.layers[net.n - 1];
}

// Candidates of every head for the pass (batch < 0: the single-image pass).
static int count_detections(const network &net, float thresh, int batch)
{
    int count = 0;
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (const layer_count_detections_fn f = kind_of(l.type).count_detections) count += f(l, thresh, batch);
    }
    return count;
}

int network_num_detections(network *net, float thresh) { return count_detections(*net, thresh, -1); }

int network_num_detections_batch(network *net, float thresh, int batch)
{
    return count_detections(*net, thresh, batch);
}

static detection *allocate_network_boxes(const network &net, int count)
{
    const layer &l = detection_template_layer(net);
    detection *dets = (detection *)xcalloc(count, sizeof(detection));
    for (int i = 0; i < count; ++i) {
        dets[i].prob = (float *)xcalloc(l.classes, sizeof(float));
        if (kind_of(l.type).uncertain_boxes) dets[i].uc = (float *)xcalloc(4, sizeof(float));
        if (l.coords > 4) dets[i].mask = (float *)xcalloc(l.coords - 4, sizeof(float));
        if (l.embedding_output) dets[i].embeddings = (float *)xcalloc(l.embedding_size, sizeof(float));
        dets[i].embedding_size = l.embedding_size;
    }
    return dets;
}

extern "C" QUILLON_API detection *make_network_boxes(network *net, float thresh, int *num)
{
    const int count = network_num_detections(net, thresh);
    if (num) *num = count;
    return allocate_network_boxes(*net, count);
}

detection *make_network_boxes_batch(network *net, float thresh, int *num, int batch)
{
    *num = network_num_detections_batch(net, thresh, batch);
    return allocate_network_boxes(*net, *num);
}

// A damaged weights file can make a head produce NaN or infinite values: such a detection keeps its
// place in the array but carries no box and no score, so nothing downstream reports or converts it.
static void clear_non_finite(detection *dets, const detection *end)
{
    for (detection *d = dets; d < end; ++d) {
        const box &b = d->bbox;
        bool finite = std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.w) && std::isfinite(b.h) &&
                      std::isfinite(d->objectness);
        for (int j = 0; finite && d->prob && j < d->classes; ++j) finite = std::isfinite(d->prob[j]);
        if (finite) continue;
        d->bbox = box{0, 0, 0, 0};
        d->objectness = 0;
        if (d->prob) std::fill(d->prob, d->prob + d->classes, 0.f);
    }
}

// batch < 0: the single-image path (image 0).
static void fill_detections(network *net, int w, int h, float thresh, int *map, int relative, detection *dets,
                            int letter, int batch)
{
    int head_classes = -1;
    // The records' prob arrays are sized by the template head; a head with more classes is cut to them.
    const detection_request request = {w,      h,     net->w, net->h, thresh, map, relative,
                                       letter, batch, detection_template_layer(*net).classes, &head_classes};
    detection *cursor = dets;
    for (int i = 0; i < net->n; ++i) {
        const layer &l = net->layers[i];
        if (const layer_fill_detections_fn f = kind_of(l.type).fill_detections) cursor += f(l, request, cursor);
    }
    clear_non_finite(dets, cursor);
}

void fill_network_detections(network *net, int w, int h, float thresh, float hier, int *map, int relative,
                             detection *dets, int letter)
{
    fill_detections(net, w, h, thresh, map, relative, dets, letter, -1);
}

void fill_network_detections_batch(network *net, int w, int h, float thresh, float hier, int *map, int relative,
                                   detection *dets, int letter, int batch)
{
    fill_detections(net, w, h, thresh, map, relative, dets, letter, batch);
}

extern "C" QUILLON_API detection *get_network_boxes(network *net, int w, int h, float thresh, float hier, int *map,
                                                    int relative, int *num, int letter)
{
    detection *dets = make_network_boxes(net, thresh, num);
    fill_network_detections(net, w, h, thresh, hier, map, relative, dets, letter);
    return dets;
}

extern "C" QUILLON_API void free_detections(detection *dets, int n)
{
    for (int i = 0; i < n; ++i) {
        std::free(dets[i].prob);
        std::free(dets[i].uc);
        std::free(dets[i].mask);
        std::free(dets[i].embeddings);
    }
    std::free(dets);
}

extern "C" QUILLON_API void free_batch_detections(image_detections *entries, int n)
{
    for (int i = 0; i < n; ++i) free_detections(entries[i].dets, entries[i].num);
    free(entries);
}

// The picture as the network reads it: w x h x c of the network. Pictures with another channel
// count are copied into the network's channels (missing ones stay 0) so the pass never reads past them.
static float *predict_sized(network *net, image im, bool letter)
{
    if (net->batch != 1) set_batch_network(net, 1);
    image sized = im;
    bool own = false;
    if (im.w != net->w || im.h != net->h) {
        sized = letter ? letterbox_image(im, net->w, net->h) : resize_image(im, net->w, net->h);
        own = true;
    }
    if (sized.c != net->c) {
        image fitted = make_image(net->w, net->h, net->c);
        const size_t plane = (size_t)net->w * net->h;
        memcpy(fitted.data, sized.data, plane * std::min(sized.c, net->c) * sizeof(float));
        if (own) free_image(sized);
        sized = fitted;
        own = true;
    }
    float *p = network_predict(*net, sized.data);
    if (own) free_image(sized);
    return p;
}

extern "C" QUILLON_API float *network_predict_image(network *net, image im)
{
    return predict_sized(net, im, false);
}

extern "C" QUILLON_API float *network_predict_image_letterbox(network *net, image im)
{
    return predict_sized(net, im, true);
}

extern "C" QUILLON_API image_detections *network_predict_batch(network *net, image im, int batch_size, int w, int h,
                                                               float thresh, float hier, int *map, int relative,
                                                               int letter)
{
    // The pass reads a full batch; a picture holding fewer values is copied into a zero-padded batch.
    const size_t needed = (size_t)net->batch * net->inputs;
    const size_t given = (size_t)std::max(im.w, 0) * std::max(im.h, 0) * std::max(im.c, 0);
    if (given < needed) {
        float *padded = (float *)xcalloc(needed, sizeof(float));
        if (given) memcpy(padded, im.data, given * sizeof(float));
        network_predict(*net, padded);
        free(padded);
    } else {
        network_predict(*net, im.data);
    }
    image_detections *entries = (image_detections *)xcalloc(batch_size, sizeof(image_detections));
    // The heads hold net->batch images; entries beyond them stay empty rather than read past the outputs.
    const int images = std::min(batch_size, net->batch);
    for (int b = 0; b < images; ++b) {
        int num = 0;
        detection *dets = make_network_boxes_batch(net, thresh, &num, b);
        fill_network_detections_batch(net, w, h, thresh, hier, map, relative, dets, letter, b);
        entries[b].num = num;
        entries[b].dets = dets;
    }
    return entries;
}
