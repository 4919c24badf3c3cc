// The device kernel catalogue: every kernel's per-element body, run on the host over the index range
// its launcher covers, against the CPU routine it mirrors (or, for kernels without a CPU twin, a
// plain reference) on random data; on a machine with a device the launcher's result as well (max
// relative error 1e-5). The GPU build also checks that the library holds every launched kernel.
#include "cpu/activation_functions.h"
#include "gpu/kernels/activation_kernels.h"
#include "layers/avgpool_layer.h"
#include "gpu/kernels/avgpool_layer_kernels.h"
#include "gpu/kernels/blas_kernels.h"
#include "gpu/kernels/convolutional_kernels.h"
#include "layers/convolutional_layer.h"
#include "layers/crop_layer.h"
#include "gpu/kernels/crop_layer_kernels.h"
#include "layers/dropout_layer.h"
#include "gpu/kernels/dropout_layer_kernels.h"
#include "cpu/gemm.h"
#include "gpu/kernels/im2col_kernels.h"
#include "cpu/image_to_column.h"
#include "layers/implicit_layer.h"
#include "layers/maxpool_layer.h"
#include "gpu/kernels/maxpool_layer_kernels.h"
#include "layers/reorg_layer.h"
#include "layers/sam_layer.h"
#include "layers/scale_channels_layer.h"
#include "layers/heads/contrastive_layer.h"
#include "layers/upsample_layer.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using namespace device_body;

namespace {

// The arrays of one case: floats (uniform in [-2, 2] unless a case sets them) and ints.
struct arrays {
    // The float arrays in argument order: a step sees them as f[0], f[1] and so on. The comparison
    // checks every value of every array, including values a kernel should leave alone, such as the
    // gaps of a strided write.
    std::vector<std::vector<float>> f;
    // Integer arrays, seen as n[0], n[1] and so on. Bit-packing cases reinterpret them as uint32
    // words or bytes, and they are compared exactly, not within a tolerance.
    std::vector<std::vector<int>> n;
};
using step = std::function<void(float *const *f, int *const *n)>;

// One catalogue entry: starting data plus three ways of producing the result. Each step runs on
// its own copy of data, so twin, body and launcher start from identical values and their outputs
// can be compared array by array.
struct kernel_case {
    std::string kernels;  // the catalogue kernels the case runs
    arrays data;
    step twin;    // the CPU routine (or plain reference)
    step body;    // the kernel bodies over their index ranges
    // Null in a build without QUILLON_GPU. Only the device test calls it, with pointers to device
    // copies of every array in the same order the host steps see them.
    step launch;  // the launcher, on device copies of the arrays (GPU build)
};

// Captures by copy, so the sizes, constants and function pointers of the add_ function that built
// the case live on inside the std::function after that function returns.
#define STEP [=](float *const *f, int *const *n)
#ifdef QUILLON_GPU
// Variadic, so launcher code with commas and several statements can be passed as one argument; it
// becomes a STEP running that code.
#define ON_DEVICE(...) STEP { __VA_ARGS__; }
#else
// Without the GPU build the launcher code is dropped entirely, so names of device-only functions
// never have to resolve.
#define ON_DEVICE(...) nullptr
#endif

// An array length given as any integer.
struct length {
    // Converting constructors from both int and size_t let one braced list mix the two types, e.g.
    // floats({T, F}) alongside floats({(size_t)B * outs[0], ...}), without narrowing errors.
    size_t v;
    length(size_t n) : v(n) {}
    length(int n) : v((size_t)n) {}
};

// Draws every array from one generator in list order, so array k's values depend on the lengths
// before it. The same seed and lengths give the same data on every call, which the host and device
// tests rely on because each of them rebuilds the catalogue.
arrays floats(std::initializer_list<length> lengths, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2, 2);
    arrays a;
    for (length s : lengths) {
        std::vector<float> v(s.v);
        for (float &x : v) x = u(rng);
        a.f.push_back(v);
    }
    return a;
}

// Stands in for the device grid: calls the per-element body once for each index 0 … n−1, in order,
// so a body written for parallel threads runs sequentially here.
template <typename Fn> void for_range(size_t n, Fn fn)
{
    for (size_t i = 0; i < n; ++i) fn(i);
}

// Runs one step on a private copy of the case's data and returns that copy. The pointer tables are
// built from the copy, so the case's own arrays are never written.
arrays run_on_host(const kernel_case &c, const step &s)
{
    arrays a = c.data;
    std::vector<float *> fp;
    std::vector<int *> np;
    for (auto &v : a.f) fp.push_back(v.data());
    for (auto &v : a.n) np.push_back(v.data());
    // The step gets raw pointer tables. For a case without int arrays np is empty, and the step
    // must not index n.
    s(fp.data(), np.data());
    return a;
}

// Max relative error per array, relative to max(|expected|, 1).
void expect_close(const arrays &got, const arrays &want, const std::string &what, float tolerance = 1e-5f)
{
    // Compares each float array of the expected result with the array at the same position of the
    // result under test; got must hold at least as many arrays and values as want.
    for (size_t k = 0; k < want.f.size(); ++k) {
        float worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < want.f[k].size(); ++i) {
            const float g = got.f[k][i], w = want.f[k][i];
            // A NaN on both sides counts as a match, so inputs that produce NaN can still be
            // checked; a NaN on only one side still fails.
            if (std::isnan(w) && std::isnan(g)) continue;
            // The error is absolute below magnitude 1 and relative above it. Want 0.2 and got
            // 0.2000015 give 1.5e-6; want 10 and got 10.0001 give 1e-5.
            const float e = std::fabs(g - w) / std::max(std::fabs(w), 1.f);
            // Written as !(e <= worst) so that a NaN error, which compares false with everything,
            // also takes the place of worst instead of being passed over.
            if (!(e <= worst)) worst = e, at = i;
        }
        // Reports only the worst position of each array, with both values, under the case name
        // passed in.
        EXPECT_LE(worst, tolerance) << what << ": float array " << k << " at " << at << ": " << got.f[k][at]
                                    << " vs " << want.f[k][at];
    }
    // Int arrays must match exactly, as whole vectors; packed bit words and argmax indexes get no
    // tolerance.
    for (size_t k = 0; k < want.n.size(); ++k) EXPECT_EQ(got.n[k], want.n[k]) << what << ": int array " << k;
}

// ---------------------------------------------------------------- the table

struct activation_row {
    // The row's activation. The kernel names only label the case in traces. When forward or
    // gradient is set, the specialised kernel's body is checked through that host function;
    // otherwise the general per-activation body is used.
    ACTIVATION a;
    const char *forward_kernel;  // the launcher's specialised kernel, or the general one
    float (*forward)(float);     // null: the general body
    const char *gradient_kernel;
    float (*gradient)(float);
};

// Adds a forward case and a gradient case for each activation row, then the kinds with extra
// outputs (swish, mish, hard mish) and the channel-normalising kinds.
void add_activation_cases(std::vector<kernel_case> &cases)
{
    const activation_row rows[] = {
        {LOGISTIC, "activate_array_logistic_kernel", logistic, "gradient_array_logistic_kernel", logistic_gradient},
        {TANH, "activate_array_tanh_kernel", tanh_exp, "gradient_array_tanh_kernel", tanh_gradient},
        {HARDTAN, "activate_array_hardtan_kernel", hardtan, "gradient_array_hardtan_kernel", hardtan_gradient},
        {RELU, "activate_array_relu_kernel", relu, "gradient_array_relu_kernel", relu_gradient},
        {RELU6, "activate_array_relu6_kernel", relu6, "gradient_array_relu6_kernel", relu6_gradient},
        {SELU, "activate_array_selu_kernel", selu, "gradient_array_selu_kernel", selu_gradient},
        {GELU, "activate_array_gelu_kernel", gelu, "gradient_array_gelu_kernel", gelu_gradient},
        {LEAKY, "activate_array_leaky_kernel", leaky, "gradient_array_leaky_kernel", leaky_gradient},
        {REVLEAKY, "activate_array_kernel", nullptr, "gradient_array_revleaky_kernel", leaky_gradient},
        {RELIE, "activate_array_kernel", nullptr, "gradient_array_kernel", nullptr},
        {RAMP, "activate_array_kernel", nullptr, "gradient_array_kernel", nullptr},
        {PLSE, "activate_array_kernel", nullptr, "gradient_array_kernel", nullptr},
        {ELU, "activate_array_kernel", nullptr, "gradient_array_kernel", nullptr},
        {LOGGY, "activate_array_kernel", nullptr, "gradient_array_kernel", nullptr},
        {STAIR, "activate_array_kernel", nullptr, "gradient_array_kernel", nullptr},
        {LHTAN, "activate_array_kernel", nullptr, "gradient_array_kernel", nullptr},
        {LINEAR, "(none)", nullptr, "(none)", nullptr},
    };
    const int N = 1500;
    for (const activation_row &r : rows) {
        const ACTIVATION a = r.a;
        float (*fwd)(float) = r.forward;
        float (*grad)(float) = r.gradient;
        // The activation's printable name is added to the case name because many rows share
        // activate_array_kernel or gradient_array_kernel, and their traces must stay
        // distinguishable.
        const std::string kind = get_activation_string(a);
        // Forward case: the twin is activate_array on the CPU. The body applies the row's host
        // function per element, or the general device body when the row has none. For LINEAR the
        // body leaves the array as it is, so the twin must do the same.
        cases.push_back({std::string(r.forward_kernel) + " (" + kind + ")", floats({N}),
                         STEP { activate_array(f[0], N, a); },
                         STEP {
                             if (a != LINEAR) for_range(N, [&](size_t i) { f[0][i] = fwd ? fwd(f[0][i]) : device_body::activate(f[0][i], a); });
                         },
                         ON_DEVICE(activate_array_ongpu(f[0], N, a))});
        // The gradient kernels read activated values.
        arrays g = floats({N, N}, 2);
        // The gradient case is fed outputs of the CPU activation (logistic outputs in (0, 1), for
        // example), so each gradient is taken at values the forward pass can produce. LINEAR keeps
        // the raw values.
        for (float &y : g.f[0]) y = a == LINEAR ? y : ::activate(y, a);
        // f[0] holds the activated values and f[1] the delta, which the body multiplies in place
        // by the gradient. With LINEAR the delta is left as it is.
        cases.push_back({std::string(r.gradient_kernel) + " (" + kind + ")", g,
                         STEP { gradient_array(f[0], N, a, f[1]); },
                         STEP {
                             if (a != LINEAR)
                                 for_range(N, [&](size_t i) { f[1][i] *= grad ? grad(f[0][i]) : device_body::gradient(f[0][i], a); });
                         },
                         ON_DEVICE(gradient_array_ongpu(f[0], N, a, f[1]))});
    }

    // Swish fills two outputs: f[1] receives the logistic of the input and f[2] the input times
    // that logistic. For example, x = 2 gives about 0.881 and 1.762.
    cases.push_back({"activate_array_swish_kernel", floats({N, N, N}), STEP { activate_array_swish(f[0], N, f[1], f[2]); },
                     STEP { for_range(N, [&](size_t i) { f[1][i] = logistic(f[0][i]), f[2][i] = f[0][i] * f[1][i]; }); },
                     ON_DEVICE(activate_array_swish_ongpu(f[0], N, f[1], f[2]))});
    // Mish keeps a copy of its input in f[1] and writes the activation to f[2]; hard mish below
    // does the same.
    cases.push_back({"activate_array_mish_kernel", floats({N, N, N}), STEP { activate_array_mish(f[0], N, f[1], f[2]); },
                     STEP { for_range(N, [&](size_t i) { f[1][i] = f[0][i], f[2][i] = mish(f[0][i]); }); },
                     ON_DEVICE(activate_array_mish_ongpu(f[0], N, f[1], f[2]))});
    cases.push_back({"activate_array_hard_mish_kernel", floats({N, N, N}),
                     STEP { activate_array_hard_mish(f[0], N, f[1], f[2]); },
                     STEP { for_range(N, [&](size_t i) { f[1][i] = f[0][i], f[2][i] = hard_mish(f[0][i]); }); },
                     ON_DEVICE(activate_array_hard_mish_ongpu(f[0], N, f[1], f[2]))});
    // The swish gradient scales delta f[2] by f[0] + f[1]·(1 − f[0]). The inputs are independent
    // random values, not a consistent forward pass. That is enough, because every side computes
    // the same expression.
    cases.push_back({"gradient_array_swish_kernel", floats({N, N, N}),
                     STEP { gradient_array_swish(f[0], N, f[1], f[2]); },
                     STEP { for_range(N, [&](size_t i) { f[2][i] *= f[0][i] + f[1][i] * (1 - f[0][i]); }); },
                     ON_DEVICE(gradient_array_swish_ongpu(f[0], N, f[1], f[2]))});
    cases.push_back({"gradient_array_mish_kernel", floats({N, N}), STEP { gradient_array_mish(N, f[0], f[1]); },
                     STEP { for_range(N, [&](size_t i) { f[1][i] *= mish_gradient(f[0][i]); }); },
                     ON_DEVICE(gradient_array_mish_ongpu(N, f[0], f[1]))});
    cases.push_back({"gradient_array_hard_mish_kernel", floats({N, N}), STEP { gradient_array_hard_mish(N, f[0], f[1]); },
                     STEP { for_range(N, [&](size_t i) { f[1][i] *= hard_mish_gradient(f[0][i]); }); },
                     ON_DEVICE(gradient_array_hard_mish_ongpu(N, f[0], f[1]))});

    // Channel-normalising kinds: 2 images of 6 channels on 5 × 7 positions.
    const int B = 2, C = 6, WH = 35, T = B * C * WH, P = T / C;
    // T = 2·6·35 = 420 values. Each of the P = 70 body calls handles one (image, position) pair
    // across all 6 channels. The launcher is given the batch size separately; the CPU routine
    // takes only the total T.
    cases.push_back({"activate_array_normalize_channels_kernel", floats({T, T}),
                     STEP { activate_array_normalize_channels(f[0], T, C, WH, f[1]); },
                     STEP { for_range(P, [&](size_t p) { normalize_channels((int)p, f[0], C, WH, f[1]); }); },
                     ON_DEVICE(activate_array_normalize_channels_ongpu(f[0], T, B, C, WH, f[1]))});
    // Both settings of use_max get a case under the same name; traces tell them apart only by
    // their order.
    for (int use_max : {0, 1})
        cases.push_back({"activate_array_normalize_channels_softmax_kernel", floats({T, T}),
                         STEP { activate_array_normalize_channels_softmax(f[0], T, C, WH, f[1], use_max); },
                         STEP { for_range(P, [&](size_t p) { normalize_channels_softmax((int)p, f[0], C, WH, f[1], use_max); }); },
                         ON_DEVICE(activate_array_normalize_channels_softmax_ongpu(f[0], T, B, C, WH, f[1], use_max))});
    // The shared gradient body takes true for the plain channel normalisation and false for its
    // softmax form, as the two case names pair them.
    cases.push_back({"gradient_array_normalize_channels_kernel", floats({T, T}),
                     STEP { gradient_array_normalize_channels(f[0], T, C, WH, f[1]); },
                     STEP { for_range(P, [&](size_t p) { normalize_channels_gradient((int)p, f[0], C, WH, f[1], true); }); },
                     ON_DEVICE(gradient_array_normalize_channels_ongpu(f[0], T, B, C, WH, f[1]))});
    cases.push_back({"gradient_array_normalize_channels_softmax_kernel", floats({T, T}),
                     STEP { gradient_array_normalize_channels_softmax(f[0], T, C, WH, f[1]); },
                     STEP { for_range(P, [&](size_t p) { normalize_channels_gradient((int)p, f[0], C, WH, f[1], false); }); },
                     ON_DEVICE(gradient_array_normalize_channels_softmax_ongpu(f[0], T, B, C, WH, f[1]))});
}

