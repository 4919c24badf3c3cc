// What the training-data sources share privately: appending to the side files ("bad.list",
// "bad_label.list") from several workers, printf-style formatting into a string, and the label
// path of an image.
#pragma once
#include <string>

void append_side_line(const char *file_name, const std::string &line);
std::string format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string label_path_of(const char *image_path);
