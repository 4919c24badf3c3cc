// The simulated cuDNN's handles and descriptors, its status strings, and the checks and tensor
// moves its computing entry points share (see dnn_context.h).
#include "gpu/simulated/dnn/dnn_context.h"
#include "gpu/simulated/dnn/sim_dnn.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace quillon_sim::dnn {

namespace {

// Keeps a registry of the handles and descriptors created here, guarded by objects_mutex, and
// implements the cuDNN calls that create, set and destroy them. create registers a
// value-initialised record with its kind; each Set call checks the record is live and of its kind
// and validates every argument before writing; destroy unregisters before deleting. Computing
// entry points use tensor_of and its siblings, which also demand the record was set,
// working_handle, which demands the creating device be current, and refuse, which prints the
// reason and returns the status. load and store move tensors between strided half or float memory
// and dense float vectors.
std::mutex objects_mutex;
// The registry of live handles and descriptors. Its keys are the addresses inverted, so that it does
// not itself keep a descriptor reachable: one the library never destroys is still reported by the
// leak check at exit. Handles live as long as the process by design and are held reachable. The
// entry type is private to this file, which keeps the map's code out of the exported symbols.
struct live_object {
    // is_live compares it, so a record passed as the wrong kind counts as not live.
    object_kind kind;
    const void *handle;  // the handle itself; null for a descriptor
};
using live_objects = std::unordered_map<uintptr_t, live_object>;
// Bitwise inversion is one-to-one, so distinct addresses never share a key.
uintptr_t key_of(const void *p) { return ~(uintptr_t)p; }
// Never destroyed: calls made while other statics are destroyed still find it.
live_objects &objects()
{
    static live_objects *live = new live_objects;
    return *live;
}

// Atomic so the switch can be set and read from any thread without objects_mutex.
std::atomic<bool> half_refusal{false};

} // namespace

void refuse_half_precision(bool refuse) { half_refusal = refuse; }
bool half_refused() { return half_refusal; }

void remember(const void *p, object_kind k)
{
    std::lock_guard<std::mutex> l(objects_mutex);
    // Assignment, not insertion: an address reused after an earlier record was deleted takes the
    // new kind. Only handles store their own pointer, which keeps them reachable.
    objects()[key_of(p)] = live_object{k, k == object_kind::handle ? p : nullptr};
}

void forget(const void *p)
{
    std::lock_guard<std::mutex> l(objects_mutex);
    // Erasing an address that is not registered does nothing.
    objects().erase(key_of(p));
}

bool is_live(const void *p, object_kind k)
{
    std::lock_guard<std::mutex> l(objects_mutex);
    auto it = objects().find(key_of(p));
    // Live means both registered and of the expected kind.
    return it != objects().end() && it->second.kind == k;
}

cudnnStatus_t refuse(cudnnStatus_t status, const char *caller, const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer message to the 511 characters the buffer holds and always terminates
    // it.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "simulated cuDNN: %s: %s (%s)\n", caller, text, cudnnGetErrorString(status));
    // Returns the status unchanged, so callers can return refuse(...) directly.
    return status;
}

namespace {

template <typename T>
const T *record_of(const void *d, object_kind k, const char *caller, const char *what, cudnnStatus_t *status)
{
    if (!d) {
        *status = refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s is null", what);
        return nullptr;
    }
    if (!is_live(d, k)) {
        *status = refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s %p was never created or is already destroyed", what, d);
        return nullptr;
    }
    // Every creator here registers a T under the kind its accessor passes, so a live entry of kind
    // k is a T.
    const T *r = static_cast<const T *>(d);
    if (!r->set) {
        *status = refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s %p was created but never set", what, d);
        return nullptr;
    }
    return r;
}

} // namespace

const cudnnTensorStruct *tensor_of(cudnnTensorDescriptor_t d, const char *caller, const char *name,
                                   cudnnStatus_t *status)
{
    return record_of<cudnnTensorStruct>(d, object_kind::tensor, caller, name, status);
}

const cudnnFilterStruct *filter_of(cudnnFilterDescriptor_t d, const char *caller, const char *name,
                                   cudnnStatus_t *status)
{
    return record_of<cudnnFilterStruct>(d, object_kind::filter, caller, name, status);
}

