// Canvases: an image over a caller's pixel buffer (ARGB8888, RGB888, L8 or indexed I1..I8).
#pragma once

#include <lib/lv_engine/widgets/lv_image.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    lv_image_t img;
    lv_image_dsc_t dsc;
} lv_canvas_t;

extern const lv_obj_class_t lv_canvas_class;

lv_obj_t* lv_canvas_create(lv_obj_t* parent);
// For indexed formats the buffer starts with the palette.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_palette(lv_obj_t* obj, uint8_t index, lv_color32_t color);
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
const lv_image_dsc_t* lv_canvas_get_image(lv_obj_t* obj);
// A layer drawing into the canvas buffer (ARGB8888, RGB888 and L8 canvases).
void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer);
void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer);

#ifdef __cplusplus
}
#endif
