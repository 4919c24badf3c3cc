// Helpers of the detector entry points: finding the last detection head, the class-name list,
// and the suppression every entry point applies to its candidates.
#include "train/detector_common.h"

#include "core/layer.h"
#include "layers/heads/box_geometry.h"
#include "base/utils.h"
#include "train/data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Starts from the last layer so a network without an anchor head still yields a layer; each later
// head overwrites the earlier one, so the last head in layer order wins.
layer last_detection_layer(const network &net)
{
    layer l = net.layers[net.n - 1];
    for (int k = 0; k < net.n; ++k) {
        if (!kind_of(net.layers[k].type).anchor_head) continue;
        l = net.layers[k];
        info_print(stdout, " Detection layer: %d - type = %d \n", k, (int)l.type);
    }
    return l;
}

char **read_class_names(const char *path, int classes, int *count)
{
    char **names = get_paths(path, count);
    // A file with at least classes names is returned unchanged, extra names included.
    if (*count >= classes) return names;
    // Grows the array to classes + 1 slots; e.g. 3 names and 5 classes adds the names "3" and "4"
    // and a null in slot 5.
    names = (char **)xrealloc(names, (size_t)(classes + 1) * sizeof(char *));
    for (int c = *count; c < classes; ++c) names[c] = copy_string(std::to_string(c).c_str());
    names[classes] = nullptr;
    return names;
}

void free_class_names(char **names, int count)
{
    for (int i = 0; i < count; ++i) free(names[i]);
    free(names);
}

void report_names_mismatch(const char *name_list, int names_count, int classes, const char *cfg_file)
{
    printf("\n Error: in the file %s number of names %d that isn't equal to classes=%d in the file %s \n", name_list,
           names_count, classes, cfg_file);
}

void suppress_detections(detection *dets, int nboxes, const layer &l)
{
    const float nms = 0.45f;
    // DEFAULT_NMS uses the plain sorted suppression; any other kind goes to the DIoU variant with
    // the head's beta_nms.
    if (l.nms_kind == DEFAULT_NMS) do_nms_sort(dets, nboxes, l.classes, nms);
    else diounms_sort(dets, nboxes, l.classes, nms, l.nms_kind, l.beta_nms);
}
