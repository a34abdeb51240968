// What both themes share: the theme record and the decision chain that picks an object's
// styles by its class.
#pragma once

#include <lib/lv_engine/lvgl.h>

#define MY_THEME_MAX_STYLES 25
#define MY_THEME_MAX_REFS 4

typedef struct {
    lv_theme_t base;
    lv_style_t styles[MY_THEME_MAX_STYLES];
} my_theme_t;

// One style of the theme under a selector (part and state).
typedef struct {
    uint8_t style;
    lv_style_selector_t selector;
} MyThemeStyleRef;

// The styles of one class, by its exact name, in the order they are added.
typedef struct {
    const char* class_name;
    uint8_t count;
    MyThemeStyleRef refs[MY_THEME_MAX_REFS];
} MyThemeClassRule;

// The styles the fixed steps of the chain use.
typedef struct {
    uint8_t screen;
    uint8_t normal;
    uint8_t focused;
    uint8_t scrollbar;
    const MyThemeClassRule* rules;
    size_t rule_count;
} MyThemeRules;

#define MY_THEME_ON_FOCUS (LV_PART_MAIN | LV_STATE_FOCUSED)
#define MY_THEME_ON_EDIT (LV_PART_MAIN | LV_STATE_EDITED)
#define MY_THEME_WHEN_DISABLED (LV_PART_MAIN | LV_STATE_DISABLED)

// Allocates the theme for the display with its three fonts from the registry and `apply`.
my_theme_t* my_theme_alloc(lv_display_t* disp, const char* small, const char* normal, const char* large,
                           lv_theme_apply_cb_t apply);
// Loads a font by path through the registry (the default font when it cannot be loaded).
const lv_font_t* my_theme_load_font(const char* path);
void my_theme_apply_rules(my_theme_t* theme, const MyThemeRules* rules, lv_obj_t* obj);
