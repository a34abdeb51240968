// The animation of a whole run at real speed: one GIF (through giflib) of the composed view, each
// state shown for the virtual time it was shown, looping. Only the area that changed is stored
// per frame; a frame of at most 256 colours keeps them exactly, a richer one is quantised.
#pragma once

#include <string>
#include <vector>

#include "tools/morvane-frames/frames_timeline.h"

// How long the last state is held before the animation starts over.
constexpr uint32_t FRAMES_GIF_HOLD_MS = 2000;

// Written through a temporary file and a rename. False with `error` set when it cannot be.
bool frames_write_gif(const std::string& path, const std::vector<FramesState>& states, std::string& error);

// The states the animation shows and for how long (hundredths of a second, the format's unit):
// times are rounded to whole hundredths from the start, and a state that rounds to no time at
// all is left out (the next one replaces it on the same frame).
struct FramesGifFrame {
    const FramesState* state;
    uint32_t delay_cs;
};
std::vector<FramesGifFrame> frames_gif_schedule(const std::vector<FramesState>& states);
