// The plain rows of the bit-packed product, inline so that its popcount path in cpu/x86 compiles
// the same loop with the instruction where the plain one counts bits without it.
#pragma once
#include <cstdint>
#include <cstring>

// Equal bits of two rows over whole 256-bit blocks; the bits past K are zero in both rows.
__attribute__((always_inline)) inline void bin_mean_rows(int M, int N, int K, const unsigned char *A, int lda,
                                                         const unsigned char *B, int ldb, float *C, int ldc,
                                                         const float *mean_arr)
{
    const int words = (K + 255) / 256 * 4;
    const int padding = K % 256 ? 256 - K % 256 : 0;
    for (int i = 0; i < M; ++i) {
        const unsigned char *a = A + (size_t)i * (lda / 8);
        for (int j = 0; j < N; ++j) {
            const unsigned char *b = B + (size_t)j * (ldb / 8);
            int count = 0;
            for (int w = 0; w < words; ++w) {
                uint64_t x, y;
                memcpy(&x, a + 8 * w, 8);
                memcpy(&y, b + 8 * w, 8);
                count += __builtin_popcountll(~(x ^ y));
            }
            count -= padding;
            C[(size_t)i * ldc + j] = (2 * count - K) * mean_arr[i];
        }
    }
}
