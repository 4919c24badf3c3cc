// The device passes of the kinds that measure a loss against the truth (softmax with and without a
// class hierarchy, cost, the region, detection and Gaussian heads, the contrastive layer) against
// their CPU passes on random data, the same layer record driving both: the training pass (output,
// the delta the loss leaves, the cost, the gradient handed to the input) and the inference pass.
// Without a usable device every test skips.
#include "core/layer.h"
#include "core/network.h"
#include "device_test_support.h"
#include "layer_test_support.h"
#include "train/matrix.h"
#include "layers/cost_layer.h"
#include "layers/heads/contrastive_layer.h"
#include "layers/heads/detection_layer.h"
#include "layers/heads/gaussian_vumo_layer.h"
#include "layers/heads/region_layer.h"
#include "layers/softmax_layer.h"
#include "cpu/vector_primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef QUILLON_GPU
#include "gpu/device_pass_support.h"
#include "gpu/network_kernels.h"

namespace {

namespace fs = std::filesystem;

// Eight classes in three groups: three roots, two children of the first, three of the second.
struct tree_file {
    // The process id in the name keeps test processes that run at the same time from writing the
    // same tree file.
    fs::path path = fs::temp_directory_path() / ("quillon_loss_tree_" + std::to_string(getpid()) + ".txt");
    tree_file()
    {
        FILE *f = fopen(path.c_str(), "w");
        fputs("a -1\nb -1\nc -1\nd 0\ne 0\nf 1\ng 1\nh 1\n", f);
        fclose(f);
    }
    // Removing the file here means each case in the loop, which builds its own tree_file, writes
    // and deletes a fresh copy.
    ~tree_file() { fs::remove(path); }
};

// Truth rows of the anchor heads: two boxes per image, the rest of the row empty (x = 0 ends it).
std::vector<float> box_truths(const layer &l)
{
    // Everything not written below stays zero, so the slot after the second box begins with x = 0
    // and ends the list. This needs truths to hold at least two truth_size slots.
    std::vector<float> t((size_t)l.batch * l.truths, 0.f);
    for (int b = 0; b < l.batch; ++b)
        for (int k = 0; k < 2; ++k) {
            // Box k of image b starts at b * truths + k * truth_size; with truth_size 5 the second
            // box of image 1 starts at truths + 5.
            float *row = &t[(size_t)b * l.truths + k * l.truth_size];
            row[0] = random_uniform(.15f, .85f);
            row[1] = random_uniform(.15f, .85f);
            row[2] = random_uniform(.1f, .5f);
            row[3] = random_uniform(.1f, .5f);
            // The class id sits in the fifth value and lies in [0, classes).
            row[4] = (float)(rand() % l.classes);
        }
    return t;
}

// Per cell of the grid head: object flag, one-hot class, box within the cell.
std::vector<float> grid_truths(const layer &l)
{
    std::vector<float> t((size_t)l.batch * l.truths, 0.f);
    // With 3 classes and 4 coords, each cell takes 8 values: flag, three one-hot slots, then the
    // box.
    const int per_cell = 1 + l.classes + l.coords;
    // Cells of all images are laid out back to back, so this assumes truths equals side * side *
    // per_cell for each image.
    for (int cell = 0; cell < l.batch * l.side * l.side; ++cell) {
        float *row = &t[(size_t)cell * per_cell];
        // About one cell in three is skipped and keeps an all-zero row, so it has no object.
        if (rand() % 3 == 0) continue;
        row[0] = 1;
        row[1 + rand() % l.classes] = 1;
        for (int k = 0; k < l.coords; ++k) row[1 + l.classes + k] = random_uniform(.1f, .9f);
    }
    return t;
}

std::vector<float> values_truths(const layer &l, float lo, float hi)
{
    // One value per input of each image, drawn uniformly from [lo, hi].
    return random_vector((size_t)l.batch * l.inputs, lo, hi);
}

// Every third value masked out of the MASKED loss.
std::vector<float> masked_truths(const layer &l)
{
    std::vector<float> t = values_truths(l, -1, 1);
    // Positions 0, 3, 6, ... are set to the marker and the rest keep their random targets.
    for (size_t i = 0; i < t.size(); i += 3) t[i] = cost_mask_marker;
    return t;
}

// The per-cell ids a head's training pass leaves: some cells of both images share tracks, within classes.
struct fake_head {
    static constexpr int batch = 2, w = 3, h = 3, n = 2, embedding = 4;
    // Both arrays hold batch * w * h * n = 36 entries, one per anchor of each cell of each image,
    // and start at -1.
    std::vector<int> tracks = std::vector<int>(batch * w * h * n, -1), classes = std::vector<int>(tracks.size(), -1);
    // The record points into tracks and classes, so a copied fake_head would still point at the
    // original's vectors.
    layer record = {};
    fake_head()
    {
        record.type = VUMO;
        record.n = n;
        record.classes = 2;
        record.max_boxes = 10;
        record.truth_size = 6;
        // Sixty truth values are max_boxes (10) slots of truth_size (6).
        record.truths = 60;
        record.embedding_size = embedding;
        record.cell_track_ids = tracks.data();
        record.cell_class_ids = classes.data();
        // Only even entries get ids. Track (i / 2) % 5 repeats every ten entries, so entries 0, 10
        // and 20 all share track 0; entry 20 lies in the second image, since each image has 18
        // entries. The class is the track modulo 2, so entries that share a track also share a
        // class.
        for (size_t i = 0; i < tracks.size(); i += 2) {
            tracks[i] = (int)(i / 2) % 5;
            classes[i] = tracks[i] % 2;
        }
    }
};

struct loss_case {
    const char *name;
    // make receives the shared tree file and fake head so that the cases which need a class
    // hierarchy or a head's ids can use them.
    std::function<layer(tree_file &, fake_head &)> make;
    // truth builds a truth buffer sized from the layer that make returned.
    std::function<std::vector<float>(const layer &)> truth;
    bool output_on_host;  // the host finishes the output (the region head's objectness)
};

layer parsed(layer (*parse)(list *, size_params), Options &o, int h, int w, int c)
{
    // Whatever the parser prints to stderr is captured and dropped, which keeps it out of the test
    // output.
    testing::internal::CaptureStderr();
    layer l = parse(o.l, params_for(h, w, c, 2));
    testing::internal::GetCapturedStderr();
    return l;
}

const loss_case loss_cases[] = {
    {"softmax of two groups",
     [](tree_file &, fake_head &) {
         // Ten inputs split into two groups; the temperature of 1.5 is applied to the inputs
         // before normalising.
         Options o{{"groups", "2"}, {"temperature", "1.5"}};
         return parsed(parse_softmax, o, 1, 1, 10);
     },
     [](const layer &l) { return values_truths(l, 0, 1); }, false},
    {"softmax over a class hierarchy",
     [](tree_file &t, fake_head &) {
         Options o{{"tree", t.path.c_str()}};
         // Eight inputs match the eight classes listed in the tree file.
         return parsed(parse_softmax, o, 1, 1, 8);
     },
     [](const layer &l) { return values_truths(l, 0, 1); }, false},
    {"squared-error cost",
     [](tree_file &, fake_head &) {
         Options o{{"type", "sse"}, {"scale", ".5"}};
         // The input is 3 × 3 × 2 = 18 values, and the same input size is used by all three cost
         // cases.
         return parsed(parse_cost, o, 3, 3, 2);
     },
     [](const layer &l) { return values_truths(l, -1, 1); }, false},
    {"masked cost",
     [](tree_file &, fake_head &) {
         Options o{{"type", "masked"}};
         return parsed(parse_cost, o, 3, 3, 2);
     },
     masked_truths, false},
    {"smooth-L1 cost",
     [](tree_file &, fake_head &) {
         Options o{{"type", "smooth"}, {"scale", "2"}};
         return parsed(parse_cost, o, 3, 3, 2);
     },
     [](const layer &l) { return values_truths(l, -3, 3); }, false},
    {"region head with softmax classes",
     [](tree_file &, fake_head &) {
         Options o{{"classes", "3"}, {"num", "2"}, {"softmax", "1"}, {"anchors", "1,1.5,2.5,2"}, {"rescore", "1"}};
         // Sixteen channels are two anchors times (3 classes + 5); the anchors list gives one
         // width,height pair per anchor.
         return parsed(parse_region, o, 4, 4, 2 * (3 + 5));
     },
     box_truths, true},
    {"region head over a class hierarchy",
     [](tree_file &t, fake_head &) {
         Options o{{"classes", "8"}, {"num", "1"}, {"tree", t.path.c_str()}, {"anchors", "1.5,1.5"}};
         // A single anchor over the hierarchy's eight classes plus five other values gives 13
         // channels.
         return parsed(parse_region, o, 3, 3, 8 + 5);
     },
     box_truths, true},
    {"grid detection head",
     [](tree_file &, fake_head &) {
         Options o{{"classes", "3"}, {"num", "2"}, {"side", "3"}, {"coords", "4"},
                   {"softmax", "1"}, {"sqrt", "1"}, {"rescore", "1"}};
         // The whole grid comes in as channels of a 1 × 1 input: 9 cells × (3 classes + 2 boxes ×
         // 5) = 117.
         return parsed(parse_detection, o, 1, 1, 9 * (3 + 2 * 5));
     },
     grid_truths, false},
    {"Gaussian head",
     [](tree_file &, fake_head &) {
         Options o{{"classes", "2"},     {"num", "2"}, {"mask", "0,1"}, {"anchors", "8,8,16,12"},
                   {"scale_x_y", "1.1"}, {"ignore_thresh", ".3"}};
         // Two anchors, each with two classes and nine other values, give 22 channels, the same
         // count the network case below uses.
         return parsed(parse_gaussian_vumo, o, 4, 4, 2 * (2 + 9));
     },
     box_truths, false},
    {"contrastive layer",
     [](tree_file &, fake_head &head) {
         // Building the layer prints to both streams, so both are captured and discarded.
         testing::internal::CaptureStdout();
         testing::internal::CaptureStderr();
         // Each cell carries one embedding of four values for each of the two anchors, which gives
         // eight channels.
         const int c = fake_head::n * fake_head::embedding;
         layer l = make_contrastive_layer(fake_head::batch, fake_head::w, fake_head::h, c, 1000,
                                          fake_head::w * fake_head::h * c, &head.record);
         testing::internal::GetCapturedStderr();
         testing::internal::GetCapturedStdout();
         // These fields are set after construction, so they override whatever
         // make_contrastive_layer chose.
         l.temperature = .7f;
         l.steps = 1;
         l.cls_normalizer = .8f;
         l.max_delta = 5;
         l.contrastive_neg_max = 3;
         return l;
     },
     [](const layer &l) { return std::vector<float>((size_t)l.batch * l.truths, 0.f); }, false},
};

double relative_difference(float got, float want)
{
    // This is an absolute difference for targets below 1 in magnitude and a relative one above
    // that. For example, 2.002 against 2 gives 0.001, and 0.0011 against 0.001 gives 0.0001.
    return std::fabs((double)got - want) / std::max(1.0, (double)std::fabs(want));
}

} // namespace

