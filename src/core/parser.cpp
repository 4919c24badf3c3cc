// The cfg reader and the network builder: the [net] section into the network record, then one
// layer per section through the layer-kind table, chaining each output shape into the next input.
#include "core/parser.h"

#include "core/layer.h"
#include "core/device.h"
#include "core/network.h"
#include "base/utils.h"
#include "core/weights.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Frees the header string, the option list and the section record. The list node that held the
// section is left to the list's owner.
void free_section(section *s)
{
    free(s->type);
    free_options(s->options);
    free(s);
}

// Sections from `first` on, then the list itself.
static void free_sections(list *sections, node *first)
{
    // The builder frees sections one by one as it consumes them. Starting at `first` keeps those
    // earlier sections from being freed a second time.
    for (node *n = first; n; n = n->next) free_section((section *)n->val);
    free_list(sections);
}

// The reader's state, freed when a malformed file hands over to a host's fatal handler.
struct cfg_reading {
    // Closed by the fatal handler; on a normal return it is closed at the end of read_cfg.
    FILE *file;
    list *sections;
    // The line being handled, or null once it belongs to a section or has been freed. The handler
    // frees only this line, so it never frees one a section already owns.
    char *line;
};

// Reads the file line by line into sections. A line starting with '[' opens a section, and the
// line itself becomes the section's header. Blank lines and lines starting with '#' or ';' are
// dropped. Any other line is parsed as an option of the section opened most recently. A line that
// cannot be parsed is reported and skipped. An option that comes before any section is fatal.
list *read_cfg(const char *filename)
{
    FILE *file = fopen(filename, "r");
    if (!file) fatal_open_error(filename);
    list *sections = make_list();
    section *current = nullptr;
    int line_number = 0;
    char *line = nullptr;
    cfg_reading reading{file, sections, nullptr};
    // On a fatal error while reading, frees the line in hand and every section read so far, then
    // closes the file.
    release_on_fatal guard(
        [](void *p) {
            cfg_reading &r = *(cfg_reading *)p;
            free(r.line);
            free_sections(r.sections, r.sections->front);
            fclose(r.file);
        },
        &reading);
    while ((line = fgetl(file))) {
        // Recorded before any check, so a fatal error on this line still frees it.
        reading.line = line;
        ++line_number;
        strip_whitespace(line);
        if (line[0] == '[') {
            current = (section *)xmalloc(sizeof(section));
            // The line is not freed: it is now the header of the section, and the section owns it.
            current->type = line;
            current->options = make_list();
            list_insert(sections, current);
        } else if (line[0] == '\0' || line[0] == '#' || line[0] == ';') {
            free(line);
        } else if (!current) {
            // There is no section to hold the option: the file is malformed.
            fatal_message(stderr, 1, "Config file error line %d, option before any section: %s\n", line_number, line);
        } else if (!read_option(line, current->options)) {
            // A refused option costs only its own line; reading goes on with the next.
            fprintf(stderr, "Config file error line %d, could parse: %s\n", line_number, line);
            free(line);
        }
        // From here the line belongs to a section or an option list, or it has been freed, so the
        // handler must not free it.
        reading.line = nullptr;
    }
    fclose(file);
    return sections;
}

// Matches the name against the table. An unknown name falls back to CONSTANT with a warning
// instead of failing.
static learning_rate_policy get_policy(const char *s)
{
    static const struct {
        const char *name;
        learning_rate_policy policy;
    } policies[] = {{"constant", CONSTANT}, {"step", STEP},    {"exp", EXP},       {"poly", POLY},
                    {"steps", STEPS},       {"sigmoid", SIG},  {"random", RANDOM}, {"sgdr", SGDR}};
    for (const auto &p : policies)
        if (!strcmp(s, p.name)) return p.policy;
    fprintf(stderr, "Couldn't find policy %s, going with constant\n", s);
    return CONSTANT;
}

// Comma lists of the STEPS and SGDR policies end at the end of the text or at a '#'.
static const char *next_list_entry(const char *p)
{
    // Returns the text after the next comma, or null when the text ends, or when a '#' comes
    // before any comma. For example, "100,200 #x" gives "200 #x", and that in turn gives null.
    if (!p) return nullptr;
    const char *comma = strpbrk(p, ",#");
    return comma && *comma == ',' ? comma + 1 : nullptr;
}

