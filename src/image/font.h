// The built-in font: printable ASCII at the eight label sizes, rasterised at build time, and text
// drawn with it.
#pragma once
#include "quillon.h"

constexpr int font_size_count = 8;

// Height in pixels of every glyph of a size (0..7; other values are clamped).
int font_glyph_height(int size);
// Width in pixels of text drawn at a size, glyphs overlapping by one column as labels tile them.
int font_text_width(const char *text, int size);
// A glyph as a 3-channel image: white (1) background, ink towards black (0). Codes outside 32..126
// give an empty image (no data). The caller frees it.
image font_glyph(int size, int code);
// Draws text with its top-left corner at (x, y), blending rgb in by each pixel's ink coverage.
void draw_text(image im, int x, int y, const char *text, int size, const float *rgb);
