/*
 * Builds a theme record and gives objects their styles when LVGL calls the theme's apply callback.
 * Each theme allocates its record here, fills the styles itself, and passes its own rule table
 * back in through that callback. Objects refer to the styles inside the record rather than copying
 * them, so the record must outlive them.
 */
#include <applications/services/gui/themes/lv_theme_rules.h>

#include <applications/services/font_registry/font_registry.h>
#include <applications/services/gui/modules/label.h>
#include <applications/services/gui/modules/widget.h>
#include <core/memmgr.h>
#include <core/record.h>

#include <string.h>

// Theme fonts are taken for the whole run and never returned.
const lv_font_t* my_theme_load_font(const char* path) {
    FontRegistry* registry = (FontRegistry*)velk_record_open(RECORD_FONT_REGISTRY);
    const lv_font_t* font = font_registry_load_font(registry, path);
    velk_record_close(RECORD_FONT_REGISTRY);
    return font;
}

my_theme_t* my_theme_alloc(lv_display_t* disp, const char* small, const char* normal, const char* large,
                           lv_theme_apply_cb_t apply) {
    my_theme_t* theme = (my_theme_t*)velk_malloc(sizeof(my_theme_t));
    memset(theme, 0, sizeof(my_theme_t));
    theme->base.disp = disp;
    theme->base.font_small = my_theme_load_font(small);
    theme->base.font_normal = my_theme_load_font(normal);
    theme->base.font_large = my_theme_load_font(large);
    theme->base.apply_cb = apply;
    theme->base.user_data = theme;
    // Initialises the whole array, including slots a theme leaves unused, before any property is
    // set.
    for(size_t i = 0; i < MY_THEME_MAX_STYLES; i++) lv_style_init(&theme->styles[i]);
    return theme;
}

static void my_theme_add(my_theme_t* theme, lv_obj_t* obj, uint8_t style, lv_style_selector_t selector) {
    lv_obj_add_style(obj, &theme->styles[style], selector);
}

void my_theme_apply_rules(my_theme_t* theme, const MyThemeRules* rules, lv_obj_t* obj) {
    // Stands outside the chain below, so a widget gets this in addition to its class styles.
    if(widget_is_widget(obj)) my_theme_add(theme, obj, rules->scrollbar, LV_PART_SCROLLBAR);
    // Tested first because a screen is usually a plain lv_obj too and would otherwise get the
    // normal style.
    if(!lv_obj_get_parent(obj)) {
        my_theme_add(theme, obj, rules->screen, LV_PART_MAIN);
    } else if(lv_obj_check_type(obj, &lv_obj_class) || lv_obj_check_type(obj, &widget_class)) {
        my_theme_add(theme, obj, rules->normal, LV_PART_MAIN);
    } else if(lv_obj_check_type(obj, &lv_bar_class)) {
        my_theme_add(theme, obj, rules->normal, LV_PART_MAIN);
        my_theme_add(theme, obj, rules->focused, LV_PART_INDICATOR);
    } else if(lv_obj_check_type(obj, &label_class)) {
        my_theme_add(theme, obj, rules->focused, LV_PART_MAIN);
    } else {
        const char* name = lv_obj_get_class(obj)->name;
        if(!name) return;
        for(size_t i = 0; i < rules->rule_count; i++) {
            const MyThemeClassRule* rule = &rules->rules[i];
            if(strcmp(rule->class_name, name) != 0) continue;
            for(uint8_t r = 0; r < rule->count; r++) my_theme_add(theme, obj, rule->refs[r].style, rule->refs[r].selector);
            return;
        }
    }
}
