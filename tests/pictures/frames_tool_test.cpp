// morvane-frames on a whole demo update: the scene pictures and every animation frame are the
// panel view of the pictures the panels showed (built again here from the same PNG files and
// compared byte for byte), the animation runs at the run's speed, bad input is refused with its
// cause, and the demo names the pictures it wrote.
#include "tools/morvane-frames/frames_gif.h"
#include "tools/morvane-frames/frames_scenes.h"

#include "tests/pictures/pictures_test_util.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

namespace fs = std::filesystem;

namespace {

// One demo update with its pictures, made once for the tests of this file.
class FramesTool : public ::testing::Test {
protected:
    static fs::path dir;
    static std::string tool_out;
    static int tool_code;

    static void SetUpTestSuite() {
        dir = test_host::scratch_dir("morvane_frames");
        std::string out, cd = "cd " + dir.string() + " && ";
        ASSERT_EQ(pictures_run(cd + pictures_bin("morvane-pack") + " demo --out package", out), 0) << out;
        ASSERT_EQ(pictures_run(cd + pictures_bin("morvane-sd") + " create card.img --size 400M", out), 0) << out;
        ASSERT_EQ(pictures_run(cd + pictures_bin("morvane-pack") + " stage card.img package", out), 0) << out;
        ASSERT_EQ(pictures_run(cd + pictures_bin("morvane-sim") +
                                   " --sd card.img --console console.txt --stop-at 120 --quiet --frames frames",
                               out),
                  0)
            << out;
        const std::string d = dir.string();
        tool_code = pictures_run(pictures_bin("morvane-frames") + " " + d + "/frames --console " + d +
                                     "/console.txt --out " + d + "/pictures",
                                 tool_out);
    }
    static void TearDownTestSuite() {
        if(!::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(dir);
    }

    // The panels' state at `ms`: the latest picture of each panel shown by then.
    static std::pair<PanelPicture, PanelPicture> state_at(uint32_t ms) {
        std::map<std::tuple<uint32_t, uint32_t, std::string>, std::string> pictures;
        std::regex re("(front|back)-([0-9]+)\\.([0-9]{3})(?:-([0-9]+))?\\.png");
        for(const auto& e : fs::directory_iterator(dir / "frames")) {
            std::smatch m;
            std::string name = e.path().filename().string();
            if(!std::regex_match(name, m, re)) continue;
            uint32_t t = uint32_t(std::stoul(m[2]) * 1000 + std::stoul(m[3]));
            if(t <= ms) pictures[{t, m[4].matched ? std::stoul(m[4]) : 0, m[1]}] = e.path().string();
        }
        std::pair<PanelPicture, PanelPicture> s;
        for(auto& [key, path] : pictures)
            (std::get<2>(key) == "front" ? s.first : s.second) = pictures_panel(path, std::get<2>(key) == "front" ? 3 : 1);
        return s;
    }
};

fs::path FramesTool::dir;
std::string FramesTool::tool_out;
int FramesTool::tool_code = -1;

TEST_F(FramesTool, EachScenePictureIsTheViewOfThePanelPicturesOfItsMoment) {
    ASSERT_EQ(tool_code, 0) << tool_out;
    std::regex re("([^\\n]*/scene-([0-9])-([a-z]+)\\.png) \\(([a-z]+), shown at ([0-9]+)\\.([0-9]{3}) s\\)");
    std::vector<std::string> names;
    for(std::sregex_iterator it(tool_out.begin(), tool_out.end(), re), end; it != end; ++it) {
        const std::smatch& m = *it;
        names.push_back(m[3]);
        EXPECT_EQ(m[3], m[4]);
        auto [front, back] = state_at(uint32_t(std::stoul(m[5]) * 1000 + std::stoul(m[6])));
        ASSERT_FALSE(front.pixels.empty() || back.pixels.empty()) << m[1];
        PanelViewImage want = panel_view_compose(front, back), got = pictures_view(m[1]);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_TRUE(got.pixels == want.pixels) << m[1] << " is not the view of the pictures shown at " << m[5] << "."
                                               << m[6] << " s";
    }
    EXPECT_EQ(names, (std::vector<std::string>{"install", "success", "reboot"})) << tool_out;
}

// Replays the GIF as a viewer does (each image drawn over the last) and compares every frame
// with the view of the state the animation schedules for it.
TEST_F(FramesTool, EveryAnimationFrameIsTheViewOfItsStateAtRealSpeed) {
    ASSERT_EQ(tool_code, 0) << tool_out;
    EXPECT_NE(tool_out.find((dir / "pictures/update.gif").string() + " (the run at real speed"), std::string::npos)
        << tool_out;
    std::vector<FramesState> states;
    std::string error;
    ASSERT_TRUE(frames_read_timeline((dir / "frames").string(), states, error)) << error;
    std::vector<FramesGifFrame> schedule = frames_gif_schedule(states);
    int code = 0;
    GifFileType* gif = DGifOpenFileName((dir / "pictures/update.gif").c_str(), &code);
    ASSERT_NE(gif, nullptr) << GifErrorString(code);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    EXPECT_EQ(gif->SWidth, int(PANEL_VIEW_WIDTH));
    EXPECT_EQ(gif->SHeight, int(PANEL_VIEW_HEIGHT));
    ASSERT_EQ(gif->ImageCount, int(schedule.size()));
    std::vector<uint8_t> canvas((size_t)PANEL_VIEW_WIDTH * PANEL_VIEW_HEIGHT * 3, 0);
    uint64_t total_cs = 0;
    int differing = 0;
    for(int i = 0; i < gif->ImageCount; i++) {
        const SavedImage& img = gif->SavedImages[i];
        const GifImageDesc& d = img.ImageDesc;
        ASSERT_NE(d.ColorMap, nullptr);
        for(int y = 0; y < d.Height; y++)
            for(int x = 0; x < d.Width; x++) {
                const GifColorType& c = d.ColorMap->Colors[img.RasterBits[y * d.Width + x]];
                uint8_t* p = &canvas[((size_t)(d.Top + y) * PANEL_VIEW_WIDTH + d.Left + x) * 3];
                p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
            }
        GraphicsControlBlock gcb;
        ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &gcb), GIF_OK);
        EXPECT_EQ(gcb.DelayTime, int(schedule[i].delay_cs)) << "frame " << i;
        total_cs += gcb.DelayTime;
        if(canvas != panel_view_compose(schedule[i].state->front, schedule[i].state->back).pixels) differing++;
    }
    DGifCloseFile(gif, &code);
    EXPECT_EQ(differing, 0) << "of " << schedule.size() << " frames";
    // At real speed: the frames last from the first picture to the last, then the hold.
    uint64_t run_cs = (states.back().ms - states.front().ms + 5) / 10;
    EXPECT_EQ(total_cs, run_cs + FRAMES_GIF_HOLD_MS / 10);
    EXPECT_GT(schedule.size(), 20u); // the install's percentages, the final scenes, the spinner
}

