/*
 * Shows an optional icon, a main and a secondary text and two options, and reports which option is
 * chosen. The options sit in an LVGL group whose focus is the selection; the input handler moves
 * that focus or passes the focused option's index to the callback. A focus change comes back to
 * the option as an event, which it copies onto its arrow and label. Construction order matters:
 * the containers must exist before they are arranged, and the group before the options join it.
 */
#include <applications/services/gui/modules/dialog.h>

#include <applications/services/gui/modules/view_common.h>
#include <core/check.h>
#include <lib/lvgl_addons/lv_label_ext.h>

#define DIALOG_OPTION_COUNT 2

static bool dialog_input_callback(Widget* widget, const InputEvent* event);
static void dialog_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void dialog_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void dialog_option_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void dialog_option_event(const lv_obj_class_t* class_p, lv_event_t* e);

// Carried in the class's user data, this ties the key handler to every dialog instance without
// registering it per object.
static const WidgetClassData dialog_class_data = {dialog_input_callback, {NULL, NULL}, NULL};

const lv_obj_class_t dialog_class = {
    &widget_class,
    dialog_constructor,
    dialog_destructor,
    NULL,
    (void*)&dialog_class_data,
    "widget-dialog",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(Dialog),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t dialog_option_class = {
    &lv_obj_class,
    dialog_option_constructor,
    NULL,
    dialog_option_event,
    NULL,
    "dialog-option",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(DialogOption),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static VIEW_NAMED_CLASS(dialog_cursor_class, &lv_label_class, "dialog-cursor", LV_SIZE_CONTENT, LV_SIZE_CONTENT);
static VIEW_NAMED_CLASS(dialog_text_class, &lv_label_class, "dialog-text", LV_SIZE_CONTENT, LV_SIZE_CONTENT);
static VIEW_NAMED_CLASS(dialog_text_sub_class, &lv_label_class, "dialog-text-sub", LV_SIZE_CONTENT,
                        LV_SIZE_CONTENT);

static void dialog_option_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    DialogOption* option = (DialogOption*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    option->arrow = view_create(&dialog_cursor_class, obj);
    // The label keeps the pointer instead of a copy, so the cursor text has to outlive it.
    lv_label_set_text_static(option->arrow, VIEW_CURSOR_TEXT);
    option->label = lv_label_create(obj);
    lv_label_set_long_mode(option->label, LV_LABEL_LONG_SCROLL);
    lv_obj_set_width(option->label, LV_SIZE_CONTENT);
    option->index = 0;
}

static void dialog_option_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    // The base class goes first and sets the focused state on the option itself. Child objects do
    // not inherit that state, so it is copied to arrow and label below; without this their focused
    // styles would not apply.
    lv_obj_event_base(&dialog_option_class, e);
    DialogOption* option = (DialogOption*)lv_event_get_current_target_obj(e);
    lv_event_code_t code = lv_event_get_code(e);
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    lv_obj_set_state(option->arrow, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
    lv_obj_set_state(option->label, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
}

static DialogOption* dialog_option_alloc(lv_obj_t* parent, uint32_t index) {
    DialogOption* option = (DialogOption*)view_create(&dialog_option_class, parent);
    // Replaces the constructor's 0; this is the number the dialog's callback receives.
    option->index = (uint8_t)index;
    lv_label_set_text(option->label, "");
    return option;
}

// Relies on the options being the container's only children, created in index order. Another child
// placed before them would shift the lookup.
static DialogOption* dialog_option(Dialog* dialog, uint8_t index) {
    velk_check(index < DIALOG_OPTION_COUNT);
    return (DialogOption*)lv_obj_get_child(dialog->options_cont, index);
}

// The theme's flow decides the arrangement: a column (texts above the options) or a row (icon,
// texts and options side by side).
static void dialog_arrange(Dialog* dialog) {
    lv_obj_t* obj = &dialog->base.base;
    // Read once, while the dialog is being constructed, so a flow set later does not rearrange the
    // containers.
    if(lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) == LV_FLEX_FLOW_COLUMN) {
        // Here the main and secondary texts stand side by side, and both containers span the full
        // width.
        lv_obj_set_flex_flow(dialog->text_cont, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(dialog->text_cont, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        lv_obj_set_size(dialog->text_cont, LV_PCT(100), LV_SIZE_CONTENT);
        lv_obj_set_size(dialog->options_cont, LV_PCT(100), LV_SIZE_CONTENT);
    } else {
        lv_obj_set_style_margin_right(dialog->icon, 2, LV_PART_MAIN);
        lv_obj_set_flex_flow(dialog->text_cont, LV_FLEX_FLOW_COLUMN);
        lv_obj_set_flex_align(dialog->text_cont, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        lv_obj_set_size(dialog->text_cont, LV_PCT(100), LV_PCT(100));
        // Growing overrides the width set above: the texts take what icon and options leave free
        // in the row.
        lv_obj_set_flex_grow(dialog->text_cont, 1);
        lv_obj_set_size(dialog->options_cont, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        // A negative gap lets the rows overlap: two options 8 pixels high take 14 pixels together
        // instead of 16.
        lv_obj_set_style_pad_row(dialog->options_cont, -2, LV_PART_MAIN);
    }
}

static void dialog_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    Dialog* dialog = (Dialog*)obj;
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    dialog->icon = lv_image_create(obj);
    lv_obj_add_flag(dialog->icon, LV_OBJ_FLAG_HIDDEN);
    dialog->text_cont = lv_obj_create(obj);
    lv_obj_set_style_pad_all(dialog->text_cont, 0, LV_PART_MAIN);
    dialog->text_main = view_create(&dialog_text_class, dialog->text_cont);
    lv_label_set_long_mode(dialog->text_main, LV_LABEL_LONG_DOT);
    lv_label_set_text(dialog->text_main, "");
    dialog->text_sub = view_create(&dialog_text_sub_class, dialog->text_cont);
    lv_label_set_long_mode(dialog->text_sub, LV_LABEL_LONG_DOT);
    lv_label_set_text(dialog->text_sub, "");
    lv_label_ext_set_max_lines(dialog->text_sub, 1);
    // A hidden object takes no room in the layout, so the main text has the container to itself
    // until a secondary text is set.
    lv_obj_add_flag(dialog->text_sub, LV_OBJ_FLAG_HIDDEN);
    dialog->options_cont = lv_obj_create(obj);
    lv_obj_set_flex_flow(dialog->options_cont, LV_FLEX_FLOW_COLUMN);
    dialog_arrange(dialog);
    dialog->options_group = lv_group_create();
    // Without wrapping, the focus stops at either end instead of jumping to the other option.
    lv_group_set_wrap(dialog->options_group, false);
    for(uint32_t i = 0; i < DIALOG_OPTION_COUNT; i++) {
        DialogOption* option = dialog_option_alloc(dialog->options_cont, i);
        // LVGL focuses the first object added to a group, so option 0 is selected from the start.
        lv_group_add_obj(dialog->options_group, &option->base);
    }
    dialog->callback = NULL;
    dialog->context = NULL;
}

static void dialog_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    Dialog* dialog = (Dialog*)obj;
    // The group is not part of the object tree, so deleting the dialog's objects would not release
    // it.
    lv_group_delete(dialog->options_group);
    dialog->options_group = NULL;
}

Dialog* dialog_alloc(Widget* widget) {
    velk_check(widget);
    return (Dialog*)view_create(&dialog_class, &widget->base);
}

// Deletes the children too and runs the destructor, so pointers to the dialog or its parts are
// invalid afterwards.
void dialog_free(Dialog* dialog) {
    velk_check(dialog);
    lv_obj_delete(&dialog->base.base);
}

Widget* dialog_get_base(Dialog* dialog) {
    velk_check(dialog);
    return &dialog->base;
}

void dialog_set_text(Dialog* dialog, const char* text) {
    velk_check(dialog);
    velk_check(text);
    lv_label_set_text(dialog->text_main, text);
}

void dialog_set_text_sub(Dialog* dialog, const char* text) {
    velk_check(dialog);
    // NULL and an empty string are treated alike: the label is cleared and hidden.
    bool shown = text && text[0];
    lv_label_set_text(dialog->text_sub, shown ? text : "");
    lv_obj_update_flag(dialog->text_sub, LV_OBJ_FLAG_HIDDEN, !shown);
}

void dialog_set_options(Dialog* dialog, const char* text_0, const char* text_1) {
    velk_check(dialog);
    velk_check(text_0);
    velk_check(text_1);
    lv_label_set_text(dialog_option(dialog, 0)->label, text_0);
    lv_label_set_text(dialog_option(dialog, 1)->label, text_1);
}

void dialog_set_option_colors(Dialog* dialog, Color color_0, Color color_1) {
    velk_check(dialog);
    const Color colors[DIALOG_OPTION_COUNT] = {color_0, color_1};
    for(uint8_t i = 0; i < DIALOG_OPTION_COUNT; i++) {
        DialogOption* option = dialog_option(dialog, i);
        lv_color_t c = lv_color_make(colors[i].r, colors[i].g, colors[i].b);
        // The colours apply to the focused state only, so an option without focus keeps its normal
        // colour. They take effect through the state that dialog_option_event copies to label and
        // arrow.
        lv_obj_set_style_text_color(option->label, c, LV_PART_MAIN | LV_STATE_FOCUSED);
        lv_obj_set_style_text_color(option->arrow, c, LV_PART_MAIN | LV_STATE_FOCUSED);
    }
}

void dialog_select_option(Dialog* dialog, uint8_t index) {
    velk_check(dialog);
    // Sends the same focus events as a key would, so arrow and colours follow, but the callback is
    // not called. An index of 2 or more fails the check in dialog_option.
    lv_group_focus_obj(&dialog_option(dialog, index)->base);
}

void dialog_set_callback(Dialog* dialog, DialogCallback callback, void* context) {
    velk_check(dialog);
    // NULL is allowed: choosing an option is then consumed without being reported.
    dialog->callback = callback;
    dialog->context = context;
}

void dialog_set_icon(Dialog* dialog, const char* icon_source) {
    velk_check(dialog);
    // NULL only hides the icon and leaves the earlier source in place; a new source is set before
    // the icon is shown.
    if(icon_source) lv_image_set_src(dialog->icon, icon_source);
    lv_obj_update_flag(dialog->icon, LV_OBJ_FLAG_HIDDEN, !icon_source);
}

static bool dialog_input_callback(Widget* widget, const InputEvent* event) {
    // Acting on the short event alone gives one action per key press; press, release, long and
    // repeat events are returned as not consumed.
    if(event->type != InputTypeShort) return false;
    Dialog* dialog = (Dialog*)widget;
    switch(event->key) {
    case InputKeyUp: lv_group_focus_next(dialog->options_group); return true;
    case InputKeyDown: lv_group_focus_prev(dialog->options_group); return true;
    case InputKeyOk:
    case InputKeyStart: {
        DialogOption* option = (DialogOption*)lv_group_get_focused(dialog->options_group);
        // Holds because the options join the group during construction and one of them has the
        // focus from then on.
        velk_check(option);
        if(dialog->callback) dialog->callback(option->index, dialog->context);
        return true;
    }
    // Keys the dialog has no use for, Back among them, are reported as not consumed.
    default: return false;
    }
}
