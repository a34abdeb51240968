/*
 * Provides what list widgets share: a column layout, a focus group that stops at its ends,
 * scrolling without animation and a scrollbar thumb placed by focus. The constructor creates the
 * group, and a derived class adds its rows to it. Drawing the thumb reads that group, so the thumb
 * follows the focused child and not the scroll offset.
 */
#include <applications/services/gui/modules/menu_base.h>

#include <core/check.h>

static void menu_base_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void menu_base_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

static const WidgetClassData menu_base_class_data = {NULL, {NULL, NULL}, menu_base_draw_scrollbar_thumb};

const lv_obj_class_t menu_base_class = {
    &widget_class,
    menu_base_constructor,
    menu_base_destructor,
    NULL,
    (void*)&menu_base_class_data,
    "widget-menu-base",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(MenuBase),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Scrolling to a newly focused item jumps there.
static void menu_base_on_scroll_begin(lv_event_t* e) {
    // LVGL passes the scroll animation about to start, or NULL when the scroll is not animated; a
    // duration of 0 makes it finish at once.
    lv_anim_t* anim = (lv_anim_t*)lv_event_get_param(e);
    if(anim) anim->duration = 0;
}

// The group goes before the children do, so deleting them moves no focus from one to the next.
static void menu_base_on_delete(lv_event_t* e) {
    MenuBase* menu = (MenuBase*)lv_event_get_current_target_obj(e);
    lv_group_delete(menu->group);
    menu->group = NULL;
}

static void menu_base_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    MenuBase* menu = (MenuBase*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(obj, menu_base_on_scroll_begin, LV_EVENT_SCROLL_BEGIN, NULL);
    lv_obj_add_event_cb(obj, menu_base_on_delete, LV_EVENT_DELETE, NULL);
    menu->group = lv_group_create();
    lv_group_set_wrap(menu->group, false);
}

static void menu_base_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    MenuBase* menu = (MenuBase*)obj;
    lv_group_delete(menu->group);
    menu->group = NULL;
}

// Draws nothing and returns false unless vertical scroll snapping is on. Otherwise the track is
// split evenly among the children: with a track of 100, 4 children and a small style length, the
// thumb is 25 high, and for child 2 it starts at (1 + 2 * 75) / 3 = 50. For the last child it
// starts at 75 and ends exactly at the bottom of the track.
bool menu_base_draw_scrollbar_thumb(lv_obj_t* obj, lv_layer_t* layer, const lv_area_t* track) {
    if(lv_obj_get_scroll_snap_y(obj) == LV_SCROLL_SNAP_NONE) return false;
    MenuBase* menu = (MenuBase*)obj;
    int32_t n = (int32_t)lv_obj_get_child_count(obj);
    int32_t track_h = lv_area_get_height(track);
    lv_obj_t* focused = lv_group_get_focused(menu->group);
    // With no focus, or with the focus on something that is not a direct child, the thumb stays at
    // the top.
    int32_t i = focused && lv_obj_get_parent(focused) == obj ? lv_obj_get_index(focused) : 0;
    int32_t thumb_h = n > 0 ? track_h / n : track_h;
    int32_t length = lv_obj_get_style_length(obj, LV_PART_SCROLLBAR);
    // The style's length acts as a minimum, so a long list does not shrink the thumb to nothing: a
    // length of 40 replaces the 25 above.
    if(length >= thumb_h) thumb_h = length;
    // The focused child's rounded share of the track that the thumb does not cover.
    int32_t y = n <= 1 ? 0 : ((n - 1) / 2 + i * (track_h - thumb_h)) / (n - 1);
    lv_area_t thumb = *track;
    thumb.y1 = track->y1 + y;
    // LVGL areas include their last pixel, hence the - 1: a thumb 25 high starting at 50 ends at
    // 74.
    thumb.y2 = thumb.y1 + thumb_h - 1;
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_SCROLLBAR);
    dsc.bg_opa = lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR);
    dsc.radius = lv_obj_get_style_radius(obj, LV_PART_SCROLLBAR);
    lv_draw_rect(layer, &dsc, &thumb);
    return true;
}
