// The single-image test: runs the detector on one picture or on each picture named on standard input,
// prints and draws the detections, and optionally writes them as JSON or label files.
#include "train/detector_common.h"

#include "layers/heads/box_geometry.h"
#include "train/data.h"
#include "image/image.h"
#include "core/layer.h"
#include "core/network.h"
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
#include <string>
#include <vector>

// Loads and prepares the network once, then predicts for one picture per pass: the picture named
// by filename, or each path read from standard input until input ends. The detections, images and
// label file of a pass are released before the next pass starts.
extern "C" QUILLON_API void test_detector(const char *data_file, const char *cfg_file, const char *weights_file,
                                          const char *filename, float thresh, float hier_thresh, int dont_show,
                                          int print_boxes, int write_labels, const char *json_file, int letter_box,
                                          int layer_timing, const char *precision, const char *calibration_file)
{
    list *options = read_data_options(data_file);
    const char *name_list = option_find_str(options, "names", "data/names.list");
    image **alphabet = load_alphabet();

    network net = parse_network_cfg_custom(cfg_file, 1, 1);
    net.layer_timing = layer_timing;
    if (weights_file) load_weights(&net, weights_file);
    fuse_conv_batchnorm(net);
    calculate_binary_weights(net);
    if (precision && network_set_precision(&net, precision, calibration_file) != 0) {
        free_network(net);
        quillon_error("the precision asked for cannot be set");
    }

    const int last_classes = net.layers[net.n - 1].classes;
    int names_count = 0;
    char **names = read_class_names(name_list, last_classes, &names_count);
    // A class count that differs from the last layer's is reported; when there are fewer names
    // than classes, the run also waits for a key press before going on.
    if (names_count != last_classes) {
        report_names_mismatch(name_list, names_count, last_classes, cfg_file);
        if (names_count < last_classes) wait_for_key();
    }

    // A fixed seed makes rand() give the same sequence on every run.
    srand(2222222);
    FILE *json_out = nullptr;
    if (json_file) {
        json_out = fopen(json_file, "wb");
        if (!json_out) quillon_error("fopen failed");
        fputs("[\n", json_out);
    }

    // Numbers the JSON entries from 1; every entry after the first is preceded by a comma, so the
    // file forms one array once the closing bracket is written after the loop.
    int json_image_id = 0;
    for (;;) {
        std::string input;
        if (filename) {
            input.assign(filename);
            // A name that ends in a carriage return loses it before the picture is loaded.
            if (!input.empty() && input.back() == '\r') input.pop_back();
        } else {
            printf("Enter Image Path: ");
            fflush(stdout);
            char *line = fgetl(stdin);
            // fgetl gives null when standard input ends, which is the only way out of the loop
            // when no filename is given.
            if (!line) break;
            input.assign(line);
            free(line);
        }

        image im = load_image(input.c_str(), 0, 0, net.c);
        // A network that asks for letterboxing turns it on even when the argument is off, and it
        // stays on for every later picture.
        if (net.letter_box) letter_box = 1;
        image sized = letter_box ? letterbox_image(im, net.w, net.h) : resize_image(im, net.w, net.h);
        const layer l = last_detection_layer(net);

        const double start = get_time_point();
        network_predict(net, sized.data);
        info_print(stdout, "%s: Predicted in %lf milli-seconds.\n", input.c_str(), (get_time_point() - start) / 1000);

        int nboxes = 0;
        // Boxes are asked for at the original picture's width and height, not the network's, with
        // letter_box passed on as well.
        detection *dets = get_network_boxes(&net, im.w, im.h, thresh, hier_thresh, nullptr, 1, &nboxes, letter_box);
        suppress_detections(dets, nboxes, l);
        draw_detections_v3(im, dets, nboxes, thresh, names, alphabet, l.classes, print_boxes);
        save_image_options(im, "predictions");
        if (!dont_show) show_image(im, "predictions");

        if (json_out) {
            if (json_image_id > 0) fputs(", \n", json_out);
            ++json_image_id;
            char *text = detection_to_json(dets, nboxes, l.classes, names, json_image_id, input.c_str());
            if (text) fputs(text, json_out);
            free(text);
        }

        if (write_labels) {
            // The buffer is one byte longer than the image path; c_str stops at the first zero, so
            // unused trailing bytes never reach fopen.
            std::string label_path(input.size() + 1, '\0');
            image_path_to_label_path(input.c_str(), label_path.data());
            FILE *fw = fopen(label_path.c_str(), "wb");
            if (!fw) {
                fprintf(stderr, "Couldn't open file: %s\n", label_path.c_str());
            } else {
                for (int i = 0; i < nboxes; ++i) {
                    // A detection is written only when some class beats thresh, and then only with
                    // its most probable class. For example, with thresh 0.5, probabilities 0.3 and
                    // 0.6 give class 1, while 0.4 and 0.5 write nothing.
                    int class_id = -1;
                    float best = thresh;
                    for (int j = 0; j < l.classes; ++j)
                        if (dets[i].prob[j] > best) {
                            best = dets[i].prob[j];
                            class_id = j;
                        }
                    if (class_id < 0) continue;
                    const box b = dets[i].bbox;
                    fprintf(fw, "%d %2.4f %2.4f %2.4f %2.4f\n", class_id, b.x, b.y, b.w, b.h);
                }
                fclose(fw);
            }
        }

        free_detections(dets, nboxes);
        free_image(im);
        free_image(sized);
        // With a filename given, the loop runs exactly once.
        if (filename) break;
    }

    if (json_out) {
        fputs("\n]", json_out);
        fclose(json_out);
    }
    free_class_names(names, std::max(names_count, last_classes));
    free_alphabet(alphabet);
    free_options(options);
    free_network(net);
}
