/*
 * Builds a focusable column of text rows and turns short key presses into focus moves or a
 * callback. Each row is a child object of the list and a member of the list's focus group, so the
 * group holds the selection and no index is stored beside it. Focus events from the group reach
 * the row's event handler, which switches the cursor and starts or stops the text's scrolling.
 * Rows use the animation template in their list, so they can only be created inside a submenu.
 */
#include <applications/services/gui/modules/submenu.h>

#include <applications/services/gui/modules/view_common.h>
#include <core/check.h>
#include <lib/lvgl_addons/lv_label_ext.h>

static bool submenu_input_callback(Widget* widget, const InputEvent* event);
static void submenu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void submenu_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void submenu_item_event(const lv_obj_class_t* class_p, lv_event_t* e);

static const WidgetClassData submenu_class_data = {submenu_input_callback, {NULL, NULL}, NULL};

const lv_obj_class_t submenu_class = {
    &menu_base_class,
    submenu_constructor,
    NULL,
    NULL,
    (void*)&submenu_class_data,
    "widget-submenu",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(Submenu),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t submenu_item_class = {
    &lv_obj_class,
    submenu_item_constructor,
    NULL,
    submenu_item_event,
    NULL,
    "submenu-item",
    LV_PCT(100),
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(SubmenuItem),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static VIEW_NAMED_CLASS(submenu_cursor_class, &lv_label_class, "submenu-cursor", LV_SIZE_CONTENT, LV_SIZE_CONTENT);

// A scrolling primary text waits 1 s, scrolls, and starts again every 2.5 s.
static void submenu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_anim_t* a = &((Submenu*)obj)->item_anim_template;
    lv_anim_init(a);
    lv_anim_set_delay(a, 1000);
    lv_anim_set_repeat_delay(a, 2500);
    lv_anim_set_repeat_count(a, LV_ANIM_REPEAT_INFINITE);
}

static void submenu_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_obj_t* parent = lv_obj_get_parent(obj);
    // The cast to Submenu below reads item_anim_template, so a parent of another type would be
    // misread.
    velk_check(lv_obj_check_type(parent, &submenu_class));
    SubmenuItem* item = (SubmenuItem*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    item->cursor = view_create(&submenu_cursor_class, obj);
    lv_label_set_text_static(item->cursor, VIEW_CURSOR_TEXT);
    item->primary_label = lv_label_create(obj);
    lv_label_set_long_mode(item->primary_label, LV_LABEL_LONG_CLIP);
    // Takes the width left by the cursor; the auxiliary label is out of the row layout and lies
    // over the right end.
    lv_obj_set_flex_grow(item->primary_label, 1);
    // The style keeps this pointer. The template lives in the list, which LVGL frees only after
    // its children.
    lv_obj_set_style_anim(item->primary_label, &((Submenu*)parent)->item_anim_template, LV_PART_MAIN);
    item->auxiliary_label = lv_label_create(obj);
    lv_obj_add_flag(item->auxiliary_label, LV_OBJ_FLAG_IGNORE_LAYOUT);
    lv_obj_align(item->auxiliary_label, LV_ALIGN_RIGHT_MID, 0, 0);
    item->index = 0;
    item->callback = NULL;
    item->context = NULL;
    item->awaits_lazy_setup = true;
}

static void submenu_item_set_focused(SubmenuItem* item, bool focused) {
    lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, focused);
    if(!focused) {
        // Clipping ends the scrolling and shows the text from its start again.
        lv_label_set_long_mode(item->primary_label, LV_LABEL_LONG_CLIP);
        return;
    }
    lv_label_set_long_mode(item->primary_label, LV_LABEL_LONG_SCROLL_CIRCULAR);
    // Done once per row, on its first focus, because the text is set after the constructor ran.
    if(item->awaits_lazy_setup) {
        lv_obj_update_layout(item->primary_label); // the speed follows from the laid-out width
        lv_label_ext_set_anim_speed(item->primary_label, VIEW_LABEL_SCROLL_PX_PER_MIN);
        item->awaits_lazy_setup = false;
    }
}