// Level-1 style vector operations on N = 1000 values, with offsets and strides where the launcher
// takes them. Kernels without a CPU routine of their own get a plain loop as the twin.
void add_level1_cases(std::vector<kernel_case> &cases)
{
    const int N = 1000;
    // axpy over every second element, starting at offsets 3 and 5. The last read is f[0][3 +
    // 999·2] = f[0][2001] and the last write is f[1][2003], inside arrays of 3000 and 2005 values.
    // The skipped elements in between must come back unchanged.
    cases.push_back({"axpy_kernel", floats({3 * N, 2 * N + 5}), STEP { axpy_cpu(N, .7f, f[0] + 3, 2, f[1] + 5, 2); },
                     STEP { for_range(N, [&](size_t i) { f[1][5 + i * 2] += .7f * f[0][3 + i * 2]; }); },
                     ON_DEVICE(axpy_ongpu_offset(N, .7f, f[0], 3, 2, f[1], 5, 2))});
    // The array lengths are exactly offset + N, so the last element read is f[0][4 + 999] =
    // f[0][1003] and the last element written is f[1][1008], the final one.
    cases.push_back({"copy_kernel", floats({N + 4, N + 9}), STEP { copy_cpu(N, f[0] + 4, f[1] + 9); },
                     STEP { for_range(N, [&](size_t i) { f[1][9 + i] = f[0][4 + i]; }); },
                     ON_DEVICE(copy_ongpu_offset(N, f[0], 4, 1, f[1], 9, 1))});
    cases.push_back({"simple_copy_kernel", floats({N, N}), STEP { copy_cpu(N, f[0], f[1]); },
                     STEP { for_range(N, [&](size_t i) { f[1][i] = f[0][i]; }); },
                     ON_DEVICE(simple_copy_ongpu(N, f[0], f[1]))});
    // Stride 2 over 2000 values scales only the even indices. The odd ones are compared too and
    // must still hold their random values; fill_kernel below works the same way.
    cases.push_back({"scal_kernel", floats({2 * N}), STEP { scal_cpu(N, -1.5f, f[0], 2); },
                     STEP { for_range(N, [&](size_t i) { f[0][2 * i] *= -1.5f; }); }, ON_DEVICE(scal_ongpu(N, -1.5f, f[0], 2))});
    cases.push_back({"fill_kernel", floats({2 * N}), STEP { fill_cpu(N, 3.f, f[0], 2); },
                     STEP { for_range(N, [&](size_t i) { f[0][2 * i] = 3.f; }); }, ON_DEVICE(fill_ongpu(N, 3.f, f[0], 2))});
    // const_kernel's twin is fill_cpu with stride 1, which gives the same result over a contiguous
    // array.
    cases.push_back({"const_kernel", floats({N}), STEP { fill_cpu(N, -.25f, f[0], 1); },
                     STEP { for_range(N, [&](size_t i) { f[0][i] = -.25f; }); }, ON_DEVICE(const_ongpu(N, -.25f, f[0], 1))});
    cases.push_back({"mul_kernel", floats({N, N}), STEP { mul_cpu(N, f[0], f[1]); },
                     STEP { for_range(N, [&](size_t i) { f[1][i] *= f[0][i]; }); }, ON_DEVICE(mul_ongpu(N, f[0], 1, f[1], 1))});
    cases.push_back({"weighted_sum_kernel", floats({N, N, N, N}), STEP { weighted_sum_cpu(f[0], f[1], f[2], N, f[3]); },
                     STEP { for_range(N, [&](size_t i) { f[3][i] = f[2][i] * f[0][i] + (1 - f[2][i]) * f[1][i]; }); },
                     ON_DEVICE(weighted_sum_gpu(f[0], f[1], f[2], N, f[3]))});
    // Plain references: these kernels have no CPU routine of their own.
    cases.push_back({"constrain_kernel", floats({N}), STEP { for (int i = 0; i < N; ++i) f[0][i] = std::clamp(f[0][i], -1.f, 1.f); },
                     STEP { for_range(N, [&](size_t i) { f[0][i] = fminf(1.f, fmaxf(-1.f, f[0][i])); }); },
                     ON_DEVICE(constrain_ongpu(N, 1.f, f[0], 1))});
    cases.push_back({"constrain_min_max_kernel", floats({N}),
                     STEP { for (int i = 0; i < N; ++i) f[0][i] = std::clamp(f[0][i], -.5f, 1.5f); },
                     STEP { for_range(N, [&](size_t i) { f[0][i] = fminf(1.5f, fmaxf(-.5f, f[0][i])); }); },
                     ON_DEVICE(constrain_min_max_ongpu(N, -.5f, 1.5f, f[0], 1))});
    // Zeroes values whose magnitude is below 0.5. The body tests x² < 0.25 instead of |x| < 0.5: x
    // = −0.4 gives 0.16 and is zeroed, while x = 0.6 gives 0.36 and is kept.
    cases.push_back({"supp_kernel", floats({N}), STEP { for (int i = 0; i < N; ++i) if (std::fabs(f[0][i]) < .5f) f[0][i] = 0; },
                     STEP { for_range(N, [&](size_t i) { if (f[0][i] * f[0][i] < .25f) f[0][i] = 0; }); },
                     ON_DEVICE(supp_ongpu(N, .5f, f[0], 1))});
    // Every input is at least 0.1. pow with the non-integer exponent 1.7 needs a positive base,
    // and the inverse-variance case below reuses this data under a square root.
    arrays positive = floats({N, N});
    for (float &x : positive.f[0]) x = std::fabs(x) + .1f;
    cases.push_back({"pow_kernel", positive, STEP { for (int i = 0; i < N; ++i) f[1][i] = std::pow(f[0][i], 1.7f); },
                     STEP { for_range(N, [&](size_t i) { f[1][i] = powf(f[0][i], 1.7f); }); },
                     ON_DEVICE(pow_ongpu(N, 1.7f, f[0], 1, f[1], 1))});
    cases.push_back({"scal_add_kernel", floats({N}), STEP { for (int i = 0; i < N; ++i) f[0][i] = f[0][i] * 2 + .5f; },
                     STEP { for_range(N, [&](size_t i) { f[0][i] = f[0][i] * 2.f + .5f; }); },
                     ON_DEVICE(scal_add_ongpu(N, 2.f, .5f, f[0], 1))});
    arrays masked = floats({N, N});
    // Every third mask value (indices 0, 3, 6, …) is set to 7. The rest lie in [−2, 2] and can
    // never equal 7, so exactly 334 of the 1000 positions are masked.
    for (size_t i = 0; i < masked.f[1].size(); i += 3) masked.f[1][i] = 7;
    cases.push_back({"mask_kernel", masked, STEP { for (int i = 0; i < N; ++i) if (f[1][i] == 7) f[0][i] = 7; },
                     STEP { for_range(N, [&](size_t i) { if (f[1][i] == 7.f) f[0][i] = 7.f; }); },
                     ON_DEVICE(mask_ongpu(N, f[0], 7, f[1]))});
    // Same data as mask_kernel, but the masked positions receive −1 instead of the mask value.
    cases.push_back({"mask_kernel_new_api", masked, STEP { for (int i = 0; i < N; ++i) if (f[1][i] == 7) f[0][i] = -1; },
                     STEP { for_range(N, [&](size_t i) { if (f[1][i] == 7.f) f[0][i] = -1.f; }); },
                     ON_DEVICE(mask_gpu_new_api(N, f[0], 7, f[1], -1))});
    // f[0] and f[1] are the two blended inputs, f[2] the blend weights and f[6] the incoming
    // delta. f[3], f[4] and f[5] accumulate the delta's share for the first input, the second
    // input and the weight.
    cases.push_back({"weighted_delta_kernel", floats({N, N, N, N, N, N, N}),
                     STEP {
                         for (int i = 0; i < N; ++i) {
                             f[3][i] += f[6][i] * f[2][i];
                             f[4][i] += f[6][i] * (1 - f[2][i]);
                             f[5][i] += f[6][i] * (f[0][i] - f[1][i]);
                         }
                     },
                     STEP {
                         for_range(N, [&](size_t i) {
                             f[3][i] += f[6][i] * f[2][i], f[4][i] += f[6][i] * (1 - f[2][i]);
                             f[5][i] += f[6][i] * (f[0][i] - f[1][i]);
                         });
                     },
                     ON_DEVICE(weighted_delta_gpu(f[0], f[1], f[2], f[3], f[4], f[5], N, f[6]))});
    cases.push_back({"mult_add_into_kernel", floats({N, N, N}), STEP { for (int i = 0; i < N; ++i) f[2][i] += f[0][i] * f[1][i]; },
                     STEP { for_range(N, [&](size_t i) { f[2][i] += f[0][i] * f[1][i]; }); },
                     ON_DEVICE(mult_add_into_gpu(N, f[0], f[1], f[2]))});
    arrays adam = floats({N, N, N});
    // Second moments f[2] are made non-negative so the square root in the step is real; the first
    // moments in f[1] keep their signs.
    for (float &v : adam.f[2]) v = std::fabs(v);
    cases.push_back({"adam_kernel", adam,
                     STEP {
                         for (int i = 0; i < N; ++i) {
                             // Bias correction at step 3: 1 − 0.9³ = 0.271 and 1 − 0.999³ ≈
                             // 0.002997, so a first moment of 0.271 corrects to 1. The twin works
                             // in double and rounds once; the float body must stay within the 1e-5
                             // tolerance of it.
                             const double mh = f[1][i] / (1 - std::pow(.9, 3)), vh = f[2][i] / (1 - std::pow(.999, 3));
                             f[0][i] = (float)(f[0][i] + .01 * mh / (std::sqrt(vh) + 1e-6));
                         }
                     },
                     STEP { for_range(N, [&](size_t i) { f[0][i] = adam_step(f[0][i], f[1][i], f[2][i], .9f, .999f, .01f, 1e-6f, 3); }); },
                     ON_DEVICE(adam_gpu(N, f[0], f[1], f[2], .9f, .999f, .01f, 1e-6f, 3))});
    cases.push_back({"inverse_variance_kernel", positive,
                     STEP { for (int i = 0; i < N; ++i) f[1][i] = 1 / std::sqrt(f[0][i] + .001f); },
                     STEP { for_range(N, [&](size_t i) { f[1][i] = 1.f / sqrtf(f[0][i] + .001f); }); },
                     ON_DEVICE(inverse_variance_ongpu(N, f[0], f[1], .001f))});
    // Running mean with weight 0.25 on the new value: old 1 and new 2 give 0.75 + 0.5 = 1.25.
    cases.push_back({"mean_array_kernel", floats({N, N}), STEP { for (int i = 0; i < N; ++i) f[1][i] = f[1][i] * .75f + f[0][i] * .25f; },
                     STEP { for_range(N, [&](size_t i) { f[1][i] = f[1][i] * (1 - .25f) + f[0][i] * .25f; }); },
                     ON_DEVICE(mean_array_gpu(f[0], N, .25f, f[1]))});
    arrays odd = floats({N});
    // Every seventh value becomes non-finite: odd indices get NaN and even ones −∞, so index 0 is
    // −∞, 7 is NaN, 14 is −∞ and 21 is NaN. All other values stay finite and must pass through
    // each of the three cases below unchanged.
    for (size_t i = 0; i < odd.f[0].size(); i += 7) odd.f[0][i] = i % 2 ? NAN : -INFINITY;
    // Non-finite values become 1/(i + 1): index 7 gets 0.125 and index 0 gets 1.
    cases.push_back({"fix_nan_and_inf_kernel", odd, STEP { for (int i = 0; i < N; ++i) if (!std::isfinite(f[0][i])) f[0][i] = 1.f / (i + 1); },
                     STEP { for_range(N, [&](size_t i) { f[0][i] = fixed_non_finite(f[0][i], i); }); },
                     ON_DEVICE(fix_nan_and_inf(f[0], N))});
    // The convolutional LSTM's rule: 1 / i, and 1 at index 0 (which holds -INFINITY here).
    cases.push_back({"replace_non_finite_kernel", odd,
                     STEP { for (int i = 0; i < N; ++i) if (!std::isfinite(f[0][i])) f[0][i] = i ? 1.f / i : 1.f; },
                     STEP { for_range(N, [&](size_t i) { f[0][i] = inverse_index_if_non_finite(f[0][i], i); }); },
                     ON_DEVICE(replace_non_finite_gpu(f[0], N))});
    // The simplest of the three rules: every non-finite value becomes 0.
    cases.push_back({"reset_nan_and_inf_kernel", odd, STEP { for (int i = 0; i < N; ++i) if (!std::isfinite(f[0][i])) f[0][i] = 0; },
                     STEP { for_range(N, [&](size_t i) { if (!isfinite(f[0][i])) f[0][i] = 0; }); },
                     ON_DEVICE(reset_nan_and_inf(f[0], N))});
    cases.push_back({"sum_of_mults_kernel", floats({N, N, N, N, N}),
                     STEP { for (int i = 0; i < N; ++i) f[4][i] = f[0][i] * f[1][i] + f[2][i] * f[3][i]; },
                     STEP { for_range(N, [&](size_t i) { f[4][i] = f[0][i] * f[1][i] + f[2][i] * f[3][i]; }); },
                     ON_DEVICE(sum_of_mults_gpu(f[0], f[1], f[2], f[3], N, f[4]))});
    // The twin builds the result in three CPU passes (copy, activate, multiply by f[1]); the body
    // uses one expression per element. f[0] itself stays as it was on both sides.
    for (ACTIVATION a : {LINEAR, TANH, LEAKY}) {
        cases.push_back({"activate_and_mult_kernel", floats({N, N, N}),
                         STEP { copy_cpu(N, f[0], f[2]), activate_array(f[2], N, a), mul_cpu(N, f[1], f[2]); },
                         STEP { for_range(N, [&](size_t i) { f[2][i] = device_body::activate(f[0][i], a) * f[1][i]; }); },
                         ON_DEVICE(activat_and_mult(f[0], f[1], N, a, f[2]))});
    }
    // Sum of three inputs, then the activation. The twin activates the stored sum in place; the
    // body activates the sum before storing it. The two must agree.
    for (ACTIVATION a : {LOGISTIC, LINEAR, TANH, LEAKY}) {
        cases.push_back({"add_3_arrays_activate_kernel", floats({N, N, N, N}),
                         STEP {
                             for (int i = 0; i < N; ++i) f[3][i] = f[0][i] + f[1][i] + f[2][i];
                             activate_array(f[3], N, a);
                         },
                         STEP { for_range(N, [&](size_t i) { f[3][i] = device_body::activate(f[0][i] + f[1][i] + f[2][i], a); }); },
                         ON_DEVICE(add_3_arrays_activate(f[0], f[1], f[2], N, a, f[3]))});
    }
}