const cudnnConvolutionStruct *convolution_of(cudnnConvolutionDescriptor_t d, const char *caller, cudnnStatus_t *status)
{
    return record_of<cudnnConvolutionStruct>(d, object_kind::convolution, caller, "convDesc", status);
}

const cudnnPoolingStruct *pooling_of(cudnnPoolingDescriptor_t d, const char *caller, cudnnStatus_t *status)
{
    return record_of<cudnnPoolingStruct>(d, object_kind::pooling, caller, "poolingDesc", status);
}

cudnnContext *handle_of(cudnnHandle_t h, const char *caller, cudnnStatus_t *status)
{
    // Handles have no set flag, so being live is enough.
    if (!h || !is_live(h, object_kind::handle)) {
        *status = refuse(CUDNN_STATUS_BAD_PARAM, caller, "the handle %p is not a live handle", (void *)h);
        return nullptr;
    }
    return h;
}

// A handle's work runs in the context of its device: with another device current, its kernels and
// the other device's memory do not meet, and the call fails as a launch in the wrong context does.
cudnnContext *working_handle(cudnnHandle_t h, const char *caller, cudnnStatus_t *status)
{
    cudnnContext *c = handle_of(h, caller, status);
    // The device recorded at cudnnCreate must be the current one.
    if (c && c->device != current_device()) {
        *status = refuse(CUDNN_STATUS_EXECUTION_FAILED, caller,
                         "the handle was created on device %d, device %d is current", c->device, current_device());
        return nullptr;
    }
    return c;
}

size_t element_size(cudnnDataType_t t)
{
    switch (t) {
    case CUDNN_DATA_FLOAT:
        return 4;
    case CUDNN_DATA_DOUBLE:
        return 8;
    case CUDNN_DATA_HALF:
        return 2;
    case CUDNN_DATA_BFLOAT16:
        return 2;
    case CUDNN_DATA_INT8:
        return 1;
    case CUDNN_DATA_UINT8:
        return 1;
    case CUDNN_DATA_INT32:
        return 4;
    }
    // 0 marks an unknown type; known_type relies on it.
    return 0;
}

const char *type_name(cudnnDataType_t t)
{
    switch (t) {
    case CUDNN_DATA_FLOAT:
        return "float";
    case CUDNN_DATA_DOUBLE:
        return "double";
    case CUDNN_DATA_HALF:
        return "half";
    case CUDNN_DATA_BFLOAT16:
        return "bfloat16";
    case CUDNN_DATA_INT8:
        return "int8";
    case CUDNN_DATA_UINT8:
        return "uint8";
    case CUDNN_DATA_INT32:
        return "int32";
    }
    return "unknown";
}

// The cast makes the product size_t from the first multiplication on.
size_t element_count(const cudnnTensorStruct &t) { return (size_t)t.n * t.c * t.h * t.w; }

size_t extent_bytes(const cudnnTensorStruct &t)
{
    // Offset of the last element plus one, so gaps left by strides are counted: NCHW n 2, c 3, h
    // 4, w 5 has strides 60, 20, 5, 1, last = 60 + 40 + 15 + 4 = 119, so 120 floats or 480 bytes.
    const long long last =
        (t.n - 1) * t.stride_n + (t.c - 1) * t.stride_c + (t.h - 1) * t.stride_h + (t.w - 1) * t.stride_w;
    return (size_t)(last + 1) * element_size(t.type);
}

// Filters carry no strides and are packed, so their extent is the element count times the element
// size.
size_t extent_bytes(const cudnnFilterStruct &f) { return (size_t)f.k * f.c * f.h * f.w * element_size(f.type); }

bool read_factor(const void *p, const char *caller, const char *name, float *value, cudnnStatus_t *status)
{
    if (!p) {
        *status = refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s is null", name);
        return false;
    }
    require_range(p, sizeof(float), memory_kind::pageable, caller);
    // The factor is read as exactly one float from host memory, whatever the tensors' type; memcpy
    // puts no alignment demand on p.
    std::memcpy(value, p, sizeof(float));
    return true;
}

