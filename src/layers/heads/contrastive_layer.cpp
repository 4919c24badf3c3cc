// The contrastive embedding layer "[contrastive]": in training it compares, by cosine similarity,
// the embeddings of every cell to which its detection head assigned a truth, pulling together those
// of one track and pushing apart those of other tracks of the same class.
#include "layers/heads/contrastive_layer.h"

#include "layers/layer_params.h"
#include "base/utils.h"
#include "cpu/vector_primitives.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The host pass computes the probabilities of the pairs itself, so the layer trains without a
// device; the device pass hands them to the device.

layer make_contrastive_layer(int batch, int w, int h, int c, int classes, int inputs, const layer *head)
{
    layer l = {};
    layer_under_construction guard(l);
    l.type = CONTRASTIVE;
    l.batch = batch;
    l.inputs = inputs;
    l.w = w;
    l.h = h;
    l.c = c;
    l.temperature = 1;
    l.classes = classes;
    l.n = 1;
    l.embedding_size = c;
    if (head) {
        l.detection_linked = 1;
        l.max_boxes = head->max_boxes;
        // The id arrays are shared by pointer with the head, which fills them in its own pass, so
        // the head must run before this layer.
        l.cell_track_ids = head->cell_track_ids;
        l.cell_class_ids = head->cell_class_ids;
        l.n = head->n;
        l.classes = head->classes;
        l.truths = head->truths;
        // Values per cell and anchor: inputs 13 * 13 * 3 * 128 with n 3 gives 128.
        l.embedding_size = inputs / (w * l.n * h);
        if (l.embedding_size != head->embedding_size) {
            fatal_message(stdout, 0, " Error: [contrastive] embedding_size=%d isn't equal to [vumo] embedding_size=%d. They should use "
                   "the same [convolutional] layer \n",
                   l.embedding_size, head->embedding_size);
        }
        if (inputs % (w * l.n * h) != 0) {
            printf(" Warning: filters= number in the previous (embedding) layer isn't divisable by number of anchors "
                   "%d \n",
                   l.n);
            wait_for_key();
        }
    }
    l.outputs = inputs;
    l.loss = (float *)xcalloc(1, sizeof(float));
    l.output = (float *)xcalloc((size_t)inputs * batch, sizeof(float));
    l.delta = (float *)xcalloc((size_t)inputs * batch, sizeof(float));
    l.cost = (float *)xcalloc(1, sizeof(float));

    assign_kind_operations(l);

    // step is the number of cells over all anchors and images, the length of the id arrays read in
    // the forward pass.
    const int step = w * h * l.n * batch;
    info_print(stderr, "contrastive %4d x%4d x%4d x emb_size %4d x batch: %4d  classes = %4d, step = %4d \n", w, h, l.n,
               l.embedding_size, batch, l.classes, step);
    info_print(stderr, "detection \n");
    return l;
}

layer parse_contrastive(list *options, size_params params)
{
    const int classes = option_find_int(options, "classes", 1000);
    int id = option_find_int_quiet(options, "vumo_layer", 0);
    // A negative id counts back from this layer: -2 at index 10 names layer 8.
    if (id < 0) id += params.index;
    // The head must have been built (and so run) before this layer in the same pass.
    if (id < 0 || id >= params.index || !kind_assigns_cell_ids(params.net.layers[id].type)) {
        fatal_message(stdout, 0, " Error: [contrastive] layer should point to the [vumo] layer instead of %d layer! \n", id);
    }
    const layer *head = &params.net.layers[id];
    layer l = make_contrastive_layer(params.batch, params.w, params.h, params.c, classes, params.inputs, head);
    layer_under_construction guard(l);
    l.temperature = option_find_float_quiet(options, "temperature", 1);
    l.steps = params.time_steps;
    l.cls_normalizer = option_find_float_quiet(options, "cls_normalizer", 1);
    // FLT_MAX as default leaves the delta unclipped.
    l.max_delta = option_find_float_quiet(options, "max_delta", FLT_MAX);
    l.contrastive_neg_max = option_find_int_quiet(options, "contrastive_neg_max", 3);
    return l;
}

// The device step computes each record with the same body.
void contrastive_pair_probabilities(contrastive_params *records, int count, float temperature)
{
    // The per-record body runs once for each index, in order, on the host.
    for (int k = 0; k < count; ++k) device_body::pair_probability(k, records, count, temperature);
}

