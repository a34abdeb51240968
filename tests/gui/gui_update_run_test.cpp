// Whole update runs on the simulated device, read the way a bench reads them: the console's
// reports and the pictures the back panel showed (morvane-sim --frames). The scenes follow each
// other as the console says, each install picture shows the percentage reported before it, and
// cards without the scenes' asset files still show every scene.
#include "tools/morvane-asset/asset_png.h"
#include <tests/support/test_host.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_host::bin;
using test_host::slurp;
using test_host::spit;

// What the console said the screens show, in order.
struct Report {
    uint32_t ms;
    std::string text; // "Installing update", "42% Writing flash", "Update completed", ...
};

// A picture of the back panel and the time it was shown.
struct Frame {
    uint32_t ms;
    AssetImage image;
    uint8_t at(int x, int y) const { return image.pixels[((size_t)y * image.width + x) * image.channels]; }
};

// The scene a back picture shows, told by its parts: the install scene's bar track, the final
// scenes' texts (compared with the pictures of the scene tests).
enum class Shown { Install, Success, Reboot, Failure, Other };

class GuiUpdateRun : public ::testing::Test {
protected:
    fs::path dir;
    std::vector<Report> reports;
    std::vector<Frame> frames;

    void SetUp() override {
        dir = test_host::scratch_dir("morvane_gui_run");
        std::string fw;
        for(int i = 0; i < 20000; i++) fw.push_back((char)((i * 7 + i / 251) & 0xFF));
        spit(dir / "fw.bin", fw);
        spit(dir / "res/readme.txt", "resources\n");
        spit(dir / "radio.rps", std::string(3000, 'r'));
        spit(dir / "app.rps", std::string(2000, 'a'));
        spit(dir / "stage.bin", std::string(4096, 's'));
    }
    void TearDown() override {
        test_host::scratch_dir_remove(dir, HasFailure());
    }
    int sh(const std::string& cmd) { return test_host::sh_in(dir, cmd); }
    void with_assets() {
        fs::copy(test_host::binary_dir() / "scene_assets/apps_assets", dir / "res/apps_assets",
                 fs::copy_options::recursive);
    }
    // Builds the package, stages it on a new card (or on the card of the run before) and runs the
    // device; returns the exit code.
    int run(const std::string& sim_extra = "", bool new_card = true) {
        reports.clear();
        frames.clear();
        fs::remove_all(dir / "pkg");
        fs::remove_all(dir / "frames");
        EXPECT_EQ(sh(bin("morvane-pack") + " build --out pkg --firmware fw.bin --address 0x08010000 --radio radio.rps"
                     " --app app.rps --resources res --stage stage.bin"), 0) << slurp(dir / "cmd.err");
        if(new_card) {
            EXPECT_EQ(sh(bin("morvane-sd") + " create card.img --size 512M --force"), 0) << slurp(dir / "cmd.err");
        }
        EXPECT_EQ(sh(bin("morvane-pack") + " stage card.img pkg --at /ext/update"), 0) << slurp(dir / "cmd.err");
        int code = sh(bin("morvane-sim") + " --sd card.img --flash flash.bin --nvm nvm.bin --otp otp.bin"
                      " --stop-at 120 --console console.txt --frames frames " + sim_extra);
        read_reports();
        read_frames();
        return code;
    }
    void read_reports() {
        std::string console = slurp(dir / "console.txt");
        std::regex re("([0-9]+) \x1b\\[[0-9;]+m\\[[IE]\\]\\[UpdExec\\] \x1b\\[0m([^\r\n]*)");
        for(std::sregex_iterator it(console.begin(), console.end(), re), end; it != end; ++it)
            reports.push_back({(uint32_t)std::stoul((*it)[1]), (*it)[2]});
    }
    void read_frames() {
        std::vector<fs::path> files;
        for(const auto& e : fs::directory_iterator(dir / "frames"))
            if(e.path().filename().string().rfind("back-", 0) == 0) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::regex re("back-([0-9]+)\\.([0-9]+)(-[0-9]+)?\\.png");
        for(const fs::path& f : files) {
            std::smatch m;
            std::string name = f.filename().string();
            if(!std::regex_match(name, m, re)) continue;
            Frame frame;
            frame.ms = (uint32_t)(std::stoul(m[1]) * 1000 + std::stoul(m[2]));
            ASSERT_TRUE(asset_png_read(f.string(), &frame.image)) << f;
            frames.push_back(std::move(frame));
        }
    }
    static bool same_rows(const Frame& f, const AssetImage& golden, int y1, int y2) {
        for(int y = y1; y <= y2; y++)
            for(int x = 0; x < 160; x++)
                if(f.at(x, y) != golden.pixels[((size_t)y * 160 + x) * golden.channels]) return false;
        return true;
    }
    static AssetImage golden(const std::string& name) {
        AssetImage img;
        EXPECT_TRUE(asset_png_read((test_host::source_dir() / "tests/gui/golden" / (name + ".png")).string(), &img)) << name;
        return img;
    }
    // The fill of the back bar (x 2..145 on row 46) in pixels, or -1 without the install scene's
    // track there.
    static int fill_width(const Frame& f) {
        uint8_t track = f.at(145, 46);
        if(track == 0) return -1;
        int w = 0;
        while(w < 144 && f.at(2 + w, 46) > track) w++;
        return w;
    }
    Shown classify(const Frame& f, const std::string& variant) const {
        if(fill_width(f) >= 0) return Shown::Install;
        // The final scenes' texts are below their marks: rows 45..60 of the scene pictures.
        if(same_rows(f, golden("scene_success" + variant + "_back"), 0, 79)) return Shown::Success;
        if(same_rows(f, golden("scene_reboot" + variant + "_back"), 45, 60)) return Shown::Reboot;
        // The failure picture of the scene test shows the error that --flash-fault bitflip makes.
        if(same_rows(f, golden("scene_failure_back"), 0, 79)) return Shown::Failure;
        return Shown::Other;
    }
    // The percentages the console reported, with their times.
    std::vector<std::pair<uint32_t, int>> percents() const {
        std::vector<std::pair<uint32_t, int>> out;
        std::regex re("([0-9]+)% .*");
        for(const Report& r : reports) {
            std::smatch m;
            if(std::regex_match(r.text, m, re)) out.push_back({r.ms, std::stoi(m[1])});
        }
        return out;
    }
    // The scenes the console announced, in order.
    std::vector<std::string> scenes() const {
        std::vector<std::string> out;
        for(const Report& r : reports)
            if(r.text == "Installing update" || r.text == "Update completed" || r.text == "Restarting device" ||
               r.text.rfind("Update failed", 0) == 0)
                out.push_back(r.text.substr(0, r.text.rfind("Update failed", 0) == 0 ? 13 : std::string::npos));
        return out;
    }
    // Checks the pictures against the reports: the scenes in the console's order, and every install
    // picture with the fill of a percentage reported before it (the latest one, or one reported
    // within the last 100 ms, which the panel may not show yet: while flash pages are programmed
    // the panel's frame writes wait, and a picture can reach it some 70 ms after its report).
    void check_pictures(const std::string& variant, const std::vector<Shown>& order) {
        ASSERT_FALSE(frames.empty());
        auto pct = percents();
        std::vector<Shown> seen;
        for(const Frame& f : frames) {
            Shown s = classify(f, variant);
            if(seen.empty() || seen.back() != s) seen.push_back(s);
            if(s != Shown::Install) continue;
            std::vector<int> allowed;
            // Times are whole milliseconds: a report of the picture's millisecond may follow it.
            for(size_t i = 0; i < pct.size() && pct[i].first <= f.ms; i++) {
                bool latest = i + 1 == pct.size() || pct[i + 1].first >= f.ms;
                if(latest || pct[i].first + 100 >= f.ms) allowed.push_back(pct[i].second * 144 / 100);
            }
            if(allowed.empty()) allowed.push_back(0); // the scene before its first report
            int w = fill_width(f);
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), w), allowed.end())
                << "frame at " << f.ms << " ms shows a fill of " << w << " pixels";
        }
        std::string got;
        for(Shown s : seen) got += std::to_string((int)s) + " ";
        EXPECT_EQ(seen, order) << "scenes shown (0 install, 1 success, 2 reboot, 3 failure, 4 other): " << got;
    }
};

} // namespace

