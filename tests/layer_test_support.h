// Shared helpers of the layer tests: cfg option lists, size_params, pass states, random data and
// central-difference gradients.
#pragma once
#include "base/list.h"
#include "base/option_list.h"
#include "core/parser.h"
#include "base/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Builds the inputs that layer tests hand to the code under test: an option list filled from
// key/value pairs, size_params and network_state records with only the named fields set and the
// rest zeroed, and vectors of random values. numeric_gradient estimates the gradient of a
// probe-weighted sum of a layer's outputs by perturbing the input vector in place, and
// expect_close compares such an estimate element by element with an analytic array. stderr_of
// wraps one call in gtest's standard-error capture.
struct Options {
    list *l = make_list();
    std::vector<char *> strings;
    Options(std::initializer_list<std::pair<const char *, const char *>> kv)
    {
        for (auto &p : kv) {
            strings.push_back(strdup(p.first));
            strings.push_back(strdup(p.second));
            // option_insert gets pointers to the strdup copies, which strings owns until the
            // destructor, so the list never points at the caller's literals.
            option_insert(l, strings[strings.size() - 2], strings.back());
        }
    }
    // A copy would free the same list and the same strings a second time.
    Options(const Options &) = delete;
    ~Options()
    {
        // Node payloads are freed first, then the list, then the key and value copies.
        for (node *n = l->front; n; n = n->next) free(n->val);
        free_list(l);
        for (char *s : strings) free(s);
    }
};

inline size_params params_for(int h, int w, int c, int batch = 1, int index = 0, layer *layers = nullptr,
                              int train = 1)
{
    size_params p = {};
    p.batch = batch;
    p.h = h;
    p.w = w;
    p.c = c;
    // inputs is h * w * c with no batch factor; for example 4 x 3 x 2 gives 24.
    p.inputs = h * w * c;
    p.index = index;
    p.train = train;
    p.net.layers = layers;
    return p;
}

inline network_state state_for(float *input, float *delta, int train, layer *layers = nullptr)
{
    network_state s = {};
    s.input = input;
    s.delta = delta;
    s.train = train;
    s.net.layers = layers;
    return s;
}

inline std::vector<float> random_vector(size_t n, float lo = -1, float hi = 1)
{
    std::vector<float> v(n);
    // random_uniform draws from a shared generator, so the values depend on every earlier draw.
    for (float &x : v) x = random_uniform(lo, hi);
    return v;
}

// The same values on every run, whatever else draws from the runtime's generator.
inline std::vector<float> seeded_random_vector(size_t n, unsigned seed, float lo, float hi)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = d(gen);
    return v;
}

// Runs f with standard error captured; returns what was printed.
template <class F> std::string stderr_of(F &&f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// d/dx of sum(probe * out(x)) by central differences; out must recompute from x each call.
inline std::vector<double> numeric_gradient(std::vector<float> &x, const std::vector<float> &probe,
                                            const std::function<const float *()> &out, float eps = 1e-2f)
{
    // loss calls out() each time because x has just been changed in place.
    auto loss = [&] {
        const float *o = out();
        double s = 0;
        for (size_t i = 0; i < probe.size(); ++i) s += (double)probe[i] * o[i];
        return s;
    };
    std::vector<double> g(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const float keep = x[i];
        x[i] = keep + eps;
        const double up = loss();
        x[i] = keep - eps;
        const double down = loss();
        // x[i] is restored before the next component is moved, so each estimate perturbs exactly
        // one entry.
        x[i] = keep;
        // With eps 0.01, up - down = 0.004 gives 0.2.
        g[i] = (up - down) / (2 * eps);
    }
    return g;
}

inline void expect_close(const std::vector<double> &expected, const float *actual, double tol, const char *what)
{
    // actual must hold at least expected.size() values; ASSERT_NEAR stops this helper at the first
    // mismatch.
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(expected[i], actual[i], tol) << what << " at " << i;
}
