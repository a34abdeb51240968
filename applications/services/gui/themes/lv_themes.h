// The two themes: the front matrix's and the back OLED's. Each decides every style an object
// gets when it is created, by its class; their fonts come from the font registry.
#pragma once

#include <lib/lv_engine/lvgl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LV_THEME_FONT_DIR "/ext/apps_assets/shared/fonts/"
#define LV_THEME_FONT_REGULAR_5 LV_THEME_FONT_DIR "lumo_regular_5.font"
#define LV_THEME_FONT_REGULAR_7 LV_THEME_FONT_DIR "lumo_regular_7.font"
#define LV_THEME_FONT_REGULAR_9 LV_THEME_FONT_DIR "lumo_regular_9.font"
#define LV_THEME_FONT_REGULAR_14 LV_THEME_FONT_DIR "lumo_regular_14.font"
#define LV_THEME_FONT_BOLD_10 LV_THEME_FONT_DIR "lumo_bold_10.font"

// Both wait for the "font_registry" record. The theme lives for the whole run.
lv_theme_t* lv_theme_front_alloc(lv_display_t* disp);
lv_theme_t* lv_theme_back_alloc(lv_display_t* disp);

#ifdef __cplusplus
}
#endif