void add_channel_cases(std::vector<kernel_case> &cases)
{
    // 3 images × 5 channels × 47 positions, stored by image, then channel, then position. Element
    // i therefore belongs to channel (i / 47) % 5: i = 300 gives 300 / 47 = 6 and 6 % 5 = 1, which
    // is image 1, channel 1, position 18.
    const int B = 3, F = 5, S = 47, T = B * F * S;
    cases.push_back({"add_bias_kernel", floats({T, F}), STEP { add_bias(f[0], f[1], B, F, S); },
                     STEP { for_range(T, [&](size_t i) { f[0][i] += f[1][(i / S) % F]; }); },
                     ON_DEVICE(add_bias_gpu(f[0], f[1], B, F, S))});
    cases.push_back({"scale_bias_kernel", floats({T, F}), STEP { scale_bias(f[0], f[1], B, F, S); },
                     STEP { for_range(T, [&](size_t i) { f[0][i] *= f[1][(i / S) % F]; }); },
                     ON_DEVICE(scale_bias_gpu(f[0], f[1], B, F, S))});
    // Bias gradient: one body call per channel adds that channel's delta sum over all 3 images and
    // 47 positions to f[0]. fast_mean below divides the same kind of sum by 3·47 = 141.
    cases.push_back({"backward_bias_kernel", floats({F, T}), STEP { backward_bias(f[0], f[1], B, F, S); },
                     STEP { for_range(F, [&](size_t c) { f[0][c] += channel_sum(f[1], (int)c, B, F, S); }); },
                     ON_DEVICE(backward_bias_gpu(f[0], f[1], B, F, S))});
    cases.push_back({"fast_mean_kernel", floats({T, F}), STEP { mean_cpu(f[0], B, F, S, f[1]); },
                     STEP { for_range(F, [&](size_t c) { f[1][c] = channel_sum(f[0], (int)c, B, F, S) / (B * S); }); },
                     ON_DEVICE(fast_mean_gpu(f[0], B, F, S, f[1]))});
    arrays stats = floats({T, F, F, F});
    // f[1] holds per-channel means, f[2] receives the mean of squares and f[3] the variance E[x²]
    // − m², floored at 0. The means here are random, not the data's own, so the difference can
    // come out negative and the floor is exercised.
    cases.push_back({"fast_v_cbn_kernel", stats,
                     STEP {
                         for (int c = 0; c < F; ++c) {
                             double sq = 0;
                             for (int b = 0; b < B; ++b)
                                 for (int s = 0; s < S; ++s) sq += (double)f[0][(b * F + c) * S + s] * f[0][(b * F + c) * S + s];
                             f[2][c] = (float)(sq / (B * S));
                             f[3][c] = std::max(f[2][c] - f[1][c] * f[1][c], 0.f);
                         }
                     },
                     STEP {
                         for_range(F, [&](size_t c) {
                             f[2][c] = channel_square_sum(f[0], 0, (int)c, B, F, S) / (B * S);
                             f[3][c] = fmaxf(f[2][c] - f[1][c] * f[1][c], 0.f);
                         });
                     },
                     ON_DEVICE(fast_v_cbn_gpu(f[0], f[1], B, F, S, f[2], f[3]))});
    arrays norm = floats({T, F, F, F, F});
    // Variances f[2] are at least 0.1, so the normalising square root gets a positive argument.
    // f[3] and f[4] act as scales and biases only in the second case.
    for (float &v : norm.f[2]) v = std::fabs(v) + .1f;
    // The plain normalize body is the scale-and-bias body with null scale and bias pointers.
    cases.push_back({"normalize_kernel", norm, STEP { normalize_cpu(f[0], f[1], f[2], B, F, S); },
                     STEP { for_range(T, [&](size_t i) { normalize_scale_bias(i, f[0], f[1], f[2], nullptr, nullptr, F, S, 0, .00001f); }); },
                     ON_DEVICE(normalize_gpu(f[0], f[1], f[2], B, F, S))});
    cases.push_back({"normalize_scale_bias_kernel", norm,
                     STEP {
                         for (int b = 0; b < B; ++b)
                             for (int c = 0; c < F; ++c)
                                 normalize_scale_bias_run(f[0] + (b * F + c) * S, S, f[1][c], f[2][c], f[3][c], f[4][c]);
                     },
                     STEP { for_range(T, [&](size_t i) { normalize_scale_bias(i, f[0], f[1], f[2], f[3], f[4], F, S, 0, .00001f); }); },
                     ON_DEVICE(normalize_scale_bias_gpu(f[0], f[1], f[2], f[3], f[4], B, F, S, 0, .00001f))});
    // Per-filter weight transforms: 6 filters of 3 × 3 × 4 (36, a multiple of 32 is the fast path's case).
    for (int size : {36, 64}) {
        // 6 filters. f[0] holds the weights, f[1] the binarised result and f[2] one scratch value
        // per filter. The twin never writes f[2], so the body and the launcher clear it after use;
        // otherwise the per-filter sums left there would count as a difference.
        const int nf = 6, total = nf * size;
        arrays w = floats({total, total, nf});
        std::fill(w.f[2].begin(), w.f[2].end(), 0.f);  // the fast path's scratch means
        // Size 36 takes the per-filter kernel. Size 64, a multiple of 32, takes the three-kernel
        // path: zero the means, sum |w| per filter, then binarise with the mean. The case name
        // lists whichever kernels the launcher runs.
        cases.push_back({size % 32 ? "binarize_weights_kernel" : "set_zero_kernel, reduce_kernel, binarize_weights_mean_kernel",
                         w, STEP { binarize_weights(f[0], nf, size, f[1]); },
                         STEP {
                             if (size % 32) {
                                 // Slow path: one body call per filter, binarising all of that
                                 // filter's weights.
                                 for_range(nf, [&](size_t k) { binarize_filter((int)k, f[0], size, f[1]); });
                                 return;
                             }
                             for_range(nf, [&](size_t k) { f[2][k] = 0; });
                             for_range(total, [&](size_t i) { ATOMIC_ADD(&f[2][i / size], fabsf(f[0][i])); });
                             for_range(total, [&](size_t i) { binarize_with_mean(i, f[0], size, f[1], f[2]); });
                             for_range(nf, [&](size_t k) { f[2][k] = 0; });  // scratch: not compared
                         },
                         ON_DEVICE(fast_binarize_weights_gpu(f[0], nf, size, f[1], f[2]);
                                   CHECK_CUDA(cudaMemsetAsync(f[2], 0, nf * sizeof(float), get_cuda_stream())))});
    }
    // Sign binarisation: positive values give 1, while zero and negative values give −1.
    cases.push_back({"binarize_kernel", floats({T, T}), STEP { binarize_cpu(f[0], T, f[1]); },
                     STEP { for_range(T, [&](size_t i) { f[1][i] = f[0][i] > 0 ? 1.f : -1.f; }); },
                     ON_DEVICE(binarize_gpu(f[0], T, f[1]))});
    // Two kernels in sequence. First f[3] receives the mean over the 5 channels for each image and
    // position. Then every channel at that position adds 0.3 · f[1] · that mean. Twin and body
    // both take the averages before any input changes. f[2] is never touched.
    cases.push_back({"calc_avg_activation_kernel, assisted_activation_kernel", floats({T, B * S, B * S, B * S}),
                     STEP {
                         for (int b = 0; b < B; ++b)
                             for (int p = 0; p < S; ++p) {
                                 float sum = 0;
                                 for (int c = 0; c < F; ++c) sum += f[0][(b * F + c) * S + p];
                                 f[3][b * S + p] = sum / F;
                             }
                         for (int b = 0; b < B; ++b)
                             for (int c = 0; c < F; ++c)
                                 for (int p = 0; p < S; ++p) f[0][(b * F + c) * S + p] += .3f * f[1][b * S + p] * f[3][b * S + p];
                     },
                     STEP {
                         for_range(B * S, [&](size_t i) { calc_avg_activation((int)i, f[0], f[3], S, F); });
                         for_range(B * S, [&](size_t i) { assisted_activation((int)i, .3f, f[0], f[1], f[3], S, F); });
                     },
                     ON_DEVICE(calc_avg_activation_gpu(f[0], f[3], S, F, B);
                               assisted_activation_gpu(.3f, f[0], f[1], f[3], S, F, B))});
    // Filter centring: 4 filters of 2 × 2 × 3.
    cases.push_back({"gradient_centralization_kernel", floats({48}),
                     STEP {
                         for (int k = 0; k < 4; ++k) {
                             // Each filter's mean over its 12 weights is subtracted from those
                             // weights, one filter at a time. For example, weights 1…12 have mean
                             // 6.5 and become −5.5…5.5.
                             const float m = array_sum(f[0] + k * 12, 12) / 12;
                             for (int i = 0; i < 12; ++i) f[0][k * 12 + i] -= m;
                         }
                     },
                     STEP {
                         for_range(4, [&](size_t k) {
                             float m = 0;
                             for (int i = 0; i < 12; ++i) m += f[0][k * 12 + i];
                             for (int i = 0; i < 12; ++i) f[0][k * 12 + i] -= m / 12;
                         });
                     },
                     ON_DEVICE(gradient_centralization_gpu(2, 2, 3, 4, f[0]))});
    // Copies 40 values into each of the 4 consecutive groups of f[1]; f[1] is 160 long, so every
    // value is overwritten.
    cases.push_back({"expand_array_kernel", floats({40, 160}), STEP { for (int g = 0; g < 4; ++g) copy_cpu(40, f[0], f[1] + g * 40); },
                     STEP { for_range(40, [&](size_t i) { for (int g = 0; g < 4; ++g) f[1][g * 40 + i] = f[0][i]; }); },
                     ON_DEVICE(expand_array_gpu(f[0], f[1], 40, 4))});
    // Averages the 4 groups elementwise and writes the mean back to all four: values 1, 2, 3 and 6
    // at one position become 3 everywhere.
    cases.push_back({"reduce_and_expand_array_kernel", floats({160, 160}),
                     STEP {
                         for (int i = 0; i < 40; ++i) {
                             const float m = (f[0][i] + f[0][40 + i] + f[0][80 + i] + f[0][120 + i]) / 4;
                             for (int g = 0; g < 4; ++g) f[1][g * 40 + i] = m;
                         }
                     },
                     STEP {
                         for_range(40, [&](size_t i) {
                             float s = 0;
                             for (int g = 0; g < 4; ++g) s += f[0][g * 40 + i];
                             for (int g = 0; g < 4; ++g) f[1][g * 40 + i] = s / 4;
                         });
                     },
                     ON_DEVICE(reduce_and_expand_array_gpu(f[0], f[1], 40, 4))});
    // The twin computes the sign of x times min(0.5 / (|x| + 1), 0.4). x = −0.1 gives 0.5 / 1.1 ≈
    // 0.4545, capped to −0.4. x = 2 gives 0.5 / 3 ≈ 0.1667. x = 0 takes the positive sign.
    cases.push_back({"mult_inverse_array_kernel", floats({200, 200}),
                     STEP { for (int i = 0; i < 200; ++i) f[1][i] = std::copysign(std::min(.5f / (std::fabs(f[0][i]) + 1), .4f), f[0][i] < 0 ? -1.f : 1.f); },
                     STEP { for_range(200, [&](size_t i) { f[1][i] = mult_inverse(f[0][i], .5f, 1, .4f, 1); }); },
                     ON_DEVICE(mult_inverse_array_gpu(f[0], f[1], 200, .5f, 1, .4f, 1))});
}

