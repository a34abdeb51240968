// Two settings the engine's label lacks: a height limit in lines, and a scroll speed for long
// texts in pixels per minute (turned into the label's animation duration).
#pragma once

#include <lib/lv_engine/lv_obj.h>

#ifdef __cplusplus
extern "C" {
#endif

// Maximum height: lines × line height of the label's font + (lines − 1) × its line spacing.
void lv_label_ext_set_max_lines(lv_obj_t* label, uint32_t lines);
// A full scroll covers the content width plus three space characters of the label's font.
void lv_label_ext_set_anim_speed(lv_obj_t* label, uint32_t px_per_min);
// The animation duration that speed gives for `width` pixels of content in `font`.
uint32_t lv_label_ext_anim_duration(const lv_font_t* font, int32_t width, uint32_t px_per_min);

#ifdef __cplusplus
}
#endif
