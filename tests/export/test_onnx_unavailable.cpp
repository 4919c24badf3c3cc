// A build without the ONNX libraries: the writer refuses every request and says why.
#include "quillon.h"

#include <gtest/gtest.h>

#include <string>

TEST(OnnxExport, ABuildWithoutOnnxSaysSo)
{
    EXPECT_FALSE(built_with_onnx());
    char message[256] = "";
    EXPECT_EQ(export_onnx(QUILLON_SOURCE_DIR "/examples/shapes/shapes.cfg", nullptr, "unused.onnx", nullptr, message,
                          sizeof message),
              1);
    EXPECT_NE(std::string(message).find("built without ONNX support"), std::string::npos) << message;
}
