// The walk every reduced-precision fast path makes over its rows and panels: panels in chunks that
// stay in the second-level cache, and within a chunk a block of rows (whose weights stay in the first
// level) against each panel in turn.
#pragma once
#include "cpu/low_precision.h"

template <typename Tile>
inline void walk_lowp_tiles(int m0, int m1, int p0, int p1, size_t panel_bytes, int rows_per_tile, Tile tile)
{
    const int chunk = panel_bytes ? (int)((size_t)256 * 1024 / panel_bytes) + 1 : p1 - p0;
    for (int q0 = p0; q0 < p1; q0 += chunk) {
        const int q1 = q0 + chunk < p1 ? q0 + chunk : p1;
        for (int m = m0; m < m1; m += rows_per_tile) {
            const int rows = m1 - m < rows_per_tile ? m1 - m : rows_per_tile;
            for (int p = q0; p < q1; ++p) tile(m, rows, p);
        }
    }
}
