// Marks a function body compiled for both sides: the device kernels call it per thread, and the
// host code and the CPU tests run it over the same index range.
#pragma once

#if defined(__CUDACC__)
#define QUILLON_HD __host__ __device__
#else
#define QUILLON_HD
#endif
