// The training loop of the detector: the run's state, the loaders, random input resizing, the
// iterations with their loss chart, periodic mAP measurement and the weight saves.
#include "train/detector_common.h"

#include "layers/heads/box_geometry.h"
#include "train/chart.h"
#include "train/coco_validation.h"
#include "train/data.h"
#include "train/multi_device.h"
#include "cluster/data_parallel.h"
#include "image/image.h"
#include "core/device.h"
#include "core/layer.h"
#include "core/learning_rate.h"
#include "core/network.h"
#include "gpu/network_kernels.h"
#include "base/option_list.h"
#include "core/parser.h"
#include "base/utils.h"
#include "core/weights.h"


#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double wall_seconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 1e6;
}

std::string weights_path(const char *directory, const char *base, const char *suffix)
{
    return std::string(directory) + "/" + base + suffix + ".weights";
}


// The cfg as its reader sees it: blanks removed everywhere, comment and empty lines dropped, so that
// editing comments or spacing does not count as a change.
std::string cfg_meaning(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string meaning;
    for (std::string line; std::getline(in, line);) {
        std::string kept;
        for (char ch : line)
            if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') kept += ch;
        if (kept.empty() || kept[0] == '#' || kept[0] == ';') continue;
        meaning += kept + "\n";
    }
    return meaning;
}

// The metrics log: one CSV row per iteration, the mAP columns filled where a pass ran.
const char *const metrics_header =
    "iteration,loss,avg_loss,learning_rate,images_per_second,elapsed_seconds,map,coco_ap,coco_ap50,coco_ap75,"
    "coco_ap_small,coco_ap_medium,coco_ap_large,coco_ar1,coco_ar10,coco_ar100,coco_ar_small,coco_ar_medium,"
    "coco_ar_large";
constexpr int metrics_map_column = 6;

std::vector<std::string> csv_fields(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    if (!line.empty() && line.back() == ',') fields.push_back("");
    return fields;
}

// Everything one training run carries from iteration to iteration.
struct training_run {
    // Processes training together (data parallel across processes or machines) and this one's
    // rank: rank 0 alone writes files, prints and measures mAP.
    int ranks = 1, rank = 0;
    const char *data_file, *cfg_file, *weights_file;
    int measure_map;
    float thresh, iou_thresh;
    list *options;
    const char *train_images, *valid_images, *backup_directory;
    char *base;
    // One network per device; without a device, one on the CPU. net is the first one's record,
    // refreshed whenever the networks change.
    int ngpus = 1;
    std::vector<int> gpus;
    std::vector<network> nets;
    int layer_timing;
    network net;
    layer l;  // the last layer: its multi-scale, jitter and box settings drive loading
    network map_net;
    char **paths;
    int train_images_num;
    int imgs;
    int start_w, start_h, start_batch;
    data train, buffer;
    load_args args;
    pthread_t load_thread;
    float average_loss = -1;
    float mean_average_precision = -1, best_accuracy = -1;
    int numbered_save_at, last_save_at, map_at;
    int resize_count = 0;
    double hours_left = -1;
    double iteration_start, load_time;  // of the present iteration
    training_chart chart;
    // Resuming, early stopping and the metrics log.
    int resume = 0, patience = 0;
    int passes_without_improvement = 0;
    int best_iteration = -1;
    bool stop_early = false;
    std::string resume_weights, metrics_path;
    FILE *metrics = nullptr;
    double run_start = 0, elapsed_before = 0;  // seconds; elapsed_before: of the runs this one resumes
    float last_loss = 0;
    double iteration_seconds = 0;
    bool map_measured = false;
    coco_pass last_pass;
};

// The iteration at which mAP is measured next.
int next_map_calculation(const training_run &run)
{
    const network &net = run.net;
    const int calc_map_for_each = std::max(4 * run.train_images_num / (net.batch * net.subdivisions), 100);
    return std::max(run.map_at + calc_map_for_each, net.burn_in);
}

