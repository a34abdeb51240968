/*
 * Shows settings as rows of label and value and lets keys edit the values. Every kind of row uses
 * the same editor, which holds an integer between a minimum and a maximum; the kind decides how
 * the number becomes text. The list's `edited` pointer selects the mode: with NULL the up and down
 * keys move the focus, otherwise they step the value of that editor. A step changes the value,
 * calls the row's callback and redraws the text. Rows are set up in order: kind and range, then
 * choices and suffix, then var_item_editor_update.
 */
#include <applications/services/gui/modules/var_item_list.h>

#include <applications/services/gui/modules/view_common.h>
#include <core/check.h>
#include <core/memmgr.h>

#include <stdio.h>
#include <string.h>

#define VAR_ITEM_FADER_WIDTH 10
// Includes the terminating zero: a longer text is cut, so a choice of 70 bytes shows its first 63.
#define VAR_ITEM_TEXT_SIZE 64

static bool var_item_list_input_callback(Widget* widget, const InputEvent* event);
static void var_item_style_front(const lv_obj_class_t* class_p, Widget* widget);
static void var_item_style_back(const lv_obj_class_t* class_p, Widget* widget);
static void var_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void var_item_event(const lv_obj_class_t* class_p, lv_event_t* e);
static void var_item_editor_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void var_item_editor_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void var_item_editor_clear_choices(VarItemEditor* editor);

// The list takes the keys; rows have no input callback and are stepped through `edited`.
static const WidgetClassData var_item_list_class_data = {var_item_list_input_callback, {NULL, NULL}, NULL};
static const WidgetClassData var_item_class_data = {NULL, {var_item_style_front, var_item_style_back}, NULL};

