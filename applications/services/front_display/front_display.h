// The front display service (record "front_display"): the 72 x 16 RGB LED matrix. It takes
// frames from the GUI, keeps the last one and sends it to the panel at the next scan-frame
// boundary; it owns brightness, blanking, sleep and the panel's power.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

#define FRONT_DISPLAY_WIDTH 72
#define FRONT_DISPLAY_HEIGHT 16
// 72 x 16 pixels, 3 bytes each (blue, green, red), row-major.
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3)

typedef struct FrontDisplaySrv FrontDisplaySrv;

// Service entry: never returns.
int32_t front_display_srv(void* p);

// Hands a frame of FRONT_DISPLAY_FRAME_SIZE bytes to the service and returns once the service
// has taken its own copy (or dropped the frame while blanked). Null arguments stop the system.
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer);

// The brightness in percent: the blanking fade's current value while blanked, else the set one.
uint8_t front_display_get_brightness(const FrontDisplaySrv* instance);

#ifdef __cplusplus
}
#endif
