// The quillon command-line host program: the layer table of a cfg, detection in images and videos
// (as text, JSON lines or JSON over HTTP, annotated files and a live view), the detector's train,
// map and test commands, the dataset commands, and the ONNX export.
#include "command_line.h"
#include "quillon.h"
#include "image/image.h"
#include "video/video_pipeline.h"

#include <algorithm>
#include <atomic>
#include <csignal>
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
// Shared by detect, detector map and detector test; read_precision refuses -precision int8 without
// it, while a -calibration given without -precision is accepted and has no effect on the
// precision.
const option_spec calibration_option = {"-calibration", value_kind::text, "file",
                                        "the calibration file of -precision int8 (quillon calibrate)"};
// Without a usable device (or in a build without device support) the commands run on the CPU.
const option_spec device_option = {"-i", value_kind::count, "n", "device to run on (default 0; the CPU without one)"};

// The one table of commands, used by find_command, usage and main. Commands are matched by their
// whole name, which may have several words, and usage prints them in table order. Each entry
// gives, in order, the name, the argument text, the required count, the optional count (-1 meaning
// any number), the summary and the options.
const std::vector<command_spec> &commands()
{
    // A function-local static, so the table is built once on the first call and every caller sees
    // the same entries.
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
         "<cfg> <weights> <image|directory|list|video|camera|stream>...",
         3,
         -1,
         "detect the objects of images: image files, the images of a directory, or list files (.txt or\n"
         "  .list, one path per line); prints per image \"image=<path> boxes=<n>\" and one line per box:\n"
         "  class_id=<id> prob=<p> x=<left> y=<top> w=<width> h=<height>\n"
         "  and of videos: video files, cameras (/dev/video0) and streams (rtsp://, http://, udp://, tcp://);\n"
         "  prints per frame \"frame=<index> time=<seconds> boxes=<n>\", box lines with track_id=<id>, and\n"
         "  at the end \"video=<source> frames=<n> dropped=<n> corrupt=<n>\"",
         {{"-thresh", value_kind::fraction, "t", "detection threshold (default 0.25)"},
          {"-json", value_kind::text, "file",
           "write each image's (each video frame's) detections as a JSON frame to file; '-' prints one JSON line "
           "per image instead of the text lines"},
          {"-names", value_kind::text, "file", "class names of the JSON frames and labels, one per line (default: numbers)"},
          {"-out", value_kind::text, "file|folder",
           "write the annotated result: a video of the same size and rate for a video source, a picture for an "
           "image; a folder (existing, ending in '/', without extension, or for several sources) gets one file "
           "per source"},
          {"-port", value_kind::port, "p", "serve the JSON frames over HTTP to TCP clients on port p"},
          {"-view_port", value_kind::port, "p",
           "serve a live view of the annotated frames and detections at http://<address>:p/"},
          {"-view_address", value_kind::text, "a", "address of the live view (default 127.0.0.1)"},
          {"-timeout", value_kind::seconds, "s", "end with an error when a live source sends nothing for s seconds (default 10)"},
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
          {"-resume", value_kind::flag, nullptr,
           "continue from the backup directory's last weights where the run stopped (the cfg must be unchanged)"},
          {"-patience", value_kind::count, "n", "with -map: stop after n mAP passes without a better mAP, keeping the best weights"},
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
          {"-coco", value_kind::flag, nullptr,
           "also print the twelve COCO figures and a per-class table, and draw <weights>_pr_curves.png and\n"
           "                     <weights>_confusion.png beside the weights"},
          {"-coco_results", value_kind::text, "file", "write the detections as a COCO results file (implies -coco)"},
          precision_option,
          calibration_option,
          device_option,
          threads_option}},
        {"dataset import coco",
         "<instances.json> <image folder> <out folder> [<valid instances.json> <valid image folder>]",
         3,
         2,
         "write a ready .data set into out folder from COCO annotations (the second pair gives the valid\n"
         "  pictures; without it a seeded share of the pictures is chosen)",
         {{"-valid_fraction", value_kind::fraction, "f", "share of the pictures to validate on (default 0.1)"},
          {"-seed", value_kind::count, "n", "seed of the split (default 1)"}}},
        {"dataset import voc",
         "<VOC folder> <out folder>",
         2,
         0,
         "write a ready .data set into out folder from a VOC-style folder (Annotations/, JPEGImages/,\n"
         "  ImageSets/Main/train.txt and val.txt when the split is given)",
         {{"-names", value_kind::text, "file", "the classes in order, one per line (default: the names found, sorted)"},
          {"-valid_fraction", value_kind::fraction, "f", "share of the pictures to validate on without a given split (default 0.1)"},
          {"-seed", value_kind::count, "n", "seed of the split (default 1)"}}},
        {"dataset export coco",
         "<data> <out.json>",
         2,
         0,
         "write the labels of the .data file's valid list as COCO annotations",
         {{"-train", value_kind::flag, nullptr, "export the train list instead"}}},
        {"dataset check",
         "<data>",
         1,
         0,
         "check the pictures and label files of a .data file's lists, print a summary and draw histograms;\n"
         "  exits with 1 when it finds a problem",
         {{"-out", value_kind::text, "file", "the histogram picture (default <data without extension>_check.png)"}}},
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
        {"export onnx",
         "<cfg> <weights> <out.onnx>",
         3,
         0,
         "write the network as an ONNX model (standard operators, opset 17): input \"input\" [batch, 3, h, w],\n"
         "  planar RGB 0..1; outputs the raw head outputs \"head_<k>\" (layout in the model's metadata), or with\n"
         "  -decode \"boxes\" [batch, boxes, 4] (centre x, y, width, height in pixels of the network input) and\n"
         "  \"scores\" [batch, classes, boxes]",
         {{"-batch", value_kind::count, "n", "pictures per run, fixed in the model (default 1)"},
          {"-dynamic_batch", value_kind::flag, nullptr, "leave the batch dimension free"},
          {"-size", value_kind::text, "WxH", "network input size (default: the cfg's)"},
          {"-decode", value_kind::flag, nullptr, "boxes and class scores of the whole picture instead of raw head outputs"},
          {"-nms", value_kind::flag, nullptr, "with -decode: add the runtime's NonMaxSuppression (output \"selected\")"},
          {"-nms_thresh", value_kind::fraction, "t", "IoU above which -nms drops the weaker box (default 0.4)"},
          {"-thresh", value_kind::fraction, "t", "scores at or below it never leave -nms (default 0.25)"},
          {"-max_boxes", value_kind::count, "n", "boxes -nms keeps per class and picture (default 100)"},
          {"-names", value_kind::text, "file", "class names, one per line, stored in the model's metadata"},
          {"-quiet", value_kind::flag, nullptr, "print errors only (no layer table)"}}},
    };
    // Callers keep the returned reference or pointers into it for the whole run; the static
    // outlives them all.
    return table;
}

