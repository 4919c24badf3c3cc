// The simulated cuDNN's test hook, for tests of how the library meets a refusal it cannot provoke
// with a valid configuration.
#pragma once

namespace quillon_sim::dnn {

// While set, every convolution over half-precision tensors answers CUDNN_STATUS_NOT_SUPPORTED (its
// algorithm queries list no supported algorithm, its workspace queries and calls refuse), as cuDNN
// does for half-precision shapes it has no kernel for. Off by default.
void refuse_half_precision(bool refuse);

} // namespace quillon_sim::dnn
