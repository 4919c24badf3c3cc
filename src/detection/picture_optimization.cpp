// Picture optimisation: nudges an image, through a random shift, scale and flip, towards what
// excites the network's strongest outputs, by running the network down to a chosen layer.
#include "quillon.h"

#include "base/utils.h"
#include "core/network.h"
#include "image/image.h"
#include "image/image_pixels.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Gradient of the picture loss with respect to the input pixels of im.
image picture_input_gradient(network *net, image im, float thresh)
{
    image delta = make_image(im.w, im.h, im.c);
    resize_network(net, im.w, im.h);
    network_state state = {};
    state.input = im.data;
    state.delta = delta.data;
    state.train = 1;
    state.net = *net;
    forward_network(*net, state);
    layer last = net->layers[net->n - 1];
    std::memcpy(last.delta, last.output, (size_t)last.outputs * sizeof(float));
    apply_picture_loss(last.delta, last.outputs, thresh);
    backward_network(*net, state);
    return delta;
}

}  // namespace

extern "C" QUILLON_API void optimize_picture(network *net, image orig, int max_layer, float scale, float rate,
                                             float thresh, int norm)
{
    net->n = max_layer + 1;
    int dx = std::rand() % 16 - 8;
    int dy = std::rand() % 16 - 8;
    int flip = std::rand() % 2;

    image crop = crop_image(orig, dx, dy, orig.w, orig.h);
    image im = resize_image(crop, (int)(orig.w * scale), (int)(orig.h * scale));
    if (flip) mirror_image(im);

    image delta = picture_input_gradient(net, im, thresh);

    if (flip) mirror_image(delta);
    image resized = resize_image(delta, orig.w, orig.h);
    image out = crop_image(resized, -dx, -dy, orig.w, orig.h);
    // A flat gradient has no variance to normalise by; it stays zero instead of becoming NaN.
    if (norm && array_variance(out.data, (int)image_size(out)) > 0) array_normalize(out.data, (int)image_size(out));
    size_t n = image_size(orig);
    for (size_t i = 0; i < n; ++i) orig.data[i] += rate * out.data[i];
    constrain_image(orig);

    free_image(crop);
    free_image(im);
    free_image(delta);
    free_image(resized);
    free_image(out);
}