void add_shortcut_and_loss_cases(std::vector<kernel_case> &cases)
{
    // Shortcut sums of 2 images: own input 60 values; added layers of 60 and 45 values.
    const int B = 2, SO = 60, SIZE = B * SO;
    // Per-image sizes of the two added layers; n[0] carries them into every step and launcher.
    const int outs[2] = {60, 45};
    for (WEIGHTS_NORMALIZATION_T mode : {NO_NORMALIZATION, RELU_NORMALIZATION, SOFTMAX_NORMALIZATION}) {
        for (int nweights : {0, 3 * 4}) {  // 4 weight groups of 15 values
            // Weightless shortcuts are tried only without normalisation. That gives 1 + 3 = 4
            // combinations, each with a forward and a backward case.
            if (nweights == 0 && mode != NO_NORMALIZATION) continue;
            // Ten arrays: f[0] own input, f[1] output, f[2] and f[3] the added layers' outputs (B
            // · 60 and B · 45), f[4] weights and f[5] weight updates, f[6] delta out, f[7] and
            // f[8] the added layers' deltas, and f[9] delta in.
            arrays a = floats({SIZE, SIZE, (size_t)B * outs[0], (size_t)B * outs[1], 12, 12, SIZE, (size_t)B * outs[0],
                               (size_t)B * outs[1], SIZE});
            a.n = {{outs[0], outs[1]}};
            // The device needs the added layers' outputs as a table of device pointers. The table
            // is built with cuda_make_array_pointers and freed only after the stream has finished,
            // because the kernel reads it while running.
            cases.push_back({"shortcut_multilayer_kernel", a,
                             STEP {
                                 float *lo[2] = {f[2], f[3]};
                                 shortcut_multilayer_cpu(SIZE, SO, 2, n[0], lo, f[1], f[0], f[4], nweights, mode);
                             },
                             STEP {
                                 float *lo[2] = {f[2], f[3]};
                                 for_range(SIZE, [&](size_t i) { shortcut_multilayer((int)i, SO, 2, n[0], lo, f[1], f[0], f[4], nweights, mode); });
                             },
                             ON_DEVICE(float *lo[2] = {f[2], f[3]};
                                       float **lo_gpu = (float **)cuda_make_array_pointers((void **)lo, 2);
                                       shortcut_multilayer_gpu(SO, B, 2, n[0], lo_gpu, f[1], f[0], f[4], nweights, mode);
                                       CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream())); cuda_free(lo_gpu))});
            // Backward: delta_in f[9] into delta_out f[6] and the added layers' deltas f[7], f[8].
            cases.push_back({"backward_shortcut_multilayer_kernel", a,
                             STEP {
                                 float *ld[2] = {f[7], f[8]}, *lo[2] = {f[2], f[3]};
                                 backward_shortcut_multilayer_cpu(SIZE, SO, 2, n[0], ld, f[6], f[9], f[4], f[5], nweights, f[0], lo, mode);
                             },
                             STEP {
                                 float *ld[2] = {f[7], f[8]}, *lo[2] = {f[2], f[3]};
                                 for_range(SIZE, [&](size_t i) {
                                     backward_shortcut_multilayer((int)i, SO, 2, n[0], ld, f[6], f[9], f[4], f[5], nweights, f[0], lo, mode);
                                 });
                             },
                             ON_DEVICE(float *ld[2] = {f[7], f[8]}; float *lo[2] = {f[2], f[3]};
                                       float **ld_gpu = (float **)cuda_make_array_pointers((void **)ld, 2);
                                       float **lo_gpu = (float **)cuda_make_array_pointers((void **)lo, 2);
                                       backward_shortcut_multilayer_gpu(SO, B, 2, n[0], ld_gpu, f[6], f[9], f[4], f[5], nweights, f[0], lo_gpu, mode);
                                       CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream())); cuda_free(ld_gpu); cuda_free(lo_gpu))});
        }
    }
    arrays one = floats({SIZE, SIZE, (size_t)B * 45});
    one.n = {{45}};
    // One added layer of 45 values per image. i = 70 is image 1, position 10, and adds f[2][45 +
    // 10] = f[2][55]. i = 110 is position 50, past 45, so it copies the input alone.
    cases.push_back({"shortcut_singlelayer_simple_kernel", one,
                     STEP {
                         float *lo[1] = {f[2]};
                         shortcut_multilayer_cpu(SIZE, SO, 1, n[0], lo, f[1], f[0], nullptr, 0, NO_NORMALIZATION);
                     },
                     STEP {
                         for_range(SIZE, [&](size_t i) { f[1][i] = f[0][i] + ((int)(i % SO) < 45 ? f[2][(i / SO) * 45 + i % SO] : 0.f); });
                     },
                     ON_DEVICE(float *lo[1] = {f[2]}; float **lo_gpu = (float **)cuda_make_array_pointers((void **)lo, 1);
                               shortcut_multilayer_gpu(SO, B, 1, n[0], lo_gpu, f[1], f[0], nullptr, 0, NO_NORMALIZATION);
                               CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream())); cuda_free(lo_gpu))});

    const int N = 700;
    arrays probs = floats({N, N, N, N});
    // Predictions f[0] = |x|/2 + 0.01 lie in [0.01, 1.01], above zero, so −log stays finite.
    for (float &p : probs.f[0]) p = std::fabs(p) / 2 + .01f;
    // Truths f[1] are 1 at every third index and 0 elsewhere; f[2] and f[3] receive the delta and
    // the error.
    for (size_t i = 0; i < probs.f[1].size(); ++i) probs.f[1][i] = i % 3 ? 0.f : 1.f;
    // Smooth L1 on d = truth − prediction. Prediction 0.3 with truth 1 gives d = 0.7, error 0.49
    // and delta 0.7. d = −1.5 gives error 2 and delta −1.
    cases.push_back({"smooth_l1_kernel", probs, STEP { smooth_l1_cpu(N, f[0], f[1], f[2], f[3]); },
                     STEP {
                         for_range(N, [&](size_t i) {
                             const float d = f[1][i] - f[0][i], a = fabsf(d);
                             f[3][i] = a < 1 ? d * d : 2 * a - 1;
                             f[2][i] = a < 1 ? d : (d > 0 ? 1.f : -1.f);
                         });
                     },
                     ON_DEVICE(smooth_l1_gpu(N, f[0], f[1], f[2], f[3]))});
    cases.push_back({"l2_kernel", probs, STEP { l2_cpu(N, f[0], f[1], f[2], f[3]); },
                     STEP { for_range(N, [&](size_t i) { f[2][i] = f[1][i] - f[0][i], f[3][i] = f[2][i] * f[2][i]; }); },
                     ON_DEVICE(l2_gpu(N, f[0], f[1], f[2], f[3]))});
    // The error counts only where the truth is non-zero. Prediction 0.5 with truth 1 gives error
    // 0.693 and delta 0.5; truth 0 gives error 0 and delta −prediction.
    cases.push_back({"softmax_x_ent_kernel", probs, STEP { softmax_x_ent_cpu(N, f[0], f[1], f[2], f[3]); },
                     STEP { for_range(N, [&](size_t i) { f[3][i] = f[1][i] ? -logf(f[0][i]) : 0, f[2][i] = f[1][i] - f[0][i]; }); },
                     ON_DEVICE(softmax_x_ent_gpu(N, f[0], f[1], f[2], f[3]))});
    // Softmax: 4 images of 3 groups of 10 values.
    cases.push_back({"softmax_kernel", floats({120, 120}), STEP { softmax_cpu(f[0], 30, 4, 30, 1, 0, .8f, f[1]); },
                     STEP { for_range(4, [&](size_t b) { softmax_run(f[0] + b * 30, 30, .8f, 1, f[1] + b * 30); }); },
                     ON_DEVICE(softmax_gpu(f[0], 30, 30, 4, .8f, f[1]))});
    // 12 body calls, one per (image, group): groups of 10 values, 3 per image, 4 images, each
    // image 30 values apart.
    cases.push_back({"softmax_kernel_new_api", floats({120, 120}), STEP { softmax_cpu(f[0], 10, 4, 30, 3, 10, 1.3f, f[1]); },
                     STEP { for_range(12, [&](size_t k) { softmax_new_api((int)k, f[0], 10, 3, 30, 10, 1, 1.3f, f[1]); }); },
                     ON_DEVICE(softmax_gpu_new_api(f[0], 10, 4, 30, 3, 10, 1, 1.3f, f[1]))});
    // A hierarchy of groups of 4, 6 and 5 classes over 2 images of 15 inputs.
    arrays tree_data = floats({30, 30});
    // n[0] holds the group sizes and n[1] their offsets, which are the running sums 0, 4 and 4 + 6
    // = 10 of the sizes. The twin rebuilds the same offsets in count.
    tree_data.n = {{4, 6, 5}, {0, 4, 10}};
    // The body makes 6 calls, for 2 images × 3 groups. The launcher gets the sizes and offsets
    // through a tree value pointing at local copies; twin and body read them from the int arrays.
    cases.push_back({"softmax_tree_kernel", tree_data,
                     STEP {
                         int count = 0;
                         for (int g = 0; g < 3; ++g) {
                             softmax_cpu(f[0] + count, n[0][g], 2, 15, 1, 0, 1, f[1] + count);
                             count += n[0][g];
                         }
                     },
                     STEP { for_range(6, [&](size_t k) { softmax_tree((int)k, f[0], 1, 2, 15, 1, f[1], 3, n[0], n[1]); }); },
                     ON_DEVICE(int sizes[3] = {4, 6, 5}; int offsets[3] = {0, 4, 10};
                               tree t = {}; t.groups = 3; t.group_size = sizes; t.group_offset = offsets;
                               softmax_tree_gpu(f[0], 1, 2, 15, 1, f[1], t))});
    // Pair probabilities of 12 similarity records (seven 4-byte fields each).
    const int R = 12;
    arrays pairs = floats({R * 7});
    for (int r = 0; r < R; ++r) {
        // Each 7-value record becomes a contrastive_params value. It holds a random similarity,
        // exp(similarity / 0.5) (similarity 1 gives e² ≈ 7.39) and integer fields taken from r: r
        // = 5 gives 5 % 4 = 1 and 25 % 3 = 1.
        contrastive_params p = {pairs.f[0][r * 7], std::exp(pairs.f[0][r * 7] / .5f), 0, r % 4, (r * 5) % 3, 0, 0};
        // memcpy carries the bytes because each record mixes float and integer fields inside one
        // float array.
        memcpy(&pairs.f[0][r * 7], &p, sizeof p);
    }
    cases.push_back({"P_constrastive_f_det_kernel", pairs,
                     STEP { contrastive_pair_probabilities((contrastive_params *)f[0], R, .5f); },
                     STEP { for_range(R, [&](size_t k) { pair_probability((int)k, (contrastive_params *)f[0], R, .5f); }); },
                     ON_DEVICE(P_constrastive_f_det_gpu((contrastive_params *)f[0], R, .5f))});
}

