// morvane-sim as a user runs it: files created, the boot console, exit codes, determinism.
#include <tests/support/test_host.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The build tree's program: beside the test's own folder (build/tests → build/bin).
std::string sim_binary() {
    return test_host::bin("morvane-sim");
}

// A fresh folder for one part of a test.
fs::path fresh_dir(const std::string& name) {
    return test_host::scratch_dir("morvane_sim_test_" + name);
}

int run_in(const fs::path& dir, const std::string& args) {
    std::string cmd = "cd '" + dir.string() + "' && '" + sim_binary() + "' " + args + " >stdout.txt 2>stderr.txt";
    return test_host::exit_code(std::system(cmd.c_str()));
}

using test_host::slurp;

} // namespace

// A blank card holds no update: the boot goes through, then the update fails on the missing pointer
// file and the run ends with the failure scene's text.
TEST(MorvaneSim, BootsInAnEmptyFolderAndReportsTheMissingUpdate) {
    fs::path d = fresh_dir("boot");
    ASSERT_EQ(run_in(d, "--stop-at 20 --console con.txt --report r.json"), 1) << slurp(d / "stderr.txt");
    for(const char* f : {"sd.img", "flash.bin", "nvm.bin", "otp.bin", "con.txt", "r.json"})
        EXPECT_TRUE(fs::exists(d / f)) << f;
    EXPECT_EQ(fs::file_size(d / "flash.bin"), 2u << 20);
    std::string con = slurp(d / "con.txt");
    // Every line: tick, blank, colour, [letter][tag], blank, reset, text, CR LF.
    std::regex line("^[0-9]+ \x1b\\[0;3[1-5]m\\[[EWIDT]\\]\\[[A-Za-z0-9]+\\] \x1b\\[0m.*$");
    std::istringstream lines(con);
    std::string l;
    int checked = 0;
    while(std::getline(lines, l)) {
        ASSERT_FALSE(l.empty());
        ASSERT_EQ(l.back(), '\r') << l;
        l.pop_back();
        if(l.rfind("\t", 0) == 0 || l.empty()) continue; // the banner's continuation lines
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        checked++;
    }
    EXPECT_GT(checked, 4);
    for(const char* text : {"[I][Morvane] \x1b[0m\r\n\tFirmware version:\t", "\r\n\tBuild date:\t\t",
                            "\r\n\tGit Commit:\t\t", "\r\n\tGit Branch:\t\tdev\r\n",
                            "[I][Morvane] \x1b[0mBoot mode 0\r\n", "[I][SvcStartup] \x1b[0mStarting ",
                            "[I][SvcStartup] \x1b[0mRunning ", "[I][Morvane] \x1b[0mStartup complete\r\n"})
        EXPECT_NE(con.find(text), std::string::npos) << text << "\n" << con;
    std::string report = slurp(d / "r.json");
    EXPECT_NE(report.find("\"outcome\": \"failure\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"status\": \"Manifest pointer error\\n#[1-15]\""), std::string::npos) << report;
    EXPECT_NE(con.find("[E][UpdExec] \x1b[0mUpdate failed: Manifest pointer error #[1-15]\r\n"), std::string::npos);
    EXPECT_EQ(slurp(d / "stderr.txt").find("Manifest pointer error\n#[1-15]") == std::string::npos, false);
    EXPECT_NE(report.find("\"total\": 2066000"), std::string::npos) << report;
    fs::remove_all(d);
}

// The hardware init lines that reach the console come first, in the order of the init list, then
// the banner.
TEST(MorvaneSim, BootConsoleShowsTheHardwareInitInOrder) {
    fs::path d = fresh_dir("init");
    ASSERT_EQ(run_in(d, "--stop-at 0.2 --console con.txt"), 124) << slurp(d / "stderr.txt");
    std::string con = slurp(d / "con.txt");
    std::vector<std::string> got;
    std::istringstream lines(con);
    for(std::string l; std::getline(lines, l) && got.size() < 11;) {
        size_t letter = l.find("m[");
        ASSERT_NE(letter, std::string::npos) << l;
        got.push_back(l.substr(letter + 1)); // from the level letter on, without tick and colour

    }
    std::vector<std::string> expected = {
        "[W][VelkHalNvm] \x1b[0mData was reset\r",
        "[I][VelkHalNvm] \x1b[0mInit OK\r",
        "[I][VelkHalSDMMC] \x1b[0mInit OK\r",
        "[I][VelkHalRtc] \x1b[0mInit OK\r",
        "[I][VelkHalInterrupt] \x1b[0mInit OK\r",
        "[I][VelkHalSpiConfig] \x1b[0mInit OK\r",
        "[I][VelkHalI2c] \x1b[0mInit OK\r",
        "[I][VelkHalUsb] \x1b[0mInit OK\r",
        "[I][VelkHalSAI] \x1b[0mmckdiv: 14, real_freq: 44642\r",
        "[I][VelkHalSAI] \x1b[0merror: 1.23%\r",
        "[I][VelkHalSAI] \x1b[0mvelk_hal_sai_init done\r",
    };
    EXPECT_EQ(got, expected) << con;
    EXPECT_NE(con.find("velk_hal_sai_init done\r\n"), std::string::npos);
    EXPECT_LT(con.find("velk_hal_sai_init done\r\n"), con.find("[I][Morvane] \x1b[0m\r\n\tFirmware version:"))
        << con;
    fs::remove_all(d);
}

