// The front display end to end: the service, the LED driver and scan layers, and the panel model
// behind the dual-line interface, the scan's shift register and the power switch.
#include "displays_sim.h"

#include <applications/services/front_display/front_display_driver.h>
#include <applications/services/front_display/front_display_i.h>
#include <applications/services/front_display/led_driver.h>
#include <board/front_panel.h>
#include <chip/chip_octospi_sim.h>
#include <chip/chip_tim_sim.h>
#include <hal/velk_hal_dma.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

FrontPanel* g_panel;
FrontDisplaySrv* g_srv;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while(start < text.size()) {
        size_t end = text.find('\n', start);
        if(end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool contains(const SimRunResult& r, const std::string& line) {
    std::vector<std::string> all = lines_of(r.output);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// Boots with the panel attached (`before` runs first, before the kernel), starts the power and
// front display services and runs `body` with the record.
SimRunResult run_front(void (*body)(FrontDisplaySrv*), void (*before)() = nullptr) {
    static void (*s_body)(FrontDisplaySrv*);
    static void (*s_before)();
    s_body = body;
    s_before = before;
    return sim_run([] {
        hal_sim_capture_console();
        g_panel = new FrontPanel();
        g_panel->attach();
        hal_sim_boot(
            [] {
                if(s_before) s_before();
                displays_start_power();
                auto* srv = (FrontDisplaySrv*)displays_start_service("FrontDisplaySrv", front_display_srv,
                                                                     RECORD_FRONT_DISPLAY);
                g_srv = srv;
                s_body(srv);
            });
    });
}

// Waits (in virtual time) until the panel runs: the service enabled it and the eleventh empty
// frame switched the scan on.
bool wait_started(uint32_t limit_ms = 1000) {
    for(uint32_t t = 0; t < limit_ms; t++) {
        if(g_srv && g_srv->enabled && front_display_driver_get()->refresh_count == 11 && g_panel->scan_lit())
            return true;
        velk_delay_ms(1);
    }
    return false;
}

std::vector<uint8_t> test_pattern() {
    // Rows 0-7: eight colour bars of 9 columns; rows 8-15: a grey ramp. Bytes blue, green, red.
    static const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    std::vector<uint8_t> f(FRONT_DISPLAY_FRAME_SIZE);
    for(int y = 0; y < 16; y++)
        for(int x = 0; x < 72; x++) {
            uint8_t* p = &f[(y * 72 + x) * 3];
            if(y < 8) {
                std::copy(bars[x / 9], bars[x / 9] + 3, p);
            } else {
                uint8_t v = uint8_t(x * 255 / 71);
                p[0] = p[1] = p[2] = v;
            }
        }
    return f;
}

std::vector<uint8_t> flat(uint8_t b, uint8_t g, uint8_t r) {
    std::vector<uint8_t> f(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < f.size(); i += 3) {
        f[i] = b;
        f[i + 1] = g;
        f[i + 2] = r;
    }
    return f;
}

// The PWM values the panel shows, channel by channel, against the gamma table of `brightness`.
bool pwm_matches(const std::vector<uint8_t>& frame, uint8_t brightness) {
    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, brightness);
    for(uint32_t y = 0; y < 16; y++)
        for(uint32_t x = 0; x < 72; x++) {
            const uint8_t* p = &frame[(y * 72 + x) * 3];
            if(g_panel->pwm(x, y, 2) != lut[p[0]] || g_panel->pwm(x, y, 1) != lut[p[1]] ||
               g_panel->pwm(x, y, 0) != lut[p[2]])
                return false;
        }
    return true;
}

} // namespace

// ---- Tables and encoding ------------------------------------------------------------------------

TEST(FrontDisplayTables, Gamma) {
    uint16_t lut[256], same[256];
    front_display_gamma_lut_generate(lut, 0);
    EXPECT_TRUE(std::all_of(lut, lut + 256, [](uint16_t v) { return v == 0; }));
    front_display_gamma_lut_generate(lut, 100);
    EXPECT_EQ(lut[0], 0);
    EXPECT_EQ(lut[255], 65535);
    EXPECT_TRUE(std::is_sorted(lut, lut + 256));
    front_display_gamma_lut_generate(same, 150);
    EXPECT_TRUE(std::equal(lut, lut + 256, same));
    // At 50 the exponent is 2.65 and the top is half scale.
    front_display_gamma_lut_generate(lut, 50);
    EXPECT_EQ(lut[255], 32768); // ceil(32767.5)
    EXPECT_EQ(lut[128], uint16_t(std::ceil(32767.5f * std::pow(128 / 255.0f, 2.65f))));
}

TEST(FrontDisplayTables, TransmitOrder) {
    uint16_t lut[LED_DRIVER_PIXELS];
    front_display_index_lut_generate(lut);
    EXPECT_EQ(lut[0], 1128);
    EXPECT_EQ(lut[1], 1104);
    EXPECT_EQ(lut[2], 1080);
    EXPECT_EQ(lut[24], 48);
    EXPECT_EQ(lut[48], 1129);
    EXPECT_EQ(lut[1151], 527);
    std::set<uint16_t> all(lut, lut + LED_DRIVER_PIXELS);
    EXPECT_EQ(all.size(), LED_DRIVER_PIXELS);
    EXPECT_EQ(*all.rbegin(), LED_DRIVER_PIXELS - 1);
    // Each pixel's group is the one its transmit position falls in.
    for(uint32_t t = 0; t < LED_DRIVER_PIXELS; t++) ASSERT_EQ(led_driver_pixel_group(lut[t]), t / 3) << t;
}

TEST(FrontDisplayTables, Encoding) {
    uint16_t gamma[256], index[LED_DRIVER_PIXELS];
    front_display_gamma_lut_generate(gamma, 100);
    front_display_index_lut_generate(index);
    LedDriverWord words[256];
    led_driver_word_lut_generate(words, gamma);
    std::vector<uint8_t> black(FRONT_DISPLAY_FRAME_SIZE, 0), out(LED_DRIVER_FRAME_BYTES, 0xEE);
    led_driver_encode_buffer(out.data(), black.data(), words, index);
    for(size_t i = 0; i < out.size(); i++)
        ASSERT_EQ(out[i], i % LED_DRIVER_GROUP_BYTES == LED_DRIVER_GROUP_BYTES - 1 ? 0x02 : 0x00) << i;
    // A word: SDI most significant bit first on bits 6, 4, 2, 0; LE on the last clocks.
    uint8_t w[4];
    led_driver_encode_word(w, 0x8001, 3);
    EXPECT_EQ(std::vector<uint8_t>(w, w + 4), (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x2B}));
    // A register write: Preactive (LE for 14 clocks), nine words, the command's pulse at the end.
    uint8_t reg[LED_DRIVER_REG_BYTES];
    led_driver_encode_reg(reg, LedDriverCmdWriteCfg4, 0x4001, 0x4001, 0x4001);
    EXPECT_EQ(std::vector<uint8_t>(reg, reg + 4), (std::vector<uint8_t>{0x0A, 0xAA, 0xAA, 0xAA}));
    EXPECT_EQ(std::vector<uint8_t>(reg + 36, reg + 40), (std::vector<uint8_t>{0x10, 0x0A, 0xAA, 0xAB}));
    EXPECT_EQ(std::vector<uint8_t>(reg + 4, reg + 8), (std::vector<uint8_t>{0x10, 0x00, 0x00, 0x01}));
}

