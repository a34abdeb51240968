/*
 * Builds the rows of a focusable list and turns key presses into focus moves or callbacks.
 * menu_add_item creates a row, fills in its parts and only then adds it to the focus group held by
 * the MenuBase part. That group is the single record of which row is selected: keys and
 * menu_set_selected_item_index move its focus, and LVGL's focus events come back to the row, which
 * updates its parts and its animation.
 */
#include <applications/services/gui/modules/menu.h>

#include <applications/services/gui/modules/view_common.h>
#include <core/check.h>

#include <string.h>

static bool menu_input_callback(Widget* widget, const InputEvent* event);
static void menu_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void menu_item_event(const lv_obj_class_t* class_p, lv_event_t* e);

static const WidgetClassData menu_class_data = {menu_input_callback, {NULL, NULL}, NULL};

// No constructor is needed here: LVGL runs the one of menu_base_class, which creates the group
// that the functions below use.
const lv_obj_class_t menu_class = {
    &menu_base_class,
    NULL,
    NULL,
    NULL,
    (void*)&menu_class_data,
    "widget-menu",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(Menu),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t menu_item_class = {
    &lv_obj_class,
    menu_item_constructor,
    NULL,
    menu_item_event,
    NULL,
    "menu-item",
    LV_PCT(100),
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(MenuItem),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static VIEW_NAMED_CLASS(menu_icon_class, &lv_image_class, "menu-icon", LV_SIZE_CONTENT, LV_SIZE_CONTENT);
static VIEW_NAMED_CLASS(menu_icon_animated_class, &anim_player_class, "menu-icon-animated", LV_SIZE_CONTENT,
                        LV_SIZE_CONTENT);
static VIEW_NAMED_CLASS(menu_sublabel_class, &lv_label_class, "menu-sublabel", LV_SIZE_CONTENT, LV_SIZE_CONTENT);
static VIEW_NAMED_CLASS(menu_arrow_class, &lv_label_class, "menu-arrow", LV_SIZE_CONTENT, LV_SIZE_CONTENT);

// The creation order of the parts is their order from left to right in the row. Both kinds of icon
// are created for every row, and menu_add_item decides which one shows.
static void menu_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    MenuItem* item = (MenuItem*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // LVGL scrolls the list to the row when it gains focus, so moving the focus is enough to keep
    // the selection in view.
    lv_obj_add_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    item->icon = view_create(&menu_icon_class, obj);
    Widget* parent = (Widget*)obj; // the player only needs the engine object of its parent
    item->icon_animated = anim_player_alloc_of_class(&menu_icon_animated_class, parent);
    lv_obj_add_flag(&anim_player_get_base(item->icon_animated)->base, LV_OBJ_FLAG_HIDDEN);
    item->label = lv_label_create(obj);
    // The label takes all the free width, which pushes the sub-label and the arrow to the far end
    // of the row.
    lv_obj_set_flex_grow(item->label, 1);
    item->sub_label = view_create(&menu_sublabel_class, obj);
    lv_label_set_long_mode(item->sub_label, LV_LABEL_LONG_CLIP);
    item->arrow = view_create(&menu_arrow_class, obj);
    // The label keeps this pointer without copying the text, so the text has to outlive the row.
    lv_label_set_text_static(item->arrow, VIEW_ARROW_RIGHT_TEXT);
    item->index = 0;
    item->callback = NULL;
    item->context = NULL;
}

static void menu_item_set_focused(MenuItem* item, bool focused) {
    lv_obj_t* icon_animated = &anim_player_get_base(item->icon_animated)->base;
    lv_obj_t* parts[] = {item->icon, icon_animated, item->sub_label, item->arrow};
    // LVGL does not pass an object's state on to its children, so each part needs the focused
    // state set on itself for its focused styles to apply.
    for(lv_obj_t* part : parts) lv_obj_set_state(part, LV_STATE_FOCUSED, focused);
    if(focused)
        anim_player_start(item->icon_animated);
    else
        anim_player_pause(item->icon_animated);
}

static void menu_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    lv_obj_event_base(&menu_item_class, e);
    MenuItem* item = (MenuItem*)lv_event_get_current_target_obj(e);
    lv_event_code_t code = lv_event_get_code(e);
    if(code == LV_EVENT_FOCUSED) menu_item_set_focused(item, true);
    if(code == LV_EVENT_DEFOCUSED) menu_item_set_focused(item, false);
}

// The length test comes first because n - m is unsigned and would wrap around for a text shorter
// than the suffix. For "walk.anim" n is 9 and m is 5, so the comparison starts at offset 4. Case
// matters.
static bool menu_ends_with(const char* text, const char* suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

static MenuItem* menu_item_alloc(Menu* menu) {
    return (MenuItem*)view_create(&menu_item_class, &menu->base.base.base);
}

Menu* menu_alloc(Widget* widget) {
    velk_check(widget);
    return (Menu*)view_create(&menu_class, &widget->base);
}

void menu_free(Menu* menu) {
    velk_check(menu);
    lv_obj_delete(&menu->base.base.base);
}

Widget* menu_get_base(Menu* menu) {
    velk_check(menu);
    return &menu->base.base;
}

// The index is the caller's own number for the callback and need not match the row's position:
// with rows added under 10 and 20, focusing the second passes 20 to its callback, while
// menu_get_selected_item_index returns 1. The context is kept as a bare pointer, so it must stay
// valid as long as the row can be chosen.
void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_source, uint32_t index,
                   MenuItemCallback callback, void* context) {
    velk_check(menu);
    velk_check(label);
    MenuItem* item = menu_item_alloc(menu);
    lv_label_set_text(item->label, label);
    if(sub_label)
        lv_label_set_text(item->sub_label, sub_label);
    else
        lv_obj_add_flag(item->sub_label, LV_OBJ_FLAG_HIDDEN);
    lv_obj_t* icon_animated = &anim_player_get_base(item->icon_animated)->base;
    if(icon_source && menu_ends_with(icon_source, ".anim")) {
        lv_obj_add_flag(item->icon, LV_OBJ_FLAG_HIDDEN);
        lv_obj_remove_flag(icon_animated, LV_OBJ_FLAG_HIDDEN);
        anim_player_set_source(item->icon_animated, icon_source);
        anim_player_pause(item->icon_animated); // plays while the item is focused
    } else if(icon_source) {
        lv_image_set_src(item->icon, icon_source);
    } else {
        // A hidden object takes no room in a flex row, so the label moves up to the start.
        lv_obj_add_flag(item->icon, LV_OBJ_FLAG_HIDDEN);
    }
    item->index = index;
    item->callback = callback;
    item->context = context;
    // This has to come last: LVGL focuses the first object added to an empty group at once, and
    // that event starts the animation, which the pause above would otherwise stop again.
    lv_group_add_obj(menu->base.group, &item->base);
}

void menu_reset(Menu* menu) {
    velk_check(menu);
    // LVGL takes deleted objects out of their group, so the group ends up empty but usable, and
    // the next row added gets the focus.
    lv_obj_clean(&menu->base.base.base);
}

// Counts through the group in the order the rows were added. A result of 0 means either the first
// row or an empty menu.
uint32_t menu_get_selected_item_index(const Menu* menu) {
    velk_check(menu);
    lv_group_t* group = menu->base.group;
    lv_obj_t* focused = lv_group_get_focused(group);
    for(uint32_t i = 0; i < lv_group_get_obj_count(group); i++)
        if(lv_group_get_obj_by_index(group, i) == focused) return i;
    return 0;
}

void menu_set_selected_item_index(Menu* menu, uint32_t index) {
    velk_check(menu);
    lv_obj_t* item = lv_group_get_obj_by_index(menu->base.group, index);
    // An index past the last row finds no object and leaves the focus where it is.
    if(!item) return;
    lv_group_focus_obj(item);
    lv_obj_scroll_to_view(item, LV_ANIM_OFF);
}

static bool menu_input_callback(Widget* widget, const InputEvent* event) {
    // Other press types are reported as not handled. The keys below count as handled even when
    // nothing changes, as at the end of the list or in an empty menu.
    if(event->type != InputTypeShort) return false;
    Menu* menu = (Menu*)widget;
    lv_group_t* group = menu->base.group;
    switch(event->key) {
    case InputKeyUp: lv_group_focus_next(group); return true;
    case InputKeyDown: lv_group_focus_prev(group); return true;
    case InputKeyOk:
    case InputKeyStart: {
        MenuItem* item = (MenuItem*)lv_group_get_focused(group);
        // Neither the row nor the menu is read after the callback returns, since the callback may
        // have deleted them, for example through menu_reset.
        if(item && item->callback) item->callback(item->index, item->context);
        return true;
    }
    default: return false;
    }
}