// Fills the step, scale and sequence-scale arrays, with one entry per steps value. Example:
// steps=400000,450000 and scales=.1 give n 2, steps {400000, 450000} and scales {0.1, 1}. The
// missing second scale and the absent seq_scales both count as 1.
static void parse_policy_lists(list *options, network *net)
{
    const char *steps_text = option_find(options, "steps");
    const char *scales_text = option_find(options, "scales");
    const char *seq_scales_text = option_find(options, "seq_scales");
    // Only STEPS needs both lists; SGDR may have neither.
    if (net->policy == STEPS && (!steps_text || !scales_text))
        quillon_error("STEPS policy must have steps and scales in cfg file");
    // Without a steps list nothing is allocated, and the step fields stay as they were.
    if (!steps_text) return;

    int n = 1;
    // The count of entries is commas plus one; commas after a '#' do not count.
    for (const char *p = steps_text; *p && *p != '#'; ++p)
        if (*p == ',') ++n;
    int *steps = (int *)xcalloc(n, sizeof(int));
    float *scales = (float *)xcalloc(n, sizeof(float));
    float *seq_scales = (float *)xcalloc(n, sizeof(float));
    // Entries missing from a shorter scales or seq_scales list count as 1, like an absent list.
    const char *st = steps_text, *sc = scales_text, *sq = seq_scales_text;
    for (int i = 0; i < n; ++i) {
        steps[i] = st ? parse_int(st) : 0;
        scales[i] = sc ? (float)atof(sc) : 1;
        seq_scales[i] = sq ? (float)atof(sq) : 1;
        st = next_list_entry(st);
        sc = next_list_entry(sc);
        sq = next_list_entry(sq);
    }
    net->steps = steps;
    net->scales = scales;
    net->seq_scales = seq_scales;
    net->num_steps = n;
}