// Linear search for an exact match of the full name, such as "detector map". It returns null for
// an unknown name, which main reports; main also uses it to test whether a third word extends the
// name.
const command_spec *find_command(const std::string &name)
{
    for (const command_spec &c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

// Prints the synopsis, then one line per command with its arguments, then every command's full
// help. main sends it to stderr for a missing command (exit 2) and to stdout for --help (exit 0).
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
    // With no device at all, nothing is selected and the command still succeeds. With two devices,
    // for example, -i 2 is refused with "no device 2 (the machine has 2)". A negative number
    // cannot arrive, because the count kind only takes whole numbers of 0 or more.
    const int count = get_device_count();
    if (count == 0) return true;
    if (device >= count) {
        fprintf(stderr, "quillon %s: no device %d (the machine has %d)\n", command, device, count);
        return false;
    }
#ifdef QUILLON_GPU
    // Only builds with device support select one; elsewhere a valid number is simply accepted.
    cuda_set_device(device);
#endif
    return true;
}

// True only for an existing path that can be opened for reading and is not a directory. The
// directory test is needed because opening a directory for reading can succeed on POSIX systems.
bool readable(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    fclose(f);
    return !std::filesystem::is_directory(path);
}

// The extension keeps its dot and is lowered, so "a/B.JPG" gives ".jpg" and "x.tar.gz" gives
// ".gz"; a name without an extension gives "". The unsigned char parameter keeps tolower defined
// for bytes above 127.
std::string lower_extension(const std::string &path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return (char)tolower(ch); });
    return ext;
}

// List files are recognised by extension only; their content is not inspected here.
bool is_list_file(const std::string &path)
{
    const std::string ext = lower_extension(path);
    return ext == ".txt" || ext == ".list";
}

// An image is recognised by its extension alone, so a mislabelled file is still treated as an
// image and fails later when it is read.
bool is_image_file(const std::string &path)
{
    static const char *const extensions[] = {".jpg", ".jpeg", ".png", ".bmp", ".tga", ".psd", ".gif",
                                             ".hdr", ".pic",  ".ppm", ".pgm", ".pnm"};
    const std::string ext = lower_extension(path);
    for (const char *e : extensions)
        if (ext == e) return true;
    return false;
}

// A camera or a stream: not a file to look for before opening it.
bool is_live_source(const std::string &name)
{
    // "://" anywhere marks a stream, and rfind with position 0 is a starts-with test, so
    // "/dev/video0" counts but "x/dev/video0" does not.
    return name.find("://") != std::string::npos || name.rfind("/dev/video", 0) == 0;
}

// One entry per detect input: video is true for anything run through the video pipeline and false
// for a still image.
struct detect_source {
    std::string name;
    bool video;
};

// The sources named by the detect arguments, in order: a directory gives its image files sorted by
// name, a list file its non-empty lines, a camera or stream itself, an image file itself, any other
// file is taken as a video. False (with a message) for an argument that does not exist.
bool collect_sources(const std::vector<std::string> &arguments, std::vector<detect_source> &sources)
{
    namespace fs = std::filesystem;
    // Used for plain arguments and for list lines: any name that is live or lacks an image
    // extension becomes a video. List lines are not checked for existence here, so one list may
    // mix images, videos and streams, and a missing entry fails only when it is opened.
    auto add = [&](const std::string &name) { sources.push_back({name, is_live_source(name) || !is_image_file(name)}); };
    for (const std::string &arg : arguments) {
        std::error_code ec;
        if (is_live_source(arg)) {
            add(arg);
        } else if (fs::is_directory(arg, ec)) {
            std::vector<std::string> found;
            for (const fs::directory_entry &e : fs::directory_iterator(arg, ec))
                if (e.is_regular_file(ec) && is_image_file(e.path().string())) found.push_back(e.path().string());
            // A plain string sort, so "img10.jpg" comes before "img2.jpg".
            std::sort(found.begin(), found.end());
            for (const std::string &f : found) sources.push_back({f, false});
        } else if (!readable(arg)) {
            fprintf(stderr, "quillon detect: cannot read '%s'\n", arg.c_str());
            return false;
        } else if (is_list_file(arg)) {
            std::ifstream list(arg);
            for (std::string line; std::getline(list, line);) {
                // Drops the carriage return of CRLF lists, so Windows-written lists give clean
                // paths.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) add(line);
            }
        } else {
            add(arg);
        }
    }
    return true;
}

