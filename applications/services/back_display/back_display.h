// The back display service (record "back_display"): the 160 x 80 grey OLED panel. Frames of
// 8-bit grey values are packed to 4 bits and written to the panel at its next frame signal.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"

#define BACK_DISPLAY_WIDTH 160
#define BACK_DISPLAY_HEIGHT 80

typedef struct BackDisplaySrv BackDisplaySrv;

// Service entry: never returns.
int32_t back_display_srv(void* arg);

// Packs a frame of 160 x 80 8-bit grey values (row-major) for the next frame signal. Returns
// without waiting for the panel. Null arguments stop the system.
void back_display_draw(BackDisplaySrv* instance, const uint8_t* data);

uint32_t back_display_get_width(void);
uint32_t back_display_get_height(void);

#ifdef __cplusplus
}
#endif
