// The back display flushes to the back display service, which also gives the panel's size.
#include <applications/services/gui/gui_display_driver.h>

#include <applications/services/back_display/back_display.h>
#include <core/record.h>

void* gui_back_driver_open(void) { return velk_record_open(RECORD_BACK_DISPLAY); }

void gui_back_driver_draw(void* driver, const uint8_t* frame) {
    back_display_draw((BackDisplaySrv*)driver, frame);
}

size_t gui_back_driver_width(void* driver) {
    (void)driver;
    return back_display_get_width();
}

size_t gui_back_driver_height(void* driver) {
    (void)driver;
    return back_display_get_height();
}
