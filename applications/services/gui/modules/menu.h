// Menu: a list of items with an icon (static, or animated while the item is focused), a label, an
// optional sub-label and an arrow. Up focuses the next item, Down the previous one (no wrapping);
// Ok or Start call the focused item's callback with its number.
#pragma once

#include <applications/services/gui/modules/anim_player.h>
#include <applications/services/gui/modules/menu_base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*MenuItemCallback)(uint32_t index, void* context);

typedef struct {
    MenuBase base;
} Menu;

typedef struct {
    lv_obj_t base;
    lv_obj_t* icon;
    AnimPlayer* icon_animated;
    lv_obj_t* label;
    lv_obj_t* sub_label;
    lv_obj_t* arrow;
    uint32_t index;
    MenuItemCallback callback;
    void* context;
} MenuItem;

extern const lv_obj_class_t menu_class;
extern const lv_obj_class_t menu_item_class;

Menu* menu_alloc(Widget* widget);
void menu_free(Menu* menu);
Widget* menu_get_base(Menu* menu);
// An icon source ending in ".anim" is played by the animated icon; any other is a static image.
// `sub_label` and `icon_source` may be NULL.
void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_source, uint32_t index,
                   MenuItemCallback callback, void* context);
void menu_reset(Menu* menu);
// Position of the focused item among the menu's items.
uint32_t menu_get_selected_item_index(const Menu* menu);
void menu_set_selected_item_index(Menu* menu, uint32_t index);

#ifdef __cplusplus
}
#endif