// Returns the names file's lines in order, blank lines kept as empty names, then pads with numbers
// up to classes. For example, two lines and classes 4 give the first name, the second name, "2"
// and "3". An unreadable file prints a message and yields numbers only. detect_command passes 0,
// so there it yields just the file's lines.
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
    // The image is loaded again and run through the separate JSON network, so these boxes come
    // from their own forward pass, independent of the Detector's.
    image im = load_image_color((char *)image_path, 0, 0);
    network_predict_image(net, im);
    int nboxes = 0;
    // Boxes are sized to the loaded picture's width and height and filtered by thresh; the count
    // comes back in nboxes.
    detection *dets = get_network_boxes(net, im.w, im.h, thresh, .5f, nullptr, 1, &nboxes, 0);
    // The class count is taken from the first detection; with no detections it is 0 and the
    // suppression below has nothing to do.
    const int classes = nboxes ? dets[0].classes : 0;
    // Boxes of the same class that overlap above 0.4 are suppressed before rendering.
    do_nms_sort(dets, nboxes, classes, .4f);
    // The names file is read again for each image. The pointers below point into storage, which
    // stays alive until after detection_to_json returns.
    std::vector<std::string> storage = read_names(names_file, classes);
    std::vector<char *> names;
    for (std::string &n : storage) names.push_back(n.data());
    // detect_command passes the image's 1-based position in the source list as the frame number.
    char *json = detection_to_json(dets, nboxes, classes, names.data(), frame, image_path);
    free_detections(dets, nboxes);
    free_image(im);
    return json;
}

// One JSON frame per line: the frame text with its line breaks removed (they never occur inside
// JSON strings, where a line break would be written escaped).
std::string one_line(const char *json)
{
    // Removes every line break, so a multi-line frame text becomes one line of JSON-lines output.
    std::string line;
    for (const char *p = json; *p; ++p)
        if (*p != '\n' && *p != '\r') line += *p;
    return line;
}

// Where -out puts the annotated result of each source: one file, or one file per source in a folder
// (an existing one, one ending in '/', a name without extension, or whenever there are several
// sources). Empty when -out is absent; false (with a message) when it cannot be written, found
// before any work starts.
bool plan_outputs(const char *out, const std::vector<detect_source> &sources, std::vector<std::string> &targets)
{
    namespace fs = std::filesystem;
    // One target per source, in the same order; an empty string means that source writes no
    // annotated file.
    targets.assign(sources.size(), "");
    if (!out) return true;
    const std::string target = out;
    std::error_code ec;
    // For example, "-out results" (no extension) is a folder, "-out a.jpg" with one image is a
    // file, and "-out a.jpg" with two sources becomes a folder named a.jpg.
    const bool folder = fs::is_directory(target, ec) || target.back() == '/' ||
                        fs::path(target).extension().empty() || sources.size() > 1;
    if (folder) {
        // Errors from creating the folder are ignored here; the directory and write-access test
        // that follows decides.
        fs::create_directories(target, ec);
        if (!fs::is_directory(target, ec) || access(target.c_str(), W_OK) != 0) {
            fprintf(stderr, "quillon detect: cannot write into the folder '%s'\n", target.c_str());
            return false;
        }
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        const detect_source &s = sources[i];
        if (folder) {
            // "cam/clip.avi" gives the stem "clip", which becomes "clip.mp4" in the folder.
            std::string stem = fs::path(s.name).stem().string();
            // A stream's or camera's name has no useful stem.
            if (stem.empty() || is_live_source(s.name)) stem = "stream" + std::to_string(i + 1);
            // Videos are always written as .mp4 and images as .jpg inside a folder.
            targets[i] = (fs::path(target) / (stem + (s.video ? ".mp4" : ".jpg"))).string();
        } else {
            targets[i] = target;
        }
        if (s.video) {
            // An empty answer means the video target is acceptable; any other text is the reason
            // it is not, and it is printed as-is.
            const std::string problem = video_output_problem(targets[i]);
            if (!problem.empty()) {
                fprintf(stderr, "quillon detect: %s\n", problem.c_str());
                return false;
            }
        } else {
            const std::string ext = lower_extension(targets[i]);
            const fs::path parent = fs::path(targets[i]).parent_path();
            // A single image target must be a picture type the saver writes, so "-out a.bmp" is
            // refused before any network is loaded.
            if (ext != ".jpg" && ext != ".jpeg" && ext != ".png") {
                fprintf(stderr, "quillon detect: '%s' must end in .jpg or .png for the image '%s'\n", targets[i].c_str(),
                        s.name.c_str());
                return false;
            }
            // The parent directory, or the current one for a bare name, must be writable, and so
            // must the file itself if it already exists.
            if (access(parent.empty() ? "." : parent.c_str(), W_OK) != 0 ||
                (fs::exists(targets[i], ec) && access(targets[i].c_str(), W_OK) != 0)) {
                fprintf(stderr, "quillon detect: cannot write '%s'\n", targets[i].c_str());
                return false;
            }
        }
    }
    return true;
}

