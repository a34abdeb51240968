// The GUI's side of the panels: the display service each display flushes to, and the back panel's
// size. Each panel's half is linked from its service when the image has one; without it frames
// stay in the GUI's draw buffer.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// Open the display service's record (waiting until it is published), or NULL without one.
void* gui_front_driver_open(void);
void* gui_back_driver_open(void);
// Hand the whole frame over; return when the buffer may be drawn into again.
void gui_front_driver_draw(void* driver, const uint8_t* frame);
void gui_back_driver_draw(void* driver, const uint8_t* frame);
size_t gui_back_driver_width(void* driver);
size_t gui_back_driver_height(void* driver);

#ifdef __cplusplus
}
#endif