static void submenu_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    // The base class handles the event first, so LVGL's own focus handling is done before the row
    // reacts.
    lv_obj_event_base(&submenu_item_class, e);
    SubmenuItem* item = (SubmenuItem*)lv_event_get_current_target_obj(e);
    lv_event_code_t code = lv_event_get_code(e);
    if(code == LV_EVENT_FOCUSED) submenu_item_set_focused(item, true);
    if(code == LV_EVENT_DEFOCUSED) submenu_item_set_focused(item, false);
}

Submenu* submenu_alloc(Widget* widget) {
    velk_check(widget);
    return (Submenu*)view_create(&submenu_class, &widget->base);
}

void submenu_free(Submenu* submenu) {
    velk_check(submenu);
    lv_obj_delete(&submenu->base.base.base);
}

Widget* submenu_get_base(Submenu* submenu) {
    velk_check(submenu);
    return &submenu->base.base;
}

void submenu_add_item(Submenu* submenu, const char* primary_text, const char* auxiliary_text, uint32_t index,
                      SubmenuItemCallback callback, void* context) {
    velk_check(submenu);
    velk_check(primary_text);
    SubmenuItem* item = (SubmenuItem*)view_create(&submenu_item_class, &submenu->base.base.base);
    lv_label_set_text(item->primary_label, primary_text);
    // Without a text the label is hidden, since a new LVGL label shows a default text.
    if(auxiliary_text)
        lv_label_set_text(item->auxiliary_label, auxiliary_text);
    else
        lv_obj_add_flag(item->auxiliary_label, LV_OBJ_FLAG_HIDDEN);
    item->index = index;
    item->callback = callback;
    item->context = context;
    // Comes last because a group focuses its first member at once: that focus event measures the
    // label, so the text has to be in place.
    lv_group_add_obj(submenu->base.group, &item->base);
}

void submenu_reset(Submenu* submenu) {
    velk_check(submenu);
    // Deleting a row also takes it out of the group, so an emptied list has no focused item.
    lv_obj_clean(&submenu->base.base.base);
}

uint32_t submenu_get_selected_item_index(const Submenu* submenu) {
    velk_check(submenu);
    SubmenuItem* item = (SubmenuItem*)lv_group_get_focused(submenu->base.group);
    // An item numbered 0 and an empty list give the same answer.
    return item ? item->index : 0;
}

void submenu_set_selected_item_index(Submenu* submenu, uint32_t index) {
    velk_check(submenu);
    lv_obj_t* obj = &submenu->base.base.base;
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) {
        lv_obj_t* child = lv_obj_get_child(obj, (int32_t)i);
        // The type is checked before the cast. With duplicate numbers the first row wins; with no
        // match the focus stays.
        if(!lv_obj_check_type(child, &submenu_item_class) || ((SubmenuItem*)child)->index != index) continue;
        lv_group_focus_obj(child);
        lv_obj_scroll_to_view(child, LV_ANIM_OFF);
        return;
    }
}

static bool submenu_input_callback(Widget* widget, const InputEvent* event) {
    if(event->type != InputTypeShort) return false;
    lv_group_t* group = ((Submenu*)widget)->base.group;
    switch(event->key) {
    case InputKeyUp: lv_group_focus_next(group); return true;
    case InputKeyDown: lv_group_focus_prev(group); return true;
    case InputKeyOk:
    case InputKeyStart: {
        SubmenuItem* item = (SubmenuItem*)lv_group_get_focused(group);
        // Nothing here uses the row after the callback, which may delete it by resetting the list.
        if(item && item->callback) item->callback(item->index, item->context);
        // An empty list still consumes the key.
        return true;
    }
    default: return false;
    }
}