// The batch-1 network that measures mAP, on the first copy's device. Before every pass it takes
// the training network's weights into its own arrays.
void prepare_map_network(training_run &run)
{
    FILE *valid_file = fopen(run.valid_images, "r");
    if (!valid_file) {
        fatal_message(stdout, -1, "\n Error: There is no %s file for mAP calculation!\n Don't use -map flag.\n Or set valid=%s in "
               "your %s file. \n",
               run.valid_images, run.train_images, run.data_file);
    }
    fclose(valid_file);
    info_print(stdout, " Prepare additional network for mAP calculation...\n");
    run.map_net = parse_network_cfg_custom(run.cfg_file, 1, 1);
    const int classes = run.map_net.layers[run.map_net.n - 1].classes;

    const char *name_list = option_find_str(run.options, "names", "data/names.list");
    int names_count = 0;
    char **names = get_paths(name_list, &names_count);
    if (names_count != classes) {
        report_names_mismatch(name_list, names_count, classes, run.cfg_file);
        if (names_count < classes) wait_for_key();
    }
    free_class_names(names, names_count);
}

// The request of the background loader, from the network and its last layer.
void fill_load_args(training_run &run, int dont_show, int show_imgs)
{
    const network &net = run.net;
    const layer &l = run.l;
    load_args &args = run.args;
    args.threads = 64;
    args.paths = run.paths;
    args.n = run.imgs;
    args.m = run.train_images_num;
    args.w = net.w;
    args.h = net.h;
    args.c = net.c;
    args.classes = l.classes;
    args.flip = net.flip;
    args.angle = net.angle;
    args.gaussian_noise = net.gaussian_noise;
    args.blur = net.blur;
    args.mixup = net.mixup;
    args.exposure = net.exposure;
    args.saturation = net.saturation;
    args.hue = net.hue;
    args.letter_box = net.letter_box;
    args.mosaic_bound = net.mosaic_bound;
    args.contrastive = net.contrastive;
    args.contrastive_jit_flip = net.contrastive_jit_flip;
    args.contrastive_color = net.contrastive_color;
    args.jitter = l.jitter;
    args.resize = l.resize;
    args.max_boxes = l.max_boxes;
    args.truth_size = l.truth_size;
    args.d = &run.buffer;
    args.type = LOAD_DETECTION;
    args.show_imgs = dont_show && show_imgs ? 2 : show_imgs;
    if (net.contrastive && args.threads > net.batch / 2) args.threads = net.batch / 2;
    if (net.track) {
        args.track = net.track;
        args.augment_speed = net.augment_speed;
        args.threads = (net.sequential_subdivisions ? net.sequential_subdivisions : net.subdivisions) * run.ngpus;
        args.mini_batch = net.batch / net.time_steps;
        info_print(stdout, "\n Tracking! batch = %d, subdiv = %d, time_steps = %d, mini_batch = %d \n", net.batch,
                   net.subdivisions, net.time_steps, args.mini_batch);
    }
}

// Selects the device of copy k (nothing without devices).
void select_training_device(const training_run &run, int k)
{
    if (!run.gpus.empty() && device_usable()) device_select(run.gpus[k]);
}

// Every copy resized to w x h; net refreshed from the first.
void resize_training_networks(training_run &run, int w, int h)
{
    for (int k = 0; k < run.ngpus; ++k) {
        select_training_device(run, k);
        resize_network(&run.nets[k], w, h);
    }
    // The loop's own calls (saving, mAP) address the first copy.
    select_training_device(run, 0);
    run.net = run.nets[0];
}

// Before a weights file is written the copies agree on one set of parameters, the processes on their
// statistics. Every process calls it at the same iterations; only rank 0 then writes.
void sync_before_save(training_run &run)
{
    if (run.ngpus > 1) sync_multi_gpu(run.nets.data(), run.ngpus, 0);
    cluster_prepare_save(run.net);
}

void save_weights_of_rank_0(const training_run &run, const char *suffix)
{
    if (run.rank == 0) save_weights(run.net, weights_path(run.backup_directory, run.base, suffix).c_str());
}

