// Variable item list: items of a label and a value editor (a number with a suffix, a duration in
// minutes, a choice among texts, or a switch). Browsing, Up and Down move the focus (no wrapping)
// and Ok or Start put the focused item's editor into edit mode; editing, Up and Down step the
// value (the callback runs at each step), Ok or Start leave edit mode, and Back leaves it and runs
// the callback once more. Outside edit mode Back is left to the screen.
#pragma once

#include <applications/services/gui/modules/menu_base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarItem VarItem;
typedef struct VarItemEditor VarItemEditor;

typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

typedef enum : uint8_t {
    VarItemTypeSpinbox = 0,
    VarItemTypeTimebox = 1,
    VarItemTypeSelector = 2,
    VarItemTypeSwitch = 3,
    VarItemTypeMax = 4,
} VarItemType;

// Flags of an editor: the value `min` (bit 0) or `max` (bit 1) is shown as infinity.
#define VAR_ITEM_FLAG_MIN_INFINITE (1u << 0)
#define VAR_ITEM_FLAG_MAX_INFINITE (1u << 1)

typedef struct {
    char** text; // `count` owned strings
    uint32_t count; // at least 1
} VarItemSelectorChoices;

typedef struct {
    const char* key;
    int32_t value;
} VarItemKeyValue;

typedef struct {
    MenuBase base;
    VarItemEditor* edited; // the editor in edit mode, or NULL
} VarItemList;

struct VarItem {
    Widget base;
    lv_obj_t* cursor;
    lv_obj_t* label_box;
    lv_obj_t* label;
    VarItemEditor* editor;
    lv_label_long_mode_t label_long_mode; // while the label is not scrolling
    bool do_draw_fader;
};

struct VarItemEditor {
    lv_obj_t base;
    lv_obj_t* arrow_left;
    lv_obj_t* text;
    lv_obj_t* arrow_right;
    int32_t min;
    int32_t max;
    uint32_t step; // at least 1
    int32_t value; // always within min..max
    uint32_t flags;
    char* suffix; // owned, or NULL
    VarItemSelectorChoices* choices; // owned, or NULL
    VarItemChangeCallback callback;
    void* context;
    VarItemType type;
};

extern const lv_obj_class_t var_item_list_class;
extern const lv_obj_class_t var_item_class;
extern const lv_obj_class_t var_item_editor_class;
// The scroll animation of the labels: wait 1 s, scroll, start again every 2.5 s.
extern const lv_anim_t var_item_list_item_anim_template;

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
Widget* var_item_list_get_base(VarItemList* list);
// `suffix` may be NULL; `min` ≤ `max` and `step` ≥ 1.
VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   uint32_t step, VarItemChangeCallback callback, void* context);
// Values in minutes, 0 ≤ `min_mn` ≤ `max_mn`, `step_mn` ≥ 1.
VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   uint32_t step_mn, VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char** choice_text,
                                    uint32_t choice_count, VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* choice_key_val, uint32_t choice_count,
                                              VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback,
                                  void* context);
// A value outside min..max is taken as the nearer end; one off the step grid is kept as it is.
void var_item_set_value(VarItem* item, int32_t value);
int32_t var_item_get_value(const VarItem* item);
// Selects the choice whose pair carries `value`; nothing changes when none does.
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* choice_key_val, int32_t value);
void var_item_set_flags(VarItem* item, uint32_t flags);
// Focuses the item; an edit mode on another item is left without applying.
void var_item_focus(VarItem* item);
void var_item_list_enter_edit_mode(VarItemList* list, VarItem* item);
// False when no editor was in edit mode.
bool var_item_list_exit_edit_mode(VarItemList* list, bool apply_changes);

// The editor's steps and text (exposed for tests).
void var_item_editor_update(VarItemEditor* editor);
void var_item_editor_increment(VarItemEditor* editor);
void var_item_editor_decrement(VarItemEditor* editor);
VarItem* var_item_editor_get_item(VarItemEditor* editor);

#ifdef __cplusplus
}
#endif