// The image with its boxes drawn, written where -out said.
bool save_annotated_image(const std::string &source, const std::string &target, const std::vector<bbox_t> &boxes,
                          std::vector<std::string> &names)
{
    // The picture is read again from disk here; the detections were computed from a separate read.
    image im = load_image_color((char *)source.c_str(), 0, 0);
    std::vector<char *> pointers;
    for (std::string &n : names) pointers.push_back(n.data());
    // The label font is loaded and freed for every saved image.
    image **alphabet = load_alphabet();
    draw_tracked_boxes(im, boxes.data(), (int)boxes.size(), pointers.data(), (int)pointers.size(), alphabet);
    free_alphabet(alphabet);
    bool ok = true;
    // PNG targets are written directly. Everything else goes through the JPEG writer, which takes
    // a name without extension. A ".jpeg" target is therefore first written as "<stem>.jpg" and
    // then renamed, so "out/a.jpeg" passes through "out/a.jpg". The .jpg path reports success
    // without a check.
    if (lower_extension(target) == ".png") {
        ok = save_image_png(im, target.c_str()) != 0;
    } else {
        // The writer adds ".jpg" to the name it is given.
        std::filesystem::path stem = target;
        stem.replace_extension();
        save_image_options(im, stem.string().c_str());
        if (lower_extension(target) == ".jpeg") {
            std::error_code ec;
            std::filesystem::rename(stem.string() + ".jpg", target, ec);
            ok = !ec;
        }
    }
    free_image(im);
    if (!ok) fprintf(stderr, "quillon detect: cannot write '%s'\n", target.c_str());
    return ok;
}

// Shared stop flag: set by the signal handler and read by the source loop, by wait_unless_stopped
// and, through settings.stop, by the video pipeline.
std::atomic<bool> stop_requested{false};

// C linkage so it can be passed to std::signal; it only sets the flag, and all the real stopping
// happens in the loops that read it.
extern "C" void request_stop(int)
{
    stop_requested = true;
}

// Sleeps up to seconds, waking early when a stop is asked for.
void wait_unless_stopped(double seconds)
{
    // get_time_point counts microseconds, hence the factor 1e6. The wait runs in 50 ms slices, so
    // a stop is noticed within about 50 ms and the end can be overshot by up to one slice; 0.1 s
    // takes about two slices.
    const double end = get_time_point() + seconds * 1e6;
    while (!stop_requested && get_time_point() < end) {
        struct timespec pause = {0, 50000000};
        nanosleep(&pause, nullptr);
    }
}

// What detect writes besides its text lines. json_lines is set by "-json -", json_file by -json
// with a file name, a port of 0 means no HTTP serving, and a null view means no live view.
struct detect_outputs {
    bool json_lines = false;
    FILE *json_file = nullptr;
    int port = 0;
    live_view *view = nullptr;
};

// One video source through the pipeline; false when it could not be opened or failed on the way.
bool detect_video(const parsed_command &args, Detector &detector, const detect_source &source,
                  const std::string &target, const std::vector<std::string> &names, const detect_outputs &out,
                  std::string &last_frame)
{
    source_options options;
    // A live source that sends nothing for this many seconds (10 when absent) ends with an error.
    options.timeout_seconds = args.number("-timeout", 10);
    std::string error;
    video_source *input = open_source(source.name, options, error);
    if (!input) {
        fprintf(stderr, "quillon detect: %s\n", error.c_str());
        return false;
    }
    const video_source_info info = source_info(input);
    video_writer *writer = nullptr;
    // A writer is made only when the source has a target. A source reporting no frame rate (0 or
    // less) is written at 25 frames a second.
    if (!target.empty() && !(writer = create_writer(target, info.w, info.h, info.fps > 0 ? info.fps : 25, error))) {
        fprintf(stderr, "quillon detect: %s\n", error.c_str());
        close_source(input);
        return false;
    }
    // The temporary string built for the writer part lives until the end of the whole fprintf
    // call, so its c_str stays valid while it is printed.
    if (!args.has("-quiet"))
        fprintf(stderr, "quillon detect: %s: %d x %d, %.3g frames/s, %s%s%s\n", source.name.c_str(), info.w, info.h,
                info.fps, info.codec, info.live ? ", live" : "",
                writer ? (", writing " + target + " (" + writer_codec(writer) + ")").c_str() : "");
    pipeline_settings settings;
    settings.source_name = source.name;
    settings.thresh = (float)args.number("-thresh", .25);
    settings.names = names;
    settings.writer = writer;
    settings.view = out.view;
    settings.stop = &stop_requested;
    // In JSON-lines mode the text lines are left out, so standard output carries only one format.
    if (!out.json_lines)
        settings.boxes = [](long long index, double timestamp, const std::vector<bbox_t> &boxes) {
            printf("frame=%lld time=%.3f boxes=%zu\n", index, timestamp, boxes.size());
            for (const bbox_t &b : boxes)
                printf("class_id=%u track_id=%u prob=%.6f x=%u y=%u w=%u h=%u\n", b.class_id, b.track_id, b.prob, b.x,
                       b.y, b.w, b.h);
        };
    // The callback captures out and last_frame by reference; both outlive run_video_pipeline,
    // which is the only caller. Standard output is flushed every frame so a reader on a pipe gets
    // each line as it comes, and last_frame keeps the newest frame for serving after the loop.
    if (out.json_lines || out.json_file || out.port)
        settings.json = [&](const std::string &json) {
            if (out.json_lines) printf("%s\n", json.c_str());
            if (out.json_file) fprintf(out.json_file, "%s\n", json.c_str());
            fflush(stdout);
            if (out.port) send_json_custom(json.c_str(), out.port, 400000);
            last_frame = json;
        };
    // Blocks until the source ends, fails, or the stop flag is set.
    const pipeline_report report = run_video_pipeline(input, detector, settings);
    close_source(input);
    // A pipeline error and a failure to finish the file are reported separately; either makes the
    // result false.
    bool ok = report.error.empty();
    if (!ok) fprintf(stderr, "quillon detect: %s\n", report.error.c_str());
    if (!finish_writer(writer, error)) {
        fprintf(stderr, "quillon detect: %s\n", error.c_str());
        ok = false;
    }
    // The closing summary is a text line, so JSON-lines mode leaves it out.
    if (!out.json_lines)
        printf("video=%s frames=%lld dropped=%lld corrupt=%lld\n", source.name.c_str(), report.frames,
               report.counts.dropped, report.counts.corrupt);
    if (!args.has("-quiet"))
        fprintf(stderr, "quillon detect: %s: %lld frames in %.2f s (%.1f frames/s, detection %.1f ms a frame)%s\n",
                source.name.c_str(), report.frames, report.seconds,
                report.seconds > 0 ? (double)report.frames / report.seconds : 0.0, 1000 * report.forward_seconds,
                report.stopped ? ", stopped" : "");
    fflush(stdout);
    return ok;
}