// Reads the [net] section into the record. The order matters in places. max_batches comes before
// sgdr_cycle, whose default it is. subdivisions comes before batch is divided. The width is read
// before the crop defaults that derive from it. The policy is read before the fields that only
// some policies use.
static void parse_net_options(list *options, network *net)
{
    net->max_batches = option_find_int(options, "max_batches", 0);
    net->batch = option_find_int(options, "batch", 1);
    net->learning_rate = option_find_float(options, "learning_rate", .001f);
    net->learning_rate_min = option_find_float_quiet(options, "learning_rate_min", .00001f);
    net->sgdr_cycle = option_find_int_quiet(options, "sgdr_cycle", net->max_batches);
    net->sgdr_mult = option_find_int_quiet(options, "sgdr_mult", 2);
    net->momentum = option_find_float(options, "momentum", .9f);
    net->decay = option_find_float(options, "decay", .0001f);
    const int subdivs = option_find_int(options, "subdivisions", 1);
    net->time_steps = option_find_int_quiet(options, "time_steps", 1);
    net->track = option_find_int_quiet(options, "track", 0);
    net->augment_speed = option_find_int_quiet(options, "augment_speed", 2);
    // Both sequential fields start at the same value, which can never exceed subdivisions.
    net->init_sequential_subdivisions = net->sequential_subdivisions =
        std::min(option_find_int_quiet(options, "sequential_subdivisions", subdivs), subdivs);
    net->try_fix_nan = option_find_int_quiet(options, "try_fix_nan", 0);
    // A zero or negative count would divide by zero below.
    if (subdivs < 1) quillon_error("subdivisions must be 1 or more");
    // Both are bounded before being used in the division and the product below.
    checked_value("batch", net->batch, 0, max_layer_values);
    checked_value("time_steps", net->time_steps, 0, max_layer_values);
    // Integer division, so a remainder is dropped. Example: batch 10 with 4 subdivisions gives 2.
    // From here on net->batch holds the mini-batch times time_steps, not the cfg batch.
    const int mini_batch = net->batch / subdivs;
    net->batch = checked_product("batch / subdivisions * time_steps", {mini_batch, net->time_steps});
    net->subdivisions = subdivs;

    net->weights_reject_freq = option_find_int_quiet(options, "weights_reject_freq", 0);
    net->equidistant_point = option_find_int_quiet(options, "equidistant_point", 0);
    net->badlabels_rejection_percentage = option_find_float_quiet(options, "badlabels_rejection_percentage", 0);
    net->num_sigmas_reject_badlabels = option_find_float_quiet(options, "num_sigmas_reject_badlabels", 0);
    net->ema_alpha = option_find_float_quiet(options, "ema_alpha", 0);
    *net->badlabels_reject_threshold = 0;
    *net->delta_rolling_max = 0;
    *net->delta_rolling_avg = 0;
    *net->delta_rolling_std = 0;
    *net->seen = 0;
    *net->cur_iteration = 0;
    *net->cuda_graph_ready = 0;
    net->use_cuda_graph = option_find_int_quiet(options, "use_cuda_graph", 0);
    net->loss_scale = option_find_float_quiet(options, "loss_scale", 1);
    net->dynamic_minibatch = option_find_int_quiet(options, "dynamic_minibatch", 0);
    net->optimized_memory = option_find_int_quiet(options, "optimized_memory", 0);
    // The megabyte count is capped at 1e12 before it becomes bytes, so the size_t conversion
    // cannot overflow. Example: 1024 gives 1073741824 bytes. Zero or negative values give 0.
    const double workspace_mb = option_find_float_quiet(options, "workspace_size_limit_MB", 1024);
    net->workspace_size_limit = workspace_mb > 0 ? (size_t)(std::min(workspace_mb, 1e12) * 1024 * 1024) : 0;

    net->adam = option_find_int_quiet(options, "adam", 0);
    // The Adam parameters are read only when Adam is on; otherwise they keep what make_network
    // set.
    if (net->adam) {
        net->B1 = option_find_float(options, "B1", .9f);
        net->B2 = option_find_float(options, "B2", .999f);
        net->eps = option_find_float(options, "eps", .000001f);
    }

    net->h = option_find_int_quiet(options, "height", 0);
    net->w = option_find_int_quiet(options, "width", 0);
    net->c = option_find_int_quiet(options, "channels", 0);
    checked_value("height", net->h, 0, max_layer_values);
    checked_value("width", net->w, 0, max_layer_values);
    checked_value("channels", net->c, 0, max_layer_values);
    // Defaults to the product of the map sizes. Example: 416 x 416 x 3 gives 519168.
    net->inputs = option_find_int_quiet(options, "inputs", checked_product("height * width * channels",
                                                                           {net->h, net->w, net->c}));
    checked_value("inputs", net->inputs, 0, max_layer_values);
    // The first layer reads height * width * channels values of an input of this many.
    if (net->h && net->w && net->c && net->inputs != net->h * net->w * net->c)
        refuse_layer("inputs = %d does not match height * width * channels = %d", net->inputs,
                     net->h * net->w * net->c);
    // The doubled width is computed in 64 bits and capped at INT_MAX, so a large width cannot
    // overflow int.
    net->max_crop = option_find_int_quiet(options, "max_crop", (int)std::min<int64_t>(2 * (int64_t)net->w, INT_MAX));
    net->min_crop = option_find_int_quiet(options, "min_crop", net->w);
    net->flip = option_find_int_quiet(options, "flip", 1);
    net->blur = option_find_int_quiet(options, "blur", 0);
    net->gaussian_noise = option_find_int_quiet(options, "gaussian_noise", 0);
    net->mixup = option_find_int_quiet(options, "mixup", 0);
    const int cutmix = option_find_int_quiet(options, "cutmix", 0);
    const int mosaic = option_find_int_quiet(options, "mosaic", 0);
    // With both mosaic and cutmix, mixup is 4; mosaic alone gives 3; cutmix alone gives 2.
    // Otherwise mixup keeps the value of the mixup option.
    if (mosaic && cutmix) net->mixup = 4;
    else if (mosaic) net->mixup = 3;
    else if (cutmix) net->mixup = 2;
    net->letter_box = option_find_int_quiet(options, "letter_box", 0);
    net->mosaic_bound = option_find_int_quiet(options, "mosaic_bound", 0);
    net->contrastive = option_find_int_quiet(options, "contrastive", 0);
    net->contrastive_jit_flip = option_find_int_quiet(options, "contrastive_jit_flip", 0);
    net->contrastive_color = option_find_int_quiet(options, "contrastive_color", 0);
    net->unsupervised = option_find_int_quiet(options, "unsupervised", 0);
    // Contrastive loss compares images inside one mini-batch, so it needs at least two.
    if (net->contrastive && mini_batch < 2) {
        fatal_message(stdout, 0, " Error: mini_batch size (batch/subdivisions) should be higher than 1 for Contrastive loss \n");
    }
    // Either a flat input size or all three map sizes must be given.
    if (!net->inputs && !(net->h && net->w && net->c)) quillon_error("No input parameters supplied");

    net->label_smooth_eps = option_find_float_quiet(options, "label_smooth_eps", 0.0f);
    // Read as a float and truncated to an int.
    net->resize_step = (int)option_find_float_quiet(options, "resize_step", 32);
    net->attention = option_find_int_quiet(options, "attention", 0);
    net->adversarial_lr = option_find_float_quiet(options, "adversarial_lr", 0);
    net->max_chart_loss = option_find_float_quiet(options, "max_chart_loss", 20.0f);
    net->angle = option_find_float_quiet(options, "angle", 0);
    net->aspect = option_find_float_quiet(options, "aspect", 1);
    net->saturation = option_find_float_quiet(options, "saturation", 1);
    net->exposure = option_find_float_quiet(options, "exposure", 1);
    net->hue = option_find_float_quiet(options, "hue", 0);
    net->power = option_find_float_quiet(options, "power", 4);

    net->policy = get_policy(option_find_str(options, "policy", "constant"));
    net->burn_in = option_find_int_quiet(options, "burn_in", 0);
    // gpu_index is set by the builder before this function runs, so the message reflects the
    // device actually chosen.
    if (net->gpu_index < 0) {
        info_print(stderr, " GPU isn't used \n");
    } else {
        report_device_capability(*net);
    }

    // Only the parameters the chosen policy uses are read; every other field keeps its earlier
    // value.
    if (net->policy == STEP) {
        net->step = option_find_int(options, "step", 1);
        net->scale = option_find_float(options, "scale", 1);
    } else if (net->policy == STEPS || net->policy == SGDR) {
        parse_policy_lists(options, net);
    } else if (net->policy == EXP) {
        net->gamma = option_find_float(options, "gamma", 1);
    } else if (net->policy == SIG) {
        net->gamma = option_find_float(options, "gamma", 1);
        net->step = option_find_int(options, "step", 1);
    }
}

