// Labels: UTF-8 text with line breaks, wrapping and the long modes (wrap, dots, scroll back and
// forth, circular scroll, clip).
#pragma once

#include <lib/lv_engine/lv_obj.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_LABEL_LONG_WRAP,
    LV_LABEL_LONG_DOT,
    LV_LABEL_LONG_SCROLL,
    LV_LABEL_LONG_SCROLL_CIRCULAR,
    LV_LABEL_LONG_CLIP,
} lv_label_long_mode_t;

#define LV_LABEL_LONG_MODE_WRAP LV_LABEL_LONG_WRAP
#define LV_LABEL_LONG_MODE_DOTS LV_LABEL_LONG_DOT
#define LV_LABEL_LONG_MODE_SCROLL LV_LABEL_LONG_SCROLL
#define LV_LABEL_LONG_MODE_SCROLL_CIRCULAR LV_LABEL_LONG_SCROLL_CIRCULAR
#define LV_LABEL_LONG_MODE_CLIP LV_LABEL_LONG_CLIP
#define LV_LABEL_DOT_NUM 3

typedef struct {
    lv_obj_t obj;
    char* text;
    bool static_txt; // the text is the caller's, not copied
    lv_label_long_mode_t long_mode;
    int32_t offset_x; // scroll offset of the text
    int32_t offset_y;
    bool anim_dirty;
    uint32_t text_version; // counts text changes
    struct {
        uint32_t text_version;
        const lv_font_t* font;
        int32_t letter_space;
        int32_t line_space;
        int32_t max_w;
        uint32_t flag;
        lv_point_t size;
        bool valid;
    } size_cache; // the last measured text size and what it was measured with
} lv_label_t;

extern const lv_obj_class_t lv_label_class;

lv_obj_t* lv_label_create(lv_obj_t* parent);
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Shows `text` without copying it; the caller keeps it valid and calls again after changing it.
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);
// Width of the text as laid out on one line per line break.
int32_t lv_label_get_text_width(const lv_obj_t* obj);

#ifdef __cplusplus
}
#endif
