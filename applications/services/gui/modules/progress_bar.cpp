/*
 * Builds a track object with one fill child and shows a value by resizing that child in percent,
 * so LVGL recomputes the fill when the track's size changes. The constructor creates the fill,
 * which LVGL deletes together with the track.
 */
#include <applications/services/gui/modules/progress_bar.h>

#include <core/check.h>

struct ProgressBar {
    Widget base;
    lv_obj_t* bar;
};

static void progress_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t progress_bar_class = {
    &widget_class,
    progress_bar_constructor,
    NULL,
    NULL,
    NULL,
    "widget-progress-bar",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(ProgressBar),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Starts with no width, so a new bar is empty until progress_bar_set_value runs. The instance size
// 0 makes LVGL take the size of the base class, as the fill adds no fields.
const lv_obj_class_t progress_bar_fill_class = {
    &lv_obj_class,
    NULL,
    NULL,
    NULL,
    NULL,
    "widget-progress-bar-fill",
    LV_PCT(0),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    0,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static void progress_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    ProgressBar* bar = (ProgressBar*)obj;
    bar->bar = lv_obj_class_create_obj(&progress_bar_fill_class, obj);
    lv_obj_class_init_obj(bar->bar);
}

ProgressBar* progress_bar_alloc(Widget* parent) {
    velk_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&progress_bar_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (ProgressBar*)obj;
}

Widget* progress_bar_get_base(ProgressBar* bar) {
    velk_check(bar);
    return &bar->base;
}

lv_obj_t* progress_bar_get_fill(ProgressBar* bar) {
    velk_check(bar);
    return bar->bar;
}

void progress_bar_set_value(ProgressBar* bar, int32_t value) {
    velk_check(bar);
    // With a content width of 200 pixels, a value of 40 gives a fill of 80.
    lv_obj_set_size(bar->bar, LV_PCT(value), LV_PCT(100));
}