bool require_data(const void *p, size_t bytes, const char *caller, const char *name, cudnnStatus_t *status)
{
    if (!p) {
        *status = refuse(CUDNN_STATUS_BAD_PARAM, caller, "%s is null", name);
        return false;
    }
    // The range check returns nothing, so any non-null pointer yields true here.
    require_device_range(p, bytes, caller);
    return true;
}

// A real device also reads mapped page-locked host memory, which the memory-saving modes hand to
// cuDNN; the runtime checks one kind of memory at a time, so for now only device memory passes.
void require_device_range(const void *p, size_t bytes, const char *caller)
{
    require_range(p, bytes, memory_kind::device, caller);
}

namespace {

float read_element(cudnnDataType_t t, const void *p, size_t i)
{
    // i is an element index from offset_of, scaled by 2 bytes for half and by 4 for every other
    // type, each of which is read as a float.
    if (t == CUDNN_DATA_HALF) {
        uint16_t h;
        std::memcpy(&h, static_cast<const char *>(p) + 2 * i, 2);
        return half_to_float(h);
    }
    float f;
    std::memcpy(&f, static_cast<const char *>(p) + 4 * i, 4);
    return f;
}

void write_element(cudnnDataType_t t, void *p, size_t i, float v)
{
    if (t == CUDNN_DATA_HALF) {
        // The same split as read_element: half is narrowed with float_to_half, anything else
        // written as a 4-byte float.
        const uint16_t h = float_to_half(v);
        std::memcpy(static_cast<char *>(p) + 2 * i, &h, 2);
        return;
    }
    std::memcpy(static_cast<char *>(p) + 4 * i, &v, 4);
}

size_t offset_of(const cudnnTensorStruct &t, int n, int c, int y, int x)
{
    // Strides are in elements, so the sum is an element index, not a byte offset.
    return (size_t)(n * t.stride_n + c * t.stride_c + y * t.stride_h + x * t.stride_w);
}

// Element (k, c, y, x) of a filter in its memory layout: KCRS, or KRSC for NHWC.
size_t offset_of(const cudnnFilterStruct &f, int k, int c, int y, int x)
{
    // Example with c 3 and a 3 x 3 filter, element (1, 2, 0, 1): NHWC gives ((1 * 3 + 0) * 3 + 1)
    // * 3 + 2 = 32, NCHW gives ((1 * 3 + 2) * 3 + 0) * 3 + 1 = 46.
    if (f.format == CUDNN_TENSOR_NHWC) return (((size_t)k * f.h + y) * f.w + x) * f.c + c;
    return (((size_t)k * f.c + c) * f.h + y) * f.w + x;
}

template <typename D, typename F> void for_each_element(const D &d, int n, int c, int h, int w, F f)
{
    // i runs densely in n, c, h, w order while the offset follows the layout, so load and store
    // convert between any layout and a dense NCHW vector; D selects the tensor or filter
    // offset_of.
    size_t i = 0;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < c; ++b)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) f(i++, offset_of(d, a, b, y, x));
}

} // namespace

std::vector<float> load(const cudnnTensorStruct &t, const void *p)
{
    std::vector<float> v(element_count(t));
    for_each_element(t, t.n, t.c, t.h, t.w, [&](size_t i, size_t at) { v[i] = read_element(t.type, p, at); });
    return v;
}

void store(const cudnnTensorStruct &t, void *p, const std::vector<float> &v)
{
    // v must hold element_count(t) values in the order load produces.
    for_each_element(t, t.n, t.c, t.h, t.w, [&](size_t i, size_t at) { write_element(t.type, p, at, v[i]); });
}

std::vector<float> load(const cudnnFilterStruct &f, const void *p)
{
    std::vector<float> v((size_t)f.k * f.c * f.h * f.w);
    for_each_element(f, f.k, f.c, f.h, f.w, [&](size_t i, size_t at) { v[i] = read_element(f.type, p, at); });
    return v;
}

void store(const cudnnFilterStruct &f, void *p, const std::vector<float> &v)
{
    for_each_element(f, f.k, f.c, f.h, f.w, [&](size_t i, size_t at) { write_element(f.type, p, at, v[i]); });
}

