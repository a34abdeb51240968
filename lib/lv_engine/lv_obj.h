// The object tree: classes, flags, states and parts, events, styles and geometry of objects.
#pragma once

#include <lib/lv_engine/lv_anim.h>
#include <lib/lv_engine/lv_area.h>
#include <lib/lv_engine/lv_color.h>
#include <lib/lv_engine/lv_style.h>
#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Parts start at bit 16, leaving the low 16 bits free for states, so that both fit in one
// selector.
typedef uint32_t lv_part_t;
#define LV_PART_MAIN 0x000000u
#define LV_PART_SCROLLBAR 0x010000u
#define LV_PART_INDICATOR 0x020000u
#define LV_PART_KNOB 0x030000u
#define LV_PART_SELECTED 0x040000u
#define LV_PART_ITEMS 0x050000u
#define LV_PART_CURSOR 0x060000u
#define LV_PART_CUSTOM_FIRST 0x080000u
// Sets all four bits used by the part numbers, so it stands for every part and not for one of its
// own.
#define LV_PART_ANY 0x0F0000u

// One bit per state, so an object can hold several at once, such as focused and pressed (0x0022).
typedef uint16_t lv_state_t;
#define LV_STATE_DEFAULT 0x0000u
#define LV_STATE_CHECKED 0x0001u
#define LV_STATE_FOCUSED 0x0002u
#define LV_STATE_FOCUS_KEY 0x0004u
#define LV_STATE_EDITED 0x0008u
#define LV_STATE_HOVERED 0x0010u
#define LV_STATE_PRESSED 0x0020u
#define LV_STATE_SCROLLED 0x0040u
#define LV_STATE_DISABLED 0x0080u
#define LV_STATE_USER_1 0x1000u
#define LV_STATE_USER_2 0x2000u
#define LV_STATE_USER_3 0x4000u
#define LV_STATE_USER_4 0x8000u
#define LV_STATE_ANY 0xFFFFu

// Part and state joined with a bitwise or: LV_PART_KNOB | LV_STATE_PRESSED is 0x030020. A plain 0
// means the main part in the default state.
typedef uint32_t lv_style_selector_t;

// One bit per flag in a 32-bit word. Bits 22 and 31 have no name here.
typedef uint32_t lv_obj_flag_t;
#define LV_OBJ_FLAG_HIDDEN (1u << 0)
#define LV_OBJ_FLAG_CLICKABLE (1u << 1)
#define LV_OBJ_FLAG_CLICK_FOCUSABLE (1u << 2)
#define LV_OBJ_FLAG_CHECKABLE (1u << 3)
#define LV_OBJ_FLAG_SCROLLABLE (1u << 4)
#define LV_OBJ_FLAG_SCROLL_ELASTIC (1u << 5)
#define LV_OBJ_FLAG_SCROLL_MOMENTUM (1u << 6)
#define LV_OBJ_FLAG_SCROLL_ONE (1u << 7)
#define LV_OBJ_FLAG_SCROLL_CHAIN_HOR (1u << 8)
#define LV_OBJ_FLAG_SCROLL_CHAIN_VER (1u << 9)
// Covers two bits (0x300), so testing it with lv_obj_has_flag asks for both directions at once.
#define LV_OBJ_FLAG_SCROLL_CHAIN (LV_OBJ_FLAG_SCROLL_CHAIN_HOR | LV_OBJ_FLAG_SCROLL_CHAIN_VER)
#define LV_OBJ_FLAG_SCROLL_ON_FOCUS (1u << 10)
#define LV_OBJ_FLAG_SCROLL_WITH_ARROW (1u << 11)
#define LV_OBJ_FLAG_SNAPPABLE (1u << 12)
#define LV_OBJ_FLAG_PRESS_LOCK (1u << 13)
#define LV_OBJ_FLAG_EVENT_BUBBLE (1u << 14)
#define LV_OBJ_FLAG_GESTURE_BUBBLE (1u << 15)
#define LV_OBJ_FLAG_ADV_HITTEST (1u << 16)
#define LV_OBJ_FLAG_IGNORE_LAYOUT (1u << 17)
#define LV_OBJ_FLAG_FLOATING (1u << 18)
#define LV_OBJ_FLAG_SEND_DRAW_TASK_EVENTS (1u << 19)
#define LV_OBJ_FLAG_OVERFLOW_VISIBLE (1u << 20)
#define LV_OBJ_FLAG_FLEX_IN_NEW_TRACK (1u << 21)
#define LV_OBJ_FLAG_LAYOUT_1 (1u << 23)
#define LV_OBJ_FLAG_LAYOUT_2 (1u << 24)
#define LV_OBJ_FLAG_WIDGET_1 (1u << 25)
#define LV_OBJ_FLAG_WIDGET_2 (1u << 26)
#define LV_OBJ_FLAG_USER_1 (1u << 27)
#define LV_OBJ_FLAG_USER_2 (1u << 28)
#define LV_OBJ_FLAG_USER_3 (1u << 29)
#define LV_OBJ_FLAG_USER_4 (1u << 30)

