// How the two panels look to a person: the front LED matrix and the back OLED side by side on one
// RGB picture, each pixel enlarged with the gaps a real panel has between its pixels. The scene
// pictures, the update's animation and the live window all draw through this one module, so a
// picture of a moment is the same wherever it is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A panel picture as the panel models give it: 8-bit grey (channels 1) or RGB (channels 3).
struct PanelPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    std::vector<uint8_t> pixels;
};

// An RGB888 picture, rows top first.
struct PanelViewImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// The layout: the front's 72×16 LEDs each an 8-pixel cell with a round dot of diameter 6 (unlit
// LEDs a faint dot on the dark board), the back's 160×80 pixels each a 4-pixel cell lit 3×3 with
// a one-pixel gap, side by side with a margin around them.
constexpr uint32_t PANEL_VIEW_FRONT_WIDTH = 72;
constexpr uint32_t PANEL_VIEW_FRONT_HEIGHT = 16;
constexpr uint32_t PANEL_VIEW_BACK_WIDTH = 160;
constexpr uint32_t PANEL_VIEW_BACK_HEIGHT = 80;
constexpr uint32_t PANEL_VIEW_FRONT_CELL = 8;
constexpr uint32_t PANEL_VIEW_BACK_CELL = 4;
constexpr uint32_t PANEL_VIEW_MARGIN = 16;
constexpr uint32_t PANEL_VIEW_WIDTH = PANEL_VIEW_MARGIN * 3 + PANEL_VIEW_FRONT_WIDTH * PANEL_VIEW_FRONT_CELL +
                                      PANEL_VIEW_BACK_WIDTH * PANEL_VIEW_BACK_CELL;
constexpr uint32_t PANEL_VIEW_HEIGHT = PANEL_VIEW_MARGIN * 2 + PANEL_VIEW_BACK_HEIGHT * PANEL_VIEW_BACK_CELL;

// Both panels side by side, PANEL_VIEW_WIDTH × PANEL_VIEW_HEIGHT. A panel picture of the wrong
// size or kind (or none yet: width 0) is drawn dark, as a panel that shows nothing.
PanelViewImage panel_view_compose(const PanelPicture& front, const PanelPicture& back);

// `text` (UTF-8; what the font lacks shows as '?') in light grey on the view's background, in a
// strip `height` pixels high (at least PANEL_VIEW_TEXT_HEIGHT) and `width` wide, cut at the right.
constexpr uint32_t PANEL_VIEW_TEXT_HEIGHT = 13 + 8;
PanelViewImage panel_view_text_strip(const std::string& text, uint32_t width);

// `bottom` appended under `top` (the same width).
PanelViewImage panel_view_stack(const PanelViewImage& top, const PanelViewImage& bottom);
