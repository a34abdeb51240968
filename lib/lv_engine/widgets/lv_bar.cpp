/*
 * Implements a bar widget whose indicator covers a share of the content area proportional to its
 * value. The setters keep the value inside the range and request a redraw; the event handler later
 * turns value and range into a rectangle.
 */
#include <lib/lv_engine/widgets/lv_bar.h>

#include <lib/lv_engine/draw/lv_draw.h>

#define MY_CLASS (&lv_bar_class)

static void lv_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_bar_event(const lv_obj_class_t* class_p, lv_event_t* e);

// Filled by position, so the entries must follow the field order of lv_obj_class_t.
const lv_obj_class_t lv_bar_class = {
    &lv_obj_class,
    lv_bar_constructor,
    NULL,
    lv_bar_event,
    NULL,
    "lv_bar",
    260, // twice the default DPI
    13,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_bar_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_bar_t* bar = (lv_bar_t*)obj;
    bar->min_value = 0;
    bar->max_value = 100;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CHECKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim) {
    // The value changes at once, whatever anim says.
    LV_UNUSED(anim);
    lv_bar_t* bar = (lv_bar_t*)obj;
    value = LV_CLAMP(bar->min_value, value, bar->max_value);
    // Compared after clamping, so setting 150 on a bar already at its maximum of 100 causes no
    // redraw.
    if(value == bar->cur_value) return;
    bar->cur_value = value;
    lv_obj_invalidate(obj);
}

void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    lv_bar_t* bar = (lv_bar_t*)obj;
    // Swapped limits are put in order, since the clamp and the drawing rely on min <= max.
    if(min > max) {
        int32_t t = min;
        min = max;
        max = t;
    }
    bar->min_value = min;
    bar->max_value = max;
    // A narrower range can leave the old value outside: 80 becomes 50 when the range turns into 0
    // to 50.
    bar->cur_value = LV_CLAMP(min, bar->cur_value, max);
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) { return ((const lv_bar_t*)obj)->cur_value; }
int32_t lv_bar_get_min_value(const lv_obj_t* obj) { return ((const lv_bar_t*)obj)->min_value; }
int32_t lv_bar_get_max_value(const lv_obj_t* obj) { return ((const lv_bar_t*)obj)->max_value; }

static void lv_bar_draw_indicator(lv_obj_t* obj, lv_layer_t* layer) {
    lv_bar_t* bar = (lv_bar_t*)obj;
    lv_area_t area;
    lv_obj_get_content_coords(obj, &area);
    int32_t range = bar->max_value - bar->min_value;
    // An empty range would divide by zero below.
    if(range <= 0 || !lv_area_is_valid(&area)) return;
    int32_t w = lv_area_get_width(&area), h = lv_area_get_height(&area);
    // Being 64-bit, it makes the product with the width or height 64-bit too.
    int64_t part = bar->cur_value - bar->min_value;
    // Wide or square bars fill from the left: width 200, range 0 to 100 and value 25 give 50
    // pixels, ending at x1 + 49.
    if(w >= h) {
        int32_t fill = (int32_t)(w * part / range);
        if(fill <= 0) return;
        area.x2 = area.x1 + fill - 1;
    } else {
        int32_t fill = (int32_t)(h * part / range);
        // Division truncates, so a small value can give 0 pixels and draw nothing.
        if(fill <= 0) return;
        // Tall bars keep the bottom edge and grow upwards.
        area.y1 = area.y2 - fill + 1;
    }
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    lv_obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &dsc);
    lv_draw_rect(layer, &dsc, &area);
}

static void lv_bar_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    // The base class handles the event first, so the indicator is drawn after anything the base
    // draws for it.
    lv_obj_event_base(MY_CLASS, e);
    if(lv_event_get_code(e) == LV_EVENT_DRAW_MAIN)
        lv_bar_draw_indicator(lv_event_get_current_target_obj(e), lv_event_get_layer(e));
}