// Output shape equals input shape. keep_delta_gpu is set so the layer's device delta is kept.
layer parse_empty(list *options, size_params params)
{
    layer l = {};
    l.type = EMPTY;
    l.batch = params.batch;
    l.inputs = l.outputs = params.inputs;
    l.h = l.out_h = params.h;
    l.w = l.out_w = params.w;
    l.c = l.out_c = params.c;
    assign_kind_operations(l);
    l.keep_delta_gpu = 1;
    info_print(stderr, "empty \n");
    return l;
}

// What every built layer hands on: a non-empty output whose values across the batch stay indexable,
// so no later layer divides by an empty size or runs past an array.
static void check_built_shape(const layer &l)
{
    // A flat output (no map shape) has all three sizes 0; a map has none 0.
    const bool flat = !l.out_w && !l.out_h && !l.out_c;
    // A flat 0 x 0 x 0 output of 10 values passes. 13 x 13 x 0 is refused, and so is any output of
    // fewer than 1 value.
    if (l.outputs < 1 || (!flat && (l.out_w < 1 || l.out_h < 1 || l.out_c < 1)))
        refuse_layer("the output would be empty (%d x %d x %d, %d values)", l.out_w, l.out_h, l.out_c, l.outputs);
    // Refuses the layer when its batch times outputs cannot be indexed.
    checked_product("the output of the batch", {l.batch, l.outputs});
    checked_product("the output shape", {l.out_w, l.out_h, l.out_c});
}

