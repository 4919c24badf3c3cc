// Every x86 fast path, each the twin of a plain routine that defines its result. Only cpu/x86
// holds code compiled for a processor feature; each operation's dispatcher asks cpu_allows
// (cpu/cpu_features.h) once per call and calls one of these only where the answer is yes.
#pragma once
#include <cstddef>

struct gemm_finish;
struct direct_task;

// The matrix product (cpu/gemm), cache-blocked over packed panels: C += ALPHA·op(A)·op(B), or
// C = ALPHA·op(A)·op(B) with overwrite set (K > 0).
// finish (or null) is applied to every tile of C once it holds its full sum, rows counted from row0.
void gemm_fast_avx2(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                    int ldb, float *C, int ldc, bool overwrite = false, const gemm_finish *finish = nullptr,
                    int row0 = 0);
void gemm_fast_avx512(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                      int ldb, float *C, int ldc, bool overwrite = false, const gemm_finish *finish = nullptr,
                      int row0 = 0);
// The untransposed FMA/AVX2 product.
void gemm_nn_fast(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                  int ldc);

// The bit-packed product's rows (cpu/gemm_bit_rows.h) with the population-count instruction.
void bin_mean_rows_popcnt(int M, int N, int K, const unsigned char *A, int lda, const unsigned char *B, int ldb,
                          float *C, int ldc, const float *mean_arr);

// The leaky activation in place and its gradient, delta ×= (y > 0 ? 1 : 0.1) (cpu/activation_functions).
void leaky_avx(float *x, int n);
void leaky_gradient_avx(const float *y, int n, float *delta);

// dst[x] = src[2x] for x < n, the stride-2 gather of the unfolding (cpu/image_to_column).
void gather_even_avx2(const float *src, float *dst, int n);
void gather_even_avx512(const float *src, float *dst, int n);

// Windowed maximum; only for stride 1 or size 2 with stride 2 (forward_maxpool_plain in layers/maxpool_layer).
void forward_maxpool_avx(const float *src, float *dst, int *indexes, int size, int w, int h, int out_w, int out_h,
                         int c, int pad, int stride, int batch);
// The same with rows of size 2 stride 2 windows sixteen outputs at a time in AVX-512 (AVX for the rest).
void forward_maxpool_avx512(const float *src, float *dst, int *indexes, int size, int w, int h, int out_w, int out_h,
                            int c, int pad, int stride, int batch);

// The direct convolution of filters [first, last), output rows [y0, y1) (cpu/convolution_direct.h).
void direct_group_avx2(const direct_task &t, int first, int last, int y0, int y1);
void direct_group_avx512(const direct_task &t, int first, int last, int y0, int y1);

// The finishing of n outputs in place: (x − mean) / sd · scale when normalise is set, + bias, then
// leaky when asked, rounded as the separate passes round (finish_band in layers/convolutional_layer).
void finish_run_avx(float *x, int n, bool normalise, float mean, float sd, float scale, float bias, bool leaky);
void finish_run_avx512(float *x, int n, bool normalise, float mean, float sd, float scale, float bias, bool leaky);

// The reduced-precision products over packed panels (gemm_int8_panels_plain and
// gemm_bf16_panels_plain in cpu/low_precision), with the same bits: 8-bit sums are exact in any
// order; the bfloat16 vector paths add each depth pair odd product first, as the pair instruction
// does. The tile paths' bfloat16 sums round in the tile instruction's own way (close to the plain
// ones, not the same bits; each output still summed by one call in one order).
struct lowp_finish;
void gemm_int8_panels_amx(int m0, int m1, int p0, int p1, int columns, int depth4, const signed char *a,
                          const unsigned char *b, float *c, int ldc, const lowp_finish &f);
void gemm_bf16_panels_amx(int m0, int m1, int p0, int p1, int columns, int depth2, const unsigned short *a,
                          const unsigned short *b, float *c, int ldc, const lowp_finish &f);
// multiply_window_rows on the tiles (cpu/low_precision.h), step_groups words of depth a step.
struct lowp_window;
struct lowp_words_out;
void window_rows_amx(bool int8, int rows, int depth_bytes, const void *a, const unsigned *lines, const lowp_window &win,
                     int step_groups, int oy0, int oy1, float *c, int ldc, const lowp_finish &f,
                     const lowp_words_out *words);
void gemm_int8_panels_avx512_vnni(int m0, int m1, int p0, int p1, int columns, int depth4, const signed char *a,
                                  const unsigned char *b, float *c, int ldc, const lowp_finish &f);
void gemm_int8_panels_avx_vnni(int m0, int m1, int p0, int p1, int columns, int depth4, const signed char *a,
                               const unsigned char *b, float *c, int ldc, const lowp_finish &f);
void gemm_int8_panels_avx2(int m0, int m1, int p0, int p1, int columns, int depth4, const signed char *a,
                           const unsigned char *b, float *c, int ldc, const lowp_finish &f);
void gemm_bf16_panels_avx512_bf16(int m0, int m1, int p0, int p1, int columns, int depth2, const unsigned short *a,
                                  const unsigned short *b, float *c, int ldc, const lowp_finish &f);
void gemm_bf16_panels_avx2(int m0, int m1, int p0, int p1, int columns, int depth2, const unsigned short *a,
                           const unsigned short *b, float *c, int ldc, const lowp_finish &f);

// quantize_u8_words (cpu/low_precision) eight pixels at a time, the same bytes (cpu/word_images).
void quantize_u8_words_avx2(const float *x, int channels, size_t pixels, float inverse_scale, int zero_point,
                            unsigned *out);
