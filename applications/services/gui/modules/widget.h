// Widgets: engine objects of classes derived from "widget". The base class adds per-class key
// handling, per-display styling and an optional fading scrollbar to a plain engine object.
// Every call needs the GUI lock (or the GUI thread); a null instance stops the system.
#pragma once

#include <applications/services/gui/gui.h>
#include <lib/lv_engine/lvgl.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Widget {
    lv_obj_t base;
    bool is_scrollbar_enabled;
};

typedef bool (*WidgetInputCallback)(Widget* widget, const InputEvent* event);
typedef void (*WidgetStyleCallback)(const lv_obj_class_t* class_p, Widget* widget);
typedef bool (*WidgetDrawScrollbarThumbCallback)(lv_obj_t* obj, lv_layer_t* layer, const lv_area_t* track);

// The user data of a widget class that handles keys, styles itself or draws its own thumb.
typedef struct {
    WidgetInputCallback input_callback;
    WidgetStyleCallback style_callbacks[GuiDisplayIdMax];
    WidgetDrawScrollbarThumbCallback draw_scrollbar_thumb;
} WidgetClassData;

typedef enum : uint8_t {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

// Passed by value; the alpha channel is the opacity.
typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

extern const lv_obj_class_t widget_class;

// A plain container (100% × 100%).
Widget* widget_alloc(Widget* parent);
// Deletes the widget and its children.
void widget_free(Widget* widget);
void widget_set_width(Widget* widget, int32_t width);
void widget_set_height(Widget* widget, int32_t height);
void widget_set_size_content(Widget* widget);
void widget_set_align(Widget* widget, Align align);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_margin(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
// Placed by its alignment instead of by the parent's layout.
void widget_set_ignore_layout(Widget* widget, bool ignore);
void widget_set_scrollbar_enabled(Widget* widget, bool enabled);

// True when the object is a widget (of the widget class or one derived from it).
bool widget_is_widget(const lv_obj_t* obj);
// Offers a key event to the widget's class, then to all its widget children; true if consumed.
bool widget_input(Widget* widget, const InputEvent* event);
// Applies the display-specific styling of the first class from `class_p`'s base (or the widget's
// own class when NULL) towards the base object class that has one for the widget's display.
void widget_style(const lv_obj_class_t* class_p, Widget* widget);

#ifdef __cplusplus
}
#endif
