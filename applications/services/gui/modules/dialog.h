// Dialog: an optional icon, a main text and an optional secondary text, and two options, of which
// one is focused. Up focuses the next option, Down the previous one (no wrapping); Ok or Start
// call the callback with the focused option's index.
#pragma once

#include <applications/services/gui/modules/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*DialogCallback)(uint8_t index, void* context);

typedef struct {
    Widget base;
    lv_obj_t* icon;
    lv_obj_t* text_cont;
    lv_obj_t* text_main;
    lv_obj_t* text_sub;
    lv_obj_t* options_cont;
    lv_group_t* options_group; // owned
    DialogCallback callback;
    void* context;
} Dialog;

typedef struct {
    lv_obj_t base;
    lv_obj_t* label;
    lv_obj_t* arrow; // the cursor
    uint8_t index;   // 0 or 1
} DialogOption;

extern const lv_obj_class_t dialog_class;
extern const lv_obj_class_t dialog_option_class;

Dialog* dialog_alloc(Widget* widget);
void dialog_free(Dialog* dialog);
Widget* dialog_get_base(Dialog* dialog);
void dialog_set_text(Dialog* dialog, const char* text);
// The secondary line shows only while it has a text (NULL or "" hide it).
void dialog_set_text_sub(Dialog* dialog, const char* text);
void dialog_set_options(Dialog* dialog, const char* text_0, const char* text_1);
// Text colours of each option's label and cursor while it is focused (the alpha is ignored).
void dialog_set_option_colors(Dialog* dialog, Color color_0, Color color_1);
void dialog_select_option(Dialog* dialog, uint8_t index);
void dialog_set_callback(Dialog* dialog, DialogCallback callback, void* context);
// Without a source (NULL) the icon is hidden.
void dialog_set_icon(Dialog* dialog, const char* icon_source);

#ifdef __cplusplus
}
#endif
