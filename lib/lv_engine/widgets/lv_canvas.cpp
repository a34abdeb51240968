/*
 * Gives an image widget a picture that code can change pixel by pixel, held in a buffer the caller
 * owns. Setting the buffer fills the descriptor embedded in the widget and hands its address to
 * the image code, which then does the sizing and drawing. Pixel, palette and fill calls write
 * straight into the buffer and invalidate the widget, so the buffer must stay valid for as long as
 * it is set. To draw with the engine, a layer is first pointed at the buffer and, after drawing,
 * finished so that the result is shown.
 */
#include <lib/lv_engine/widgets/lv_canvas.h>

#include <lib/lv_engine/draw/lv_draw.h>
#include <string.h>

#define MY_CLASS (&lv_canvas_class)

const lv_obj_class_t lv_canvas_class = {
    &lv_image_class,
    NULL,
    NULL,
    NULL,
    NULL,
    "lv_canvas",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_canvas_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    memset(&c->dsc, 0, sizeof(c->dsc));
    c->dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    c->dsc.header.cf = cf;
    c->dsc.header.w = (uint32_t)w;
    c->dsc.header.h = (uint32_t)h;
    c->dsc.header.stride = lv_color_format_get_stride(cf, (uint32_t)w);
    c->dsc.header.flags = LV_IMAGE_FLAGS_MODIFIABLE;
    c->dsc.data = (const uint8_t*)buf;
    // Palette entries take 4 bytes each and sit before the rows: a 16-colour format adds 64 bytes
    // to stride times height.
    c->dsc.data_size = c->dsc.header.stride * (uint32_t)h + lv_image_palette_size(cf) * 4;
    // The image keeps this pointer, not a copy, so it sees later changes to the descriptor; a NULL
    // buffer clears the source.
    lv_image_set_src(obj, buf ? &c->dsc : NULL);
}

void lv_canvas_set_palette(lv_obj_t* obj, uint8_t index, lv_color32_t color) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    if(index >= lv_image_palette_size((lv_color_format_t)c->dsc.header.cf) || !c->dsc.data) return;
    uint8_t* e = (uint8_t*)c->dsc.data + index * 4;
    e[0] = color.blue;
    e[1] = color.green;
    e[2] = color.red;
    e[3] = color.alpha;
    lv_obj_invalidate(obj);
}

static uint8_t* lv_canvas_px(lv_canvas_t* c, int32_t x, int32_t y) {
    const lv_image_header_t* h = &c->dsc.header;
    // Without a buffer or outside the canvas the result is NULL, and reading and writing a pixel
    // both rely on this as their bounds check.
    if(!c->dsc.data || x < 0 || y < 0 || x >= (int32_t)h->w || y >= (int32_t)h->h) return NULL;
    uint32_t bpp = lv_color_format_get_bpp((lv_color_format_t)h->cf);
    return (uint8_t*)c->dsc.data + lv_image_palette_size((lv_color_format_t)h->cf) * 4 +
           (uint32_t)y * h->stride + (uint32_t)x * bpp / 8;
}

void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    uint8_t* p = lv_canvas_px(c, x, y);
    if(!p) return;
    lv_color_format_t cf = (lv_color_format_t)c->dsc.header.cf;
    switch(cf) {
    case LV_COLOR_FORMAT_ARGB8888:
        p[0] = color.blue;
        p[1] = color.green;
        p[2] = color.red;
        p[3] = opa;
        break;
    case LV_COLOR_FORMAT_XRGB8888:
    case LV_COLOR_FORMAT_RGB888:
        p[0] = color.blue;
        p[1] = color.green;
        p[2] = color.red;
        break;
    case LV_COLOR_FORMAT_L8: p[0] = lv_color_luminance(color); break;
    default:
        if(lv_color_format_is_indexed(cf)) {
            // The colour's blue channel is the palette index.
            uint32_t bpp = lv_color_format_get_bpp(cf);
            uint32_t bit = (uint32_t)x * bpp;
            uint8_t* b = (uint8_t*)c->dsc.data + lv_image_palette_size(cf) * 4 + (uint32_t)y * c->dsc.header.stride + bit / 8;
            // The leftmost pixel sits in the highest bits. With 2 bits per pixel and x 5, bit is
            // 10, so byte 1 of the row is used, shift is 8 - 2 - 2 = 4 and mask is 0x30; the other
            // three pixels in that byte are kept.
            uint32_t shift = 8 - bpp - (bit & 7);
            uint8_t mask = (uint8_t)(((1u << bpp) - 1) << shift);
            *b = (uint8_t)((*b & ~mask) | ((color.blue << shift) & mask));
        }
        break;
    }
    lv_obj_invalidate(obj);
}

lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    lv_color32_t none = {0, 0, 0, 0};
    if(!lv_canvas_px(c, x, y)) return none;
    return lv_image_get_px(&c->dsc.header, c->dsc.data, x, y, lv_color_black());
}

void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    for(int32_t y = 0; y < (int32_t)c->dsc.header.h; y++)
        for(int32_t x = 0; x < (int32_t)c->dsc.header.w; x++) lv_canvas_set_px(obj, x, y, color, opa);
}

const lv_image_dsc_t* lv_canvas_get_image(lv_obj_t* obj) { return &((lv_canvas_t*)obj)->dsc; }

void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    layer->buf = (uint8_t*)c->dsc.data;
    layer->color_format = (lv_color_format_t)c->dsc.header.cf;
    layer->stride = c->dsc.header.stride;
    // Area ends are inclusive, so a canvas 100 pixels wide spans 0 to 99.
    lv_area_set(&layer->buf_area, 0, 0, (int32_t)c->dsc.header.w - 1, (int32_t)c->dsc.header.h - 1);
    layer->_clip_area = layer->buf_area;
}

void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer) {
    LV_UNUSED(layer);
    lv_obj_invalidate(obj);
}
