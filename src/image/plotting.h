// Plotting on planar images with the library's own font: points, filled rectangles, thick lines,
// discs, tick steps for axes, and a labelled bar chart. The training chart, the validation pictures
// and the dataset check draw with them.
#pragma once
#include "quillon.h"

#include <string>
#include <vector>

// Colours are three values 0..1; pixels outside the image are skipped.
void plot_point(image im, int x, int y, const float *rgb);
void plot_fill_rect(image im, int x0, int y0, int x1, int y1, const float *rgb);
// A line of the given thickness: a square of that side stamped at every step along the longer axis.
void plot_line(image im, float x0, float y0, float x1, float y1, int thickness, const float *rgb);
void plot_disc(image im, int cx, int cy, int r, const float *rgb);
// A step of 1, 2 or 5 times a power of ten that divides range into about `count` parts.
double plot_tick_step(double range, int count);
// A number as "%g" prints it.
std::string plot_number(double v);

// Bars of values with their labels under them and their values over them, a title above, drawn into
// the rectangle (x0, y0)-(x1, y1) of im; the value axis starts at 0.
void plot_bar_chart(image im, int x0, int y0, int x1, int y1, const std::string &title,
                    const std::vector<std::string> &labels, const std::vector<double> &values, const float *rgb);