// Has no constructor of its own: var_item_list_alloc clears `edited` after creation.
const lv_obj_class_t var_item_list_class = {
    &menu_base_class,
    NULL,
    NULL,
    NULL,
    (void*)&var_item_list_class_data,
    "widget-var-item-list",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(VarItemList),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t var_item_class = {
    &widget_class,
    var_item_constructor,
    NULL,
    var_item_event,
    (void*)&var_item_class_data,
    "var-item",
    LV_PCT(100),
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(VarItem),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t var_item_editor_class = {
    &lv_obj_class,
    var_item_editor_constructor,
    var_item_editor_destructor,
    NULL,
    NULL,
    "var-item-editor",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(VarItemEditor),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static VIEW_NAMED_CLASS(var_item_cursor_class, &lv_label_class, "var-item-cursor", LV_SIZE_CONTENT, LV_SIZE_CONTENT);
static VIEW_NAMED_CLASS(var_item_arrow_class, &lv_label_class, "var-item-arrow", LV_SIZE_CONTENT, LV_SIZE_CONTENT);

// Writes the fields directly so the template can be built at compile time. LVGL stores a delay as
// a negative act_time, here 1000 ms, and each repeat waits 2500 ms.
static constexpr lv_anim_t var_item_anim_template_make() {
    lv_anim_t a{};
    a.act_time = -1000; // the delay
    a.repeat_delay = 2500;
    a.repeat_cnt = LV_ANIM_REPEAT_INFINITE;
    return a;
}
// One template serves the labels of all rows, as their styles keep its address; it must therefore
// stay static and unchanged.
constinit const lv_anim_t var_item_list_item_anim_template = var_item_anim_template_make();

// Editor

static void var_item_editor_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    VarItemEditor* editor = (VarItemEditor*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    editor->arrow_left = view_create(&var_item_arrow_class, obj);
    lv_label_set_text_static(editor->arrow_left, VIEW_ARROW_LEFT_TEXT);
    editor->text = lv_label_create(obj);
    lv_label_ext_set_max_lines(editor->text, 1);
    lv_label_set_long_mode(editor->text, LV_LABEL_LONG_DOT);
    lv_obj_set_style_anim(editor->text, &var_item_list_item_anim_template, LV_PART_MAIN);
    editor->arrow_right = view_create(&var_item_arrow_class, obj);
    lv_label_set_text_static(editor->arrow_right, VIEW_ARROW_RIGHT_TEXT);
    editor->min = 0;
    editor->max = 0;
    // Stepping divides by this, so it starts at 1, and new steps are checked to be at least 1.
    editor->step = 1;
    editor->value = 0;
    editor->flags = 0;
    // The suffix and choice setters free what was there before, so both pointers have to start as
    // NULL.
    editor->suffix = NULL;
    editor->choices = NULL;
    editor->callback = NULL;
    editor->context = NULL;
    editor->type = VarItemTypeSpinbox;
}

static void var_item_editor_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    VarItemEditor* editor = (VarItemEditor*)obj;
    // Suffix and choices are heap copies owned by the editor; LVGL deletes only the child labels.
    velk_free(editor->suffix);
    editor->suffix = NULL;
    if(editor->choices) var_item_editor_clear_choices(editor);
}

VarItem* var_item_editor_get_item(VarItemEditor* editor) {
    velk_check(editor);
    // Relies on the editor being a direct child of its row, as var_item_constructor creates it.
    return (VarItem*)lv_obj_get_parent(&editor->base);
}

static bool var_item_editor_is_edited(const VarItemEditor* editor) {
    // This state bit mirrors the list's `edited` pointer; entering and leaving edit mode change
    // both.
    return lv_obj_has_state(&editor->base, LV_STATE_EDITED);
}

static void var_item_editor_set_type(VarItemEditor* editor, VarItemType type) {
    velk_check(type < VarItemTypeMax);
    editor->type = type;
}

static void var_item_editor_set_range_and_step(VarItemEditor* editor, int32_t min, int32_t max, uint32_t step) {
    velk_check(min <= max);
    velk_check(step >= 1);
    editor->min = min;
    editor->max = max;
    editor->step = step;
    // An earlier value may lie outside the new range, so it restarts at the minimum.
    editor->value = min;
}

static void var_item_editor_set_suffix(VarItemEditor* editor, const char* suffix) {
    velk_free(editor->suffix);
    editor->suffix = suffix ? velk_strdup(suffix) : NULL;
}

// Leaves the text slots unfilled. The caller has to fill all `count` of them, because clearing
// frees each slot.
static void var_item_editor_alloc_choices(VarItemEditor* editor, uint32_t count) {
    velk_check(count >= 1);
    if(editor->choices) var_item_editor_clear_choices(editor);
    VarItemSelectorChoices* choices = (VarItemSelectorChoices*)velk_malloc(sizeof(VarItemSelectorChoices));
    choices->text = (char**)velk_malloc(count * sizeof(char*));
    choices->count = count;
    editor->choices = choices;
}

static void var_item_editor_set_choices(VarItemEditor* editor, const char** text, uint32_t count) {
    velk_check(text);
    var_item_editor_alloc_choices(editor, count);
    for(uint32_t i = 0; i < count; i++) {
        velk_check(text[i]);
        editor->choices->text[i] = velk_strdup(text[i]);
    }
}

// Copies the keys and drops the values. The editor therefore knows a choice by its position, and
// var_item_set_value_key_value needs the pair table again.
static void var_item_editor_set_choices_key_value(VarItemEditor* editor, const VarItemKeyValue* pairs, uint32_t count) {
    velk_check(pairs);
    var_item_editor_alloc_choices(editor, count);
    for(uint32_t i = 0; i < count; i++) {
        velk_check(pairs[i].key);
        editor->choices->text[i] = velk_strdup(pairs[i].key);
    }
}

static void var_item_editor_clear_choices(VarItemEditor* editor) {
    VarItemSelectorChoices* choices = editor->choices;
    velk_check(choices);
    velk_check(choices->text);
    velk_check(choices->count >= 1);
    // Strings first, then the array that points to them, then the struct. The NULL at the end
    // tells later calls that there is nothing to free.
    for(uint32_t i = 0; i < choices->count; i++) velk_free(choices->text[i]);
    velk_free(choices->text);
    velk_free(choices);
    editor->choices = NULL;
}

static void var_item_editor_format(const VarItemEditor* editor, char* out, size_t size) {
    long value = (long)editor->value;
    // At a limit flagged infinite, the infinity text replaces the number for every kind and the
    // suffix is dropped: with a maximum of 100 and the maximum flag, 99 prints as usual and 100 as
    // infinity.
    bool inf_min = editor->value == editor->min && (editor->flags & VAR_ITEM_FLAG_MIN_INFINITE);
    bool inf_max = editor->value == editor->max && (editor->flags & VAR_ITEM_FLAG_MAX_INFINITE);
    if(inf_min || inf_max) {
        snprintf(out, size, "%s", VIEW_INFINITY_TEXT);
        return;
    }
    switch(editor->type) {
    case VarItemTypeSpinbox:
        if(editor->suffix)
            snprintf(out, size, "%ld %s", value, editor->suffix);
        else
            snprintf(out, size, "%ld", value);
        break;
    case VarItemTypeTimebox: {
        // Splits minutes into hours and rest: 0 gives "0 m", 45 gives "45 m", 120 gives "2 h" and
        // 125 gives "2:05".
        long h = value / 60;
        long r = value - 60 * h;
        if(h == 0)
            snprintf(out, size, "%ld m", r);
        else if(r == 0)
            snprintf(out, size, "%ld h", h);
        else
            snprintf(out, size, "%ld:%02ld", h, r);
        break;
    }
    case VarItemTypeSelector: {
        velk_check(editor->choices);
        // The cast makes a negative value huge, so one comparison covers both ends.
        velk_check((uint32_t)editor->value < editor->choices->count);
        const char* choice = editor->choices->text[editor->value];
        if(editor->suffix)
            snprintf(out, size, "%s %s", choice, editor->suffix);
        else
            snprintf(out, size, "%s", choice);
        break;
    }
    case VarItemTypeSwitch: snprintf(out, size, "%s", editor->value ? "On" : "Off"); break;
    default: velk_check(false);
    }
}

void var_item_editor_update(VarItemEditor* editor) {
    velk_check(editor);
    lv_obj_set_state(editor->arrow_left, LV_STATE_DISABLED, editor->value == editor->min);
    lv_obj_set_state(editor->arrow_right, LV_STATE_DISABLED, editor->value == editor->max);
    char text[VAR_ITEM_TEXT_SIZE];
    var_item_editor_format(editor, text, sizeof(text));
    lv_label_set_text(editor->text, text);
    // While editing, the value is the text that scrolls, so scrolling is requested again for the
    // new text.
    if(var_item_editor_is_edited(editor)) view_label_scroll(editor->text);
}

static void var_item_editor_changed(VarItemEditor* editor) {
    // The callback runs before the redraw, so a value it sets with var_item_set_value is what gets
    // shown. It must not delete the row, which is still used afterwards.
    if(editor->callback) editor->callback(var_item_editor_get_item(editor), editor->context);
    var_item_editor_update(editor);
}

// The next point of the grid that starts at `min`, but never beyond `max`.
void var_item_editor_increment(VarItemEditor* editor) {
    velk_check(editor);
    if(editor->value >= editor->max) return;
    int64_t step = editor->step;
    // Dividing finds the grid point at or below the value, and adding 1 moves to the next one.
    // With range 0 to 25 and step 10, 7 goes to 10, and 20 goes to 30, cut to 25. The 64-bit sum
    // cannot overflow near the int32_t limits.
    int64_t next = editor->min + step * (((int64_t)editor->value - editor->min) / step + 1);
    editor->value = next > editor->max ? editor->max : (int32_t)next;
    var_item_editor_changed(editor);
}

// The previous point of the grid, never below `min`.
void var_item_editor_decrement(VarItemEditor* editor) {
    velk_check(editor);
    if(editor->value <= editor->min) return;
    int64_t step = editor->step;
    // Subtracting 1 first makes a value on the grid go down a whole step and one between points go
    // to the point below. With minimum 0 and step 10, 20 gives 19 / 10 = 1, so 10, while 25 gives
    // 24 / 10 = 2, so 20.
    editor->value = (int32_t)(editor->min + step * (((int64_t)editor->value - editor->min - 1) / step));
    var_item_editor_changed(editor);
}

static void var_item_editor_set_edited(VarItemEditor* editor, bool set) {
    VarItem* item = var_item_editor_get_item(editor);
    lv_obj_set_state(&editor->base, LV_STATE_EDITED, set);
    // Changes only the look. The focus group still has the row as its focused object, so focus
    // moves go on from here after editing.
    lv_obj_set_state(&item->base.base, LV_STATE_FOCUSED, !set);
    lv_obj_set_state(item->cursor, LV_STATE_EDITED, set);
    lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, !set);
    if(set) {
        // One text scrolls at a time: the label stops when the value starts, and the other way
        // round on leaving.
        lv_label_set_long_mode(item->label, item->label_long_mode);
        view_label_scroll(editor->text);
    } else {
        view_label_scroll(item->label);
        lv_label_set_long_mode(editor->text, LV_LABEL_LONG_DOT);
    }
}

// Item

static void var_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    VarItem* item = (VarItem*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    item->cursor = view_create(&var_item_cursor_class, obj);
    lv_label_set_text_static(item->cursor, VIEW_CURSOR_TEXT);
    // The box takes the width left by cursor and value, and the label fills it. Its default style
    // is removed, as padding or a border would take space from the text.
    item->label_box = lv_obj_create(obj);
    lv_obj_remove_style_all(item->label_box);
    lv_obj_set_flex_grow(item->label_box, 1);
    lv_obj_set_height(item->label_box, LV_SIZE_CONTENT);
    lv_obj_remove_flag(item->label_box, LV_OBJ_FLAG_SCROLLABLE);
    item->label = lv_label_create(item->label_box);
    lv_obj_set_width(item->label, LV_PCT(100));
    lv_label_ext_set_max_lines(item->label, 1);
    lv_obj_set_style_anim(item->label, &var_item_list_item_anim_template, LV_PART_MAIN);
    item->editor = (VarItemEditor*)view_create(&var_item_editor_class, obj);
    item->label_long_mode = LV_LABEL_LONG_CLIP;
    item->do_draw_fader = false;
}

static void var_item_style(VarItem* item, lv_label_long_mode_t mode, bool fader, int32_t label_min_w, int32_t text_max_w) {
    // Remembered because scrolling overrides the label's mode; losing the focus or starting to
    // edit puts this one back.
    item->label_long_mode = mode;
    item->do_draw_fader = fader;
    // The minimum keeps a long value from squeezing out the label, and the maximum makes a long
    // value shorten. In the front style that is at least 28 pixels of label and at most 30 of
    // value.
    lv_obj_set_style_min_width(item->label_box, label_min_w, LV_PART_MAIN);
    lv_obj_set_style_max_width(item->editor->text, text_max_w, LV_PART_MAIN);
    lv_label_set_long_mode(item->label, mode);
}

static void var_item_style_front(const lv_obj_class_t* class_p, Widget* widget) {
    LV_UNUSED(class_p);
    // Clipping cuts the label without a mark, so the fader is turned on to soften the edge.
    var_item_style((VarItem*)widget, LV_LABEL_LONG_CLIP, true, 28, 30);
}

static void var_item_style_back(const lv_obj_class_t* class_p, Widget* widget) {
    LV_UNUSED(class_p);
    var_item_style((VarItem*)widget, LV_LABEL_LONG_DOT, false, 56, 58);
}

static void var_item_set_focused(VarItem* item, bool focused) {
    lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, focused);
    // A focus event on a row being edited must not hand the scrolling back to the label.
    if(focused && var_item_editor_is_edited(item->editor)) {
        view_label_scroll(item->editor->text);
        lv_label_set_long_mode(item->label, item->label_long_mode);
    } else if(focused) {
        view_label_scroll(item->label);
        lv_label_set_long_mode(item->editor->text, LV_LABEL_LONG_DOT);
    } else {
        lv_label_set_long_mode(item->label, item->label_long_mode);
        lv_label_set_long_mode(item->editor->text, LV_LABEL_LONG_DOT);
    }
}

