// Displays for engine tests: a 72 × 16 RGB888 and a 160 × 80 L8 display in direct mode, each
// rendering into its own frame, and golden-file comparison of frames.
#pragma once

#include <lib/lv_engine/lvgl.h>

#include <string>
#include <vector>

struct GfxTestDisplay {
    lv_display_t* disp = nullptr;
    std::vector<uint8_t> frame;
    int flushes = 0;
    lv_area_t last_area{};
};

// lv_init, the host file driver, then both displays (front first, which stays the default).
void gfx_test_start(GfxTestDisplay* front, GfxTestDisplay* back);
void gfx_test_stop();
void gfx_test_display_create(GfxTestDisplay* d, int32_t w, int32_t h, lv_color_format_t cf);
// Runs the engine's timers for `ms` of engine time in 1 ms steps.
void gfx_test_run(uint32_t ms);
// Compares the frame with tests/gfx/golden/NAME.png (written instead when
// MORVANE_UPDATE_GOLDEN is set); returns an empty string when equal.
std::string gfx_test_golden(const GfxTestDisplay& d, const std::string& name);
std::string gfx_test_source_dir();