TEST(LossLayersOnDevice, TrainingAndInferencePassesMatchTheCpu)
{
    SKIP_WITHOUT_DEVICE();
    for (const loss_case &k : loss_cases) {
        SCOPED_TRACE(k.name);
        // Reseeding for every case makes each case draw the same random numbers whatever order the
        // cases run in.
        srand(5);
        tree_file tree;
        fake_head head;
        layer l = k.make(tree, head);
        // These checks make sure a real device pass runs; the host fallback would only compare the
        // CPU with itself.
        ASSERT_EQ(l.forward_gpu, kind_of(l.type).forward_gpu);
        ASSERT_NE(l.forward_gpu, forward_layer_on_host);
        {
            // run is scoped so that it is destroyed before free_layer releases the layer.
            both_sides run(l);
            const size_t values = (size_t)l.batch * l.outputs;
            std::vector<float> truth = k.truth(l);
            // The device copy of the truth is released at the end of this scope.
            float *truth_gpu = to_device(truth);
            // The Gaussian head decodes its boxes against the network's size.
            auto with_truth = [&](network_state s, float *t) {
                s.truth = t;
                s.net.w = s.net.h = 32;
                return s;
            };

            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            l.forward(l, with_truth(run.cpu_state(1), truth.data()));
            // Output and delta are copied before the host backward pass and the device forward
            // pass run; the cost is read only when the layer has one.
            const std::vector<float> output(l.output, l.output + values), delta(l.delta, l.delta + values);
            const float cost = l.cost ? *l.cost : 0;
            l.backward(l, with_truth(run.cpu_state(1), truth.data()));
            // The device forward pass runs after the host backward pass, so run.prev_delta already
            // holds the host's input gradient for the comparison further down.
            l.forward_gpu(l, with_truth(run.gpu_state(1), truth_gpu));
            testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();

            // The loss leaves a gradient: a pass that learnt nothing would compare equal trivially.
            EXPECT_GT(std::fabs(*std::max_element(delta.begin(), delta.end(),
                                                  [](float a, float b) { return std::fabs(a) < std::fabs(b); })),
                      0.f);
            // When the host finishes the output, the device pass leaves its result in l.output, so
            // the check reads host memory there.
            if (k.output_on_host)
                EXPECT_LE(relative_error(std::vector<float>(l.output, l.output + values), output.data()), 1e-5);
            else if (l.type == CONTRASTIVE)  // its output is its input; the host pass leaves it alone
                EXPECT_DEVICE_NEAR(l.output_gpu, run.input.data(), values, 0);
            else
                EXPECT_DEVICE_NEAR(l.output_gpu, output.data(), values, 1e-5);
            EXPECT_DEVICE_NEAR(l.delta_gpu, delta.data(), values, 1e-4);
            // The device pass refreshes *l.cost, which is then checked against the host value
            // saved earlier.
            if (l.cost) EXPECT_LE(relative_difference(*l.cost, cost), 1e-4) << *l.cost << " against " << cost;
            l.backward_gpu(l, with_truth(run.gpu_state(1), truth_gpu));
            // The gradient the device hands to the input must match the one the host backward pass
            // wrote.
            EXPECT_DEVICE_NEAR(run.prev_delta_gpu, run.prev_delta.data(), run.prev_delta.size(), 1e-4);

            // Inference: no truth, nothing learnt; the output the host reads.
            testing::internal::CaptureStdout();
            // Training flag 0 and a null truth make this an inference pass.
            l.forward(l, with_truth(run.cpu_state(0), nullptr));
            const std::vector<float> inferred(l.output, l.output + values);
            l.forward_gpu(l, with_truth(run.gpu_state(0), nullptr));
            // The stream is synchronised before any host buffer is read, because the device pass
            // may still be copying its output back.
            CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
            testing::internal::GetCapturedStdout();
            // Kinds that pull their own output leave the result in l.output; the others are
            // compared through the device buffer.
            if (kind_of(l.type).pulls_own_output)
                EXPECT_LE(relative_error(std::vector<float>(l.output, l.output + values), inferred.data()), 1e-5);
            else if (l.type != CONTRASTIVE && l.type != COST)  // the host pass writes no output there
                EXPECT_DEVICE_NEAR(l.output_gpu, inferred.data(), values, 1e-5);
            cuda_free(truth_gpu);
        }
        free_layer(l);
    }
}