// A scrolling label fades out in the ten columns before the value.
static void var_item_draw_fader(VarItem* item, lv_layer_t* layer) {
    lv_area_t area;
    lv_obj_get_coords(&item->base.base, &area);
    // Height comes from the row and the horizontal position from the editor, both in screen
    // coordinates. Area ends are inclusive: with the editor starting at 90 the fader covers 80 to
    // 89.
    int32_t editor_x1 = item->editor->base.coords.x1;
    area.x1 = editor_x1 - VAR_ITEM_FADER_WIDTH;
    area.x2 = editor_x1 - 1;
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_opa = LV_OPA_COVER;
    dsc.bg_color = lv_color_black();
    dsc.bg_grad.dir = LV_GRAD_DIR_HOR;
    dsc.bg_grad.stops_count = 2;
    dsc.bg_grad.stops[0] = {lv_color_black(), LV_OPA_TRANSP, 0};
    dsc.bg_grad.stops[1] = {lv_color_black(), LV_OPA_COVER, 255};
    lv_draw_rect(layer, &dsc, &area);
}

static void var_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    lv_obj_event_base(&var_item_class, e);
    VarItem* item = (VarItem*)lv_event_get_current_target_obj(e);
    switch(lv_event_get_code(e)) {
    case LV_EVENT_FOCUSED: var_item_set_focused(item, true); break;
    case LV_EVENT_DEFOCUSED: var_item_set_focused(item, false); break;
    // Post-drawing comes after the row's children, so the gradient lies over the label.
    case LV_EVENT_DRAW_POST:
        if(item->do_draw_fader) var_item_draw_fader(item, lv_event_get_layer(e));
        break;
    default: break;
    }
}