TEST_F(GuiUpdateRun, InstallThenSuccessThenRebootAsTheConsoleReports) {
    with_assets();
    EXPECT_EQ(run(), 0) << slurp(dir / "console.txt");
    EXPECT_EQ(scenes(), (std::vector<std::string>{"Installing update", "Update completed", "Restarting device"}));
    // The overall percentage: 1 during the preparation, then 0, and below 100 at the end of the
    // last installing stage.
    auto pct = percents();
    ASSERT_GE(pct.size(), 3u);
    EXPECT_EQ(pct[0].second, 1);
    EXPECT_EQ(pct[1].second, 0);
    EXPECT_LT(pct.back().second, 100);
    check_pictures("", {Shown::Install, Shown::Success, Shown::Reboot});
    // The front panel showed the run too.
    int front = 0;
    for(const auto& e : fs::directory_iterator(dir / "frames")) front += e.path().filename().string().rfind("front-", 0) == 0;
    EXPECT_GT(front, 0);
}

TEST_F(GuiUpdateRun, ResourcesWithoutTheAssetsStillShowEveryScene) {
    EXPECT_EQ(run(), 0) << slurp(dir / "console.txt");
    EXPECT_EQ(scenes(), (std::vector<std::string>{"Installing update", "Update completed", "Restarting device"}));
    check_pictures("_no_assets", {Shown::Install, Shown::Success, Shown::Reboot});
}

