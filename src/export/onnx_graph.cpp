// The graph builder of the ONNX writer: unique names, constants as initializers, and the reshapes
// that keep the batch dimension free.
#include "export/onnx_graph.h"

#include <cstring>

// The attr_* helpers each return a standalone AttributeProto of one type; op copies each one into
// its node, so one helper result can be passed to several nodes.
onnx::AttributeProto attr_int(const char *name, int64_t value)
{
    onnx::AttributeProto a;
    a.set_name(name);
    a.set_type(onnx::AttributeProto_AttributeType_INT);
    a.set_i(value);
    return a;
}

onnx::AttributeProto attr_float(const char *name, float value)
{
    onnx::AttributeProto a;
    a.set_name(name);
    a.set_type(onnx::AttributeProto_AttributeType_FLOAT);
    a.set_f(value);
    return a;
}

// An empty values vector gives an INTS attribute with no entries.
onnx::AttributeProto attr_ints(const char *name, const std::vector<int64_t> &values)
{
    onnx::AttributeProto a;
    a.set_name(name);
    a.set_type(onnx::AttributeProto_AttributeType_INTS);
    for (int64_t v : values) a.add_ints(v);
    return a;
}

onnx::AttributeProto attr_string(const char *name, const char *value)
{
    onnx::AttributeProto a;
    a.set_name(name);
    a.set_type(onnx::AttributeProto_AttributeType_STRING);
    a.set_s(value);
    return a;
}

onnx_graph::onnx_graph(onnx::GraphProto &graph, int batch) : graph_(graph), batch_(batch) {}

// The counter is shared by every prefix and never resets, so names stay unique even if a prefix
// repeats: with prefix "p", hint "Conv" and counter 12 the name is "pConv_12", and the next call
// gives 13.
std::string onnx_graph::fresh(const std::string &hint) { return prefix_ + hint + "_" + std::to_string(counter_++); }

// With batch_first, a batch dimension comes first: a fixed value when batch_ is non-zero,
// otherwise the symbolic "batch". Each negative entry of dims adds a dimension with neither value
// nor parameter, which leaves that size unknown.
void onnx_graph::declare(onnx::ValueInfoProto &info, const std::string &name, const std::vector<int64_t> &dims,
                         int element_type, bool batch_first)
{
    info.set_name(name);
    onnx::TypeProto_Tensor *type = info.mutable_type()->mutable_tensor_type();
    type->set_elem_type(element_type);
    onnx::TensorShapeProto *shape = type->mutable_shape();
    if (batch_first) {
        onnx::TensorShapeProto_Dimension *d = shape->add_dim();
        if (batch_) d->set_dim_value(batch_);
        else d->set_dim_param("batch");
    }
    for (int64_t v : dims) {
        onnx::TensorShapeProto_Dimension *d = shape->add_dim();
        if (v >= 0) d->set_dim_value(v);
    }
}

tensor onnx_graph::input(const std::string &name, const std::vector<int64_t> &per_image)
{
    declare(*graph_.add_input(), name, per_image, onnx::TensorProto_DataType_FLOAT, true);
    // expand_to_batch reads the run-time batch size from this name, so with a free batch, input
    // must be called before expand_to_batch.
    input_name_ = name;
    tensor t{name};
    // Only a three-entry per-image shape marks the value as a picture; any other shape leaves c, h
    // and w at 0.
    if (per_image.size() == 3) {
        t.c = (int)per_image[0];
        t.h = (int)per_image[1];
        t.w = (int)per_image[2];
    }
    return t;
}

void onnx_graph::output(const tensor &value, const std::string &name, std::vector<int64_t> per_image, int element_type,
                        bool batch_first)
{
    onnx::NodeProto *node = graph_.add_node();
    node->set_op_type("Identity");
    node->set_name(name);
    node->add_input(value.name);
    node->add_output(name);
    // Without given dimensions, a picture value declares its c, h, w; a non-picture value is
    // declared with the batch dimension alone.
    if (per_image.empty() && value.c) per_image = {value.c, value.h, value.w};
    // NonMaxSuppression's selection has no batch dimension: it lists (image, class, box) rows.
    if (element_type == onnx::TensorProto_DataType_INT64) {
        per_image = {-1, 3};
        batch_first = false;
    }
    declare(*graph_.add_output(), name, per_image, element_type, batch_first);
}