static VarItem* var_item_alloc(VarItemList* list, const char* label, VarItemChangeCallback callback, void* context) {
    velk_check(list);
    velk_check(label);
    VarItem* item = (VarItem*)view_create(&var_item_class, &list->base.base.base);
    lv_label_set_text(item->label, label);
    item->editor->callback = callback;
    item->editor->context = context;
    // The first row of a group gets the focus at once, so its focus event arrives before kind and
    // range are set. The focus handler may therefore rely on labels and states only.
    lv_group_add_obj(list->base.group, &item->base.base);
    return item;
}

// List

VarItemList* var_item_list_alloc(Widget* parent) {
    velk_check(parent);
    VarItemList* list = (VarItemList*)view_create(&var_item_list_class, &parent->base);
    list->edited = NULL;
    return list;
}

void var_item_list_free(VarItemList* list) {
    velk_check(list);
    lv_obj_delete(&list->base.base.base);
}

Widget* var_item_list_get_base(VarItemList* list) {
    velk_check(list);
    return &list->base.base;
}

// Leaves the redraw to the callers: var_item_editor_format checks that a selector has choices, and
// those are added after this returns.
static VarItem* var_item_list_add(VarItemList* list, const char* label, VarItemType type, int32_t min, int32_t max,
                                  uint32_t step, VarItemChangeCallback callback, void* context) {
    VarItem* item = var_item_alloc(list, label, callback, context);
    var_item_editor_set_type(item->editor, type);
    var_item_editor_set_range_and_step(item->editor, min, max, step);
    return item;
}

VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   uint32_t step, VarItemChangeCallback callback, void* context) {
    velk_check(min <= max);
    velk_check(step >= 1);
    VarItem* item = var_item_list_add(list, label, VarItemTypeSpinbox, min, max, step, callback, context);
    var_item_editor_set_suffix(item->editor, suffix);
    // Shows the minimum as the starting value without calling the callback.
    var_item_editor_update(item->editor);
    return item;
}

VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   uint32_t step_mn, VarItemChangeCallback callback, void* context) {
    // The split into hours and minutes needs non-negative values; -61 would come out as "-1:-1".
    velk_check(min_mn >= 0);
    velk_check(min_mn <= max_mn);
    velk_check(step_mn >= 1);
    VarItem* item = var_item_list_add(list, label, VarItemTypeTimebox, min_mn, max_mn, step_mn, callback, context);
    var_item_editor_update(item->editor);
    return item;
}

VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char** choice_text,
                                    uint32_t choice_count, VarItemChangeCallback callback, void* context) {
    velk_check(choice_text);
    // Zero choices would put the maximum at -1, below the minimum, and a count beyond INT32_MAX
    // would not fit the signed maximum.
    velk_check(choice_count >= 1 && choice_count <= (uint32_t)INT32_MAX);
    VarItem* item =
        var_item_list_add(list, label, VarItemTypeSelector, 0, (int32_t)choice_count - 1, 1, callback, context);
    var_item_editor_set_choices(item->editor, choice_text, choice_count);
    var_item_editor_set_suffix(item->editor, suffix);
    var_item_editor_update(item->editor);
    return item;
}

// The row's value is the index of the pair, not the pair's own value, so a callback has to look it
// up in the table.
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* choice_key_val, uint32_t choice_count,
                                              VarItemChangeCallback callback, void* context) {
    velk_check(choice_key_val);
    velk_check(choice_count >= 1 && choice_count <= (uint32_t)INT32_MAX);
    VarItem* item =
        var_item_list_add(list, label, VarItemTypeSelector, 0, (int32_t)choice_count - 1, 1, callback, context);
    var_item_editor_set_choices_key_value(item->editor, choice_key_val, choice_count);
    var_item_editor_set_suffix(item->editor, suffix);
    var_item_editor_update(item->editor);
    return item;
}

VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback,
                                  void* context) {
    // A range of 0 to 1 lets the ordinary stepping work: up switches on, down switches off.
    VarItem* item = var_item_list_add(list, label, VarItemTypeSwitch, 0, 1, 1, callback, context);
    var_item_editor_update(item->editor);
    return item;
}

void var_item_set_value(VarItem* item, int32_t value) {
    velk_check(item);
    VarItemEditor* editor = item->editor;
    // Clamped to the range but not moved onto the step grid: 37 in steps of 10 from 0 stays 37,
    // and the next step goes to 40 or 30. The callback is not called, so a callback can use this
    // without calling itself.
    editor->value = value < editor->min ? editor->min : value > editor->max ? editor->max : value;
    var_item_editor_update(editor);
}

int32_t var_item_get_value(const VarItem* item) {
    velk_check(item);
    return item->editor->value;
}

void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* choice_key_val, int32_t value) {
    velk_check(item);
    velk_check(choice_key_val);
    VarItemEditor* editor = item->editor;
    velk_check(editor->choices);
    // The table needs at least as many pairs as there are choices. The first matching value wins,
    // and without a match the row keeps its value.
    for(uint32_t i = 0; i < editor->choices->count; i++) {
        if(choice_key_val[i].value != value) continue;
        var_item_set_value(item, (int32_t)i);
        return;
    }
}

void var_item_set_flags(VarItem* item, uint32_t flags) {
    velk_check(item);
    // Replaces the whole set, so flags not passed are cleared. The redraw is needed because the
    // current value may be at a limit.
    item->editor->flags = flags;
    var_item_editor_update(item->editor);
}

static VarItemList* var_item_get_list(VarItem* item) { return (VarItemList*)lv_obj_get_parent(&item->base.base); }

// Needs `edited` to be set, and does not call the callback.
static void var_item_list_leave_edit_mode(VarItemList* list) {
    var_item_editor_set_edited(list->edited, false);
    list->edited = NULL;
}

void var_item_focus(VarItem* item) {
    velk_check(item);
    VarItemList* list = var_item_get_list(item);
    // Done before the focus moves: leaving edit mode marks the old row focused, and the defocus
    // event then clears that mark. In the other order the old row would keep it.
    if(list->edited && list->edited != item->editor) var_item_list_leave_edit_mode(list);
    lv_group_focus_obj(&item->base.base);
}

void var_item_list_enter_edit_mode(VarItemList* list, VarItem* item) {
    velk_check(list);
    velk_check(item);
    if(list->edited) var_item_list_leave_edit_mode(list);
    // Focus comes first, because var_item_editor_set_edited then takes away the focused look that
    // focusing gives the row.
    lv_group_focus_obj(&item->base.base);
    var_item_editor_set_edited(item->editor, true);
    list->edited = item->editor;
}

bool var_item_list_exit_edit_mode(VarItemList* list, bool apply_changes) {
    velk_check(list);
    // Kept in a local, since leaving clears `edited` before the callback needs the editor.
    VarItemEditor* editor = list->edited;
    if(!editor) return false;
    var_item_list_leave_edit_mode(list);
    // Values were changed and reported at each step, so this is one more call with the final
    // value. Passing false skips the call and leaves the value as stepped.
    if(apply_changes && editor->callback) editor->callback(var_item_editor_get_item(editor), editor->context);
    return true;
}

static bool var_item_list_input_callback(Widget* widget, const InputEvent* event) {
    if(event->type != InputTypeShort) return false;
    VarItemList* list = (VarItemList*)widget;
    lv_group_t* group = list->base.group;
    switch(event->key) {
    case InputKeyUp:
        if(list->edited)
            var_item_editor_increment(list->edited);
        else
            lv_group_focus_next(group);
        return true;
    case InputKeyDown:
        if(list->edited)
            var_item_editor_decrement(list->edited);
        else
            lv_group_focus_prev(group);
        return true;
    case InputKeyOk:
    case InputKeyStart: {
        if(list->edited) {
            // No final callback here; each step has already made its own.
            var_item_list_leave_edit_mode(list);
            return true;
        }
        VarItem* item = (VarItem*)lv_group_get_focused(group);
        if(item) {
            var_item_editor_set_edited(item->editor, true);
            list->edited = item->editor;
        }
        return true;
    }
    case InputKeyBack:
        // Outside edit mode the key is reported as unhandled, so the caller can act on it.
        if(!list->edited) return false;
        var_item_list_exit_edit_mode(list, true);
        return true;
    default: return false;
    }
}