// ---- End to end -----------------------------------------------------------------------------------

// Without a battery the panel still starts at boot: the power line's set-up edges are latched
// while its external line is masked and taken when the callback is attached. The first ten
// completions are only counted, with a VSYNC each; the eleventh switches the scan output on.
TEST(FrontDisplay, StartsAndShowsTheTestPatternAsTheLedsEmitIt) {
    SimRunResult r = run_front([](FrontDisplaySrv* srv) {
        sim_harness_print("started %d\n", (int)wait_started());
        const FrontDisplayDriver* d = front_display_driver_get();
        sim_harness_print("refresh %u vsync %u panel vsyncs %llu transfers %llu shown %llu\n", d->refresh_count,
                          d->vsync_count, (unsigned long long)g_panel->vsyncs(),
                          (unsigned long long)g_panel->frame_transfers(), (unsigned long long)g_panel->frames_shown());
        static std::vector<uint8_t> pattern = test_pattern();
        front_display_draw(srv, pattern.data());
        velk_delay_ms(10);
        sim_harness_print("pwm100 %d\n", (int)pwm_matches(pattern, 100));
        std::string golden = displays_golden("front_test_pattern", FRONT_PANEL_WIDTH, FRONT_PANEL_HEIGHT, 3,
                                             g_panel->picture());
        sim_harness_print("golden %s\n", golden.empty() ? "same" : golden.c_str());
        front_display_request(srv, FrontDisplayMessageTypeBrightness, 50);
        velk_delay_ms(10);
        sim_harness_print("pwm50 %d\n", (int)pwm_matches(pattern, 50));
        front_display_request(srv, FrontDisplayMessageTypeBrightness, 150);
        velk_delay_ms(10);
        sim_harness_print("pwm150 as 100 %d\n", (int)pwm_matches(pattern, 100));
        front_display_request(srv, FrontDisplayMessageTypeBrightness, 0);
        velk_delay_ms(10);
        static std::vector<uint8_t> black(FRONT_DISPLAY_FRAME_SIZE, 0);
        sim_harness_print("pwm0 dark %d\n", (int)(pwm_matches(pattern, 0) && pwm_matches(black, 100)));
        front_display_request(srv, FrontDisplayMessageTypeBrightness, 100);
        sim_harness_print("tearing %llu unknown %llu config %llu\n", (unsigned long long)g_panel->tearing(),
                          (unsigned long long)g_panel->unknown_commands(),
                          (unsigned long long)g_panel->config_mismatches());
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(contains(r, "started 1")) << r.output;
    // One empty frame at init, ten at start; the scan is still dark, nothing shown yet.
    EXPECT_TRUE(contains(r, "refresh 11 vsync 10 panel vsyncs 10 transfers 11 shown 0")) << r.output;
    EXPECT_TRUE(contains(r, "pwm100 1")) << r.output;
    EXPECT_TRUE(contains(r, "golden same")) << r.output;
    EXPECT_TRUE(contains(r, "pwm50 1")) << r.output;
    EXPECT_TRUE(contains(r, "pwm150 as 100 1")) << r.output;
    EXPECT_TRUE(contains(r, "pwm0 dark 1")) << r.output;
    EXPECT_TRUE(contains(r, "tearing 0 unknown 0 config 0")) << r.output;
}

namespace {
// The colour of pixel (0, 0) as shown: red, green, blue.
std::string shown_colour() {
    const std::vector<uint8_t>& p = g_panel->picture();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x", p[0], p[1], p[2]);
    return buf;
}
} // namespace

// Frames drawn while a transfer runs: only the last one follows it.
TEST(FrontDisplay, TwoDrawsDuringATransferSendOnlyTheSecond) {
    SimRunResult r = run_front([](FrontDisplaySrv* srv) {
        SIM_CHECK(wait_started());
        static std::vector<uint8_t> red = flat(0, 0, 255), green = flat(0, 255, 0), blue = flat(255, 0, 0);
        uint64_t before = g_panel->frame_transfers();
        front_display_draw(srv, red.data()); // sent at the next boundary
        front_display_draw(srv, green.data()); // waits
        front_display_draw(srv, blue.data()); // replaces it
        velk_delay_ms(20);
        sim_harness_print("transfers %llu colour %s\n", (unsigned long long)(g_panel->frame_transfers() - before),
                          shown_colour().c_str());
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(contains(r, "transfers 2 colour 0000ff")) << r.output;
}

// Each frame after the first re-encodes only the groups of the pixels that changed; the panel
// still shows every frame exactly. The changes reach each third of the matrix, both halves of the
// scan, the rows' first and last pixels, a single byte inside an 8-byte word and one that starts
// a word in a pixel begun in the word before; a brightness change in between re-encodes
// everything, and Draws during a transfer add their changes to the ones waiting.
struct FrontChange {
    const char* name;
    uint32_t x1, y1, x2, y2; // the changed rectangle
    uint8_t channel_mask; // which of blue, green, red change
    uint8_t brightness; // requested before the frame (0: unchanged)
    bool during_transfer; // two more draws right behind it, each 10 pixels further right
};

const FrontChange kFrontChanges[] = {
    {"one pixel in each third, upper rows", 5, 2, 5, 2, 7, 0, false},
    {"right third, lower rows", 60, 12, 71, 15, 7, 0, false},
    {"middle third, across both halves", 24, 6, 47, 9, 2, 0, false},
    {"first and last pixel of a row", 0, 8, 0, 8, 1, 0, false},
    {"last pixel", 71, 15, 71, 15, 4, 0, false},
    {"one byte inside a word", 30, 0, 30, 0, 2, 0, false},
    {"a pixel across two words", 2, 4, 2, 4, 4, 0, false},
    {"after a brightness change", 10, 10, 12, 11, 7, 60, false},
    {"draws during a transfer", 20, 3, 25, 5, 7, 0, true},
};

TEST(FrontDisplay, ChangedPixelsAloneAreEncodedAgainAndEveryFrameShows) {
    SimRunResult r = run_front([](FrontDisplaySrv* srv) {
        SIM_CHECK(wait_started());
        static std::vector<uint8_t> frame = test_pattern();
        front_display_draw(srv, frame.data());
        velk_delay_ms(20);
        SIM_CHECK(pwm_matches(frame, 100));
        uint8_t brightness = 100;
        uint8_t step = 1;
        for(const FrontChange& c : kFrontChanges) {
            if(c.brightness) {
                front_display_request(srv, FrontDisplayMessageTypeBrightness, c.brightness);
                brightness = c.brightness;
            }
            for(uint32_t round = 0; round < (c.during_transfer ? 3 : 1); round++, step++) {
                for(uint32_t y = c.y1; y <= c.y2; y++)
                    for(uint32_t x = c.x1 + 10 * round; x <= c.x2 + 10 * round; x++)
                        for(uint32_t ch = 0; ch < 3; ch++)
                            if(c.channel_mask & (1u << ch)) frame[(y * 72 + x) * 3 + ch] ^= (uint8_t)(0x35 + step);
                // The row's last pixel changes with its first.
                if(c.x1 == 0 && c.x2 == 0) frame[(c.y1 * 72 + 71) * 3] ^= 0x11;
                front_display_draw(srv, frame.data());
            }
            velk_delay_ms(20);
            sim_harness_print("%s: %s\n", c.name, pwm_matches(frame, brightness) ? "shown" : "NOT shown");
        }
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    for(const FrontChange& c : kFrontChanges) EXPECT_TRUE(contains(r, std::string(c.name) + ": shown")) << r.output;
}

// A faulty power switch holds the line low from boot: the panel never starts, and the low level
// the callback's attachment reports finds it off (nothing to stop: no timer or clock that was
// never enabled is touched). A frame drawn meanwhile is kept and shown once the line comes back
// high, after the power cycle.
TEST(FrontDisplay, DisabledPanelKeepsTheFrameAndPowerCyclesOnStart) {
    SimRunResult r = run_front(
        [](FrontDisplaySrv* srv) {
            velk_delay_ms(200);
            sim_harness_print("enabled %d transfers %llu\n", (int)srv->enabled,
                              (unsigned long long)g_panel->frame_transfers());
            static std::vector<uint8_t> green = flat(0, 255, 0);
            front_display_draw(srv, green.data());
            uint64_t t0 = kern_time_ns();
            // The rising line is taken at once: the power cycle drives it low again at the same
            // moment, so the panel is powered when the cycle's 50 ms off are over.
            g_panel->set_power_fault(false);
            for(int t = 0; t < 10000 && !g_panel->powered(); t++) velk_delay_us(100);
            // 50 ms, plus the delay's rounding to the next tick and the 0.1 ms poll step.
            uint64_t off_us = (kern_time_ns() - t0) / 1000;
            uint32_t t_off_end = off_us >= 50000 && off_us <= 51200 ? 50 : uint32_t(off_us / 1000);
            SIM_CHECK(wait_started());
            velk_delay_ms(10);
            sim_harness_print("cycle %u ms started %d colour %s\n", t_off_end, (int)srv->enabled,
                              shown_colour().c_str());
        },
        [] { g_panel->set_power_fault(true); });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(contains(r, "enabled 0 transfers 0")) << r.output;
    // The line goes high (power up 1), the power reset holds it low for 50 ms, then up again.
    EXPECT_TRUE(contains(r, "cycle 50 ms started 1 colour 00ff00")) << r.output;
}

// A low level on the power line stops the panel; the next high level power-cycles it for 100 ms
// (50 ms off, 50 ms settling) and restarts it with the frame it had.
TEST(FrontDisplay, PowerLossStopsAndTheReturnRestarts) {
    SimRunResult r = run_front([](FrontDisplaySrv* srv) {
        SIM_CHECK(wait_started());
        static std::vector<uint8_t> red = flat(0, 0, 255);
        front_display_draw(srv, red.data());
        velk_delay_ms(10);
        g_panel->set_power_fault(true);
        velk_delay_ms(5);
        sim_harness_print("lost enabled %d colour %s\n", (int)srv->enabled, shown_colour().c_str());
        uint32_t t0 = velk_get_tick();
        g_panel->set_power_fault(false);
        SIM_CHECK(wait_started());
        uint32_t started = velk_get_tick() - t0;
        velk_delay_ms(10);
        sim_harness_print("back enabled %d colour %s after %s100 ms\n", (int)srv->enabled, shown_colour().c_str(),
                          started >= 100 ? "more than " : "less than ");
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(contains(r, "lost enabled 0 colour 000000")) << r.output;
    EXPECT_TRUE(contains(r, "back enabled 1 colour ff0000 after more than 100 ms")) << r.output;
}

// Sleep sends one black frame and cuts the power when it is out; waking powers the panel, and the
// rising power line (not the wake itself) restarts it.
TEST(FrontDisplay, SleepSendsBlackThenCutsPower) {
    SimRunResult r = run_front([](FrontDisplaySrv* srv) {
        SIM_CHECK(wait_started());
        static std::vector<uint8_t> white = flat(255, 255, 255);
        front_display_draw(srv, white.data());
        velk_delay_ms(10);
        uint64_t before = g_panel->frame_transfers();
        front_display_request(srv, FrontDisplayMessageTypeSleep, 1);
        velk_delay_ms(20);
        sim_harness_print("asleep transfers %llu powered %d enabled %d\n",
                          (unsigned long long)(g_panel->frame_transfers() - before), (int)g_panel->powered(),
                          (int)srv->enabled);
        uint64_t ups = g_panel->power_ups();
        front_display_request(srv, FrontDisplayMessageTypeSleep, 0);
        SIM_CHECK(wait_started());
        // Powered by the wake, then once more after the restart's 50 ms off.
        sim_harness_print("woken power ups %llu\n", (unsigned long long)(g_panel->power_ups() - ups));
        velk_delay_ms(10);
        sim_harness_print("restarted enabled %d colour %s\n", (int)srv->enabled, shown_colour().c_str());
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(contains(r, "asleep transfers 1 powered 0 enabled 0")) << r.output;
    EXPECT_TRUE(contains(r, "woken power ups 2")) << r.output;
    // The frame kept is the black one sleep sent.
    EXPECT_TRUE(contains(r, "restarted enabled 1 colour 000000")) << r.output;
}

// A bouncing power line posts far more messages than the queue holds: nothing stops, the panel
// ends as the line ends.
TEST(FrontDisplay, BouncingPowerLineDoesNotOverflowTheQueue) {
    SimRunResult r = run_front([](FrontDisplaySrv* srv) {
        SIM_CHECK(wait_started());
        for(int i = 0; i < 41; i++) g_panel->set_power_fault(i % 2 == 0); // ends low
        velk_delay_ms(500);
        sim_harness_print("after bouncing low: enabled %d\n", (int)srv->enabled);
        for(int i = 0; i < 40; i++) g_panel->set_power_fault(i % 2 == 0); // ends high
        SIM_CHECK(wait_started());
        sim_harness_print("after bouncing high: enabled %d\n", (int)srv->enabled);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(contains(r, "after bouncing low: enabled 0")) << r.output;
    EXPECT_TRUE(contains(r, "after bouncing high: enabled 1")) << r.output;
}

// Faults that leave the panel dark but must not stop the system or the clients: no free DMA
// channel, and an interface that never completes a transfer (every wait is bounded).
TEST(FrontDisplay, PanelFaultsLeaveItOffAndDrawsReturn) {
    struct Case {
        const char* name;
        void (*before)();
    } cases[] = {
        {"no dma channel",
         [] {
             uint32_t ch;
             while(velk_hal_dma_allocate_gpdma_channel(&ch)) {
             }
         }},
        {"dead interface", [] { chip_octospi_set_stalled(true); }},
    };
    for(const Case& c : cases) {
        SimRunResult r = run_front(
            [](FrontDisplaySrv* srv) {
                velk_delay_ms(2000);
                static std::vector<uint8_t> red = flat(0, 0, 255);
                uint32_t t0 = velk_get_tick();
                for(int i = 0; i < 20; i++) front_display_draw(srv, red.data());
                sim_harness_print("enabled %d draws took %u ms\n", (int)srv->enabled, velk_get_tick() - t0);
            },
            c.before);
        ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.describe();
        EXPECT_TRUE(contains(r, "enabled 0 draws took 0 ms")) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find("Panel start failed: the panel stays off"), std::string::npos) << c.name;
    }
}

// Blanking fades the panel out in steps of a twelfth every 16 ms, frames drawn meanwhile are
// dropped; unblanking fades back in to the set brightness, with no other message needed.
TEST(FrontDisplay, BlankingFadesOutAndBackIn) {
    SimRunResult r = run_front([](FrontDisplaySrv* srv) {
        SIM_CHECK(wait_started());
        static std::vector<uint8_t> white = flat(255, 255, 255), red = flat(0, 0, 255);
        front_display_draw(srv, white.data());
        velk_delay_ms(10);
        front_display_request(srv, FrontDisplayMessageTypeBlanking, 1);
        velk_delay_ms(100);
        uint16_t mid = g_panel->pwm(0, 0, 0);
        velk_delay_ms(300);
        front_display_draw(srv, red.data()); // dropped while blanked
        velk_delay_ms(10);
        sim_harness_print("blanked brightness %u mid %d dark %d\n", front_display_get_brightness(srv),
                          (int)(mid > 0 && mid < 65535), (int)pwm_matches(white, 0));
        front_display_request(srv, FrontDisplayMessageTypeBlanking, 0);
        velk_delay_ms(400);
        sim_harness_print("unblanked brightness %u white %d\n", front_display_get_brightness(srv),
                          (int)pwm_matches(white, 100));
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(contains(r, "blanked brightness 0 mid 1 dark 1")) << r.output;
    EXPECT_TRUE(contains(r, "unblanked brightness 100 white 1")) << r.output;
}

// The model counts a frame transfer that starts in the middle of a scan frame.
TEST(FrontDisplay, TransferInTheMiddleOfAScanFrameTears) {
    SimRunResult r = run_front([](FrontDisplaySrv*) {
        SIM_CHECK(wait_started());
        velk_delay_ms(10);
        uint64_t before = g_panel->tearing();
        static std::vector<uint8_t> red = flat(0, 0, 255);
        front_display_driver_send_frame(red.data());
        velk_delay_us(200); // a third into the scan frame, whatever the phase: not its last line
        while(chip_tim_read(ChipTim5, ChipTimRegCnt) > 100) velk_delay_us(1);
        front_display_driver_on_frame_boundary(); // started now, not at the boundary
        velk_delay_ms(10);
        sim_harness_print("tearing %llu\n", (unsigned long long)(g_panel->tearing() - before));
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(contains(r, "tearing 1")) << r.output;
}
