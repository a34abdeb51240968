// GUI scenarios on the simulated board: the storage, power and font-registry services as the
// image starts them, then the "Gui" service; the body runs on a test thread with the "gui" record.
// Frames go back to the parent tagged with a name, and are compared there with golden pictures.
#pragma once

#include "tests/storage/storage_sim.h"

#include <applications/services/font_registry/font_registry.h>
#include <applications/services/gui/gui_i.h>
#include <applications/services/gui/modules/widget.h>
#include <core/kernel.h>
#include <core/log.h>

#include <map>
#include <string>
#include <vector>

extern "C" int32_t gui_srv(void* context);

#if __has_include(<applications/services/front_display/front_display.h>)
#include <applications/services/front_display/front_display.h>
#include <board/front_panel.h>
#define GUI_SIM_FRONT_PANEL 1
// The front panel model the front display service drives.
inline FrontPanel* g_gui_sim_front_panel;
#endif

#if __has_include(<applications/services/back_display/back_display.h>)
#include <applications/services/back_display/back_display.h>
#include <board/back_panel.h>
#define GUI_SIM_BACK_PANEL 1
// The back panel model the back display service drives.
inline BackPanel* g_gui_sim_back_panel;
#endif

// The services the GUI needs, as the image starts them: storage, power, the font registry's
// hook, the display services (with their panel models attached) and then "Gui".
inline void gui_sim_start_services() {
    storage_sim_start_services();
    font_registry_startup();
#ifdef GUI_SIM_BACK_PANEL
    VelkThread* back = velk_thread_alloc_service("BackDisplaySrv", 4096, back_display_srv, nullptr);
    velk_thread_set_appid(back, "back_display");
    velk_thread_start(back);
#endif
#ifdef GUI_SIM_FRONT_PANEL
    VelkThread* front = velk_thread_alloc_service("FrontDisplaySrv", 4096, front_display_srv, nullptr);
    velk_thread_set_appid(front, "front_display");
    velk_thread_start(front);
#endif
    VelkThread* gui = velk_thread_alloc_service("Gui", 8192, gui_srv, nullptr);
    velk_thread_set_appid(gui, "gui");
    velk_thread_start(gui);
}

#define GUI_SIM_PANELS_UP_MS 300

// Runs `body` on a test thread once the "gui" record is published and the panels are up.
inline SimRunResult gui_sim_run(const std::string& image, std::function<void(Gui*)> body, double wall_limit_s = 60) {
    return sim_run(
        [=] {
            storage_sim_attach_card(image);
            // In the simulator's order: the back panel first.
#ifdef GUI_SIM_BACK_PANEL
            g_gui_sim_back_panel = new BackPanel();
            g_gui_sim_back_panel->attach();
#endif
#ifdef GUI_SIM_FRONT_PANEL
            g_gui_sim_front_panel = new FrontPanel();
            g_gui_sim_front_panel->attach();
#endif
            static std::function<void(Gui*)> s_body;
            s_body = body;
            hal_sim_boot([] {
                sim_harness_capture_log();
                gui_sim_start_services();
                VelkThread* test = velk_thread_alloc_ex(
                    "Test", 8192,
                    [](void*) -> int32_t {
                        Gui* gui = (Gui*)velk_record_open(RECORD_GUI);
                        // The panels power up and show their first frames before the body starts.
                        velk_delay_ms(GUI_SIM_PANELS_UP_MS);
                        s_body(gui);
                        kern_exit(0);
                        return 0;
                    },
                    nullptr);
                velk_thread_set_priority(test, VelkThreadPriorityLow);
                velk_thread_start(test);
                velk_thread_scrub();
            });
        },
        wall_limit_s);
}

// Child side: lets the GUI render for `ms` of virtual time, then sends both displays' frames
// under `name` ("NAME/front", "NAME/back"), and what the panels show ("NAME/front_panel",
// "NAME/back_panel", RGB and grey).
void gui_sim_send_frames(Gui* gui, const std::string& name, uint32_t ms = 100);

// Parent side: the frames a run sent, by name and display ("NAME/front", "NAME/back").
std::map<std::string, std::vector<uint8_t>> gui_sim_frames(const std::string& output);
// Compares a frame with tests/gui/golden/NAME.png (written instead when MORVANE_UPDATE_GOLDEN is
// set); an empty string when they are equal.
// Engine frames are blue, green, red; the front panel's pictures red, green, blue (`rgb`).
std::string gui_sim_golden(const std::vector<uint8_t>& frame, GuiDisplayId display, const std::string& name,
                           bool rgb = false);
// A card image made by morvane-sd in a fresh temporary folder, with the scenes' assets unless
// `with_assets` is false. Returns the folder; the image is FOLDER/sd.img.
std::string gui_sim_card(bool with_assets);
// The pixel of a frame as 0xRRGGBB (back: grey in all three).
uint32_t gui_sim_pixel(const std::vector<uint8_t>& frame, GuiDisplayId display, int x, int y);