// Wiring that only the builder does: buffers shared with earlier layers and the flags they need.
static void wire_layer(network &net, layer &l, int count, int last_stop_backward)
{
    // Shares buffers, checks that a layer with a forward pass has something to read, and then runs
    // the kind's own wiring.
    const layer_kind &kind = kind_of(l.type);
    layer *prev = layer_before(net, count - 1, count);
    // A layer that borrows buffers uses the previous layer's host and device output and delta. It
    // writes into those arrays instead of owning any.
    if (kind.borrows_buffers && prev) {
        l.output = prev->output;
        l.delta = prev->delta;
        l.output_gpu = prev->output_gpu;
        l.delta_gpu = prev->delta_gpu;
    }
    // Layers working in place at the start of the network have no output of their own: a layer
    // that reads one would read nothing.
    if (l.forward && !kind.borrows_buffers && prev && kind_of(prev->type).borrows_buffers && !prev->output)
        refuse_layer("the layers before it work in place on the network's input and have no output to read");
    // Kinds that keep their delta have it kept even when backward stops before them.
    if (kind.keeps_delta) l.keep_delta_gpu = 1;
    // The kind's own wiring also receives last_stop_backward, so it can account for frozen layers.
    if (kind.wire) kind.wire(net, l, count, last_stop_backward);
}

static bool borrows_buffers(LAYER_TYPE type) { return kind_of(type).borrows_buffers; }

// A frozen layer that keeps its delta gets one. A pass-through layer borrows its buffers, so the
// delta goes to the layer that owns them and every pass-through layer after it borrows it again;
// it is then released once, by its owner.
static void give_frozen_layer_delta(network &net, int k)
{
    // Example: layer 3 is a convolution and layers 4 and 5 are empty pass-through layers, with k =
    // 5. The owner is then 3. Its delta is allocated if it is missing, and layers 4 and 5 point at
    // it. When every earlier layer borrows buffers, nothing is given.
    layer &l = net.layers[k];
    if (!borrows_buffers(l.type)) {
        l.delta = (float *)xcalloc((size_t)l.batch * l.outputs, sizeof(float));
        return;
    }
    int owner = k - 1;
    while (owner >= 0 && borrows_buffers(net.layers[owner].type)) --owner;
    if (owner < 0) return;
    layer &o = net.layers[owner];
    if (!o.delta) o.delta = (float *)xcalloc((size_t)o.batch * o.outputs, sizeof(float));
    for (int i = owner + 1; i <= k; ++i) net.layers[i].delta = o.delta;
}

// w and h are the field in input pixels. w_scale and h_scale are the input pixels per step of the
// current output.
struct receptive_field {
    int w = 1, h = 1, w_scale = 1, h_scale = 1;
};

// A layer of the shrink rule divides the scale by its stride, with integer division. A merge takes
// the largest field and scale among its inputs. Any other layer widens the field by (size +
// 2*dilation - 3) times the scale, then multiplies the scale by its stride. Example: a 3x3
// stride-1 convolution takes a field of 1 to 3. A 3x3 stride-2 convolution then gives 5 with scale
// 2, and a following 3x3 gives 9.
static void update_receptive_field(network &net, layer &l, int count, receptive_field &rf)
{
    const int dilation = std::max(1, l.dilation);
    const int stride = std::max(1, l.stride);
    const int size = std::max(1, l.size);
    const receptive_rule rule = kind_of(l.type).receptive;
    if (rule == RECEPTIVE_SHRINK) {
        rf.w_scale /= stride;
        rf.h_scale /= stride;
    } else if (rule == RECEPTIVE_MERGE) {
        rf = {0, 0, 0, 0};
        // Inputs that layer_before gives no layer for are left out of the maximum.
        for (int j = 0; j < l.n && l.input_layers; ++j)
            if (layer *in = layer_before(net, l.input_layers[j], count)) {
                rf.w = std::max(rf.w, in->receptive_w);
                rf.h = std::max(rf.h, in->receptive_h);
                rf.w_scale = std::max(rf.w_scale, in->receptive_w_scale);
                rf.h_scale = std::max(rf.h_scale, in->receptive_h_scale);
            }
    } else {
        const int increase = std::max(0, size + 2 * dilation - 3);
        rf.w += increase * rf.w_scale;
        rf.h += increase * rf.h_scale;
        rf.w_scale *= stride;
        rf.h_scale *= stride;
    }
    l.receptive_w = rf.w;
    l.receptive_h = rf.h;
    l.receptive_w_scale = rf.w_scale;
    l.receptive_h_scale = rf.h_scale;
    info_print(stderr, "%4d - receptive field: %d x %d \n", count, rf.w, rf.h);
}