// The -precision of a command (null when absent); false with a message for an unknown word or
// int8 without -calibration.
bool read_precision(const char *command, const parsed_command &args, const char *&precision)
{
    // Absent means the default precision, and callers pass null on.
    precision = args.text("-precision");
    if (!precision) return true;
    // The names are matched exactly and with case, so "FP32" is refused.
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
    // The parser guarantees exactly four positional arguments. Only the first three, cfg, weights
    // and list, must exist; the fourth is the output to be written.
    for (int i = 0; i < 3; ++i)
        if (!readable(args.positional[i])) {
            fprintf(stderr, "quillon calibrate: cannot read '%s'\n", args.positional[i].c_str());
            return 1;
        }
    network *net = load_network_custom(args.positional[0].c_str(), args.positional[1].c_str(), 0, 1);
    // A negative result is the failure case and becomes exit 1; zero pictures still counts as
    // success.
    const int pictures = network_calibrate(net, args.positional[2].c_str(), args.positional[3].c_str());
    // The network's contents are released first, then the structure itself.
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
    detect_outputs out;
    // 0 means no HTTP serving; a given -port is always 1..65535, so it is never confused with
    // absent.
    out.port = (int)args.number("-port", 0);
    // "-json -" replaces the text lines with one JSON line per image or frame on standard output;
    // any other value names a file.
    out.json_lines = json_target && !strcmp(json_target, "-");
    const char *precision = nullptr, *calibration = args.text("-calibration");
    // The precision words are checked before any file, so a bad -precision is reported first.
    if (!read_precision("detect", args, precision)) return 1;
    // The cfg and the weights must exist; the sources are checked by collect_sources.
    for (int i = 0; i < 2; ++i)
        if (!readable(args.positional[i])) {
            fprintf(stderr, "quillon detect: cannot read '%s'\n", args.positional[i].c_str());
            return 1;
        }
    std::vector<detect_source> sources;
    // Everything after the cfg and weights is a source; the command's minimum of three positional
    // arguments ensures there is at least one.
    if (!collect_sources({args.positional.begin() + 2, args.positional.end()}, sources)) return 1;
    // For example, an empty directory, or a list file with only blank lines.
    if (sources.empty()) {
        fprintf(stderr, "quillon detect: no images found\n");
        return 1;
    }
    // In a build without video, the video library's own reason, given for a sample name, explains
    // the refusal.
    const bool any_video = std::any_of(sources.begin(), sources.end(), [](const detect_source &s) { return s.video; });
    if (any_video && !built_with_video()) {
        fprintf(stderr, "quillon detect: %s\n", video_output_problem("video.mp4").c_str());
        return 1;
    }
    std::vector<std::string> targets;
    // Targets are planned and checked before the network loads, so a bad -out fails at once.
    if (!plan_outputs(args.text("-out"), sources, targets)) return 1;
    // "wb" truncates an existing file. The JSON-lines mode writes no file.
    if (json_target && !out.json_lines && !(out.json_file = fopen(json_target, "wb"))) {
        fprintf(stderr, "quillon detect: cannot write '%s'\n", json_target);
        return 1;
    }
    const char *cfg = args.positional[0].c_str(), *weights = args.positional[1].c_str();
    const int device = (int)args.number("-i", 0);
    if (!select_device("detect", device)) return 1;
    if (args.has("-view_port")) {
        // Without -view_address the view listens on loopback only.
        const std::string address = args.text("-view_address") ? args.text("-view_address") : "127.0.0.1";
        std::string error;
        if (!(out.view = start_live_view(address, (int)args.number("-view_port", 0), error))) {
            fprintf(stderr, "quillon detect: %s\n", error.c_str());
            return 1;
        }
        const bool v6 = address.find(':') != std::string::npos;
        fprintf(stderr, "quillon detect: live view at http://%s%s%s:%d/\n", v6 ? "[" : "", address.c_str(),
                v6 ? "]" : "", live_view_port(out.view));
    }
    Detector detector(cfg, weights, device, 1);
    // The JSON frames of images come from the library's renderer, which works on a network of its own.
    const bool any_image = std::any_of(sources.begin(), sources.end(), [](const detect_source &s) { return !s.video; });
    // A second copy of the network is loaded only when there are images and either a JSON file,
    // JSON lines or a port; video frames get their JSON from the pipeline instead.
    network *json_net = any_image && (json_target || out.port) ? load_network_custom(cfg, weights, 0, 1) : nullptr;
    // The detector receives "" for a missing calibration and the JSON network receives null. If
    // the detector fails, the || short-circuits and the JSON network is not set. Either failure
    // releases what was opened and exits 1.
    if (precision && (detector.set_precision(precision, calibration ? calibration : "") != 0 ||
                      (json_net && network_set_precision(json_net, precision, calibration) != 0))) {
        if (json_net) {
            free_network_ptr(json_net);
            free(json_net);
        }
        if (out.json_file) fclose(out.json_file);
        stop_live_view(out.view);
        return 1;
    }
    // Only the file's lines with no numeric padding; used for drawn labels and the video JSON
    // frames.
    std::vector<std::string> names = read_names(names_file, 0);
    // Ctrl-C or a termination request ends the current video cleanly: its file is finished.
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    // The one-line progress only runs with several sources, a terminal on stderr and no videos,
    // which print their own messages. "\r" and "\033[K" rewrite the same line each time.
    const bool progress = sources.size() > 1 && isatty(STDERR_FILENO) && !any_video;
    int status = 0;
    std::string last_frame;
    // The stop flag is checked between sources; a stop during a video ends that video, and then
    // the loop.
    for (size_t i = 0; i < sources.size() && !stop_requested; ++i) {
        const std::string &path = sources[i].name;
        if (sources[i].video) {
            // A failed video sets the exit status but the remaining sources still run.
            if (!detect_video(args, detector, sources[i], targets[i], names, out, last_frame)) status = 1;
            continue;
        }
        if (progress) fprintf(stderr, "\rquillon detect: %zu/%zu %s\033[K", i + 1, sources.size(), path.c_str());
        std::vector<bbox_t> boxes;
        try {
            // An unreadable image throws. The message starts on a new line when a progress line is
            // showing, and the other images still run.
            boxes = detector.detect(path, thresh);
        } catch (const std::exception &e) {
            fprintf(stderr, "%squillon detect: cannot read image '%s': %s\n", progress ? "\n" : "", path.c_str(),
                    e.what());
            status = 1;
            continue;
        }
        if (!out.json_lines) {
            printf("image=%s boxes=%zu\n", path.c_str(), boxes.size());
            for (const bbox_t &b : boxes)
                printf("class_id=%u prob=%.6f x=%u y=%u w=%u h=%u\n", b.class_id, b.prob, b.x, b.y, b.w, b.h);
        }
        // A failed annotated picture sets the status but the JSON frame for that image is still
        // produced.
        if (!targets[i].empty() && !save_annotated_image(path, targets[i], boxes, names)) status = 1;
        if (!json_net) continue;
        // The frame number is the 1-based position in the whole source list, so for [a.jpg, b.mp4,
        // c.jpg] the images get frames 1 and 3.
        char *json = detections_json(json_net, path.c_str(), names_file, thresh, (long long)i + 1);
        // A null frame is treated as running out of memory and ends the loop.
        if (!json) {
            fprintf(stderr, "quillon detect: out of memory rendering JSON\n");
            status = 1;
            break;
        }
        // The JSON lines are compacted to one line, while the file keeps the renderer's full text.
        if (out.json_lines) printf("%s\n", one_line(json).c_str());
        if (out.json_file) fprintf(out.json_file, "%s\n", json);
        fflush(stdout);
        if (out.port) send_json_custom(json, out.port, 400000);
        // The frame is copied before the renderer's buffer is freed.
        last_frame = json;
        free(json);
    }
    // Ends the progress line so that later output starts on its own line.
    if (progress) fprintf(stderr, "\n");
    // Write errors still buffered can first appear when the file is closed, so the close result
    // sets the status.
    if (out.json_file && fclose(out.json_file) != 0) {
        fprintf(stderr, "quillon detect: cannot write '%s'\n", json_target);
        status = 1;
    }
    const double seconds = args.number("-serve_seconds", 10);
    // Serving runs when a port has a frame to repeat, or when a live view is open; with only the
    // view it simply waits.
    if ((out.port && !last_frame.empty()) || out.view) {
        if (!args.has("-quiet") && seconds > 0 && !stop_requested)
            fprintf(stderr, "quillon detect: serving the last frame for %g s\n", seconds);
        if (out.port && !last_frame.empty()) {
            // Repeated so that clients connecting while we serve receive it.
            const double end = get_time_point() + seconds * 1e6;
            // The do-while sends at least once, even with -serve_seconds 0, then about every 0.1 s
            // until the time is up or a stop arrives.
            do {
                send_json_custom(last_frame.c_str(), out.port, 400000);
                wait_unless_stopped(0.1);
            } while (!stop_requested && get_time_point() < end);
        } else {
            wait_unless_stopped(seconds);
        }
    }
    stop_live_view(out.view);
    if (json_net) {
        free_network_ptr(json_net);
        free(json_net);
    }
    return status;
}

