// QR codes: a text encoded (byte mode, error correction level L, the smallest version that holds
// it) into a square of `size` × `size` pixels, each module a whole number of pixels, the code
// centred on the light colour. A text no symbol holds, or a symbol whose modules do not fit in
// the size, draws nothing and logs an error.
#pragma once

#include <lib/lv_engine/lv_obj.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    lv_obj_t obj;
    uint8_t* modules; // width × width bytes, non-zero for a dark module; NULL: nothing encoded
    int32_t width;    // modules per side
    int32_t size;     // pixels per side
    lv_color_t dark_color;
    lv_color_t light_color;
} lv_qrcode_t;

extern const lv_obj_class_t lv_qrcode_class;

lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
// Encodes `data_len` bytes of `data`. LV_RESULT_INVALID (and nothing drawn) when no symbol holds
// them or the library fails.
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);
// Modules per side of the encoded symbol (0 when none), and the pixels per module at the current
// size (0 when the symbol does not fit).
int32_t lv_qrcode_get_module_count(const lv_obj_t* obj);
int32_t lv_qrcode_get_scale(const lv_obj_t* obj);

#ifdef __cplusplus
}
#endif
