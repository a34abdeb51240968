// The displays in morvane-sim runs: a whole update with both panels (no tearing), and --frames
// writing one picture per visible change, named by panel and virtual time.
#include "displays_sim.h"
#include <tests/support/test_host.h>

#include <applications/services/back_display/back_display.h>
#include <applications/services/front_display/front_display_i.h>
#include <board/back_panel.h>
#include <board/front_panel.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cjson/cJSON.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using test_host::bin;

// `std::system` gives back a wait status rather than the command's own exit code, so the value
// goes through `test_host::exit_code` before callers compare it with 0.
int sh(const std::string& cmd) {
    return test_host::exit_code(std::system(cmd.c_str()));
}

// Looks up models.MODEL.FIELD in the report. cJSON lookups on a null object give null again, so a
// missing model or field ends as -1, which fails both the "equals 0" and the "greater than" checks
// below instead of passing as a zero.
double number_at(cJSON* root, const char* model, const char* field) {
    cJSON* m = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "models"), model);
    cJSON* v = cJSON_GetObjectItem(m, field);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

} // namespace

TEST(DisplaysRun, FrameNamesSortByPanelThenTime) {
    // 12,345,678,901 ns is 12.345678901 s: the digits below the millisecond are cut, not rounded.
    // The seconds are zero-padded to six digits, so text order is time order.
    EXPECT_EQ(sim_frame_name("front", 12345678901ull), "front-000012.345");
    EXPECT_EQ(sim_frame_name("back", 0), "back-000000.000");
    fs::path dir = fs::temp_directory_path() / ("displays_frames_" + std::to_string(getpid()));
    fs::remove_all(dir);
    SimFrameWriter w;
    std::string error;
    ASSERT_TRUE(w.open(dir.string(), error)) << error;
    std::vector<uint8_t> grey(4, 7);
    // 1.0, 1.2 and 1.9 ms all cut to .001. The front picture keeps the plain name because the
    // panel is part of it; only the second back picture needs a suffix.
    w.write("back", 1000000, 2, 2, 1, grey);
    w.write("front", 1200000, 2, 2, 1, grey);
    w.write("back", 1900000, 2, 2, 1, grey); // the same millisecond
    std::vector<std::string> names;
    for(const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // '-' sorts before '.', so the suffixed file comes ahead of the plain one although it was
    // written later.
    EXPECT_EQ(names, (std::vector<std::string>{"back-000000.001-1.png", "back-000000.001.png", "front-000000.001.png"}));
    EXPECT_EQ(w.written(), 3u);
    fs::remove_all(dir);
}

// The panels' pictures through the writer as morvane-sim wires it: one file per change of what
// each panel shows (the front's first picture, then one more per new frame; the back's likewise).
TEST(DisplaysRun, PicturesPerVisibleChange) {
    // Static because the lambdas below capture nothing and so can't name an ordinary local.
    static fs::path dir = fs::temp_directory_path() / ("displays_pictures_" + std::to_string(getpid()));
    fs::remove_all(dir);
    SimRunResult r = sim_run([] {
        static SimFrameWriter frames;
        std::string error;
        SIM_CHECK(frames.open(dir.string(), error));
        auto* front = new FrontPanel();
        auto* back = new BackPanel();
        front->attach();
        back->attach();
        // The callbacks are set before the boot, so no picture can appear ahead of them.
        front->on_picture = [](uint64_t ns, const std::vector<uint8_t>& p) {
            frames.write("front", ns, FRONT_PANEL_WIDTH, FRONT_PANEL_HEIGHT, 3, p);
        };
        back->on_picture = [](uint64_t ns, const std::vector<uint8_t>& p) {
            frames.write("back", ns, BACK_PANEL_WIDTH, BACK_PANEL_HEIGHT, 1, p);
        };
        hal_sim_boot([] {
            displays_start_power();
            auto* bsrv = (BackDisplaySrv*)displays_start_service("BackDisplaySrv", back_display_srv, RECORD_BACK_DISPLAY);
            auto* fsrv = (FrontDisplaySrv*)displays_start_service("FrontDisplaySrv", front_display_srv,
                                                                  RECORD_FRONT_DISPLAY);
            velk_delay_ms(500);
            // The back panel keeps only the high nibble of each byte, and 0x40 and 0xC0 still
            // differ there (4 and 12).
            static std::vector<uint8_t> f1(FRONT_DISPLAY_FRAME_SIZE, 0x40), f2(FRONT_DISPLAY_FRAME_SIZE, 0xC0);
            static std::vector<uint8_t> b1(BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT, 0x40),
                b2(BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT, 0xC0);
            front_display_draw(fsrv, f1.data());
            back_display_draw(bsrv, b1.data());
            // A newer draw replaces one still waiting for its frame boundary. The pause spans
            // several frames of either panel, so each picture is shown before the next draw.
            velk_delay_ms(50);
            front_display_draw(fsrv, f1.data()); // the same picture again: nothing new
            back_display_draw(bsrv, b1.data());
            velk_delay_ms(50);
            front_display_draw(fsrv, f2.data());
            back_display_draw(bsrv, b2.data());
            velk_delay_ms(50);
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    std::vector<std::string> names;
    for(const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The names are already copied, so the directory goes before the assertions, which may leave
    // the test early.
    fs::remove_all(dir);
    // Two different pictures on each of two panels make four files; the repeated draws add none.
    // Sorted, the back's come first and the front's start at index 2.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].substr(0, 5), "back-");
    EXPECT_EQ(names[2].substr(0, 6), "front-");
    EXPECT_LT(names[0], names[1]);
    EXPECT_LT(names[2], names[3]);
}

// A whole update of the demo package with both panels running: it completes, neither panel tears,
// and the report describes both.
TEST(DisplaysRun, WholeUpdateWithoutTearing) {
    fs::path dir = fs::temp_directory_path() / ("displays_run_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Each `sh` call starts a new shell, so every command has to change directory again for its
    // relative paths.
    std::string cd = "cd '" + dir.string() + "' && ";
    ASSERT_EQ(sh(cd + "'" + bin("morvane-pack") + "' demo --out pkg >/dev/null"), 0);
    ASSERT_EQ(sh(cd + "'" + bin("morvane-sd") + "' create card.img --size 1G >/dev/null"), 0);
    // Staging takes both the card image and the package, so the two commands before it must have
    // succeeded.
    ASSERT_EQ(sh(cd + "'" + bin("morvane-pack") + "' stage card.img pkg >/dev/null"), 0);
    int code = sh(cd + "'" + bin("morvane-sim") +
                  "' --sd card.img --console console.txt --report report.json --frames frames --stop-at 600"
                  " >/dev/null 2>&1");
    // Not fatal, so that after a failed run the report is still read and printed with the checks
    // below.
    EXPECT_EQ(code, 0);
    std::string text = displays_read_file((dir / "report.json").string());
    cJSON* root = cJSON_Parse(text.c_str());
    ASSERT_TRUE(root) << text;
    EXPECT_EQ(number_at(root, "front_panel", "tearing"), 0) << text;
    EXPECT_EQ(number_at(root, "back_panel", "tearing"), 0) << text;
    // Without these lower bounds, a panel that never received a frame would also pass with zero
    // tearing.
    EXPECT_GT(number_at(root, "front_panel", "frame_transfers"), 10) << text;
    EXPECT_GT(number_at(root, "back_panel", "frame_signals"), 100) << text;
    EXPECT_EQ(number_at(root, "front_panel", "config_mismatches"), 0) << text;
    EXPECT_TRUE(fs::is_directory(dir / "frames"));
    // Frees the whole tree, including the items `number_at` looks up, so it follows the last
    // lookup.
    cJSON_Delete(root);
    fs::remove_all(dir);
}