// Values follow from position, so an entry put in the middle renumbers those after it. Codes must
// stay below 0x8000, the bit used as a marker in filters.
typedef enum {
    // As a filter it matches every event, so it cannot single out one code.
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_PRESSING,
    LV_EVENT_PRESS_LOST,
    LV_EVENT_SHORT_CLICKED,
    LV_EVENT_LONG_PRESSED,
    LV_EVENT_LONG_PRESSED_REPEAT,
    LV_EVENT_CLICKED,
    LV_EVENT_RELEASED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_THROW_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_GESTURE,
    LV_EVENT_KEY,
    LV_EVENT_ROTARY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_LEAVE,
    LV_EVENT_HIT_TEST,
    LV_EVENT_INDEV_RESET,
    LV_EVENT_HOVER_OVER,
    LV_EVENT_HOVER_LEAVE,
    LV_EVENT_COVER_CHECK,
    // The parameter is an int32_t pointer to the largest reach so far, which a handler may raise.
    LV_EVENT_REFR_EXT_DRAW_SIZE,
    // From here to LV_EVENT_DRAW_POST_END the parameter is the layer to draw on, read with
    // lv_event_get_layer.
    LV_EVENT_DRAW_MAIN_BEGIN,
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_DRAW_MAIN_END,
    LV_EVENT_DRAW_POST_BEGIN,
    LV_EVENT_DRAW_POST,
    LV_EVENT_DRAW_POST_END,
    LV_EVENT_DRAW_TASK_ADDED,
    LV_EVENT_VALUE_CHANGED,
    LV_EVENT_INSERT,
    LV_EVENT_REFRESH,
    LV_EVENT_READY,
    LV_EVENT_CANCEL,
    // Sent to the new object after its constructors, then to its display with the object as
    // parameter.
    LV_EVENT_CREATE,
    // Sent while the object is still complete; its memory is freed soon after the handlers return.
    LV_EVENT_DELETE,
    // The parameter is the child when it was created or moved, and NULL after a deletion. Moving a
    // child notifies both the old and the new parent.
    LV_EVENT_CHILD_CHANGED,
    LV_EVENT_CHILD_CREATED,
    LV_EVENT_CHILD_DELETED,
    LV_EVENT_SCREEN_UNLOAD_START,
    LV_EVENT_SCREEN_LOAD_START,
    LV_EVENT_SCREEN_LOADED,
    LV_EVENT_SCREEN_UNLOADED,
    LV_EVENT_SIZE_CHANGED,
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE,
    LV_EVENT_INVALIDATE_AREA,
    LV_EVENT_RESOLUTION_CHANGED,
    LV_EVENT_COLOR_FORMAT_CHANGED,
    LV_EVENT_REFR_REQUEST,
    LV_EVENT_REFR_START,
    LV_EVENT_REFR_READY,
    LV_EVENT_RENDER_START,
    LV_EVENT_RENDER_READY,
    LV_EVENT_FLUSH_START,
    LV_EVENT_FLUSH_FINISH,
    LV_EVENT_LAST,
    // A marker to be combined with a code when adding a callback. It makes the callback run ahead
    // of the class handler.
    LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

// One instance serves the whole trip of an event, through all callbacks and up the parents, so
// whatever a handler changes in it is seen by the next.
struct _lv_event_t {
    // The object whose handlers are running; it changes while the event bubbles. An untyped
    // pointer, as displays use these events too.
    void* current_target;
    // Where the event was sent first; bubbling leaves it alone.
    void* original_target;
    lv_event_code_t code;
    // Belongs to the callback being run and is replaced before each one, so a class handler should
    // not rely on it.
    void* user_data;
    void* param;
    const lv_obj_class_t* prev_class; // the class whose handler runs (for lv_obj_event_base)
    bool stop_processing;
    bool stop_bubbling;
};

// One registered callback. A NULL cb marks a descriptor that was removed but not yet freed.
typedef struct {
    lv_event_cb_t cb;
    void* user_data;
    // Event code, with LV_EVENT_PREPROCESS added for callbacks of the early pass.
    uint32_t filter;
} lv_event_dsc_t;

// Owns its descriptors as well as the array of pointers to them. All zero is a valid empty list,
// so a new object needs no setup for it.
typedef struct {
    lv_event_dsc_t** dsc;
    uint32_t cnt;
    uint16_t sending; // nesting depth of sends walking the list
    bool has_removed; // removed descriptors wait for the walk to end
} lv_event_list_t;

// INHERIT is 0, so a class definition that leaves the field out follows its base. The three values
// fit the 2-bit field in the class.
typedef enum {
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

typedef enum {
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

// Describes a kind of object; instances point to it, so it has to outlive them. Classes form a
// chain through base_class, ending in NULL.
struct _lv_obj_class_t {
    const lv_obj_class_t* base_class;
    // Called along the whole chain, base first. NULL is allowed.
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    // Called along the whole chain too, but most derived first. NULL is allowed.
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    // Unlike the constructors, only the nearest handler is called; it must call lv_obj_event_base
    // with its own class to let its bases act.
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    void* user_data;
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    // Size in bytes of the whole object, base fields included. 0 takes the size of the base class,
    // and 16 bits limit it to 65535.
    uint32_t instance_size : 16;
    uint32_t theme_inheritable : 1;
};

// One entry of an object's style list; the selector tells for which part and states the style
// counts.
typedef struct {
    const lv_style_t* style;
    lv_style_selector_t selector;
    bool is_local;
} lv_obj_style_t;

typedef enum {
    LV_SCROLLBAR_MODE_OFF,
    LV_SCROLLBAR_MODE_ON,
    LV_SCROLLBAR_MODE_ACTIVE,
    LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

typedef enum {
    LV_SCROLL_SNAP_NONE,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

// Bit mask: LV_DIR_HOR is left plus right (0x03), LV_DIR_VER is top plus bottom (0x0C).
typedef enum {
    LV_DIR_NONE = 0x00,
    LV_DIR_LEFT = 0x01,
    LV_DIR_RIGHT = 0x02,
    LV_DIR_TOP = 0x04,
    LV_DIR_BOTTOM = 0x08,
    LV_DIR_HOR = 0x03,
    LV_DIR_VER = 0x0C,
    LV_DIR_ALL = 0x0F,
} lv_dir_t;

// State common to all objects. A larger class puts its own data behind these fields in the same
// block, so this struct has to come first there. Fields that creation does not set start as zero.
struct _lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    // Owned array of exactly child_cnt pointers, NULL when there are no children. Adding or
    // removing a child can move or free it.
    lv_obj_t** children;
    uint32_t child_cnt;
    lv_obj_style_t* styles;
    uint32_t style_cnt;
    lv_event_list_t event_list;
    // The focus group the object belongs to, or NULL.
    lv_group_t* group;
    lv_display_t* disp; // set on screens (objects without a parent) only
    void* user_data;
    // Corners on the display, both inclusive: the width is x2 - x1 + 1, so x2 = x1 - 1 means
    // empty.
    lv_area_t coords;
    int32_t scroll_x;
    int32_t scroll_y;
    lv_obj_flag_t flags;
    lv_state_t state;
    uint8_t scrollbar_mode;
    uint8_t scroll_snap_x;
    uint8_t scroll_snap_y;
    uint8_t scroll_dir;
    bool w_layout; // width set by the parent's layout (flex grow)
    bool h_layout;
    // Set at the start of destruction. It blocks a second delete and silences child events to a
    // parent that is going away.
    bool being_deleted;
    bool laid_out; // coords valid since the first layout
    int32_t layout_w; // size the parent's layout gave, when w_layout / h_layout
    int32_t layout_h;
    int32_t rel_x; // position within the parent's content area, before scroll and translation
    int32_t rel_y;
    int32_t ext_draw_size; // how far drawing reaches outside the coordinates
    lv_area_t drawn_coords; // the coordinates last invalidated
    bool size_changed_pending;
    bool layout_changed_pending;
    // Incremental layout: something in this subtree changed since the last pass (set on the
    // object and every ancestor); otherwise a pass whose inputs are those of the last one
    // (the parent's content size and the parent's layout size) leaves the subtree as it is.
    bool layout_sub_dirty;
    bool layout_self_dirty; // the object itself (or how its parent places it) changed
    bool layout_cached;
    bool layout_abs_dirty; // laid out again since the last absolute placement
    bool layout_in_w_layout;
    bool layout_in_h_layout;
    int32_t layout_in_pcw;
    int32_t layout_in_pch;
    int32_t layout_in_w;
    int32_t layout_in_h;
    // 64 bits, one per style property, which lets drawing skip lookups for properties that no
    // style sets.
    uint64_t style_mask;      // union of its styles' property masks ...
    // The offset of one lets the zero fill of a new object read as never computed.
    uint32_t style_mask_gen;  // ... as of this style generation (+1; 0: never computed)
};

// Classes and the tree
extern const lv_obj_class_t lv_obj_class;

lv_obj_t* lv_obj_create(lv_obj_t* parent);
// Widgets call this with their own class and then lv_obj_class_init_obj; lv_obj_create is that
// pair for the base class. A NULL parent makes a screen and needs a default display.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
// Deletes the whole subtree. NULL and an object already being deleted are ignored.
void lv_obj_delete(lv_obj_t* obj);
// Deletes the children but keeps the object with its styles and callbacks.
void lv_obj_clean(lv_obj_t* obj);
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
// Child by index; negative indexes count from the end.
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx);
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);
// Negative indexes count from the end, so -1 makes the object the last child.
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index);
// Does nothing for screens, for a NULL parent or for the present parent.
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);
const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
// Exactly of this class.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);
// Of this class or of a class derived from it.
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);
// Tells whether the pointer is an object now in some display's tree, by searching all of them.
bool lv_obj_is_valid(const lv_obj_t* obj);
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(const lv_obj_t* obj);
lv_group_t* lv_obj_get_group(const lv_obj_t* obj);

