// What the view modules share: classes that only name an engine object for the themes, object
// creation by class, and the texts every view draws.
#pragma once

#include <lib/lv_engine/lvgl.h>
#include <lib/lvgl_addons/lv_label_ext.h>

#define VIEW_CURSOR_TEXT "\xE2\x96\xB6" // ▶
#define VIEW_ARROW_LEFT_TEXT "\xE2\x80\xB9" // ‹
#define VIEW_ARROW_RIGHT_TEXT "\xE2\x80\xBA" // ›
#define VIEW_INFINITY_TEXT "\xE2\x88\x9E" // ∞
// Labels that scroll their text do so at this speed.
#define VIEW_LABEL_SCROLL_PX_PER_MIN 1000

// A class that adds nothing to its base but the name the themes style it by.
#define VIEW_NAMED_CLASS(var, base, name, width, height)                                         \
    const lv_obj_class_t var = {base, NULL, NULL, NULL, NULL, name, width, height,               \
                                LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT, 0, \
                                LV_OBJ_CLASS_THEME_INHERITABLE_FALSE}

// Creates an object of `class_p` under `parent` and runs its constructors.
static inline lv_obj_t* view_create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The label scrolls its text round at the views' speed, worked out from its laid-out width.
static inline void view_label_scroll(lv_obj_t* label) {
    lv_label_set_long_mode(label, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_obj_update_layout(label);
    lv_label_ext_set_anim_speed(label, VIEW_LABEL_SCROLL_PX_PER_MIN);
}