namespace {

// Read-only state for the gradient helpers; z is indexed by cell and is null for cells without a
// track id.
struct pass_context {
    const layer &l;
    const std::vector<float *> &z;
    const std::vector<contrastive_params> &records;
    int step;
};

// Linear search for the first record of the ordered pair; null when no record was made, as for
// pairs of different class or group.
const contrastive_params *find_sim(int i, int j, const std::vector<contrastive_params> &records)
{
    for (const contrastive_params &r : records)
        if (r.anchor_index == i && r.other_index == j) return &r;
    return nullptr;
}

// Shared start of both gradient routines: the factor of cell i, or false when it has none.
bool gradient_factor(const pass_context &ctx, int i, float *mult)
{
    const layer &l = ctx.l;
    const float vec_len = math_vector_length(ctx.z[i], l.embedding_size);
    const int label = l.cell_track_ids[i];
    // N counts cells of the same track, i itself included, so N - 1 is the number of positives; N
    // 3, temperature 1 and length 2 give mult 1 / 4.
    float N = 0;
    if (label >= 0)
        for (int j = 0; j < ctx.step; ++j)
            if (l.cell_track_ids[j] == label) ++N;
    // A negative track id leaves N at zero and takes this error path.
    if (N == 0 || l.temperature == 0 || vec_len == 0) {
        fprintf(stderr,
                " Error: N == 0 || temperature == 0 || vec_len == 0. N=%f, temperature=%f, vec_len=%f, labels[i] = %d "
                "\n",
                N, l.temperature, vec_len, label);
        wait_for_key();
        return false;
    }
    *mult = 1 / ((N - 1) * l.temperature * vec_len);
    return true;
}

void positive_pair_gradient(const pass_context &ctx, int i, float *D, int plane)
{
    float mult;
    if (!gradient_factor(ctx, i, &mult)) return;
    const layer &l = ctx.l;
    const float *zi = ctx.z[i];
    for (int j = 0; j < ctx.step; ++j) {
        if (j == i || l.cell_track_ids[j] != l.cell_track_ids[i]) continue;
        const contrastive_params *k = find_sim(i, j, ctx.records);
        if (!k) continue;
        const float *zj = ctx.z[j];
        for (int m = 0; m < l.embedding_size; ++m)
            D[m * plane] -= (k->similarity * zi[m] - zj[m]) * mult * (1 - k->pair_probability);
    }
}

void negative_pair_gradient(const pass_context &ctx, int i, float *D, int plane)
{
    float mult;
    if (!gradient_factor(ctx, i, &mult)) return;
    const layer &l = ctx.l;
    const float *zi = ctx.z[i];
    int neg = 0;
    for (int j = 0; j < ctx.step; ++j) {
        if (j == i || l.cell_track_ids[j] != l.cell_track_ids[i]) continue;
        for (int o = 0; o < ctx.step; ++o) {
            // Negatives are cells of other tracks that share the class of the positive j.
            if (o == i || o == j || l.cell_track_ids[o] == l.cell_track_ids[i] ||
                l.cell_class_ids[o] != l.cell_class_ids[j])
                continue;
            // neg is counted before the record lookup, so a missing record still counts toward
            // contrastive_neg_max (default 3).
            ++neg;
            const contrastive_params *k = find_sim(i, o, ctx.records);
            if (!k) continue;
            const float *zo = ctx.z[o];
            for (int m = 0; m < l.embedding_size; ++m)
                D[m * plane] -= (zo[m] - k->similarity * zi[m]) * mult * k->pair_probability;
            if (neg >= l.contrastive_neg_max) return;
        }
    }
}

}  // namespace

void forward_contrastive_layer(layer l, network_state state)
{
    forward_contrastive_with(l, state, contrastive_pair_probabilities);
}

