// Whole update runs on the simulated device: packages from morvane-pack staged with morvane-sd
// onto a card image, the firmware booted by morvane-sim; the console, flash and card tell the
// outcome.
#include "tests/updater/update_run.h"

namespace {

using namespace update_run;

TEST_F(UpdateRun, FirmwareAndResourcesInstallThenTheDeviceResets) {
    pack();
    card();
    stage("firmware,resources");
    EXPECT_EQ(boot(), 0) << console;
    EXPECT_EQ(stages(), (std::vector<int>{1, 1, 2, 3, 4, 11, 12})) << console;
    EXPECT_EQ(count("No existing manifest"), 1) << console;
    EXPECT_EQ(count("Update completed"), 1) << console;
    EXPECT_EQ(count("[E][Upd"), 0) << console;
    // Every page of the element is in flash, and the session is over.
    std::string flash = slurp(dir / "flash.bin");
    ASSERT_GE(flash.size(), kFirmwareOffset + firmware.size());
    EXPECT_EQ(flash.substr(kFirmwareOffset, firmware.size()), firmware);
    EXPECT_FALSE(on_card("/ext/.update_session.json"));
    std::string text;
    ASSERT_EQ(sd("cat card.img /ext/readme.txt", &text), 0);
    EXPECT_EQ(text, "resources\n");
    EXPECT_TRUE(on_card("/ext/Manifest"));
    EXPECT_TRUE(on_card("/ext/fonts/sub/large.font"));
}

// The charger's faults do not stop an update: a silent charger, one that holds the bus, one whose
// interrupt line never rests, and a board without battery or supply.
TEST_F(UpdateRun, TheUpdateCompletesWhateverTheChargerDoes) {
    pack();
    for(const char* extra : {"--charger-fault nack", "--charger-fault stuck", "--charger-fault int-storm",
                             "--battery absent --usb none"}) {
        card();
        stage("firmware,resources");
        std::filesystem::remove(dir / "flash.bin");
        EXPECT_EQ(boot(std::string(extra) + " --report report.json"), 0) << extra << console;
        EXPECT_EQ(count("Update completed"), 1) << extra;
        std::string flash = slurp(dir / "flash.bin");
        ASSERT_GE(flash.size(), kFirmwareOffset + firmware.size());
        EXPECT_EQ(flash.substr(kFirmwareOffset, firmware.size()), firmware) << extra;
        std::string report = slurp(dir / "report.json");
        EXPECT_NE(report.find("\"charger\": {\"fault\": "), std::string::npos) << report;
        EXPECT_NE(report.find("\"battery\": {\"present\": "), std::string::npos) << report;
    }
    EXPECT_NE(console.find("Battery is not present"), std::string::npos) << console;
}

// The whole package: firmware, both co-processor images and the resources, then the card checked
// by the outside tool.
TEST_F(UpdateRun, TheWholePackageInstalls) {
    pack();
    card();
    stage("firmware,radio,app,resources");
    EXPECT_EQ(boot("--coproc save=received"), 0) << console;
    // Each install stage is entered at 0 and set again at 100 when the image is in.
    EXPECT_EQ(stages(), (std::vector<int>{1, 1, 2, 3, 4, 5, 6, 6, 7, 8, 8, 11, 12})) << console;
    EXPECT_EQ(count("[E][Upd"), 0) << console;
    std::string flash = slurp(dir / "flash.bin");
    EXPECT_EQ(flash.substr(kFirmwareOffset, firmware.size()), firmware);
    EXPECT_EQ(slurp(dir / "received/radio.rps"), slurp(dir / "radio.rps"));
    EXPECT_EQ(slurp(dir / "received/app.rps"), slurp(dir / "app.rps"));
    EXPECT_FALSE(on_card("/ext/.update_session.json"));
    EXPECT_TRUE(on_card("/ext/Manifest"));
    // Both volumes, cut out of the image at their MBR entries, pass fsck.exfat.
    if(std::system("command -v fsck.exfat >/dev/null 2>&1") != 0) GTEST_SKIP() << "fsck.exfat is not installed";
    std::string info;
    ASSERT_EQ(sd("info card.img", &info), 0);
    std::regex part("partition ([12]): type 0x07, start ([0-9]+), ([0-9]+) sectors");
    int checked = 0;
    for(std::sregex_iterator it(info.begin(), info.end(), part), end; it != end; ++it) {
        std::string n = (*it)[1], start = (*it)[2], count = (*it)[3];
        ASSERT_EQ(sh("dd if=card.img of=part" + n + ".img bs=512 skip=" + start + " count=" + count + " status=none"), 0);
        EXPECT_EQ(sh("fsck.exfat -n part" + n + ".img"), 0) << slurp(dir / "cmd.out") << slurp(dir / "cmd.err");
        fs::remove(dir / ("part" + n + ".img"));
        checked++;
    }
    EXPECT_EQ(checked, 2) << info;
}

// A card pulled during the success display: the update is complete and the device resets; the
// session the device could not remove is kept, and the log does not claim more than it knows.
TEST_F(UpdateRun, ACardPulledAfterCompletionKeepsTheSession) {
    pack();
    card();
    stage("resources");
    EXPECT_EQ(boot("--sd-fault remove-at=2"), 0) << console;
    EXPECT_EQ(count("Update completed"), 1) << console;
    EXPECT_EQ(count("Session file removal not confirmed"), 1) << console;
    EXPECT_TRUE(on_card("/ext/.update_session.json"));
}

// A link on which every thousandth byte from the co-processor arrives damaged: damaged Kermit
// replies, and replies lost whole (a damaged mark), are answered by sending the packet again, and
// each image goes over in its first attempt.
TEST_F(UpdateRun, DamagedKermitRepliesAreRetransmittedNotFatal) {
    spit(dir / "radio.rps", std::string(300000, 'r'));
    spit(dir / "app.rps", std::string(200000, 'a'));
    pack();
    card();
    stage("radio,app");
    EXPECT_EQ(boot("--coproc garble=1000,save=received"), 0) << console;
    EXPECT_GE(count("Checksum mismatch") + count("Invalid end of packet") + count("Invalid packet length"), 1) << console;
    EXPECT_GE(count("No reply, retransmitting last packet"), 1) << console;
    EXPECT_EQ(count("Attempt 2/3"), 0) << console;
    EXPECT_EQ(count("Kermit error"), 0) << console;
    EXPECT_TRUE(slurp(dir / "received/radio.rps") == slurp(dir / "radio.rps"));
    EXPECT_TRUE(slurp(dir / "received/app.rps") == slurp(dir / "app.rps"));
}

TEST_F(UpdateRun, OldResourceSetIsRemovedBeforeTheNewOneIsUnpacked) {
    pack();
    card();
    stage("resources");
    ASSERT_EQ(boot(), 0) << console;
    // The next update meets the installed set with one listed file gone and one unlisted file.
    ASSERT_EQ(sd("rm card.img /ext/images/logo.image"), 0);
    spit(dir / "extra.bin", "x");
    ASSERT_EQ(sd("put card.img extra.bin /ext/fonts/extra.bin"), 0) << slurp(dir / "cmd.err");
    stage("resources");
    EXPECT_EQ(boot(), 0) << console;
    EXPECT_EQ(stages(), (std::vector<int>{1, 1, 9, 10, 11, 12})) << console;
    EXPECT_EQ(count("No existing manifest"), 0) << console;
    EXPECT_EQ(count("/ext/images/logo.image remove failed, cause file/dir not exist"), 1) << console;
    // A folder that holds an unlisted file stays; its listed contents were removed.
    EXPECT_EQ(count("/ext/fonts remove failed"), 1) << console;
    EXPECT_EQ(count("remove failed"), 2) << console;
    EXPECT_TRUE(on_card("/ext/fonts/extra.bin"));
    EXPECT_TRUE(on_card("/ext/images/logo.image"));
    EXPECT_TRUE(on_card("/ext/fonts/sub/large.font"));
    EXPECT_FALSE(on_card("/ext/.update_session.json"));
}

TEST_F(UpdateRun, OldManifestCannotRemoveOutsideTheResourceVolume) {
    pack();
    card();
    stage("resources");
    // A damaged old manifest that points above /ext, at the other volume and at /ext itself.
    std::string hash(32, '0');
    spit(dir / "Manifest", "V:1\nD:../bkp/keep\nF:" + hash + ":5:../bkp/keep/data.txt\nF:" + hash + ":5:a/../../bkp/x\nD:\nD:/\n");
    spit(dir / "data.txt", "keep\n");
    ASSERT_EQ(sd("put card.img Manifest /ext/Manifest"), 0) << slurp(dir / "cmd.err");
    ASSERT_EQ(sd("mkdir card.img -p /bkp/keep"), 0) << slurp(dir / "cmd.err");
    ASSERT_EQ(sd("put card.img data.txt /bkp/keep/data.txt"), 0) << slurp(dir / "cmd.err");
    EXPECT_EQ(boot(), 0) << console;
    EXPECT_EQ(stages(), (std::vector<int>{1, 1, 9, 10, 11, 12})) << console;
    // The reader drops the ".." entries; the empty and "/" folders (the volume itself) are skipped
    // at removal.
    EXPECT_EQ(count("Skipping unsafe manifest path ''"), 1) << console;
    EXPECT_EQ(count("Skipping unsafe manifest path '/'"), 1) << console;
    EXPECT_EQ(count("remove failed"), 0) << console;
    EXPECT_TRUE(on_card("/bkp/keep/data.txt"));
    EXPECT_TRUE(on_card("/ext/readme.txt"));
}

TEST_F(UpdateRun, FailuresShowTheirTextAndKeepTheSession) {
    struct Case {
        const char* name;
        const char* pack_extra;
        const char* only;
        std::function<void(UpdateRun&)> damage;
        const char* error;
        std::vector<int> stages;
        const char* sim_extra = "";
        std::vector<std::string> also = {}; // further console texts, each expected once
    };
    auto replace_on_card = [](UpdateRun& t, const std::string& path, const std::string& data) {
        spit(t.dir / "replacement", data);
        ASSERT_EQ(t.sd("rm card.img " + path), 0);
        ASSERT_EQ(t.sd("put card.img replacement " + path), 0) << slurp(t.dir / "cmd.err");
    };
    const std::vector<Case> cases = {
        {"no pointer", "", "firmware", [](UpdateRun& t) { ASSERT_EQ(t.sd("rm card.img /ext/.sys_update.txt"), 0); },
         "Manifest pointer error #[1-15]", {1, 1}},
        {"other target", "--target 23", "firmware", nullptr, "Manifest load error #[1-25]", {1, 1}},
        {"no DFU file", "", "firmware",
         [](UpdateRun& t) { ASSERT_EQ(t.sd("rm card.img /ext/update/firmware.dfu"), 0); }, "No DFU file #[1-55]", {1, 1}},
        {"no archive", "", "resources",
         [](UpdateRun& t) { ASSERT_EQ(t.sd("rm card.img /ext/update/resources.tar"), 0); },
         "No Resources file #[1-90]", {1, 1}},
        {"DFU CRC", "", "firmware",
         [](UpdateRun& t) {
             std::string dfu = slurp(t.dir / "pkg/firmware.dfu");
             dfu[400] ^= 0x01;
             spit(t.dir / "bad.dfu", dfu);
             ASSERT_EQ(t.sd("put card.img bad.dfu /ext/update/firmware.dfu"), 0) << slurp(t.dir / "cmd.err");
         },
         "DFU file CRC mismatch #[2-100]", {1, 1, 2}},
        {"OTP of another target", "", "firmware", nullptr, "HW version mismatch #[1-5]", {1, 1}, "--otp-target 23"},
        {"pointer ending in a line feed", "", "firmware",
         [&](UpdateRun& t) { replace_on_card(t, "/ext/.sys_update.txt", "/ext/update/update.json\n"); },
         "Manifest load error #[1-25]", {1, 1}},
        {"manifest version 2", "", "firmware",
         [&](UpdateRun& t) {
             std::string m = slurp(t.dir / "pkg/update.json");
             size_t at = m.find("\"version\": 1,");
             ASSERT_NE(at, std::string::npos) << m;
             m.replace(at, 12, "\"version\": 2,");
             replace_on_card(t, "/ext/update/update.json", m);
         },
         "Manifest load error #[1-25]", {1, 1}},
        // The controller's programming error ends the run with its text, not a crash.
        {"flash programming error", "", "firmware", nullptr, "Flash write error #[3-0]", {1, 1, 2, 3},
         "--flash-fault program", {"Flash page 8 programming failed"}},
        {"flash compare mismatch", "", "firmware", nullptr, "Flash compare error #[4-0]", {1, 1, 2, 3, 4},
         "--flash-fault bitflip"},
        // Three attempts, at 921600, 460800 and 230400 baud (the throttle ratio halves the rate).
        {"silent co-processor", "", "radio", nullptr, "NWP write error #[5-0]", {1, 1, 5}, "--coproc silent",
         {"Attempt 1/3 for 917 NWP update (baud_throttle_ratio: 0)", "Attempt 2/3 for 917 NWP update (baud_throttle_ratio: 1)",
          "Attempt 3/3 for 917 NWP update (baud_throttle_ratio: 2)", "917 NWP update attempt 3 failed",
          "917 NWP update failed after all retries"}},
        {"boot loader's Upgradation Failed", "", "app", nullptr, "917 FW install error #[8-0]", {1, 1, 7, 8},
         "--coproc install-fail"},
        {"truncated resource archive", "", "resources",
         [&](UpdateRun& t) {
             std::string tar = slurp(t.dir / "pkg/resources.tar");
             replace_on_card(t, "/ext/update/resources.tar", tar.substr(0, tar.size() / 2 + 100));
         },
         "SD unpack error #[11-", {1, 1, 11}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device for each case.
        for(const char* f : {"card.img", "otp.bin", "flash.bin", "nvm.bin"}) fs::remove(dir / f);
        fs::remove_all(dir / "pkg");
        pack(c.pack_extra);
        card();
        stage(c.only);
        if(c.damage) c.damage(*this);
        int code = boot(c.sim_extra);
        // Not a crash, a hang or a reset: the failure display stays, and the simulator ends the run.
        EXPECT_EQ(code, 1) << console;
        std::string line = "[UpdExec] \x1b[0mUpdate failed: " + std::string(c.error);
        if(line.back() != '-') line += "\r\n";
        EXPECT_EQ(count(line), 1) << console;
        for(const std::string& text : c.also) EXPECT_EQ(count(text), 1) << text << "\n" << console;
        EXPECT_EQ(count("Update failed"), 1) << console;
        std::vector<int> expected = c.stages;
        expected.push_back(13);
        EXPECT_EQ(stages(), expected) << console;
        EXPECT_TRUE(on_card("/ext/.update_session.json"));
    }
}

} // namespace
