// Writing a built network as an ONNX model: standard operators only, checked before it is written.
// Builds without ONNX support answer every request with a message saying so (no_onnx.cpp).
#pragma once
#include "quillon.h"

#include <string>

// The opset every exported graph uses: the newest that both the ONNX schema the library is built on
// and the runtime the tests check against know.
inline constexpr int onnx_export_opset = 17;

// Whether this build writes ONNX models, and what a build without them answers.
bool onnx_export_available();
inline constexpr const char *onnx_unavailable_message =
    "this library was built without ONNX support (configure with the ONNX and protobuf development packages "
    "installed, or -DQUILLON_ONNX=ON)";

// Exports net (built, weights read, batch normalisation not yet folded: the export folds it) to
// path. Returns an empty string on success, otherwise what went wrong, naming the layer where one
// cannot be expressed. The network's parameters may be folded in place.
std::string export_network_onnx(network &net, const onnx_export_options &options, const char *path);
