// Submenu: a list of text items, each a cursor, a primary text that scrolls while the item is
// focused, and an optional auxiliary text at the right. Keys as the menu's, with the item's number.
#pragma once

#include <applications/services/gui/modules/menu_base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

typedef struct {
    MenuBase base;
    lv_anim_t item_anim_template; // the scroll animation of every item's primary label
} Submenu;

typedef struct {
    lv_obj_t base;
    lv_obj_t* cursor;
    lv_obj_t* primary_label;
    lv_obj_t* auxiliary_label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
    bool awaits_lazy_setup; // the primary label's scroll speed is set on the first focus
} SubmenuItem;

extern const lv_obj_class_t submenu_class;
extern const lv_obj_class_t submenu_item_class;

Submenu* submenu_alloc(Widget* widget);
void submenu_free(Submenu* submenu);
Widget* submenu_get_base(Submenu* submenu);
// `auxiliary_text` may be NULL.
void submenu_add_item(Submenu* submenu, const char* primary_text, const char* auxiliary_text, uint32_t index,
                      SubmenuItemCallback callback, void* context);
void submenu_reset(Submenu* submenu);
// The number of the focused item (0 when there is none).
uint32_t submenu_get_selected_item_index(const Submenu* submenu);
// Focuses the item with that number, when there is one, and scrolls it into view.
void submenu_set_selected_item_index(Submenu* submenu, uint32_t index);

#ifdef __cplusplus
}
#endif
