// The front display flushes to the front display service.
#include <applications/services/gui/gui_display_driver.h>

#include <applications/services/front_display/front_display.h>
#include <core/record.h>

void* gui_front_driver_open(void) { return velk_record_open(RECORD_FRONT_DISPLAY); }

void gui_front_driver_draw(void* driver, const uint8_t* frame) {
    front_display_draw((FrontDisplaySrv*)driver, frame);
}
