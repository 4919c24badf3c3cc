// The simulated device's half-precision type: 16 bits of IEEE binary16 in memory, arithmetic done
// in float. Conversions round to nearest even, as the device's do.
#pragma once
#include <cstdint>
#include <cstring>

struct __half {
    uint16_t x;
};
typedef __half half;

inline __half __float2half(float f)
{
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    const uint32_t sign = (b >> 16) & 0x8000u;
    const uint32_t abs = b & 0x7fffffffu;
    uint16_t h;
    if (abs >= 0x7f800000u) {  // infinity or NaN
        h = (uint16_t)(abs > 0x7f800000u ? 0x7e00u : 0x7c00u);
    } else if (abs >= 0x477ff000u) {  // rounds to beyond the largest half
        h = 0x7c00u;
    } else if (abs < 0x38800000u) {  // a subnormal half or zero
        if (abs < 0x33000000u) {
            h = 0;
        } else {
            const uint32_t exponent = abs >> 23;
            const uint32_t mantissa = (abs & 0x7fffffu) | 0x800000u;
            const uint32_t shift = 126 - exponent;  // value / 2^-24 = mantissa / 2^shift
            const uint32_t value = mantissa >> shift;
            const uint32_t rest = mantissa & ((1u << shift) - 1);
            const uint32_t halfway = 1u << (shift - 1);
            h = (uint16_t)(value + (rest > halfway || (rest == halfway && (value & 1))));
        }
    } else {
        const uint32_t rebased = abs - 0x38000000u;  // exponent bias 127 → 15
        uint32_t value = rebased >> 13;
        const uint32_t rest = rebased & 0x1fffu;
        if (rest > 0x1000u || (rest == 0x1000u && (value & 1))) ++value;
        h = (uint16_t)value;
    }
    return __half{(uint16_t)(h | sign)};
}

inline float __half2float(__half v)
{
    const uint32_t sign = (uint32_t)(v.x & 0x8000u) << 16;
    const uint32_t exponent = (v.x >> 10) & 0x1fu;
    uint32_t mantissa = v.x & 0x3ffu;
    uint32_t b;
    if (exponent == 0x1f) {
        b = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        b = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        b = sign;
    } else {  // subnormal: normalise
        int e = 113;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            --e;
        }
        b = sign | ((uint32_t)e << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

inline __half __float2half_rn(float f) { return __float2half(f); }