// Options shared by every kind, read after the kind's parser, so they override whatever the parser
// set. Here learning_rate is a per-layer factor that defaults to 1, not the network's rate.
static void read_common_layer_options(list *options, const network &net, layer &l)
{
    l.clip = option_find_float_quiet(options, "clip", 0);
    l.dynamic_minibatch = net.dynamic_minibatch;
    l.onlyforward = option_find_int_quiet(options, "onlyforward", 0);
    l.dont_update = option_find_int_quiet(options, "dont_update", 0);
    l.burnin_update = option_find_int_quiet(options, "burnin_update", 0);
    l.stopbackward = option_find_int_quiet(options, "stopbackward", 0);
    l.train_only_bn = option_find_int_quiet(options, "train_only_bn", 0);
    l.dontload = option_find_int_quiet(options, "dontload", 0);
    l.dontloadscales = option_find_int_quiet(options, "dontloadscales", 0);
    l.learning_rate_scale = option_find_float_quiet(options, "learning_rate", 1);
    option_unused(options);
    if (l.stopbackward == 1) info_print(stdout, " ------- previous layers are frozen ------- \n");
}

// Walks from the last layer to the first. Once a layer sets train_only_bn, every earlier layer
// takes that value, until an earlier setting replaces it. Example: if layer 6 of 10 sets it,
// layers 0 to 6 get it and layers 7 to 9 keep theirs. Kinds that pass it on also hand it to their
// inner layers.
static void propagate_train_only_bn(network &net)
{
    int train_only_bn = 0;
    for (int k = net.n - 1; k >= 0; --k) {
        layer &l = net.layers[k];
        if (l.train_only_bn) train_only_bn = l.train_only_bn;
        if (!train_only_bn) continue;
        l.train_only_bn = train_only_bn;
        if (kind_of(l.type).passes_train_only_bn)
            for (layer *sub : {l.input_layer, l.self_layer, l.output_layer})
                if (sub) sub->train_only_bn = train_only_bn;
    }
}

// What the builder owns while it works: the sections not yet freed, the network with the layers
// stored so far, and the layer in hand between its constructor and its place in the network.
struct network_building {
    // The sections from `unread` on are still unfreed; earlier ones have already been freed.
    list *sections;
    node *unread;
    // Null until make_network. Once set, freeing it releases the layers already stored.
    network *net;
    // Non-null only while a layer sits between its constructor and its place in net.layers.
    layer *in_hand;
};

// Frees the layer in hand, the network, and then the unread sections. Each part is cleared or
// advanced by the builder as ownership moves, so nothing is freed twice.
static void release_network_building(void *p)
{
    network_building &b = *(network_building *)p;
    if (b.in_hand) free_layer(*b.in_hand);
    if (b.net) free_network(*b.net);
    if (b.sections) free_sections(b.sections, b.unread);
}