std::vector<float> load_floats(const void *p, size_t n)
{
    std::vector<float> v(n);
    // memcpy is skipped for a zero count, so an empty copy never hands p to memcpy.
    if (n) std::memcpy(v.data(), p, n * sizeof(float));
    return v;
}

void store_floats(void *p, const std::vector<float> &v)
{
    if (!v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(float));
}

void run_on(const cudnnContext &h, const char *caller, std::function<void()> work)
{
    // The work is moved into the queue of the handle's stream, the one cudnnSetStream last stored,
    // together with the caller's name.
    enqueue(h.stream, std::move(work), caller);
}

} // namespace quillon_sim::dnn

using namespace quillon_sim::dnn;

// ---------------------------------------------------------------- the entry points (C linkage from cudnn.h)

const char *cudnnGetErrorString(cudnnStatus_t status)
{
    switch (status) {
    case CUDNN_STATUS_SUCCESS:
        return "CUDNN_STATUS_SUCCESS";
    case CUDNN_STATUS_NOT_INITIALIZED:
        return "CUDNN_STATUS_NOT_INITIALIZED";
    case CUDNN_STATUS_BAD_PARAM:
        return "CUDNN_STATUS_BAD_PARAM";
    case CUDNN_STATUS_NOT_SUPPORTED:
        return "CUDNN_STATUS_NOT_SUPPORTED";
    case CUDNN_STATUS_INTERNAL_ERROR:
        return "CUDNN_STATUS_INTERNAL_ERROR";
    case CUDNN_STATUS_EXECUTION_FAILED:
        return "CUDNN_STATUS_EXECUTION_FAILED";
    }
    // Statuses without a case, including values outside the enum, read as unknown.
    return "CUDNN_STATUS_UNKNOWN";
}

cudnnStatus_t cudnnCreate(cudnnHandle_t *handle)
{
    if (!handle) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "handle is null");
    *handle = new cudnnContext{quillon_sim::current_device(), nullptr};
    // The handle keeps the device current at creation, which working_handle later compares, and
    // starts on the null stream.
    remember(*handle, object_kind::handle);
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroy(cudnnHandle_t handle)
{
    cudnnStatus_t status;
    cudnnContext *h = handle_of(handle, __func__, &status);
    // Unlike descriptors, a null handle is refused rather than ignored.
    if (!h) return status;
    // Unregistered before deletion, so after this call the freed address is no longer live.
    forget(h);
    delete h;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetStream(cudnnHandle_t handle, cudaStream_t streamId)
{
    cudnnStatus_t status;
    cudnnContext *h = handle_of(handle, __func__, &status);
    if (!h) return status;
    // Only stored; run_on sends later work to this stream.
    h->stream = streamId;
    return CUDNN_STATUS_SUCCESS;
}

namespace {

template <typename T> cudnnStatus_t create(T **d, object_kind k, const char *caller)
{
    if (!d) return refuse(CUDNN_STATUS_BAD_PARAM, caller, "the descriptor pointer is null");
    *d = new T{};
    // T{} value-initialises the record, so set stays false until its Set call succeeds.
    remember(*d, k);
    return CUDNN_STATUS_SUCCESS;
}

template <typename T> cudnnStatus_t destroy(T *d, object_kind k, const char *caller)
{
    // Destroying null is allowed and does nothing.
    if (!d) return CUDNN_STATUS_SUCCESS;
    // A record registered under another kind is refused, not deleted.
    if (!is_live(d, k)) return refuse(CUDNN_STATUS_BAD_PARAM, caller, "%p is not a live descriptor", (void *)d);
    forget(d);
    delete d;
    return CUDNN_STATUS_SUCCESS;
}

// A descriptor to set: live, of its kind.
template <typename T> T *settable(T *d, object_kind k, const char *caller, cudnnStatus_t *status)
{
    // Unlike record_of this does not demand set, so a descriptor may be set again.
    if (!d || !is_live(d, k)) {
        *status = refuse(CUDNN_STATUS_BAD_PARAM, caller, "%p is not a live descriptor", (void *)d);
        return nullptr;
    }
    return d;
}

bool known_type(cudnnDataType_t t) { return element_size(t) != 0; }

} // namespace

cudnnStatus_t cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t *tensorDesc)
{
    return create(tensorDesc, object_kind::tensor, __func__);
}

