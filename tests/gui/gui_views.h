// The view modules' gallery: every view built on both displays with sample content, driven with
// key presses through the GUI's input queue, and pictured after each step. The same scenario
// makes the golden pictures of the views test and the PNGs of the gui_gallery program.
#pragma once

#include "tests/gui/gui_sim.h"

#include <string>
#include <vector>

// What the QR-code card of the gallery encodes.
inline const char kGuiViewsQrText[] = "https://morvane.example/setup?device=22";

// Child side: builds, drives and pictures every view (gui_sim_send_frames, one name per step).
void gui_views_gallery(Gui* gui);
// The names of the gallery's pictures, in the order they are taken.
const std::vector<std::string>& gui_views_shots();
// A card with the scenes' and the views' assets (see gui_sim_card).
std::string gui_views_card();
// Writes a frame as PNG, each pixel `scale` × `scale`; false when the file cannot be written. Front
// frames are the engine's (blue, green, red) unless `rgb` (the front panel's pictures).
bool gui_views_write_png(const std::vector<uint8_t>& frame, GuiDisplayId display, const std::string& path,
                         int scale = 1, bool rgb = false);
// The pictures of each step: the name's suffix in the gallery and among the golden files, the
// frame's key among those a run sends, its display, and its channel order.
struct GuiViewsPicture {
    const char* suffix;
    const char* key;
    GuiDisplayId display;
    bool rgb;
};
inline const GuiViewsPicture kGuiViewsPictures[] = {
    {"_front", "/front_panel", GuiDisplayIdFront, true},
    {"_front_frame", "/front", GuiDisplayIdFront, false},
    {"_back", "/back_panel", GuiDisplayIdBack, false},
    {"_back_frame", "/back", GuiDisplayIdBack, false},
};