// The cfg kept beside the weights, compared when a run resumes; the metrics log started, or cut back
// to the resumed iteration with the best mAP and the passes since it read back.
void start_run_records(training_run &run)
{
    const std::string kept_cfg = std::string(run.backup_directory) + "/" + run.base + "_run.cfg";
    run.metrics_path = std::string(run.backup_directory) + "/" + run.base + "_metrics.csv";
    run.run_start = wall_seconds();
    if (run.resume) {
        run.resume_weights = weights_path(run.backup_directory, run.base, "_last");
        if (access(run.resume_weights.c_str(), R_OK) != 0)
            fatal_message(stderr, 1, "Nothing to resume: %s is missing (it is written every 100 iterations)\n",
                          run.resume_weights.c_str());
        run.weights_file = run.resume_weights.c_str();
        if (access(kept_cfg.c_str(), R_OK) != 0)
            fatal_message(stderr, 1, "Cannot resume: %s, the cfg the run started with, is missing\n", kept_cfg.c_str());
        if (cfg_meaning(kept_cfg) != cfg_meaning(run.cfg_file))
            fatal_message(stderr, 1,
                          "Cannot resume: %s differs from %s, the cfg the run started with; restore it or train "
                          "afresh without -resume\n",
                          run.cfg_file, kept_cfg.c_str());
        info_print(stdout, " Resuming from %s\n", run.resume_weights.c_str());
    } else if (run.rank == 0) {
        std::ifstream from(run.cfg_file, std::ios::binary);
        std::ofstream to(kept_cfg, std::ios::binary | std::ios::trunc);
        to << from.rdbuf();
        if (!to) fatal_message(stderr, 1, "Cannot write %s\n", kept_cfg.c_str());
    }
}

// Opens the metrics log once the starting iteration is known.
void open_metrics_log(training_run &run, int start_iteration)
{
    if (run.rank != 0) return;
    std::vector<std::string> kept;
    if (run.resume) {
        std::ifstream in(run.metrics_path);
        std::string line;
        std::getline(in, line);
        for (; std::getline(in, line);) {
            const std::vector<std::string> f = csv_fields(line);
            if (f.size() <= metrics_map_column || atoi(f[0].c_str()) > start_iteration) continue;
            kept.push_back(line);
            run.elapsed_before = std::max(run.elapsed_before, atof(f[5].c_str()));
            if (f[metrics_map_column].empty()) continue;
            const float map = (float)atof(f[metrics_map_column].c_str());
            if (map > run.best_accuracy) {
                run.best_accuracy = map;
                run.best_iteration = atoi(f[0].c_str());
                run.passes_without_improvement = 0;
            } else {
                ++run.passes_without_improvement;
            }
            run.mean_average_precision = map;
        }
    }
    run.metrics = fopen(run.metrics_path.c_str(), "w");
    if (!run.metrics) fatal_message(stderr, 1, "Cannot write %s: %s\n", run.metrics_path.c_str(), strerror(errno));
    fprintf(run.metrics, "%s\n", metrics_header);
    for (const std::string &line : kept) fprintf(run.metrics, "%s\n", line.c_str());
    fflush(run.metrics);
}

void log_metrics(training_run &run, int iteration)
{
    if (!run.metrics) return;
    const double per_second = run.iteration_seconds > 0 ? run.imgs / run.iteration_seconds : 0;
    fprintf(run.metrics, "%d,%g,%g,%g,%.2f,%.3f", iteration, run.last_loss, run.average_loss, get_current_rate(run.net),
            per_second, run.elapsed_before + wall_seconds() - run.run_start);
    if (run.map_measured) {
        fprintf(run.metrics, ",%g", run.mean_average_precision);
        for (double v : run.last_pass.stats) fprintf(run.metrics, ",%g", v);
    } else {
        for (int k = 0; k <= coco_stat_count; ++k) fputc(',', run.metrics);
    }
    fputc('\n', run.metrics);
    fflush(run.metrics);
    run.map_measured = false;
}