// One layer per section after [net]. Each layer is built by its kind's parser from the running
// input shape, checked, wired, and stored. The next layer's input shape is then taken from its
// output. After the loop, frozen layers are finished, train_only_bn is propagated, and the
// workspace is set up on the host or the device.
network parse_network_cfg_custom(const char *filename, int batch, int time_steps)
{
    list *sections = read_cfg(filename);
    node *n = sections->front;
    network_building building{sections, n, nullptr, nullptr};
    release_on_fatal guard(release_network_building, &building);
    // An empty file yields no [net] section to read.
    if (!n) quillon_error("Config file has no sections");
    network net = make_network(sections->size - 1);
    building.net = &net;
    // Chosen before the [net] options are read, so they can report the device.
    net.gpu_index = device_for_new_network();
    size_params params = {};
    params.train = batch <= 0;
    const int train = params.train;

    section *s = (section *)n->val;
    if (string_to_layer_type(s->type) != NETWORK) quillon_error("First section must be [net] or [network]");
    set_building_section(-1, s->type);
    parse_net_options(s->options, &net);
    info_print(stdout, "net.optimized_memory = %d \n", net.optimized_memory);
    // Page-locked output memory is reserved only for device training with optimized_memory 2 or
    // more.
    if (net.optimized_memory >= 2 && train && network_on_device(net)) reserve_page_locked_outputs();

    params.h = net.h;
    params.w = net.w;
    params.c = net.c;
    params.inputs = net.inputs;
    // An explicit batch or time_steps replaces the cfg's. Both are then clamped to at least 1, and
    // batch to at least time_steps. Example: batch 1 with time_steps 4 becomes 4.
    if (batch > 0) net.batch = batch;
    if (time_steps > 0) net.time_steps = time_steps;
    if (net.batch < 1) net.batch = 1;
    if (net.time_steps < 1) net.time_steps = 1;
    if (net.batch < net.time_steps) net.batch = net.time_steps;
    params.batch = net.batch;
    params.time_steps = net.time_steps;
    params.net = net;
    info_print(stdout, "mini_batch = %d, batch = %d, time_steps = %d, train = %d \n", net.batch,
               net.batch * net.subdivisions, net.time_steps, train);

    // Read before the unused-option check on this section, since it is one of its options.
    const float show_receptive_field = option_find_float_quiet(s->options, "show_receptive_field", 0);
    option_unused(s->options);
    n = n->next;
    // Advanced before the [net] section is freed, so the handler will not free it again.
    building.unread = n;
    free_section(s);

    // The index of the last layer section with stopbackward=1, in training only; otherwise -1.
    // Example: with 10 there, layers 0 to 9 are built with train 0 and layer 10 onward trains.
    int last_stop_backward = -1;
    if (train) {
        int k = 0;
        for (node *m = n; m; m = m->next, ++k)
            if (option_find_int_quiet(((section *)m->val)->options, "stopbackward", 0) == 1) {
                last_stop_backward = k;
                info_print(stdout, "last_stop_backward = %d \n", k);
            }
    }

    size_t workspace_size = 0;
    int max_inputs = 0, max_outputs = 0;
    float bflops = 0;
    int avg_outputs = 0, avg_counter = 0;
    receptive_field rf;

    info_print(stderr, "   layer   filters  size/strd(dil)      input                output\n");
    for (int count = 0; n; n = n->next, ++count) {
        params.train = count < last_stop_backward ? 0 : train;
        params.index = count;
        info_print(stderr, "%4d ", count);
        s = (section *)n->val;
        list *options = s->options;

        layer l = {};
        // From here until the layer is stored, a fatal error frees it through the handler.
        building.in_hand = &l;
        const LAYER_TYPE type = string_to_layer_type(s->type);
        const layer_kind *kind = get_layer_kind(type);
        set_building_section(count, s->type);
        if (kind->parse) {
            // Refuses an input whose batch size cannot be indexed, before the parser sizes
            // anything from it.
            checked_product("the input of the batch", {params.batch, params.inputs});
            l = kind->parse(options, params);
            check_built_shape(l);
        } else {
            // The unknown section still takes a slot as a zeroed layer, so the layer indices keep
            // matching the sections.
            fprintf(stderr, "Type not recognized: %s\n", s->type);
        }
        // An unrecognised section keeps a zeroed record: nothing of it lives on the device.
        if (kind->parse && network_on_device(net)) make_device_twins(l);

        wire_layer(net, l, count, last_stop_backward);
        if (show_receptive_field) update_receptive_field(net, l, count, rf);
        l.optimized_memory = net.optimized_memory;
        // Memory-saving settings apply only to parsed layers on a device.
        if (kind->parse && network_on_device(net)) apply_memory_saving(l, params.train, net.workspace_size_limit);
        read_common_layer_options(options, net, l);

        // The network owns the layer now, so the handler must not free it as the layer in hand.
        net.layers[count] = l;
        building.in_hand = nullptr;
        workspace_size = std::max(workspace_size, l.workspace_size);
        max_inputs = std::max(max_inputs, l.inputs);
        max_outputs = std::max(max_outputs, l.outputs);
        // Advanced before this section is freed, so the handler starts at the next one.
        building.unread = n->next;
        free_section(s);

        if (n->next) {
            // An antialiased layer with an inner input layer passes on that inner layer's output
            // shape.
            const layer &shape = l.antialiasing && l.input_layer ? *l.input_layer : l;
            params.h = shape.out_h;
            params.w = shape.out_w;
            params.c = shape.out_c;
            params.inputs = shape.outputs;
        }
        if (l.bflops > 0) bflops += l.bflops;
        // Only layers with a map wider and taller than 1 count toward the average output size.
        if (l.w > 1 && l.h > 1) {
            avg_outputs += l.outputs;
            ++avg_counter;
        }
    }

    set_building_section(-1, "");

    // Layers before the last stopbackward are frozen: they get a delta if they keep one, become
    // forward-only, and stop training.
    for (int k = 0; k < last_stop_backward; ++k) {
        layer &l = net.layers[k];
        if (l.keep_delta_gpu && !l.delta) give_frozen_layer_delta(net, k);
        // A device delta is made only for layers that own their buffers; borrowers already share
        // their owner's.
        if (network_on_device(net) && l.keep_delta_gpu && !l.delta_gpu && !kind_of(l.type).borrows_buffers)
            make_kept_delta_twin(l);
        l.onlyforward = 1;
        l.train = 0;
    }
    // Every section has already been freed in the loop; only the list remains.
    free_list(sections);
    building.sections = nullptr;

    propagate_train_only_bn(net);

    if (net.n > 0) {
        net.outputs = get_network_output_size(net);
        net.output = get_network_output(net);
    }

    info_print(stderr, "Total BFLOPS %5.3f \n", bflops);
    info_print(stderr, "avg_outputs = %d \n", avg_counter ? avg_outputs / avg_counter : 0);

    // The largest workspace any layer asked for goes to the device, or it is allocated in bytes on
    // the host.
    if (network_on_device(net))
        finish_network_on_device(net, train, workspace_size, max_inputs, max_outputs);
    else if (workspace_size > 0)
        net.workspace = (float *)xcalloc(1, workspace_size);

    // The warning appears only when the last layer's kind wants aligned input. Example: 416
    // passes, while 420 warns because 420 % 32 = 4.
    if (net.n > 0 && (net.w % 32 || net.h % 32)) {
        if (kind_of(net.layers[net.n - 1].type).wants_aligned_input)
            printf("\n Warning: width=%d and height=%d in cfg-file must be divisible by 32 for default networks "
                   "Vumo v1/v2/v3!!! \n\n",
                   net.w, net.h);
    }
    return net;
}

