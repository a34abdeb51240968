// morvane-sim at a user's terminal: the failure summary with the console's explaining lines
// and a hint, the report's checks before the run, the summary table, and the live status line
// recorded from a terminal session.
#include "tests/tools/tools_test_util.h"

#include <regex>
#include <set>

using namespace tools_test;

namespace {

class SimFront : public ToolsTest {
protected:
    std::string sim(const std::string& args) { return bin("morvane-sim") + " " + args; }
    // A demo package built for hardware target `target`, staged on card.img.
    void stage_demo(int target) {
        spit(dir / "fw.bin", std::string(5000, 'f'));
        spit(dir / "res/a.txt", "a");
        ASSERT_EQ(in_dir(bin("morvane-pack") + " build --out pkg --target " + std::to_string(target) +
                         " --firmware fw.bin --address 0x08000000 --resources res")
                      .status,
                  0);
        ASSERT_EQ(in_dir(bin("morvane-sd") + " create card.img --size 320M").status, 0);
        ASSERT_EQ(in_dir(bin("morvane-pack") + " stage card.img pkg").status, 0);
    }
};

// A package built for another hardware target: the summary and the report carry the console's
// target-mismatch line beside the failure scene's text and code, and a hint.
TEST_F(SimFront, AFailureCarriesTheConsolesExplanationAndAHint) {
    stage_demo(7);
    ToolRun r = in_dir(sim("--sd card.img --console con.txt --report r.json --stop-at 60"));
    EXPECT_EQ(r.status, 1);
    const std::string mismatch = "[E][Updater] Target mismatch: manifest for '7', device is '22'";
    const std::string hint = "hint: the package was built for another hardware target: rebuild it with morvane-pack "
                             "build --target 22 for the device's target\n";
    EXPECT_NE(r.out.find("Manifest load error\n#[1-25]\nthe device's console explains:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  " + mismatch + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(hint), std::string::npos) << r.out;
    std::string report = slurp(dir / "r.json");
    EXPECT_NE(report.find("\"status\": \"Manifest load error\\n#[1-25]\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"errors\": [\"" + mismatch + "\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"hint\": \"the package was built for another hardware target"), std::string::npos);
    // Built as the hint says, the package installs.
    ASSERT_EQ(in_dir(bin("morvane-pack") + " build --out pkg --target 22 --firmware fw.bin --address 0x08000000").status,
              0);
    ASSERT_EQ(in_dir(bin("morvane-pack") + " stage card.img pkg").status, 0);
    ToolRun ok = in_dir(sim("--sd card.img --console con2.txt --stop-at 60 --report -"));
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("\"outcome\": \"success\""), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("\"hint\": \"\""), std::string::npos);
}

TEST_F(SimFront, TheReportAndTheTerminalAreCheckedBeforeTheRun) {
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"--report nowhere/r.json", 2, "morvane-sim: --report: nowhere/r.json: No such file or directory\n"},
        {"--report .", 2, "morvane-sim: --report: .: is a folder\n"},
        {"--otp .", 5, "morvane-sim: --otp .: is a folder, not a file\n"},
        {"--sd nowhere/card.img", 5, "morvane-sim: --sd nowhere/card.img: the folder nowhere does not exist\n"},
        {"--console pty --pty-wait 0.05", 5, "morvane-sim: nobody opened the debug console "},
        {"--uart2 pty --pty-wait 0.05", 5, "morvane-sim: nobody opened the co-processor port "},
        {"--coproc silent,help", 0, "  install-fail        the installation's verdict is a failure\n"},
        {"--realtime 0", 2, "morvane-sim: --realtime: the ratio must be a positive number\n"},
    };
    for(const Case& c : cases) {
        ToolRun r = in_dir(sim(c.args));
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
        if(c.status == 2) {
            EXPECT_FALSE(fs::exists(dir / "sd.img")) << c.args;
        }
        fs::remove(dir / "sd.img");
    }
    // --realtime 0 is a usage error, not "--realtime" followed by a stray 0.
    ToolRun blank = in_dir(sim("--stop-at 0.1 --console con.txt --quiet"));
    EXPECT_EQ(blank.status, 124);
    EXPECT_NE(blank.out.find("morvane-sim: created a blank card image sd.img (1073741824 bytes)"), std::string::npos)
        << blank.out;
    // The summary table: a header and one row per stage, the device's duration and the outcome.
    stage_demo(22);
    ToolRun r = in_dir(sim("--sd card.img --console con.txt --stop-at 60"));
    EXPECT_EQ(r.status, 0) << r.out;
    std::regex table(" stage  description +start s +duration s +share\n"
                     "( +[0-9]+  [^\n]+ +[0-9]+\\.[0-9]{3} +[0-9]+\\.[0-9]{3} +[0-9]+\\.[0-9]%\n)+"
                     "update: [0-9.]+ s on the device \\(virtual time\\); whole run [0-9.]+ s virtual, [0-9.]+ s wall"
                     "[^\n]*\noutcome: success\n");
    EXPECT_TRUE(std::regex_search(r.out, table)) << r.out;
    EXPECT_NE(r.out.find("     3  Writing flash "), std::string::npos) << r.out;
}

std::string tmux(const std::string& args) { return run("tmux -L morvane-test-" + std::to_string(getpid()) + " " + args).out; }

// A terminal session: the live line is redrawn in place while the update runs (one line, its
// virtual time moving on), and the summary table replaces it at the end.
TEST_F(SimFront, ATerminalSessionShowsTheLiveLineAndTheSummary) {
    if(run("command -v tmux").status != 0) GTEST_SKIP() << "tmux is not installed";
    stage_demo(22);
    ASSERT_EQ(in_dir(bin("morvane-pack") + " demo --out demo").status, 0);
    ASSERT_EQ(in_dir(bin("morvane-pack") + " stage card.img demo").status, 0);
    // Paced, so that the session can watch the line move; the shell then waits to be captured.
    std::string command = "cd " + q(dir) + " && " + sim("--sd card.img --console con.txt --realtime 4") +
                          "; echo exit=$?; sleep 60";
    tmux("new-session -d -s sim -x 100 -y 30 " + q(command));
    std::regex live("[ 0-9-]+% \\| ([0-9]+\\.[0-9]{3}) s virtual \\| [0-9.]+x \\| [A-Z][^\n]*");
    std::set<std::string> times;
    std::string screen;
    bool done = wait_for(
        [&] {
            screen = tmux("capture-pane -p -t sim");
            std::smatch m;
            if(std::regex_search(screen, m, live)) {
                times.insert(m[1]);
                // One live line at a time, redrawn in place.
                EXPECT_EQ(std::distance(std::sregex_iterator(screen.begin(), screen.end(), live), std::sregex_iterator()),
                          1)
                    << screen;
            }
            return screen.find("exit=") != std::string::npos;
        },
        60);
    tmux("kill-server");
    ASSERT_TRUE(done) << screen;
    EXPECT_GE(times.size(), 2u) << "the live line did not move";
    EXPECT_NE(screen.find(" stage  description"), std::string::npos) << screen;
    EXPECT_NE(screen.find("outcome: success"), std::string::npos) << screen;
    EXPECT_NE(screen.find("exit=0"), std::string::npos) << screen;
    EXPECT_FALSE(std::regex_search(screen, live)) << "the live line stayed:\n" << screen;
}

} // namespace