// Set-up: the options, the mAP copy, the training network with its starting weights, the loop
// state and the first background load.
void start_training(training_run &run, int clear, int dont_show, int show_imgs)
{
    run.options = read_data_options(run.data_file);
    run.train_images = option_find_str(run.options, "train", "data/train.txt");
    run.valid_images = option_find_str(run.options, "valid", run.train_images);
    run.backup_directory = option_find_str(run.options, "backup", "/backup/");
    if (run.ranks > 1) {
        std::vector<cluster_file> files = {{"cfg", run.cfg_file}, {"data", run.data_file}, {"train list", run.train_images}};
        if (run.weights_file) files.push_back({"weights", run.weights_file});
        cluster_check_same_files(files);
    }
    // Found now, not at the first save hours into the run; only rank 0 writes there.
    if (run.rank == 0 && access(run.backup_directory, W_OK | X_OK) != 0)
        fatal_message(stderr, 1, "The backup directory %s (backup= in %s) is not a writable directory: %s\n",
                      run.backup_directory, run.data_file, strerror(errno));
    if (run.measure_map && run.rank == 0) {
        select_training_device(run, 0);
        prepare_map_network(run);
        run.map_net.layer_timing = run.layer_timing;
    }

    srand((unsigned)time(nullptr));
    run.base = path_base_name(run.cfg_file);
    start_run_records(run);
    info_print(stdout, "%s\n", run.base);
    srand((unsigned)time(nullptr));
    const int seed = rand();
    run.nets.resize(run.ngpus);
    for (int k = 0; k < run.ngpus; ++k) {
        // Every copy starts from the same random weights.
        srand((unsigned)seed);
        select_training_device(run, k);
        network &copy = run.nets[k];
        copy = parse_network_cfg_custom(run.cfg_file, 0, 0);
        copy.layer_timing = run.layer_timing;
        if (run.weights_file) load_weights(&copy, run.weights_file);
        if (clear) {
            *copy.seen = 0;
            *copy.cur_iteration = 0;
        }
        copy.learning_rate *= run.ngpus;
    }
    select_training_device(run, 0);
    // The processes of a job start from rank 0's parameters and counters.
    if (run.ranks > 1) cluster_start_network(run.nets[0]);
    run.net = run.nets[0];
    network &net = run.net;

    srand((unsigned)time(nullptr));
    const int images_per_batch = net.batch * net.subdivisions;
    if (images_per_batch == 1) {
        printf("\n Error: You set incorrect value batch=1 for Training! You should set batch=64 subdivision=64 \n");
        wait_for_key();
    } else if (images_per_batch < 8) {
        printf("\n Warning: You set batch=%d lower than 64! It is recommended to set batch=64 subdivision=64 \n",
               images_per_batch);
    }
    info_print(stdout, "Learning Rate: %g, Momentum: %g, Decay: %g\n", net.learning_rate, net.momentum, net.decay);

    run.l = net.layers[net.n - 1];
    for (int k = 0; k < net.n; ++k)
        if (kind_of(net.layers[k].type).anchor_head)
            info_print(stdout, " Detection layer: %d - type = %d \n", k, (int)net.layers[k].type);

    run.paths = get_paths(run.train_images, &run.train_images_num);
    run.imgs = net.batch * net.subdivisions * run.ngpus;
    run.start_w = net.w;
    run.start_h = net.h;
    run.start_batch = net.batch;
    fill_load_args(run, dont_show, show_imgs);
    run.load_thread = load_data(run.args);
    run.numbered_save_at = run.last_save_at = run.map_at = get_current_iteration(net);
    open_metrics_log(run, get_current_iteration(net));

    run.chart.path = std::string(run.backup_directory) + "/chart.png";
    run.chart.title = run.base;
    run.chart.max_batches = net.max_batches;
    run.chart.max_loss = net.max_chart_loss;
    run.chart.iou_thresh = run.iou_thresh;
    info_print(stdout, " Training chart: %s (refreshed every %g seconds at most)\n", run.chart.path.c_str(),
               chart_refresh_seconds);
}

// Sets the network, the loader and (with dynamic mini-batches) the batch to a new input size. The
// batch loading at the old size is joined and freed; the next one loads at the new size.
void change_input_size(training_run &run, int w, int h, int batch)
{
    network &net = run.net;
    run.args.w = w;
    run.args.h = h;
    if (net.dynamic_minibatch) {
        for (network &copy : run.nets) {
            copy.batch = batch;
            for (int k = 0; k < copy.n; ++k) copy.layers[k].batch = batch;
        }
        net.batch = batch;
        run.imgs = batch * net.subdivisions * run.ngpus;
        run.args.n = run.imgs;
        info_print(stdout, "\n %d x %d  (batch = %d) \n", w, h, batch);
    }
}

