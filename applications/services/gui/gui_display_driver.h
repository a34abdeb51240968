// The GUI's side of the panels: which display service a display flushes to, and the panel's size.
// With no display services in the image, frames stay in the GUI's draw buffers.
#pragma once

#include <applications/services/gui/gui.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens the display service's record (waiting until it is published), or NULL without one.
void* gui_display_driver_open(GuiDisplayId id);
size_t gui_display_driver_width(GuiDisplayId id, void* driver);
size_t gui_display_driver_height(GuiDisplayId id, void* driver);
// Hands the whole frame over; returns when the buffer may be drawn into again.
void gui_display_driver_draw(GuiDisplayId id, void* driver, const uint8_t* frame);

#ifdef __cplusplus
}
#endif
