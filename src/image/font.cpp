// The built-in font: glyph coverage compiled in from the build-time rasteriser, glyph images for the
// label alphabet, and text drawn straight onto an image (chart axes, legends).
#include "image/font.h"

#include "image/image.h"

#include <algorithm>
#include <cstring>

namespace {

// One glyph of one size: its width in pixels and where its coverage starts in glyph_ink, one byte
// per pixel in rows of that width, 255 meaning full ink.
struct glyph_cell {
    int width;
    unsigned offset;  // into glyph_ink
};

#include "glyph_data.inc"

// Only printable ASCII has glyphs; each size's row of glyph_cells is indexed by code minus 32.
constexpr int first_code = 32, last_code = 126;

int clamp_size(int size) { return std::clamp(size, 0, font_size_count - 1); }

// Null for codes without a glyph, so callers skip them; out-of-range sizes are clamped rather than
// refused.
const glyph_cell *cell_of(int size, int code)
{
    if (code < first_code || code > last_code) return nullptr;
    return &glyph_cells[clamp_size(size)][code - first_code];
}

}  // namespace

int font_glyph_height(int size) { return glyph_heights[clamp_size(size)]; }

int font_text_width(const char *text, int size)
{
    int width = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        const glyph_cell *cell = cell_of(size, *p);
        // Each glyph after the first overlaps the previous one by a column, so glyphs 5 and 4 wide
        // measure 5 + 4 - 1 = 8.
        if (cell) width += cell->width - (width ? 1 : 0);
    }
    return width;
}

image font_glyph(int size, int code)
{
    const glyph_cell *cell = cell_of(size, code);
    if (!cell) return make_empty_image(0, 0, 0);
    const int h = font_glyph_height(size);
    image g = make_image(cell->width, h, 3);
    const size_t plane = (size_t)cell->width * h;
    for (size_t i = 0; i < plane; ++i) {
        // Coverage is inverted: 255 gives 0 (black) and 0 gives 1 (white), and the same value
        // fills all three planes.
        const float v = 1.f - glyph_ink[cell->offset + i] / 255.f;
        for (int k = 0; k < 3; ++k) g.data[i + plane * k] = v;
    }
    return g;
}

void draw_text(image im, int x, int y, const char *text, int size, const float *rgb)
{
    const int h = font_glyph_height(size);
    // Planes beyond the third are left untouched, and a grey image blends only rgb[0].
    const int channels = std::min(im.c, 3);
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        const glyph_cell *cell = cell_of(size, *p);
        if (!cell) continue;
        for (int j = 0; j < h; ++j) {
            const int ty = y + j;
            if (ty < 0 || ty >= im.h) continue;
            for (int i = 0; i < cell->width; ++i) {
                const int tx = x + i;
                if (tx < 0 || tx >= im.w) continue;
                const float a = glyph_ink[cell->offset + (size_t)j * cell->width + i] / 255.f;
                // Uncovered pixels keep the background exactly.
                if (a == 0) continue;
                for (int k = 0; k < channels; ++k) {
                    float &d = im.data[tx + (size_t)im.w * (ty + (size_t)im.h * k)];
                    d = d * (1 - a) + rgb[k] * a;
                }
            }
        }
        // Advancing one column less than the width keeps drawn text as wide as font_text_width
        // measures it.
        x += cell->width - 1;
    }
}
