/*
 * Renders a text once on a temporary LVGL display and returns the frame as an RGB image. The text
 * is measured first to size the display, then a draw callback on its screen paints it during one
 * forced refresh. The callback's data and the pixel buffer are locals of the rendering function,
 * so the display must be deleted before they go away.
 */
#include "asset_render.h"

#include <vector>

namespace {
// LVGL renders straight into the caller's buffer, so there is nothing to copy; reporting ready
// lets the refresh finish.
void asset_render_flush(lv_display_t* disp, const lv_area_t*, uint8_t*) { lv_display_flush_ready(disp); }

struct AssetRenderText {
    const lv_font_t* font;
    const char* text;
    int32_t margin;
};

// Draws the text straight with the renderer, so that glyphs reaching past their advance (or
// left of the pen) are not clipped the way a label clips them.
void asset_render_draw(lv_event_t* e) {
    auto* t = static_cast<AssetRenderText*>(lv_event_get_user_data(e));
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_draw_label_dsc_t dsc;
    lv_draw_label_dsc_init(&dsc);
    dsc.font = t->font;
    dsc.text = t->text;
    dsc.color = lv_color_white();
    // The same flag as in the measuring call: no wrapping at a width, so the drawn lines match the
    // measured ones.
    dsc.flag = LV_TEXT_FLAG_EXPAND;
    lv_area_t area = obj->coords;
    area.x1 += t->margin;
    area.y1 += t->margin;
    lv_draw_label(lv_event_get_layer(e), &dsc, &area);
}
} // namespace

AssetImage asset_render_text(const lv_font_t* font, const std::string& text, int32_t margin) {
    lv_point_t size;
    lv_text_get_size(&size, text.c_str(), font, 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_EXPAND);
    int32_t w = LV_MAX(1, size.x + 2 * margin);
    int32_t h = LV_MAX(1, size.y + 2 * margin);
    std::vector<uint8_t> buf((size_t)w * h * 3);
    lv_display_t* disp = lv_display_create(w, h);
    lv_display_t* saved = lv_display_get_default();
    lv_display_set_default(disp);
    lv_display_set_color_format(disp, LV_COLOR_FORMAT_RGB888);
    lv_display_set_buffers(disp, buf.data(), nullptr, (uint32_t)buf.size(), LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_flush_cb(disp, asset_render_flush);
    AssetRenderText t = {font, text.c_str(), margin};
    lv_obj_add_event_cb(lv_display_get_screen_active(disp), asset_render_draw, LV_EVENT_DRAW_MAIN, &t);
    lv_refr_now(disp);
    AssetImage img;
    img.width = (uint32_t)w;
    img.height = (uint32_t)h;
    img.channels = 3;
    img.pixels.resize(buf.size());
    // The frame holds blue, green, red; PNG wants red first.
    for(size_t i = 0; i < buf.size(); i += 3) {
        img.pixels[i] = buf[i + 2];
        img.pixels[i + 1] = buf[i + 1];
        img.pixels[i + 2] = buf[i];
    }
    lv_display_delete(disp);
    // With no display before, the new one became the default by itself and `saved` points at it;
    // the deleted pointer must not be restored.
    lv_display_set_default(saved == disp ? lv_display_get_next(nullptr) : saved);
    return img;
}
