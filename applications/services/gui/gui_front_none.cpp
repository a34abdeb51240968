// No front display service in the image: frames stay in the GUI's buffer.
#include <applications/services/gui/gui_display_driver.h>

void* gui_front_driver_open(void) { return NULL; }

void gui_front_driver_draw(void* driver, const uint8_t* frame) {
    (void)driver;
    (void)frame;
}
