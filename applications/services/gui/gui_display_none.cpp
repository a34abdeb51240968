// Without display services the GUI renders into its buffers only (their last frame is what the
// panels would show).
#include <applications/services/gui/gui_display_driver.h>

static const size_t gui_display_none_size[GuiDisplayIdMax][2] = {{72, 16}, {160, 80}};

void* gui_display_driver_open(GuiDisplayId id) {
    (void)id;
    return NULL;
}

size_t gui_display_driver_width(GuiDisplayId id, void* driver) {
    (void)driver;
    return gui_display_none_size[id][0];
}

size_t gui_display_driver_height(GuiDisplayId id, void* driver) {
    (void)driver;
    return gui_display_none_size[id][1];
}

void gui_display_driver_draw(GuiDisplayId id, void* driver, const uint8_t* frame) {
    (void)id;
    (void)driver;
    (void)frame;
}
