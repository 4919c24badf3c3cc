// Detection extraction: candidates of every detection head above thresh, in layer order. The
// exported forms (make_network_boxes, get_network_boxes, free_detections, network_predict_image and
// the batch forms) are declared in quillon.h.
#pragma once
#include "quillon.h"

int network_num_detections(network *net, float thresh);
int network_num_detections_batch(network *net, float thresh, int batch);
detection *make_network_boxes_batch(network *net, float thresh, int *num, int batch);
void fill_network_detections(network *net, int w, int h, float thresh, float hier, int *map, int relative,
                             detection *dets, int letter);
void fill_network_detections_batch(network *net, int w, int h, float thresh, float hier, int *map, int relative,
                                   detection *dets, int letter, int batch);
