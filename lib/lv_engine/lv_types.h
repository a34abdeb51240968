// Basic types of the graphics engine: coordinates, areas, colours, opacities, results.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <lib/lv_engine/lv_conf.h>

#ifdef __cplusplus
extern "C" {
#endif

// Failure is 0, so a result can be tested directly as a condition.
typedef enum {
    LV_RESULT_INVALID = 0,
    LV_RESULT_OK = 1,
} lv_result_t;

// All bits below bit 29, so a plain coordinate from 0 up to this limit never has the special-size
// bit set.
#define LV_COORD_MAX 0x1FFFFFFF
#define LV_COORD_MIN (-LV_COORD_MAX)
// Special sizes: coordinates with the type bit set.
#define LV_COORD_TYPE_SPEC (1 << 29)
#define LV_COORD_SET_SPEC(x) ((x) | LV_COORD_TYPE_SPEC)
// The payload 2001 lies just above the percent range, so LV_COORD_IS_PCT rejects it.
#define LV_SIZE_CONTENT LV_COORD_SET_SPEC(2001)
#define LV_PCT_STORED_MAX 1000
// Negative percentages are stored above 1000: LV_PCT(-20) holds 1020 and LV_PCT(50) holds 50, each
// with the type bit. Only -1000 to 1000 fits the encoding.
#define LV_PCT(x) (LV_COORD_SET_SPEC(((x) < 0 ? (LV_PCT_STORED_MAX - (x)) : (x))))
// The sign test is needed because small negative coordinates also have bit 29 set in two's
// complement.
#define LV_COORD_IS_SPEC(x) ((((x) & LV_COORD_TYPE_SPEC) != 0) && ((x) > 0))
#define LV_COORD_IS_PCT(x) (LV_COORD_IS_SPEC(x) && (((x) & ~LV_COORD_TYPE_SPEC) <= 2000))
// Reverses LV_PCT: a payload of 1020 gives 1000 - 1020 = -20. Meaningful only if LV_COORD_IS_PCT
// holds.
#define LV_COORD_GET_PCT(x)                                                                    \
    ((((x) & ~LV_COORD_TYPE_SPEC) > LV_PCT_STORED_MAX) ?                                     \
         (LV_PCT_STORED_MAX - ((x) & ~LV_COORD_TYPE_SPEC)) : ((x) & ~LV_COORD_TYPE_SPEC))
#define LV_RADIUS_CIRCLE 0x7FFF

typedef struct {
    int32_t x;
    int32_t y;
} lv_point_t;

// Corners are inclusive, as the bar's fill shows: 50 pixels from x1 end at x1 + 49.
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} lv_area_t;

typedef uint8_t lv_opa_t;
// Percentages of 255 rounded down, so 50 % is 127 rather than 127.5.
enum {
    LV_OPA_TRANSP = 0,
    LV_OPA_0 = 0,
    LV_OPA_10 = 25,
    LV_OPA_20 = 51,
    LV_OPA_30 = 76,
    LV_OPA_40 = 102,
    LV_OPA_50 = 127,
    LV_OPA_60 = 153,
    LV_OPA_70 = 178,
    LV_OPA_80 = 204,
    LV_OPA_90 = 229,
    LV_OPA_100 = 255,
    LV_OPA_COVER = 255,
};

// A 24-bit colour, stored blue, green, red.
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} lv_color_t;

typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} lv_color32_t;

typedef enum {
    LV_COLOR_FORMAT_UNKNOWN = 0,
    LV_COLOR_FORMAT_RAW = 0x01,
    LV_COLOR_FORMAT_RAW_ALPHA = 0x02,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_I2 = 0x08,
    LV_COLOR_FORMAT_I4 = 0x09,
    LV_COLOR_FORMAT_I8 = 0x0A,
    LV_COLOR_FORMAT_A1 = 0x0B,
    LV_COLOR_FORMAT_A2 = 0x0C,
    LV_COLOR_FORMAT_A4 = 0x0D,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
    LV_COLOR_FORMAT_XRGB8888 = 0x11,
    LV_COLOR_FORMAT_RGB565 = 0x12,
    LV_COLOR_FORMAT_ARGB8565 = 0x13,
    LV_COLOR_FORMAT_RGB565A8 = 0x14,
} lv_color_format_t;

typedef enum {
    LV_BLEND_MODE_NORMAL = 0,
    LV_BLEND_MODE_ADDITIVE = 1,
    LV_BLEND_MODE_SUBTRACTIVE = 2,
    LV_BLEND_MODE_MULTIPLY = 3,
} lv_blend_mode_t;

typedef enum {
    LV_GRAD_DIR_NONE = 0,
    LV_GRAD_DIR_VER = 1,
    LV_GRAD_DIR_HOR = 2,
} lv_grad_dir_t;

typedef struct {
    lv_color_t color;
    lv_opa_t opa;
    uint8_t frac; // position 0..255 along the gradient
} lv_grad_stop_t;

typedef struct {
    lv_grad_stop_t stops[LV_GRADIENT_MAX_STOPS];
    uint8_t stops_count;
    // Kept as a byte instead of the enum type, so reading it back as lv_grad_dir_t needs a cast in
    // C++.
    uint8_t dir; // lv_grad_dir_t
} lv_grad_dsc_t;

typedef enum {
    LV_TEXT_ALIGN_AUTO = 0,
    LV_TEXT_ALIGN_LEFT = 1,
    LV_TEXT_ALIGN_CENTER = 2,
    LV_TEXT_ALIGN_RIGHT = 3,
} lv_text_align_t;

typedef enum {
    LV_ANIM_OFF = 0,
    LV_ANIM_ON = 1,
} lv_anim_enable_t;

// Declared ahead of their bodies so headers can exchange pointers without including each other;
// _lv_timer_t, for example, is defined in lv_timer.h.
typedef struct _lv_obj_t lv_obj_t;
typedef struct _lv_obj_class_t lv_obj_class_t;
typedef struct _lv_display_t lv_display_t;
typedef struct _lv_font_t lv_font_t;
typedef struct _lv_group_t lv_group_t;
typedef struct _lv_theme_t lv_theme_t;
typedef struct _lv_layer_t lv_layer_t;
typedef struct _lv_event_t lv_event_t;
typedef struct _lv_timer_t lv_timer_t;
typedef struct _lv_anim_t lv_anim_t;

#define LV_UNUSED(x) ((void)(x))
// These macros evaluate an argument more than once, so arguments must have no side effects:
// LV_MIN(i++, n) can increment i twice.
#define LV_MIN(a, b) ((a) < (b) ? (a) : (b))
#define LV_MAX(a, b) ((a) > (b) ? (a) : (b))
// LV_CLAMP(0, 150, 100) takes the minimum, 100, then the maximum with 0, giving 100. If lo exceeds
// hi, the result is lo.
#define LV_CLAMP(lo, v, hi) (LV_MAX(lo, LV_MIN(v, hi)))
#define LV_ABS(x) ((x) > 0 ? (x) : (-(x)))

#ifdef __cplusplus
}
#endif
