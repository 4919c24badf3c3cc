// The quillon command-line host program: the layer table of a cfg, detection in images (as text,
// JSON lines or JSON over HTTP), and the detector's train, map and test commands.
#include "command_line.h"
#include "quillon.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Every command that runs a network takes it.
const option_spec threads_option = {"-threads", value_kind::count, "n",
                                    "CPU threads (default 0: every core the program may run on)"};
// Every command that detects may run the network in reduced precision on the CPU.
const option_spec precision_option = {"-precision", value_kind::text, "p",
                                      "fp32 (default), bf16 or int8 (int8 needs -calibration)"};
const option_spec calibration_option = {"-calibration", value_kind::text, "file",
                                        "the calibration file of -precision int8 (quillon calibrate)"};
// Without a usable device (or in a build without device support) the commands run on the CPU.
const option_spec device_option = {"-i", value_kind::count, "n", "device to run on (default 0; the CPU without one)"};

const std::vector<command_spec> &commands()
{
    static const std::vector<command_spec> table = {
        {"layers", "<cfg>", 1, 0, "build the network of a cfg file and print its layer table", {}},
        {"calibrate",
         "<cfg> <weights> <picture list> <out>",
         4,
         0,
         "measure the input ranges of the layers that run in 8-bit over the pictures of a list (one path per\n"
         "  line) and write them with the weights' scales to the calibration file out (for -precision int8)",
         {{"-quiet", value_kind::flag, nullptr, "print errors only"}, threads_option}},
        {"detect",
         "<cfg> <weights> <image|directory|list>...",
         3,
         -1,
         "detect the objects of images: image files, the images of a directory, or list files (.txt or\n"
         "  .list, one path per line); prints per image \"image=<path> boxes=<n>\" and one line per box:\n"
         "  class_id=<id> prob=<p> x=<left> y=<top> w=<width> h=<height>",
         {{"-thresh", value_kind::fraction, "t", "detection threshold (default 0.25)"},
          {"-json", value_kind::text, "file",
           "write each image's detections as a JSON frame to file; '-' prints one JSON line per image instead "
           "of the text lines"},
          {"-names", value_kind::text, "file", "class names of the JSON frames, one per line (default: numbers)"},
          {"-port", value_kind::port, "p", "serve the JSON frames over HTTP to TCP clients on port p"},
          {"-serve_seconds", value_kind::seconds, "s", "how long to keep serving the last frame (default 10)"},
          {"-quiet", value_kind::flag, nullptr, "print errors only (no layer table or loading messages)"},
          precision_option,
          calibration_option,
          device_option,
          threads_option}},
        {"detector train",
         "<data> <cfg> [weights]",
         2,
         1,
         "train a detector; weights files go to the .data file's backup directory",
         {{"-clear", value_kind::flag, nullptr, "restart the iteration count of the starting weights at 0"},
          {"-map", value_kind::flag, nullptr, "measure mAP on the valid list every few epochs and keep the best weights"},
          {"-thresh", value_kind::fraction, "t", "confidence threshold of the mAP statistics (default 0.25)"},
          {"-iou_thresh", value_kind::fraction, "t", "IoU threshold of the mAP pass (default 0.5)"},
          {"-dont_show", value_kind::flag, nullptr, "no preview of augmented images"},
          {"-show_imgs", value_kind::flag, nullptr, "save every augmented training image as aug_*.jpg"},
          {"-gpus", value_kind::devices, "list",
           "devices to train on, one copy of the network each, averaged every 4 iterations (default 0; the CPU "
           "without a device)"},
          {"-layer_timing", value_kind::flag, nullptr, "print every layer's time in every device pass"},
          threads_option}},
        {"detector map",
         "<data> <cfg> <weights>",
         3,
         0,
         "measure the mAP of a detector on the .data file's valid list",
         {{"-thresh", value_kind::fraction, "t",
           "confidence threshold of precision, recall, F1 and average IoU (default 0.25)"},
          {"-iou_thresh", value_kind::fraction, "t", "minimum IoU of a match (default 0.5)"},
          {"-points", value_kind::points, "n", "recall points: 0 area under the curve (default), 11 or 101"},
          precision_option,
          calibration_option,
          device_option,
          threads_option}},
        {"detector test",
         "<data> <cfg> <weights> [image]",
         3,
         1,
         "detect objects in one image (or in paths read from standard input); saves predictions.jpg",
         {{"-thresh", value_kind::fraction, "t", "detection threshold (default 0.25)"},
          {"-dont_show", value_kind::flag, nullptr, "do not show the result (it is saved as predictions.jpg either way)"},
          {"-ext_output", value_kind::flag, nullptr, "print the box coordinates of every detection"},
          {"-save_labels", value_kind::flag, nullptr, "write the detections as a label file beside the image"},
          {"-out", value_kind::text, "file", "write the detections as a JSON array to file"},
          {"-letter_box", value_kind::flag, nullptr, "letterbox the image instead of stretching it"},
          precision_option,
          calibration_option,
          device_option,
          threads_option}},
    };
    return table;
}