// Multi-scale training: a new random input size every 10 iterations.
void resize_for_iteration(training_run &run)
{
    network &net = run.net;
    const float rand_coef = run.l.random == 1.f ? 1.4f : run.l.random;
    info_print(stdout, "Resizing, random_coef = %.2f \n", rand_coef);
    float random_val = random_scale(rand_coef);
    // Every process takes rank 0's size, as one process with the whole batch would.
    cluster_broadcast(&random_val, sizeof random_val);
    const int step = net.resize_step;
    int dim_w = (int)(std::round((double)(random_val * run.start_w / step + 1)) * step);
    int dim_h = (int)(std::round((double)(random_val * run.start_h / step + 1)) * step);
    if (random_val < 1 && (dim_w > run.start_w || dim_h > run.start_h)) {
        dim_w = run.start_w;
        dim_h = run.start_h;
    }
    const int max_dim_w = (int)(std::round((double)(rand_coef * run.start_w / step + 1)) * step);
    const int max_dim_h = (int)(std::round((double)(rand_coef * run.start_h / step + 1)) * step);
    // The largest size first allocates the largest buffers at once; the last iterations run at a
    // fixed size.
    if (run.average_loss < 0 || get_current_iteration(net) > net.max_batches - 100) {
        dim_w = max_dim_w;
        dim_h = max_dim_h;
    }
    dim_w = std::max(dim_w, step);
    dim_h = std::max(dim_h, step);
    int dim_b = (run.start_batch * max_dim_w * max_dim_h) / (dim_w * dim_h);
    const int new_dim_b = (int)(dim_b * 0.8);
    if (new_dim_b > run.start_batch) dim_b = new_dim_b;

    if (net.dynamic_minibatch)
        for (network &copy : run.nets)
            *copy.seen = (uint64_t)run.start_batch * net.subdivisions * get_current_iteration(net);
    else
        info_print(stdout, "\n %d x %d \n", dim_w, dim_h);
    change_input_size(run, dim_w, dim_h, dim_b);
    pthread_join(run.load_thread, nullptr);
    free_data(run.buffer);
    run.load_thread = load_data(run.args);
    resize_training_networks(run, dim_w, dim_h);
}

// One iteration: the loaded batch taken and the next one started, one training step, the
// progress line.
void run_iteration(training_run &run)
{
    network &net = run.net;
    if (run.l.random && run.resize_count++ % 10 == 0) resize_for_iteration(run);

    const double t0 = wall_seconds();
    pthread_join(run.load_thread, nullptr);
    run.train = run.buffer;
    if (net.track) {
        net.sequential_subdivisions = get_current_seq_subdivisions(net);
        run.args.threads = net.sequential_subdivisions * run.ngpus;
        info_print(stdout, " sequential_subdivisions = %d, sequence = %d \n", net.sequential_subdivisions,
                   net.sequential_subdivisions ? std::max(1, net.subdivisions / net.sequential_subdivisions) : 1);
    }
    run.load_thread = load_data(run.args);

    run.load_time = wall_seconds() - t0;
    info_print(stdout, "Loaded: %lf seconds", run.load_time);
    if (run.load_time > 0.1 && run.average_loss > 0)
        info_print(stdout, " - performance bottleneck on CPU or Disk HDD/SSD");
    info_print(stdout, "\n");

    const double t1 = run.iteration_start = wall_seconds();
    float loss;
    if (run.ranks > 1) {
        loss = cluster_train_iteration(net, run.train);
    } else {
        loss = run.ngpus == 1 ? train_network_waitkey(net, run.train, 1)
                              : train_multi_gpu(run.nets.data(), run.ngpus, run.train, 4);
    }
    run.last_loss = loss;
    run.iteration_seconds = wall_seconds() - t1 + run.load_time;
    if (run.average_loss < 0 || run.average_loss != run.average_loss) run.average_loss = loss;
    run.average_loss = (float)(run.average_loss * 0.9 + loss * 0.1);

    const int iteration = get_current_iteration(net);
    if (run.measure_map) {
        info_print(stdout, "\n (next mAP calculation at %d iterations) ", next_map_calculation(run));
        if (run.mean_average_precision > 0)
            info_print(stdout, "\n Last accuracy mAP@%0.2f = %2.2f %%, best = %2.2f %% ", run.iou_thresh,
                       run.mean_average_precision * 100, run.best_accuracy * 100);
    }
    if (net.cudnn_half) {
        if (iteration < 3 * net.burn_in)
            info_print(stderr, "\n Tensor Cores are disabled until the first %d iterations are reached.\n",
                       3 * net.burn_in);
        else
            info_print(stderr, "\n Tensor Cores are used.\n");
        fflush(stderr);
    }
    info_print(stdout, "\n %d: %f, %f avg loss, %f rate, %lf seconds, %d images, %f hours left\n", iteration, loss,
               run.average_loss, get_current_rate(net), wall_seconds() - t1, iteration * run.imgs * run.ranks,
               run.hours_left);
    fflush(stdout);

    run.chart.loss.push_back({iteration, run.average_loss});
    run.chart.rate.push_back({iteration, get_current_rate(net)});
    if (run.rank == 0) refresh_training_chart(run.chart, wall_seconds(), false);
}

