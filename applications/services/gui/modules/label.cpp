#include <applications/services/gui/modules/label.h>

#include <applications/services/font_registry/font_registry.h>
#include <core/check.h>
#include <core/record.h>
#include <core/string.h>

#include <stdarg.h>

// One sweep of a text wider than its label, from one end to the other.
#define LABEL_SCROLL_SWEEP_MS 8000

struct Label {
    Widget base;
    lv_obj_t* label;
    VelkString* text;
    FontRegistry* font_registry;
    const lv_font_t* loaded_font;
    lv_anim_t long_content_anim_template;
};

static void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void label_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t label_class = {
    &widget_class,
    label_constructor,
    label_destructor,
    label_event,
    NULL,
    "widget-label",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(Label),
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

// The inner label shows the string's buffer itself. Any change of the string may move that
// buffer, so every change points the inner label at it again.
static void label_show_text(Label* label) {
    lv_label_set_text_static(label->label, velk_string_get_cstr(label->text));
}

static void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    Label* label = (Label*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->font_registry = (FontRegistry*)velk_record_open(RECORD_FONT_REGISTRY);
    label->loaded_font = NULL;
    lv_anim_t* a = &label->long_content_anim_template;
    lv_anim_init(a);
    lv_anim_set_delay(a, 0);
    lv_anim_set_repeat_delay(a, 0);
    lv_anim_set_repeat_count(a, LV_ANIM_REPEAT_INFINITE);
    label->label = lv_label_create(obj);
    // A text longer than the label's width scrolls back and forth instead of wrapping (a small
    // overflow then moves by only those pixels); explicit line breaks still start new lines.
    lv_label_set_long_mode(label->label, LV_LABEL_LONG_MODE_SCROLL);
    lv_obj_set_style_anim(label->label, a, LV_PART_MAIN);
    // Slowly: a text a few pixels too wide drifts by a pixel every few seconds instead of jittering
    // (a scroll speed set later, lv_label_ext_set_anim_speed, takes its place).
    lv_obj_set_style_anim_duration(label->label, LABEL_SCROLL_SWEEP_MS, LV_PART_MAIN);
    label->text = velk_string_alloc();
    label_show_text(label);
}

static void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    Label* label = (Label*)obj;
    if(label->loaded_font) font_registry_unload_font(label->font_registry, label->loaded_font);
    label->loaded_font = NULL;
    velk_string_free(label->text);
    label->text = NULL;
    velk_record_close(RECORD_FONT_REGISTRY);
}

// Along each axis the inner label fills the widget unless the widget is sized by its content.
static void label_fit_inner(Label* label) {
    lv_obj_t* obj = &label->base.base;
    bool w_content = lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT && !obj->w_layout;
    bool h_content = lv_obj_get_style_height(obj, LV_PART_MAIN) == LV_SIZE_CONTENT && !obj->h_layout;
    int32_t w = w_content ? LV_SIZE_CONTENT : LV_PCT(100);
    int32_t h = h_content ? LV_SIZE_CONTENT : LV_PCT(100);
    if(lv_obj_get_style_width(label->label, LV_PART_MAIN) != w) lv_obj_set_width(label->label, w);
    if(lv_obj_get_style_height(label->label, LV_PART_MAIN) != h) lv_obj_set_height(label->label, h);
}

static void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    if(lv_obj_event_base(&label_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) == LV_EVENT_SIZE_CHANGED) label_fit_inner((Label*)lv_event_get_current_target_obj(e));
}

Label* label_alloc(Widget* parent) {
    velk_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&label_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (Label*)obj;
}

Widget* label_get_base(Label* label) {
    velk_check(label);
    return &label->base;
}

lv_obj_t* label_get_inner(Label* label) {
    velk_check(label);
    return label->label;
}

const char* label_get_text(Label* label) {
    velk_check(label);
    return velk_string_get_cstr(label->text);
}

// The same text again changes nothing, so nothing is redrawn.
void label_set_text(Label* label, const char* text) {
    velk_check(label);
    velk_check(text);
    if(velk_string_equal_str(label->text, text)) return;
    velk_string_set_str(label->text, text);
    label_show_text(label);
}

void label_set_text_fmt(Label* label, const char* fmt, ...) {
    velk_check(label);
    velk_check(fmt);
    va_list args;
    va_start(args, fmt);
    VelkString* text = velk_string_alloc_vprintf(fmt, args);
    va_end(args);
    label_set_text(label, velk_string_get_cstr(text));
    velk_string_free(text);
}

void label_set_text_color(Label* label, Color color) {
    velk_check(label);
    lv_obj_set_style_text_color(label->label, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    lv_obj_set_style_text_opa(label->label, color.a, LV_PART_MAIN);
}

void label_set_font(Label* label, const char* font_path) {
    velk_check(label);
    velk_check(font_path);
    if(label->loaded_font) font_registry_unload_font(label->font_registry, label->loaded_font);
    label->loaded_font = font_registry_load_font(label->font_registry, font_path);
    lv_obj_set_style_text_font(label->label, label->loaded_font, LV_PART_MAIN);
}

void label_set_max_width(Label* label, int32_t width) {
    velk_check(label);
    lv_obj_set_style_max_width(&label->base.base, width, LV_PART_MAIN);
    lv_obj_set_style_max_width(label->label, width, LV_PART_MAIN);
}

void label_set_wrap(Label* label, bool wrap) {
    velk_check(label);
    lv_label_set_long_mode(label->label, wrap ? LV_LABEL_LONG_MODE_WRAP : LV_LABEL_LONG_MODE_SCROLL);
}