const command_spec *find_command(const std::string &name)
{
    for (const command_spec &c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

void usage(FILE *out)
{
    fprintf(out, "usage: quillon <command> [args] [options]\n"
                 "       quillon --version | --help\n"
                 "commands:\n");
    for (const command_spec &c : commands()) fprintf(out, "  %s %s\n", c.name, c.arguments);
    fprintf(out, "\n");
    for (const command_spec &c : commands()) {
        print_command_help(out, c);
        fprintf(out, "\n");
    }
}

// Selects the device a command runs on. Without one nothing is selected: the library says so once
// and runs on the CPU. False (with a message) for a device the machine does not have.
bool select_device(const char *command, int device)
{
    const int count = get_device_count();
    if (count == 0) return true;
    if (device >= count) {
        fprintf(stderr, "quillon %s: no device %d (the machine has %d)\n", command, device, count);
        return false;
    }
#ifdef QUILLON_GPU
    cuda_set_device(device);
#endif
    return true;
}

bool readable(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    fclose(f);
    return !std::filesystem::is_directory(path);
}

std::string lower_extension(const std::string &path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return (char)tolower(ch); });
    return ext;
}

bool is_list_file(const std::string &path)
{
    const std::string ext = lower_extension(path);
    return ext == ".txt" || ext == ".list";
}

bool is_image_file(const std::string &path)
{
    static const char *const extensions[] = {".jpg", ".jpeg", ".png", ".bmp", ".tga", ".psd", ".gif",
                                             ".hdr", ".pic",  ".ppm", ".pgm", ".pnm"};
    const std::string ext = lower_extension(path);
    for (const char *e : extensions)
        if (ext == e) return true;
    return false;
}

// The images named by the detect arguments, in order: a directory gives its image files sorted by
// name, a list file its non-empty lines, anything else is taken as an image. False (with a message)
// for an argument that does not exist.
bool collect_images(const std::vector<std::string> &arguments, std::vector<std::string> &images)
{
    namespace fs = std::filesystem;
    for (const std::string &arg : arguments) {
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<std::string> found;
            for (const fs::directory_entry &e : fs::directory_iterator(arg, ec))
                if (e.is_regular_file(ec) && is_image_file(e.path().string())) found.push_back(e.path().string());
            std::sort(found.begin(), found.end());
            images.insert(images.end(), found.begin(), found.end());
        } else if (!readable(arg)) {
            fprintf(stderr, "quillon detect: cannot read '%s'\n", arg.c_str());
            return false;
        } else if (is_list_file(arg)) {
            std::ifstream list(arg);
            for (std::string line; std::getline(list, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) images.push_back(line);
            }
        } else {
            images.push_back(arg);
        }
    }
    return true;
}

