// What the tests of training across processes share: a cfg with every kind that trains, fixed rows
// of inputs and truths, and the comparison of trained parameters.
#pragma once
#include "core/layer.h"
#include "quillon.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// The kinds that train on plain rows: convolutions with and without batch normalisation, a weighted
// shortcut, a batch-norm layer, a locally connected layer, connected layers with and without batch
// normalisation, a squared-error cost; a warm-up, steps and momentum, so that the schedule and the
// momentum count.
inline std::string plain_cfg(int batch, int subdivisions)
{
    return "[net]\nbatch=" + std::to_string(batch) + "\nsubdivisions=" + std::to_string(subdivisions) +
           "\nwidth=10\nheight=10\nchannels=3\nlearning_rate=0.01\nmomentum=0.9\ndecay=0.0005\nburn_in=4\n"
           "power=2\nmax_batches=100\npolicy=steps\nsteps=5\nscales=.5\n\n"
           "[convolutional]\nbatch_normalize=1\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
           "[convolutional]\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
           "[shortcut]\nfrom=-2\nweights_type=per_channel\nactivation=linear\n\n"
           "[maxpool]\nsize=2\nstride=2\n\n"
           "[batchnorm]\n\n"
           "[local]\nfilters=2\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
           "[connected]\noutput=8\nbatch_normalize=1\nactivation=leaky\n\n"
           "[connected]\noutput=3\nactivation=linear\n\n"
           "[cost]\ntype=sse\n";
}

// Fixed rows of inputs and truths, the same for every process and the reference.
struct rows {
    std::vector<float> x, y;
    int x_cols, y_cols;
    rows(int count, int x_cols, int y_cols) : x_cols(x_cols), y_cols(y_cols)
    {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(0, 1);
        x.resize((size_t)count * x_cols);
        y.resize((size_t)count * y_cols);
        for (float &v : x) v = u(rng);
        for (float &v : y) v = u(rng);
    }
    // A shallow batch of rows [first, first + count); release with free_data.
    data batch(int first, int count)
    {
        data d{};
        d.shallow = 1;
        d.X = {count, x_cols, (float **)calloc(count, sizeof(float *))};
        d.y = {count, y_cols, (float **)calloc(count, sizeof(float *))};
        for (int i = 0; i < count; ++i) {
            d.X.vals[i] = x.data() + (size_t)(first + i) * x_cols;
            d.y.vals[i] = y.data() + (size_t)(first + i) * y_cols;
        }
        return d;
    }
};

// The largest difference of a layer's trained values relative to the layer's largest trained value,
// over the layers. Per value, or per array, it would measure rounding alone where a gradient is
// zero up to rounding: biases that reach a normalisation through linear steps only, whose values
// stay near zero.
inline double worst_relative_difference(const network &a, const network &b)
{
    double worst = 0;
    for (int l = 0; l < a.n; ++l) {
        const layer_parameter_arrays_fn list = kind_of(a.layers[l].type).parameter_arrays;
        if (!list) continue;
        parameter_array_list pa, pb;
        list(a.layers[l], pa);
        list(b.layers[l], pb);
        double difference = 0, scale = 0;
        for (size_t k = 0; k < pa.size(); ++k) {
            if (pa[k].running_statistic) continue;
            for (size_t i = 0; i < pa[k].count; ++i) {
                difference = std::max(difference, std::fabs((double)pa[k].values[i] - pb[k].values[i]));
                scale = std::max(scale, std::fabs((double)pb[k].values[i]));
            }
        }
        if (scale > 0) worst = std::max(worst, difference / scale);
    }
    return worst;
}
