// The whole-device fixture of the updater tests: a package from morvane-pack, staged with
// morvane-sd onto a card image, the firmware booted by morvane-sim; the console, flash and card
// tell the outcome.
#pragma once

#include <tests/support/test_host.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace update_run {

using test_host::bin;
using test_host::slurp;
using test_host::spit;

// One device: a folder with the package, the card image, flash, backup SRAM and OTP files.
class UpdateRun : public ::testing::Test {
public:
    fs::path dir;
    std::string console;
    std::string firmware; // the firmware binary in the package, at kFirmwareAddress

    static constexpr uint32_t kFirmwareOffset = 0x10000;

    void SetUp() override {
        dir = test_host::scratch_dir("morvane_updater");
        // 20000 bytes: three flash pages, the last one short.
        for(int i = 0; i < 20000; i++) firmware.push_back((char)((i * 7 + i / 251) & 0xFF));
        spit(dir / "fw.bin", firmware);
        spit(dir / "res/fonts/small.font", std::string(1300, 'f'));
        spit(dir / "res/fonts/sub/large.font", std::string(5000, 'g'));
        spit(dir / "res/images/logo.image", std::string(777, 'i'));
        spit(dir / "res/readme.txt", "resources\n");
        spit(dir / "radio.rps", std::string(3000, 'r'));
        spit(dir / "app.rps", std::string(2000, 'a'));
        spit(dir / "stage.bin", std::string(4096, 's'));
    }
    void TearDown() override {
        test_host::scratch_dir_remove(dir, HasFailure());
    }

    int sh(const std::string& cmd, std::string* out = nullptr) {
        int code = test_host::sh_in(dir, cmd);
        if(out) *out = slurp(dir / "cmd.out");
        return code;
    }
    void pack(const std::string& extra = "") {
        ASSERT_EQ(sh(bin("morvane-pack") + " build --out pkg --firmware fw.bin --address 0x08010000 --radio radio.rps"
                     " --app app.rps --resources res --stage stage.bin " + extra), 0)
            << slurp(dir / "cmd.err");
    }
    void card() { ASSERT_EQ(sh(bin("morvane-sd") + " create card.img --size 512M --force"), 0) << slurp(dir / "cmd.err"); }
    void stage(const std::string& only) {
        ASSERT_EQ(sh(bin("morvane-pack") + " stage card.img pkg --at /ext/update --only " + only), 0)
            << slurp(dir / "cmd.err");
    }
    int sd(const std::string& args, std::string* out = nullptr) { return sh(bin("morvane-sd") + " " + args, out); }
    // Puts `data` on the card at `path` in place of what is there.
    void replace_on_card(const std::string& path, const std::string& data) {
        spit(dir / "replacement", data);
        sd("rm card.img " + path);
        ASSERT_EQ(sd("put card.img replacement " + path), 0) << slurp(dir / "cmd.err");
    }
    // The file's bytes on the card, empty when it is not there.
    std::string card_file(const std::string& path) {
        std::string out;
        return sd("cat card.img " + path, &out) == 0 ? out : std::string();
    }
    // A fresh device: no card, flash, backup SRAM or OTP file.
    void fresh() {
        for(const char* f : {"card.img", "otp.bin", "flash.bin", "nvm.bin"}) fs::remove(dir / f);
    }
    bool on_card(const std::string& path) { return sd("cat card.img " + path) == 0; }
    int boot(const std::string& extra = "") {
        int code = sh(bin("morvane-sim") + " --sd card.img --flash flash.bin --nvm nvm.bin --otp otp.bin"
                      " --stop-at 120 --console console.txt " + extra);
        console = slurp(dir / "console.txt");
        return code;
    }
    // The stage numbers the worker entered, in order.
    std::vector<int> stages() const {
        std::vector<int> out;
        std::regex re("\\[UpdExecWorker\\] \x1b\\[0mStage ([0-9]+), progress");
        for(std::sregex_iterator it(console.begin(), console.end(), re), end; it != end; ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
    int count(const std::string& text) const {
        int n = 0;
        for(size_t p = console.find(text); p != std::string::npos; p = console.find(text, p + 1)) n++;
        return n;
    }
};

} // namespace update_run