std::vector<std::string> read_names(const char *names_file, int classes)
{
    std::vector<std::string> names;
    if (names_file) {
        std::ifstream in(names_file);
        if (!in) fprintf(stderr, "quillon detect: cannot read names file '%s'\n", names_file);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            names.push_back(line);
        }
    }
    for (int i = (int)names.size(); i < classes; ++i) names.push_back(std::to_string(i));
    return names;
}

// Renders the detections of one image as the library's JSON frame text; the caller frees it.
char *detections_json(network *net, const char *image_path, const char *names_file, float thresh, long long frame)
{
    image im = load_image_color((char *)image_path, 0, 0);
    network_predict_image(net, im);
    int nboxes = 0;
    detection *dets = get_network_boxes(net, im.w, im.h, thresh, .5f, nullptr, 1, &nboxes, 0);
    const int classes = nboxes ? dets[0].classes : 0;
    do_nms_sort(dets, nboxes, classes, .4f);
    std::vector<std::string> storage = read_names(names_file, classes);
    std::vector<char *> names;
    for (std::string &n : storage) names.push_back(n.data());
    char *json = detection_to_json(dets, nboxes, classes, names.data(), frame, image_path);
    free_detections(dets, nboxes);
    free_image(im);
    return json;
}

// One JSON frame per line: the frame text with its line breaks removed (they never occur inside
// JSON strings, where a line break would be written escaped).
std::string one_line(const char *json)
{
    std::string line;
    for (const char *p = json; *p; ++p)
        if (*p != '\n' && *p != '\r') line += *p;
    return line;
}

void serve_frame(const char *json, int port, double seconds)
{
    // Repeated so that clients connecting while we serve receive it.
    const double end = get_time_point() + seconds * 1e6;
    do {
        send_json_custom(json, port, 400000);
        struct timespec pause = {0, 100000000};
        nanosleep(&pause, nullptr);
    } while (get_time_point() < end);
}

// The -precision of a command (null when absent); false with a message for an unknown word or
// int8 without -calibration.
bool read_precision(const char *command, const parsed_command &args, const char *&precision)
{
    precision = args.text("-precision");
    if (!precision) return true;
    if (strcmp(precision, "fp32") && strcmp(precision, "bf16") && strcmp(precision, "int8")) {
        fprintf(stderr, "quillon %s: -precision is fp32, bf16 or int8, not '%s'\n", command, precision);
        return false;
    }
    if (!strcmp(precision, "int8") && !args.text("-calibration")) {
        fprintf(stderr, "quillon %s: -precision int8 needs -calibration <file> (quillon calibrate writes one)\n",
                command);
        return false;
    }
    return true;
}

int calibrate_command(const parsed_command &args)
{
    for (int i = 0; i < 3; ++i)
        if (!readable(args.positional[i])) {
            fprintf(stderr, "quillon calibrate: cannot read '%s'\n", args.positional[i].c_str());
            return 1;
        }
    network *net = load_network_custom(args.positional[0].c_str(), args.positional[1].c_str(), 0, 1);
    const int pictures = network_calibrate(net, args.positional[2].c_str(), args.positional[3].c_str());
    free_network_ptr(net);
    free(net);
    if (pictures < 0) return 1;
    if (!args.has("-quiet"))
        fprintf(stderr, "quillon calibrate: %d pictures measured, written to '%s'\n", pictures,
                args.positional[3].c_str());
    return 0;
}