// Flags and states
void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_update_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v);
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);
// One matching bit is enough, while lv_obj_has_flag wants all of them.
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);

// Events
lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter,
                                    void* user_data);
// Returns whether a registration was found; only the first match is removed.
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
// Removes every registration where both callback and user data match, and returns how many there
// were.
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb,
                                               void* user_data);
bool lv_obj_remove_event_dsc(lv_obj_t* obj, lv_event_dsc_t* dsc);
uint32_t lv_obj_get_event_count(const lv_obj_t* obj);
// Runs the handlers before it returns. The result is LV_RESULT_INVALID for a NULL object.
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);
// Runs the event handler of the nearest base of `class_p` that has one.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);
lv_obj_t* lv_event_get_target_obj(lv_event_t* e);
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e);
void* lv_event_get_target(lv_event_t* e);
void* lv_event_get_current_target(lv_event_t* e);
lv_event_code_t lv_event_get_code(lv_event_t* e);
void* lv_event_get_param(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
// NULL unless the event is one of the draw events for the main or post phase.
lv_layer_t* lv_event_get_layer(lv_event_t* e);
void lv_event_stop_bubbling(lv_event_t* e);
void lv_event_stop_processing(lv_event_t* e);
// Event lists of non-objects (displays).
lv_event_dsc_t* lv_event_add(lv_event_list_t* list, lv_event_cb_t cb, lv_event_code_t filter,
                             void* user_data);
// Runs one pass only, so the sender of an event calls it for the preprocess callbacks and again
// for the rest.
lv_result_t lv_event_send(lv_event_list_t* list, lv_event_t* e, bool preprocess);
void lv_event_remove_all(lv_event_list_t* list);

// Styles
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector);
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop,
                                    lv_style_selector_t selector);
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
// True when a style of the object (not inherited, not a default) sets the property.
bool lv_obj_has_style_prop(const lv_obj_t* obj, lv_style_selector_t selector, lv_style_prop_t prop);
lv_style_value_t lv_obj_style_prop_get_default(const lv_obj_t* obj, lv_style_prop_t prop);
void lv_obj_report_style_change(lv_style_t* style);
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
// Splits a selector: 0x030020 gives part 0x030000 here and state 0x0020 in the next function.
static inline lv_part_t lv_obj_style_get_selector_part(lv_style_selector_t s) { return s & 0xFF0000u; }
static inline lv_state_t lv_obj_style_get_selector_state(lv_style_selector_t s) { return (lv_state_t)(s & 0xFFFFu); }
// Opacity of the object's `opa` style multiplied with its ancestors'.
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part);
// Whether any style of the object may hold one of the properties (an or of lv_style_prop_bit):
// when not, each of them has its default value (or, when inherited, the parent's).
bool lv_obj_style_may_have_any(const lv_obj_t* obj, uint64_t props);

