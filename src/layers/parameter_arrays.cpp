// The weights-file arrays and the momentum step shared by every kind with parameters.
#include "layers/parameter_arrays.h"

#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <cstdlib>
#include <cstring>

size_t read_weights_array_quiet(float *a, size_t n, FILE *fp)
{
    // A null array or a zero count reads nothing from fp, so absent arrays take no place in the
    // file.
    if (!a || n == 0) return 0;
    return fread(a, sizeof(float), n, fp);
}

size_t read_weights_array(float *a, size_t n, FILE *fp, const char *name, int index)
{
    const size_t got = read_weights_array_quiet(a, n, fp);
    // Warns only on a partial read: 40 of 100 floats warns, while 0 of 100 (the file has already
    // ended) stays silent.
    if (got > 0 && got < n) printf("\n Warning: Unexpected end of wights-file! %s - l.index = %d \n", name, index);
    return got;
}

void write_weights_array(const float *a, size_t n, FILE *fp)
{
    if (a && n) fwrite(a, sizeof(float), n, fp);
}

void transpose_matrix(float *a, int rows, int cols)
{
    const size_t count = (size_t)rows * cols;
    // Element (r, k) moves to (k, r) through a zeroed copy; the result reads as a cols x rows
    // row-major matrix.
    float *transposed = (float *)xcalloc(count, sizeof(float));
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < cols; ++k) transposed[(size_t)k * rows + r] = a[(size_t)r * cols + k];
    memcpy(a, transposed, count * sizeof(float));
    free(transposed);
}

void add_trained_array(parameter_array_list &out, float *values, float *updates, float *values_gpu,
                       float *updates_gpu, size_t count)
{
    // Null or empty arrays are left out of the list.
    if (values && count) out.push_back({values, updates, values_gpu, updates_gpu, count, false});
}

void add_running_statistics(parameter_array_list &out, const layer &l, size_t count)
{
    if (!count) return;
    if (l.rolling_mean) out.push_back({l.rolling_mean, nullptr, l.rolling_mean_gpu, nullptr, count, true});
    if (l.rolling_variance) out.push_back({l.rolling_variance, nullptr, l.rolling_variance_gpu, nullptr, count, true});
}

void momentum_step(int n, float rate, float momentum, float *values, float *updates)
{
    // values += rate · updates, then updates *= momentum for the next step.
    axpy_cpu(n, rate, updates, 1, values, 1);
    scal_cpu(n, momentum, updates, 1);
}

void decayed_momentum_step(int n, float rate, float momentum, float decay, int batch, float *values, float *updates)
{
    // With decay 0.0005 and batch 64, updates gains -0.032 times the values.
    axpy_cpu(n, -decay * batch, values, 1, updates, 1);
    momentum_step(n, rate, momentum, values, updates);
}

// Rate 0.001, factor 1 and batch 64 give 0.000015625.
float scaled_step_rate(const layer &l, float rate, int batch) { return rate * l.learning_rate_scale / batch; }
