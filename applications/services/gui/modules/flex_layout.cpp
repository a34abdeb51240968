/*
 * Builds a flex container whose flow is chosen at allocation and sizes children as LVGL reports
 * their creation. The flow is in the style before the caller gets the layout, so the event handler
 * can read it there to decide between width and height. Spacing reads the same style to pick the
 * gap to write.
 */
#include <applications/services/gui/modules/flex_layout.h>

#include <core/check.h>

static void flex_layout_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t flex_layout_class = {
    &widget_class,
    NULL,
    NULL,
    flex_layout_event,
    NULL,
    "widget-flex-layout",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(FlexLayout),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Indexed by FlexLayoutAlign, so the entries must keep the order of that enum: value 3, space
// evenly, picks the fourth entry.
static const lv_flex_align_t flex_layout_align_map[FlexLayoutAlignMax] = {
    LV_FLEX_ALIGN_START,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
};

// A child made directly in the layout stretches across the flow.
static void flex_layout_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    // The base class handles the event first; after any result but OK the object may be gone, so
    // nothing below may touch it.
    if(lv_obj_event_base(&flex_layout_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) != LV_EVENT_CHILD_CREATED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    // This compares the exact class, so an object of a class derived from flex_layout_class does
    // not stretch its children.
    if(!lv_obj_check_type(obj, &flex_layout_class)) return;
    lv_obj_t* child = (lv_obj_t*)lv_event_get_param(e);
    if(!child || lv_obj_get_parent(child) != obj) return;
    lv_flex_flow_t flow = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN);
    // LVGL sends this event after the child's constructor has run, so the size set here replaces
    // one set there, while the code creating the child can still change it afterwards. A wrapping
    // flow matches neither test.
    if(flow == LV_FLEX_FLOW_COLUMN) lv_obj_set_width(child, LV_PCT(100));
    if(flow == LV_FLEX_FLOW_ROW) lv_obj_set_height(child, LV_PCT(100));
}

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    velk_check(parent);
    velk_check(type < FlexLayoutTypeMax);
    lv_obj_t* obj = lv_obj_class_create_obj(&flex_layout_class, &parent->base);
    lv_obj_class_init_obj(obj);
    lv_obj_set_flex_flow(obj, type == FlexLayoutTypeColumn ? LV_FLEX_FLOW_COLUMN : LV_FLEX_FLOW_ROW);
    return (FlexLayout*)obj;
}

void flex_layout_free(FlexLayout* layout) { widget_free(layout); }

Widget* flex_layout_get_base(FlexLayout* layout) {
    velk_check(layout);
    return layout;
}

void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
    velk_check(layout);
    if(lv_obj_get_style_flex_flow(&layout->base, LV_PART_MAIN) & LV_FLEX_COLUMN)
        lv_obj_set_style_pad_row(&layout->base, spacing, LV_PART_MAIN);
    else
        lv_obj_set_style_pad_column(&layout->base, spacing, LV_PART_MAIN);
}

void flex_layout_set_align(FlexLayout* layout, FlexLayoutAlign main, FlexLayoutAlign cross,
                           FlexLayoutAlign track_cross) {
    velk_check(layout);
    velk_check(main < FlexLayoutAlignMax);
    // Relies on start, end and center being the three lowest enum values; the spacing modes have
    // no meaning for one child across its track.
    velk_check(cross <= FlexLayoutAlignCenter);
    velk_check(track_cross < FlexLayoutAlignMax);
    lv_obj_set_flex_align(&layout->base, flex_layout_align_map[main], flex_layout_align_map[cross],
                          flex_layout_align_map[track_cross]);
}

void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow) {
    velk_check(layout);
    velk_check(child);
    if(lv_obj_get_parent(&child->base) != &layout->base) return;
    // Children share the free space in proportion to their grow: 90 free pixels between grows of 1
    // and 2 give 30 and 60, and 0 takes no share.
    lv_obj_set_flex_grow(&child->base, grow);
}