cudnnStatus_t cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t tensorDesc)
{
    return destroy(tensorDesc, object_kind::tensor, __func__);
}

cudnnStatus_t cudnnSetTensor4dDescriptor(cudnnTensorDescriptor_t tensorDesc, cudnnTensorFormat_t format,
                                         cudnnDataType_t dataType, int n, int c, int h, int w)
{
    cudnnStatus_t status;
    cudnnTensorStruct *t = settable(tensorDesc, object_kind::tensor, __func__, &status);
    if (!t) return status;
    // Every check runs before any field is written, so a refused call leaves an earlier setting
    // intact.
    if (n <= 0 || c <= 0 || h <= 0 || w <= 0)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "dimensions %d x %d x %d x %d: all must be positive", n, c, h,
                      w);
    if (!known_type(dataType)) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "data type %d", (int)dataType);
    if (format != CUDNN_TENSOR_NCHW && format != CUDNN_TENSOR_NHWC)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "format %d with %s data", (int)format, type_name(dataType));
    // The count is formed in long long, so the product cannot overflow before the comparison.
    if ((long long)n * c * h * w > INT_MAX)
        return refuse(CUDNN_STATUS_NOT_SUPPORTED, __func__, "%d x %d x %d x %d elements exceed 2^31 - 1", n, c, h, w);
    t->type = dataType;
    t->n = n, t->c = c, t->h = h, t->w = w;
    if (format == CUDNN_TENSOR_NCHW) {
        // Example n 2, c 3, h 4, w 5: NCHW gives strides w 1, h 5, c 20, n 60; NHWC gives c 1, w
        // 3, h 15, n 60.
        t->stride_w = 1, t->stride_h = w, t->stride_c = (long long)h * w, t->stride_n = (long long)c * h * w;
    } else {
        t->stride_c = 1, t->stride_w = c, t->stride_h = (long long)w * c, t->stride_n = (long long)h * w * c;
    }
    // Marked set only after every field is written.
    t->set = true;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCreateFilterDescriptor(cudnnFilterDescriptor_t *filterDesc)
{
    return create(filterDesc, object_kind::filter, __func__);
}

cudnnStatus_t cudnnDestroyFilterDescriptor(cudnnFilterDescriptor_t filterDesc)
{
    return destroy(filterDesc, object_kind::filter, __func__);
}

cudnnStatus_t cudnnSetFilter4dDescriptor(cudnnFilterDescriptor_t filterDesc, cudnnDataType_t dataType,
                                         cudnnTensorFormat_t format, int k, int c, int h, int w)
{
    cudnnStatus_t status;
    cudnnFilterStruct *f = settable(filterDesc, object_kind::filter, __func__, &status);
    if (!f) return status;
    // All checks come before the single assignment that replaces the whole record, set flag
    // included, so a refused call changes nothing.
    if (k <= 0 || c <= 0 || h <= 0 || w <= 0)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "dimensions %d x %d x %d x %d: all must be positive", k, c, h,
                      w);
    if (!known_type(dataType)) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "data type %d", (int)dataType);
    if (format != CUDNN_TENSOR_NCHW && format != CUDNN_TENSOR_NHWC)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "format %d with %s data", (int)format, type_name(dataType));
    *f = {true, dataType, format, k, c, h, w};
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCreateConvolutionDescriptor(cudnnConvolutionDescriptor_t *convDesc)
{
    cudnnStatus_t status = create(convDesc, object_kind::convolution, __func__);
    // A value-initialised record holds groups 0; starting at 1 lets a descriptor never given a
    // group count run as one group.
    if (status == CUDNN_STATUS_SUCCESS) (*convDesc)->groups = 1;
    return status;
}

cudnnStatus_t cudnnDestroyConvolutionDescriptor(cudnnConvolutionDescriptor_t convDesc)
{
    return destroy(convDesc, object_kind::convolution, __func__);
}

