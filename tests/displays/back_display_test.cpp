// The back display end to end: the service, the SSD1320 driver and the panel model behind SPI1.
#include "displays_sim.h"

#include <applications/services/back_display/back_display_i.h>
#include <board/back_panel.h>
#include <lib/drivers/ssd1320/ssd1320.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

BackPanel* g_panel;

// Boots with the panel attached, starts the service and runs `body` with it.
SimRunResult run_back(void (*body)(BackDisplaySrv*)) {
    static void (*s_body)(BackDisplaySrv*);
    s_body = body;
    return sim_run([] {
        hal_sim_capture_console();
        g_panel = new BackPanel();
        g_panel->attach();
        hal_sim_boot([] {
            auto* srv = (BackDisplaySrv*)displays_start_service("BackDisplaySrv", back_display_srv, RECORD_BACK_DISPLAY);
            s_body(srv);
        });
    });
}

// Waits until the frame signal has risen `n` more times.
void wait_frame_signals(uint64_t n) {
    uint64_t target = g_panel->frame_signals() + n;
    while(g_panel->frame_signals() < target) velk_delay_ms(1);
}

std::vector<uint8_t> grey_bands() {
    std::vector<uint8_t> frame(BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT);
    for(uint32_t y = 0; y < BACK_DISPLAY_HEIGHT; y++)
        for(uint32_t x = 0; x < BACK_DISPLAY_WIDTH; x++) frame[y * BACK_DISPLAY_WIDTH + x] = uint8_t((x / 10) * 17);
    return frame;
}

std::vector<uint8_t> flat(uint8_t v) { return std::vector<uint8_t>(BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT, v); }

} // namespace

TEST(BackDisplay, PackingTakesTheHighNibbles) {
    uint8_t src[4] = {0x1F, 0xE0, 0x00, 0xFF}, dst[2] = {};
    buffer_l8_to_l4(dst, src, 2);
    EXPECT_EQ(dst[0], 0xE1);
    EXPECT_EQ(dst[1], 0xF0);
}

namespace {
std::vector<std::vector<uint8_t>> g_sent;
void record_send(const uint8_t* bytes, size_t size) { g_sent.emplace_back(bytes, bytes + size); }
void record_pause(uint32_t ms) { g_sent.push_back({0xEE, uint8_t(ms)}); }
} // namespace

// The table built into the image passes its own count checks: 18 command transactions, the
// longest the 16-byte grayscale table; broken tables stop the system.
TEST(BackDisplay, InitialisationTableChecks) {
    ssd1320_run_table(display_init_table_ssd1320, sizeof display_init_table_ssd1320, record_send, record_pause);
    ASSERT_EQ(g_sent.size(), 18u);
    EXPECT_EQ(g_sent[0], std::vector<uint8_t>{0xAE});
    EXPECT_EQ(g_sent[14].size(), 16u);
    EXPECT_EQ(g_sent[14][0], 0xBE);
    EXPECT_EQ(std::vector<uint8_t>(g_sent[14].begin() + 1, g_sent[14].end()),
              std::vector<uint8_t>(ssd1320_grayscale_table_default.data, ssd1320_grayscale_table_default.data + 15));
    EXPECT_EQ(g_sent[17], std::vector<uint8_t>{0xA6});
    g_sent.clear();
    static const uint8_t pause[] = {254, 7, 0, 0xAF, 255};
    ssd1320_run_table(pause, sizeof pause, record_send, record_pause);
    EXPECT_EQ(g_sent, (std::vector<std::vector<uint8_t>>{{0xEE, 7}, {0xAF}}));

    struct Case {
        const char* name;
        std::vector<uint8_t> table;
    } cases[] = {
        {"count 16", std::vector<uint8_t>(19, 0x10)},
        {"past the end", {1, 0x81}},
        {"pause past the end", {254}},
    };
    for(const Case& c : cases) {
        static std::vector<uint8_t> table;
        table = c.table;
        SimRunResult r = sim_run([] {
            hal_sim_capture_console();
            hal_sim_boot([] { ssd1320_run_table(table.data(), table.size(), record_send, record_pause); });
        });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        EXPECT_NE(r.output.find("velk_check failed"), std::string::npos) << c.name << "\n" << r.output;
    }
}