TEST_F(FramesTool, TheDemoNamesThePicturesItWrote) {
    std::string out;
    fs::path tmp = dir / "demo";
    fs::create_directories(tmp);
    ASSERT_EQ(pictures_run("TMPDIR=" + tmp.string() + " MORVANE_DEMO_BIN=" + pictures_env("MORVANE_BINARY_DIR") +
                               "/bin bash " + pictures_env("MORVANE_SOURCE_DIR") + "/scripts/demo.sh",
                           out),
              0)
        << out;
    std::regex re("\\n(" + tmp.string() + "/[^ \\n]+/pictures/(scene-[0-9]-[a-z]+\\.png|update\\.gif)) \\(");
    std::vector<std::string> named;
    for(std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
        named.push_back((*it)[2]);
        EXPECT_TRUE(fs::is_regular_file((*it)[1].str())) << (*it)[1];
    }
    EXPECT_EQ(named, (std::vector<std::string>{"scene-1-install.png", "scene-2-success.png", "scene-3-reboot.png",
                                                "update.gif"}))
        << out;
}

// Bad input: one row per case, the exit code and the cause the message must give.
struct BadInput {
    const char* what;
    std::string args;
    int code;
    const char* message;
};

TEST_F(FramesTool, BadInputIsRefusedWithItsCause) {
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "broken");
    std::ofstream(dir / "broken/front-000001.000.png") << "not a picture";
    const std::string d = dir.string();
    const BadInput cases[] = {
        {"no folder", "", 2, "expected one FRAMES_DIR"},
        {"no --out", d + "/frames", 2, "--out DIR is required"},
        {"missing folder", d + "/nothing --out " + d + "/o1", 1, "nothing: no such folder"},
        {"a file as folder", d + "/console.txt --out " + d + "/o2", 1, "console.txt: not a folder"},
        {"no pictures", d + "/empty --out " + d + "/o3", 1, "empty: no panel pictures"},
        {"not a PNG", d + "/broken --out " + d + "/o4", 1, "front-000001.000.png: not a readable PNG picture"},
        {"missing console", d + "/frames --console " + d + "/none.txt --out " + d + "/o5", 1, "none.txt: no such file"},
        {"unknown option", d + "/frames --fast", 2, "--fast"},
    };
    for(const BadInput& c : cases) {
        std::string out;
        EXPECT_EQ(pictures_run(pictures_bin("morvane-frames") + " " + c.args, out), c.code) << c.what << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what << ": one line: " << out;
    }
    for(const char* o : {"o1", "o2", "o3", "o4", "o5"}) EXPECT_FALSE(fs::exists(dir / o)) << o;
}