cudnnStatus_t cudnnSetConvolution2dDescriptor(cudnnConvolutionDescriptor_t convDesc, int pad_h, int pad_w, int u, int v,
                                              int dilation_h, int dilation_w, cudnnConvolutionMode_t mode,
                                              cudnnDataType_t computeType)
{
    cudnnStatus_t status;
    cudnnConvolutionStruct *d = settable(convDesc, object_kind::convolution, __func__, &status);
    if (!d) return status;
    if (pad_h < 0 || pad_w < 0)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "padding %d, %d is negative", pad_h, pad_w);
    if (u <= 0 || v <= 0) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "strides %d, %d must be positive", u, v);
    if (dilation_h <= 0 || dilation_w <= 0)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "dilations %d, %d must be positive", dilation_h, dilation_w);
    if (mode != CUDNN_CONVOLUTION && mode != CUDNN_CROSS_CORRELATION)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "mode %d", (int)mode);
    if (!known_type(computeType)) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "compute type %d", (int)computeType);
    // Fields are written one by one, so a group count or math type set by their own calls survives
    // a later call here.
    d->pad_h = pad_h, d->pad_w = pad_w, d->stride_h = u, d->stride_w = v;
    d->dil_h = dilation_h, d->dil_w = dilation_w, d->mode = mode, d->compute = computeType;
    d->set = true;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetConvolutionGroupCount(cudnnConvolutionDescriptor_t convDesc, int groupCount)
{
    cudnnStatus_t status;
    cudnnConvolutionStruct *d = settable(convDesc, object_kind::convolution, __func__, &status);
    if (!d) return status;
    // Only positivity is checked; this call does not compare the count with any channel number.
    if (groupCount <= 0) return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "group count %d", groupCount);
    d->groups = groupCount;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetConvolutionMathType(cudnnConvolutionDescriptor_t convDesc, cudnnMathType_t mathType)
{
    cudnnStatus_t status;
    cudnnConvolutionStruct *d = settable(convDesc, object_kind::convolution, __func__, &status);
    if (!d) return status;
    // A range check over the enumerators, so every value from default to FMA math is accepted.
    if (mathType < CUDNN_DEFAULT_MATH || mathType > CUDNN_FMA_MATH)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "math type %d", (int)mathType);
    d->math = mathType;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCreatePoolingDescriptor(cudnnPoolingDescriptor_t *poolingDesc)
{
    return create(poolingDesc, object_kind::pooling, __func__);
}

cudnnStatus_t cudnnDestroyPoolingDescriptor(cudnnPoolingDescriptor_t poolingDesc)
{
    return destroy(poolingDesc, object_kind::pooling, __func__);
}

cudnnStatus_t cudnnSetPooling2dDescriptor(cudnnPoolingDescriptor_t poolingDesc, cudnnPoolingMode_t mode,
                                          cudnnNanPropagation_t maxpoolingNanOpt, int windowHeight, int windowWidth,
                                          int verticalPadding, int horizontalPadding, int verticalStride,
                                          int horizontalStride)
{
    cudnnStatus_t status;
    cudnnPoolingStruct *p = settable(poolingDesc, object_kind::pooling, __func__, &status);
    if (!p) return status;
    // Modes are accepted by range, from max pooling through deterministic max.
    if (mode < CUDNN_POOLING_MAX || mode > CUDNN_POOLING_MAX_DETERMINISTIC)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "mode %d", (int)mode);
    if (maxpoolingNanOpt != CUDNN_NOT_PROPAGATE_NAN && maxpoolingNanOpt != CUDNN_PROPAGATE_NAN)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "NaN option %d", (int)maxpoolingNanOpt);
    if (windowHeight <= 0 || windowWidth <= 0 || verticalStride <= 0 || horizontalStride <= 0)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "window %d x %d, strides %d, %d: all must be positive",
                      windowHeight, windowWidth, verticalStride, horizontalStride);
    if (verticalPadding < 0 || horizontalPadding < 0)
        return refuse(CUDNN_STATUS_BAD_PARAM, __func__, "padding %d, %d is negative", verticalPadding,
                      horizontalPadding);
    *p = {true,
          mode,
          maxpoolingNanOpt,
          windowHeight,
          windowWidth,
          verticalPadding,
          horizontalPadding,
          verticalStride,
          horizontalStride};
    // Reached only after every check, with the record replaced whole and its set flag first.
    return CUDNN_STATUS_SUCCESS;
}