// Periodic mAP on the batch-1 copy at the starting size; the best result's weights are kept.
void measure_map_if_due(training_run &run, int iteration)
{
    network &net = run.net;
    if (!run.measure_map || (iteration < next_map_calculation(run) && iteration != net.max_batches)) return;
    if (run.l.random) {
        info_print(stdout, "Resizing to initial size: %d x %d ", run.start_w, run.start_h);
        change_input_size(run, run.start_w, run.start_h, run.start_batch);
        // The batch loaded at the old size is taken as train only to be freed after the iteration.
        pthread_join(run.load_thread, nullptr);
        free_data(run.train);
        run.train = run.buffer;
        run.load_thread = load_data(run.args);
        resize_training_networks(run, run.start_w, run.start_h);
    }
    select_training_device(run, 0);
    run.map_at = iteration;
    // The COCO figures and the pictures come from the same pass, on rank 0 alone. The other processes
    // wait here for its result, which decides the saves and the early stop below for all of them.
    if (run.rank == 0) {
        copy_weights_net(net, &run.map_net);
        const std::string prefix = std::string(run.backup_directory) + "/" + run.base;
        run.last_pass = run_coco_validation(run.data_file, run.cfg_file, run.weights_file, run.thresh,
                                            run.iou_thresh, 0, &run.map_net, nullptr, prefix.c_str());
        run.mean_average_precision = run.last_pass.map;
    }
    cluster_broadcast(&run.mean_average_precision, sizeof run.mean_average_precision);
    run.map_measured = true;
    info_print(stdout, "\n mean_average_precision (mAP@%0.2f) = %f \n", run.iou_thresh, run.mean_average_precision);
    run.chart.map.push_back({iteration, run.mean_average_precision});
    if (run.rank == 0) refresh_training_chart(run.chart, wall_seconds(), true);
    // Patience counts passes that do not beat the best; an equal one still refreshes the best weights.
    if (run.mean_average_precision > run.best_accuracy) {
        run.passes_without_improvement = 0;
        run.best_iteration = iteration;
    } else {
        ++run.passes_without_improvement;
    }
    if (run.patience > 0 && run.passes_without_improvement >= run.patience) run.stop_early = true;
    if (run.mean_average_precision >= run.best_accuracy) {
        run.best_accuracy = run.mean_average_precision;
        info_print(stdout, "New best mAP!\n");
        sync_before_save(run);
        save_weights_of_rank_0(run, "_best");
    }
}

// The smoothed estimate of the hours left, from this iteration's time (mAP included).
void update_time_estimate(training_run &run, int iteration)
{
    const double time_remaining = (double)((run.net.max_batches - iteration) / run.ngpus) *
                                  (wall_seconds() - run.iteration_start + run.load_time) / 60 / 60;
    run.hours_left = run.hours_left < 0 ? time_remaining : run.hours_left * 0.99 + time_remaining * 0.01;
}

// The weights cadence: a numbered file every 10000 iterations (1000 in short runs), the last
// weights every 100, with the moving averages once they exist.
void save_on_cadence(training_run &run, int iteration)
{
    const network &net = run.net;
    if (iteration >= run.numbered_save_at + 10000 || iteration % 10000 == 0 ||
        (net.max_batches < 10000 && (iteration >= run.numbered_save_at + 1000 || iteration % 1000 == 0))) {
        run.numbered_save_at = iteration;
        sync_before_save(run);
        save_weights_of_rank_0(run, ("_" + std::to_string(iteration)).c_str());
    }
    if (iteration >= run.last_save_at + 100 || (iteration % 100 == 0 && iteration > 1)) {
        run.last_save_at = iteration;
        sync_before_save(run);
        save_weights_of_rank_0(run, "_last");
        if (run.rank == 0 && net.ema_alpha && is_ema_initialized(net)) {
            const std::string ema = weights_path(run.backup_directory, run.base, "_ema");
            save_weights_upto(net, ema.c_str(), net.n, 1);
            info_print(stdout, " EMA weights are saved to the file: %s \n", ema.c_str());
        }
    }
}

