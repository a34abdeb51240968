// Images built into the widgets.
#pragma once

#include <lib/lv_engine/draw/lv_image_dsc.h>

#ifdef __cplusplus
extern "C" {
#endif

// 9 × 9, 1-bit indexed, transparent and opaque magenta: a frame with both diagonals inside.
extern const lv_image_dsc_t I_load_error_9x9;
// Its palette and rows as one block (the layout of an indexed canvas buffer).
extern const uint8_t widget_load_error_9x9_data[];
#define WIDGET_LOAD_ERROR_SIZE 9
#define WIDGET_LOAD_ERROR_DATA_SIZE (8 + 9 * 2)

#ifdef __cplusplus
}
#endif
