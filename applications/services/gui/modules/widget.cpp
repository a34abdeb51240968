/*
 * Gives LVGL objects a common base class that routes keys, picks display-specific styling and
 * draws its own fading scrollbar. Derived classes attach a WidgetClassData to their class's user
 * data, which is looked up here when a key, a draw or a styling request needs it. A key enters at
 * widget_input, travels down the tree and, if nobody takes it, may scroll a widget on the way back
 * up. That scroll raises LVGL scroll events, which widget_event turns into a solid scrollbar and a
 * delayed fade. The flag is_scrollbar_enabled gates both the drawing and the key scrolling.
 */
#include <applications/services/gui/modules/widget.h>

#include <core/check.h>

// After the last scroll event the bar stays solid for 2000 ms and fades for 350 ms, so it is gone
// after 2350 ms.
#define SCROLLBAR_FADE_DELAY_MS 2000
#define SCROLLBAR_FADE_MS 350

static void widget_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void widget_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t widget_class = {
    &lv_obj_class,
    widget_constructor,
    NULL,
    widget_event,
    NULL,
    "widget",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(Widget),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static void widget_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    // The engine's own scrollbar is switched off because widget_event draws one; otherwise two
    // bars would overlap.
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    ((Widget*)obj)->is_scrollbar_enabled = false;
}

// The cast is unchecked, so a class derived from widget_class must carry either NULL or a
// WidgetClassData as its user data.
static const WidgetClassData* widget_class_data(const lv_obj_class_t* class_p) {
    return (const WidgetClassData*)class_p->user_data;
}

static void widget_scrollbar_opa_exec(void* var, int32_t value) {
    lv_obj_t* obj = (lv_obj_t*)var;
    lv_obj_set_style_bg_opa(obj, (lv_opa_t)value, LV_PART_SCROLLBAR);
    lv_obj_invalidate(obj);
}

// Shows the scrollbar at once and fades it out after a while.
static void widget_scrollbar_wake(lv_obj_t* obj) {
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_SCROLLBAR);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, widget_scrollbar_opa_exec);
    lv_anim_set_values(&a, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_delay(&a, SCROLLBAR_FADE_DELAY_MS);
    lv_anim_set_duration(&a, SCROLLBAR_FADE_MS);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    // LVGL keeps one animation per object and setter, so a further scroll restarts the countdown
    // instead of adding a second fade.
    lv_anim_start(&a);
}

static void widget_scrollbar_draw_default_thumb(lv_obj_t* obj, lv_layer_t* layer, const lv_area_t* track) {
    int32_t top = lv_obj_get_scroll_top(obj);
    int32_t bottom = lv_obj_get_scroll_bottom(obj);
    int32_t track_h = lv_area_get_height(track);
    int32_t obj_h = lv_obj_get_height(obj);
    // The thumb takes the visible share of the content: a track of 100, a height of 100 and 50
    // hidden at each end give 100 * 100 / 200 = 50. The style's length is the lower limit, so very
    // long content still gets a visible thumb.
    int32_t thumb_h = track_h * obj_h / (obj_h + top + bottom);
    int32_t length = lv_obj_get_style_length(obj, LV_PART_SCROLLBAR);
    if(length > thumb_h) thumb_h = length;
    lv_area_t thumb = *track;
    if(top + bottom > 0) {
        int32_t room = track_h - thumb_h;
        int32_t span = top + bottom;
        // Rounded up, so the thumb leaves the top as soon as one pixel is hidden there. With a
        // room of 50 and a span of 100, top = 1 gives (50 + 99) / 100 = 1, and top = 100 gives 50,
        // which ends the thumb exactly at the track's end.
        thumb.y1 = track->y1 + (top * room + span - 1) / span;
        thumb.y2 = thumb.y1 + thumb_h - 1;
    }
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_SCROLLBAR);
    dsc.bg_opa = lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR);
    dsc.radius = lv_obj_get_style_radius(obj, LV_PART_SCROLLBAR);
    lv_draw_rect(layer, &dsc, &thumb);
}

static void widget_scrollbar_draw(lv_obj_t* obj, lv_layer_t* layer) {
    if(lv_obj_get_scroll_top(obj) <= 0 && lv_obj_get_scroll_bottom(obj) <= 0) return;
    lv_area_t track;
    int32_t width = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    track.x2 = obj->coords.x2 - lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
    // Areas include both end pixels, hence the + 1: x2 = 125 and a width of 3 cover 123 to 125.
    track.x1 = track.x2 - width + 1;
    track.y1 = obj->coords.y1 + lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR);
    track.y2 = obj->coords.y2 - lv_obj_get_style_pad_bottom(obj, LV_PART_SCROLLBAR);
    lv_opa_t bg_opa = lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR);
    lv_opa_t outline_opa = lv_obj_get_style_outline_opa(obj, LV_PART_SCROLLBAR);
    // The track's opacity is the thumb's scaled by the outline opacity, so both fade together: 255
    // and 128 give 127, and 0 hides both.
    lv_draw_fill(layer, &track, lv_obj_get_style_outline_color(obj, LV_PART_SCROLLBAR),
                 (lv_opa_t)((uint32_t)bg_opa * outline_opa / 256));
    // The nearest class with a thumb callback wins, so derived classes inherit it. If it returns
    // false, the default thumb is drawn and no class further up is asked.
    for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class) {
        const WidgetClassData* data = widget_class_data(c);
        if(data && data->draw_scrollbar_thumb) {
            if(data->draw_scrollbar_thumb(obj, layer, &track)) return;
            break;
        }
        if(c == &widget_class) break;
    }
    widget_scrollbar_draw_default_thumb(obj, layer, &track);
}