int detect_command(const parsed_command &args)
{
    const float thresh = (float)args.number("-thresh", .25);
    const char *json_target = args.text("-json");
    const char *names_file = args.text("-names");
    const int port = (int)args.number("-port", 0);
    const bool json_lines = json_target && !strcmp(json_target, "-");
    const char *precision = nullptr, *calibration = args.text("-calibration");
    if (!read_precision("detect", args, precision)) return 1;
    for (int i = 0; i < 2; ++i)
        if (!readable(args.positional[i])) {
            fprintf(stderr, "quillon detect: cannot read '%s'\n", args.positional[i].c_str());
            return 1;
        }
    std::vector<std::string> images;
    if (!collect_images({args.positional.begin() + 2, args.positional.end()}, images)) return 1;
    if (images.empty()) {
        fprintf(stderr, "quillon detect: no images found\n");
        return 1;
    }
    FILE *json_file = nullptr;
    if (json_target && !json_lines && !(json_file = fopen(json_target, "wb"))) {
        fprintf(stderr, "quillon detect: cannot write '%s'\n", json_target);
        return 1;
    }
    const char *cfg = args.positional[0].c_str(), *weights = args.positional[1].c_str();
    const int device = (int)args.number("-i", 0);
    if (!select_device("detect", device)) return 1;
    Detector detector(cfg, weights, device, 1);
    if (precision && detector.set_precision(precision, calibration ? calibration : "") != 0) return 1;
    // The JSON frames come from the library's renderer, which works on a network of its own.
    network *json_net = json_target || port ? load_network_custom(cfg, weights, 0, 1) : nullptr;
    if (json_net && precision && network_set_precision(json_net, precision, calibration) != 0) {
        free_network_ptr(json_net);
        free(json_net);
        return 1;
    }
    const bool progress = images.size() > 1 && isatty(STDERR_FILENO);
    int status = 0;
    char *last_frame = nullptr;
    for (size_t i = 0; i < images.size(); ++i) {
        const std::string &path = images[i];
        if (progress) fprintf(stderr, "\rquillon detect: %zu/%zu %s\033[K", i + 1, images.size(), path.c_str());
        std::vector<bbox_t> boxes;
        try {
            boxes = detector.detect(path, thresh);
        } catch (const std::exception &e) {
            fprintf(stderr, "%squillon detect: cannot read image '%s': %s\n", progress ? "\n" : "", path.c_str(),
                    e.what());
            status = 1;
            continue;
        }
        if (!json_lines) {
            printf("image=%s boxes=%zu\n", path.c_str(), boxes.size());
            for (const bbox_t &b : boxes)
                printf("class_id=%u prob=%.6f x=%u y=%u w=%u h=%u\n", b.class_id, b.prob, b.x, b.y, b.w, b.h);
        }
        if (!json_net) continue;
        char *json = detections_json(json_net, path.c_str(), names_file, thresh, (long long)i + 1);
        if (!json) {
            fprintf(stderr, "quillon detect: out of memory rendering JSON\n");
            status = 1;
            break;
        }
        if (json_lines) printf("%s\n", one_line(json).c_str());
        if (json_file) fprintf(json_file, "%s\n", json);
        fflush(stdout);
        if (port) send_json_custom(json, port, 400000);
        free(last_frame);
        last_frame = json;
    }
    if (progress) fprintf(stderr, "\n");
    if (json_file && fclose(json_file) != 0) {
        fprintf(stderr, "quillon detect: cannot write '%s'\n", json_target);
        status = 1;
    }
    if (port && last_frame) {
        const double seconds = args.number("-serve_seconds", 10);
        if (!args.has("-quiet"))
            fprintf(stderr, "quillon detect: serving the detections on port %d for %g s\n", port, seconds);
        serve_frame(last_frame, port, seconds);
    }
    free(last_frame);
    if (json_net) {
        free_network_ptr(json_net);
        free(json_net);
    }
    return status;
}

int layers_command(const parsed_command &args)
{
    if (!readable(args.positional[0])) {
        fprintf(stderr, "quillon layers: cannot read '%s'\n", args.positional[0].c_str());
        return 1;
    }
    // Built for inference with one image per pass: the table is the same, the buffers smaller.
    network *net = load_network_custom(args.positional[0].c_str(), nullptr, 0, 1);
    free_network_ptr(net);
    free(net);
    return 0;
}

