// Styles: sets of property values, selected per part and state of an object.
#pragma once

#include <lib/lv_engine/lv_color.h>
#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

// One property value, without a tag saying which member is valid. The kind column of
// LV_STYLE_PROP_LIST decides that, so a value must be read through the same member its property
// was written with.
typedef union {
    // Holds integers as well as enums, booleans and opacities, which the setters cast to int32_t.
    int32_t num;
    // The setters store the address alone, so the font, gradient or animation it points to must
    // outlive its use through the style.
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

// X(ID, name, C type, value kind NUM/COLOR/PTR, inherited)
#define LV_STYLE_PROP_LIST(P_)                                              \
    P_(WIDTH, width, int32_t, NUM, 0)                                       \
    P_(MIN_WIDTH, min_width, int32_t, NUM, 0)                               \
    P_(MAX_WIDTH, max_width, int32_t, NUM, 0)                               \
    P_(HEIGHT, height, int32_t, NUM, 0)                                     \
    P_(MIN_HEIGHT, min_height, int32_t, NUM, 0)                             \
    P_(MAX_HEIGHT, max_height, int32_t, NUM, 0)                             \
    P_(LENGTH, length, int32_t, NUM, 0)                                     \
    P_(X, x, int32_t, NUM, 0)                                               \
    P_(Y, y, int32_t, NUM, 0)                                               \
    P_(ALIGN, align, lv_align_t, NUM, 0)                                    \
    P_(TRANSLATE_X, translate_x, int32_t, NUM, 0)                           \
    P_(TRANSLATE_Y, translate_y, int32_t, NUM, 0)                           \
    P_(RADIUS, radius, int32_t, NUM, 0)                                     \
    P_(CLIP_CORNER, clip_corner, bool, NUM, 0)                              \
    P_(PAD_TOP, pad_top, int32_t, NUM, 0)                                   \
    P_(PAD_BOTTOM, pad_bottom, int32_t, NUM, 0)                             \
    P_(PAD_LEFT, pad_left, int32_t, NUM, 0)                                 \
    P_(PAD_RIGHT, pad_right, int32_t, NUM, 0)                               \
    P_(PAD_ROW, pad_row, int32_t, NUM, 0)                                   \
    P_(PAD_COLUMN, pad_column, int32_t, NUM, 0)                             \
    P_(MARGIN_TOP, margin_top, int32_t, NUM, 0)                             \
    P_(MARGIN_BOTTOM, margin_bottom, int32_t, NUM, 0)                       \
    P_(MARGIN_LEFT, margin_left, int32_t, NUM, 0)                           \
    P_(MARGIN_RIGHT, margin_right, int32_t, NUM, 0)                         \
    P_(BG_COLOR, bg_color, lv_color_t, COLOR, 0)                            \
    P_(BG_OPA, bg_opa, lv_opa_t, NUM, 0)                                    \
    P_(BG_GRAD_COLOR, bg_grad_color, lv_color_t, COLOR, 0)                  \
    P_(BG_GRAD_DIR, bg_grad_dir, lv_grad_dir_t, NUM, 0)                     \
    P_(BG_MAIN_STOP, bg_main_stop, int32_t, NUM, 0)                         \
    P_(BG_GRAD_STOP, bg_grad_stop, int32_t, NUM, 0)                         \
    P_(BG_MAIN_OPA, bg_main_opa, lv_opa_t, NUM, 0)                          \
    P_(BG_GRAD_OPA, bg_grad_opa, lv_opa_t, NUM, 0)                          \
    P_(BG_GRAD, bg_grad, const lv_grad_dsc_t*, PTR, 0)                      \
    P_(BORDER_COLOR, border_color, lv_color_t, COLOR, 0)                    \
    P_(BORDER_OPA, border_opa, lv_opa_t, NUM, 0)                            \
    P_(BORDER_WIDTH, border_width, int32_t, NUM, 0)                         \
    P_(OUTLINE_WIDTH, outline_width, int32_t, NUM, 0)                       \
    P_(OUTLINE_COLOR, outline_color, lv_color_t, COLOR, 0)                  \
    P_(OUTLINE_OPA, outline_opa, lv_opa_t, NUM, 0)                          \
    P_(OUTLINE_PAD, outline_pad, int32_t, NUM, 0)                           \
    P_(IMAGE_OPA, image_opa, lv_opa_t, NUM, 0)                              \
    P_(IMAGE_RECOLOR, image_recolor, lv_color_t, COLOR, 0)                  \
    P_(IMAGE_RECOLOR_OPA, image_recolor_opa, lv_opa_t, NUM, 0)              \
    P_(TEXT_COLOR, text_color, lv_color_t, COLOR, 1)                        \
    P_(TEXT_OPA, text_opa, lv_opa_t, NUM, 1)                                \
    P_(TEXT_FONT, text_font, const lv_font_t*, PTR, 1)                      \
    P_(TEXT_LETTER_SPACE, text_letter_space, int32_t, NUM, 1)               \
    P_(TEXT_LINE_SPACE, text_line_space, int32_t, NUM, 1)                   \
    P_(TEXT_ALIGN, text_align, lv_text_align_t, NUM, 1)                     \
    P_(OPA, opa, lv_opa_t, NUM, 0)                                          \
    P_(ANIM, anim, const lv_anim_t*, PTR, 0)                                \
    P_(ANIM_DURATION, anim_duration, uint32_t, NUM, 0)                      \
    P_(BLEND_MODE, blend_mode, lv_blend_mode_t, NUM, 0)                     \
    P_(LAYOUT, layout, uint16_t, NUM, 0)                                    \
    P_(FLEX_FLOW, flex_flow, lv_flex_flow_t, NUM, 0)                        \
    P_(FLEX_MAIN_PLACE, flex_main_place, lv_flex_align_t, NUM, 0)           \
    P_(FLEX_CROSS_PLACE, flex_cross_place, lv_flex_align_t, NUM, 0)         \
    P_(FLEX_TRACK_PLACE, flex_track_place, lv_flex_align_t, NUM, 0)         \
    P_(FLEX_GROW, flex_grow, uint8_t, NUM, 0)

// Ids come from the order of LV_STYLE_PROP_LIST, starting at 1: WIDTH is 1, MIN_WIDTH is 2 and
// FLEX_GROW, the last, is 59. Inserting a row renumbers those after it, so code that includes this
// header must be rebuilt together.
typedef enum {
    // Zero is kept for "no property", which is why the tables indexed by id begin with an extra
    // element.
    LV_STYLE_PROP_INV = 0,
#define LV_STYLE_ENUM_X(ID, name, type, kind, inh) LV_STYLE_##ID,
    // LV_STYLE_PROP_COUNT follows the last generated id and so counts the zero slot too: 59
    // properties give 60, the size the tables need.
    LV_STYLE_PROP_LIST(LV_STYLE_ENUM_X)
#undef LV_STYLE_ENUM_X
    LV_STYLE_PROP_COUNT
} lv_style_prop_t;

// Values of the align property, kept in the num member of a style value.
typedef enum {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
    LV_ALIGN_OUT_TOP_LEFT,
    LV_ALIGN_OUT_TOP_MID,
    LV_ALIGN_OUT_TOP_RIGHT,
    LV_ALIGN_OUT_BOTTOM_LEFT,
    LV_ALIGN_OUT_BOTTOM_MID,
    LV_ALIGN_OUT_BOTTOM_RIGHT,
    LV_ALIGN_OUT_LEFT_TOP,
    LV_ALIGN_OUT_LEFT_MID,
    LV_ALIGN_OUT_LEFT_BOTTOM,
    LV_ALIGN_OUT_RIGHT_TOP,
    LV_ALIGN_OUT_RIGHT_MID,
    LV_ALIGN_OUT_RIGHT_BOTTOM,
} lv_align_t;

// Shared by the three flex placement properties: main, cross and track.
typedef enum {
    LV_FLEX_ALIGN_START = 0,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

// Independent bits that lv_flex_flow_t combines, so a flow can be tested for one trait with a
// bitwise and.
#define LV_FLEX_COLUMN (1 << 0)
#define LV_FLEX_WRAP (1 << 2)
#define LV_FLEX_REVERSE (1 << 3)
// A row is the absence of the column bit, so LV_FLEX_FLOW_ROW is 0 and cannot be tested with a
// mask. LV_FLEX_FLOW_COLUMN_WRAP_REVERSE is 1 | 4 | 8 = 13.
typedef enum {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_WRAP = LV_FLEX_WRAP,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_REVERSE,
    LV_FLEX_FLOW_ROW_WRAP_REVERSE = LV_FLEX_WRAP | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP = LV_FLEX_COLUMN | LV_FLEX_WRAP,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_COLUMN | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = LV_FLEX_COLUMN | LV_FLEX_WRAP | LV_FLEX_REVERSE,
} lv_flex_flow_t;

// Numbers for the layout property, whose setter takes a uint16_t rather than this enum.
typedef enum {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX = 1,
} lv_layout_t;

// The property id is stored with the value because entries lie in the order they were first set,
// not at an index derived from the id.
typedef struct {
    lv_style_prop_t prop;
    lv_style_value_t value;
} lv_style_entry_t;

// The style owns its entries array. Copying the struct copies only the pointer, so resetting one
// copy leaves the other pointing at freed memory.
typedef struct {
    // NULL while the style is empty; otherwise a heap array with at least count elements.
    lv_style_entry_t* entries;
    uint16_t count;
    uint64_t mask; // bit (prop % 64) set for every property the style holds
} lv_style_t;

// Maps an id to its mask bit, for example WIDTH (1) to 0x2. The ids run up to 59, so each property
// has a bit of its own; from 64 on they would share bits, and a set bit would then mean only that
// the property may be present. The 1ull matters, since shifting a plain int by 32 or more is
// undefined.
static inline uint64_t lv_style_prop_bit(lv_style_prop_t prop) { return 1ull << ((uint32_t)prop & 63u); }
// Counts every change of any style's properties (objects cache what their styles hold).
extern uint32_t lv_style_generation;

// Call once on fresh storage before anything else, since the other functions trust entries, count
// and mask.
void lv_style_init(lv_style_t* style);
// Leaves an empty style that can be filled again without another init.
void lv_style_reset(lv_style_t* style);
// Replaces the value when the property is already present, so setting it twice keeps one entry
// holding the later value.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
// Returns false when the style does not hold the property, which differs from holding it with the
// value 0.
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
// Returns false, changing nothing, when the property is absent.
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
bool lv_style_is_empty(const lv_style_t* style);
// Indexed by property id; the text properties are the ones marked 1 in the list.
extern const uint8_t lv_style_inherited[LV_STYLE_PROP_COUNT];
// True when both values of the property are the same (compared as the property's kind).
bool lv_style_value_equal(lv_style_prop_t prop, lv_style_value_t a, lv_style_value_t b);
static inline bool lv_style_prop_is_inherited(lv_style_prop_t prop) {
    // The bound is tested first so that an id past the list reads as not inherited instead of
    // indexing beyond the table.
    return prop < LV_STYLE_PROP_COUNT && lv_style_inherited[prop];
}

// Generates one typed setter per list row. The WIDTH row becomes lv_style_set_width(style, int32_t
// value), which stores value in v.num and passes it on under LV_STYLE_WIDTH. The kind is pasted
// into the name of a fill macro, so a new kind needs its own LV_STYLE_FILL_ macro.
#define LV_STYLE_SETTER_X(ID, name, type, kind, inh)                              \
    static inline void lv_style_set_##name(lv_style_t* style, type value) {     \
        lv_style_value_t v;                                                      \
        LV_STYLE_FILL_##kind(v, value);                                          \
        lv_style_set_prop(style, LV_STYLE_##ID, v);                              \
    }
// These fill macros may follow LV_STYLE_SETTER_X because they are looked up only when the list is
// expanded below.
#define LV_STYLE_FILL_NUM(v, x) (v).num = (int32_t)(x)
#define LV_STYLE_FILL_COLOR(v, x) (v).color = (x)
// The cast lets one member carry pointers to different types; readers must cast back to the type
// in the property's row.
#define LV_STYLE_FILL_PTR(v, x) (v).ptr = (const void*)(x)
// The setters are static inline, so each source file gets its own copy and no link conflict
// arises.
LV_STYLE_PROP_LIST(LV_STYLE_SETTER_X)

static inline void lv_style_set_pad_all(lv_style_t* s, int32_t v) {
    // There is no combined padding property: the four sides become four entries, and any side can
    // be overridden later by its own setter.
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
static inline void lv_style_set_pad_hor(lv_style_t* s, int32_t v) {
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
}
static inline void lv_style_set_pad_ver(lv_style_t* s, int32_t v) {
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
static inline void lv_style_set_pad_gap(lv_style_t* s, int32_t v) {
    // The gap is made of the row and column paddings, which leave the four side paddings alone.
    lv_style_set_pad_row(s, v);
    lv_style_set_pad_column(s, v);
}
static inline void lv_style_set_margin_hor(lv_style_t* s, int32_t v) {
    lv_style_set_margin_left(s, v);
    lv_style_set_margin_right(s, v);
}
static inline void lv_style_set_margin_ver(lv_style_t* s, int32_t v) {
    lv_style_set_margin_top(s, v);
    lv_style_set_margin_bottom(s, v);
}
static inline void lv_style_set_margin_all(lv_style_t* s, int32_t v) {
    // Goes through the two pair helpers, so it too ends up as four separate margin entries.
    lv_style_set_margin_hor(s, v);
    lv_style_set_margin_ver(s, v);
}
static inline void lv_style_set_size(lv_style_t* s, int32_t w, int32_t h) {
    // Width and height are stored as given, so LV_PCT and LV_SIZE_CONTENT values pass through
    // unchanged.
    lv_style_set_width(s, w);
    lv_style_set_height(s, h);
}

#ifdef __cplusplus
}
#endif
