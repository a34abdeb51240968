// No back display service in the image: frames stay in the GUI's buffer, of the panel's size.
#include <applications/services/gui/gui_display_driver.h>

#define GUI_BACK_NONE_WIDTH 160
#define GUI_BACK_NONE_HEIGHT 80

void* gui_back_driver_open(void) { return NULL; }

void gui_back_driver_draw(void* driver, const uint8_t* frame) {
    (void)driver;
    (void)frame;
}

size_t gui_back_driver_width(void* driver) {
    (void)driver;
    return GUI_BACK_NONE_WIDTH;
}

size_t gui_back_driver_height(void* driver) {
    (void)driver;
    return GUI_BACK_NONE_HEIGHT;
}