void add_resampling_cases(std::vector<kernel_case> &cases)
{
    // 6 × 4 positions, 8 channels and 2 images make 384 values. Reorg with stride 2 runs in both
    // directions over the same random data.
    const int W = 6, H = 4, C = 8, B = 2, T = W * H * C * B;
    for (int forward : {1, 0})
        cases.push_back({forward ? "reorg_kernel (forward)" : "reorg_kernel (backward)", floats({T, T}),
                         STEP { reorg_cpu(f[0], W, H, C, B, 2, forward, f[1]); },
                         STEP { for_range(T, [&](size_t i) { reorg(i, f[0], W, H, C, 2, forward, f[1]); }); },
                         ON_DEVICE(reorg_ongpu(f[0], W, H, C, B, 2, forward, f[1]))});
    // An upsampling by 3 turns each input value into 3 × 3 = 9 outputs, so the output is T · 9 =
    // 3456 values long.
    const int U = T * 9;
    // Shrinking by 2 a 7 x 5 input, whose last row and column no block covers, through the layer's
    // CPU passes (scale 0.5).
    const int DW = 7, DH = 5, DI = DW * DH * C * B, DO = (DW / 2) * (DH / 2) * C * B;
    // Builds the shrinking layer with stride −2 and then sets its scale to 0.5. Each call
    // allocates the layer's own buffers, which the twin releases with free_layer.
    auto shrinking = [=] {
        layer l = make_upsample_layer(B, DW, DH, C, -2);
        l.scale = .5f;
        return l;
    };
    // The twin runs the layer's forward pass and copies its output buffer into f[1]. DI = 7·5·8·2
    // = 560 and DO = 3·2·8·2 = 96, since 7 / 2 and 5 / 2 round down to 3 and 2; that leaves column
    // 6 and row 4 outside every block.
    cases.push_back({"downsample_kernel", floats({DI, DO}),
                     STEP {
                         layer l = shrinking();
                         network_state s = {};
                         s.input = f[0];
                         forward_upsample_layer(l, s);
                         std::copy(l.output, l.output + DO, f[1]);
                         free_layer(l);
                     },
                     STEP { for_range(DO, [&](size_t i) { downsample(i, f[0], DW, DH, DW / 2, DH / 2, 2, .5f, f[1]); }); },
                     ON_DEVICE(downsample_gpu(f[0], DW, DH, C, B, 2, .5f, f[1]))});
    // Backward: the case's f[1] becomes the layer's delta, and the pass writes into the network
    // delta f[0]. The body covers all 560 inputs, including those no block covers.
    cases.push_back({"backward_downsample_kernel", floats({DI, DO}),
                     STEP {
                         layer l = shrinking();
                         std::copy(f[1], f[1] + DO, l.delta);
                         network_state s = {};
                         s.delta = f[0];
                         backward_upsample_layer(l, s);
                         free_layer(l);
                     },
                     STEP { for_range(DI, [&](size_t i) { backward_downsample(i, f[0], DW, DH, DW / 2, DH / 2, 2, .5f, f[1]); }); },
                     ON_DEVICE(backward_downsample_gpu(f[0], DW, DH, C, B, 2, .5f, f[1]))});
    // Stride 3, scale 0.5 and forward flag 1 take f[0] of 384 values to f[1] of 3456. The backward
    // case below makes the same call with flag 0 over the same shapes.
    cases.push_back({"upsample_kernel (forward)", floats({T, U}), STEP { upsample_cpu(f[0], W, H, C, B, 3, 1, .5f, f[1]); },
                     STEP { for_range(U, [&](size_t i) { upsample(i, f[0], W, H, C, 3, 1, .5f, f[1]); }); },
                     ON_DEVICE(upsample_gpu(f[0], W, H, C, B, 3, 1, .5f, f[1]))});
    cases.push_back({"upsample_kernel (backward)", floats({T, U}), STEP { upsample_cpu(f[0], W, H, C, B, 3, 0, .5f, f[1]); },
                     STEP { for_range(U, [&](size_t i) { upsample(i, f[0], W, H, C, 3, 0, .5f, f[1]); }); },
                     ON_DEVICE(upsample_gpu(f[0], W, H, C, B, 3, 0, .5f, f[1]))});
    for (int forward : {1, 0})
        cases.push_back({"flatten_kernel", floats({T, T}),
                         STEP {
                             for (int b = 0; b < B; ++b)
                                 for (int c = 0; c < C; ++c)
                                     for (int s = 0; s < W * H; ++s) {
                                         // Planar index (b·C + c)·W·H + s, packed index (b·W·H +
                                         // s)·C + c. b = 0, c = 2, s = 5 is planar 2·24 + 5 = 53
                                         // and packed 5·8 + 2 = 42. Forward moves planar to
                                         // packed; backward moves the other way.
                                         const int planar = (b * C + c) * W * H + s, packed = (b * W * H + s) * C + c;
                                         if (forward) f[1][packed] = f[0][planar];
                                         else f[1][planar] = f[0][packed];
                                     }
                         },
                         STEP { for_range(T, [&](size_t i) { flatten(i, f[0], W * H, C, forward, f[1]); }); },
                         ON_DEVICE(flatten_ongpu(f[0], W * H, C, B, forward, f[1]))});
    // Coordinates into the last two of 5 channels.
    cases.push_back({"coord_conv_kernel", floats({(size_t)W * H * 5 * B}),
                     STEP {
                         for (int b = 0; b < B; ++b)
                             for (int y = 0; y < H; ++y)
                                 for (int x = 0; x < W; ++x) {
                                     // Channels 3 and 4 get x and y mapped linearly onto [−1, 1].
                                     // With W − 1 = 5, x = 0 gives −1, x = 2 gives −0.2 and x = 5
                                     // gives 1. With H − 1 = 3, y = 1 gives −1/3. Channels 0 to 2
                                     // keep their random values.
                                     f[0][((b * 5 + 3) * H + y) * W + x] = 2.f * x / (W - 1) - 1;
                                     f[0][((b * 5 + 4) * H + y) * W + x] = 2.f * y / (H - 1) - 1;
                                 }
                     },
                     STEP {
                         for_range((size_t)W * H * B, [&](size_t i) {
                             // One body call per (image, pixel): i = 30 is x = 30 % 6 = 0, y = (30
                             // / 6) % 4 = 1, image 30 / 24 = 1.
                             const int x = (int)(i % W), y = (int)((i / W) % H), b = (int)(i / (W * H));
                             f[0][((b * 5 + 3) * H + y) * W + x] = 2.f * x / (W - 1) - 1;
                             f[0][((b * 5 + 4) * H + y) * W + x] = 2.f * y / (H - 1) - 1;
                         });
                     },
                     ON_DEVICE(coord_conv_gpu(f[0], W * H * 5 * B, W, H, 5, B, 0))});
}

// A routing layer of `count` values per image reading factors from layer 0 of a one-layer network.
struct routed {
    layer l;
    layer from;
    network net;
};

// Sets outputs, batch, a LINEAR activation and the buffers. Every other field of both layers
// starts zeroed through r = {}. The source layer's buffers are the case's own arrays, so its reads
// and writes land in the compared data.
routed make_routed(int outputs, int batch, float *output, float *delta, float *from_output, float *from_delta)
{
    routed r = {};
    r.l.outputs = outputs;
    r.l.batch = batch;
    r.l.activation = LINEAR;
    r.l.output = output;
    r.l.delta = delta;
    r.from.output = from_output;
    r.from.delta = from_delta;
    return r;
}

void add_routing_cases(std::vector<kernel_case> &cases)
{
    const int W = 5, H = 4, C = 6, B = 2, T = W * H * C * B;
    // Factors: one per channel (scale_wh 0: batch × C values) or one per position (scale_wh 1: batch × W × H).
    for (int scale_wh : {0, 1}) {
        // Factors per channel give B · C = 12 values and factors per position give B · W · H = 40;
        // the data arrays hold T = 5·4·6·2 = 240 values.
        const size_t factors = scale_wh ? (size_t)B * W * H : (size_t)B * C;
        // f[0] holds the factors (the layer input), f[1] the source layer's output, f[2] the
        // result, f[3] the input delta, f[4] the layer's delta and f[5] the source layer's delta.
        arrays a = floats({factors, T, T, factors, T, T});
        // The twin runs the layer's CPU forward pass, reaching the source through s.net.layers.
        // The body multiplies each value by the factor that scale_channels_factor picks for its
        // index.
        cases.push_back({"scale_channels_kernel", a,
                         STEP {
                             routed r = make_routed(W * H * C, B, f[2], nullptr, f[1], nullptr);
                             r.l.out_w = W, r.l.out_h = H, r.l.out_c = C, r.l.scale_wh = scale_wh;
                             network_state s = {};
                             s.input = f[0], s.net.layers = &r.from;
                             forward_scale_channels_layer(r.l, s);
                         },
                         STEP { for_range(T, [&](size_t i) { f[2][i] = f[1][i] * f[0][scale_channels_factor((int)i, W * H, W * H * C, scale_wh)]; }); },
                         ON_DEVICE(scale_channels_gpu(f[1], T, W * H, W * H * C, scale_wh, f[0], f[2]))});
        // The device call lists the arrays in a different order from the body, with f[5] ahead of
        // f[1] and f[3]; each position still names the same array on both sides.
        cases.push_back({"backward_scale_channels_kernel", a,
                         STEP {
                             routed r = make_routed(W * H * C, B, f[2], f[4], f[1], f[5]);
                             r.l.out_w = W, r.l.out_h = H, r.l.out_c = C, r.l.scale_wh = scale_wh;
                             network_state s = {};
                             s.input = f[0], s.delta = f[3], s.net.layers = &r.from;
                             backward_scale_channels_layer(r.l, s);
                         },
                         STEP {
                             for_range(T, [&](size_t i) {
                                 backward_scale_channels((int)i, f[4], W * H, W * H * C, scale_wh, f[0], f[1], f[3], f[5]);
                             });
                         },
                         ON_DEVICE(backward_scale_channels_gpu(f[4], T, W * H, W * H * C, scale_wh, f[0], f[5], f[1], f[3]))});
    }
    // An elementwise product of the input with the source layer's output over all 240 values.
    cases.push_back({"sam_kernel", floats({T, T, T}),
                     STEP {
                         routed r = make_routed(W * H * C, B, f[2], nullptr, f[1], nullptr);
                         network_state s = {};
                         s.input = f[0], s.net.layers = &r.from;
                         forward_sam_layer(r.l, s);
                     },
                     STEP { for_range(T, [&](size_t i) { f[2][i] = f[1][i] * f[0][i]; }); },
                     ON_DEVICE(sam_gpu(f[1], T, W * H, f[0], f[2]))});
    // Backward: the input delta f[3] accumulates delta f[4] times the source output f[1], while
    // the source delta f[5] is overwritten with input times delta.
    cases.push_back({"backward_sam_kernel", floats({T, T, T, T, T, T}),
                     STEP {
                         routed r = make_routed(W * H * C, B, f[2], f[4], f[1], f[5]);
                         network_state s = {};
                         s.input = f[0], s.delta = f[3], s.net.layers = &r.from;
                         backward_sam_layer(r.l, s);
                     },
                     STEP {
                         for_range(T, [&](size_t i) { f[3][i] += f[4][i] * f[1][i], f[5][i] = f[0][i] * f[4][i]; });
                     },
                     ON_DEVICE(backward_sam_gpu(f[4], T, W * H, f[0], f[5], f[1], f[3]))});
    // Implicit layer: 3 images of 40 learned values.
    cases.push_back({"forward_implicit_kernel", floats({40, 120}),
                     STEP {
                         layer l = {};
                         l.batch = 3, l.nweights = 40, l.weights = f[0], l.output = f[1];
                         forward_implicit_layer(l, network_state{});
                     },
                     STEP { for_range(120, [&](size_t i) { f[1][i] = f[0][i % 40]; }); },
                     ON_DEVICE(forward_implicit_gpu(3, 40, f[0], f[1]))});
    // Forward (above) copies weight i % 40 into every image, so output 85 is weight 5. Backward
    // sums the deltas of all 3 images per weight: f[0][5] grows by f[1][5] + f[1][45] + f[1][85].
    cases.push_back({"backward_implicit_kernel", floats({40, 120}),
                     STEP {
                         layer l = {};
                         l.batch = 3, l.nweights = 40, l.weight_updates = f[0], l.delta = f[1];
                         backward_implicit_layer(l, network_state{});
                     },
                     STEP { for_range(40, [&](size_t i) { for (int b = 0; b < 3; ++b) f[0][i] += f[1][b * 40 + i]; }); },
                     ON_DEVICE(backward_implicit_gpu(3, 40, f[0], f[1]))});
}

