// The ONNX writer of a build without the ONNX libraries: every request is answered with the reason.
#include "export/onnx_export.h"

bool onnx_export_available() { return false; }

std::string export_network_onnx(network &, const onnx_export_options &, const char *)
{
    return onnx_unavailable_message;
}
