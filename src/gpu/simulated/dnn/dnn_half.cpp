// IEEE binary16 conversions of the simulated cuDNN's half-precision tensors (see dnn_maths.h).
#include "gpu/simulated/dnn/dnn_maths.h"

#include <cmath>
#include <cstring>

namespace quillon_sim::dnn {

uint16_t float_to_half(float f)
{
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint16_t sign = (uint16_t)((x >> 16) & 0x8000);
    const uint32_t magnitude = x & 0x7fffffff;
    if (magnitude > 0x7f800000) return sign | 0x7e00;  // NaN stays a (quiet) NaN
    if (magnitude >= 0x477ff000) return sign | 0x7c00; // 65520 and above round to infinity
    if (magnitude < 0x38800000) {
        // Below the smallest normal half: a multiple of 2^-24, rounded to nearest even (the default
        // rounding mode); 1024 of them is the smallest normal, which the same bits encode.
        return sign | (uint16_t)std::nearbyint(std::fabs(f) * 16777216.f);
    }
    uint32_t h = ((magnitude >> 23) - 112) << 10 | (magnitude & 0x7fffff) >> 13;
    const uint32_t rest = magnitude & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h; // a carry moves into the exponent
    return sign | (uint16_t)h;
}

float half_to_float(uint16_t h)
{
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    const uint32_t exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
    uint32_t x;
    if (exponent == 0x1f) {
        x = sign | 0x7f800000 | mantissa << 13;
    } else if (exponent == 0) {
        const float value = (float)mantissa / 16777216.f; // subnormal (or zero): mantissa x 2^-24
        std::memcpy(&x, &value, 4);
        x |= sign;
    } else {
        x = sign | (exponent + 112) << 23 | mantissa << 13;
    }
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

} // namespace quillon_sim::dnn
