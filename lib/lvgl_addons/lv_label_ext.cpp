/*
 * Turns line counts and scroll speeds into ordinary style values on the label's main part. The
 * values are computed once from the current font, spacing and width, so they must be set again
 * when one of these changes.
 */
#include <lib/lvgl_addons/lv_label_ext.h>

#include <core/check.h>
#include <lib/lv_engine/font/lv_font.h>
#include <lib/lv_engine/lv_log.h>

// Spaces between the end of a scrolling text and its start again.
#define LV_LABEL_EXT_GAP_SPACES 3

void lv_label_ext_set_max_lines(lv_obj_t* label, uint32_t lines) {
    LV_ASSERT_NULL(label);
    velk_check(lines != 0);
    const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
    int32_t line_space = lv_obj_get_style_text_line_space(label, LV_PART_MAIN);
    // Spacing lies between lines only: 2 lines of height 16 with spacing 4 give 36.
    int32_t height = (int32_t)lines * lv_font_get_line_height(font) + ((int32_t)lines - 1) * line_space;
    lv_obj_set_style_max_height(label, height, LV_PART_MAIN);
}

uint32_t lv_label_ext_anim_duration(const lv_font_t* font, int32_t width, uint32_t px_per_min) {
    velk_check(px_per_min != 0);
    int64_t distance = (int64_t)width + LV_LABEL_EXT_GAP_SPACES * (int64_t)lv_font_get_glyph_width(font, ' ', ' ');
    if(distance < 0) distance = 0;
    // Multiplying first keeps the precision, and 64 bits hold the product. A width of 180 with
    // spaces of 4 gives 192 pixels; at 1920 per minute that is 6000 ms.
    return (uint32_t)((uint64_t)distance * 60000u / px_per_min);
}

void lv_label_ext_set_anim_speed(lv_obj_t* label, uint32_t px_per_min) {
    LV_ASSERT_NULL(label);
    velk_check(px_per_min != 0);
    const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
    uint32_t duration = lv_label_ext_anim_duration(font, lv_obj_get_content_width(label), px_per_min);
    // Stops repetition: a STYLE_CHANGED handler that calls this function again ends here once the
    // duration is settled.
    if(duration == lv_obj_get_style_anim_duration(label, LV_PART_MAIN)) return;
    lv_obj_set_style_anim_duration(label, duration, LV_PART_MAIN);
    lv_obj_send_event(label, LV_EVENT_STYLE_CHANGED, NULL);
}