namespace {

// Small networks ending in each of the kinds, with truth rows of the layout the last layer reads.
// No batch normalisation: its device pass estimates the variance its own way, which training would
// carry into every comparison.
struct training_case {
    const char *name;
    const char *layers;
    // truth fills one image's row of truth_cols values for the network's last layer.
    void (*truth)(const layer &last, float *row);
};

// Two images of 8 × 8 × 3 go into each step, with a stride-2 first layer that brings the grid down
// to 4 × 4.
const char *const net_section = "[net]\nbatch=2\nsubdivisions=1\nwidth=8\nheight=8\nchannels=3\n"
                                "learning_rate=0.02\nmomentum=0.9\ndecay=0.0005\nmax_batches=100\n\n";

// Exactly one of the inputs gets a 1, chosen at random among the last layer's inputs.
void one_hot(const layer &l, float *row) { row[rand() % l.inputs] = 1; }

void two_boxes(const layer &l, float *row)
{
    for (int k = 0; k < 2; ++k) {
        float *t = row + k * l.truth_size;
        t[0] = random_uniform(.2f, .8f);
        t[1] = random_uniform(.2f, .8f);
        t[2] = random_uniform(.2f, .6f);
        t[3] = random_uniform(.2f, .6f);
        t[4] = (float)(rand() % l.classes);
    }
}

// With 2 classes and 4 coords each cell takes 7 values; side 2 gives 28 values per row, and only
// the even cells hold an object.
void grid_cells(const layer &l, float *row)
{
    const int per_cell = 1 + l.classes + l.coords;
    for (int cell = 0; cell < l.side * l.side; ++cell) {
        float *t = row + cell * per_cell;
        if (cell % 2) continue;
        t[0] = 1;
        t[1 + rand() % l.classes] = 1;
        for (int k = 0; k < l.coords; ++k) t[1 + l.classes + k] = random_uniform(.2f, .8f);
    }
}

void regression(const layer &l, float *row)
{
    for (int k = 0; k < l.inputs; ++k) row[k] = random_uniform(-1, 1);
}

// The last convolutional or connected layer sizes its output to the head: 16 = 2 × (3 + 5), 22 = 2
// × (2 + 9), and 48 = 2 × 2 cells × (2 + 2 × 5).
const training_case training_cases[] = {
    {"softmax classifier",
     "[convolutional]\nfilters=4\nsize=3\nstride=2\npad=1\nactivation=leaky\n\n"
     "[connected]\noutput=5\nactivation=linear\n\n[softmax]\ngroups=1\n",
     one_hot},
    {"smooth-L1 regression",
     "[convolutional]\nfilters=4\nsize=3\nstride=2\npad=1\nactivation=leaky\n\n"
     "[connected]\noutput=3\nactivation=linear\n\n[cost]\ntype=smooth\n",
     regression},
    {"region head",
     "[convolutional]\nfilters=8\nsize=3\nstride=2\npad=1\nactivation=leaky\n\n"
     "[convolutional]\nfilters=16\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
     "[region]\nclasses=3\nnum=2\nsoftmax=1\nanchors=1,1,2,2\n",
     two_boxes},
    {"Gaussian head",
     "[convolutional]\nfilters=8\nsize=3\nstride=2\npad=1\nactivation=leaky\n\n"
     "[convolutional]\nfilters=22\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
     "[Gaussian_vumo]\nmask=0,1\nanchors=2,2,4,4\nclasses=2\nnum=2\n",
     two_boxes},
    {"grid detection head",
     "[convolutional]\nfilters=4\nsize=3\nstride=2\npad=1\nactivation=leaky\n\n"
     "[connected]\noutput=48\nactivation=linear\n\n"
     "[detection]\nclasses=2\ncoords=4\nnum=2\nside=2\nsoftmax=1\nsqrt=1\n",
     grid_cells},
};

struct cfg_text_file {
    fs::path path;
    explicit cfg_text_file(const std::string &text)
        : path(fs::temp_directory_path() / ("quillon_loss_net_" + std::to_string(getpid()) + ".cfg"))
    {
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    ~cfg_text_file() { fs::remove(path); }
};

} // namespace

TEST(LossLayersOnDevice, NetworksTrainAsOnTheCpu)
{
    SKIP_WITHOUT_DEVICE();
    for (const training_case &k : training_cases) {
        SCOPED_TRACE(k.name);
        const cfg_text_file cfg(std::string(net_section) + k.layers);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Seeding the same value before each parse gives both networks the same random sequence
        // while they are built.
        srand(21);
        network device = parse_network_cfg_custom(cfg.path.c_str(), 0, 0);
        srand(21);
        network host = parse_network_cfg_on_cpu(cfg.path.c_str(), 0, 0);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(network_on_device(device));
        ASSERT_FALSE(network_on_device(host));
        const layer &last = host.layers[host.n - 1];
        // Heads with a truths count read that many values per image; the other kinds take one
        // target per output.
        const int truth_cols = last.truths ? last.truths : last.outputs;
        for (int iteration = 0; iteration < 3; ++iteration) {
            SCOPED_TRACE(iteration);
            // The seed depends only on the iteration, so host and device train on identical
            // batches.
            srand(100 + iteration);
            data d = {};
            d.X = make_matrix(host.batch, host.w * host.h * host.c);
            d.y = make_matrix(host.batch, truth_cols);
            for (int r = 0; r < host.batch; ++r) {
                for (int i = 0; i < d.X.cols; ++i) d.X.vals[r][i] = random_uniform(0, 1);
                k.truth(last, d.y.vals[r]);
            }
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const float host_loss = train_network(host, d);
            // Both networks take the same data, so their losses may differ only through rounding,
            // which builds up over the three steps.
            const float device_loss = train_network(device, d);
            testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
            EXPECT_GT(host_loss, 0.f);
            EXPECT_LE(relative_difference(device_loss, host_loss), 1e-3) << device_loss << " against " << host_loss;
            free_data(d);
        }
        // The device's weights are copied back into its host arrays before they are compared.
        pull_network_parameters(device);
        for (int i = 0; i < host.n; ++i) {
            const layer &h = host.layers[i], &g = device.layers[i];
            if (!h.nweights) continue;
            SCOPED_TRACE(i);
            EXPECT_LE(relative_error(std::vector<float>(g.weights, g.weights + g.nweights), h.weights), 1e-3);
            // Connected layers keep one bias per output; the other weighted layers here keep one
            // per filter, counted by n.
            const int biases = h.type == CONNECTED ? h.outputs : h.n;
            EXPECT_LE(relative_error(std::vector<float>(g.biases, g.biases + biases), h.biases), 1e-3);
        }
        free_network(device);
        free_network(host);
    }
}

// Prediction of networks ending in these kinds: the kinds that stay on the device are captured as
// a graph and replayed, the region head (whose objectness the host activates) runs without a graph;
// every way gives the host network's output.
TEST(LossLayersOnDevice, GraphCaptureTakesTheNetworksWhoseKindsStayOnTheDevice)
{
    SKIP_WITHOUT_DEVICE();
    for (const training_case &k : training_cases) {
        SCOPED_TRACE(k.name);
        const std::string text = std::string(net_section) + "use_cuda_graph=1\n" + k.layers;
        const cfg_text_file cfg(text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        srand(8);
        network device = parse_network_cfg_custom(cfg.path.c_str(), 1, 1);
        srand(8);
        network host = parse_network_cfg_on_cpu(cfg.path.c_str(), 1, 1);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // Only a network whose last layer is not the region head should run fully on the device,
        // since the region head's objectness is activated on the host.
        const bool on_device = network_runs_on_device(device);
        EXPECT_EQ(on_device, device.layers[device.n - 1].type != REGION);
        const size_t outputs = get_network_output_size(host);
        // Seed 1 comes back after seed 2, so the last prediction replays the captured graph on new
        // input and must still match the host.
        for (unsigned seed : {1u, 2u, 1u}) {
            SCOPED_TRACE(seed);
            srand(seed);
            std::vector<float> x((size_t)host.w * host.h * host.c);
            for (float &v : x) v = random_uniform(0, 1);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const float *host_out = network_predict(host, x.data());
            const std::vector<float> want(host_out, host_out + outputs);
            const float *got = network_predict(device, x.data());
            testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
            EXPECT_LE(relative_error(std::vector<float>(got, got + outputs), want.data()), 1e-4);
            // The graph must be marked ready exactly when the network runs fully on the device,
            // and stay unmarked for the region head.
            EXPECT_EQ(*device.cuda_graph_ready, on_device ? 1 : 0);
        }
        free_network(device);
        free_network(host);
    }
}

// With `spatial` the device softmax normalises every position across the channels (the host pass
// knows only groups).
TEST(LossLayersOnDevice, SpatialSoftmaxNormalisesEveryPositionAcrossChannels)
{
    SKIP_WITHOUT_DEVICE();
    Options o{{"spatial", "1"}, {"temperature", "2"}};
    // With four channels over a 3 × 5 grid, each image gives 15 positions of four values each.
    layer l = parsed(parse_softmax, o, 3, 5, 4);
    {
        both_sides run(l);
        // Only the device pass runs; the expected values are built on the host below.
        l.forward_gpu(l, run.gpu_state(0));
        const int area = l.w * l.h;
        std::vector<float> want(run.input.size());
        for (int b = 0; b < l.batch; ++b)
            for (int p = 0; p < area; ++p) {
                float in[4], out[4];
                // The channel stride is the area, so channel k of position p in image b sits at b
                // * inputs + k * 15 + p.
                for (int k = 0; k < l.c; ++k) in[k] = run.input[(size_t)b * l.inputs + k * area + p];
                // The host softmax over the four channels at one position, with the same
                // temperature of 2, gives the expected values.
                softmax(in, l.c, 2, out);
                for (int k = 0; k < l.c; ++k) want[(size_t)b * l.inputs + k * area + p] = out[k];
            }
        EXPECT_DEVICE_NEAR(l.output_gpu, want.data(), want.size(), 1e-6);
    }
    free_layer(l);
}

#else
// Without the GPU build the suite still shows a single skipped test.
TEST(LossLayersOnDevice, NeedsTheGpuBuild) { GTEST_SKIP() << "built without QUILLON_GPU"; }
#endif