// The simulator ends the run at the console's failure line, before the failure scene reaches the
// panel (the scene tests picture it); up to there the install pictures follow the reports.
TEST_F(GuiUpdateRun, AFailureFollowsTheInstallScene) {
    with_assets();
    EXPECT_EQ(run("--flash-fault bitflip"), 1) << slurp(dir / "console.txt");
    EXPECT_EQ(scenes(), (std::vector<std::string>{"Installing update", "Update failed"}));
    EXPECT_EQ(reports.back().text, "Update failed: Flash compare error #[4-0]");
    // The run ends once the panels show the failure scene.
    check_pictures("", {Shown::Install, Shown::Failure});
}

// A second update whose resource set carries another back checkmark (a filled square): its success
// scene shows the new set's file, unpacked during that update, not the old one's.
TEST_F(GuiUpdateRun, SuccessShowsTheNewSetsCheckmark) {
    with_assets();
    ASSERT_EQ(run(), 0) << slurp(dir / "console.txt");
    AssetImage square;
    square.width = square.height = 11;
    square.channels = 4;
    square.pixels.assign(11 * 11 * 4, 0xFF);
    ASSERT_TRUE(asset_png_write((dir / "square.png").string(), square));
    ASSERT_EQ(sh(bin("morvane-asset") + " image square.png res/apps_assets/shared/images/checkmark_back_11x11.image"
                 " --format i1"), 0) << slurp(dir / "cmd.err");
    ASSERT_EQ(run("", false), 0) << slurp(dir / "console.txt");
    EXPECT_EQ(scenes(), (std::vector<std::string>{"Installing update", "Update completed", "Restarting device"}));
    // The success picture: the old checkmark's rows differ, the text's rows are the same.
    const AssetImage old_success = golden("scene_success_back");
    int shown = 0;
    for(const Frame& f : frames) {
        if(fill_width(f) >= 0 || !same_rows(f, old_success, 45, 60) || same_rows(f, old_success, 0, 44)) continue;
        shown++;
        // The square's middle, where the old checkmark has no pixel.
        EXPECT_GT(f.at(72, 30), 0) << "frame at " << f.ms << " ms";
    }
    EXPECT_GT(shown, 0);
}
