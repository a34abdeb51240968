// Image descriptors and draw buffers: a 12-byte header (magic, colour format, flags, size,
// stride) and the pixels. Indexed formats start with their palette (4 bytes per entry: blue,
// green, red, alpha); within a byte the leftmost pixel is in the most significant bits.
#pragma once

#include <lib/lv_engine/lv_color.h>
#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LV_IMAGE_HEADER_MAGIC 0x19

typedef enum {
    LV_IMAGE_FLAGS_PREMULTIPLIED = 0x0001,
    LV_IMAGE_FLAGS_MODIFIABLE = 0x0002,
    LV_IMAGE_FLAGS_VECTORS = 0x0004,
    LV_IMAGE_FLAGS_COMPRESSED = 0x0008,
    LV_IMAGE_FLAGS_ALLOCATED = 0x0010,
} lv_image_flags_t;

typedef struct {
    uint32_t magic : 8;
    uint32_t cf : 8;
    uint32_t flags : 16;
    uint32_t w : 16;
    uint32_t h : 16;
    uint32_t stride : 16;
    uint32_t reserved_2 : 16;
} lv_image_header_t;

typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
} lv_image_dsc_t;

typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    uint8_t* data;
    void* unaligned_data;
} lv_draw_buf_t;

// A zero-filled buffer of the given size (stride 0: the format's natural stride).
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf);
uint32_t lv_image_palette_size(lv_color_format_t cf);
// Reads one pixel of an image as colour and alpha; alpha-only formats give `a8_color`.
lv_color32_t lv_image_get_px(const lv_image_header_t* header, const uint8_t* data, int32_t x,
                             int32_t y, lv_color_t a8_color);

#ifdef __cplusplus
}
#endif
