// The exported ONNX writer: builds the network of a cfg with its weights at the requested input size
// and hands it to the writer of src/export.
#include "export/onnx_export.h"

#include "core/network.h"

#include <cstdio>
#include <cstring>
#include <string>

extern "C" QUILLON_API bool built_with_onnx(void) { return onnx_export_available(); }

// Writes the reason into message, cut to message_size by snprintf. A null message or zero size
// only returns 1, which is every failure's code.
static int fail(const std::string &why, char *message, size_t message_size)
{
    if (message && message_size) snprintf(message, message_size, "%s", why.c_str());
    return 1;
}

extern "C" QUILLON_API int export_onnx(const char *cfg, const char *weights, const char *path,
                                       const onnx_export_options *options, char *message, size_t message_size)
{
    // Null options means value-initialized defaults.
    const onnx_export_options chosen = options ? *options : onnx_export_options{};
    if (!cfg || !path) return fail("export_onnx needs a cfg file and an output path", message, message_size);
    if (!onnx_export_available()) return fail(onnx_unavailable_message, message, message_size);
    // Example: width 416 with height 0 is refused. Both 0 keeps the cfg's input size.
    if (chosen.batch < 0 || chosen.width < 0 || chosen.height < 0 || (chosen.width == 0) != (chosen.height == 0))
        return fail("the batch must be 0 or more, and width and height both given (positive) or both 0", message,
                    message_size);
    if (chosen.nms && !chosen.decode) return fail("the suppression (nms) needs decoded boxes (decode)", message, message_size);
    // Readability is checked before loading, so an unreadable cfg is reported through message.
    if (FILE *f = fopen(cfg, "r")) fclose(f);
    else return fail(std::string("cannot read the cfg file ") + cfg, message, message_size);
    // A null weights path skips this check and is passed on as is.
    if (weights) {
        if (FILE *f = fopen(weights, "rb")) fclose(f);
        else return fail(std::string("cannot read the weights file ") + weights, message, message_size);
    }
    network *net = load_network_custom(cfg, weights, 0, 1);
    std::string why;
    // The network is resized only when a width was given.
    if (chosen.width && resize_network(net, chosen.width, chosen.height) != 0)
        why = "the network cannot be resized to " + std::to_string(chosen.width) + "x" + std::to_string(chosen.height);
    // An empty string from the writer means success.
    if (why.empty()) why = export_network_onnx(*net, chosen, path);
    free_network_ptr(net);
    // free_network_ptr releases the network's contents, and free then releases the struct itself.
    free(net);
    return why.empty() ? 0 : fail(why, message, message_size);
}