void forward_contrastive_with(layer l, network_state state, contrastive_probability_fn probabilities)
{
    if (!state.train || !l.detection_linked) return;
    const int area = l.w * l.h;
    const int cells_per_image = l.n * area;
    const int step = cells_per_image * l.batch;
    // Pairs are formed only inside groups of g consecutive images: batch 8 with 4 steps gives g 2,
    // so images 0 and 1 form group 0.
    const int group = l.batch / (l.steps > 0 ? l.steps : 1);
    // A batch smaller than the time steps leaves every image its own group.
    const int g = group > 0 ? group : 1;
    const size_t values = (size_t)l.batch * l.inputs;
    // The delta is cleared each pass because the gradient helpers accumulate into it with -=.
    memset(l.delta, 0, values * sizeof(float));

    std::vector<float *> z(step, nullptr);
    for (int i = 0; i < step; ++i) {
        // Cell index i = ((b * n + s) * h + r) * w + x: with w = h = 13 and n 3, i 600 gives b 1,
        // s 0, r 7, x 2.
        if (l.cell_track_ids[i] < 0) continue;
        const int b = i / cells_per_image;
        const int s = (i / area) % l.n;
        const int r = (i / l.w) % l.h;
        const int x = i % l.w;
        z[i] = (float *)xcalloc(l.embedding_size, sizeof(float));
        get_embedding(state.input, l.w, l.h, l.c, l.embedding_size, x, r, s, b, z[i]);
    }

    // -10 marks a cell that has no partner of that kind yet; only the first step entries are ever
    // written.
    std::vector<float> max_same(values, -10), max_diff(values, -10);
    std::vector<contrastive_params> records;
    for (int i = 0; i < step; ++i) {
        if (!z[i]) continue;
        const int group_i = (i / cells_per_image) / g;
        for (int j = 0; j < step; ++j) {
            if (!z[j] || j == i || l.cell_class_ids[j] != l.cell_class_ids[i]) continue;
            const int group_j = (j / cells_per_image) / g;
            if (group_i != group_j) continue;
            const float sim = cosine_similarity(z[i], z[j], l.embedding_size);
            const float exp_sim = expf(sim / l.temperature);
            if (l.cell_track_ids[i] == l.cell_track_ids[j]) {
                if (sim > max_same[i]) max_same[i] = sim;
            } else if (sim > max_diff[i]) {
                max_diff[i] = sim;
            }
            // The probability field starts at zero and is filled by the probabilities callback.
            records.push_back({sim, exp_sim, 0, i, j, group_i, group_j});
            // Cosine similarity outside plus or minus 1 by more than rounding pauses for a key.
            if ((double)sim > 1.001 || (double)sim < -1.001) {
                info_print(stdout, " sim = %f, ", sim);
                wait_for_key();
            }
        }
    }

    int all = 0, good = 0;
    for (size_t k = 0; k < values; ++k)
        if (max_same[k] >= -1 && max_diff[k] >= -1) {
            ++all;
            if (max_same[k] > max_diff[k]) ++good;
        }
    // Integer percent, 7 good of 9 gives 77, or -1 when no cell counted; it is stored in loss, not
    // cost.
    const int accuracy = all ? (good * 100) / all : -1;
    *l.loss = (float)accuracy;
    info_print(stdout, " Contrast accuracy = %f %%, all = %d, good = %d, same = %d, diff = %d \n", (float)accuracy, all,
               good, all, all);

    const int contr_size = (int)records.size();
    const long long max_contr_size = (long long)l.max_boxes * l.batch * l.max_boxes * l.batch;
    if (contr_size > max_contr_size) {
        fatal_message(stdout, 0, " Error: too large number of bboxes: contr_size = %d > max_contr_size  = %lld \n", contr_size,
               max_contr_size);
    }
    // With two or fewer records the probabilities stay zero, so positives push with weight 1 and
    // negatives not at all.
    if (contr_size > 2) probabilities(records.data(), contr_size, l.temperature);

    const pass_context ctx{l, z, records, step};
    for (int i = 0; i < step; ++i) {
        if (!z[i]) continue;
        const int b = i / cells_per_image;
        const int s = (i / area) % l.n;
        const int cell = i % area;
        // D points at channel 0 of this cell in anchor s's block of image b.
        float *D = l.delta + (size_t)(b * l.n + s) * l.embedding_size * area + cell;
        positive_pair_gradient(ctx, i, D, area);
        negative_pair_gradient(ctx, i, D, area);
    }

    // The delta is scaled by cls_normalizer first, then clipped to plus or minus max_delta.
    scal_cpu((int)values, l.cls_normalizer, l.delta, 1);
    for (size_t k = 0; k < values; ++k) {
        const float v = l.delta[k];
        l.delta[k] = v > l.max_delta ? l.max_delta : (v < -l.max_delta ? -l.max_delta : v);
    }

    const float magnitude = array_magnitude(l.delta, (int)values);
    *l.cost = (float)((double)magnitude * magnitude);
    if (state.net.adversarial)
        info_print(stdout, " adversarial contrastive loss = %f \n\n", *l.cost);
    else
        info_print(stdout, " contrastive loss = %f \n\n", *l.cost);

    for (float *p : z) free(p);
}

void backward_contrastive_layer(layer l, network_state state)
{
    if (!state.delta) return;
    // The delta is added with factor 1 to the previous layer's delta.
    axpy_cpu(l.batch * l.inputs, 1, l.delta, 1, state.delta, 1);
}

void free_contrastive_arrays(layer *l)
{
    // loss is freed here, while the id pointers are only cleared.
    free(l->loss);
    l->loss = nullptr;
    // The cell ids belong to the head.
    l->cell_track_ids = nullptr;
    l->cell_class_ids = nullptr;
}