// After start the panel is powered and on, at contrast 25 (not the table's 0x27), and dark;
// the 16 grey levels then appear as the panel shows them, at the frame signal.
TEST(BackDisplay, StartAndGreyLevels) {
    SimRunResult r = run_back([](BackDisplaySrv* srv) {
        sim_harness_print("start contrast %u supply %d on %d shown %llu\n", g_panel->contrast(),
                          (int)g_panel->supply_on(), (int)g_panel->display_on(),
                          (unsigned long long)g_panel->frames_shown());
        static std::vector<uint8_t> frame = grey_bands();
        back_display_draw(srv, frame.data());
        wait_frame_signals(2);
        // The memory holds the packed frame: pixel 2k in the low nibble.
        bool packed = true;
        for(uint32_t y = 0; y < 80; y++)
            for(uint32_t x = 0; x < 160; x++) packed &= g_panel->memory_nibble(y, x) == x / 10;
        sim_harness_print("packed %d writes %llu tearing %llu\n", (int)packed,
                          (unsigned long long)g_panel->memory_transactions(), (unsigned long long)g_panel->tearing());
        std::string golden = displays_golden("back_grey_levels", BACK_PANEL_WIDTH, BACK_PANEL_HEIGHT, 1,
                                             g_panel->picture());
        sim_harness_print("golden %s\n", golden.empty() ? "same" : golden.c_str());
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.output.find("start contrast 25 supply 1 on 1 shown 0\n"), std::string::npos) << r.output;
    // One memory write for the clear at start, one for the frame.
    EXPECT_NE(r.output.find("packed 1 writes 2 tearing 0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("golden same\n"), std::string::npos) << r.output;
}

// Three frames drawn between two frame signals: only the third reaches the panel, once, right
// after the next rising edge; edges without a new frame write nothing.
TEST(BackDisplay, WritesOnlyTheNewestFrameOnTheFrameSignal) {
    SimRunResult r = run_back([](BackDisplaySrv* srv) {
        static std::vector<uint8_t> a = flat(0x10), b = flat(0x20), c = flat(0x30);
        wait_frame_signals(1);
        uint64_t before = g_panel->memory_transactions();
        back_display_draw(srv, a.data());
        back_display_draw(srv, b.data());
        back_display_draw(srv, c.data());
        sim_harness_print("before the edge %llu\n", (unsigned long long)(g_panel->memory_transactions() - before));
        wait_frame_signals(1);
        velk_delay_ms(2);
        uint64_t after_edge = g_panel->memory_transactions() - before;
        sim_harness_print("after the edge %llu level %u delay_us %llu\n", (unsigned long long)after_edge,
                          g_panel->memory_nibble(40, 80),
                          (unsigned long long)(g_panel->last_write_after_signal_ns() / 1000));
        wait_frame_signals(5);
        sim_harness_print("five edges later %llu tearing %llu\n",
                          (unsigned long long)(g_panel->memory_transactions() - before),
                          (unsigned long long)g_panel->tearing());
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.output.find("before the edge 0\n"), std::string::npos) << r.output;
    // The write follows the edge within the time of the window command and a few bytes.
    EXPECT_NE(r.output.find("after the edge 1 level 3 delay_us 0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("five edges later 1 tearing 0\n"), std::string::npos) << r.output;
}

// The model counts a write that is not synchronised to the frame signal: one that starts in the
// middle of a frame and crosses the refresh of the rows it writes.
TEST(BackDisplay, UnsynchronisedWriteTears) {
    SimRunResult r = run_back([](BackDisplaySrv*) {
        static uint8_t packed[SSD1320_FRAME_SIZE];
        memset(packed, 0x77, sizeof packed);
        wait_frame_signals(1);
        velk_delay_ms(4); // half a frame after the signal: the refresh is in the middle rows
        ssd1320_draw(packed);
        sim_harness_print("tearing %llu\n", (unsigned long long)g_panel->tearing());
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.output.find("tearing 1\n"), std::string::npos) << r.output;
}
