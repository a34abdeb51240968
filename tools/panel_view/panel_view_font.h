// The view's text font: a 6×13 fixed bitmap font, one byte a row (bit 7 the leftmost pixel).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t PANEL_VIEW_GLYPH_WIDTH = 6;
constexpr uint32_t PANEL_VIEW_GLYPH_HEIGHT = 13;

struct PanelViewGlyph {
    uint32_t code;
    uint8_t rows[PANEL_VIEW_GLYPH_HEIGHT];
};

// Ascending code points.
extern const PanelViewGlyph panel_view_glyphs[];
extern const size_t panel_view_glyph_count;