// "WxH" with whole positive sides.
bool parse_size(const char *text, int &w, int &h)
{
    // The extra character catches trailing text: "640x480" converts two values and is accepted,
    // "640x480p" converts three and is refused, and "640x" converts one and is refused.
    char rest = 0;
    return sscanf(text, "%dx%d%c", &w, &h, &rest) == 2 && w > 0 && h > 0;
}

int export_command(const parsed_command &args)
{
    // Zero-initialised: without -size the width and height stay 0, which the help text describes
    // as the cfg's size, and absent numbers are passed as 0.
    onnx_export_options options = {};
    options.batch = (int)args.number("-batch", 1);
    options.dynamic_batch = args.has("-dynamic_batch");
    options.decode = args.has("-decode");
    options.nms = args.has("-nms");
    options.nms_threshold = (float)args.number("-nms_thresh", 0);
    options.score_threshold = (float)args.number("-thresh", 0);
    options.max_boxes = (int)args.number("-max_boxes", 0);
    options.names = args.text("-names");
    if (const char *size = args.text("-size"); size && !parse_size(size, options.width, options.height)) {
        fprintf(stderr, "quillon export onnx: option '-size' needs WxH with whole positive sides, not '%s'\n", size);
        return 2;
    }
    // -batch 0 is the only way to get a batch below 1. An explicit -batch with -dynamic_batch is
    // refused, even -batch 1. These combinations exit 2, like other usage errors, while missing
    // files exit 1.
    if (options.batch < 1 || (options.nms && !options.decode) || (options.dynamic_batch && args.has("-batch"))) {
        fprintf(stderr, "quillon export onnx: -batch must be 1 or more and not given with -dynamic_batch; -nms needs -decode\n");
        return 2;
    }
    // Only the cfg and weights must exist; the .onnx file is written by export_onnx.
    for (int i = 0; i < 2; ++i)
        if (!readable(args.positional[i])) {
            fprintf(stderr, "quillon export onnx: cannot read '%s'\n", args.positional[i].c_str());
            return 1;
        }
    // export_onnx writes its reason into the buffer on failure, bounded by its size.
    char message[1024] = "";
    if (export_onnx(args.positional[0].c_str(), args.positional[1].c_str(), args.positional[2].c_str(), &options,
                    message, sizeof message) != 0) {
        fprintf(stderr, "quillon export onnx: %s\n", message);
        return 1;
    }
    if (!args.has("-quiet")) fprintf(stderr, "quillon export onnx: wrote %s\n", args.positional[2].c_str());
    return 0;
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

int dataset_command(const command_spec &c, const parsed_command &args)
{
    const std::string name = c.name;
    const std::vector<std::string> &p = args.positional;
    // The parser allows three to five arguments here, so four means valid annotations without
    // their image folder.
    if (name == "dataset import coco" && p.size() == 4) {
        fprintf(stderr, "quillon %s: the valid annotations need their image folder as well\n", c.name);
        return 2;
    }
    // Inputs are checked here; the output folder or file is made by the command.
    std::vector<size_t> inputs = {0};
    // For coco: the instances, the image folder, and the optional valid instances and valid
    // folder, skipping the output at index 2. For every other dataset command, only the first
    // argument. The size check skips optional ones that are absent.
    if (name == "dataset import coco") inputs = {0, 1, 3, 4};
    for (size_t i : inputs) {
        std::error_code ec;
        // Existence rather than readable, because several of these inputs are folders.
        if (i < p.size() && !std::filesystem::exists(p[i], ec)) {
            fprintf(stderr, "quillon %s: cannot open '%s'\n", c.name, p[i].c_str());
            return 1;
        }
    }
    // The defaults (0.1, seed 1) are read for every dataset command but used only by the two
    // imports.
    const float fraction = (float)args.number("-valid_fraction", 0.1);
    const int seed = (int)args.number("-seed", 1);
    // The library's return value becomes the exit status directly; dataset check uses it to exit 1
    // on problems.
    if (name == "dataset import coco")
        return dataset_import_coco(p[0].c_str(), p[1].c_str(), p[2].c_str(), p.size() > 3 ? p[3].c_str() : nullptr,
                                   p.size() > 4 ? p[4].c_str() : nullptr, fraction, seed);
    if (name == "dataset import voc") return dataset_import_voc(p[0].c_str(), p[1].c_str(), args.text("-names"), fraction, seed);
    if (name == "dataset export coco") return dataset_export_coco(p[0].c_str(), p[1].c_str(), args.has("-train") ? 1 : 0);
    // The only dataset command left in the table.
    return dataset_check(p[0].c_str(), args.text("-out"));
}

int detector_command(const command_spec &c, const parsed_command &args)
{
    // Options that do not go together are refused before any file is opened.
    if (args.has("-patience") && !args.has("-map")) {
        fprintf(stderr, "quillon %s: -patience needs -map\n", c.name);
        return 2;
    }
    // More than two positional arguments means a weights file was given, which -resume replaces
    // with the backup directory's last one.
    if (args.has("-resume") && args.positional.size() > 2) {
        fprintf(stderr, "quillon %s: -resume takes the backup directory's last weights; give no weights file\n",
                c.name);
        return 2;
    }
    // Every positional argument must be an existing non-directory file, including the optional
    // image of detector test.
    for (const std::string &path : args.positional)
        if (!readable(path)) {
            fprintf(stderr, "quillon %s: cannot open '%s'\n", c.name, path.c_str());
            return 1;
        }
    // The library takes these switches as 0 or 1.
    auto flag = [&](const char *name) { return args.has(name) ? 1 : 0; };
    const float thresh = (float)args.number("-thresh", .25), iou_thresh = (float)args.number("-iou_thresh", .5);
    const char *data_file = args.positional[0].c_str();
    const char *cfg_file = args.positional[1].c_str();
    // Null only for detector train without weights; map and test always have a third argument.
    const char *weights_file = args.positional.size() > 2 ? args.positional[2].c_str() : nullptr;
    const std::string name = c.name;
    if (name == "detector train") {
        // Without -gpus, training uses device 0 alone.
        std::vector<int> devices = {0};
        if (const char *list = args.text("-gpus")) parse_device_list(list, devices);
        // Every listed device must exist. The loop leaves the last one selected, so the first is
        // selected again; -gpus 0,1 ends with device 0 current.
        for (int d : devices)
            if (!select_device(c.name, d)) return 1;
        if (!select_device(c.name, devices[0])) return 1;
        const int patience = (int)args.number("-patience", 0);
        // Returns 0 whatever the training outcome.
        train_detector_custom(data_file, cfg_file, weights_file, devices.data(), (int)devices.size(), flag("-clear"),
                              flag("-dont_show"), flag("-map"), thresh, iou_thresh, flag("-show_imgs"),
                              flag("-layer_timing"), flag("-resume"), patience);
        return 0;
    }
    // Only map and test reach here, so -precision and -calibration are read just for them.
    const char *precision = nullptr, *calibration = args.text("-calibration");
    if (!read_precision(c.name, args, precision)) return 1;
    if (!select_device(c.name, (int)args.number("-i", 0))) return 1;
    // 0 means the area under the curve, 11 or 101 fixed recall points.
    if (name == "detector map") {
        const int points = (int)args.number("-points", 0);
        // With a precision the network is built here, so that it takes the precision first.
        network *net = nullptr;
        // With a precision, the network is built and given the precision before validation.
        // Without one, net stays null and the validation functions receive null.
        if (precision) {
            net = load_network_custom(cfg_file, weights_file, 0, 1);
            calculate_binary_weights(*net);
        }
        // With no network of our own there is nothing to set, so set is true.
        const bool set = !net || network_set_precision(net, precision, calibration) == 0;
        if (set && (args.has("-coco") || args.has("-coco_results"))) {
            // The pictures go beside the weights, named after them.
            const std::string prefix = std::filesystem::path(weights_file).replace_extension("").string();
            validate_detector_coco(data_file, cfg_file, weights_file, thresh, iou_thresh, points,
                                   args.text("-coco_results"), prefix.c_str(), nullptr, net);
        } else if (set) {
            validate_detector_map(data_file, cfg_file, weights_file, thresh, iou_thresh, points, 0, net);
        }
        if (net) {
            free_network_ptr(net);
            free(net);
        }
        // A failed precision exits 1 after the network is freed; no validation ran.
        if (!set) return 1;
    } else {
        // Without an image, detector test reads paths from standard input.
        const char *image_file = args.positional.size() > 3 ? args.positional[3].c_str() : nullptr;
        test_detector(data_file, cfg_file, weights_file, image_file, thresh, 0.5f, flag("-dont_show"),
                      flag("-ext_output"), flag("-save_labels"), args.text("-out"), flag("-letter_box"), 0, precision,
                      calibration);
    }
    // Map and test exit 0 whatever their results.
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // No command at all prints the usage to stderr and exits 2.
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
    // "detector", "dataset" and "export" take their subcommands as further words: the longest name
    // that a command has wins.
    int words = 1;
    std::string name = first;
    if (first == "detector" || first == "dataset" || first == "export") {
        if (argc < 3 || !strcmp(argv[2], "--help") || !strcmp(argv[2], "-h")) {
            usage(argc < 3 ? stderr : stdout);
            return argc < 3 ? 2 : 0;
        }
        name += std::string(" ") + argv[2];
        words = 2;
        // A third word joins the name only if the longer name is a command, so in "detector train
        // x.data" the "x.data" stays a positional argument.
        if (argc > 3 && find_command(name + " " + argv[3])) {
            name += std::string(" ") + argv[3];
            words = 3;
        }
    }
    const command_spec *command = find_command(name);
    if (!command) {
        fprintf(stderr, "quillon: unknown command '%s' (see quillon --help)\n", name.c_str());
        return 2;
    }
    parsed_command args;
    // The arguments after the command's words: for "quillon detector map a b c", argc 6 gives
    // 6-1-2 = 3 arguments starting at argv[3]. A nonzero status, such as 2 for a bad option, is
    // the exit status.
    if (const int status = parse_command(*command, argc - 1 - words, argv + 1 + words, args, stderr)) return status;
    if (args.help) {
        print_command_help(stdout, *command);
        return 0;
    }
    // Only commands that declare -quiet can have it. It silences the library for the rest of the
    // run.
    if (args.has("-quiet")) set_verbosity(0);
    // The program owns the machine: every core unless told otherwise.
    if (name != "layers") set_cpu_threads((int)args.number("-threads", 0));
    if (name == "layers") return layers_command(args);
    if (name == "calibrate") return calibrate_command(args);
    if (name == "detect") return detect_command(args);
    // This catches all four dataset commands by their first word.
    if (first == "dataset") return dataset_command(*command, args);
    if (name == "export onnx") return export_command(args);
    // Only detector train, map and test remain.
    return detector_command(*command, args);
}
