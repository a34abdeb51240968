// Images from descriptors or files (through the decoders), with opacity and recolouring.
#pragma once

#include <lib/lv_engine/draw/lv_image_decoder.h>
#include <lib/lv_engine/lv_obj.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    lv_obj_t obj;
    const void* src; // descriptor pointer, or an owned copy of a path
    lv_image_src_t src_type;
    int32_t w;
    int32_t h;
    lv_color_format_t cf;
} lv_image_t;

extern const lv_obj_class_t lv_image_class;

lv_obj_t* lv_image_create(lv_obj_t* parent);
// An unreadable source leaves the image without one (lv_image_get_src gives NULL).
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);

#ifdef __cplusplus
}
#endif