int detector_command(const command_spec &c, const parsed_command &args)
{
    for (const std::string &path : args.positional)
        if (!readable(path)) {
            fprintf(stderr, "quillon %s: cannot open '%s'\n", c.name, path.c_str());
            return 1;
        }
    auto flag = [&](const char *name) { return args.has(name) ? 1 : 0; };
    const float thresh = (float)args.number("-thresh", .25), iou_thresh = (float)args.number("-iou_thresh", .5);
    const char *data_file = args.positional[0].c_str();
    const char *cfg_file = args.positional[1].c_str();
    const char *weights_file = args.positional.size() > 2 ? args.positional[2].c_str() : nullptr;
    const std::string name = c.name;
    if (name == "detector train") {
        std::vector<int> devices = {0};
        if (const char *list = args.text("-gpus")) parse_device_list(list, devices);
        for (int d : devices)
            if (!select_device(c.name, d)) return 1;
        if (!select_device(c.name, devices[0])) return 1;
        train_detector(data_file, cfg_file, weights_file, devices.data(), (int)devices.size(), flag("-clear"),
                       flag("-dont_show"), flag("-map"), thresh, iou_thresh, 0, flag("-show_imgs"),
                       flag("-layer_timing"));
        return 0;
    }
    const char *precision = nullptr, *calibration = args.text("-calibration");
    if (!read_precision(c.name, args, precision)) return 1;
    if (!select_device(c.name, (int)args.number("-i", 0))) return 1;
    if (name == "detector map" && precision) {
        // The network is built here so that it can take the precision first.
        network *net = load_network_custom(cfg_file, weights_file, 0, 1);
        calculate_binary_weights(*net);
        const bool set = network_set_precision(net, precision, calibration) == 0;
        if (set)
            validate_detector_map(data_file, cfg_file, weights_file, thresh, iou_thresh,
                                  (int)args.number("-points", 0), 0, net);
        free_network_ptr(net);
        free(net);
        return set ? 0 : 1;
    }
    if (name == "detector map") {
        validate_detector_map(data_file, cfg_file, weights_file, thresh, iou_thresh, (int)args.number("-points", 0),
                              0, nullptr);
    } else {
        const char *image_file = args.positional.size() > 3 ? args.positional[3].c_str() : nullptr;
        test_detector(data_file, cfg_file, weights_file, image_file, thresh, 0.5f, flag("-dont_show"),
                      flag("-ext_output"), flag("-save_labels"), args.text("-out"), flag("-letter_box"), 0, precision,
                      calibration);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        usage(stdout);
        return 0;
    }
    if (first == "--version") {
        printf("quillon %s\n", quillon_version());
        return 0;
    }
    // "detector" takes its subcommand as a second word.
    int words = 1;
    std::string name = first;
    if (first == "detector") {
        if (argc < 3 || !strcmp(argv[2], "--help") || !strcmp(argv[2], "-h")) {
            usage(argc < 3 ? stderr : stdout);
            return argc < 3 ? 2 : 0;
        }
        name += std::string(" ") + argv[2];
        words = 2;
    }
    const command_spec *command = find_command(name);
    if (!command) {
        fprintf(stderr, "quillon: unknown command '%s' (see quillon --help)\n", name.c_str());
        return 2;
    }
    parsed_command args;
    if (const int status = parse_command(*command, argc - 1 - words, argv + 1 + words, args, stderr)) return status;
    if (args.help) {
        print_command_help(stdout, *command);
        return 0;
    }
    if (args.has("-quiet")) set_verbosity(0);
    // The program owns the machine: every core unless told otherwise.
    if (name != "layers") set_cpu_threads((int)args.number("-threads", 0));
    if (name == "layers") return layers_command(args);
    if (name == "calibrate") return calibrate_command(args);
    if (name == "detect") return detect_command(args);
    return detector_command(*command, args);
}
