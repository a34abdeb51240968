// What both panels showed over a run, read back from the pictures `morvane-sim --frames DIR`
// writes (front-SSSSSS.mmm.png, back-SSSSSS.mmm.png, a later picture of the same millisecond
// with a -1, -2 ... suffix): the states in time order, each the latest picture of each panel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/panel_view/panel_view.h"

struct FramesState {
    uint32_t ms = 0; // virtual time the state began
    PanelPicture front;
    PanelPicture back;
};

// Parses "front-000012.345.png" or "back-000012.345-2.png": panel, milliseconds and repeat.
bool frames_parse_name(const std::string& name, std::string& panel, uint32_t& ms, uint32_t& repeat);

// Every state of the run, one per picture (two pictures of one millisecond give two states).
// False with `error` set when the folder cannot be read, holds no panel pictures, or a picture
// cannot be read.
bool frames_read_timeline(const std::string& dir, std::vector<FramesState>& states, std::string& error);
