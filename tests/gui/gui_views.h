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
// Writes a frame as PNG, each pixel `scale` × `scale`; false when the file cannot be written.
bool gui_views_write_png(const std::vector<uint8_t>& frame, GuiDisplayId display, const std::string& path,
                         int scale = 1);
