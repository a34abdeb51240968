// The software renderer: rectangles (radius, opacity, two-stop gradients, border, outline),
// text, and images, drawn straight into a layer (a pixel buffer with a clip area).
// Rendering uses integers only, so every picture is exact and repeatable.
#pragma once

#include <lib/lv_engine/draw/lv_image_dsc.h>
#include <lib/lv_engine/lv_area.h>
#include <lib/lv_engine/lv_obj.h>
#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _lv_layer_t {
    uint8_t* buf;
    lv_color_format_t color_format; // RGB888, L8, ARGB8888 or XRGB8888
    uint32_t stride;
    lv_area_t buf_area; // screen area the buffer covers
    lv_area_t _clip_area;
};

typedef struct {
    int32_t radius;
    lv_color_t bg_color;
    lv_opa_t bg_opa;
    lv_grad_dsc_t bg_grad; // direction NONE: plain bg_color
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_color_t outline_color;
    int32_t outline_width;
    int32_t outline_pad;
    lv_opa_t outline_opa;
    lv_blend_mode_t blend_mode;
} lv_draw_rect_dsc_t;

typedef enum {
    LV_TEXT_FLAG_NONE = 0x00,
    LV_TEXT_FLAG_EXPAND = 0x01, // no wrapping
    LV_TEXT_FLAG_FIT = 0x02,
} lv_text_flag_t;

typedef struct {
    const char* text;
    uint32_t text_length; // bytes to draw; 0: up to the terminating zero
    const lv_font_t* font;
    lv_color_t color;
    lv_opa_t opa;
    int32_t line_space;
    int32_t letter_space;
    int32_t ofs_x;
    int32_t ofs_y;
    lv_text_align_t align;
    uint32_t flag; // lv_text_flag_t
    lv_blend_mode_t blend_mode;
} lv_draw_label_dsc_t;

typedef struct {
    const void* src;
    lv_opa_t opa;
    lv_color_t recolor;
    lv_opa_t recolor_opa;
    lv_blend_mode_t blend_mode;
} lv_draw_image_dsc_t;

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc);
void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* dsc);
void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* dsc);
void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* dsc);

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);
// Draws an image source (descriptor or path through the decoders) at the top left of `coords`.
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);
// Draws decoded pixels.
void lv_draw_image_buf(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc,
                       const lv_image_header_t* header, const uint8_t* data,
                       const lv_area_t* coords);
void lv_draw_fill(lv_layer_t* layer, const lv_area_t* area, lv_color_t color, lv_opa_t opa);

// Text measuring (UTF-8).
uint32_t lv_text_encoded_next(const char* txt, uint32_t* i);
uint32_t lv_text_encoded_size(const char* txt);
// Bytes of the next line: up to the width (breaking after spaces where possible, else inside
// a word) or a line break, which is included.
uint32_t lv_text_get_next_line(const char* txt, uint32_t len, const lv_font_t* font,
                               int32_t letter_space, int32_t max_width, uint32_t flag);
int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font,
                          int32_t letter_space);
void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font,
                      int32_t letter_space, int32_t line_space, int32_t max_width, uint32_t flag);

#ifdef __cplusplus
}
#endif
