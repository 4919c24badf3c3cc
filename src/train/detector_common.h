// Helpers of the detector entry points (training, mAP validation, the single-image test): the
// last detection head, the class-name list, and the suppression of candidates.
#pragma once
#include "quillon.h"

// The last detection head (the last layer when there is none), announcing every head found.
layer last_detection_layer(const network &net);
// The class-name list, padded with the class number as text up to classes entries so that a short
// list can never be indexed past its end. count receives the number of names in the file.
char **read_class_names(const char *path, int classes, int *count);
void free_class_names(char **names, int count);
void report_names_mismatch(const char *name_list, int names_count, int classes, const char *cfg_file);
// Non-maximum suppression at 0.45 of the kind the head asks for.
void suppress_detections(detection *dets, int nboxes, const layer &l);
