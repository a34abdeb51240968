// Draws text in a font with the engine (white on black, RGB888) and keeps the frame.
#pragma once

#include "asset_png.h"

#include <lib/lv_engine/lvgl.h>

#include <string>

// Renders `text` in `font` into an image just large enough for it, plus `margin` pixels on
// every side.
AssetImage asset_render_text(const lv_font_t* font, const std::string& text, int32_t margin);