// Builds for training with the cfg's batch and time_steps.
network parse_network_cfg(const char *filename) { return parse_network_cfg_custom(filename, 0, 0); }

// The one place the network loaders hand a weights file to the weights reader. A refused weights
// file leaves no network behind.
static void load_weights_if_given(network *net, const char *weights)
{
    // A null or empty name loads nothing and keeps the network.
    if (!weights || !weights[0]) return;
    info_print(stdout, " Try to load weights: %s \n", weights);
    // The record must be on the heap: a refused weights file frees both the network and this
    // record.
    release_on_fatal guard(
        [](void *n) {
            free_network(*(network *)n);
            free(n);
        },
        net);
    load_weights(net, weights);
}

static void clear_counters(network *net)
{
    *net->seen = 0;
    *net->cur_iteration = 0;
}

extern "C" QUILLON_API network *load_network(const char *cfg, const char *weights, int clear)
{
    info_print(stdout, " Try to load cfg: %s, clear = %d \n", cfg, clear);
    const network built = parse_network_cfg_custom(cfg, 0, 0);  // built first: a refused cfg leaves nothing
    network *net = (network *)xcalloc(1, sizeof(network));
    *net = built;
    load_weights_if_given(net, weights);
    // Clearing comes after loading, so the counters end at zero whatever the weights file set.
    if (clear) clear_counters(net);
    return net;
}

extern "C" QUILLON_API network *load_network_custom(const char *cfg, const char *weights, int clear, int batch)
{
    info_print(stdout, " Try to load cfg: %s, weights: %s, clear = %d \n", cfg, weights ? weights : "(null)", clear);
    // Built for inference with the given batch and one time step.
    const network built = parse_network_cfg_custom(cfg, batch, 1);  // built first: a refused cfg leaves nothing
    network *net = (network *)xcalloc(1, sizeof(network));
    *net = built;
    load_weights_if_given(net, weights);
    // Convolution and batch-norm pairs are fused after the weights arrive, so the fused values
    // come from the loaded weights.
    fuse_conv_batchnorm(*net);
    if (clear) clear_counters(net);
    return net;
}