// The end: the final weights, the loader stopped, everything released.
void finish_training(training_run &run)
{
    sync_before_save(run);
    const std::string final_weights = weights_path(run.backup_directory, run.base, "_final");
    if (run.stop_early) {
        // The final weights are the best ones; the present ones stay in the "last" file.
        save_weights_of_rank_0(run, "_last");
        if (run.rank == 0) {
            const std::string best = weights_path(run.backup_directory, run.base, "_best");
            std::ifstream from(best, std::ios::binary);
            std::ofstream to(final_weights, std::ios::binary | std::ios::trunc);
            to << from.rdbuf();
            if (!from || !to) fatal_message(stderr, 1, "Cannot copy %s to %s\n", best.c_str(), final_weights.c_str());
        }
        info_print(stdout,
                   "\n Stopped early: %d mAP passes without a better mAP than %2.2f %% (iteration %d); %s holds those "
                   "weights\n",
                   run.passes_without_improvement, run.best_accuracy * 100, run.best_iteration, final_weights.c_str());
    } else {
        save_weights_of_rank_0(run, "_final");
    }
    if (run.metrics) fclose(run.metrics);
    if (run.rank == 0) refresh_training_chart(run.chart, wall_seconds(), true);
    info_print(stdout,
               "If you want to train from the beginning, then use flag in the end of training command: -clear \n");
    pthread_join(run.load_thread, nullptr);
    free_data(run.buffer);
    free_load_threads(run.args);

    free(run.base);
    for (int i = 0; i < run.train_images_num; ++i) free(run.paths[i]);
    free(run.paths);
    free_options(run.options);
    for (int k = 0; k < run.ngpus; ++k) {
        select_training_device(run, k);
        free_network(run.nets[k]);
    }
    if (run.measure_map && run.rank == 0) {
        select_training_device(run, 0);
        free_network(run.map_net);
    }
}

}  // namespace

extern "C" QUILLON_API void train_detector(const char *data_file, const char *cfg_file, const char *weights_file,
                                           int *gpu_indexes, int gpu_count, int clear, int dont_show, int measure_map,
                                           float thresh, float iou_thresh, int port, int show_imgs, int layer_timing)
{
    train_detector_custom(data_file, cfg_file, weights_file, gpu_indexes, gpu_count, clear, dont_show, measure_map,
                          thresh, iou_thresh, show_imgs, layer_timing, 0, 0);
}

extern "C" QUILLON_API void train_detector_custom(const char *data_file, const char *cfg_file,
                                                  const char *weights_file, int *gpu_indexes, int gpu_count, int clear,
                                                  int dont_show, int measure_map, float thresh, float iou_thresh,
                                                  int show_imgs, int layer_timing, int resume, int patience)
{
    training_run run{};
    run.resume = resume;
    run.patience = measure_map ? patience : 0;
    run.data_file = data_file;
    run.cfg_file = cfg_file;
    run.weights_file = weights_file;
    run.measure_map = measure_map;
    run.thresh = thresh;
    run.iou_thresh = iou_thresh;
    run.layer_timing = layer_timing;
    // Started by an MPI launcher, each process trains one network on one device (the one of the list
    // its place on the machine selects) or on the CPU; alone, one copy per device; without a usable
    // device one network trains on the CPU.
    run.ranks = cluster_join();
    run.rank = cluster_rank();
    if (run.ranks > 1 && gpu_indexes && gpu_count > 0 && device_usable()) {
        run.gpus.assign(1, gpu_indexes[cluster_local_rank() % gpu_count]);
    } else if (gpu_indexes && gpu_count > 0 && device_usable()) {
        run.gpus.assign(gpu_indexes, gpu_indexes + gpu_count);
        run.ngpus = gpu_count;
    }
    if (run.ranks > 1) {
        if (run.rank != 0) {
            set_verbosity(0);
            dont_show = 1;
            show_imgs = 0;
        }
        info_print(stdout, "Training across %d processes, each with the cfg's batch; rank 0 writes and prints\n",
                   run.ranks);
    }
    start_training(run, clear, dont_show, show_imgs);
    while (get_current_iteration(run.net) < run.net.max_batches) {
        run_iteration(run);
        const int iteration = get_current_iteration(run.net);
        measure_map_if_due(run, iteration);
        update_time_estimate(run, iteration);
        save_on_cadence(run, iteration);
        log_metrics(run, iteration);
        free_data(run.train);
        if (run.stop_early) break;
    }
    finish_training(run);
    cluster_leave();
}