tensor onnx_graph::op(const char *type, const std::vector<tensor> &inputs,
                      const std::vector<onnx::AttributeProto> &attributes, const std::vector<int> &shape)
{
    onnx::NodeProto *node = graph_.add_node();
    // The node's name is its output's name, so both come from the same fresh call.
    const std::string out = fresh(type);
    node->set_op_type(type);
    node->set_name(out);
    for (const tensor &t : inputs) node->add_input(t.name);
    node->add_output(out);
    for (const onnx::AttributeProto &a : attributes) *node->add_attribute() = a;
    tensor t{out};
    // The result is a picture only when the caller passes all three of c, h, w; otherwise they
    // stay 0.
    if (shape.size() == 3) {
        t.c = shape[0];
        t.h = shape[1];
        t.w = shape[2];
    }
    return t;
}

tensor onnx_graph::initializer(const std::string &hint, const std::vector<int64_t> &dims, const float *values)
{
    onnx::TensorProto *init = graph_.add_initializer();
    const std::string name = fresh(hint);
    init->set_name(name);
    init->set_data_type(onnx::TensorProto_DataType_FLOAT);
    // count is the product of dims, and an empty dims gives 1. For example, dims {16, 3, 3, 3}
    // copies 432 floats (1728 bytes) from values, which must hold that many.
    size_t count = 1;
    for (int64_t d : dims) {
        init->add_dims(d);
        count *= (size_t)d;
    }
    // Raw data is little-endian, as the floats of this (x86-64) machine are.
    init->set_raw_data(std::string(reinterpret_cast<const char *>(values), count * sizeof(float)));
    return {name};
}

tensor onnx_graph::scalar(float value)
{
    onnx::TensorProto *init = graph_.add_initializer();
    const std::string name = fresh("scalar");
    init->set_name(name);
    init->set_data_type(onnx::TensorProto_DataType_FLOAT);
    // No dims are added, so this is a rank-0 tensor, and its value goes into float_data rather
    // than raw_data.
    init->add_float_data(value);
    return {name};
}

tensor onnx_graph::int_constant(const std::vector<int64_t> &values)
{
    onnx::TensorProto *init = graph_.add_initializer();
    const std::string name = fresh("ints");
    init->set_name(name);
    init->set_data_type(onnx::TensorProto_DataType_INT64);
    // Always a 1-D tensor whose length is the number of values.
    init->add_dims((int64_t)values.size());
    for (int64_t v : values) init->add_int64_data(v);
    return {name};
}

tensor onnx_graph::reshape(const tensor &x, const std::vector<int64_t> &per_image)
{
    // 0 copies the input's batch dimension, whatever it is at run time.
    std::vector<int64_t> shape = {0};
    // For example, per_image {256, 13, 13} gives the shape constant {0, 256, 13, 13}, and the
    // result carries c, h, w of 256, 13, 13.
    shape.insert(shape.end(), per_image.begin(), per_image.end());
    std::vector<int> known;
    if (per_image.size() == 3) known = {(int)per_image[0], (int)per_image[1], (int)per_image[2]};
    return op("Reshape", {x, int_constant(shape)}, {}, known);
}

tensor onnx_graph::flatten(const tensor &x) { return op("Flatten", {x}, {attr_int("axis", 1)}); }

tensor onnx_graph::slice(const tensor &x, int64_t axis, int64_t begin, int64_t end)
{
    // Begin, end and axis each become a one-element INT64 input; with no steps input the step is
    // 1. The result carries no picture shape.
    return op("Slice", {x, int_constant({begin}), int_constant({end}), int_constant({axis})});
}

tensor onnx_graph::reduce(const char *type, const tensor &x, int64_t axis)
{
    // At this opset ReduceSum takes its axes as an input, ReduceMax still as an attribute.
    if (!strcmp(type, "ReduceSum")) return op(type, {x, int_constant({axis})}, {attr_int("keepdims", 1)});
    // ReduceMax and any other type take this attribute path.
    return op(type, {x}, {attr_ints("axes", {axis}), attr_int("keepdims", 1)});
}

tensor onnx_graph::expand_to_batch(const tensor &values, const std::vector<int64_t> &per_image)
{
    // With a fixed batch the target shape is a constant: batch 4 and per_image {3, 2} give {4, 3,
    // 2}.
    tensor shape;
    if (batch_) {
        std::vector<int64_t> dims = {batch_};
        dims.insert(dims.end(), per_image.begin(), per_image.end());
        shape = int_constant(dims);
    } else {
        // With a free batch, the size comes from the graph input's runtime shape (its first
        // element), joined with per_image, and not from values.
        const tensor batch = slice(op("Shape", {tensor{input_name_}}), 0, 0, 1);
        shape = op("Concat", {batch, int_constant(per_image)}, {attr_int("axis", 0)});
    }
    // Expand broadcasts the leading 1 of values against the batch entry of shape.
    return op("Expand", {values, shape});
}