layer pool_layer(int w, int h, int c, int size, int stride_x, int stride_y, int pad, int batch)
{
    layer l = {};
    l.w = w, l.h = h, l.c = c, l.size = size, l.stride = l.stride_x = stride_x, l.stride_y = stride_y, l.pad = pad;
    l.batch = batch;
    // Output extent is (w + pad − size) / stride + 1, with pad counted once. 9 wide, size 2,
    // stride 2 and no pad give 7 / 2 + 1 = 4. 5 wide, size 5, stride 3 and pad 4 give 4 / 3 + 1 =
    // 2.
    l.out_w = (w + pad - size) / stride_x + 1;
    l.out_h = (h + pad - size) / stride_y + 1;
    l.out_c = c;
    l.outputs = l.out_w * l.out_h * c;
    l.inputs = w * h * c;
    return l;
}

// A layer pass on the case's arrays, laid out as input f[0], output f[1], delta f[2], the previous
// layer's delta f[3] and the argmax indexes n[0] (when the case has them), in host or device memory.
void run_layer(layer l, layer_forward_fn op, float *const *f, int *const *n, bool has_indexes, bool device)
{
    // Argmax indexes exist only for max pooling. A case without int arrays passes an empty table,
    // which must not be read.
    int *indexes = has_indexes ? n[0] : nullptr;
    // The layer is a copy, so pointing its buffers at the case's arrays leaves the template shared
    // by the forward and backward cases untouched. The device flag picks the _gpu fields instead.
    if (device) l.output_gpu = f[1], l.delta_gpu = f[2], l.indexes_gpu = indexes;
    else l.output = f[1], l.delta = f[2], l.indexes = indexes;
    // Input f[0] and the previous layer's delta f[3] travel in the network state. Everything else
    // in it stays zero, so train is 0 unless the pass sets it.
    network_state st = {};
    st.input = f[0], st.delta = f[3];
    op(l, st);
}

// Forward and backward cases of one pooling layer; the backward pass starts from a forward pass's indexes.
void add_pool_pair(std::vector<kernel_case> &cases, const layer &l, const char *forward_kernel,
                   const char *backward_kernel, layer_forward_fn forward, layer_backward_fn backward,
                   size_t forward_range, size_t backward_range, std::function<void(size_t, float *const *, int *const *)> forward_body,
                   std::function<void(size_t, float *const *, int *const *)> backward_body,
                   layer_forward_fn forward_device, layer_backward_fn backward_device)
{
    // in = w·h·c·batch and out = outputs·batch; the arrays are input, output, delta and previous
    // delta, in that order.
    const size_t in = (size_t)l.w * l.h * l.c * l.batch, out = (size_t)l.outputs * l.batch;
    const bool indexes = !l.avgpool;
    arrays a = floats({in, out, out, in});
    // One index per output, written by the forward max pass and read by the backward one.
    if (indexes) a.n = {std::vector<int>(out)};
    (void)forward_device, (void)backward_device;
    cases.push_back({forward_kernel, a, STEP { run_layer(l, forward, f, n, indexes, false); },
                     STEP { for_range(forward_range, [&](size_t i) { forward_body(i, f, n); }); },
                     ON_DEVICE(run_layer(l, forward_device, f, n, indexes, true))});
    // The backward case starts from the forward twin's result. Its output and argmax indexes come
    // from a real forward pass, so the backward pass routes the delta through valid positions, not
    // random indexes.
    arrays bw = run_on_host(cases.back(), cases.back().twin);
    cases.push_back({backward_kernel, bw, STEP { run_layer(l, backward, f, n, indexes, false); },
                     STEP { for_range(backward_range, [&](size_t i) { backward_body(i, f, n); }); },
                     ON_DEVICE(run_layer(l, backward_device, f, n, indexes, true))});
}

#ifdef QUILLON_GPU
// Passes the device layer function through in the GPU build and null otherwise, as ON_DEVICE does
// for launcher code.
#define DEVICE_PASS(fn) fn
#else
#define DEVICE_PASS(fn) nullptr
#endif

void add_pooling_cases(std::vector<kernel_case> &cases)
{
    struct shape {
        int w, h, c, size, sx, sy, pad, batch;
    };
    // Four shapes: stride equal to size; overlapping windows with padding; different x and y
    // strides with one image; and a window as large as the input with padding 4.
    const shape shapes[] = {{9, 7, 3, 2, 2, 2, 0, 2}, {9, 7, 3, 3, 1, 1, 2, 2}, {10, 8, 2, 3, 2, 1, 1, 1}, {5, 5, 2, 5, 3, 3, 4, 2}};
    for (const shape &s : shapes) {
        layer l = pool_layer(s.w, s.h, s.c, s.size, s.sx, s.sy, s.pad, s.batch);
        // The window is taken before avgpool is set and is captured by copy, so the max and
        // local-average lambdas of a shape use the same geometry.
        const pool_window p = window_of(l);
        // The training pass: the plain loop whatever the processor.
        add_pool_pair(
            cases, l, "forward_maxpool_layer_kernel", "backward_maxpool_layer_kernel",
            [](layer b, network_state st) { st.train = 1, forward_maxpool_layer(b, st); }, backward_maxpool_layer,
            (size_t)l.outputs * l.batch, (size_t)l.inputs * l.batch,
            [p](size_t i, float *const *f, int *const *n) { forward_maxpool((int)i, p, f[0], f[1], n[0]); },
            [p](size_t i, float *const *f, int *const *n) { backward_maxpool((int)i, p, f[2], f[3], n[0]); },
            DEVICE_PASS(forward_maxpool_layer_gpu), DEVICE_PASS(backward_maxpool_layer_gpu));
        // The same shape again as a local average pool; it needs no indexes, so its cases hold no
        // int arrays.
        l.avgpool = 1;
        add_pool_pair(
            cases, l, "forward_local_avgpool_layer_kernel", "backward_local_avgpool_layer_kernel",
            forward_local_avgpool_layer, backward_local_avgpool_layer, (size_t)l.outputs * l.batch,
            (size_t)l.inputs * l.batch,
            [p](size_t i, float *const *f, int *const *) { forward_local_avgpool((int)i, p, f[0], f[1]); },
            [p](size_t i, float *const *f, int *const *) { backward_local_avgpool((int)i, p, f[2], f[3]); },
            DEVICE_PASS(forward_local_avgpool_layer_gpu), DEVICE_PASS(backward_local_avgpool_layer_gpu));
    }
    // Maximum over channel groups: 7 channels into 3 outputs (channels 0, 3, 6 / 1, 4 / 2, 5).
    const int W = 5, H = 4, C = 7, OC = 3;
    layer depth = {};
    // Depth max pooling keeps the spatial size and reduces 7 channels to 3. The forward range is
    // 5·4·3·2 = 120 outputs and the backward range is 5·4·7·2 = 280 inputs.
    depth.maxpool_depth = 1, depth.w = depth.out_w = W, depth.h = depth.out_h = H, depth.c = C, depth.out_c = OC;
    depth.batch = 2, depth.outputs = W * H * OC;
    add_pool_pair(
        cases, depth, "forward_maxpool_depth_layer_kernel", "backward_maxpool_depth_layer_kernel",
        forward_maxpool_layer, backward_maxpool_layer, W * H * OC * 2, W * H * C * 2,
        [](size_t i, float *const *f, int *const *n) { forward_maxpool_depth((int)i, W, H, C, OC, f[0], f[1], n[0]); },
        [](size_t i, float *const *f, int *const *n) { backward_maxpool_depth((int)i, W, H, C, OC, f[2], f[3], n[0]); },
        DEVICE_PASS(forward_maxpool_layer_gpu), DEVICE_PASS(backward_maxpool_layer_gpu));
    // Global average: 3 images of 4 channels on 6 × 5.
    layer global = {};
    // Each of the 3 · 4 = 12 outputs averages 6 · 5 = 30 positions. The backward body also runs
    // once per output, covering those 30 inputs.
    global.avgpool = 1, global.w = 6, global.h = 5, global.c = global.out_c = 4, global.out_w = global.out_h = 1;
    global.batch = 3, global.outputs = 4;
    add_pool_pair(
        cases, global, "forward_avgpool_layer_kernel", "backward_avgpool_layer_kernel", forward_avgpool_layer,
        backward_avgpool_layer, 12, 12,
        [](size_t i, float *const *f, int *const *) { forward_avgpool((int)i, 30, f[0], f[1]); },
        [](size_t i, float *const *f, int *const *) { backward_avgpool((int)i, 30, f[2], f[3]); },
        DEVICE_PASS(forward_avgpool_layer_gpu), DEVICE_PASS(backward_avgpool_layer_gpu));
}

