// The check of a .data set: every picture of its lists opened, every label line read strictly, and a
// summary (pictures, objects per class, box sizes) printed and drawn as two histograms.
#include "dataset/dataset.h"

#include "base/utils.h"
#include "image/font.h"
#include "image/image.h"
#include "image/plotting.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// Box sides (square root of the area in pixels) by bins whose edges include the COCO size limits
// 32 and 96.
const double size_edges[] = {8, 16, 32, 64, 96, 128, 256};
// One label per bin: the seven edges make eight bins, and the last one is open-ended.
const char *const size_labels[] = {"<8", "8-16", "16-32", "32-64", "64-96", "96-128", "128-256", ">=256"};
// Must match the number of labels and exceed the number of edges by one.
constexpr int size_bins = 8;

}  // namespace

extern "C" QUILLON_API int dataset_check(const char *data_file, const char *picture_path)
{
    data_description d;
    std::string error;
    // A data file or names file that cannot be read stops the check with status 1 before anything
    // is printed to stdout.
    if (!read_data_description(data_file, d, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    struct {
        int pictures = 0, missing = 0, unreadable = 0, missing_labels = 0, bad_lines = 0, out_of_range = 0,
            empty = 0, objects = 0;
    } n;
    // parse_label_file only returns ids in 0..classes-1, so per_class[r.id] stays in range.
    std::vector<double> per_class(d.classes, 0), sizes(size_bins, 0);
    // Small, medium and large, split by the COCO area limits 32^2 and 96^2.
    int coco_ranges[3] = {0, 0, 0};
    std::vector<std::string> lists = {d.train};
    // The valid list is checked only when its path differs from train's as text.
    if (d.valid != d.train) lists.push_back(d.valid);
    for (const std::string &list : lists) {
        std::vector<std::string> pictures;
        // An unreadable list counts among the missing pictures.
        if (!read_list_file(list, pictures)) {
            printf("%s: list: cannot be opened\n", list.c_str());
            ++n.missing;
            continue;
        }
        for (size_t i = 0; i < pictures.size(); ++i) {
            const std::string &path = pictures[i];
            ++n.pictures;
            std::error_code ec;
            // The error_code form keeps exists from throwing, and an error counts as missing.
            if (path.empty() || !fs::exists(fs::path(path), ec)) {
                printf("%s:%zu: picture %s is missing\n", list.c_str(), i + 1, path.c_str());
                ++n.missing;
                continue;
            }
            int w = 0, h = 0;
            if (!picture_size(path, w, h)) {
                printf("%s:%zu: picture %s cannot be read\n", list.c_str(), i + 1, path.c_str());
                ++n.unreadable;
                continue;
            }
            const std::string label = label_path_of(path);
            std::vector<label_record> records;
            std::vector<label_problem> problems;
            int out_of_range = 0;
            // Without a label file the picture adds no objects and is not counted as empty.
            if (!parse_label_file(label, d.classes, records, problems, &out_of_range)) {
                printf("%s: label file of %s is missing\n", label.c_str(), path.c_str());
                ++n.missing_labels;
                continue;
            }
            for (const label_problem &q : problems) printf("%s:%d: %s\n", label.c_str(), q.line, q.reason.c_str());
            n.bad_lines += (int)problems.size();
            // Gives "1 box reaches" or, for example, "3 boxes reach".
            if (out_of_range) printf("%s: %d box%s reach%s outside the picture\n", label.c_str(), out_of_range,
                                     out_of_range == 1 ? "" : "es", out_of_range == 1 ? "es" : "");
            n.out_of_range += out_of_range;
            if (records.empty()) ++n.empty;
            for (const label_record &r : records) {
                ++n.objects;
                ++per_class[r.id];
                // Relative sizes are scaled by the picture size; e.g. 0.1 of 640 by 0.2 of 480
                // gives 64 by 96, an area of 6144 and a side of about 78.4.
                const double area = r.w * w * r.h * h, side = std::sqrt(area);
                // bin counts the edges at or below side, capped at the last bin: a side of 78.4
                // passes 8, 16, 32 and 64 but not 96, so it lands in bin 4, "64-96".
                int bin = 0;
                while (bin < size_bins - 1 && side >= size_edges[bin]) ++bin;
                ++sizes[bin];
                // An area of 6144 is at least 32^2 = 1024 and below 96^2 = 9216, so it counts as
                // medium.
                ++coco_ranges[area < 32 * 32 ? 0 : area < 96 * 96 ? 1 : 2];
            }
        }
    }

    printf("\n%s: %d pictures, %d objects; %d empty pictures (no objects)\n", data_file, n.pictures, n.objects, n.empty);
    printf("problems: %d missing pictures, %d unreadable pictures, %d missing label files, %d bad label lines, "
           "%d boxes reaching outside their picture\n",
           n.missing, n.unreadable, n.missing_labels, n.bad_lines, n.out_of_range);
    printf("objects per class:\n");
    for (int k = 0; k < d.classes; ++k)
        printf("  %3d %-24s %d\n", k, k < (int)d.class_names.size() ? d.class_names[k].c_str() : "", (int)per_class[k]);
    printf("box sizes (square root of the area in pixels):");
    for (int b = 0; b < size_bins; ++b) printf(" %s: %d", size_labels[b], (int)sizes[b]);
    printf("\n  small (< 32^2): %d, medium: %d, large (>= 96^2): %d\n", coco_ranges[0], coco_ranges[1], coco_ranges[2]);

    // Without picture_path the name comes from the data file; e.g. cfg/set.data gives
    // cfg/set_check.png.
    const std::string out = picture_path ? picture_path : (fs::path(data_file).replace_extension("").string() + "_check.png");
    image im = make_image(1000, 760, 3);
    fill_image(im, 1);
    static const float class_colour[3] = {0.12f, 0.35f, 0.8f}, size_colour[3] = {0.85f, 0.45f, 0.1f};
    std::vector<std::string> class_labels;
    // A class without a name is labelled by its index.
    for (int k = 0; k < d.classes; ++k)
        class_labels.push_back(k < (int)d.class_names.size() && !d.class_names[k].empty() ? d.class_names[k]
                                                                                          : std::to_string(k));
    plot_bar_chart(im, 20, 10, 980, 370, "objects per class (" + std::to_string(n.objects) + " in " +
                                            std::to_string(n.pictures) + " pictures)",
                   class_labels, per_class, class_colour);
    plot_bar_chart(im, 20, 390, 980, 750, "box sizes: square root of the area in pixels", {std::begin(size_labels),
                   std::end(size_labels)}, sizes, size_colour);
    const bool written = save_image_png(im, out.c_str());
    // The image is freed whether or not it was written.
    free_image(im);
    if (written) printf("histograms: %s\n", out.c_str());
    else fprintf(stderr, "%s: cannot be written\n", out.c_str());
    // Boxes reaching outside their picture count as problems even though they were kept; empty
    // pictures do not count.
    const int problems = n.missing + n.unreadable + n.missing_labels + n.bad_lines + n.out_of_range;
    return problems || !written ? 1 : 0;
}