// Generates a typed setter and getter for each entry of the style property list. The setter writes
// a local style for one selector; the getter looks the value up for a part. The kind names the
// macros that convert to and from the style value, so a new kind needs both a LV_STYLE_FILL_ and a
// LV_STYLE_READ_ macro.
#define LV_OBJ_STYLE_X(ID, name, type, kind, inh)                                             \
    static inline void lv_obj_set_style_##name(lv_obj_t* obj, type value,                     \
                                               lv_style_selector_t selector) {                \
        lv_style_value_t v;                                                                   \
        LV_STYLE_FILL_##kind(v, value);                                                       \
        lv_obj_set_local_style_prop(obj, LV_STYLE_##ID, v, selector);                         \
    }                                                                                         \
    static inline type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {         \
        lv_style_value_t v = lv_obj_get_style_prop(obj, part, LV_STYLE_##ID);                 \
        return LV_STYLE_READ_##kind(type, v);                                                 \
    }
// One reader per kind, each picking the member of the style value that holds it. They may follow
// the macro above, because they are looked up only when the list is expanded.
#define LV_STYLE_READ_NUM(type, v) ((type)(v).num)
#define LV_STYLE_READ_COLOR(type, v) ((v).color)
#define LV_STYLE_READ_PTR(type, v) ((type)(v).ptr)
// Here the functions come into being, so searching for a setter by its full name finds no
// definition.
LV_STYLE_PROP_LIST(LV_OBJ_STYLE_X)

static inline void lv_obj_set_style_pad_all(lv_obj_t* o, int32_t v, lv_style_selector_t s) {
    // Shorthands like this one set separate properties, so a single side can still be overridden
    // or removed afterwards.
    lv_obj_set_style_pad_left(o, v, s);
    lv_obj_set_style_pad_right(o, v, s);
    lv_obj_set_style_pad_top(o, v, s);
    lv_obj_set_style_pad_bottom(o, v, s);
}
static inline void lv_obj_set_style_pad_hor(lv_obj_t* o, int32_t v, lv_style_selector_t s) {
    lv_obj_set_style_pad_left(o, v, s);
    lv_obj_set_style_pad_right(o, v, s);
}
static inline void lv_obj_set_style_pad_ver(lv_obj_t* o, int32_t v, lv_style_selector_t s) {
    lv_obj_set_style_pad_top(o, v, s);
    lv_obj_set_style_pad_bottom(o, v, s);
}
static inline void lv_obj_set_style_pad_gap(lv_obj_t* o, int32_t v, lv_style_selector_t s) {
    // The gap is the space between children, rows and columns alike, and not the padding at the
    // edges.
    lv_obj_set_style_pad_row(o, v, s);
    lv_obj_set_style_pad_column(o, v, s);
}
static inline void lv_obj_set_style_margin_all(lv_obj_t* o, int32_t v, lv_style_selector_t s) {
    lv_obj_set_style_margin_left(o, v, s);
    lv_obj_set_style_margin_right(o, v, s);
    lv_obj_set_style_margin_top(o, v, s);
    lv_obj_set_style_margin_bottom(o, v, s);
}
static inline void lv_obj_set_style_size(lv_obj_t* o, int32_t w, int32_t h, lv_style_selector_t s) {
    lv_obj_set_style_width(o, w, s);
    lv_obj_set_style_height(o, h, s);
}

// Geometry
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_content_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_content_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
// Places the object against `base` (the parent when NULL) with any inner or outer alignment.
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs,
                     int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
bool lv_obj_is_layout_positioned(const lv_obj_t* obj);
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj);
// Brings the positions and sizes of the object's screen up to date.
void lv_obj_update_layout(const lv_obj_t* obj);
// A new child has an empty area until its first layout, so call lv_obj_update_layout before
// relying on coordinates or sizes.
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
int32_t lv_obj_get_x(const lv_obj_t* obj);
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_x2(const lv_obj_t* obj);
int32_t lv_obj_get_y2(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area);
int32_t lv_obj_get_self_width(const lv_obj_t* obj);
int32_t lv_obj_get_self_height(const lv_obj_t* obj);
bool lv_obj_refresh_self_size(lv_obj_t* obj);
// Creation calls this once, after the constructors, so that the outline styles they set are
// counted.
void lv_obj_refresh_ext_draw_size(lv_obj_t* obj);

// Flex layout
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place);
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);

// Scrolling (always immediate: scroll animations jump to their end)
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
// New objects start with LV_SCROLLBAR_MODE_AUTO. Creation sets it explicitly, since a zeroed field
// would mean off.
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
// New objects may scroll in all directions until this narrows it.
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir);
lv_dir_t lv_obj_get_scroll_dir(const lv_obj_t* obj);
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t* obj);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_top(lv_obj_t* obj);
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj);
int32_t lv_obj_get_scroll_left(lv_obj_t* obj);
int32_t lv_obj_get_scroll_right(lv_obj_t* obj);
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en);

// Redrawing
void lv_obj_invalidate(const lv_obj_t* obj);
void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area);

// Engine internals shared by the modules.
void lv_obj_destruct_tree(lv_obj_t* obj);
void lv_obj_layout_screen(lv_obj_t* scr);

#ifdef __cplusplus
}
#endif