static void widget_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    Widget* widget = (Widget*)obj;
    lv_event_code_t code = lv_event_get_code(e);
    if(widget->is_scrollbar_enabled) {
        if(code == LV_EVENT_SCROLL_BEGIN || code == LV_EVENT_SCROLL) widget_scrollbar_wake(obj);
        // By this event the children are already drawn, so the bar lies on top of them.
        if(code == LV_EVENT_DRAW_POST) widget_scrollbar_draw(obj, lv_event_get_layer(e));
    }
    // Passing widget_class makes LVGL go on with that class's base. Passing the object's own class
    // would lead a derived object back into this handler without end.
    lv_obj_event_base(&widget_class, e);
}

Widget* widget_alloc(Widget* parent) {
    // LVGL takes a null parent as a request for a new screen, so it has to be stopped here.
    velk_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&widget_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (Widget*)obj;
}

void widget_free(Widget* widget) {
    velk_check(widget);
    lv_obj_delete(&widget->base);
}

void widget_set_width(Widget* widget, int32_t width) {
    velk_check(widget);
    lv_obj_set_width(&widget->base, width);
}

void widget_set_height(Widget* widget, int32_t height) {
    velk_check(widget);
    lv_obj_set_height(&widget->base, height);
}

void widget_set_size_content(Widget* widget) {
    velk_check(widget);
    lv_obj_set_size(&widget->base, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
}

void widget_set_align(Widget* widget, Align align) {
    velk_check(widget);
    // Align uses the same numbers as lv_align_t up to the centre, which makes the cast valid; the
    // check keeps out the engine's later values, which place an object outside another.
    velk_check(align < AlignMax);
    lv_obj_set_align(&widget->base, (lv_align_t)align);
}

// Sets the main part only. The scrollbar part has its own padding, which insets the track.
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    velk_check(widget);
    lv_obj_set_style_pad_left(&widget->base, left, LV_PART_MAIN);
    lv_obj_set_style_pad_right(&widget->base, right, LV_PART_MAIN);
    lv_obj_set_style_pad_top(&widget->base, top, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(&widget->base, bottom, LV_PART_MAIN);
}

void widget_set_margin(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    velk_check(widget);
    lv_obj_set_style_margin_left(&widget->base, left, LV_PART_MAIN);
    lv_obj_set_style_margin_right(&widget->base, right, LV_PART_MAIN);
    lv_obj_set_style_margin_top(&widget->base, top, LV_PART_MAIN);
    lv_obj_set_style_margin_bottom(&widget->base, bottom, LV_PART_MAIN);
}

void widget_set_ignore_layout(Widget* widget, bool ignore) {
    velk_check(widget);
    lv_obj_update_flag(&widget->base, LV_OBJ_FLAG_IGNORE_LAYOUT, ignore);
}

// Enabling starts no fade: the bar shows at its styled opacity until the first scroll.
void widget_set_scrollbar_enabled(Widget* widget, bool enabled) {
    velk_check(widget);
    widget->is_scrollbar_enabled = enabled;
    lv_obj_invalidate(&widget->base);
}

bool widget_is_widget(const lv_obj_t* obj) { return obj && lv_obj_has_class(obj, &widget_class); }

// Up and Down move the view by an eighth of the display's height, when the scrollbar is enabled:
// Down shows what lies below (the engine's scroll distance moves the content, hence the sign).
static bool widget_input_default(Widget* widget, const InputEvent* event) {
    if(!widget->is_scrollbar_enabled || event->type != InputTypeShort) return false;
    if(event->key != InputKeyUp && event->key != InputKeyDown) return false;
    int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(&widget->base)) / 8;
    // The scroll stops at the content's ends, but the key counts as consumed there too, so an
    // outer widget does not start scrolling instead.
    lv_obj_scroll_by_bounded(&widget->base, 0, event->key == InputKeyUp ? step : -step, LV_ANIM_OFF);
    return true;
}

// A hidden widget blocks its whole subtree. Only the callback of the object's exact class is
// asked, unlike styling and thumb drawing, which search the base classes too; if it consumes the
// event, the children do not see it.
bool widget_input(Widget* widget, const InputEvent* event) {
    velk_check(widget);
    velk_check(event);
    lv_obj_t* obj = &widget->base;
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    const WidgetClassData* data = widget_class_data(obj->class_p);
    if(data && data->input_callback && data->input_callback(widget, event)) return true;
    bool consumed = false;
    // Every child sees the event, whoever consumed it before.
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) {
        lv_obj_t* child = lv_obj_get_child(obj, (int32_t)i);
        if(widget_is_widget(child)) consumed |= widget_input((Widget*)child, event);
    }
    if(consumed) return true;
    return widget_input_default(widget, event);
}

void widget_style(const lv_obj_class_t* class_p, Widget* widget) {
    velk_check(widget);
    GuiDisplayId display = gui_get_display_id(widget);
    const lv_obj_class_t* c = class_p ? class_p->base_class : widget->base.class_p;
    for(; c && c != &lv_obj_class; c = c->base_class) {
        const WidgetClassData* data = widget_class_data(c);
        if(data && data->style_callbacks[display]) {
            // The callback receives the class it was found on, not the widget's own. It can pass
            // that to widget_style to apply the next styling further up; NULL would find the same
            // callback again.
            data->style_callbacks[display](c, widget);
            return;
        }
    }
}
