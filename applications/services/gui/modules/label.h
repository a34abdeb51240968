// Label: a widget showing text from a string of its own, which the inner engine label displays
// without a copy, in a font taken from the font registry.
#pragma once

#include <applications/services/gui/modules/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Label Label;

extern const lv_obj_class_t label_class;

Label* label_alloc(Widget* parent);
Widget* label_get_base(Label* label);
void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text colour from r, g, b and text opacity from a.
void label_set_text_color(Label* label, Color color);
// Returns the font held so far to the registry and takes the one of `font_path` (the default
// font when it cannot be loaded).
void label_set_font(Label* label, const char* font_path);
// Caps the width in pixels; a longer text then scrolls back and forth within it.
void label_set_max_width(Label* label, int32_t width);
// With `wrap`, a text wider than the label breaks onto further lines at its spaces instead of
// scrolling (explicit line breaks start new lines either way).
void label_set_wrap(Label* label, bool wrap);
// The inner engine label.
lv_obj_t* label_get_inner(Label* label);
const char* label_get_text(Label* label);

#ifdef __cplusplus
}
#endif
