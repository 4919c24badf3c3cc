// What the simulated cuDNN's entry points share: the handle and descriptor records, the check that
// a handle or descriptor is live and set, the refusal messages, the memory checks against the
// simulated runtime, and moving tensors between device storage (float or half, any strides) and
// the dense float arrays the arithmetic of dnn_maths.h works on.
#pragma once
#include <cudnn.h>

#include "gpu/simulated/dnn/dnn_maths.h"
#include "gpu/simulated/sim_device.h"

#include <cstddef>
#include <functional>
#include <vector>

struct cudnnContext {
    int device;   // the device current when the handle was created, which it stays bound to
    void *stream; // the cudaStream_t set with cudnnSetStream; null is the legacy default stream
};

struct cudnnTensorStruct {
    bool set;
    cudnnDataType_t type;
    int n, c, h, w;
    long long stride_n, stride_c, stride_h, stride_w; // in elements
};

struct cudnnFilterStruct {
    bool set;
    cudnnDataType_t type;
    cudnnTensorFormat_t format;
    int k, c, h, w;
};

struct cudnnConvolutionStruct {
    bool set;
    int pad_h, pad_w, stride_h, stride_w, dil_h, dil_w;
    cudnnConvolutionMode_t mode;
    cudnnDataType_t compute;
    int groups;
    cudnnMathType_t math;
};

struct cudnnPoolingStruct {
    bool set;
    cudnnPoolingMode_t mode;
    cudnnNanPropagation_t nan;
    int win_h, win_w, pad_h, pad_w, stride_h, stride_w;
};

namespace quillon_sim::dnn {

// The objects handed out and not yet destroyed: using one after its destroy call, or something the
// library never made, is refused.
enum class object_kind { handle, tensor, filter, convolution, pooling };
void remember(const void *p, object_kind k);
void forget(const void *p);
bool is_live(const void *p, object_kind k);

// Prints "simulated cuDNN: <caller>: <message>" on standard error and returns the status, so a
// refused call says why before the library's status check ends the process.
cudnnStatus_t refuse(cudnnStatus_t status, const char *caller, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The live, set record behind a descriptor, or null after refusing (status in *status).
const cudnnTensorStruct *tensor_of(cudnnTensorDescriptor_t d, const char *caller, const char *name,
                                   cudnnStatus_t *status);
const cudnnFilterStruct *filter_of(cudnnFilterDescriptor_t d, const char *caller, const char *name,
                                   cudnnStatus_t *status);
const cudnnConvolutionStruct *convolution_of(cudnnConvolutionDescriptor_t d, const char *caller, cudnnStatus_t *status);
const cudnnPoolingStruct *pooling_of(cudnnPoolingDescriptor_t d, const char *caller, cudnnStatus_t *status);
cudnnContext *handle_of(cudnnHandle_t h, const char *caller, cudnnStatus_t *status);
// The live handle of a computing call, which must be made with the handle's own device current.
cudnnContext *working_handle(cudnnHandle_t h, const char *caller, cudnnStatus_t *status);

size_t element_size(cudnnDataType_t t);
const char *type_name(cudnnDataType_t t);
size_t element_count(const cudnnTensorStruct &t);
// Bytes from the first element to the end of the last one the strides reach.
size_t extent_bytes(const cudnnTensorStruct &t);
size_t extent_bytes(const cudnnFilterStruct &f);

// Whether every half-precision configuration is refused (see sim_dnn.h).
bool half_refused();

// A scaling factor (alpha, beta): host memory, read when the call is made. Null refuses.
bool read_factor(const void *p, const char *caller, const char *name, float *value, cudnnStatus_t *status);

// A tensor argument: not null, and its whole extent inside one live allocation the device can read.
bool require_data(const void *p, size_t bytes, const char *caller, const char *name, cudnnStatus_t *status);
// The same for an optional argument already known not to be null: ends the process otherwise.
void require_device_range(const void *p, size_t bytes, const char *caller);

// Between device storage and dense NCHW (filters: KCRS) float arrays; to be called from queued work.
std::vector<float> load(const cudnnTensorStruct &t, const void *p);
void store(const cudnnTensorStruct &t, void *p, const std::vector<float> &v);
std::vector<float> load(const cudnnFilterStruct &f, const void *p);
void store(const cudnnFilterStruct &f, void *p, const std::vector<float> &v);
// A float vector from raw float storage of n values (the normalisation parameters).
std::vector<float> load_floats(const void *p, size_t n);
void store_floats(void *p, const std::vector<float> &v);

// Queues the arithmetic of a call on the handle's stream.
void run_on(const cudnnContext &h, const char *caller, std::function<void()> work);

} // namespace quillon_sim::dnn
