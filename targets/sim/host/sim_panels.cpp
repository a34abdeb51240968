/*
 * Connects the two simulated panels to the takers of their pictures and to the run's report.
 * sim_panels_setup attaches the models; a picture they show then goes to the PNG writer if a
 * directory is open and to the listener if one was given. The report members are functions that
 * read the panels when called, so their figures are from that moment, not from setup.
 */
#include "targets/sim/host/sim_panels.h"

#include <board/back_panel.h>
#include <board/front_panel.h>

#include <cstdio>

#include <kernel/kernel_sim.h>

#include "targets/sim/host/sim_frames.h"

namespace {

struct SimPanels {
    BackPanel back;
    FrontPanel front;
    SimFrameWriter frames;
    SimPanelsListener listener;
};

// Shared by the picture callbacks and the report functions, which capture nothing; it must stay
// set for as long as they can run.
SimPanels* g_panels = nullptr;

} // namespace

bool sim_panels_setup(const std::string& frames_dir, SimReport& report, std::string& error,
                      SimPanelsListener listener) {
    g_panels = new SimPanels();
    g_panels->listener = std::move(listener);
    // Done before the panels are attached, so a bad directory fails with neither attached and no
    // report member added.
    if(!frames_dir.empty() && !g_panels->frames.open(frames_dir, error)) return false;
    g_panels->back.attach();
    g_panels->front.attach();
    if(g_panels->frames.is_open() || g_panels->listener) {
        g_panels->back.on_picture = [](uint64_t ns, const std::vector<uint8_t>& picture) {
            if(g_panels->frames.is_open())
                g_panels->frames.write("back", ns, BACK_PANEL_WIDTH, BACK_PANEL_HEIGHT, 1, picture);
            if(g_panels->listener) g_panels->listener(false, picture);
        };
        g_panels->front.on_picture = [](uint64_t ns, const std::vector<uint8_t>& picture) {
            if(g_panels->frames.is_open())
                g_panels->frames.write("front", ns, FRONT_PANEL_WIDTH, FRONT_PANEL_HEIGHT, 3, picture);
            if(g_panels->listener) g_panels->listener(true, picture);
        };
    }
    report.models.push_back({"front_panel", [] { return g_panels->front.report_json(); }});
    report.models.push_back({"back_panel", [] { return g_panels->back.report_json(); }});
    report.models.push_back({"events", [] {
        // At virtual time 0 the rate below is given as 0 to avoid a division by zero.
        double seconds = double(kern_time_ns()) / 1e9;
        uint64_t n = kern_events_scheduled();
        return "{\"scheduled\": " + std::to_string(n) +
               ", \"per_virtual_second\": " + sim_json_number(seconds > 0 ? double(n) / seconds : 0) + "}";
    }});
    report.models.push_back({"frames", [] {
        std::string j = "{\"written\": " + std::to_string(g_panels->frames.written());
        if(!g_panels->frames.error().empty()) j += ", \"error\": " + sim_json_string(g_panels->frames.error());
        return j + "}";
    }});
    return true;
}
