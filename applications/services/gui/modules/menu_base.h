// Menu base: the vertical list that menus, submenus and variable item lists share. Its children
// flow in a column; focus moves through a focus group without wrapping, and scrolling to a newly
// focused child jumps. With a vertical scroll-snap setting, the scrollbar thumb shows which child
// is focused rather than how far the list is scrolled.
#pragma once

#include <applications/services/gui/modules/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_group_t* group; // owned, wrapping off
} MenuBase;

extern const lv_obj_class_t menu_base_class;

// Thumb of the scrollbar: false (the default thumb is drawn) without a vertical snap setting.
bool menu_base_draw_scrollbar_thumb(lv_obj_t* obj, lv_layer_t* layer, const lv_area_t* track);

#ifdef __cplusplus
}
#endif