// The animation's timing in hundredths of a second from the start, a state that rounds to no
// time replaced by the next.
TEST(FramesGifSchedule, DelaysRoundFromTheStart) {
    struct Case {
        std::vector<uint32_t> ms;
        std::vector<std::pair<size_t, uint32_t>> want; // state index, delay
    };
    const Case cases[] = {
        {{1000}, {{0, 200}}},
        {{1000, 1004, 1020}, {{1, 2}, {2, 200}}},
        {{1000, 1015, 1024, 1036}, {{0, 2}, {2, 2}, {3, 200}}},
        {{0, 3, 7}, {{1, 1}, {2, 200}}},
    };
    for(const Case& c : cases) {
        std::vector<FramesState> states;
        for(uint32_t ms : c.ms) states.push_back(FramesState{ms, {}, {}});
        std::vector<std::pair<size_t, uint32_t>> got;
        for(const FramesGifFrame& f : frames_gif_schedule(states)) got.push_back({size_t(f.state - states.data()), f.delay_cs});
        EXPECT_EQ(got, c.want) << "first at " << c.ms[0] << ", " << c.ms.size() << " states";
    }
}

// Which state stands for a scene: the one shown longest between its announcement and the next.
TEST(FramesScenes, TheConsoleAnnouncesTheScenesAndTheLongestStateStandsForEach) {
    std::string console = "297 \x1b[0;32m[I][UpdExec] \x1b[0mInstalling update\r\n"
                          "301 \x1b[0;32m[I][UpdExec] \x1b[0m1% Loading update manifest\r\n"
                          "5000 \x1b[0;31m[E][UpdExec] \x1b[0mUpdate failed: Flash compare error\r\n"
                          "5001 \x1b[0;32m[I][UpdExecWorker] \x1b[0mUpdate completed\r\n";
    std::vector<FramesScene> scenes = frames_scenes_from_console(console);
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes[0].name, "install");
    EXPECT_EQ(scenes[0].ms, 297u);
    EXPECT_EQ(scenes[1].name, "failure");
    EXPECT_EQ(scenes[1].ms, 5000u);
    std::vector<FramesState> states;
    for(uint32_t ms : {100u, 300u, 1000u, 4000u, 5010u, 5020u, 9000u}) states.push_back(FramesState{ms, {}, {}});
    auto chosen = frames_scene_states(scenes, states);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].second->ms, 1000u); // 1000..4000 is the longest of the install's
    EXPECT_EQ(chosen[1].second->ms, 5020u); // 5020..9000; the last state counts as shown for no time
}

} // namespace