TEST(MorvaneSim, TwoRunsFromTheSameFilesGiveTheSameConsole) {
    fs::path a = fresh_dir("det_a"), b = fresh_dir("det_b");
    ASSERT_EQ(run_in(a, "--stop-at 20 --console con.txt"), 1);
    ASSERT_EQ(run_in(b, "--stop-at 20 --console con.txt"), 1);
    EXPECT_EQ(slurp(a / "con.txt"), slurp(b / "con.txt"));
    // The second boot on the same files is the next boot: the record in backup SRAM is valid now.
    ASSERT_EQ(run_in(a, "--stop-at 20 --console con2.txt"), 1);
    EXPECT_EQ(slurp(a / "con2.txt").find("Data was reset"), std::string::npos);
    fs::remove_all(a);
    fs::remove_all(b);
}

TEST(MorvaneSim, StopsAtTheGivenVirtualTime) {
    fs::path d = fresh_dir("stop");
    EXPECT_EQ(run_in(d, "--stop-at 0.05 --console con.txt --report r.json"), 124);
    EXPECT_NE(slurp(d / "r.json").find("\"virtual_seconds\": 0.05,"), std::string::npos) << slurp(d / "r.json");
    EXPECT_NE(slurp(d / "r.json").find("\"outcome\": \"stopped\""), std::string::npos);
    fs::remove_all(d);
}

TEST(MorvaneSim, PowerCutEndsTheRunAndUsageErrorsExitTwo) {
    fs::path d = fresh_dir("cut");
    EXPECT_EQ(run_in(d, "--power-cut-at 0.05 --console con.txt --report r.json"), 125);
    EXPECT_NE(slurp(d / "r.json").find("\"outcome\": \"power-cut\""), std::string::npos);
    EXPECT_EQ(run_in(d, "--stop-at"), 2);
    std::string err = slurp(d / "stderr.txt");
    EXPECT_EQ(err, "morvane-sim: --stop-at needs a value\n");
    EXPECT_EQ(run_in(d, "--help"), 0);
    EXPECT_NE(slurp(d / "stdout.txt").find("usage: morvane-sim"), std::string::npos);
    // A flash file of the wrong size is refused, not silently resized.
    fs::resize_file(d / "flash.bin", 12345);
    EXPECT_EQ(run_in(d, "--stop-at 20"), 5);
    EXPECT_EQ(fs::file_size(d / "flash.bin"), 12345u);
    fs::remove_all(d);
}

TEST(MorvaneSim, PowerOptionsAreCheckedAndReported) {
    fs::path d = fresh_dir("power");
    struct Case {
        const char* args;
        const char* error;
    } cases[] = {
        {"--battery 120", "morvane-sim: --battery: expected absent or a charge from 0 to 100 percent, not '120'\n"},
        {"--battery 50,capacity=0", "morvane-sim: --battery: expected capacity=MAH (10 to 100000) after the charge, "
                                    "not 'capacity=0'\n"},
        {"--charger-fault loud", "morvane-sim: --charger-fault: expected nack, stuck or int-storm, not 'loud'\n"},
        {"--usb 12v", "morvane-sim: --usb: expected none, 5v or pd:PDO,... (for example pd:9V3A,15V3A,pps:3.3-11V:3A), "
                      "not '12v'\n"},
        {"--usb pd:9V3A,pps:12-5V:3A", "morvane-sim: --usb: not a power object: 'pps:12-5V:3A' (fixed VOLTSVAMPSA from 5 "
                                       "to 20 V, or pps:MIN-MAXV:AMPSA)\n"},
        {"--pd-fault sometimes", "morvane-sim: --pd-fault: expected no-goodcrc, reject, hard-reset, detach-at=SECONDS or "
                                 "attach-at=SECONDS, not 'sometimes'\n"},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(run_in(d, c.args), 2) << c.args;
        EXPECT_EQ(slurp(d / "stderr.txt"), c.error) << c.args;
    }
    // A blank card: the run ends with the missing update, the cell and charger are reported.
    EXPECT_EQ(run_in(d, "--stop-at 5 --battery 40%,capacity=1000 --console con.txt --report r.json"), 1);
    std::string report = slurp(d / "r.json");
    EXPECT_NE(report.find("\"battery\": {\"present\": true, \"capacity_mah\": 1000, \"charge_percent_start\": 40.00"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("{\"t\": "), std::string::npos) << report;
    EXPECT_NE(slurp(d / "con.txt").find("[I][Power] \x1b[0mBattery is present"), std::string::npos);
    fs::remove_all(d);
}
