// Icons compiled into the image: the install arrow of the back display and the error marks.
#pragma once

#include <lib/lv_engine/draw/lv_image_dsc.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const lv_image_dsc_t I_install_back_12x12; // 1-bit indexed
extern const lv_image_dsc_t I_error_front_8x8;    // 4-bit indexed
extern const lv_image_dsc_t I_error_back_11x11;   // 1-bit indexed

#ifdef __cplusplus
}
#endif
