// Both displays running with an unchanged picture: what they cost the simulator.
#include "displays_sim.h"

#include <applications/services/back_display/back_display.h>
#include <applications/services/front_display/front_display_i.h>
#include <board/back_panel.h>
#include <board/front_panel.h>

#include <gtest/gtest.h>

namespace {
FrontPanel* g_front;
BackPanel* g_back;
} // namespace

// One event per scan frame (the scan list's completion, the interrupt the firmware takes) and
// the back panel's two frame-signal edges a frame; nothing per scan line.
TEST(DisplaysIdle, EventsPerVirtualSecond) {
    SimRunResult r = sim_run([] {
        g_front = new FrontPanel();
        g_front->attach();
        g_back = new BackPanel();
        g_back->attach();
        hal_sim_boot([] {
            displays_start_power();
            auto* back = (BackDisplaySrv*)displays_start_service("BackDisplaySrv", back_display_srv, RECORD_BACK_DISPLAY);
            auto* front = (FrontDisplaySrv*)displays_start_service("FrontDisplaySrv", front_display_srv,
                                                                   RECORD_FRONT_DISPLAY);
            velk_delay_ms(500);
            static std::vector<uint8_t> f(FRONT_DISPLAY_FRAME_SIZE, 0x80), b(BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT, 0x80);
            front_display_draw(front, f.data());
            back_display_draw(back, b.data());
            velk_delay_ms(100);
            uint64_t shown = g_front->frames_shown() + g_back->frames_shown();
            uint64_t e0 = kern_events_scheduled();
            velk_delay_ms(1000);
            uint64_t events = kern_events_scheduled() - e0;
            sim_harness_print("events %llu unchanged %d lit %d\n", (unsigned long long)events,
                              (int)(g_front->frames_shown() + g_back->frames_shown() == shown),
                              (int)g_front->scan_lit());
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    unsigned long long events = 0;
    int unchanged = 0, lit = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "events %llu unchanged %d lit %d", &events, &unchanged, &lit), 3) << r.output;
    EXPECT_EQ(unchanged, 1);
    EXPECT_EQ(lit, 1);
    // 1 s / (24 lines x 18 us) = 2315 scan frames, 2 x 120 frame-signal edges; a scan line is 18 us,
    // so one event a line would be 55,556. The rest of the board adds about 75 a second (the power
    // service's charger reads over I2C and the USB-C port's supervision, the kernel's tick).
    std::printf("events per virtual second with both pictures unchanged: %llu\n", events);
    EXPECT_LE(events, 2315u + 240u + 100u);
    EXPECT_GE(events, 2315u + 240u - 10u);
}