void add_column_cases(std::vector<kernel_case> &cases)
{
    struct shape {
        int c, h, w, ksize, stride, pad;
    };
    // The shapes cover padding with stride 1, stride 2 without padding, a 1 × 1 kernel, and a 5 ×
    // 5 kernel with stride 2 and padding 2.
    for (const shape s : {shape{3, 7, 9, 3, 1, 1}, shape{2, 8, 6, 3, 2, 0}, shape{4, 5, 5, 1, 1, 0}, shape{2, 9, 7, 5, 2, 2}}) {
        const int out_h = unfolded_extent(s.h, s.ksize, s.pad, s.stride), out_w = unfolded_extent(s.w, s.ksize, s.pad, s.stride);
        const size_t im = (size_t)s.c * s.h * s.w, col = (size_t)s.c * s.ksize * s.ksize * out_h * out_w;
        // The column buffer holds c·ksize² lines of out_h·out_w values. The body runs once per
        // (channel, output position), c·out_h·out_w calls in all, each writing that position's
        // ksize² column entries.
        const int k = s.c * out_h * out_w;
        cases.push_back({"im2col_gpu_kernel", floats({im, col}),
                         STEP { im2col_cpu(f[0], s.c, s.h, s.w, s.ksize, s.stride, s.pad, f[1]); },
                         STEP { for_range(k, [&](size_t i) { im2col((int)i, f[0], s.h, s.w, s.ksize, s.pad, s.stride, out_h, out_w, (size_t)out_h * out_w, f[1]); }); },
                         ON_DEVICE(im2col_ongpu(f[0], s.c, s.h, s.w, s.ksize, s.stride, s.pad, f[1]))});
        arrays fold = floats({col, im});
        // col2im starts from an all-zero image on every side, so the result depends only on the
        // column data folded into it.
        std::fill(fold.f[1].begin(), fold.f[1].end(), 0.f);
        cases.push_back({"col2im_gpu_kernel", fold,
                         STEP { col2im_cpu_ext(f[0], s.c, s.h, s.w, s.ksize, s.ksize, s.pad, s.pad, s.stride, s.stride, 1, 1, f[1]); },
                         STEP { for_range(im, [&](size_t i) { col2im((int)i, f[0], s.h, s.w, s.ksize, s.pad, s.stride, out_h, out_w, f[1]); }); },
                         ON_DEVICE(col2im_ongpu(f[0], s.c, s.h, s.w, s.ksize, s.stride, s.pad, f[1]))});
        // Unfolding into bit_align-strided rows and packing the signs gives the CPU's bit unfolding.
        const int bit_align = ((out_h * out_w + 31) / 32) * 32 + 32;
        // There are c·ksize² lines of bit_align floats each. With out_h·out_w = 63, bit_align is
        // ((63 + 31) / 32)·32 + 32 = 96, so every line ends in zero padding. The packed bits take
        // aligned / 32 ints.
        const size_t rows = (size_t)s.c * s.ksize * s.ksize, aligned = rows * bit_align;
        arrays bits = floats({im, aligned});
        std::fill(bits.f[1].begin(), bits.f[1].end(), 0.f);
        bits.n = {std::vector<int>(aligned / 32)};
        // The twin builds the bits with the CPU's aligned unfolding, and builds the float side
        // from a dense im2col copied line by line into bit_align strides, leaving the padding at
        // zero. The body unfolds straight into the strided lines and then packs 8 floats per byte.
        cases.push_back({"im2col_align_gpu_kernel, float_to_bit_gpu_kernel", bits,
                         STEP {
                             im2col_cpu_custom_align(f[0], s.c, s.h, s.w, s.ksize, s.stride, s.pad, (uint32_t *)n[0], bit_align);
                             std::vector<float> dense(col);
                             im2col_cpu(f[0], s.c, s.h, s.w, s.ksize, s.stride, s.pad, dense.data());
                             for (size_t r = 0; r < rows; ++r)
                                 std::copy_n(dense.begin() + r * out_h * out_w, out_h * out_w, f[1] + r * bit_align);
                         },
                         STEP {
                             for_range(k, [&](size_t i) { im2col((int)i, f[0], s.h, s.w, s.ksize, s.pad, s.stride, out_h, out_w, (size_t)bit_align, f[1]); });
                             for_range(aligned / 8, [&](size_t b) { float_to_bit(b, f[1], (unsigned char *)n[0], aligned); });
                         },
                         ON_DEVICE(im2col_align_ongpu(f[0], s.c, s.h, s.w, s.ksize, s.stride, s.pad, f[1], bit_align);
                                   float_to_bit_gpu(f[1], (unsigned char *)n[0], aligned))});
    }
    // 1003 values fill 125 whole bytes and 3 bits of a 126th. The int array rounds up to (1003 +
    // 31) / 32 = 32 words, which is 128 bytes.
    const size_t NB = 1003;  // a partial last byte
    arrays packed = floats({NB});
    packed.n = {std::vector<int>((NB + 31) / 32)};
    cases.push_back({"float_to_bit_gpu_kernel", packed, STEP { float_to_bit(f[0], (unsigned char *)n[0], NB); },
                     STEP { for_range((NB + 7) / 8, [&](size_t b) { float_to_bit(b, f[0], (unsigned char *)n[0], NB); }); },
                     ON_DEVICE(float_to_bit_gpu(f[0], (unsigned char *)n[0], NB))});
    // 64 channels on 5 × 3 positions: two words per position.
    arrays repack = floats({64 * 15, 64 * 15});
    repack.n = {std::vector<int>(2 * 15)};
    // 64 channels give 64 bits, two 32-bit words, per position, for 15 positions. The twin repacks
    // the floats, packs them to bits, then clears its float scratch f[1]. Body and launcher clear
    // f[1] as well, so only the words carry a result.
    cases.push_back({"repack_input_kernel_bin", repack,
                     STEP {
                         repack_input(f[0], f[1], 5, 3, 64);
                         float_to_bit(f[1], (unsigned char *)n[0], 64 * 15);
                         for (int i = 0; i < 64 * 15; ++i) f[1][i] = 0;  // scratch of the reference
                     },
                     STEP {
                         for_range(2 * 15, [&](size_t i) { repack_input_bin((int)i, f[0], (uint32_t *)n[0], 5, 3, 64); });
                         for (int i = 0; i < 64 * 15; ++i) f[1][i] = 0;
                     },
                     ON_DEVICE(repack_input_gpu_bin(f[0], (uint32_t *)n[0], 5, 3, 64);
                               CHECK_CUDA(cudaMemsetAsync(f[1], 0, 64 * 15 * sizeof(float), get_cuda_stream())))});
    std::mt19937 rng(5);
    // A separate generator seeded with 5 serves the word arrays. It is taken by reference, so each
    // call continues the sequence; the transpose, bit-transpose and bit-product cases draw in that
    // order.
    auto random_words = [&](size_t count) {
        std::vector<int> v(count);
        for (int &x : v) x = (int)rng();
        return v;
    };
    arrays words;
    words.n = {random_words(37 * 24), std::vector<int>(21 * 40)};  // 37 × 21 of 24-word rows into 40-word rows
    // The destination starts at zero, and the body runs once per destination word: 21 · 40 = 840
    // calls.
    cases.push_back({"transpose_uint32_kernel", words,
                     STEP { transpose_uint32((uint32_t *)n[0], (uint32_t *)n[1], 37, 21, 24, 40); },
                     STEP { for_range(21 * 40, [&](size_t i) { transpose_uint32((int)i, (uint32_t *)n[0], (uint32_t *)n[1], 37, 24, 40); }); },
                     ON_DEVICE(transpose_uint32_gpu((uint32_t *)n[0], (uint32_t *)n[1], 37, 21, 24, 40))});
    // Bits: A is 70 × 50 (rows of 64 bits, the bits past 50 clear), B is 50 × 70 in rows of 128 bits.
    arrays bin;
    bin.n = {random_words(70 * 2), std::vector<int>(50 * 4)};
    // Rows of A hold 50 bits in two words; the second word keeps only its low 50 − 32 = 18 bits,
    // through the mask (1 << 18) − 1.
    for (int r = 0; r < 70; ++r) bin.n[0][r * 2 + 1] &= (1 << 18) - 1;
    cases.push_back({"transpose_bin_gpu_kernel_32", bin,
                     STEP { transpose_bin((uint32_t *)n[0], (uint32_t *)n[1], 70, 50, 64, 128, 4); },
                     STEP { for_range(50 * 4, [&](size_t i) { transpose_bin((int)i, (uint32_t *)n[0], (uint32_t *)n[1], 70, 64, 128); }); },
                     ON_DEVICE(transpose_bin_gpu((unsigned char *)n[0], (unsigned char *)n[1], 70, 50, 64, 128, 4))});
    // Bit product: 6 × 9 outputs over K = 300 bits in rows of 512 bits.
    arrays gemm_bits = floats({6 * 9, 6});
    // Rows of A and B are 16 words (512 bits) each. f[0] receives the 6 · 9 outputs, and f[1]
    // holds 6 values, one per row of A.
    gemm_bits.n = {random_words(6 * 16), random_words(9 * 16)};
    for (auto *m : {&gemm_bits.n[0], &gemm_bits.n[1]})
        for (size_t r = 0; r < m->size() / 16; ++r) {
            (*m)[r * 16 + 9] &= (1 << 12) - 1;  // 300 = 9 · 32 + 12
            // Words 10 to 15 are cleared, so no bit past bit 300 enters the product.
            for (int w = 10; w < 16; ++w) (*m)[r * 16 + w] = 0;
        }
    cases.push_back({"gemm_nn_custom_bin_mean_transposed_tensor_kernel", gemm_bits,
                     STEP { gemm_nn_custom_bin_mean_transposed(6, 9, 300, (unsigned char *)n[0], 512, (unsigned char *)n[1], 512, f[0], 9, f[1]); },
                     STEP { for_range(6 * 9, [&](size_t i) { bin_mean_product((int)i, 9, 300, (unsigned char *)n[0], 512, (unsigned char *)n[1], 512, f[0], 9, f[1]); }); },
                     ON_DEVICE(gemm_nn_custom_bin_mean_transposed_gpu(6, 9, 300, (unsigned char *)n[0], 512, (unsigned char *)n[1], 512, f[0], 9, f[1], nullptr, 0, nullptr, nullptr))});
}

void add_regularisation_cases(std::vector<kernel_case> &cases)
{
    // Dropout with given uniform numbers: the CPU backward applies the same mask and scale.
    const int N = 900;
    arrays drop = floats({N, N});
    // The given uniform numbers are mapped from [−2, 2] to [0, 1] by (r + 2) / 4.
    for (float &r : drop.f[1]) r = (r + 2) / 4;
    // Only the backward pass is compared. With probability 0.3 and scale 1 / 0.7 ≈ 1.4286, each
    // delta is dropped or scaled according to its given number.
    cases.push_back({"dropout_general_kernel", drop,
                     STEP {
                         layer l = {};
                         l.batch = 1, l.inputs = N, l.probability = .3f, l.scale = 1 / .7f, l.rand = f[1];
                         network_state st = {};
                         st.delta = f[0];
                         backward_dropout_layer(l, st);
                     },
                     STEP { for_range(N, [&](size_t i) { f[0][i] = dropout_value(f[0][i], f[1][i], .3f, 1 / .7f); }); },
                     ON_DEVICE(layer l = {}; l.batch = 1; l.inputs = N; l.probability = .3f; l.scale = 1 / .7f;
                               l.rand_gpu = f[1]; network_state st = {}; st.delta = f[0]; backward_dropout_layer_gpu(l, st))});
    // The centred crop of an inference pass: 2 images of 3 channels, 9 × 7 to 5 × 4.
    const int W = 9, H = 7, C = 3, B = 2, CW = 5, CH = 4;
    const size_t out = (size_t)CW * CH * C * B;
    // The output has 5 · 4 · 3 · 2 = 120 values; f[2] carries crop_randoms_per_image numbers per
    // image.
    const arrays crop = floats({(size_t)W * H * C * B, out, (size_t)B * crop_randoms_per_image});
    // The launcher draws new numbers into the layer's array; the comparison puts the case's back.
    const std::vector<float> randoms = crop.f[2];
    (void)randoms;
    // The device launcher overwrites f[2] with fresh random numbers, and pushing the saved copy
    // back makes f[2] compare equal. The twin never reads f[2], so the cropped output must come
    // out the same whatever those numbers are.
    cases.push_back({"forward_crop_layer_kernel", crop,
                     STEP {
                         layer l = {};
                         l.w = W, l.h = H, l.c = C, l.out_w = CW, l.out_h = CH, l.batch = B, l.output = f[1];
                         network_state st = {};
                         st.input = f[0];
                         forward_crop_layer(l, st);
                     },
                     STEP {
                         const crop_geometry g = {W, H, C, CW, CH, 2.f, -1.f};
                         for_range(out, [&](size_t i) { crop_value(i, g, f[0], f[2], 0, 0, f[1]); });
                     },
                     ON_DEVICE(layer l = {}; l.w = W; l.h = H; l.c = C; l.out_w = CW; l.out_h = CH; l.batch = B;
                               l.outputs = CW * CH * C; l.output_gpu = f[1]; l.rand_gpu = f[2];
                               network_state st = {}; st.input = f[0]; forward_crop_layer_gpu(l, st);
                               cuda_push_array(f[2], randoms.data(), randoms.size()))});
}

// Rebuilt on every call. The seeds are fixed, so each test sees identical data, and the pooling
// backward cases run their forward twins during the build.
std::vector<kernel_case> catalogue_cases()
{
    std::vector<kernel_case> cases;
    add_activation_cases(cases);
    add_level1_cases(cases);
    add_channel_cases(cases);
    add_shortcut_and_loss_cases(cases);
    add_resampling_cases(cases);
    add_routing_cases(cases);
    add_pooling_cases(cases);
    add_column_cases(cases);
    add_regularisation_cases(cases);
    return cases;
}

TEST(KernelBodies, MatchTheirCpuTwinsOverTheLauncherRange)
{
    for (const kernel_case &c : catalogue_cases()) {
        SCOPED_TRACE(c.kernels);
        // Body and twin each run on their own copy of the case's starting data, and every array is
        // compared, including those a step should not touch.
        expect_close(run_on_host(c, c.body), run_on_host(c, c.twin), c.kernels);
    }
}

// Weight deformation has no CPU twin: its transforms are checked by what they must preserve.
TEST(KernelBodies, WeightDeformationKeepsGroupZeroAndRotationsInvert)
{
    // 8 filters of 3 × 3 give 72 weights, in 4 groups of 18.
    const int size = 3, filters = 8, nweights = filters * size * size;
    arrays a = floats({(size_t)nweights});
    std::vector<float> rotated(nweights), back(nweights);
    for (int i = 0; i < nweights; ++i) deform_weights(i, DEFORM_ROTATE, a.f[0].data(), rotated.data(), nweights, size, 0, 0);
    // A rotation followed by the reverse rotation (last argument 1) must give the weights back bit
    // for bit, since both only move values.
    for (int i = 0; i < nweights; ++i) deform_weights(i, DEFORM_ROTATE, rotated.data(), back.data(), nweights, size, 0, 1);
    EXPECT_EQ(back, a.f[0]);
    // Group 1 of the rotation is a quarter turn: the top-left tap comes from the top-right.
    const int quarter = nweights / 4;
    EXPECT_EQ(rotated[quarter], a.f[0][quarter + 2]);
    for (deform_kind kind : {DEFORM_SWAY, DEFORM_STRETCH, DEFORM_STRETCH_SWAY}) {
        std::vector<float> out(nweights);
        for (int i = 0; i < nweights; ++i) deform_weights(i, kind, a.f[0].data(), out.data(), nweights, size, 30, 0);
        // Sway, stretch and their mix at 30 must leave the first quarter, group 0, exactly as it
        // was.
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + quarter, a.f[0].begin())) << kind;
    }
}

// Drop-block with one-cell blocks and the seed probability equal to p drops exactly what plain
// dropout drops, and rescales every image by its kept share.
TEST(KernelBodies, DropBlockOfOneCellIsPlainDropoutWithItsOwnScale)
{
    // 6 × 5 × 2 = 60 values per image and 120 over both images.
    const int w = 6, h = 5, c = 2, batch = 2, outputs = w * h * c, size = outputs * batch;
    arrays a = floats({(size_t)size, (size_t)size});
    for (float &r : a.f[1]) r = (r + 2) / 4;
    std::vector<float> out = a.f[0], scale(batch, 0.f);
    // With one-cell blocks and 0.25, the body's decision must match r < 0.25 position by position.
    // scale first counts the dropped cells of each image.
    for (int i = 0; i < size; ++i)
        if (dropblock_dropped(i, a.f[1].data(), .25f, w, h, 1)) out[i] = 0, scale[i / outputs] += 1;
    // Turns each image's dropped count into outputs / kept: 15 dropped out of 60 leaves 45 kept
    // and a scale of 60 / 45 ≈ 1.333.
    for (int b = 0; b < batch; ++b) set_dropblock_scale(b, scale.data(), outputs);
    for (int i = 0; i < size; ++i) {
        const bool dropped = a.f[1][i] < .25f;
        EXPECT_EQ(out[i], dropped ? 0.f : a.f[0][i]) << i;
    }
    for (int b = 0; b < batch; ++b) {
        int kept = 0;
        for (int i = 0; i < outputs; ++i) kept += a.f[1][b * outputs + i] >= .25f;
        EXPECT_FLOAT_EQ(scale[b], (float)outputs / kept);
    }
    // A 2-cell block seeded at a position also drops its right, lower and diagonal neighbours.
    std::vector<float> seeds(size, 1.f);
    // Only index w + 2 = 8 (row 1, column 2) gets a seed below 0.5. A 2-cell block there covers
    // rows 1–2 and columns 2–3, which are indices 8, 9, 14 and 15.
    seeds[w + 2] = 0;
    for (int i = 0; i < w * h; ++i) {
        const bool in_block = (i == w + 2 || i == w + 3 || i == 2 * w + 2 || i == 2 * w + 3);
        EXPECT_EQ(dropblock_dropped(i, seeds.data(), .5f, w, h, 2), in_block) << i;
    }
}

