// A small builder over the ONNX graph record: named values, constants, nodes and the shape
// helpers the layer kinds share. Every value's first dimension is the batch.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <vector>

// A value of the graph; c, h, w are its per-image shape where it is a picture (0 otherwise).
struct tensor {
    std::string name;
    int c = 0, h = 0, w = 0;
};

onnx::AttributeProto attr_int(const char *name, int64_t value);
onnx::AttributeProto attr_float(const char *name, float value);
onnx::AttributeProto attr_ints(const char *name, const std::vector<int64_t> &values);
onnx::AttributeProto attr_string(const char *name, const char *value);

class onnx_graph {
public:
    // batch 0: the batch dimension is left free.
    onnx_graph(onnx::GraphProto &graph, int batch);

    // Prefix of the names made from now on (the layer they belong to).
    void set_prefix(const std::string &prefix) { prefix_ = prefix; }

    tensor input(const std::string &name, const std::vector<int64_t> &per_image);
    // Gives value the output name (through Identity) and declares it with its per-image dimensions
    // (-1: unknown); without batch_first the dimensions are the whole shape.
    void output(const tensor &value, const std::string &name, std::vector<int64_t> per_image = {},
                int element_type = onnx::TensorProto_DataType_FLOAT, bool batch_first = true);

    // A node with one output; shape is the per-image c, h, w of the result where known.
    tensor op(const char *type, const std::vector<tensor> &inputs, const std::vector<onnx::AttributeProto> &attributes = {},
              const std::vector<int> &shape = {});

    tensor initializer(const std::string &hint, const std::vector<int64_t> &dims, const float *values);
    tensor scalar(float value);
    tensor int_constant(const std::vector<int64_t> &values);

    // [N, per_image...], the batch kept as it is.
    tensor reshape(const tensor &x, const std::vector<int64_t> &per_image);
    // [N, everything else]
    tensor flatten(const tensor &x);
    tensor slice(const tensor &x, int64_t axis, int64_t begin, int64_t end);
    // ReduceSum or ReduceMax over one axis, the axis kept.
    tensor reduce(const char *type, const tensor &x, int64_t axis);
    // values ([1, per_image...]) repeated for every image of the input's batch.
    tensor expand_to_batch(const tensor &values, const std::vector<int64_t> &per_image);

private:
    std::string fresh(const std::string &hint);
    void declare(onnx::ValueInfoProto &info, const std::string &name, const std::vector<int64_t> &dims,
                 int element_type, bool batch_first);

    onnx::GraphProto &graph_;
    int batch_;
    std::string prefix_;
    std::string input_name_;
    int counter_ = 0;
};