// Colour levels with neutral saturation and exposure leave an image in [0, 1] as it is.
TEST(KernelBodies, NeutralLevelsKeepTheImage)
{
    const int w = 4, h = 3;
    arrays a = floats({(size_t)w * h * 3 * 2, 2 * crop_randoms_per_image});
    // Image values and random numbers are both mapped into [0, 1]. The image is 4 × 3 with 3
    // channels, over 2 images: 72 values.
    for (float &v : a.f[0]) v = (v + 2) / 4;
    for (float &r : a.f[1]) r = (r + 2) / 4;
    std::vector<float> image = a.f[0];
    // One call per pixel of each image, 24 calls, each working on its channels in place.
    for (int i = 0; i < w * h * 2; ++i) levels_image(i, image.data(), a.f[1].data(), w, h, 1, 1);
    for (size_t i = 0; i < image.size(); ++i) EXPECT_NEAR(image[i], a.f[0][i], 1e-6f) << i;
}

#ifdef QUILLON_GPU

// The recurrent layers' fused steps take only some activations; any other ends the process with
// status 1 and its message on standard output, before anything reaches the device (so no device is
// needed here), through the host's fatal handler like every other fatal error.
TEST(DeviceKernelsDeathTest, FusedRecurrentStepsRefuseOtherActivations)
{
    const auto refused = [](auto run) {
        // Each expected death runs in a child process. Routing standard output onto standard error
        // there lets EXPECT_EXIT, which matches standard error, see the message printed to
        // standard output.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        // The handler's line comes after the message, so the pattern also checks that the host's
        // handler ran after the message was printed.
        set_fatal_error_handler([](const char *) { fputs("the host was told\n", stderr); });
        run();
    };
    // The message prints the activation as its enum number, so the pattern is built from RELU's
    // value, not its name.
    const std::string relu = std::to_string((int)RELU);
    // The pattern is anchored at both ends, so nothing but the message and the handler's line may
    // reach standard error. Null arrays are acceptable because the call has to stop before it uses
    // them.
    EXPECT_EXIT(refused([] { activat_and_mult(nullptr, nullptr, 4, RELU, nullptr); }), testing::ExitedWithCode(1),
                "^ activat_and_mult\\(\\) doesn't support activation " + relu +
                    ", it supports only TANH \nthe host was told\n$");
    EXPECT_EXIT(refused([] { add_3_arrays_activate(nullptr, nullptr, nullptr, 4, RELU, nullptr); }),
                testing::ExitedWithCode(1),
                "^ add_3_arrays_activate\\(\\) doesn't support activation " + relu +
                    ", it supports only LOGISTIC and TANH \nthe host was told\n$");
}

// Every case's launcher on the device against the CPU twin.
TEST(DeviceKernels, MatchTheirCpuTwins)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    for (const kernel_case &c : catalogue_cases()) {
        SCOPED_TRACE(c.kernels);
        arrays got = c.data;
        std::vector<float *> fd;
        std::vector<int *> nd;
        for (auto &v : got.f) fd.push_back(cuda_make_array(v.data(), v.size()));
        // Float arrays and int arrays each get their own device copies, in the order the launcher
        // indexes them.
        for (auto &v : got.n) nd.push_back(cuda_make_int_array_new_api(v.data(), v.size()));
        // Launchers that allocate pointer tables or restore arrays do their own waiting and
        // freeing inside the step.
        c.launch(fd.data(), nd.data());
        // Read on the work stream once it got there (the legacy stream does not wait for it).
        for (size_t k = 0; k < fd.size(); ++k) cuda_pull_array(fd[k], got.f[k].data(), got.f[k].size());
        // Int arrays are copied back on the work stream, queued behind the launch, and the single
        // synchronize below waits for all of them.
        for (size_t k = 0; k < nd.size(); ++k)
            CHECK_CUDA(cudaMemcpyAsync(got.n[k].data(), nd[k], got.n[k].size() * sizeof(int), cudaMemcpyDeviceToHost,
                                       get_cuda_stream()));
        // The host vectors are read only after this wait.
        CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
        for (float *p : fd) cuda_free(p);
        for (int *p : nd) cuda_free(p);
        // The twin runs on a fresh host copy, and the device result is what gets compared against
        // it.
        expect_close(got, run_on_host(c, c.twin), c.kernels);
    }
}

TEST(DeviceKernels, HalfPrecisionRoundTripAndEmptyLaunches)
{
    if (!cuda_device_usable()) GTEST_SKIP() << "no usable CUDA device";
    arrays a = floats({1000});
    // half is 500 floats, 2000 bytes, which holds 1000 two-byte half values.
    float *x = cuda_make_array(a.f[0].data(), 1000), *half = cuda_make_array(nullptr, 500), *back = cuda_make_array(nullptr, 1000);
    cuda_convert_f32_to_f16(x, 1000, half);
    cuda_convert_f16_to_f32(half, 1000, back);
    std::vector<float> got(1000);
    cuda_pull_array(back, got.data(), 1000);
    // Inputs lie in [−2, 2]. In [1, 2) halves are 2^−10 ≈ 0.00098 apart, so rounding moves a value
    // by at most about 0.00049, well within 2e-3.
    for (int i = 0; i < 1000; ++i) EXPECT_NEAR(got[i], a.f[0][i], 2e-3f) << i;
    // Zero-element launches are skipped, not failed.
    fill_ongpu(0, 1, x, 1);
    // Each of these calls gets n = 0. The synchronize after them reports any error those launches
    // left on the stream.
    activate_array_ongpu(x, 0, LOGISTIC);
    scal_ongpu(0, 2, x, 1);
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
    for (float *p : {x, half, back}) cuda_free(p);
}

// The library's device code holds every launched kernel of the catalogue under its name.
TEST(KernelCatalogue, LibraryHoldsEveryLaunchedKernel)
{
    // Every kernel name the device code must contain. This includes kernels that no catalogue case
    // launches, such as rotate_weights_kernel and the drop-block kernels, which are checked above
    // only through their bodies.
    const char *catalogue[] = {
        "activate_array_hard_mish_kernel", "activate_array_mish_kernel", "activate_array_normalize_channels_kernel",
        "activate_array_normalize_channels_softmax_kernel", "activate_array_logistic_kernel",
        "activate_array_tanh_kernel", "activate_array_hardtan_kernel", "activate_array_relu_kernel",
        "activate_array_relu6_kernel", "activate_array_selu_kernel", "activate_array_gelu_kernel",
        "activate_array_kernel", "activate_array_leaky_kernel", "activate_array_swish_kernel",
        "gradient_array_hard_mish_kernel", "gradient_array_mish_kernel", "gradient_array_normalize_channels_kernel",
        "gradient_array_normalize_channels_softmax_kernel", "gradient_array_leaky_kernel",
        "gradient_array_revleaky_kernel", "gradient_array_logistic_kernel", "gradient_array_tanh_kernel",
        "gradient_array_hardtan_kernel", "gradient_array_relu_kernel", "gradient_array_relu6_kernel",
        "gradient_array_selu_kernel", "gradient_array_gelu_kernel", "gradient_array_kernel",
        "gradient_array_swish_kernel", "backward_avgpool_layer_kernel", "forward_avgpool_layer_kernel",
        "P_constrastive_f_det_kernel", "activate_and_mult_kernel", "adam_kernel", "add_3_arrays_activate_kernel",
        "add_bias_kernel", "axpy_kernel", "backward_bias_kernel", "backward_implicit_kernel", "backward_sam_kernel",
        "backward_scale_channels_kernel", "backward_shortcut_multilayer_kernel", "const_kernel",
        "constrain_min_max_kernel", "constrain_kernel", "coord_conv_kernel", "copy_kernel", "expand_array_kernel",
        "fast_mean_kernel", "fast_v_cbn_kernel", "fill_kernel", "fix_nan_and_inf_kernel", "flatten_kernel",
        "forward_implicit_kernel", "gradient_centralization_kernel", "inverse_variance_kernel", "l2_kernel",
        "mask_kernel_new_api", "mask_kernel", "mean_array_kernel", "mul_kernel", "mult_add_into_kernel",
        "mult_inverse_array_kernel", "normalize_kernel", "normalize_scale_bias_kernel", "pow_kernel",
        "reduce_and_expand_array_kernel", "reorg_kernel", "reset_nan_and_inf_kernel", "rotate_weights_kernel",
        "sam_kernel", "scal_add_kernel", "scal_kernel", "scale_bias_kernel", "scale_channels_kernel",
        "shortcut_singlelayer_simple_kernel", "shortcut_multilayer_kernel", "simple_copy_kernel", "smooth_l1_kernel",
        "softmax_kernel", "softmax_kernel_new_api", "softmax_tree_kernel", "softmax_x_ent_kernel",
        "stretch_sway_flip_weights_kernel", "stretch_weights_kernel", "sum_of_mults_kernel", "supp_kernel",
        "sway_and_flip_weights_kernel", "upsample_kernel", "weighted_delta_kernel", "weighted_sum_kernel",
        "col2im_gpu_kernel", "assisted_activation_kernel", "binarize_kernel", "binarize_weights_kernel",
        "calc_avg_activation_kernel", "cuda_f16_to_f32", "cuda_f32_to_f16", "set_zero_kernel", "reduce_kernel",
        "binarize_weights_mean_kernel", "levels_image_kernel", "forward_crop_layer_kernel",
        "backward_dropblock_kernel", "scale_dropblock_kernel", "dropout_general_kernel", "dropblock_fast_kernel",
        "set_scales_dropblock_kernel", "float_to_bit_gpu_kernel", "gemm_nn_custom_bin_mean_transposed_tensor_kernel",
        "im2col_align_gpu_kernel", "im2col_gpu_kernel", "repack_input_kernel_bin", "transpose_bin_gpu_kernel_32",
        "transpose_uint32_kernel", "backward_local_avgpool_layer_kernel", "backward_maxpool_depth_layer_kernel",
        "backward_maxpool_layer_kernel", "backward_zero_nonmax_kernel", "forward_local_avgpool_layer_kernel",
        "forward_maxpool_depth_layer_kernel", "forward_maxpool_layer_kernel", "forward_zero_nonmax_kernel",
    };
    // The device functions of the fat binaries, by the names inside their mangled symbols ("_Z11mask_kernel...").
    // QUILLON_LIBRARY names the library where the binaries run away from their build tree.
    const char *library = getenv("QUILLON_LIBRARY") ? getenv("QUILLON_LIBRARY") : QUILLON_BINARY_DIR "/libquillon.so";
#ifdef QUILLON_DEVICE_SIM
    // On the simulated device the kernels are host functions of the library.
    const std::string command = std::string("nm '") + library + "' 2>/dev/null";
#else
    // objcopy writes the .nv_fatbin section to standard output, and strings prints the readable
    // runs where mangled device names appear. Errors are discarded, so a failed step shows up as
    // an empty set of names.
    const std::string command =
        std::string("objcopy -O binary --only-section=.nv_fatbin '") + library + "' /dev/stdout 2>/dev/null | strings -a";
#endif
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // The names found, with duplicates removed.
    std::set<std::string> entries;
    // Matches _Z, the decimal name length, and the identifier that follows.
    const std::regex mangled("_Z([0-9]+)([A-Za-z_][A-Za-z0-9_]*)");
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        const std::string s = line;
        for (std::sregex_iterator m(s.begin(), s.end(), mangled), end; m != end; ++m) {
            const size_t length = std::stoul((*m)[1]);
            // The identifier capture runs past the name into the parameter encoding:
            // _Z11mask_kernelPfifS_ captures 11 and mask_kernelPfifS_, and the first 11 characters
            // give mask_kernel. Captures shorter than their length are ignored.
            if ((*m)[2].length() >= length) entries.insert((*m)[2].str().substr(0, length));
        }
    }
    // pclose reports the status of the pipeline's last command. A missing library or tool yields
    // no names and skips the test, so it does not fail.
    if (pclose(p) != 0 || entries.empty()) GTEST_SKIP() << "objcopy or the shared library is not available";
    // Each catalogue name must be among the extracted names; a failure message names the kernel
    // that was not found.
    for (const char *k : catalogue) EXPECT_TRUE(entries.count(k)) << k;
}

#endif

}  // namespace
